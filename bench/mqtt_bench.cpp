// Publishing benchmark with the real publisher driven by a synthetic source, against a mosquitto that this program
// starts with the configuration given (bench/mqtt.sh writes it):
//   mqtt_bench fleet CONF PORT DIR CONTROLLERS SECONDS RATE   CONTROLLERS x 16 machines, RATE events/s each
//   mqtt_bench queue CONF PORT DIR EVENTS                     EVENTS queued while the broker is away, then its return
//   mqtt_bench line CONF PORT DIR EVENTS PERIOD_US            one publisher alone, an event every PERIOD_US
// Prints key=value lines: events per second, delivery p50/p99 (feed to a subscriber's receipt), lost, drain time;
// for line the process's CPU per event (all its threads: ours and Paho's; the broker is another process), to set
// beside mqtt_floor's one message of Paho alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <MQTTAsync.h>
#include <nlohmann/json.hpp>

#include "publish/publish.h"

namespace {

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "2026-12-17T08:15:02.117Z" to milliseconds since 1970.
int64_t iso_ms(const std::string& ts)
{
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(ts.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &ms) != 7)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The broker of this run: mosquitto with the configuration given.
struct Broker {
    std::string conf;
    int port;
    pid_t pid = -1;
    bool start()
    {
        pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            if (accepts(port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Broker() { stop(); }
};

// A subscriber to tidewarden/# in a persistent session: per event the delay from its "ts" (the feed) to now.
struct Subscriber {
    MQTTAsync client = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    bool subscribed = false;
    std::vector<int64_t> delays;
    std::map<std::string, std::set<uint64_t>> seqs;  // per controller
    uint64_t messages = 0;
    double lastAt = 0;

    static int arrived(void* ctx, char* topic, int, MQTTAsync_message* m)
    {
        auto* s = static_cast<Subscriber*>(ctx);
        const std::string t = topic;
        const int64_t at = now_ms();
        if (t.size() > 6 && t.compare(t.size() - 6, 6, "/event") == 0) {
            const auto j = nlohmann::json::parse(static_cast<const char*>(m->payload),
                                                 static_cast<const char*>(m->payload) + m->payloadlen);
            const std::string controller = t.substr(11, t.find('/', 11) - 11);
            std::scoped_lock l(s->lock);
            s->delays.push_back(at - iso_ms(j["ts"].get<std::string>()));
            s->seqs[controller].insert(j["seq"].get<uint64_t>());
            ++s->messages;
            s->lastAt = now_s();
            s->changed.notify_all();
        }
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        return 1;
    }
    static void done(void* ctx, MQTTAsync_successData*)
    {
        auto* s = static_cast<Subscriber*>(ctx);
        std::scoped_lock l(s->lock);
        s->subscribed = true;
        s->changed.notify_all();
    }
    static void connected(void* ctx, MQTTAsync_successData*)
    {
        auto* s = static_cast<Subscriber*>(ctx);
        MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
        o.onSuccess = done;
        o.context = s;
        MQTTAsync_subscribe(s->client, "tidewarden/#", 1, &o);
    }
    bool start(int port)
    {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
        MQTTAsync_create(&client, uri.c_str(), "bench-subscriber", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        MQTTAsync_setCallbacks(client, this, nullptr, arrived, nullptr);
        MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
        co.cleansession = 0;
        co.automaticReconnect = 1;
        co.minRetryInterval = 1;
        co.maxRetryInterval = 1;
        co.maxInflight = 65535;
        co.onSuccess = connected;
        co.context = this;
        MQTTAsync_connect(client, &co);
        std::unique_lock l(lock);
        return changed.wait_for(l, std::chrono::seconds(10), [&] { return subscribed; });
    }
    ~Subscriber()
    {
        if (client != nullptr)
            MQTTAsync_destroy(&client);
    }
    // Waits until want events have arrived, or none for quietS seconds.
    void wait_for(uint64_t want, double quietS)
    {
        std::unique_lock l(lock);
        const double since = now_s();
        while (messages < want) {
            changed.wait_for(l, std::chrono::milliseconds(200));
            if (now_s() - std::max(lastAt, since) > quietS)
                return;
        }
    }
};

// A synthetic machine state: the condition, lamp 3 and dBm change with n; the feed time is the event's ts
// (changedMs), which the subscriber subtracts from its receipt.
SlotState machine(int slot, uint64_t n)
{
    SlotState s;
    s.slot = slot;
    s.changedMs = now_ms();
    s.facility = "Machine " + std::to_string(slot + 1);
    s.assigned = true;
    s.id = 0x0412B000u + static_cast<uint32_t>(slot);
    s.monitored = true;
    s.condition = n % 2 == 0 ? 2 : 5;
    s.name = n % 2 == 0 ? "Running" : "Running slow";
    s.colour = n % 2 == 0 ? "#00E000" : "#FFFF00";
    s.lamps = {0, 0, n % 2 == 0 ? 1 : 2, 0, 0};
    s.signal = 3;
    s.battery = 3;
    s.dbm = -60 - static_cast<int32_t>(n % 30);
    return s;
}

std::unique_ptr<Publisher> publisher(int port, const std::string& dir, const std::string& controller)
{
    Publisher::Options o;
    o.settings.host = "127.0.0.1";
    o.settings.port = port;
    o.settings.controller = controller;
    o.settings.queueMaxMb = 512;
    o.storeDir = dir + "/" + controller;
    o.version = "bench";
    return std::make_unique<Publisher>(o);
}

void print_delays(std::vector<int64_t> d, const char* prefix)
{
    std::sort(d.begin(), d.end());
    auto pct = [&](double p) { return d.empty() ? -1 : d[std::min(d.size() - 1, static_cast<size_t>(p * d.size()))]; };
    std::printf("%s.p50_ms=%lld\n%s.p99_ms=%lld\n%s.max_ms=%lld\n", prefix, static_cast<long long>(pct(0.5)), prefix,
                static_cast<long long>(pct(0.99)), prefix, static_cast<long long>(d.empty() ? -1 : d.back()));
}

int fleet(Broker& broker, const std::string& dir, int controllers, int seconds, int rate)
{
    if (!broker.start())
        return 2;
    Subscriber sub;
    if (!sub.start(broker.port))
        return 2;
    std::vector<std::unique_ptr<Publisher>> fleet;
    for (int c = 0; c < controllers; ++c)
        fleet.push_back(publisher(broker.port, dir, "f" + std::to_string(c)));
    // Warm-up: one event per controller, delivered, so that the connections are up before the clock runs.
    for (auto& p : fleet)
        p->feed(machine(0, 1));
    sub.wait_for(static_cast<uint64_t>(controllers), 30);
    {
        std::scoped_lock l(sub.lock);
        sub.delays.clear();
    }
    const uint64_t before = sub.messages;
    // Each controller's 16 machines change in turn, RATE events per second per controller.
    const double t0 = now_s();
    uint64_t fed = 0;
    for (uint64_t tick = 0;; ++tick) {
        const double due = t0 + static_cast<double>(tick) / rate;
        if (due - t0 >= seconds)
            break;
        while (now_s() < due)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (auto& p : fleet) {
            p->feed(machine(static_cast<int>(tick % 16), tick / 16 + 2));
            ++fed;
        }
    }
    const double fedFor = now_s() - t0;
    sub.wait_for(before + fed, 10);
    const double span = sub.lastAt - t0;
    uint64_t lost = 0;
    uint64_t dropped = 0;
    {
        std::scoped_lock l(sub.lock);
        for (int c = 0; c < controllers; ++c) {
            const auto& got = sub.seqs["f" + std::to_string(c)];
            const uint64_t want = fed / static_cast<uint64_t>(controllers) + 1;
            lost += want > got.size() ? want - got.size() : 0;
        }
    }
    for (auto& p : fleet)
        dropped += p->counters().dropped;
    std::printf("fleet.controllers=%d\nfleet.machines=%d\nfleet.fed=%llu\nfleet.fed_per_s=%.0f\n", controllers,
                controllers * 16, static_cast<unsigned long long>(fed), static_cast<double>(fed) / fedFor);
    std::printf("fleet.received=%llu\nfleet.delivered_per_s=%.0f\nfleet.lost=%llu\nfleet.dropped=%llu\n",
                static_cast<unsigned long long>(sub.messages - before),
                static_cast<double>(sub.messages - before) / span, static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(dropped));
    print_delays(sub.delays, "fleet");
    for (auto& p : fleet)
        p->stop();
    return 0;
}

int queue(Broker& broker, const std::string& dir, uint64_t events)
{
    // The subscriber's persistent session is made first, so the broker keeps its subscription across its absence.
    if (!broker.start())
        return 2;
    auto sub = std::make_unique<Subscriber>();
    if (!sub->start(broker.port))
        return 2;
    broker.stop();
    auto p = publisher(broker.port, dir, "q");
    // The hour at the line's maximum, fed as fast as the inbox takes it: every event reaches the SD queue.
    const double t0 = now_s();
    for (uint64_t n = 0; n < events; ++n) {
        p->feed(machine(static_cast<int>(n % 16), n / 16 + 1));
        if (n % 1000 == 999) {
            while (p->counters().queued + 1000 < n)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    while (p->counters().queued < events && now_s() - t0 < 600)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double filled = now_s() - t0;
    const PublisherCounters c = p->counters();
    std::printf("queue.events=%llu\nqueue.queued=%llu\nqueue.dropped=%llu\nqueue.fill_s=%.1f\n",
                static_cast<unsigned long long>(events), static_cast<unsigned long long>(c.queued),
                static_cast<unsigned long long>(c.dropped), filled);
    std::fflush(stdout);
    // The broker returns: the time until the subscriber has every event.
    const double back = now_s();
    if (!broker.start())
        return 2;
    sub->wait_for(events, 60);
    const double drained = sub->lastAt - back;
    uint64_t got = 0;
    {
        std::scoped_lock l(sub->lock);
        got = sub->seqs["q"].size();
    }
    std::printf("queue.received=%llu\nqueue.lost=%llu\nqueue.drain_s=%.1f\nqueue.drain_per_s=%.0f\n",
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(events > got ? events - got : 0),
                drained, static_cast<double>(got) / std::max(drained, 1e-9));
    p->stop();
    return 0;
}

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The worst case of the daemon at the line's rate without the daemon: every feed an event, the 16 slots in turn
// (each changes about ten times a second), no subscriber in this process. The warm-up's events and connection
// are left out of the CPU.
int line(Broker& broker, const std::string& dir, uint64_t events, long periodUs)
{
    if (!broker.start())
        return 2;
    auto p = publisher(broker.port, dir, "line");
    for (int slot = 0; slot < 16; ++slot)
        p->feed(machine(slot, 1));
    const double warm = now_s();
    while (p->counters().acked < 16 && now_s() - warm < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the warm-up's retained states
    const PublisherCounters c0 = p->counters();
    const double cpu0 = cpu_seconds();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (uint64_t n = 0; n < events; ++n) {
        next.tv_nsec += periodUs * 1000;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        p->feed(machine(static_cast<int>(n % 16), n / 16 + 2));
    }
    const double fed = now_s();
    while (p->counters().acked < c0.acked + events && now_s() - fed < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The last slots' trailing retained states.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double cpu = cpu_seconds() - cpu0;
    const PublisherCounters c = p->counters();
    std::printf("line.events=%llu\nline.acked=%llu\nline.cpu_us=%.1f\n", static_cast<unsigned long long>(events),
                static_cast<unsigned long long>(c.acked - c0.acked), cpu * 1e6 / static_cast<double>(events));
    p->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 5) {
        std::fprintf(stderr, "usage: mqtt_bench fleet|queue CONF PORT DIR ...\n");
        return 1;
    }
    const std::string mode = argv[1];
    Broker broker{argv[2], std::atoi(argv[3])};
    const std::string dir = argv[4];
    if (mode == "fleet" && argc == 8)
        return fleet(broker, dir, std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
    if (mode == "queue" && argc == 6)
        return queue(broker, dir, std::strtoull(argv[5], nullptr, 10));
    if (mode == "line" && argc == 7)
        return line(broker, dir, std::strtoull(argv[5], nullptr, 10), std::atol(argv[6]));
    std::fprintf(stderr,
                 "usage: mqtt_bench fleet CONF PORT DIR CONTROLLERS SECONDS RATE | queue CONF PORT DIR EVENTS"
                 " | line CONF PORT DIR EVENTS PERIOD_US\n");
    return 1;
}
