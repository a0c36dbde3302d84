// The running daemon publishing to a real mosquitto: the retained states equal
// the registers after every step, an event key for key, a silent transmitter,
// a stalled broker that leaves the register writes on time, and mqtt.conf
// followed without a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "faults/plant.h"
#include "support/broker.h"

using faults::count_of;
using faults::direct_telegram;
using faults::faketime_env;
using faults::Plant;
using nlohmann::json;

namespace {

constexpr unsigned kGreen = 0x04;  // lamp 3 lit: condition 2 "Running"
constexpr unsigned kAlarm = 0x01;  // lamp 1 lit: condition 0 "Alarm"

void write_conf(Plant& p, const std::string& text)
{
    p.root.write(fixed::kMqttConf, text);
}

std::string conf_for(const tw_test::Broker& broker, const std::string& controller)
{
    return "host 127.0.0.1\nport " + std::to_string(broker.port()) + "\ncontroller " + controller + "\n";
}

// The last state message of each slot among the messages.
std::map<int, json> last_states(const std::vector<tw_test::Message>& messages, const std::string& base)
{
    std::map<int, json> states;
    for (const tw_test::Message& m : messages) {
        if (m.topic.rfind(base, 0) != 0 || m.topic.size() < 6 || m.topic.compare(m.topic.size() - 6, 6, "/state") != 0)
            continue;
        states[std::stoi(m.topic.substr(base.size()))] = json::parse(m.payload);
    }
    return states;
}

// How the state of a slot differs from its registers (one dump of them all); "" when it equals them.
std::string differs(const tw_test::RegbankServer::Dump& regs, int slot, const json& s)
{
    static constexpr const char* kLamp[4] = {"off", "on", "slow", "fast"};
    auto number = [&](int column) {
        auto it = regs.numbers.find(RegisterMap[slot][column]);
        return it == regs.numbers.end() ? INT32_MIN : it->second;
    };
    auto text = [&](int column) {
        auto it = regs.texts.find(RegisterMap[slot][column]);
        return it == regs.texts.end() ? std::string("(unread)") : it->second;
    };
    std::string out;
    auto check = [&](const char* key, const json& want) {
        if (s[key] != want)
            out += std::string(" ") + key + ": " + s[key].dump() + " registers " + want.dump() + ";";
    };
    const bool monitored = number(kColMonitor) == 1;
    check("monitored", monitored);
    char id[16];
    std::snprintf(id, sizeof id, "%08" PRIX32, static_cast<uint32_t>(number(kColOriginator)));
    check("id", monitored ? json(id) : json(nullptr));
    check("condition", number(kColCondition));
    json lamps = json::array();
    for (int c = kColLamp1; c < kColLamp1 + 5; ++c) {
        const int32_t v = number(c);
        lamps.push_back(v >= 0 && v <= 3 ? json(kLamp[v]) : json(nullptr));
    }
    check("lamps", lamps);
    check("signal", number(kColSignal));
    const int32_t battery = number(kColBattery);
    check("battery", battery >= 0 && battery <= 3 ? json(battery) : json(nullptr));
    check("facility", text(kColFacility));
    check("name", text(kColCondName));
    check("colour", text(kColColor));
    return out;
}

// Waits until the last state of every slot equals its registers; the differences otherwise.
std::string states_equal_registers(const Plant& p, const tw_test::Subscriber& sub, const std::string& base)
{
    uint16_t first = UINT16_MAX, last = 0;
    for (const auto& row : RegisterMap)
        for (uint16_t reg : row) {
            first = std::min(first, reg);
            last = std::max(last, reg);
        }
    std::string why;
    tw_test::wait_until(
        [&] {
            why.clear();
            const std::map<int, json> states = last_states(sub.messages(), base);
            const tw_test::RegbankServer::Dump regs = p.regbank->dump(first, last);
            for (int slot = 0; slot < 16; ++slot) {
                auto it = states.find(slot);
                const std::string d = it == states.end() ? " no state" : differs(regs, slot, it->second);
                if (!d.empty())
                    why += "slot " + std::to_string(slot) + ":" + d + "\n";
            }
            return why.empty();
        },
        8000);
    return why;
}

std::vector<json> events_of(const std::vector<tw_test::Message>& messages, const std::string& topic)
{
    std::vector<json> out;
    for (const tw_test::Message& m : messages)
        if (m.topic == topic)
            out.push_back(json::parse(m.payload));
    return out;
}

TEST(FaultsMqtt, RetainedStatesEqualTheRegistersAfterEveryStep)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    Plant p;
    // Two bad lines: named with their numbers and skipped; the rest applies.
    write_conf(p, conf_for(broker, "c1") + "keepalive 2\nfavourite_colour red\n");
    p.start();
    const std::string conf = p.root.path(fixed::kMqttConf);
    ASSERT_TRUE(tw_test::wait_until([&] { return !sub.messages().empty(); }, 8000)) << p.logged();
    EXPECT_EQ(p.log.count("mqtt: " + conf + " line 4: keepalive: not a number of seconds 5..3600 (skipped)", LOG_ERR),
              1)
        << p.logged();
    EXPECT_EQ(p.log.count("mqtt: " + conf + " line 5: unknown key 'favourite_colour' (skipped)", LOG_ERR), 1);
    EXPECT_EQ(p.log.count("mqtt: plain connection to 127.0.0.1:" + std::to_string(broker.port()) +
                              " (no cafile): not encrypted",
                          LOG_INFO),
              1);

    const std::string base = "tidewarden/c1/";
    const std::string table = p.root.read(fixed::kMngTransmitter);
    struct Row {
        const char* legend;
        std::function<void()> step;
    };
    int records = 0;
    auto telegram = [&](int slot, unsigned lit, uint8_t dbm) {
        p.send(direct_telegram(slot, lit, dbm));
        ASSERT_TRUE(p.wait_records(++records, 8000));
    };
    const Row rows[] = {
        {"start: the table loaded", [] {}},
        {"slot 1 green", [&] { telegram(1, kGreen, 60); }},
        {"slot 1 alarm", [&] { telegram(1, kAlarm, 70); }},
        {"slot 0 green, weak battery", [&] { telegram(0, kGreen, 60); }},
        {"slot 2 renamed, slot 3 unassigned by a reload",
         [&] {
             std::string t = table;
             t.replace(t.find("Mill 3"), 6, "Mill 3b");
             t.replace(t.find("3,3,Packer 4"), 12, "3,9999");
             p.root.write("/table.new", t);
             std::rename(p.root.path("/table.new").c_str(), p.root.path(fixed::kMngTransmitter).c_str());
             ASSERT_TRUE(tw_test::wait_until([&] { return p.reg_text(2, kColFacility) == "Mill 3b"; }, 12000));
         }},
        {"slot 2 all off", [&] { telegram(2, 0, 80); }},
    };
    for (const Row& row : rows) {
        row.step();
        EXPECT_EQ(states_equal_registers(p, sub, base), "") << row.legend;
    }

    // The event of slot 1's green telegram, key for key.
    const std::vector<json> events = events_of(sub.messages(), base + "1/event");
    json green;
    for (const json& e : events)
        if (e["condition"] == 2)
            green = e;
    ASSERT_FALSE(green.is_null());
    green.erase("ts");
    green.erase("seq");
    EXPECT_EQ(green, json::parse(R"({"slot":1,"facility":"Lathe 2","id":"0412A002","monitored":true,"condition":2,)"
                                 R"("name":"Running","colour":"#00E000","lamps":["off","off","on","off","off"],)"
                                 R"("signal":3,"battery":3,"dbm":-60,)"
                                 R"("changed":["condition","name","colour","lamps","signal","battery","dbm"]})"))
        << green.dump();

    // A subscriber that comes later gets the same from the broker's retained states.
    tw_test::Subscriber late(broker, "tidewarden/#");
    ASSERT_TRUE(late.ok()) << late.why();
    EXPECT_EQ(states_equal_registers(p, late, base), "");
    // Every topic it got came first as a retained message (a status published
    // after it subscribed arrives as a live one, as MQTT forwards it). Events
    // are never retained: one that comes meanwhile (a slot falling silent in a
    // slow run) is live by design.
    std::set<std::string> retained;
    for (const tw_test::Message& m : late.messages()) {
        if (m.topic.size() >= 6 && m.topic.compare(m.topic.size() - 6, 6, "/event") == 0)
            continue;
        if (m.retained)
            retained.insert(m.topic);
        else
            EXPECT_TRUE(retained.count(m.topic) == 1) << m.topic << " not first retained";
    }
}

TEST(FaultsMqtt, StalledBrokerLeavesTheRegisterWritesOnTime)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/c1/+/event");
    ASSERT_TRUE(sub.ok()) << sub.why();
    Plant p;
    write_conf(p, conf_for(broker, "c1"));
    p.start();
    ASSERT_TRUE(tw_test::wait_until([&] { return sub.count() >= 16; }, 8000)) << p.logged();

    // The start state and the table's load of slot 4 come first.
    ASSERT_TRUE(
        tw_test::wait_until([&] { return events_of(sub.messages(), "tidewarden/c1/4/event").size() >= 2; }, 8000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t before = events_of(sub.messages(), "tidewarden/c1/4/event").size();
    broker.pause();  // the connection stays open; nothing is answered
    int64_t worst = 0;
    for (int i = 0; i < 8; ++i) {
        const unsigned lit = i % 2 == 0 ? kAlarm : kGreen;
        const int32_t want = i % 2 == 0 ? 0 : 2;
        const auto t = std::chrono::steady_clock::now();
        p.send(direct_telegram(4, lit, static_cast<uint8_t>(60 + i)));
        ASSERT_TRUE(tw_test::wait_until([&] { return p.reg(4, kColCondition) == want; }, 5000)) << "telegram " << i;
        worst = std::max<int64_t>(
            worst, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
    }
    // The usual time of a write, generously: the figure itself is the benchmark's.
    EXPECT_LT(worst, 1500) << "a register write waited " << worst << " ms with the broker stalled";
    broker.resume();

    // Then every event arrives, in order.
    ASSERT_TRUE(tw_test::wait_until(
        [&] { return events_of(sub.messages(), "tidewarden/c1/4/event").size() >= before + 8; }, 15000));
    std::vector<uint64_t> seqs;
    for (const json& e : events_of(sub.messages(), "tidewarden/c1/4/event"))
        seqs.push_back(e["seq"].get<uint64_t>());
    std::set<uint64_t> unique(seqs.begin(), seqs.end());
    EXPECT_EQ(unique.size(), before + 8);
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
}

TEST(FaultsMqtt, ConfigurationFollowedWithoutRestart)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/+/status");
    ASSERT_TRUE(sub.ok()) << sub.why();
    tw_test::Subscriber states(broker, "tidewarden/c1/+/state");
    ASSERT_TRUE(states.ok()) << states.why();
    Plant p;
    p.start();
    const std::string conf = p.root.path(fixed::kMqttConf);
    ASSERT_TRUE(p.log.sync());
    const std::string off = "mqtt: no host in " + conf + ": publishing off";
    // Without the file the daemon logs as it always did; a file without a host is said once.
    EXPECT_EQ(count_of(p.logged(), "mqtt:"), 0) << p.logged();
    write_conf(p, "# the plant's broker comes later\n");
    ASSERT_TRUE(tw_test::wait_until([&] { return p.log.count(off, LOG_INFO) == 1; }, 10000)) << p.logged();
    // Not publishing, the daemon has not mapped the publishing's libraries.
    auto mapped = [&](const char* name) {
        return link_test::file_text("/proc/" + std::to_string(p.daemon->pid()) + "/maps").find(name) !=
               std::string::npos;
    };
    for (const char* name : {"tidewarden-publish", "libpaho", "libssl", "libcrypto", "libsqlite3"})
        EXPECT_FALSE(mapped(name)) << name;

    auto online = [&](const std::string& controller) {
        return tw_test::wait_until(
            [&] {
                for (const tw_test::Message& m : sub.messages())
                    if (m.topic == "tidewarden/" + controller + "/status" &&
                        json::parse(m.payload).value("online", false))
                        return true;
                return false;
            },
            10000);
    };
    write_conf(p, conf_for(broker, "c1"));
    EXPECT_TRUE(online("c1")) << p.logged();
#ifdef TW_PUBLISH_LOADED
    EXPECT_TRUE(mapped("tidewarden-publish"));
#endif
    // Every slot's state is published once the publishing begins late.
    ASSERT_TRUE(tw_test::wait_until(
        [&] {
            std::set<std::string> slots;
            for (const tw_test::Message& m : states.messages())
                slots.insert(m.topic);
            return slots.size() == 16;
        },
        10000))
        << states.messages().size();
    write_conf(p, conf_for(broker, "c2"));
    EXPECT_TRUE(online("c2")) << p.logged();
    // The first connection ended cleanly: its status says so.
    EXPECT_TRUE(tw_test::wait_until(
        [&] {
            for (const tw_test::Message& m : sub.messages())
                if (m.topic == "tidewarden/c1/status" && m.payload == "{\"online\":false}")
                    return true;
            return false;
        },
        5000));
    write_conf(p, "# off again\n");
    ASSERT_TRUE(tw_test::wait_until([&] { return p.log.count(off, LOG_INFO) == 2; }, 10000)) << p.logged();
}

// A capture case played by the simulator: every event the daemon published,
// in seq order, key for key as reviewed in NAME.mqtt beside the case (without
// ts and seq, which differ from run to run). TW_UPDATE_MQTT=1 writes the file
// anew, to be reviewed like the case's other expected results.
TEST(FaultsMqtt, CaptureCaseEventsKeyForKey)
{
    const std::string cases = std::string(TW_SOURCE_DIR) + "/tests/system/cases/";
    std::ifstream in(cases + "noisy_line.scenario");
    std::stringstream scenario;
    scenario << in.rdbuf();
    ASSERT_FALSE(scenario.str().empty());

    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/c1/+/event");
    ASSERT_TRUE(sub.ok()) << sub.why();
    tw_test::Subscriber status(broker, "tidewarden/c1/status");
    ASSERT_TRUE(status.ok()) << status.why();
    Plant p;
    write_conf(p, conf_for(broker, "c1"));
    p.start_sim(scenario.str());
    ASSERT_TRUE(tw_test::wait_until([&] { return count_of(p.sim->out(), "END") == 1; }, 20000))
        << p.sim->out() << p.root.read("/sim.err");
    ASSERT_TRUE(p.wait_records(3, 8000)) << p.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    // In the payload's own order of keys.
    std::vector<std::pair<uint64_t, nlohmann::ordered_json>> events;
    for (const tw_test::Message& m : sub.messages()) {
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(m.payload);
        const uint64_t seq = j["seq"].get<uint64_t>();
        j.erase("ts");
        j.erase("seq");
        events.emplace_back(seq, j);
    }
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string got;
    for (const auto& [seq, j] : events)
        got += j.dump() + "\n";
    // Then the first status of the run, its times, the queue's momentary size
    // and the dongle (known by then or not) as placeholders once their form is right; seq_start is the first event's.
    ASSERT_TRUE(status.wait([](auto& m) { return !m.empty(); }, 5000));
    nlohmann::ordered_json first = nlohmann::ordered_json::parse(status.messages().front().payload);
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const char* key : {"ts", "started"})
        if (first[key].is_string() && std::regex_match(first[key].get<std::string>(), utc))
            first[key] = "<time>";
    if (first["queued"].is_number_unsigned())
        first["queued"] = "<number>";
    if (first["dongle"].is_string())
        first["dongle"] = "<text>";  // known or not yet, by when the connection came
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(first["seq_start"], events.front().first);
    got += first.dump() + "\n";
    const std::string file = cases + "noisy_line.mqtt";
    if (const char* update = std::getenv("TW_UPDATE_MQTT"); update != nullptr && std::string(update) == "1")
        std::ofstream(file) << got;
    std::ifstream want(file);
    std::stringstream expected;
    expected << want.rdbuf();
    EXPECT_EQ(got, expected.str());
}

// The daemon killed while the broker is away and its events are queued, then
// started again (-s 1, as the service restarts it): every queued event
// arrives, and seq goes on after the block the killed run had reserved.
TEST(FaultsMqtt, KilledDaemonLosesNothingQueued)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/c1/+/event");
    ASSERT_TRUE(sub.ok()) << sub.why();
    broker.stop();
    Plant p;
    write_conf(p, conf_for(broker, "c1"));
    p.start();
    for (int i = 0; i < 3; ++i) {
        p.send(direct_telegram(0, i % 2 == 0 ? kGreen : kAlarm, static_cast<uint8_t>(61 + i)));
        ASSERT_TRUE(p.wait_records(i + 1, 8000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // in the queue on the card
    // The line stays open while no daemon has it, so the pseudo-terminal does not hang up.
    const UniqueFd line(open(p.pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(line.get(), 0);
    ASSERT_EQ(kill(p.daemon->pid(), SIGKILL), 0);
    p.daemon.reset();

    ASSERT_TRUE(broker.start()) << broker.why();
    p.start({"-s", "1"});
    p.send(direct_telegram(0, kAlarm, 70));
    auto seen = [&] {
        std::vector<json> all;
        for (const tw_test::Message& m : sub.messages())
            all.push_back(json::parse(m.payload));
        return all;
    };
    ASSERT_TRUE(tw_test::wait_until(
        [&] {
            for (const json& e : seen())
                if (e["dbm"] == -70)
                    return true;
            return false;
        },
        15000))
        << p.logged();
    std::set<uint64_t> first;
    uint64_t afterKill = 0;
    std::set<int> dbms;
    for (const json& e : seen()) {
        const uint64_t seq = e["seq"].get<uint64_t>();
        if (e["dbm"] == -70)
            afterKill = seq;
        else if (seq < 10000)
            first.insert(seq);
        if (e["slot"] == 0 && e["dbm"].is_number())
            dbms.insert(e["dbm"].get<int>());
    }
    // The killed run's events, all of them: 1 .. its last, no gap.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(*first.begin(), 1U);
    EXPECT_EQ(first.size(), *first.rbegin()) << "a queued event was lost";
    EXPECT_EQ(dbms, (std::set<int>{-61, -62, -63, -70}));
    EXPECT_GT(afterKill, 10000U) << "seq must go on after the reserved block";
}

}  // namespace

// No transmitter sends: once the silence period has passed (the daemon's
// clock ten times as fast), each slot with a transmitter is reported silent
// in its registers, and its event and retained state say the same.
TEST(FaultsMqtt, SilentTransmittersArePublished)
{
    std::string why;
    std::vector<std::string> env = faketime_env(why);
    if (env.empty())
        GTEST_SKIP() << why;
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    Plant p;
    write_conf(p, conf_for(broker, "c1"));
    env.push_back("FAKETIME=+0 x10");
    p.start({}, env);
    if (HasFatalFailure())
        return;
    const std::string base = "tidewarden/c1/";
    // The sample table gives slots 0..5 a transmitter; 180 s of the daemon's
    // clock pass in 18 (five times that allowed: the machine may be loaded).
    auto silent = [&](const std::vector<tw_test::Message>& m) {
        const std::map<int, json> states = last_states(m, base);
        for (int slot = 0; slot < 6; ++slot) {
            auto it = states.find(slot);
            if (it == states.end() || it->second["signal"] != 0)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(sub.wait(silent, 90000)) << p.logged();
    EXPECT_EQ(states_equal_registers(p, sub, base), "");
    for (int slot = 0; slot < 16; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const std::vector<json> events = events_of(sub.messages(), base + std::to_string(slot) + "/event");
        const bool reported = std::any_of(events.begin(), events.end(), [](const json& e) {
            const json& changed = e["changed"];
            return e["signal"] == 0 && std::find(changed.begin(), changed.end(), "signal") != changed.end();
        });
        EXPECT_EQ(reported, slot < 6);
        EXPECT_EQ(p.reg(slot, kColSignal), slot < 6 ? 0 : 99);
    }
}
