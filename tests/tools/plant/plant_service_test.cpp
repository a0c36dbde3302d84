// tidewarden-plant as it runs: a real mosquitto of the test's own, the
// program started in a temporary root, what arrives read back through its API.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/broker.h"
#include "link/child_process.h"
#include "registers/registers.h"
#include "support/test_support.h"
#include "tools/plant/plant.h"

namespace {

using json = nlohmann::json;
using namespace tw_test;

// The program in the current root (TIDEWARDEN_ROOT), stopped when it goes.
class Plant {
public:
    explicit Plant(const TempRoot& root) : root_(root) { start(); }
    ~Plant() { stop(SIGTERM); }
    void start()
    {
        (void)unlink(root_.path("/var/lib/tidewarden/plant.url").c_str());
        pid_ = fork();
        if (pid_ == 0) {
            execl(program("tidewarden-plant").c_str(), "tidewarden-plant", static_cast<char*>(nullptr));
            _exit(127);
        }
        wait_until([&] { return root_.exists("/var/lib/tidewarden/plant.url"); }, 20000);
        std::string url = root_.read("/var/lib/tidewarden/plant.url");
        port_ = std::atoi(url.c_str() + url.rfind(':') + 1);
    }
    void stop(int sig)
    {
        if (pid_ <= 0)
            return;
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    int port() const { return port_; }
    json get(const std::string& path, int* status = nullptr) const
    {
        httplib::Client cli("127.0.0.1", port_);
        cli.set_read_timeout(20, 0);
        auto res = cli.Get(path.c_str());
        if (status != nullptr)
            *status = res ? res->status : -1;
        if (!res)
            return json();
        return json::parse(res->body, nullptr, false);
    }

private:
    const TempRoot& root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

void write_conf(const TempRoot& root, const Broker& broker, const std::string& extra = "")
{
    root.write("/etc/tidewarden/plant.conf", "host 127.0.0.1\nport " + std::to_string(broker.port()) +
                                                 "\nlisten 127.0.0.1:0\nclient_id plant-test\n" + extra);
}

std::string event(const std::string& ts, int64_t seq, int slot, int condition)
{
    return R"({"ts":")" + ts + R"(","seq":)" + std::to_string(seq) + R"(,"slot":)" + std::to_string(slot) +
           R"(,"facility":"Lathe )" + std::to_string(slot) + R"(","id":"0412A002","monitored":true,"condition":)" +
           std::to_string(condition) +
           R"(,"name":"C","colour":"#00E000","lamps":["off","on","off","off","off"],"signal":3,"battery":3,)"
           R"("dbm":-60,"changed":["condition"]})";
}

std::string ts_of(int64_t second)
{
    char t[32];
    std::snprintf(t, sizeof t, "2026-12-17T%02d:%02d:%02d.000Z", static_cast<int>(second / 3600 % 24),
                  static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
    return t;
}

// Publishes lines (one message each) on one topic through one mosquitto_pub.
class LinePublisher {
public:
    LinePublisher(const Broker& broker, const std::string& topic)
    {
        signal(SIGPIPE, SIG_IGN);  // a publisher that ended must not end the test
        std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -q 1 -t '" + topic +
                          "' -l -i linepub-" + std::to_string(getpid());
        pipe_ = popen(cmd.c_str(), "w");
    }
    ~LinePublisher() { close(); }
    void send(const std::string& line)
    {
        std::fputs((line + "\n").c_str(), pipe_);
        std::fflush(pipe_);
    }
    void close()
    {
        if (pipe_ != nullptr)
            pclose(pipe_);
        pipe_ = nullptr;
    }

private:
    FILE* pipe_ = nullptr;
};

std::set<int64_t> stored_seqs(const Plant& plant, const std::string& controller)
{
    std::set<int64_t> seqs;
    std::string before;
    for (;;) {
        json page = plant.get("/api/events?controller=" + controller + "&limit=1000" + before);
        if (!page.is_object())
            return seqs;
        for (const json& e : page["events"])
            seqs.insert(e["seq"].get<int64_t>());
        if (page["next_before_seq"].is_null())
            return seqs;
        before = "&before_seq=" + std::to_string(page["next_before_seq"].get<int64_t>());
    }
}

json controller(const Plant& plant, const std::string& name)
{
    for (const json& c : plant.get("/api/controllers"))
        if (c["controller"] == name)
            return c;
    return json();
}

// Bad messages are counted under their controller, none stored, the service
// alive; the same event twice is stored once; a seq jump right after a
// restart is a restart, any other gap a loss.
TEST(PlantService, BadMessagesDuplicatesRestartsAndLosses)
{
    TempRoot root;
    SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    write_conf(root, broker);
    Plant plant(root);
    ASSERT_GT(plant.port(), 0);

    // Subscribed once the retained status has come (what is published before that is not for this session).
    ASSERT_TRUE(publish(broker, "tidewarden/c1/status", R"({"online":true})", true));
    ASSERT_TRUE(wait_until([&] { return controller(plant, "c1").is_object(); }, 20000));
    std::string good = event(ts_of(28800), 1, 1, 2);
    struct Bad {
        std::string topic, payload;
    };
    const Bad bad[] = {
        {"tidewarden/c1/1/event", "not json"},
        {"tidewarden/c1/1/event", "[1]"},
        {"tidewarden/c1/1/event", event(ts_of(1), 2, 16, 2)},
        {"tidewarden/c1/16/event", event(ts_of(1), 2, 1, 2)},
        {"tidewarden/c1/2/event", event(ts_of(1), 2, 1, 2)},  // slot of the topic differs
        {"tidewarden/c1/1/event", event("noon", 2, 1, 2)},
        {"tidewarden/c1/1/event", std::string(good).replace(good.find("\"seq\":1"), 7, "\"seq\":\"2\"")},
        {"tidewarden/c1/1/event", std::string(good).replace(good.find("\"monitored\":true"), 16, "\"monitored\":1")},
        {"tidewarden/c1/1/event", good.substr(0, good.size() - 1) + ",\"pad\":\"" + std::string(70000, 'x') + "\"}"},
        {"tidewarden/c1/status", "{\"online\":\"yes\"}"},
        {"tidewarden//1/event", good},
    };
    for (const Bad& b : bad)
        ASSERT_TRUE(publish(broker, b.topic, b.payload, false));
    ASSERT_TRUE(publish(broker, "tidewarden/c1/1/event", good, false));
    ASSERT_TRUE(publish(broker, "tidewarden/c1/1/event", good, false));  // delivered twice
    ASSERT_TRUE(wait_until([&] { return stored_seqs(plant, "c1").count(1) == 1; }, 20000));
    // Messages of different topics may pass each other on the way: wait for the count.
    wait_until([&] { return controller(plant, "c1")["bad_messages"] == 10; }, 10000);
    json c1 = controller(plant, "c1");
    EXPECT_EQ(c1["bad_messages"], 10) << log.texts("tidewarden-plant");  // the last one counts under the empty name
    EXPECT_EQ(controller(plant, "")["bad_messages"], 1);
    EXPECT_EQ(stored_seqs(plant, "c1"), (std::set<int64_t>{1}));
    EXPECT_EQ(plant.get("/api/events")["events"].size(), 1u);
    EXPECT_TRUE(plant.alive());
    // Said once per controller and hour.
    log.sync();
    std::string texts = log.texts("tidewarden-plant");
    std::size_t said = 0;
    for (std::size_t at = texts.find("bad message from controller 'c1'"); at != std::string::npos;
         at = texts.find("bad message from controller 'c1'", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << texts;

    // A loss: 3..4 never come. A restart: the status names 10002 as its first seq.
    ASSERT_TRUE(publish(broker, "tidewarden/c1/1/event", event(ts_of(28801), 2, 1, 2), false));
    ASSERT_TRUE(publish(broker, "tidewarden/c1/1/event", event(ts_of(28802), 5, 1, 5), false));
    ASSERT_TRUE(publish(broker, "tidewarden/c1/status",
                        R"({"online":true,"ts":"2026-12-17T08:01:00.000Z","started":"2026-12-17T08:01:00.000Z",)"
                        R"("seq_start":10002})",
                        true));
    ASSERT_TRUE(publish(broker, "tidewarden/c1/1/event", event(ts_of(28860), 10002, 1, 2), false));
    ASSERT_TRUE(wait_until([&] { return stored_seqs(plant, "c1").count(10002) == 1; }, 20000));
    c1 = controller(plant, "c1");
    ASSERT_EQ(c1["gaps"].size(), 2u) << c1.dump();
    EXPECT_EQ(c1["gaps"][0]["kind"], "restart");
    EXPECT_EQ(c1["gaps"][0]["from_seq"], 6);
    EXPECT_EQ(c1["gaps"][0]["to_seq"], 10001);
    EXPECT_EQ(c1["gaps"][1]["kind"], "loss");
    EXPECT_EQ(c1["gaps"][1]["from_seq"], 3);
    EXPECT_EQ(c1["gaps"][1]["to_seq"], 4);
    EXPECT_EQ(c1["seq_start"], 10002);
    EXPECT_EQ(c1["started"], "2026-12-17T08:01:00.000Z");
    // The board follows the newest state.
    json machines = plant.get("/api/machines");
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_EQ(machines[0]["condition"], 2);
    EXPECT_EQ(machines[0]["online"], true);
}

// What the controllers publish while the service is away waits in the broker
// (a persistent session), also across a broker restart, and is stored once, in
// its place; a kill while events flow loses at most what was not yet
// committed, and that shows as a loss.
TEST(PlantService, AwayStoppedKilledAndBrokerRestarted)
{
    TempRoot root;
    SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    write_conf(root, broker);
    auto plant = std::make_unique<Plant>(root);
    ASSERT_TRUE(publish(broker, "tidewarden/c1/status", R"({"online":true})", true));
    ASSERT_TRUE(wait_until([&] { return controller(*plant, "c1").is_object(); }, 20000));
    LinePublisher pub(broker, "tidewarden/c1/3/event");
    int64_t seq = 0;
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ++seq;
            pub.send(event(ts_of(28800 + seq), seq, 3, seq % 2 == 0 ? 2 : 5));
        }
    };
    send(50);
    ASSERT_TRUE(wait_until([&] { return stored_seqs(*plant, "c1").size() == 50; }, 20000));
    // Away: stopped, events published, the broker restarted, the service back.
    plant->stop(SIGTERM);
    send(200);
    pub.close();  // mosquitto_pub ends once the broker has acknowledged every line
    broker.stop();
    ASSERT_TRUE(broker.start());
    LinePublisher pub2(broker, "tidewarden/c1/3/event");
    plant = std::make_unique<Plant>(root);
    ASSERT_TRUE(wait_until([&] { return stored_seqs(*plant, "c1").size() == 250; }, 30000))
        << stored_seqs(*plant, "c1").size();
    EXPECT_TRUE(controller(*plant, "c1")["gaps"].empty());

    // A kill while events flow.
    std::set<int64_t> published;
    for (int i = 0; i < 400; ++i) {
        ++seq;
        pub2.send(event(ts_of(28800 + seq), seq, 3, 2));
        published.insert(seq);
        if (i == 300) {
            // Killed once the flow has reached the store, with more on its way.
            int64_t reached = seq - 200;
            ASSERT_TRUE(wait_until([&] { return stored_seqs(*plant, "c1").count(reached) == 1; }, 20000));
            plant->stop(SIGKILL);
        }
    }
    pub2.close();
    plant = std::make_unique<Plant>(root);
    int64_t last = seq;
    ASSERT_TRUE(wait_until([&] { return stored_seqs(*plant, "c1").count(last) == 1; }, 30000));
    std::set<int64_t> stored = stored_seqs(*plant, "c1");
    json gaps = controller(*plant, "c1")["gaps"];
    int64_t lost = 0;
    for (int64_t s = 1; s <= last; ++s) {
        if (stored.count(s) != 0)
            continue;
        bool inGap = false;
        for (const json& g : gaps)
            inGap = inGap || (g["kind"] == "loss" && g["from_seq"] <= s && s <= g["to_seq"]);
        EXPECT_TRUE(inGap) << "seq " << s << " neither stored nor shown as a loss";
        ++lost;
    }
    std::printf("a kill while 400 events flowed lost %lld of them, each shown as a loss\n",
                static_cast<long long>(lost));
    // Events are in their place by their own time, whatever order they came in.
    json latest = plant->get("/api/events?controller=c1&slot=3&limit=2");
    ASSERT_EQ(latest["events"].size(), 2u);
    EXPECT_EQ(latest["events"][0]["seq"], last);
    EXPECT_EQ(latest["events"][1]["seq"], last - 1);
}

// The library bounds what a client sends: a request line too long, a request
// that never ends, a malformed one; the service answers the next one.
TEST(PlantService, HttpRequestsTooLongTooSlowMalformed)
{
    TempRoot root;
    SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    write_conf(root, broker);
    Plant plant(root);
    auto raw = [&](const std::string& request, bool finish) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(plant.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return std::string("no connection");
        }
        (void)!write(fd, request.data(), request.size());
        if (finish)
            shutdown(fd, SHUT_WR);
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return answer.substr(0, answer.find("\r\n"));
    };
    // Each is refused (the library closes the connection or answers 4xx), never served, in bounded time.
    auto refused = [](const std::string& answer) { return answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0; };
    auto start = std::chrono::steady_clock::now();
    std::string tooLong = raw("GET /api/kpi?x=" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", true);
    EXPECT_TRUE(refused(tooLong)) << tooLong;
    std::string garbage = raw("GARBAGE\r\n\r\n", true);
    EXPECT_TRUE(refused(garbage)) << garbage;
    std::string longHeader = raw("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(10000, 'b') + "\r\n\r\n", true);
    EXPECT_TRUE(refused(longHeader)) << longHeader;
    // Too slow: half a request, never finished; the library gives up on it by its read timeout (5 s).
    std::string slow = raw("GET /api/machines HTTP/1.1\r\nHo", false);
    EXPECT_TRUE(refused(slow)) << slow;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    int status = 0;
    plant.get("/api/kpi?from=2026-02-30", &status);
    EXPECT_EQ(status, 400);
    plant.get("/api/machine?controller=none&slot=1", &status);
    EXPECT_EQ(status, 404);
    EXPECT_TRUE(plant.get("/api/machines", &status).is_array());
    EXPECT_EQ(status, 200);
}

// Sign-in: with a users file every path needs a user of it; beyond loopback
// without HTTPS sign-in is refused outright.
TEST(PlantService, SignIn)
{
    TempRoot root;
    SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    std::string hash = run("openssl passwd -6 -salt abcdefgh s3cret");
    hash = hash.substr(0, hash.find('\n'));
    root.write("/etc/tidewarden/plant.users", "manager:" + hash + "\n");
    chmod(root.path("/etc/tidewarden/plant.users").c_str(), 0600);
    write_conf(root, broker, "users_file " + root.path("/etc/tidewarden/plant.users") + "\n");
    {
        Plant plant(root);
        httplib::Client cli("127.0.0.1", plant.port());
        auto res = cli.Get("/api/machines");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        cli.set_basic_auth("manager", "wrong");
        EXPECT_EQ(cli.Get("/api/machines")->status, 401);
        cli.set_basic_auth("manager", "s3cret");
        EXPECT_EQ(cli.Get("/api/machines")->status, 200);
    }
    write_conf(root, broker, "users_file " + root.path("/etc/tidewarden/plant.users") + "\nlisten 0.0.0.0:0\n");
    {
        Plant plant(root);
        httplib::Client cli("127.0.0.1", plant.port());
        cli.set_basic_auth("manager", "s3cret");
        auto res = cli.Get("/api/machines");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        log.sync();
        EXPECT_NE(
            log.texts("tidewarden-plant").find("sign-in refused: listen 0.0.0.0 is beyond loopback without HTTPS"),
            std::string::npos);
    }
}


// The demo's week on a copy of an SD card under the root (and, with events,
// the same week as the machines' changes of condition), and
// tidewarden-report --kpi-csv of that card over the week: its rows.
std::vector<std::string> demo_week_card(const TempRoot& root, bool events)
{
    std::string card = root.path("/card");
    int status = 0;
    run("mkdir -p " + card + "/tmp/addin && cp -r " + std::string(TW_SOURCE_DIR) + "/config/addin/file " + card +
            "/tmp/addin/ && python3 " + TW_SOURCE_DIR + "/demo/history.py --root " + card +
            " --end '2026-12-11 10:30:00' --days 7" + (events ? " --events " + card + "/events.txt" : ""),
        &status);
    EXPECT_EQ(status, 0);
    run(program("tidewarden-report") + " --root " + card + " --from 2026-12-04 --to 2026-12-11 -o " + card +
            "/page.html --kpi-csv " + card + "/kpi.csv",
        &status);
    EXPECT_TRUE(status == 0 || WEXITSTATUS(status) == 6) << status;
    return lines_of(root.read("/card/kpi.csv"));
}

// Every machine of the report's kpi rows has the same figures in /api/kpi under controller.
void expect_report_rows(const json& kpi, const std::string& controller, const std::vector<std::string>& rows)
{
    ASSERT_TRUE(kpi.is_array());
    ASSERT_GT(rows.size(), 1u);
    std::map<std::string, json> byFacility;
    for (const json& k : kpi)
        if (k["controller"] == controller)
            byFacility[k["facility"].get<std::string>()] = k;
    EXPECT_EQ(byFacility.size(), rows.size() - 1) << controller;
    auto cell = [](const json& v) {
        if (v.is_null())
            return std::string();
        if (v.is_number_float()) {
            char t[32];
            std::snprintf(t, sizeof t, "%.1f", v.get<double>());
            return std::string(t);
        }
        return v.dump();
    };
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::string facility = rows[i].substr(0, rows[i].find(','));
        ASSERT_EQ(byFacility.count(facility), 1u) << controller << " " << facility;
        const json& k = byFacility[facility];
        std::string mine = facility;
        for (const char* key :
             {"running_s", "planned_s", "unplanned_s", "nodata_s", "availability", "stops", "mttr_s", "mtbf_s"})
            mine += "," + cell(k[key]);
        EXPECT_EQ(mine, rows[i]) << controller;
    }
}

// The demo's week imported from its SD card: /api/kpi equals tidewarden-report
// --kpi-csv of that card for every machine, to the second (one accounting).
TEST(PlantService, ImportedWeekFiguresEqualTheReports)
{
    TempRoot root;
    SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    std::vector<std::string> rows = demo_week_card(root, false);
    std::string card = root.path("/card");
    int status = 0;
    std::string out = run(program("tidewarden-plant") + " --import hall1 " + card + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // Twice: the same rows.
    std::string again = run(program("tidewarden-plant") + " --import hall1 " + card + " 2>&1", &status);
    ASSERT_EQ(status, 0) << again;
    root.write("/etc/tidewarden/plant.conf", "listen 127.0.0.1:0\n");
    Plant plant(root);
    expect_report_rows(plant.get("/api/kpi?from=2026-12-04&to=2026-12-11"), "hall1", rows);
}

// The same week also published live, event by event with its own times, as a
// controller does: the live machines' /api/kpi equals tidewarden-report
// --kpi-csv of the SD card to the second, as the imported ones do. The events
// of each slot go through a publisher of their own one slot after another, so
// the service sees seq gaps that later events close.
TEST(PlantService, WeekPublishedLiveFiguresEqualTheReports)
{
    TempRoot root;
    SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    std::vector<std::string> rows = demo_week_card(root, true);
    // Imported too, under another name: the store then knows the card's names and colours of the
    // conditions, which the live events carry as the controller's do.
    int status = 0;
    std::string out = run(program("tidewarden-plant") + " --import hall1 " + root.path("/card") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    std::map<int, std::pair<std::string, std::string>> legend;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2(root.path("/var/lib/tidewarden/plant.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT condition, name, colour FROM conditions", -1, &s, nullptr), SQLITE_OK);
        while (sqlite3_step(s) == SQLITE_ROW)
            legend[sqlite3_column_int(s, 0)] = {reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                                                reinterpret_cast<const char*>(sqlite3_column_text(s, 2))};
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
    ASSERT_FALSE(legend.empty());
    // All lamps off has no colour on the card; the daemon's messages give it its grey.
    ASSERT_EQ(legend.count(100), 0u);
    legend[100] = {"Stopped", "#D0D0D0"};

    // The events as the daemon publishes them, seq in time order over all slots.
    const char* const lampNames[] = {"off", "on", "slow", "fast"};
    std::map<int, std::vector<std::string>> bySlot;
    int64_t seq = 0;
    for (const std::string& line : lines_of(root.read("/card/events.txt"))) {
        std::istringstream in(line);
        int64_t ms = 0;
        int slot = 0, condition = 0;
        std::array<int, 5> lamps{};
        in >> ms >> slot >> condition >> lamps[0] >> lamps[1] >> lamps[2] >> lamps[3] >> lamps[4];
        std::string facility;
        std::getline(in >> std::ws, facility);
        time_t seconds = static_cast<time_t>(ms / 1000);
        struct tm utc {};
        gmtime_r(&seconds, &utc);
        char ts[40];
        std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &utc);
        json e = {{"ts", std::string(ts) + ".000Z"},
                  {"seq", ++seq},
                  {"slot", slot},
                  {"facility", facility},
                  {"id", "0412A00" + std::to_string(slot)},
                  {"monitored", true},
                  {"condition", condition},
                  {"name", legend[condition].first},
                  {"colour", legend[condition].second},
                  {"lamps", json::array()},
                  {"signal", 3},
                  {"battery", 3},
                  {"dbm", -60},
                  {"changed", {"condition"}}};
        for (int l : lamps)
            e["lamps"].push_back(lampNames[l]);
        bySlot[slot].push_back(e.dump());
    }
    ASSERT_GT(seq, 100);

    write_conf(root, broker);
    Plant plant(root);
    ASSERT_TRUE(publish(broker, "tidewarden/live/status", R"({"online":true})", true));
    ASSERT_TRUE(wait_until([&] { return controller(plant, "live").is_object(); }, 20000));
    for (const auto& [slot, lines] : bySlot) {
        LinePublisher pub(broker, "tidewarden/live/" + std::to_string(slot) + "/event");
        for (const std::string& l : lines)
            pub.send(l);
    }
    ASSERT_TRUE(wait_until([&] { return stored_seqs(plant, "live").size() == static_cast<std::size_t>(seq); }, 60000))
        << stored_seqs(plant, "live").size() << " of " << seq;
    json live = controller(plant, "live");
    EXPECT_TRUE(live["gaps"].empty()) << live.dump();

    json kpi = plant.get("/api/kpi?from=2026-12-04&to=2026-12-11");
    expect_report_rows(kpi, "hall1", rows);
    expect_report_rows(kpi, "live", rows);
}

// The last days' summaries are made in the background soon after the start,
// before any page asks for them: a week imported up to now, six machines, each
// complete day since the history's first (the week before today), none before.
TEST(PlantService, RecentDaysSummarisedWithoutARequest)
{
    TempRoot root;
    SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    std::string card = root.path("/card");
    int status = 0;
    run("mkdir -p " + card + "/tmp/addin && cp -r " + std::string(TW_SOURCE_DIR) + "/config/addin/file " + card +
            "/tmp/addin/ && python3 " + TW_SOURCE_DIR + "/demo/history.py --root " + card + " --days 7",
        &status);
    ASSERT_EQ(status, 0);
    std::string out = run(program("tidewarden-plant") + " --import hall1 " + card + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    root.write("/etc/tidewarden/plant.conf", "listen 127.0.0.1:0\n");
    Plant plant(root);
    auto summaries = [&] {
        int64_t n = -1;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(root.path("/var/lib/tidewarden/plant.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM summaries WHERE controller = 'hall1'", -1, &s, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                n = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return n;
    };
    ASSERT_TRUE(
        wait_until([&] { return log.texts("tidewarden-plant").find("day summaries: ") != std::string::npos; }, 30000))
        << log.texts("tidewarden-plant");
    EXPECT_EQ(summaries(), 6 * 7);
    EXPECT_NE(log.texts("tidewarden-plant").find("day summaries: 42 made in "), std::string::npos)
        << log.texts("tidewarden-plant");
}

// A store of the first schema (history without lamps) is brought to this
// program's on open, its rows kept; an import's lamps are kept beside the
// conditions, and importing the same stretch again replaces them.
TEST(PlantStore, FirstSchemaMigratedAndHistoryLampsReplaced)
{
    TempRoot root;
    std::string path = root.path("/plant.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE history(controller TEXT NOT NULL, facility TEXT NOT NULL, start INTEGER NOT "
                           "NULL, end INTEGER NOT NULL, condition INTEGER NOT NULL, PRIMARY KEY(controller, facility, "
                           "start)) WITHOUT ROWID; INSERT INTO history VALUES('hall1','Lathe 2',100,200,2);"
                           "PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::string why;
    auto store = plant::Store::open(path, why);
    ASSERT_TRUE(store) << why;
    auto old = store->history("hall1", "Lathe 2", 0, 1000);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].condition, 2);

    // The second import's lamp 2 starts elsewhere: only a replacement leaves one row of it.
    auto imported = [&](int64_t start, int state) {
        return store->replace_history("hall1", "Lathe 2", 0, 1000, {{0, 300, 2}},
                                      {{2, start, 150, state}, {4, 150, 300, 1}});
    };
    ASSERT_TRUE(imported(50, 3));
    ASSERT_TRUE(imported(0, 2));
    auto lamps = store->lamp_history("hall1", "Lathe 2", 100, 200);
    ASSERT_EQ(lamps.size(), 2u);
    EXPECT_EQ(lamps[0].lamp, 2);
    EXPECT_EQ(lamps[0].state, 2);  // the second import's, not the first's
    EXPECT_EQ(lamps[1].lamp, 4);
    EXPECT_EQ(lamps[1].start, 150);
    EXPECT_EQ(store->history("hall1", "Lathe 2", 0, 1000).size(), 1u);
    EXPECT_TRUE(store->lamp_history("hall1", "Lathe 2", 300, 1000).empty());
}

// A controller publishes every slot, those without a transmitter too (signal 99,
// their register's value before any telegram): the board has them, the
// figures leave them out while they hold nothing but no data.
TEST(PlantService, EmptySlotsOnTheBoardNotInTheFigures)
{
    TempRoot root;
    SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    write_conf(root, broker);
    Plant plant(root);
    std::string empty = R"({"ts":")" + ts_of(28800) +
                        R"(","seq":2,"slot":2,"facility":"","id":null,"monitored":false,"condition":99,"name":"--",)"
                        R"("colour":"#d0d0d0","lamps":["off","off","off","off","off"],"signal":99,"battery":null,)"
                        R"("dbm":null)";
    ASSERT_TRUE(publish(broker, "tidewarden/c3/2/state", empty + "}", true));
    // Retained, it arrives once the service subscribed; the events after it then reach it too.
    ASSERT_TRUE(wait_until([&] { return plant.get("/api/machines").size() == 1; }, 20000));
    ASSERT_TRUE(publish(broker, "tidewarden/c3/2/event", empty + R"(,"changed":["slot"]})", false));
    ASSERT_TRUE(publish(broker, "tidewarden/c3/1/event", event(ts_of(28800), 3, 1, 2), false));
    ASSERT_TRUE(wait_until([&] { return plant.get("/api/machines").size() == 2; }, 20000))
        << plant.get("/api/machines").dump();
    // The board shows an event before the store has committed it: the figures follow the store.
    ASSERT_TRUE(wait_until([&] { return stored_seqs(plant, "c3") == std::set<int64_t>{2, 3}; }, 20000));
    json kpi = plant.get("/api/kpi?from=2026-12-17&to=2026-12-17");
    ASSERT_TRUE(kpi.is_array());
    ASSERT_EQ(kpi.size(), 1u) << kpi.dump();
    EXPECT_EQ(kpi[0]["slot"], 1);
    EXPECT_GT(kpi[0]["running_s"].get<int64_t>(), 0);
}

// The live stream: a snapshot of every machine and controller, then "ready",
// then each change as it comes; a new connection gets the snapshot again.
TEST(PlantService, StreamSnapshotThenChanges)
{
    TempRoot root;
    SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    write_conf(root, broker);
    Plant plant(root);
    ASSERT_TRUE(publish(broker, "tidewarden/c2/status", R"({"online":true})", true));
    ASSERT_TRUE(publish(broker, "tidewarden/c2/4/state", event(ts_of(28800), 7, 4, 2), true));
    ASSERT_TRUE(publish(broker, "tidewarden/c2/3/state", event(ts_of(28800), 6, 3, 2), true));
    ASSERT_TRUE(wait_until([&] { return plant.get("/api/machines").size() == 2; }, 20000));

    std::mutex lock;
    std::string received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        httplib::Client cli("127.0.0.1", plant.port());
        cli.set_read_timeout(30, 0);
        cli.Get("/api/stream", [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> l(lock);
            received.append(data, n);
            return !done.load();
        });
    });
    auto seen = [&](const std::string& text) {
        std::lock_guard<std::mutex> l(lock);
        return received.find(text) != std::string::npos;
    };
    EXPECT_TRUE(wait_until([&] { return seen("event: ready\ndata: {}\n\n"); }, 20000));
    {
        std::lock_guard<std::mutex> l(lock);
        std::size_t ready = received.find("event: ready");
        EXPECT_LT(received.find("event: machine\ndata: {\"controller\":\"c2\",\"slot\":4"), ready) << received;
        EXPECT_LT(received.find("event: controller\ndata: {\"controller\":\"c2\""), ready) << received;
    }
    ASSERT_TRUE(publish(broker, "tidewarden/c2/4/event", event(ts_of(28900), 8, 4, 5), false));
    EXPECT_TRUE(wait_until([&] { return seen("\"slot\":4,\"facility\":\"Lathe 4\",\"condition\":5"); }, 20000))
        << received;
    // The event moved its controller's seq: the controller is sent again (its machines with it in one
    // write, were they sent), its other machine is not.
    EXPECT_TRUE(wait_until([&] { return seen("\"last_seq\":8"); }, 20000)) << received;
    {
        std::lock_guard<std::mutex> l(lock);
        std::string after = received.substr(received.find("event: ready"));
        EXPECT_EQ(after.find("\"slot\":3"), std::string::npos) << after;
    }
    // The controller going offline reaches its machines too.
    ASSERT_TRUE(publish(broker, "tidewarden/c2/status", R"({"online":false})", true));
    EXPECT_TRUE(wait_until(
        [&] {
            return seen(
                "\"condition\":5,\"name\":\"C\",\"colour\":\"#00E000\",\"lamps\":[\"off\",\"on\",\"off\",\"off\","
                "\"off\"],\"signal\":3,\"battery\":3,\"since\":\"2026-12-17T08:01:40.000Z\",\"online\":false");
        },
        20000))
        << received;
    done = true;
    // One more change ends the reader's wait.
    ASSERT_TRUE(publish(broker, "tidewarden/c2/4/event", event(ts_of(28901), 9, 4, 2), false));
    reader.join();
}

}  // namespace

namespace {

// A controller of its own root: the sample configuration, our regbank server,
// the simulator playing a scenario and the daemon publishing as `name`.
// Made while its root is TIDEWARDEN_ROOT.
struct Controller {
    Controller(const std::string& n, const Broker& broker, const std::string& script) : name(n)
    {
        namespace fs = std::filesystem;
        const std::string src = TW_SOURCE_DIR;
        fs::copy(src + "/config/addin/file", root.path("/tmp/addin/file"),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        for (const char* s : {"writeback_log.sh", "switch_OpeGraph.sh", "switch_OpeGraph2.sh"})
            fs::copy_file(src + "/scripts/" + s, root.path("/tmp/addin/") + s, fs::copy_options::overwrite_existing);
        root.write("/etc/tidewarden/mqtt.conf",
                   "host 127.0.0.1\nport " + std::to_string(broker.port()) + "\ncontroller " + name + "\n");
        regbank = std::make_unique<RegbankServer>();
        sim = std::make_unique<link_test::Simulator>(root, std::vector<std::string>{"--answer", "good"}, script);
        daemon = std::make_unique<link_test::Child>(
            "Tidewarden", std::vector<std::string>{"-x", program("regbank"), "-i", sim->link()},
            root.path("/daemon.out"), root.path("/daemon.err"));
    }
    // Every register of the slots, as numbers or as texts, read in this root.
    std::map<int, std::string> dump(bool texts) const
    {
        int first = 65535, last = 0;
        for (const auto& row : RegisterMap)
            for (uint16_t reg : row) {
                first = std::min(first, static_cast<int>(reg));
                last = std::max(last, static_cast<int>(reg));
            }
        std::map<int, std::string> regs;
        std::istringstream lines(run("TIDEWARDEN_ROOT=" + root.dir() + " " + program("regbank") +
                                     (texts ? " dump -s " : " dump -t ") + std::to_string(first) + " " +
                                     std::to_string(last)));
        for (std::string line; std::getline(lines, line);)
            if (std::size_t colon = line.find(": "); colon != std::string::npos)
                regs[std::atoi(line.c_str())] = line.substr(colon + 2);
        return regs;
    }

    std::string name;
    TempRoot root;
    std::unique_ptr<RegbankServer> regbank;
    std::unique_ptr<link_test::Simulator> sim;
    std::unique_ptr<link_test::Child> daemon;
};

// Where the board's machines of a controller differ from its registers ("" when they equal them).
std::string board_vs_registers(const json& machines, const Controller& c)
{
    static constexpr const char* kLamp[4] = {"off", "on", "slow", "fast"};
    const std::map<int, std::string> numbers = c.dump(false);
    const std::map<int, std::string> texts = c.dump(true);
    std::map<int, json> bySlot;
    for (const json& m : machines)
        if (m["controller"] == c.name)
            bySlot[m["slot"].get<int>()] = m;
    std::string why;
    for (int slot = 0; slot < 16; ++slot) {
        auto number = [&](int column) {
            auto it = numbers.find(RegisterMap[slot][column]);
            return it == numbers.end() ? -999 : std::atoi(it->second.c_str());
        };
        auto text = [&](int column) {
            auto it = texts.find(RegisterMap[slot][column]);
            return it == texts.end() ? std::string("(unread)") : it->second;
        };
        if (bySlot.count(slot) == 0) {
            why += c.name + " slot " + std::to_string(slot) + ": not on the board\n";
            continue;
        }
        const json& m = bySlot[slot];
        json lamps = json::array();
        for (int k = 0; k < 5; ++k) {
            const int v = number(kColLamp1 + k);
            lamps.push_back(v >= 0 && v <= 3 ? json(kLamp[v]) : json(nullptr));
        }
        const int battery = number(kColBattery);
        const json want = {{"facility", text(kColFacility)},
                           {"condition", number(kColCondition)},
                           {"name", text(kColCondName)},
                           {"colour", text(kColColor)},
                           {"lamps", lamps},
                           {"signal", number(kColSignal)},
                           {"battery", battery >= 0 && battery <= 3 ? json(battery) : json(nullptr)},
                           {"monitored", number(kColMonitor) == 1},
                           {"online", true}};
        for (const auto& [key, value] : want.items())
            if (m[key] != value)
                why += c.name + " slot " + std::to_string(slot) + " " + key + ": board " + m[key].dump() +
                       ", registers " + value.dump() + "\n";
    }
    return why;
}

}  // namespace

// Two controllers (real daemons on simulated dongles) play the demo's
// scenario into one broker: the board's machines are then every slot's
// registers of both, key for key.
TEST(PlantService, BoardEqualsTheRegistersOfTwoControllers)
{
    SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    const std::string script = run("python3 " + std::string(TW_SOURCE_DIR) + "/demo/scenario.py --rounds 4 --period 2");
    ASSERT_NE(script.find("erp2"), std::string::npos);
    Controller c1("hall1", broker, script);
    Controller c2("hall2", broker, script);
    ASSERT_TRUE(c1.sim->ready() && c2.sim->ready());
    TempRoot root;
    write_conf(root, broker);
    Plant plant(root);
    ASSERT_TRUE(wait_until(
        [&] {
            return link_test::count_of(c1.sim->out(), "round 3") > 0 &&
                   link_test::count_of(c2.sim->out(), "round 3") > 0;
        },
        60000));
    std::string why;
    const bool equal = wait_until(
        [&] {
            const json machines = plant.get("/api/machines");
            why = machines.is_array() ? board_vs_registers(machines, c1) + board_vs_registers(machines, c2)
                                      : "no machines";
            return why.empty();
        },
        20000);
    EXPECT_TRUE(equal) << why;
    // The scenario changed the machines: the comparison was not of start values alone.
    const json machines = plant.get("/api/machines");
    std::set<int> conditions;
    for (const json& m : machines)
        conditions.insert(m["condition"].get<int>());
    EXPECT_GE(conditions.size(), 3u) << machines.dump();
    EXPECT_EQ(machines.size(), 32u);
    EXPECT_EQ(c1.daemon->wait_exit(0), -1) << c1.daemon->err();
    EXPECT_EQ(c2.daemon->wait_exit(0), -1) << c2.daemon->err();
}
