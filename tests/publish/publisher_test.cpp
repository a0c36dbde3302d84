// The publisher against a real mosquitto: delivery across broker restarts, a
// killed publisher's queue, a full queue, TLS with a password file, a stalled
// broker, a card that refuses writes, a damaged queue, a silent name server.
#include "publish/publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "daemon/daemon.h"
#include "support/broker.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using tw_test::Message;

// Log lines a publisher sent, for assertions.
struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
    std::function<void(int, const char*)> hook()
    {
        return [this](int, const char* text) {
            std::scoped_lock l(lock);
            lines.emplace_back(text);
        };
    }
    int count(const std::string& part)
    {
        std::scoped_lock l(lock);
        int n = 0;
        for (const std::string& line : lines)
            n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string all()
    {
        std::scoped_lock l(lock);
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }
};

Publisher::Options options(const tw_test::Broker& broker, const std::string& storeDir, Lines& lines)
{
    Publisher::Options o;
    o.settings.host = "127.0.0.1";
    o.settings.port = broker.port();
    o.settings.controller = "c1";
    o.storeDir = storeDir;
    o.version = "1.40";
    o.log = lines.hook();
    return o;
}

// A state of slot 0 that differs from the one before it by its condition.
SlotState state(int n, int64_t ms)
{
    SlotState s;
    s.slot = n % 3;
    s.changedMs = ms;
    s.facility = "press " + std::to_string(s.slot);
    s.assigned = true;
    s.id = 0x0412A001u + static_cast<uint32_t>(s.slot);
    s.monitored = true;
    s.condition = n;
    s.lamps = {1, 0, 0, 2, 0};
    s.signal = 3;
    s.battery = 3;
    s.dbm = -58;
    return s;
}

struct Seen {
    uint64_t seq;
    std::string ts;
};

// The events that arrived, by seq order of arrival.
std::vector<Seen> events(const std::vector<Message>& messages)
{
    std::vector<Seen> out;
    for (const Message& m : messages) {
        if (m.topic.size() < 6 || m.topic.compare(m.topic.size() - 6, 6, "/event") != 0)
            continue;
        const json j = json::parse(m.payload);
        out.push_back({j["seq"].get<uint64_t>(), j["ts"].get<std::string>()});
    }
    return out;
}

// How many events arrived, without parsing them: the waits run this under
// the subscriber's lock at every message.
size_t event_count(const std::vector<Message>& messages)
{
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [](const Message& m) {
        return m.topic.size() >= 6 && m.topic.compare(m.topic.size() - 6, 6, "/event") == 0;
    }));
}

// How many different seq numbers arrived in events, read without a JSON
// parser (the compact payload has "seq":N) for the same reason.
size_t distinct_seqs(const std::vector<Message>& messages)
{
    std::set<uint64_t> got;
    for (const Message& m : messages) {
        if (m.topic.size() < 6 || m.topic.compare(m.topic.size() - 6, 6, "/event") != 0)
            continue;
        const size_t at = m.payload.find("\"seq\":");
        if (at != std::string::npos)
            got.insert(std::strtoull(m.payload.c_str() + at + 6, nullptr, 10));
    }
    return got.size();
}

// What the queue on the card holds now, read as another process would: the
// rows and the newest event's ts (what a crash at this moment leaves).
struct StoreView {
    int64_t rows = -1;
    int64_t newestTs = 0;
};
StoreView store_view(const std::string& storeDir)
{
    StoreView v;
    sqlite3* db = nullptr;
    const std::string path = storeDir + "/queue.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*), COALESCE(MAX(ts),0) FROM events", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            v.rows = sqlite3_column_int64(st, 0);
            v.newestTs = sqlite3_column_int64(st, 1);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
    return v;
}

int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A state with a long facility name: about 2.4 KB per event, 1 MB holds about 400.
SlotState big_state(int n, int64_t ms)
{
    SlotState s = state(n, ms);
    s.facility = std::string(2000, 'x');
    return s;
}

// Every seq of first..last arrived, in order; a seq seen before arrives again
// only in a run that begins right after a reconnection (at most `reconnects` such runs).
void expect_complete_in_order(const std::vector<Seen>& seen, uint64_t first, uint64_t last, int reconnects)
{
    std::set<uint64_t> got;
    uint64_t high = 0;
    int backsteps = 0;
    std::string order;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (i > 0 && seen[i].seq <= seen[i - 1].seq)
            ++backsteps;  // a run of repeats starts here
        high = std::max(high, seen[i].seq);
        got.insert(seen[i].seq);
        order += " " + std::to_string(seen[i].seq);
    }
    for (uint64_t seq = first; seq <= last; ++seq)
        EXPECT_EQ(got.count(seq), 1U) << "seq " << seq << " never arrived";
    EXPECT_LE(backsteps, reconnects) << "a repeat that no reconnection explains:" << order;
}

// Fed states are taken in batches: during the hold after a take they wait
// for its end, never longer; a lone state after it is taken (and wakes the
// thread) at once.
TEST(Publisher, FedStatesWaitAtMostTheHold)
{
    struct Row {
        const char* legend;
        int64_t now, lastTake, want;
    };
    constexpr int64_t kHold = kFeedHoldMs;
    // clang-format off
    const Row rows[] = {
        {"the run's first state",                       5,             INT64_MIN / 2, 5},
        {"a lone state after a quiet minute",           100000,        40000,         100000},
        {"fed as a take happens",                       1000,          1000,          1000 + kHold},
        {"fed 3 ms after a take: at the hold's end",    1003,          1000,          1000 + kHold},
        {"fed 1 ms before the hold's end",              999 + kHold,   1000,          1000 + kHold},
        {"fed at the hold's end: at once",              1000 + kHold,  1000,          1000 + kHold},
        {"fed after the hold: at once",                 1001 + kHold,  1000,          1001 + kHold},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(feed_taken_at(row.now, row.lastTake), row.want) << row.legend;
    // At any moment: never before it is fed, never more than the hold after.
    for (int64_t since = 0; since <= 3 * kHold; ++since) {
        const int64_t now = 50000 + since;
        const int64_t at = feed_taken_at(now, 50000);
        EXPECT_GE(at, now) << since << " ms after a take";
        EXPECT_LE(at - now, kHold) << since << " ms after a take";
        EXPECT_EQ(at == now, since >= kHold) << since << " ms after a take";
    }
}

// A slot's retained states over a simulated clock, a millisecond at a time:
// the changes at their moments, the connection refusing every state before
// refuseUntil. At every moment the newest change the broker does not have is
// at most kStateMaxMs old (refused ones aside), and once the slot is quiet
// the broker has the last change.
TEST(Publisher, RetainedStatesFollowTheSlotWithinTheirBound)
{
    struct Row {
        const char* legend;
        std::vector<int64_t> changes;
        int64_t refuseUntil;
        std::size_t maxStates;  // states offered and taken
        bool firstAtOnce;       // the first change's state goes with it
        int64_t lastWithin;     // the last change's state goes at most this after it
    };
    auto every = [](int64_t from, int64_t to, int64_t step) {
        std::vector<int64_t> t;
        for (int64_t at = from; at < to; at += step)
            t.push_back(at);
        return t;
    };
    // Busy, quiet, then a lone change (at once) or two (the second after half a second again).
    std::vector<int64_t> lone = every(1000, 6000, 94);
    lone.push_back(6000 + 3 * kStateMaxMs);
    std::vector<int64_t> pair = lone;
    pair.push_back(pair.back() + 100);
    const Row rows[] = {
        {"a lone change", {1000}, 0, 1, true, 0},
        {"two changes 100 ms apart: the second at the interval's end", {1000, 1100}, 0, 2, true, kStateEveryMs},
        {"changes slower than the interval: each at once", every(1000, 10000, kStateEveryMs + 100), 0, 15, true, 0},
        // Twice a second at most while it keeps changing, then one per kStateMaxMs.
        {"ten changes a second for 20 s", every(1000, 21000, 94), 0, 20000 / kStateMaxMs + 4, true, kStateMaxMs},
        {"busy, quiet, then a lone change", lone, 0, 5000 / kStateMaxMs + 5, true, 0},
        {"busy, quiet, then two changes", pair, 0, 5000 / kStateMaxMs + 6, true, kStateEveryMs},
        {"refused for 3 s while it changes", every(1000, 8000, 94), 4000, 8, false, kStateMaxMs},
    };
    for (const Row& row : rows) {
        StatePace pace;
        std::size_t next = 0;          // the next change
        int64_t carried = -1;          // the index of the change the broker has
        std::vector<int64_t> offered;  // moments a state went (taken or refused)
        std::size_t taken = 0;
        bool firstWentAtOnce = false;
        const int64_t end = row.changes.back() + 2 * kStateMaxMs;
        for (int64_t now = 0; now <= end; ++now) {
            auto offer = [&] {
                offered.push_back(now);
                if (now < row.refuseUntil)
                    return;  // due stays set: tried again later
                pace.due = false;
                carried = static_cast<int64_t>(next) - 1;
                ++taken;
            };
            if (next < row.changes.size() && row.changes[next] == now) {
                ++next;
                if (state_on_change(pace, now)) {
                    offer();
                    if (next == 1)
                        firstWentAtOnce = carried == 0;
                }
            }
            if (state_on_tick(pace, now))
                offer();
            EXPECT_EQ(state_due_at(pace) == INT64_MAX, !pace.due) << row.legend;
            if (pace.due) {
                EXPECT_GT(state_due_at(pace), now) << row.legend << ": a state left waiting at " << now;
            }
            // The bound: the oldest change the broker lacks, once the connection takes states.
            if (now >= row.refuseUntil + kStateMaxMs && carried + 1 < static_cast<int64_t>(next)) {
                EXPECT_LE(now - row.changes[static_cast<std::size_t>(carried + 1)], kStateMaxMs)
                    << row.legend << ": at " << now;
            }
        }
        EXPECT_EQ(carried, static_cast<int64_t>(row.changes.size()) - 1) << row.legend << ": not right once quiet";
        EXPECT_FALSE(pace.due) << row.legend;
        EXPECT_LE(taken, row.maxStates) << row.legend;
        EXPECT_EQ(firstWentAtOnce, row.firstAtOnce) << row.legend;
        EXPECT_LE(offered.back() - row.changes.back(), row.lastWithin) << row.legend;
    }
}

TEST(Publisher, BrokerRestartedTwiceLosesNothingAndKeepsOrderAndTimes)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    tw_test::TempRoot root;
    Lines lines;
    Publisher p(options(broker, root.dir() + "/mqtt", lines));

    int n = 0;
    const int64_t t0 = 1797000000000;  // 2026-12-12
    auto feed = [&](int count) {
        for (int i = 0; i < count; ++i, ++n)
            p.feed(state(n, t0 + n * 137));
    };
    feed(20);  // before
    ASSERT_TRUE(sub.wait([](auto& m) { return event_count(m) >= 20; }, 5000)) << lines.all();
    for (int round = 0; round < 2; ++round) {
        broker.stop();
        feed(15);  // during
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        feed(400);  // enough that sending the queue takes a while
        ASSERT_TRUE(broker.start()) << broker.why();
        // Fed as soon as the publisher is back: they must wait for the queue.
        for (int i = 0; i < 500 && lines.count("connected to") < round + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        feed(10);  // after
        const uint64_t sent = static_cast<uint64_t>(n);
        ASSERT_TRUE(sub.wait([&](auto& m) { return distinct_seqs(m) >= sent; }, 20000)) << lines.all();
    }
    const uint64_t total = static_cast<uint64_t>(n);
    ASSERT_TRUE(sub.wait([&](auto& m) { return distinct_seqs(m) >= total; }, 20000)) << lines.all();
    const std::vector<Seen> seen = events(sub.messages());
    // A run of repeats may follow each reconnection of the publisher and of the subscriber.
    expect_complete_in_order(seen, 1, total, 4);
    // Each event keeps the moment of its change, whenever it was delivered.
    for (const Seen& s : seen)
        EXPECT_EQ(s.ts, format_utc_ms(t0 + static_cast<int64_t>(s.seq - 1) * 137)) << "seq " << s.seq;
    EXPECT_EQ(lines.count("connected to"), 3) << lines.all();
    // One line per outage, not one per attempt.
    EXPECT_EQ(lines.count("events are kept in the queue"), 2) << lines.all();
    p.stop();
    EXPECT_EQ(p.counters().queued, 0U);
}

// The publisher of KilledWhileQueued...: only when that test runs it.
TEST(Publisher, KilledChild)
{
    const char* child = getenv("TW_PUBLISH_CHILD");
    if (child == nullptr)
        GTEST_SKIP() << "run by KilledWhileQueuedLosesNothingAndSeqGoesOn";
    const std::string text = child;
    const std::size_t gap = text.find(' ');
    Lines lines;
    Publisher::Options o;
    o.settings.host = "127.0.0.1";
    o.settings.port = std::stoi(text.substr(0, gap));
    o.settings.controller = "c1";
    o.storeDir = text.substr(gap + 1);
    o.log = lines.hook();
    Publisher p(std::move(o));
    for (int i = 0; i < 30; ++i)
        p.feed(state(i, 1797000000000 + i));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(write(3, "r", 1), 1);
    pause();
}

TEST(Publisher, KilledWhileQueuedLosesNothingAndSeqGoesOn)
{
#ifdef TW_UNDER_EMULATOR
    GTEST_SKIP() << "the test runs itself again, which the emulator does not follow; the daemon's own test "
                    "(FaultsMqtt.KilledDaemonLosesNothingQueued) runs in the host and sanitizer builds";
#endif
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::TempRoot root;
    const std::string store = root.dir() + "/mqtt";
    const int64_t t0 = 1797000000000;
    // Subscribed before: its session keeps what arrives before it reconnects.
    tw_test::Subscriber sub(broker, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    broker.stop();

    // A publisher in a process of its own (this program run again, see
    // KilledChild), killed once its queue reached the store.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(ready[1], 3);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        const std::string child = std::to_string(broker.port()) + " " + store;
        setenv("TW_PUBLISH_CHILD", child.c_str(), 1);
        execl("/proc/self/exe", "publish_test", "--gtest_filter=Publisher.KilledChild", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    ASSERT_TRUE(broker.start()) << broker.why();
    Lines lines;
    Publisher p(options(broker, store, lines));
    ASSERT_TRUE(sub.wait([](auto& m) { return event_count(m) >= 30; }, 10000)) << lines.all();
    p.feed(state(100, t0 + 100));
    ASSERT_TRUE(sub.wait([](auto& m) { return event_count(m) >= 31; }, 5000)) << lines.all();
    const std::vector<Seen> seen = events(sub.messages());
    expect_complete_in_order(std::vector<Seen>(seen.begin(), seen.begin() + 30), 1, 30, 0);
    // After a crash the numbering goes on beyond the block the dead run had reserved.
    EXPECT_GT(seen.back().seq, 30U);
    EXPECT_EQ(seen.back().ts, format_utc_ms(t0 + 100));
}

TEST(Publisher, CleanStopKeepsTheQueueAndTheNumbering)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    broker.stop();
    tw_test::TempRoot root;
    const std::string store = root.dir() + "/mqtt";
    Lines lines;
    {
        Publisher p(options(broker, store, lines));
        for (int i = 0; i < 5; ++i)
            p.feed(state(i, 1000 + i));
        // Stopped at once: what is only in memory goes to the store.
        p.stop();
        EXPECT_EQ(p.counters().queued, 5U);
    }
    ASSERT_TRUE(broker.start()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    Publisher p(options(broker, store, lines));
    p.feed(state(50, 2000));
    ASSERT_TRUE(sub.wait([](auto& m) { return event_count(m) >= 6; }, 10000)) << lines.all();
    const std::vector<Seen> seen = events(sub.messages());
    // A clean stop gives back the unused numbers: no gap after a normal restart.
    expect_complete_in_order(seen, 1, 6, 0);
    EXPECT_EQ(seen.back().seq, 6U);
}

TEST(Publisher, FullQueueDropsTheOldestAndSaysSoOnce)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    broker.stop();
    tw_test::TempRoot root;
    Lines lines;
    Publisher::Options o = options(broker, root.dir() + "/mqtt", lines);
    o.settings.queueMaxMb = 1;
    Publisher p(std::move(o));
    const std::string longName(2000, 'x');  // about 2.4 KB per event: 1 MB holds about 400
    for (int i = 0; i < 900; ++i) {
        SlotState s = state(i, 5000 + i);
        s.facility = longName;
        p.feed(s);
        if (i == 450)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    const PublisherCounters c = p.counters();
    EXPECT_GT(c.dropped, 400U);
    EXPECT_LE(c.queued, 450U);
    EXPECT_EQ(c.dropped + c.queued, 900U);
    EXPECT_EQ(lines.count("queue full"), 1) << lines.all();

    ASSERT_TRUE(broker.start()) << broker.why();
    const size_t kept = c.queued;
    ASSERT_TRUE(sub.wait([&](auto& m) { return event_count(m) >= kept; }, 30000))
        << lines.all() << events(sub.messages()).size() << " arrived, counters " << p.counters().published << " "
        << p.counters().acked << " " << p.counters().queued;
    const std::vector<Seen> seen = events(sub.messages());
    // The newest were kept, the oldest went.
    expect_complete_in_order(seen, 900 - kept + 1, 900, 0);
    EXPECT_EQ(seen.front().seq, 900 - kept + 1);
}

TEST(Publisher, StalledBrokerNeverHoldsTheFeedingThread)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::TempRoot root;
    Lines lines;
    Publisher p(options(broker, root.dir() + "/mqtt", lines));
    p.feed(state(0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    broker.pause();
    int64_t worst = 0;
    for (int i = 1; i < 2000; ++i) {
        const auto t = std::chrono::steady_clock::now();
        p.feed(state(i, 1 + i));
        worst = std::max<int64_t>(
            worst, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count());
        if (i % 100 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A generous bound: a copy under a short lock, not a network or SD card wait.
    EXPECT_LT(worst, 250000) << "a feed waited " << worst << " us";
    // Unacknowledged for more than a second: in the store, those in flight
    // as well as those behind them (awaited, since an emulated or loaded
    // publishing thread takes its time to get there). Each counts once.
    const std::string store = root.dir() + "/mqtt";
    ASSERT_TRUE(tw_test::wait_until([&] { return store_view(store).rows == 1999; }, 20000))
        << store_view(store).rows << " rows";
    EXPECT_EQ(p.counters().queued, 1999U);
    broker.resume();
    // Acknowledged: nothing is queued any more.
    EXPECT_TRUE(tw_test::wait_until([&] { return p.counters().acked == 2000U && p.counters().queued == 0U; }, 20000))
        << "acked " << p.counters().acked << ", queued " << p.counters().queued;
}

// A password file of the daemon's user, unreadable by others.
std::string password_file(const tw_test::TempRoot& root, const std::string& name, const std::string& password,
                          mode_t mode)
{
    const std::string path = root.dir() + "/" + name;
    std::ofstream(path) << password << "\n";
    chmod(path.c_str(), mode);
    return path;
}

TEST(Publisher, TlsWithPasswordFile)
{
    tw_test::BrokerOptions bo;
    bo.tls = true;
    bo.users = {{"plant", "right pass"}};
    tw_test::Broker broker(bo);
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::SubscriberOptions so;
    so.cafile = broker.cafile();
    so.username = "plant";
    so.password = "right pass";
    tw_test::Subscriber sub(broker, "tidewarden/#", so);
    ASSERT_TRUE(sub.ok()) << sub.why();
    tw_test::TempRoot root;
    const std::string store = root.dir() + "/mqtt";

    struct Row {
        const char* legend;
        bool wrongCa;
        const char* password;
        mode_t mode;
        const char* line;  // the clear line the refusal gives; nullptr: accepted
    };
    // clang-format off
    const Row rows[] = {
        {"wrong password",                        false, "wrong", 0600, "not authorised"},
        {"server certificate of another CA",      true,  "right pass", 0600, "TLS"},
        {"password file readable by the group",   false, "right pass", 0640, "group or others"},
        {"right CA and password",                 false, "right pass", 0600, nullptr},
    };
    // clang-format on
    int fed = 0;
    for (const Row& row : rows) {
        Lines lines;
        Publisher::Options o = options(broker, store, lines);
        o.settings.cafile = row.wrongCa ? broker.wrongCafile() : broker.cafile();
        o.settings.username = "plant";
        o.settings.passwordFile = password_file(root, "pw" + std::to_string(fed), row.password, row.mode);
        Publisher p(std::move(o));
        p.feed(state(fed, 100 + fed));
        ++fed;
        if (row.line == nullptr) {
            ASSERT_TRUE(sub.wait([&](auto& m) { return event_count(m) >= static_cast<size_t>(fed); }, 10000))
                << row.legend << "\n"
                << lines.all();
            EXPECT_EQ(lines.count("plain connection"), 0) << row.legend;
        } else {
            for (int i = 0; i < 100 && lines.count(row.line) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(lines.count(row.line), 1) << row.legend << "\n" << lines.all();
            EXPECT_EQ(lines.all().find(row.password), std::string::npos) << row.legend << ": password logged";
        }
        p.stop();
    }
    // Nothing fed to the refused publishers was lost: the last one sent it all.
    expect_complete_in_order(events(sub.messages()), 1, static_cast<uint64_t>(fed), 0);
}

// A refused TLS connection says why, from a connection of the publisher's own: the client library says only
// that TCP or TLS failed.
TEST(Publisher, RefusedTlsNamesItsCause)
{
    tw_test::BrokerOptions bo;
    bo.tls = true;
    tw_test::Broker broker(bo);
    ASSERT_TRUE(broker.ok()) << broker.why();
    bo.serverNames = "DNS:broker.tidewarden.test";
    tw_test::Broker byNameOnly(bo);
    ASSERT_TRUE(byNameOnly.ok()) << byNameOnly.why();
    tw_test::TempRoot root;
    struct Row {
        const char* legend;
        const tw_test::Broker& broker;
        std::string cafile;
        const char* cause;
    };
    const Row rows[] = {
        {"a CA that signed nothing of the broker", broker, broker.wrongCafile(),
         "TCP/TLS connect failure (TLS: certificate verify failed): certificate not trusted: "},
        {"a certificate that does not name the address", byNameOnly, byNameOnly.cafile(),
         "name mismatch: the broker's certificate does not name 127.0.0.1"},
    };
    int n = 0;
    for (const Row& row : rows) {
        Lines lines;
        Publisher::Options o = options(row.broker, root.dir() + "/mqtt" + std::to_string(n++), lines);
        o.settings.cafile = row.cafile;
        Publisher p(std::move(o));
        for (int i = 0; i < 200 && lines.count("events are kept in the queue") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(lines.count(row.cause), 1) << row.legend << "\n" << lines.all();
        p.stop();
    }
}

// A clustered broker: the next broker of the host list, or the next address of a name, when one fails.
TEST(Publisher, FailsOverToTheNextBrokerAndTheNextAddress)
{
    tw_test::Broker first;
    tw_test::Broker second;
    ASSERT_TRUE(first.ok()) << first.why();
    ASSERT_TRUE(second.ok()) << second.why();
    first.stop();
    tw_test::Subscriber sub(second, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    tw_test::TempRoot root;
    // Nothing listens on 127.0.0.2: the broker has 127.0.0.1 alone.
    root.write("/etc/hosts", "127.0.0.2 cluster.tidewarden.test\n127.0.0.1 cluster.tidewarden.test\n");
    struct Row {
        const char* legend;
        std::string host;
        int port;
    };
    const Row rows[] = {
        {"the first broker of the list stopped",
         "127.0.0.1:" + std::to_string(first.port()) + ", 127.0.0.1:" + std::to_string(second.port()), 0},
        {"a name whose first address has nothing listening", "cluster.tidewarden.test", second.port()},
    };
    size_t fed = 0;
    for (const Row& row : rows) {
        Lines lines;
        Publisher::Options o = options(second, root.dir() + "/mqtt" + std::to_string(fed), lines);
        o.settings.host = row.host;
        o.settings.port = row.port;
        Publisher p(std::move(o));
        p.feed(state(static_cast<int>(fed), 100));
        ++fed;
        EXPECT_TRUE(sub.wait([&](auto& m) { return event_count(m) >= fed; }, 10000)) << row.legend << "\n"
                                                                                     << lines.all();
        p.stop();
    }

    // Over TLS the name stays in the address given to Paho (the certificate is checked against it), so Paho
    // looks it up at each try: the lookup of the static program and of the daemon's module turns to the
    // name's next address each time, where the C library's would give the dead first one again.
    tw_test::BrokerOptions bo;
    bo.tls = true;
    bo.serverNames = "DNS:cluster.tidewarden.test,IP:127.0.0.1";
    tw_test::Broker tls(bo);
    ASSERT_TRUE(tls.ok()) << tls.why();
    tw_test::SubscriberOptions so;
    so.cafile = tls.cafile();
    tw_test::Subscriber tlsSub(tls, "tidewarden/#", so);
    ASSERT_TRUE(tlsSub.ok()) << tlsSub.why();
    Lines lines;
    Publisher::Options o = options(tls, root.dir() + "/mqtt-tls", lines);
    o.settings.host = "cluster.tidewarden.test";
    o.settings.cafile = tls.cafile();
    Publisher p(std::move(o));
    p.feed(state(0, 100));
    EXPECT_TRUE(tlsSub.wait([&](auto& m) { return event_count(m) >= 1; }, 15000)) << lines.all();
    p.stop();
}

TEST(Publisher, RetainedStateAndStatus)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::TempRoot root;
    Lines lines;
    Publisher::Options o = options(broker, root.dir() + "/mqtt", lines);
    o.dongle = [] { return std::string("0412A0FF 2.11.1.0"); };
    o.startedMs = 1797495302117;
    {
        Publisher p(std::move(o));
        p.feed(state(0, 10));
        SlotState same = state(0, 20);
        p.feed(same);  // nothing changed: no event
        SlotState later = state(3, 30);
        p.feed(later);
        // The slot's second state follows its first at the end of the half second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        tw_test::Subscriber late(broker, "tidewarden/#");
        ASSERT_TRUE(late.ok()) << late.why();
        ASSERT_TRUE(late.wait(
            [](auto& m) {
                int retained = 0;
                for (const Message& x : m)
                    retained += x.retained ? 1 : 0;
                return retained >= 2;
            },
            5000));
        std::map<std::string, json> got;
        for (const Message& m : late.messages())
            if (m.retained)
                got[m.topic] = json::parse(m.payload);
        ASSERT_EQ(got.count("tidewarden/c1/0/state"), 1U);
        EXPECT_EQ(json::parse(format_state(later, 2)), got["tidewarden/c1/0/state"]);
        ASSERT_EQ(got.count("tidewarden/c1/status"), 1U);
        EXPECT_EQ(got["tidewarden/c1/status"]["online"], true);
        EXPECT_EQ(got["tidewarden/c1/status"]["dongle"], "0412A0FF 2.11.1.0");
        EXPECT_EQ(got["tidewarden/c1/status"]["version"], "1.40");
        // The daemon's start and the first seq of its run: a jump in seq after them is a restart.
        EXPECT_EQ(got["tidewarden/c1/status"]["started"], "2026-12-17T08:15:02.117Z");
        EXPECT_EQ(got["tidewarden/c1/status"]["seq_start"], 1);
        EXPECT_EQ(p.counters().published, 2U);
    }
    // Gone: the status says so.
    tw_test::Subscriber after(broker, "tidewarden/c1/status");
    ASSERT_TRUE(after.ok()) << after.why();
    ASSERT_TRUE(after.wait_count(1, 5000));
    EXPECT_EQ(after.messages()[0].payload, "{\"online\":false}");
}

// A slot that changes many times a second: every change is an event, but its
// retained state goes out once per interval, the last one with the latest state.
TEST(Publisher, QuickChangesOfASlotShareTheirRetainedStates)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/c1/0/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    tw_test::TempRoot root;
    Lines lines;
    Publisher p(options(broker, root.dir() + "/mqtt", lines));
    ASSERT_TRUE(tw_test::wait_until([&] { return lines.count("mqtt: connected") == 1; }, 5000)) << lines.all();
    constexpr int kChanges = 30;
    SlotState last;
    for (int i = 0; i < kChanges; ++i) {
        last = state(3 * i, 100 + i);  // slot 0, another condition each time
        p.feed(last);
    }
    const std::string latest = format_state(last, kChanges);
    auto states = [](const std::vector<Message>& m) {
        std::vector<std::string> out;
        for (const Message& x : m)
            if (x.topic == "tidewarden/c1/0/state")
                out.push_back(x.payload);
        return out;
    };
    ASSERT_TRUE(sub.wait(
        [&](const std::vector<Message>& m) {
            return event_count(m) == kChanges && !states(m).empty() && states(m).back() == latest;
        },
        5000))
        << "events " << event_count(sub.messages()) << ", states " << states(sub.messages()).size();
    expect_complete_in_order(events(sub.messages()), 1, kChanges, 0);
    // The first at once, the latest at the end of the interval; nothing more follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_LE(states(sub.messages()).size(), 3U);
    EXPECT_EQ(states(sub.messages()).back(), latest);
}

// A card that takes no more (a full tmpfs) while the broker is away: memory
// keeps the queue's bound, the oldest go, counted and said once; the failing
// write is said once, not at every retry. What was kept arrives in order.
TEST(Publisher, CardRefusingWritesKeepsMemoryBounded)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    broker.stop();
    tw_test::TempRoot root;
    const std::string card = root.dir() + "/card";
    ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
    if (mount("tmpfs", card.c_str(), "tmpfs", 0, "size=160k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    Lines lines;
    Publisher::Options o = options(broker, card + "/mqtt", lines);
    o.settings.queueMaxMb = 1;
    auto p = std::make_unique<Publisher>(std::move(o));
    constexpr uint64_t kFed = 1500;  // 3.6 MB
    for (uint64_t i = 0; i < kFed; ++i) {
        p->feed(big_state(static_cast<int>(i), 5000 + static_cast<int64_t>(i)));
        if (i % 100 == 99)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(tw_test::wait_until(
        [&] {
            const PublisherCounters c = p->counters();
            return c.dropped > 0 && c.dropped + c.queued == kFed && lines.count("cannot write the queue") > 0;
        },
        20000))
        << lines.all() << "queued " << p->counters().queued << ", dropped " << p->counters().dropped;
    const PublisherCounters c = p->counters();
    // 1 MB in memory and the little the card took.
    EXPECT_LT(c.queued, 520U);
    EXPECT_EQ(lines.count("queue full"), 1) << lines.all();
    EXPECT_EQ(lines.count("cannot write the queue"), 1) << lines.all();

    ASSERT_TRUE(broker.start()) << broker.why();
    ASSERT_TRUE(sub.wait([&](auto& m) { return distinct_seqs(m) >= c.queued; }, 30000)) << lines.all();
    const std::vector<Seen> seen = events(sub.messages());
    EXPECT_EQ(seen.size(), c.queued);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.seq < b.seq; }));
    EXPECT_EQ(seen.back().seq, kFed) << "the newest are kept";
    p.reset();
    umount2(card.c_str(), MNT_DETACH);
}

// The broker stalls with the connection open while every slot changes: Paho's
// buffer fills and refuses the states. Each slot's latest state still reaches
// the broker once the stall ends.
TEST(Publisher, StateRefusedInAStallIsSentAfterIt)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::TempRoot root;
    Lines lines;
    Publisher::Options o = options(broker, root.dir() + "/mqtt", lines);
    o.window = 4;  // Paho's room: 4 events, the 16 states and the status, as many again buffered
    Publisher p(std::move(o));
    ASSERT_TRUE(tw_test::wait_until([&] { return lines.count("mqtt: connected") == 1; }, 5000)) << lines.all();
    broker.pause();
    std::array<SlotState, 16> latest;
    for (int round = 0; round < 24; ++round) {
        for (int slot = 0; slot < 16; ++slot) {
            SlotState s = state(0, 1000 + round);
            s.slot = slot;
            s.condition = round;
            latest[static_cast<size_t>(slot)] = s;
            p.feed(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The stall outlasts the interval of the last changes, so that their
    // states are offered to the full buffer too.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    broker.resume();
    // The retained state of every slot, also after the stall, is its latest.
    std::string why;
    EXPECT_TRUE(tw_test::wait_until(
        [&] {
            tw_test::Subscriber fresh(broker, "tidewarden/c1/+/state");
            if (!fresh.ok() || !fresh.wait_count(16, 5000))
                return false;
            why.clear();
            for (const Message& m : fresh.messages()) {
                const int slot = std::stoi(m.topic.substr(std::string("tidewarden/c1/").size()));
                if (json::parse(m.payload)["condition"] != latest[static_cast<size_t>(slot)].condition)
                    why += m.topic + " " + m.payload.substr(0, 80) + "\n";
            }
            return why.empty();
        },
        15000))
        << why;
}

// A queue that fills while the broker stalls with events in flight: what is
// in flight is never dropped, the order holds, and dropped counts exactly
// what never arrives.
TEST(Publisher, FullQueueWhileConnectedKeepsOrderAndCountsExactly)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/c1/+/event");
    ASSERT_TRUE(sub.ok()) << sub.why();
    tw_test::TempRoot root;
    Lines lines;
    Publisher::Options o = options(broker, root.dir() + "/mqtt", lines);
    o.settings.queueMaxMb = 1;
    o.window = 64;
    Publisher p(std::move(o));
    ASSERT_TRUE(tw_test::wait_until([&] { return lines.count("mqtt: connected") == 1; }, 5000)) << lines.all();
    broker.pause();
    // In batches that each fit in memory (0.7 MB), each awaited in the
    // store: the queue overflows there, with the window in flight in it.
    constexpr uint64_t kFed = 1200;  // 2.9 MB
    const std::string store = root.dir() + "/mqtt";
    for (uint64_t i = 0; i < kFed; ++i) {
        p.feed(big_state(static_cast<int>(i), 5000 + static_cast<int64_t>(i)));
        if (i % 100 == 99)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i % 300 == 299) {
            ASSERT_TRUE(tw_test::wait_until(
                [&] { return store_view(store).newestTs == 5000 + static_cast<int64_t>(i); }, 10000))
                << "batch " << i;
        }
    }
    ASSERT_TRUE(tw_test::wait_until(
        [&] {
            const PublisherCounters c = p.counters();
            return c.dropped > 0 && c.dropped + c.queued == kFed;
        },
        20000))
        << lines.all() << "queued " << p.counters().queued << ", dropped " << p.counters().dropped;
    broker.resume();
    ASSERT_TRUE(tw_test::wait_until([&] { return p.counters().queued == 0; }, 30000))
        << "queued " << p.counters().queued;
    const uint64_t dropped = p.counters().dropped;
    // The newest event arrives last: then everything kept has arrived.
    ASSERT_TRUE(sub.wait(
        [&](auto& m) {
            return !m.empty() && m.back().payload.find("\"seq\":" + std::to_string(kFed) + ",") != std::string::npos;
        },
        10000))
        << distinct_seqs(sub.messages()) << " arrived, " << dropped << " dropped";
    const std::vector<Seen> seen = events(sub.messages());
    EXPECT_EQ(seen.size() + dropped, kFed);
    std::string order;
    for (size_t i = 1; i < seen.size(); ++i)
        if (seen[i].seq <= seen[i - 1].seq)
            order += " " + std::to_string(seen[i - 1].seq) + "->" + std::to_string(seen[i].seq);
    EXPECT_EQ(order, "") << "out of order";
    // The window in flight at the stall arrived whole.
    for (uint64_t seq = 1; seq <= 64; ++seq)
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.seq == seq; })) << seq;
}

// What a crash at any moment leaves: the store holds every event but those
// of the last second (the patience for an acknowledgement).
TEST(Publisher, CrashAtAnyMomentLosesAtMostTheLastSecond)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    broker.stop();
    tw_test::TempRoot root;
    Lines lines;
    const std::string store = root.dir() + "/mqtt";
    Publisher p(options(broker, store, lines));
    int64_t worst = 0;
    int64_t firstFed = 0;
    for (int i = 0; i < 200; ++i) {
        const int64_t now = wall_ms();
        if (firstFed == 0)
            firstFed = now;
        p.feed(state(i, now));
        const StoreView v = store_view(store);
        // From the moment the first event could have been stored.
        if (now - firstFed > 1200)
            worst = std::max(worst, now - std::max(v.newestTs, firstFed));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_GT(store_view(store).rows, 0);
    EXPECT_LT(worst, 1400) << "a crash would have lost the last " << worst << " ms";
}

// A name server that never answers (a UDP socket on loopback that reads and
// says nothing): the stop ends within its deadline, and what the broker never
// got is in the store for the next start.
TEST(Publisher, StopWithASilentNameServerEndsInTime)
{
    tw_test::TempRoot root;
    const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(dns, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    // An address of the loopback net of this test's own.
    const std::string ip =
        "127.53." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(getpid() / 250 % 250 + 1);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(dns);
        GTEST_SKIP() << "cannot bind port 53 of " << ip;
    }
    const std::string resolv = root.dir() + "/resolv.conf";
    std::ofstream(resolv) << "nameserver " << ip << "\noptions timeout:10 attempts:1\n";
    // Asked by our resolver (under the root) and, in a build with shared libraries, by the C library's in Paho.
    root.write("/etc/resolv.conf", "nameserver " + ip + "\noptions timeout:10 attempts:1\n");
    if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        close(dns);
        GTEST_SKIP() << "cannot put a resolv.conf of the test's own in place";
    }
    const std::string store = root.dir() + "/mqtt";
    Lines lines;
    auto p = std::make_unique<Publisher>([&] {
        Publisher::Options o;
        o.settings.host = "broker.tidewarden.test";
        o.settings.port = 1883;
        o.settings.controller = "c1";
        o.storeDir = store;
        o.log = lines.hook();
        return o;
    }());
    for (int i = 0; i < 3; ++i)
        p->feed(state(i, 7000 + i));
    // The connection asks the name server.
    pollfd pfd{dns, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "no question reached the name server";
    const auto t = std::chrono::steady_clock::now();
    p->stop();
    const int64_t took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    umount2("/etc/resolv.conf", MNT_DETACH);
    // The deadline is 2 s; the name server would hold it for 10.
    EXPECT_LT(took, 6000) << "the stop waited " << took << " ms";
    EXPECT_EQ(p->counters().queued, 3U);
    p.reset();

    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    Publisher next(options(broker, store, lines));
    ASSERT_TRUE(sub.wait([](auto& m) { return event_count(m) >= 3; }, 10000)) << lines.all();
    expect_complete_in_order(events(sub.messages()), 1, 3, 0);
    close(dns);
}

// A queue file SQLite finds damaged is moved aside, each to a name of its
// own, and what it still holds is delivered; a queue that cannot be opened
// for another reason stays where it is. seq never goes back.
TEST(Publisher, DamagedQueueIsMovedAsideKeptAndSeqGoesOn)
{
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/#");
    ASSERT_TRUE(sub.ok()) << sub.why();
    tw_test::TempRoot root;
    const std::string store = root.dir() + "/mqtt";
    const std::string db = store + "/queue.db";
    Lines lines;
    // clang-format off
    struct Row {
        const char* legend;
        std::function<void()> damage;
        const char* aside;     // the moved file, nullptr: none
        uint64_t delivered;    // events of the damaged file that arrive
    };
    const Row rows[] = {
        {"not a database", [&] { std::ofstream(db, std::ios::trunc) << std::string(9000, 'z'); }, "queue.db.damaged-1", 0},
        {"the meta table's page overwritten", [&] {
             std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(2 * 4096);
             f << std::string(4096, '\x5a');
         }, "queue.db.damaged-2", 5},
        {"a directory in its place", [&] { unlink(db.c_str()); mkdir(db.c_str(), 0755); }, nullptr, 0},
    };
    // clang-format on
    uint64_t high = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        broker.stop();
        {
            Publisher p(options(broker, store, lines));
            for (int i = 0; i < 5; ++i)
                p.feed(state(i, 100 + i));
            p.stop();  // into the store, the numbers given back
        }
        row.damage();
        sub.clear();
        ASSERT_TRUE(broker.start()) << broker.why();
        const size_t before = lines.lines.size();
        {
            Publisher p(options(broker, store, lines));
            p.feed(state(50, 200));
            ASSERT_TRUE(sub.wait([&](auto& m) { return event_count(m) >= row.delivered + 1; }, 10000)) << lines.all();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more comes
            const std::vector<Seen> seen = events(sub.messages());
            EXPECT_EQ(seen.size(), row.delivered + 1) << lines.all();
            EXPECT_GT(seen.back().seq, high + 5) << "seq went back";
            high = seen.back().seq;
        }
        struct stat st {};
        if (row.aside != nullptr)
            EXPECT_EQ(stat((store + "/" + row.aside).c_str(), &st), 0) << lines.all();
        else
            EXPECT_EQ(lines.count("was damaged"), 2) << "moved aside although not damaged";
        (void)before;
        if (S_ISDIR(st.st_mode) || row.aside == nullptr)
            rmdir(db.c_str());
    }
    // The first moved file is still there beside the second.
    struct stat st {};
    EXPECT_EQ(stat((store + "/queue.db.damaged-1").c_str(), &st), 0);
}


// The daemon's publishing follows a changed mqtt.conf (another controller
// name) while states keep coming: every state fed becomes one event, in one
// unbroken run of seq across the change, and the first event after it names
// only what changed.
TEST(PublishService, ReloadKeepsEveryStateFedMeanwhile)
{
    tw_test::SystemLog log;
    if (!log.ok())
        GTEST_SKIP() << log.why();
    tw_test::Broker broker;
    ASSERT_TRUE(broker.ok()) << broker.why();
    tw_test::Subscriber sub(broker, "tidewarden/+/+/event");
    ASSERT_TRUE(sub.ok()) << sub.why();
    tw_test::TempRoot root;
    auto conf = [&](const std::string& controller) {
        return "host 127.0.0.1\nport " + std::to_string(broker.port()) + "\ncontroller " + controller + "\n";
    };
    root.write(fixed::kMqttConf, conf("c1"));
    ASSERT_TRUE(init_publish());
    std::atomic<bool> feeding{true};
    std::atomic<int> fed{0};
    std::thread feeder([&] {
        for (int n = 0; feeding; ++n) {
            publish_slot_state(state(3 * n, 1797000000000 + n));  // slot 0, another condition each time
            fed = n + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto on = [](const std::string& controller) {
        return [controller](const std::vector<Message>& m) {
            return std::count_if(m.begin(), m.end(), [&](const Message& x) {
                       return x.topic.rfind("tidewarden/" + controller + "/", 0) == 0;
                   }) >= 20;
        };
    };
    EXPECT_TRUE(sub.wait(on("c1"), 10000));
    root.write(fixed::kMqttConf, conf("c2"));
    EXPECT_TRUE(sub.wait(on("c2"), 15000));
    feeding = false;
    feeder.join();
    const auto total = static_cast<size_t>(fed.load());
    EXPECT_TRUE(sub.wait([&](auto& m) { return distinct_seqs(m) >= total; }, 15000))
        << distinct_seqs(sub.messages()) << " of " << total;
    term_publish();
    std::set<uint64_t> seqs;
    json firstOfC2;
    for (const Message& m : sub.messages()) {
        const json j = json::parse(m.payload);
        seqs.insert(j["seq"].get<uint64_t>());
        if (firstOfC2.is_null() && m.topic.rfind("tidewarden/c2/", 0) == 0)
            firstOfC2 = j;
    }
    EXPECT_EQ(seqs.size(), total);
    EXPECT_EQ(*seqs.rbegin(), total) << "seq has a gap";
    EXPECT_EQ(firstOfC2["changed"], json::array({"condition"})) << firstOfC2.dump();
}

}  // namespace
