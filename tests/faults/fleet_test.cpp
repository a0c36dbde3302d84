// A fleet of controllers, each with its own root, dongle simulator and register table, publishing to one broker
// that restarts twice while they run: every event of every controller arrives, in order, repeats only after a
// reconnection, and each slot's retained state ends equal to that controller's registers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "link/child_process.h"
#include "registers/registers.h"
#include "support/broker.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kControllers = 3;
constexpr int kRestarts = 2;

// One controller: the sample configuration, our regbank server, the simulator playing the demo's scenario,
// and the daemon publishing to the broker as "c<n>". Made while its root is TIDEWARDEN_ROOT.
struct Controller {
    Controller(int n, const tw_test::Broker& broker, const std::string& script) : name("c" + std::to_string(n))
    {
        const std::string src = TW_SOURCE_DIR;
        fs::copy(src + "/config/addin/file", root.path(fixed::kFileDir),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        for (const char* s : {"writeback_log.sh", "switch_OpeGraph.sh", "switch_OpeGraph2.sh"})
            fs::copy_file(src + "/scripts/" + s, root.path(fixed::kAddinDir) + "/" + s,
                          fs::copy_options::overwrite_existing);
        root.write("/etc/tidewarden/mqtt.conf",
                   "host 127.0.0.1\nport " + std::to_string(broker.port()) + "\ncontroller " + name + "\n");
        regbank = std::make_unique<tw_test::RegbankServer>();
        sim = std::make_unique<link_test::Simulator>(root, std::vector<std::string>{"--answer", "good"}, script);
        daemon = std::make_unique<link_test::Child>(
            "Tidewarden", std::vector<std::string>{"-x", tw_test::program("regbank"), "-i", sim->link()},
            root.path("/daemon.out"), root.path("/daemon.err"));
    }
    // A register of this controller's table, through the regbank client in its root.
    int32_t reg(int slot, int column) const
    {
        return std::atoi(tw_test::run("TIDEWARDEN_ROOT=" + root.dir() + " " + tw_test::program("regbank") + " -r -t " +
                                      std::to_string(RegisterMap[slot][column]))
                             .c_str());
    }

    std::string name;
    tw_test::TempRoot root;
    std::unique_ptr<tw_test::RegbankServer> regbank;
    std::unique_ptr<link_test::Simulator> sim;
    std::unique_ptr<link_test::Child> daemon;
};

struct Event {
    uint64_t seq;
    std::string payload;
};

// The events of one controller in order of arrival.
std::vector<Event> events_of(const std::vector<tw_test::Message>& messages, const std::string& controller)
{
    const std::string prefix = "tidewarden/" + controller + "/";
    std::vector<Event> out;
    for (const tw_test::Message& m : messages) {
        if (m.topic.rfind(prefix, 0) != 0 || m.topic.size() < 6 || m.topic.compare(m.topic.size() - 6, 6, "/event"))
            continue;
        out.push_back({json::parse(m.payload)["seq"].get<uint64_t>(), m.payload});
    }
    return out;
}

// Every seq from 1 to the last arrived; a seq arrives again only in a run that begins where the seq steps
// back (a reconnection's redelivery), with the payload of its first arrival (its original ts).
std::string check_events(const std::vector<Event>& events)
{
    if (events.empty())
        return "no event";
    std::map<uint64_t, std::string> first;
    int backsteps = 0;
    bool redelivery = false;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (i > 0 && e.seq <= events[i - 1].seq) {
            ++backsteps;
            redelivery = true;
        }
        auto [at, fresh] = first.emplace(e.seq, e.payload);
        if (fresh) {
            redelivery = false;
        } else if (at->second != e.payload) {
            return "seq " + std::to_string(e.seq) + " arrived again with another payload";
        } else if (!redelivery) {
            return "seq " + std::to_string(e.seq) + " repeated outside a redelivery";
        }
    }
    if (backsteps > kRestarts)
        return std::to_string(backsteps) + " redeliveries for " + std::to_string(kRestarts) + " restarts";
    const uint64_t last = first.rbegin()->first;
    if (first.begin()->first != 1 || first.size() != last)
        return "seq 1.." + std::to_string(last) + " with " + std::to_string(last - first.size()) + " missing";
    return "";
}

const char* const kLamp[] = {"off", "on", "slow", "fast"};

// Where the retained state of a slot differs from the registers ("" when equal).
std::string retained_vs_registers(const std::vector<tw_test::Message>& messages, const Controller& c, int slot)
{
    const std::string topic = "tidewarden/" + c.name + "/" + std::to_string(slot) + "/state";
    const tw_test::Message* last = nullptr;
    for (const tw_test::Message& m : messages) {
        if (m.topic == topic)
            last = &m;
    }
    if (last == nullptr)
        return topic + ": no state";
    const json j = json::parse(last->payload);
    if (j["condition"] != c.reg(slot, kColCondition))
        return topic + ": condition " + j["condition"].dump() + ", register " +
               std::to_string(c.reg(slot, kColCondition));
    for (int k = 0; k < 5; ++k) {
        const int32_t r = c.reg(slot, kColLamp1 + k);
        const json want = r >= 0 && r <= 3 ? json(kLamp[r]) : json(nullptr);
        if (j["lamps"][k] != want)
            return topic + ": lamp " + std::to_string(k + 1) + " " + j["lamps"][k].dump() + ", register " +
                   std::to_string(r);
    }
    return "";
}

TEST(FaultsFleet, EveryEventOfEveryControllerArrivesAcrossBrokerRestarts)
{
    tw_test::SystemLog log;
    ASSERT_TRUE(log.ok()) << log.why();
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    const std::string script =
        tw_test::run("python3 " + std::string(TW_SOURCE_DIR) + "/demo/scenario.py --rounds 5 --period 3");
    ASSERT_NE(script.find("erp2"), std::string::npos);

    std::vector<std::unique_ptr<Controller>> fleet;
    for (int n = 1; n <= kControllers; ++n)
        fleet.push_back(std::make_unique<Controller>(n, broker, script));
    for (const auto& c : fleet)
        ASSERT_TRUE(c->sim->ready()) << c->name;

    // Events before, during and after each outage.
    for (int r = 0; r < kRestarts; ++r) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        broker.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ASSERT_TRUE(broker.start()) << broker.why();
    }
    // The scenario's last round, then the queues and the last live events.
    ASSERT_TRUE(tw_test::wait_until(
        [&] {
            for (const auto& c : fleet) {
                if (link_test::count_of(c->sim->out(), "round 4") == 0)
                    return false;
            }
            return true;
        },
        30000));
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::string why;
    const bool settled = tw_test::wait_until(
        [&] {
            const std::vector<tw_test::Message> messages = sub.messages();
            for (const auto& c : fleet) {
                why = check_events(events_of(messages, c->name));
                for (int slot = 0; why.empty() && slot < 7; ++slot)
                    why = retained_vs_registers(messages, *c, slot);
                if (!why.empty()) {
                    why = c->name + ": " + why;
                    return false;
                }
            }
            return true;
        },
        40000);
    EXPECT_TRUE(settled) << why;
    for (const auto& c : fleet) {
        const std::vector<Event> events = events_of(sub.messages(), c->name);
        EXPECT_GE(events.size(), 15u) << c->name << ": the scenario's changes did not become events";
        EXPECT_EQ(c->daemon->wait_exit(0), -1) << c->name << " ended: " << c->daemon->err();
    }
}

}  // namespace
