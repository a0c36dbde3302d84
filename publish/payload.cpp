// The JSON payloads of a slot's state, its events and the controller's status.
#include "publish/publish.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kLampNames[4] = {"off", "on", "slow", "fast"};

// A lamp's and the battery's value as published (both are levels 0..3), or
// -1 for unknown (null); the signal strength's, or 0 for unknown.
int32_t level_value(int32_t v)
{
    return v >= 0 && v <= 3 ? v : -1;
}

int32_t dbm_value(int32_t v)
{
    return v < 0 ? v : 0;
}

// The transmitter's id as eight upper-case hex digits, leading zeros kept.
void put_id(std::string& out, uint32_t id)
{
    char text[8];
    for (int i = 7; i >= 0; --i, id >>= 4)
        text[i] = "0123456789ABCDEF"[id & 0xF];
    out.append(text, sizeof text);
}

// The keys of a state in the payload's order, each with how its published
// values compare: a payload is built once per message, and a change is found
// without building one.
struct Key {
    const char* name;
    bool (*same)(const SlotState&, const SlotState&);
};

constexpr Key kKeys[] = {
    {"slot", [](const SlotState& a, const SlotState& b) { return a.slot == b.slot; }},
    {"facility", [](const SlotState& a, const SlotState& b) { return a.facility == b.facility; }},
    {"id",
     [](const SlotState& a, const SlotState& b) { return a.assigned == b.assigned && (!a.assigned || a.id == b.id); }},
    {"monitored", [](const SlotState& a, const SlotState& b) { return a.monitored == b.monitored; }},
    {"condition", [](const SlotState& a, const SlotState& b) { return a.condition == b.condition; }},
    {"name", [](const SlotState& a, const SlotState& b) { return a.name == b.name; }},
    {"colour", [](const SlotState& a, const SlotState& b) { return a.colour == b.colour; }},
    {"lamps",
     [](const SlotState& a, const SlotState& b) {
         for (std::size_t i = 0; i < a.lamps.size(); ++i)
             if (level_value(a.lamps[i]) != level_value(b.lamps[i]))
                 return false;
         return true;
     }},
    {"signal", [](const SlotState& a, const SlotState& b) { return a.signal == b.signal; }},
    {"battery",
     [](const SlotState& a, const SlotState& b) { return level_value(a.battery) == level_value(b.battery); }},
    {"dbm", [](const SlotState& a, const SlotState& b) { return dbm_value(a.dbm) == dbm_value(b.dbm); }},
};

// Texts from the configuration side may hold any bytes: invalid UTF-8 is
// replaced rather than refused, so a payload is always sent.
std::string dump(const json& j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A payload is written straight into one string, not built as a JSON
// document of a node per key first: it is made once per event. Texts that
// need no escaping (the usual names and colours) are copied; any other goes
// through the JSON library, so its escapes and its replacement of invalid
// UTF-8 stay the payload's.
void put_text(std::string& out, std::string_view text)
{
    for (const char c : text)
        if (const auto b = static_cast<unsigned char>(c); b < 0x20 || b > 0x7E || b == '"' || b == '\\') {
            out += dump(json(std::string(text)));
            return;
        }
    out += '"';
    out += text;
    out += '"';
}

template <typename Number>
void put_number(std::string& out, Number v)
{
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    out.append(text, end);
}

// ts and seq, then every key of the state with its value, in the payload's
// order; without the closing brace, so that an event adds its "changed".
void put_payload(std::string& out, const SlotState& s, uint64_t seq)
{
    out.reserve(384);
    out += "{\"ts\":\"";
    out += format_utc_ms(s.changedMs);
    out += "\",\"seq\":";
    put_number(out, seq);
    out += ",\"slot\":";
    put_number(out, s.slot);
    out += ",\"facility\":";
    put_text(out, s.facility);
    out += ",\"id\":";
    if (s.assigned) {
        out += '"';
        put_id(out, s.id);
        out += '"';
    } else {
        out += "null";
    }
    out += s.monitored ? ",\"monitored\":true" : ",\"monitored\":false";
    out += ",\"condition\":";
    put_number(out, s.condition);
    out += ",\"name\":";
    put_text(out, s.name);
    out += ",\"colour\":";
    put_text(out, s.colour);
    out += ",\"lamps\":[";
    for (std::size_t i = 0; i < s.lamps.size(); ++i) {
        if (i > 0)
            out += ',';
        const int32_t v = level_value(s.lamps[i]);
        if (v < 0) {
            out += "null";
        } else {
            out += '"';
            out += kLampNames[v];
            out += '"';
        }
    }
    out += "],\"signal\":";
    put_number(out, s.signal);
    out += ",\"battery\":";
    if (const int32_t v = level_value(s.battery); v < 0)
        out += "null";
    else
        put_number(out, v);
    out += ",\"dbm\":";
    if (s.dbm < 0)
        put_number(out, s.dbm);
    else
        out += "null";
}

}  // namespace

std::string format_utc_ms(int64_t ms)
{
    int64_t seconds = ms / 1000;
    int64_t milli = ms % 1000;
    if (milli < 0) {
        milli += 1000;
        seconds -= 1;
    }
    // The civil date of a day count (days since 1970 in the proleptic
    // Gregorian calendar, counted in eras of 400 years): the same as gmtime's,
    // without its call and a formatted print per event.
    const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const int64_t secondOfDay = seconds - days * 86400;
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 0 || year > 9999) {
        // Beyond four digits: as gmtime and the print give it.
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[48];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(milli));
        return text;
    }
    std::string text = "0000-00-00T00:00:00.000Z";
    auto put = [&text](std::size_t at, int64_t v, int digits) {
        for (int i = digits - 1; i >= 0; --i, v /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    };
    put(0, year, 4);
    put(5, month, 2);
    put(8, day, 2);
    put(11, secondOfDay / 3600, 2);
    put(14, secondOfDay / 60 % 60, 2);
    put(17, secondOfDay % 60, 2);
    put(20, milli, 3);
    return text;
}

std::vector<std::string> changed_keys(const SlotState& before, const SlotState& after)
{
    std::vector<std::string> keys;
    for (const Key& key : kKeys)
        if (!key.same(before, after))
            keys.emplace_back(key.name);
    return keys;
}

std::string format_state(const SlotState& state, uint64_t seq)
{
    std::string out;
    put_payload(out, state, seq);
    out += '}';
    return out;
}

std::string format_event(const SlotState& state, uint64_t seq, const std::vector<std::string>& changed)
{
    std::string out;
    put_payload(out, state, seq);
    out += ",\"changed\":[";
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (i > 0)
            out += ',';
        put_text(out, changed[i]);
    }
    out += "]}";
    return out;
}

std::string format_status(int64_t ms, const std::string& version, const std::string& dongle, uint64_t queued,
                          uint64_t dropped, int64_t startedMs, uint64_t seqStart)
{
    json j = json::object();
    j["online"] = true;
    j["ts"] = format_utc_ms(ms);
    j["version"] = version;
    j["dongle"] = dongle;
    j["queued"] = queued;
    j["dropped"] = dropped;
    j["started"] = format_utc_ms(startedMs);
    j["seq_start"] = seqStart;
    return dump(j);
}
