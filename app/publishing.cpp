// Until mqtt.conf names a broker the daemon does not publish, and the host
// build does not even load the publishing: Paho, OpenSSL and SQLite are 2 MiB
// resident once the loader has relocated them, a third of the daemon's memory.
// Once begun, the publishing follows mqtt.conf itself (another broker, or none).
#include "app/publishing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "daemon/daemon.h"

#ifdef TW_PUBLISH_MODULE
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>
#else
#include "resolve/resolve.h"
#endif

namespace {

constexpr auto kConfCheck = std::chrono::seconds(2);  // as often as the publishing follows its file

std::atomic<const PublishEntry*> entry{nullptr};   // once the publishing has begun
std::atomic<const PublishEntry*> loaded{nullptr};  // once its module is loaded
std::mutex waitLock;
std::condition_variable waitWake;
bool stopping = false;
std::thread waiter;

// True when a `host` line gives a value; whether it names a usable broker
// is the publishing's to say (and to complain about).
bool names_host(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos)
            continue;
        line.remove_prefix(first);
        if (line.size() > 5 && line.substr(0, 4) == "host" && (line[4] == ' ' || line[4] == '\t') &&
            line.find_first_not_of(" \t\r", 5) != std::string_view::npos)
            return true;
    }
    return false;
}

// The publishing's three calls: linked in, or from the module beside the
// program (never through a search path: the daemon runs as root).
const PublishEntry* load_publishing()
{
#ifdef TW_PUBLISH_MODULE
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        print_log(LOG_ERR, "mqtt: cannot find the program's own file: publishing off");
        return nullptr;
    }
    std::string path(self, static_cast<std::size_t>(n));
    path.erase(path.rfind('/') + 1);
    path += TW_PUBLISH_MODULE;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get =
        module == nullptr ? nullptr : reinterpret_cast<const PublishEntry* (*)()>(dlsym(module, kPublishEntryName));
    if (get == nullptr) {
        const char* why = dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps its text per thread
        print_log(LOG_ERR, ("mqtt: cannot load the publishing (" + std::string(why != nullptr ? why : path) +
                            "): publishing off")
                               .c_str());
        return nullptr;
    }
    const PublishEntry* e = get();  // never unloaded: its threads and handlers live until the daemon ends
    loaded.store(e);
    return e;
#else
    static const PublishEntry linked{init_publish, publish_slot_state, term_publish, __wrap_getaddrinfo,
                                     __wrap_freeaddrinfo};
    return &linked;
#endif
}

// Whether mqtt.conf names a broker now; says once while it is there without one.
bool conf_names_host(bool& offSaid)
{
    const std::string path = root_path(fixed::kMqttConf);
    ConfigFile file(path);
    if (file && file.text() && names_host(*file.text()))
        return true;
    const bool present = static_cast<bool>(file);
    if (present && !offSaid)
        print_log(LOG_INFO, ("mqtt: no host in " + path + ": publishing off").c_str());
    offSaid = present;
    return false;
}

bool begin()
{
    const PublishEntry* e = load_publishing();
    if (e == nullptr)
        return false;
    const bool publishing = e->init();
    entry.store(e);
    return publishing;
}

}  // namespace

bool start_publishing(std::function<void()> began)
{
    bool offSaid = false;
    if (conf_names_host(offSaid))
        return begin();
    {
        std::scoped_lock l(waitLock);
        stopping = false;
    }
    try {
        waiter = std::thread([began = std::move(began), offSaid]() mutable {
            std::unique_lock l(waitLock);
            while (!waitWake.wait_for(l, kConfCheck, [] { return stopping; })) {
                if (!conf_names_host(offSaid))
                    continue;
                l.unlock();
                begin();
                began();
                return;
            }
        });
    } catch (const std::system_error&) {
        print_log(LOG_ERR, "mqtt: cannot start the thread that follows mqtt.conf");
    }
    return false;
}

void feed_publishing(const SlotState& state)
{
    if (const PublishEntry* e = entry.load())
        e->slotState(state);
}

#ifdef TW_PUBLISH_MODULE
// Paho, loaded with the module, resolves the broker's name through
// getaddrinfo. The program's own (exported, so found before the C library's)
// hands the call to the module's lookup: the same as the static program's
// (the root's hosts file, then DNS through c-ares, never an NSS module), under
// which a clustered broker's name reaches its next address at the next try.
// Nothing calls it before the module is loaded; the C library's serves then.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    if (const PublishEntry* e = loaded.load())
        return e->lookup(node, service, hints, res);
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto libc = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return libc != nullptr ? libc(node, service, hints, res) : EAI_SYSTEM;
}

// Both free a list node by node (each node one allocation, the canonical name
// apart), so a list of either lookup may go to either.
extern "C" void freeaddrinfo(addrinfo* res) noexcept
{
    if (const PublishEntry* e = loaded.load()) {
        e->freeLookup(res);
        return;
    }
    using Free = void (*)(addrinfo*);
    static const auto libc = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "freeaddrinfo"));
    if (libc != nullptr)
        libc(res);
}
#endif

void stop_publishing()
{
    {
        std::scoped_lock l(waitLock);
        stopping = true;
    }
    waitWake.notify_all();
    if (waiter.joinable())
        waiter.join();
    if (const PublishEntry* e = entry.load())
        e->term();
}
