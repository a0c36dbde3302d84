// The daemon's publishing: mqtt.conf followed while the daemon runs, and the
// one publisher it names, fed with the slots' states that main's hook hands in.
#include "publish/publish.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

constexpr int kConfCheckSeconds = 2;  // a change takes effect within 10 s, as promised
constexpr std::size_t kConfMax = std::size_t{64} * 1024;

// States fed while one publisher hands over to the next (a reload), kept
// in order for the next one; beyond this many the oldest go, counted.
constexpr std::size_t kHeldMax = 4096;

struct Service {
    std::mutex lock;  // the publisher pointer and the states below; held briefly
    std::unique_ptr<Publisher> publisher;
    std::array<std::optional<SlotState>, 16> latest;
    bool switching = false;  // the publisher is being replaced: states are held
    std::deque<SlotState> held;
    uint64_t heldDropped = 0;
    int64_t startedMs = 0;  // the daemon's start
    uint64_t seqStart = 0;  // the first seq of the daemon's run

    std::mutex stopLock;
    std::condition_variable stopWake;
    bool stopping = false;
    std::thread watcher;

    bool haveConf = false;
    std::string confText;  // as last read ("" missing)
    MqttSettings current;
    bool offSaid = false;
};

Service& service()
{
    static Service s;
    return s;
}

void log_line(int priority, const char* text)
{
    print_log(priority, text);
}

// A file of the configuration: small, a regular file, no link followed.
bool read_small_file(const std::string& path, std::string& text)
{
    text.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kConfMax)
            return false;
    }
}

// The dongle's chip ID and application version from RecvInfo.txt.
std::string dongle_text()
{
    std::string text;
    if (!read_small_file(root_path(fixed::kRecvInfo), text))
        return "";
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        if (key == "Chip ID" || key == "APP Version")
            out += (out.empty() ? "" : " ") + value;
    }
    return out.substr(0, 64);
}

// Reads mqtt.conf and, when its settings changed, replaces the publisher.
void apply_conf(Service& s)
{
    const std::string path = root_path(fixed::kMqttConf);
    std::string text;
    const bool present = read_small_file(path, text);
    if (s.haveConf && text == s.confText)
        return;
    s.haveConf = true;
    s.confText = text;
    const MqttConfig config = parse_mqtt_config(present ? text : "");
    for (const std::string& complaint : config.complaints) {
        std::string line = "mqtt: ";
        line.append(path).append(" ").append(complaint).append(" (skipped)");
        print_log(LOG_ERR, line.c_str());
    }

    // Every state fed while the publisher changes is held and goes to the
    // next one in order, which goes on from what the last one published: no
    // change vanishes, seq has no gap, and "changed" names what changed.
    std::unique_ptr<Publisher> old;
    {
        std::scoped_lock l(s.lock);
        if (s.publisher && config.settings == s.current)
            return;
        old = std::move(s.publisher);
        s.switching = old != nullptr;
    }
    Publisher::Carried carried;
    if (old) {
        old->stop();  // its unacknowledged events go to the store first
        carried = old->carried();
    }
    old.reset();
    s.current = config.settings;
    if (config.settings.host.empty()) {
        std::scoped_lock l(s.lock);
        s.switching = false;
        s.held.clear();
        // Without the file the daemon runs as it always did, log included.
        if (present && !s.offSaid)
            print_log(LOG_INFO, ("mqtt: no host in " + path + ": publishing off").c_str());
        s.offSaid = present;
        return;
    }
    s.offSaid = false;
    Publisher::Options o;
    o.settings = config.settings;
    o.storeDir = root_path(fixed::kMqttQueueDir);
    o.version = kVersionText;
    o.dongle = dongle_text;
    o.log = log_line;
    o.startedMs = s.startedMs;
    o.seqStart = s.seqStart;
    o.previous = carried.states;
    auto fresh = std::make_unique<Publisher>(std::move(o));
    if (s.seqStart == 0)
        s.seqStart = fresh->seq_start();
    std::scoped_lock l(s.lock);
    if (s.switching) {
        for (const SlotState& state : s.held)
            fresh->feed(state);
        if (s.heldDropped != 0)
            print_log(LOG_ERR, ("mqtt: " + std::to_string(s.heldDropped) +
                                " slot states were dropped while the connection settings changed")
                                   .c_str());
    } else {
        for (const auto& state : s.latest)
            if (state)
                fresh->feed(*state);
    }
    s.switching = false;
    s.held.clear();
    s.heldDropped = 0;
    s.publisher = std::move(fresh);
}

void watch(Service& s)
{
    std::unique_lock l(s.stopLock);
    while (!s.stopWake.wait_for(l, std::chrono::seconds(kConfCheckSeconds), [&] { return s.stopping; })) {
        l.unlock();
        apply_conf(s);
        l.lock();
    }
}

}  // namespace

bool init_publish()
{
    Service& s = service();
    {
        std::scoped_lock l(s.stopLock);
        s.stopping = false;
    }
    s.haveConf = false;
    if (s.startedMs == 0)
        s.startedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    apply_conf(s);
    try {
        s.watcher = std::thread([&s] { watch(s); });
    } catch (const std::system_error&) {
        print_log(LOG_ERR, "mqtt: cannot start the thread that follows mqtt.conf");
    }
    std::scoped_lock l(s.lock);
    return s.publisher != nullptr;
}

void publish_slot_state(const SlotState& state)
{
    if (state.slot < 0 || state.slot >= 16)
        return;
    Service& s = service();
    std::scoped_lock l(s.lock);
    s.latest[static_cast<size_t>(state.slot)] = state;
    if (s.publisher) {
        s.publisher->feed(state);
    } else if (s.switching) {
        if (s.held.size() >= kHeldMax) {
            s.held.pop_front();
            ++s.heldDropped;
        }
        s.held.push_back(state);
    }
}

void term_publish()
{
    Service& s = service();
    {
        std::scoped_lock l(s.stopLock);
        s.stopping = true;
    }
    s.stopWake.notify_all();
    if (s.watcher.joinable())
        s.watcher.join();
    std::unique_ptr<Publisher> old;
    {
        std::scoped_lock l(s.lock);
        old = std::move(s.publisher);
    }
    if (old)
        old->stop();
}
