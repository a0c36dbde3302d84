// The register table server: answers one request per connection on the Unix
// socket, keeps the table in a file and optionally journals every write.
//
// The socket lives in world-writable /tmp, so the server never follows or
// removes anything it did not make: a stale socket is replaced only when
// lstat shows a socket that nobody answers on, the table is replaced by an
// exclusive temporary file and a rename, and each peer must run as root or
// as the server's own user. Requests carry no terminator; a request is taken
// as whole when the peer closes its side, or when what arrived parses as a
// request and nothing further is pending.
#include "tools/regbank/regbank.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <condition_variable>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon/daemon.h"
#include "registers/registers.h"

namespace {

constexpr int kPeerTimeoutMs = 5000;     // a silent peer is dropped after this
constexpr int kCutRequestGraceMs = 200;  // wait for the rest of an unfinished request
constexpr int kMaxConnections = 64;


struct Server {
    std::string socketPath;
    std::string tablePath;

    std::mutex tableMutex;  // table, journal, and the save flags below
    RegisterTable table;
    int journalFd = -1;
    bool journalTimes = false;
    // A fault for tests: the first request equal to this text is closed
    // without an answer and not applied, as a tool that drops a connection.
    std::string closeUnanswered;
    // Changes are saved by a saver thread shortly after they happen, so a
    // burst of writes costs one file rewrite, not one per register.
    std::condition_variable saveWanted;
    bool dirty = false;
    bool stopping = false;
    unsigned tempCounter = 0;  // saver thread only

    std::mutex connMutex;                // the connection bookkeeping below
    std::map<int, std::thread> workers;  // by connection descriptor
    std::vector<std::thread> finished;
};

bool write_all(int fd, const char* data, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_all(int fd, const std::string& text)
{
    const char* data = text.data();
    std::size_t len = text.size();
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool fill_address(sockaddr_un* addr, const std::string& path)
{
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    return copy_text(addr->sun_path, sizeof addr->sun_path, path.c_str());
}

void load_table(Server& server)
{
    UniqueFd fd(open(server.tablePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT)
            std::fprintf(stderr, "regbank: table %s not loaded: %s\n", server.tablePath.c_str(),
                         errno_text(errno).c_str());
        return;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !regbank_peer_allowed(st.st_uid, geteuid())) {
        std::fprintf(stderr, "regbank: table %s is not our regular file; not loaded\n", server.tablePath.c_str());
        return;
    }
    std::string content;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0)
        content.append(buf, static_cast<std::size_t>(n));
    server.table = parse_table(content);
}

// Writes the formatted table through an exclusive temporary file and a rename.
void save_table(Server& server, const std::string& content)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp =
            server.tablePath + ".tmp." + std::to_string(getpid()) + "." + std::to_string(server.tempCounter++);
        int raw = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw < 0 && errno == EEXIST)
            continue;  // someone else's name: never touch it, pick another
        if (raw < 0)
            break;
        UniqueFd fd(raw);
        bool ok = write_all(fd.get(), content.data(), content.size());
        fd.reset();
        if (ok && rename(temp.c_str(), server.tablePath.c_str()) == 0)
            return;
        int error = errno;
        (void)unlink(temp.c_str());  // our own exclusive file; the save has failed already
        errno = error;
        break;
    }
    std::fprintf(stderr, "regbank: table %s not saved: %s\n", server.tablePath.c_str(), errno_text(errno).c_str());
}

std::string handle_request(Server& server, const std::string& text)
{
    Request request = parse_request(text);
    std::scoped_lock lock(server.tableMutex);
    bool changed = false;
    std::string answer = apply_request(server.table, request, &changed);
    bool isWrite = request.kind == RequestKind::kWriteNumber || request.kind == RequestKind::kWriteString;
    if (isWrite && server.journalFd >= 0) {
        std::string request = text.substr(0, text.find_last_not_of("\r\n") + 1);
        std::string line;
        if (server.journalTimes) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            line = timed_journal_line(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec, request);
        } else {
            line = journal_line(request);
        }
        if (!write_all(server.journalFd, line.data(), line.size()))
            std::fprintf(stderr, "regbank: journal write failed: %s\n", errno_text(errno).c_str());
    }
    if (changed) {
        server.dirty = true;
        server.saveWanted.notify_one();
    }
    return answer;
}

// Reads one request: until the peer closes its side, or until what arrived
// is a whole request and nothing more follows.
void receive_request(int fd, std::string* received)
{
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // end of the request, or time-out/error
        received->append(buf, static_cast<std::size_t>(n));
        if (received->size() > kMaxRequest)
            return;
        bool whole = parse_request(*received).kind != RequestKind::kInvalid;
        pollfd p{fd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, whole ? 0 : kCutRequestGraceMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0)
            return;
    }
}

constexpr auto kSaveDelay = std::chrono::milliseconds(50);

// Saves the table after changes, gathering those of the next few
// milliseconds; the last changes are saved when the server stops.
void saver(Server& server)
{
    std::unique_lock lock(server.tableMutex);
    for (;;) {
        server.saveWanted.wait(lock, [&] { return server.dirty || server.stopping; });
        if (!server.dirty)
            return;
        if (!server.stopping) {
            lock.unlock();
            std::this_thread::sleep_for(kSaveDelay);
            lock.lock();
        }
        std::string content = format_table(server.table);
        server.dirty = false;
        lock.unlock();
        save_table(server, content);
        lock.lock();
    }
}

bool take_close_fault(Server& server, const std::string& received)
{
    std::scoped_lock lock(server.tableMutex);
    if (server.closeUnanswered.empty() ||
        received.substr(0, received.find_last_not_of("\r\n") + 1) != server.closeUnanswered)
        return false;
    server.closeUnanswered.clear();
    return true;
}

void serve_connection(Server& server, int fd)
{
    try {
        timeval tv{kPeerTimeoutMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string received;
        receive_request(fd, &received);
        if (take_close_fault(server, received))
            received.clear();
        if (!received.empty()) {
            std::string answer;
            if (received.size() > kMaxRequest)
                answer = "?request too long";
            else
                answer = handle_request(server, received);
            send_all(fd, answer);
        }
    } catch (...) {
        // Nothing leaves the thread; the peer sees the connection close.
    }
    std::scoped_lock lock(server.connMutex);
    (void)close(fd);
    auto it = server.workers.find(fd);
    if (it != server.workers.end()) {
        server.finished.push_back(std::move(it->second));
        server.workers.erase(it);
    }
}

void reap_finished(Server& server)
{
    std::vector<std::thread> done;
    {
        std::scoped_lock lock(server.connMutex);
        done.swap(server.finished);
    }
    for (auto& t : done)
        t.join();
}

bool peer_is_trusted(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && regbank_peer_allowed(cred.uid, geteuid());
}

void accept_one(Server& server, int listenFd)
{
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (!peer_is_trusted(fd)) {
        send_all(fd, "?peer refused");
        (void)close(fd);
        return;
    }
    std::scoped_lock lock(server.connMutex);
    if (server.workers.size() >= static_cast<std::size_t>(kMaxConnections)) {
        send_all(fd, "?busy");
        (void)close(fd);
        return;
    }
    try {
        // The worker erases itself under connMutex, which we hold until it is listed.
        server.workers.emplace(fd, std::thread(serve_connection, std::ref(server), fd));
    } catch (...) {
        (void)close(fd);
    }
}

// A stale socket is replaced; anything else at the path is left alone.
bool clear_socket_path(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "regbank: %s exists and is not a socket; left alone\n", path.c_str());
        return false;
    }
    sockaddr_un addr;
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 && fill_address(&addr, path) &&
        connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        std::fprintf(stderr, "regbank: a server already listens on %s\n", path.c_str());
        return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "regbank: cannot remove stale %s: %s\n", path.c_str(), errno_text(errno).c_str());
        return false;
    }
    return true;
}

// Under a service manager that asked for it (Type=notify), says that the
// socket accepts, so that the units ordered after regbank start only then:
// the datagram "READY=1" to the socket that NOTIFY_SOCKET names (a leading
// '@' names one in the abstract namespace). Nothing when it is unset.
void notify_ready()
{
    // Read before any thread of the server starts.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@'))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if (length >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, name, length);
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    static constexpr char kReady[] = "READY=1";
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (fd.get() < 0 ||
        sendto(fd.get(), kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), size) < 0)
        std::fprintf(stderr, "regbank: cannot notify %s: %s\n", name, errno_text(errno).c_str());
}

}  // namespace

int run_server(const char* journalPath, bool journalTimes, const char* closeUnanswered)
{
    Server server;
    server.journalTimes = journalTimes;
    if (closeUnanswered != nullptr)
        server.closeUnanswered = closeUnanswered;
    server.socketPath = root_path(fixed::kRegbankSocket);
    server.tablePath = root_path(fixed::kRegbankTable);

    // Termination signals arrive through a descriptor; threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
    if (signalFd.get() < 0) {
        std::perror("regbank: signalfd");
        return 1;
    }

    UniqueFd journal;
    if (journalPath != nullptr) {
        journal.reset(open(journalPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (journal.get() < 0) {
            std::fprintf(stderr, "regbank: journal %s: %s\n", journalPath, errno_text(errno).c_str());
            return 1;
        }
        server.journalFd = journal.get();
    }
    load_table(server);

    sockaddr_un addr;
    if (!fill_address(&addr, server.socketPath)) {
        std::fprintf(stderr, "regbank: socket path too long: %s\n", server.socketPath.c_str());
        return 1;
    }
    if (!clear_socket_path(server.socketPath))
        return 1;
    UniqueFd listenFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listenFd.get() < 0 || bind(listenFd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd.get(), 128) != 0) {
        std::fprintf(stderr, "regbank: cannot listen on %s: %s\n", server.socketPath.c_str(),
                     errno_text(errno).c_str());
        return 1;
    }
    struct stat ours;
    bool haveOurs = lstat(server.socketPath.c_str(), &ours) == 0;
    notify_ready();
    std::thread saverThread(saver, std::ref(server));

    for (;;) {
        reap_finished(server);
        pollfd fds[2] = {{listenFd.get(), POLLIN, 0}, {signalFd.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        if (fds[0].revents != 0)
            accept_one(server, listenFd.get());
    }

    // Stop: no new peers, wake the ones still talking, wait for them.
    listenFd.reset();
    {
        std::scoped_lock lock(server.connMutex);
        for (auto& [fd, t] : server.workers)
            shutdown(fd, SHUT_RDWR);
    }
    for (;;) {
        std::thread t;
        {
            std::scoped_lock lock(server.connMutex);
            if (server.workers.empty())
                break;
            // Join outside the lock: the worker needs it to finish.
            t = std::move(server.workers.begin()->second);
            int fd = server.workers.begin()->first;
            server.workers.erase(server.workers.begin());
            shutdown(fd, SHUT_RDWR);
        }
        t.join();
    }
    reap_finished(server);
    {
        std::scoped_lock lock(server.tableMutex);
        server.stopping = true;
    }
    server.saveWanted.notify_one();
    saverThread.join();

    struct stat now;
    if (haveOurs && lstat(server.socketPath.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_ino == ours.st_ino &&
        now.st_dev == ours.st_dev)
        (void)unlink(server.socketPath.c_str());
    return 0;
}
