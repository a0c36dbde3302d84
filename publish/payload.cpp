// The JSON payloads of a slot's state, its events and the controller's status.
#include "publish/publish.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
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

json known_or_null(int32_t v, const char* const* names = nullptr)
{
    if (v < 0)
        return json(nullptr);
    return names != nullptr ? json(names[v]) : json(v);
}

std::string id_text(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08" PRIX32, id);
    return text;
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

// ts and seq, then every key of the state with its value, in the payload's order.
json payload_of(const SlotState& s, uint64_t seq)
{
    json lamps = json::array();
    for (int32_t v : s.lamps)
        lamps.push_back(known_or_null(level_value(v), kLampNames));
    json j = json::object();
    j["ts"] = format_utc_ms(s.changedMs);
    j["seq"] = seq;
    j["slot"] = s.slot;
    j["facility"] = s.facility;
    j["id"] = s.assigned ? json(id_text(s.id)) : json(nullptr);
    j["monitored"] = s.monitored;
    j["condition"] = s.condition;
    j["name"] = s.name;
    j["colour"] = s.colour;
    j["lamps"] = std::move(lamps);
    j["signal"] = s.signal;
    j["battery"] = known_or_null(level_value(s.battery));
    j["dbm"] = s.dbm < 0 ? json(s.dbm) : json(nullptr);
    return j;
}

// Texts from the configuration side may hold any bytes: invalid UTF-8 is
// replaced rather than refused, so a payload is always sent.
std::string dump(const json& j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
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
    std::vector<std::string> keys;
    for (const Key& key : kKeys)
        if (!key.same(before, after))
            keys.emplace_back(key.name);
    return keys;
}

std::string format_state(const SlotState& state, uint64_t seq)
{
    return dump(payload_of(state, seq));
}

std::string format_event(const SlotState& state, uint64_t seq, const std::vector<std::string>& changed)
{
    json j = payload_of(state, seq);
    j["changed"] = changed;
    return dump(j);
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
