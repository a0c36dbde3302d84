// The query parameters of the API (pure): each checked whole, a bad one named.
#include "tools/plant/plant.h"

namespace plant {
namespace {

// Succeeds only for plain digits within lo..hi: a sign, a space or an empty text fails. At most 18
// digits pass, and 999999999999999999 fits into int64_t, so std::stoll cannot throw for overflow.
// Leading zeros are fine: "007" gives 7.
bool whole(const std::string& text, int64_t lo, int64_t hi, int64_t& out)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoll(text);
    return out >= lo && out <= hi;
}

}  // namespace

// Fills q as it goes and stops at the first bad parameter with the reason in why. After false, q
// may hold some of the values already, so it is for use only after true.
bool parse_query(const std::multimap<std::string, std::string>& params, Query& q, std::string& why)
{
    for (auto it = params.begin(); it != params.end(); ++it) {
        const std::string& key = it->first;
        const std::string& v = it->second;
        if (params.count(key) > 1) {
            why = "'" + key + "' given more than once";
            return false;
        }
        int64_t n = 0;
        if (key == "from" || key == "to" || key == "date") {
            auto d = report::parse_date_option(v);
            if (!d) {
                why = "'" + key + "' is not a day YYYY-MM-DD";
                return false;
            }
            (key == "from" ? q.from : key == "to" ? q.to : q.date) = d;
        } else if (key == "shift") {
            auto s = report::parse_shift_option(v);
            if (!s) {
                why = "'shift' is not rising HH:MM times such as 06:00,14:00,22:00";
                return false;
            }
            q.shiftMinutes = *s;
            q.haveShift = true;
        } else if (key == "controller") {
            // The cast matters where char is signed: bytes of UTF-8 letters from 0x80 up would be
            // negative there, count as below the space and be refused.
            if (v.empty() || v.size() > 128 || v.find_first_of("/+#") != std::string::npos ||
                std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
                why = "'controller' is not a controller's name";
                return false;
            }
            q.controller = v;
        } else if (key == "slot") {
            if (!whole(v, 0, 15, n)) {
                why = "'slot' is not a slot 0..15";
                return false;
            }
            q.slot = static_cast<int>(n);
        } else if (key == "limit") {
            if (!whole(v, 1, 1000, n)) {
                why = "'limit' is not a number 1..1000";
                return false;
            }
            q.limit = static_cast<int>(n);
        } else if (key == "before_seq") {
            // The 18 digits whole() allows lie below 2^62, so the length is the limit that is met
            // first.
            if (!whole(v, 0, INT64_C(1) << 62, n)) {
                why = "'before_seq' is not a sequence number";
                return false;
            }
            q.beforeSeq = n;
        }
        // Other parameters (a page's cache breaker) are left alone.
    }
    // The same day for both passes; with only one end given, neither this check nor the next
    // applies.
    if (q.from && q.to && *q.from > *q.to) {
        why = "'from' lies after 'to'";
        return false;
    }
    // Comes after the order check, so the distance is taken from the earlier day to the later one:
    // 3659 passes, 3660 does not.
    if (q.from && q.to && report::days_between(*q.from, *q.to) >= 3660) {
        why = "a period of more than 3660 days";
        return false;
    }
    return true;
}

}  // namespace plant
