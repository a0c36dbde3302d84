// The JSON payloads of a slot's state, its events and the controller's status.
#include "publish/publish.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kLampNames[4] = {"off", "on", "slow", "fast"};

json lamp_value(int32_t v)
{
    return v >= 0 && v <= 3 ? json(kLampNames[v]) : json(nullptr);
}

std::string id_text(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08" PRIX32, id);
    return text;
}

// Every key of a state with its value, in the payload's order; ts and seq
// come first and are not compared.
json values_of(const SlotState& s)
{
    json lamps = json::array();
    for (int32_t v : s.lamps)
        lamps.push_back(lamp_value(v));
    json j = json::object();
    j["slot"] = s.slot;
    j["facility"] = s.facility;
    j["id"] = s.assigned ? json(id_text(s.id)) : json(nullptr);
    j["monitored"] = s.monitored;
    j["condition"] = s.condition;
    j["name"] = s.name;
    j["colour"] = s.colour;
    j["lamps"] = lamps;
    j["signal"] = s.signal;
    j["battery"] = s.battery >= 0 && s.battery <= 3 ? json(s.battery) : json(nullptr);
    j["dbm"] = s.dbm < 0 ? json(s.dbm) : json(nullptr);
    return j;
}

constexpr const char* kKeys[] = {"slot",   "facility", "id",     "monitored", "condition", "name",
                                 "colour", "lamps",    "signal", "battery",   "dbm"};

// Texts from the configuration side may hold any bytes: invalid UTF-8 is
// replaced rather than refused, so a payload is always sent.
std::string dump(const json& j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json head(const SlotState& s, uint64_t seq)
{
    json j = json::object();
    j["ts"] = format_utc_ms(s.changedMs);
    j["seq"] = seq;
    return j;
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
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(milli));
    return text;
}

std::vector<std::string> changed_keys(const SlotState& before, const SlotState& after)
{
    const json a = values_of(before);
    const json b = values_of(after);
    std::vector<std::string> keys;
    for (const char* key : kKeys)
        if (a[key] != b[key])
            keys.emplace_back(key);
    return keys;
}

std::string format_state(const SlotState& state, uint64_t seq)
{
    json j = head(state, seq);
    j.update(values_of(state));
    return dump(j);
}

std::string format_event(const SlotState& state, uint64_t seq, const std::vector<std::string>& changed)
{
    json j = head(state, seq);
    j.update(values_of(state));
    j["changed"] = changed;
    return dump(j);
}

std::string format_status(int64_t ms, const std::string& version, const std::string& dongle, uint64_t queued,
                          uint64_t dropped)
{
    json j = json::object();
    j["online"] = true;
    j["ts"] = format_utc_ms(ms);
    j["version"] = version;
    j["dongle"] = dongle;
    j["queued"] = queued;
    j["dropped"] = dropped;
    return dump(j);
}
