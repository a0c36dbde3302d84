// The controllers' messages as they arrive from the broker: the topic, a
// slot's state or event, the controller's status. Pure: a message is taken
// whole or refused with the reason, never partly.
#include "tools/plant/plant.h"

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace plant {
namespace {

using json = nlohmann::json;

// The position in this table is the lamp level: parse_slot_message turns a name into its index and
// lamp_text turns the index back. Reordering the names changes the meaning of levels already
// handed on, and both functions write the table's size out by hand.
constexpr const char* kLampNames[4] = {"off", "on", "slow", "fast"};

// Refuses what cannot stand as one concrete MQTT level: the separator, the wildcards + and #,
// space, and control characters. The loop reads unsigned char so that UTF-8 bytes above 0x7f pass;
// as signed values they would be negative and fall under the test against ' '.
bool topic_level(std::string_view text)
{
    if (text.empty() || text.size() > 128)
        return false;
    for (unsigned char c : text)
        if (c == '/' || c == '+' || c == '#' || c <= ' ' || c == 0x7f)
            return false;
    return true;
}

// Writes out only on success. A number written as 3.0 is refused too, since the JSON library holds
// it as floating point.
bool int_in(const json& j, const char* key, int lo, int hi, int& out, std::string& why)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) {
        why = std::string("\"") + key + "\" missing or not a whole number";
        return false;
    }
    // Checked at 64 bits before narrowing, so 4294967296 is out of range instead of becoming 0. An
    // unsigned value too big for int64_t turns negative here and fails against lo, which is 0 in
    // every call.
    int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) {
        why = std::string("\"") + key + "\" out of range";
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// An empty text passes; max counts bytes, not characters.
bool text_of(const json& j, const char* key, std::string& out, std::string& why, std::size_t max = 256)
{
    auto it = j.find(key);
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().size() > max) {
        why = std::string("\"") + key + "\" missing or not a text";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

std::optional<json> parse_object(std::string_view payload, std::string& why)
{
    // The size is tested first, so an oversized payload costs no parsing.
    if (payload.size() > kPayloadMax) {
        why = "payload over 64 KiB";
        return std::nullopt;
    }
    // The last argument turns exceptions off: a syntax error comes back as a discarded value,
    // tested next.
    json j = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (j.is_discarded()) {
        why = "not JSON";
        return std::nullopt;
    }
    if (!j.is_object()) {
        why = "not a JSON object";
        return std::nullopt;
    }
    return j;
}

}  // namespace

// With prefix "plant", "plant/c1/7/state" gives controller c1, slot 7, and "plant/c1/status" gives
// controller c1 with slot left at -1. The prefix is compared as plain text, so it may hold slashes
// itself.
std::optional<TopicInfo> parse_topic(std::string_view prefix, std::string_view topic, std::string& why)
{
    // The length test guarantees the slash position exists before it is read. The slash test keeps
    // prefix "plant" from matching "plants/c1/status".
    if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix || topic[prefix.size()] != '/') {
        why = "not under the topic prefix";
        return std::nullopt;
    }
    std::string_view rest = topic.substr(prefix.size() + 1);
    std::vector<std::string_view> levels;
    std::size_t start = 0;
    // Empty levels are kept: "c1//state" splits into three with an empty middle, which the slot
    // test refuses, and a trailing slash adds a level that breaks the shape.
    for (;;) {
        std::size_t slash = rest.find('/', start);
        levels.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    TopicInfo info;
    if (levels.size() == 2 && levels[1] == "status") {
        info.kind = Topic::Status;
    } else if (levels.size() == 3 && (levels[2] == "state" || levels[2] == "event")) {
        info.kind = levels[2] == "state" ? Topic::State : Topic::Event;
        std::string_view s = levels[1];
        // One spelling per slot: "7" passes, "07" does not, and "0" does. At most two digits also
        // means stoi cannot throw.
        if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string_view::npos ||
            (s.size() == 2 && s[0] == '0')) {
            why = "slot level not a number";
            return std::nullopt;
        }
        info.slot = std::stoi(std::string(s));
        if (info.slot > 15) {
            why = "slot outside 0..15";
            return std::nullopt;
        }
    } else {
        why = "not a state, event or status topic";
        return std::nullopt;
    }
    if (!topic_level(levels[0])) {
        why = "controller name not a single topic level";
        return std::nullopt;
    }
    info.controller = std::string(levels[0]);
    return info;
}

std::optional<int64_t> parse_utc_ms(std::string_view t)
{
    // YYYY-MM-DDTHH:MM:SS[.mmm]Z
    if (t.size() != 20 && t.size() != 24)
        return std::nullopt;
    // Reads exactly n digits, with no sign or space accepted. The length test above keeps every
    // index within the text.
    auto num = [&](std::size_t at, std::size_t n, int& out) {
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9')
                return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s, ms = 0;
    if (!num(0, 4, y) || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) || t[10] != 'T' ||
        !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' || !num(17, 2, s) || t.back() != 'Z')
        return std::nullopt;
    if (t.size() == 24 && (t[19] != '.' || !num(20, 3, ms)))
        return std::nullopt;
    // Second 60 admits a leap second; it yields the same milliseconds as second 0 of the next
    // minute.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    // Days since 1970 of a civil date (Howard Hinnant's algorithm).
    int yy = mo <= 2 ? y - 1 : y;
    // Years count from March, so a leap day ends its year; January and February belong to the year
    // before. From 1970 on yy is positive, so plain division finds the 400-year era.
    int era = yy / 400;
    int yoe = yy - era * 400;
    // For 2026-12-17 the month index is 9, giving 275 + 16 = 291 days since 1 March. Then era is
    // 5, yoe 26, doe 9787, and days 730485 + 9787 - 719468 = 20804.
    int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    return ((days * 24 + h) * 60 + mi) * INT64_C(60000) + int64_t{s} * 1000 + ms;
}

// The unknown level -1 gives nullptr, so callers must test before using the text.
const char* lamp_text(int level)
{
    return level >= 0 && level <= 3 ? kLampNames[level] : nullptr;
}

// Serves both state and event payloads. Fields are filled as they are checked, but m is returned
// only at the end, so a refusal discards them all.
std::optional<SlotMessage> parse_slot_message(std::string_view payload, std::string& why)
{
    auto j = parse_object(payload, why);
    if (!j)
        return std::nullopt;
    SlotMessage m;
    std::string ts;
    if (!text_of(*j, "ts", ts, why))
        return std::nullopt;
    auto ms = parse_utc_ms(ts);
    if (!ms) {
        why = "\"ts\" not a UTC time";
        return std::nullopt;
    }
    m.tsMs = *ms;
    auto seq = j->find("seq");
    // A negative number is held as signed and fails the unsigned test. The upper bound lets seq
    // fit the int64_t that the board, store and gaps keep it in.
    if (seq == j->end() || !seq->is_number_unsigned() || seq->get<uint64_t>() > (UINT64_C(1) << 62)) {
        why = "\"seq\" missing or not a whole number 0 or above";
        return std::nullopt;
    }
    m.seq = seq->get<uint64_t>();
    // The chain stops at the first failure, so why names the first bad key.
    if (!int_in(*j, "slot", 0, 15, m.slot, why) || !int_in(*j, "condition", 0, 255, m.condition, why) ||
        !int_in(*j, "signal", 0, 99, m.signal, why) || !text_of(*j, "facility", m.facility, why) ||
        !text_of(*j, "name", m.name, why) || !text_of(*j, "colour", m.colour, why, 16))
        return std::nullopt;
    // A slot's signal register holds 99 until its first telegram: the controller publishes it as it is.
    if (m.signal > 3 && m.signal != 99) {
        why = "\"signal\" out of range";
        return std::nullopt;
    }
    auto mon = j->find("monitored");
    if (mon == j->end() || !mon->is_boolean()) {
        why = "\"monitored\" missing or not true/false";
        return std::nullopt;
    }
    m.monitored = mon->get<bool>();
    auto id = j->find("id");
    // Missing and null both leave the id empty; otherwise its letter case is kept as sent.
    if (id != j->end() && !id->is_null()) {
        if (!id->is_string() || id->get_ref<const std::string&>().size() != 8 ||
            id->get_ref<const std::string&>().find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
            why = "\"id\" not 8 hex digits";
            return std::nullopt;
        }
        m.id = id->get<std::string>();
    }
    auto lamps = j->find("lamps");
    if (lamps == j->end() || !lamps->is_array() || lamps->size() != 5) {
        why = "\"lamps\" not five lamps";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 5; ++i) {
        const json& l = (*lamps)[i];
        // -1 stands for an unknown lamp, which null leaves in place, and also marks "no name
        // matched" for the search below.
        m.lamps[i] = -1;
        if (l.is_null())
            continue;
        if (!l.is_string()) {
            why = "a lamp not a text";
            return std::nullopt;
        }
        for (int v = 0; v < 4; ++v)
            if (l.get_ref<const std::string&>() == kLampNames[v])
                m.lamps[i] = v;
        if (m.lamps[i] < 0) {
            why = "a lamp not off, on, slow or fast";
            return std::nullopt;
        }
    }
    auto bat = j->find("battery");
    // A missing or null battery stays -1; a present one must be 0..3.
    if (bat != j->end() && !bat->is_null()) {
        if (!int_in(*j, "battery", 0, 3, m.battery, why))
            return std::nullopt;
    }
    auto changed = j->find("changed");
    // Without the key the list stays empty; null is refused. The keys are limited in number and
    // length but not compared with known names.
    if (changed != j->end()) {
        if (!changed->is_array() || changed->size() > 16) {
            why = "\"changed\" not a list of keys";
            return std::nullopt;
        }
        for (const json& k : *changed) {
            if (!k.is_string() || k.get_ref<const std::string&>().size() > 16) {
                why = "\"changed\" not a list of keys";
                return std::nullopt;
            }
            m.changed.push_back(k.get<std::string>());
        }
    }
    return m;
}

// Only "online" is required. The other keys may be absent, but a null counts as a wrong value,
// unlike "id" and "battery" in a slot message.
std::optional<StatusMessage> parse_status_message(std::string_view payload, std::string& why)
{
    auto j = parse_object(payload, why);
    if (!j)
        return std::nullopt;
    StatusMessage s;
    auto online = j->find("online");
    if (online == j->end() || !online->is_boolean()) {
        why = "\"online\" missing or not true/false";
        return std::nullopt;
    }
    s.online = online->get<bool>();
    auto ts = j->find("ts");
    if (ts != j->end()) {
        auto ms = ts->is_string() ? parse_utc_ms(ts->get_ref<const std::string&>()) : std::nullopt;
        if (!ms) {
            why = "\"ts\" not a UTC time";
            return std::nullopt;
        }
        s.tsMs = *ms;
    }
    auto started = j->find("started");
    if (started != j->end()) {
        // Parsed only to prove it is a time; the text itself is kept.
        if (!started->is_string() || !parse_utc_ms(started->get_ref<const std::string&>())) {
            why = "\"started\" not a UTC time";
            return std::nullopt;
        }
        s.started = started->get<std::string>();
    }
    auto seqStart = j->find("seq_start");
    if (seqStart != j->end()) {
        // The bound keeps the cast below from going negative, so -1 can only mean not given.
        if (!seqStart->is_number_unsigned() || seqStart->get<uint64_t>() > (UINT64_C(1) << 62)) {
            why = "\"seq_start\" not a whole number 0 or above";
            return std::nullopt;
        }
        s.seqStart = static_cast<int64_t>(seqStart->get<uint64_t>());
    }
    return s;
}

}  // namespace plant
