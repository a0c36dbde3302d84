// The register table server: answers one request per connection on the Unix
// socket, keeps the table in a file and optionally journals every write.
//
// One event loop in the main thread serves every connection (non-blocking
// sockets, epoll), so an exchange costs a few system calls and no thread; a
// saver thread rewrites the table shortly after changes. Each peer has a
// place of its own with what arrived, what is left to send and its deadline.
//
// The socket lives in world-writable /tmp, so the server never follows or
// removes anything it did not make: a stale socket is replaced only when
// lstat shows a socket that nobody answers on, the table is replaced by an
// exclusive temporary file and a rename, and each peer must run as root or
// as the server's own user. Requests carry no terminator; a request is taken
// as whole when the peer closes its side, or when what arrived parses as a
// request and nothing further is pending.
#include "tools/regbank/regbank.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "daemon/daemon.h"
#include "registers/registers.h"

namespace {

constexpr int64_t kMsNs = 1000000;
constexpr int64_t kPeerTimeoutNs = 5000 * kMsNs;     // a silent peer is dropped after this
constexpr int64_t kCutRequestGraceNs = 200 * kMsNs;  // wait for the rest of an unfinished request
constexpr int64_t kSendTimeoutNs = 5000 * kMsNs;     // a peer that reads nothing for this long is dropped
constexpr int kMaxConnections = 64;
// What a place keeps of a large request once it is closed; more is released.
constexpr std::size_t kKeptCapacity = 16384;

// One peer being served: from the accept to the last byte of its answer.
struct Connection {
    int fd = -1;           // -1: the place is free
    bool watched = false;  // in the epoll set
    bool sending = false;  // the request is taken; the answer goes out
    std::string received;
    std::string answer;
    std::size_t sent = 0;
    int64_t deadlineNs = 0;  // CLOCK_MONOTONIC: drop, or take what arrived
};

struct Server {
    std::string socketPath;
    std::string tablePath;
    uid_t ownUser = 0;  // the server's effective user, asked once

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

    // The event loop's own (main thread only).
    int epollFd = -1;
    std::array<Connection, kMaxConnections> places;
    int serving = 0;  // places in use
    std::array<char, 8192> chunk{};
};

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !regbank_peer_allowed(st.st_uid, server.ownUser)) {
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

// Ends a peer's exchange: its descriptor closed, which also takes it out of
// the epoll set, and its place freed.
void close_place(Server& server, Connection& c)
{
    (void)close(c.fd);
    c.fd = -1;
    c.watched = false;
    c.sending = false;
    c.received.clear();
    if (c.received.capacity() > kKeptCapacity)
        std::string().swap(c.received);
    std::string().swap(c.answer);
    c.sent = 0;
    --server.serving;
}

// Waits for the events given on a place's descriptor (the place's index as
// the tag); false when epoll refuses it.
bool watch(Server& server, std::size_t index, uint32_t events)
{
    Connection& c = server.places[index];
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = index;
    if (epoll_ctl(server.epollFd, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) != 0)
        return false;
    c.watched = true;
    return true;
}

// Sends what is left of the answer without waiting; the rest goes when the
// peer has read some. As with a blocking send and a time-out, a peer that
// reads nothing for kSendTimeoutNs is dropped.
void send_rest(Server& server, std::size_t index, int64_t nowNs)
{
    Connection& c = server.places[index];
    bool progress = false;
    while (c.sent < c.answer.size()) {
        ssize_t n = send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sent += static_cast<std::size_t>(n);
            progress = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!c.sending) {
                c.sending = true;
                if (!watch(server, index, EPOLLOUT))
                    break;
                c.deadlineNs = nowNs + kSendTimeoutNs;
            } else if (progress) {
                c.deadlineNs = nowNs + kSendTimeoutNs;
            }
            return;
        }
        break;  // the peer is gone
    }
    close_place(server, c);
}

// Takes what arrived as the request: applies it and answers. Nothing arrived,
// or the fault for tests: the connection is closed without an answer.
void take_request(Server& server, std::size_t index, int64_t nowNs)
{
    Connection& c = server.places[index];
    if (c.received.empty() || take_close_fault(server, c.received)) {
        close_place(server, c);
        return;
    }
    try {
        if (c.received.size() > kMaxRequest)
            c.answer = "?request too long";
        else
            c.answer = handle_request(server, c.received);
    } catch (...) {
        close_place(server, c);  // out of memory: the peer sees the connection close
        return;
    }
    c.sent = 0;
    send_rest(server, index, nowNs);
}

// Reads what the peer has sent. The request is taken when the peer has closed
// its side (or the connection failed), when it is too long, or when it parses
// as a request and nothing more is queued; an unfinished one waits
// kCutRequestGraceNs for its rest.
void receive_more(Server& server, std::size_t index, int64_t nowNs)
{
    Connection& c = server.places[index];
    bool arrived = false;
    bool ended = false;
    for (;;) {
        ssize_t n = recv(c.fd, server.chunk.data(), server.chunk.size(), MSG_DONTWAIT);
        if (n > 0) {
            c.received.append(server.chunk.data(), static_cast<std::size_t>(n));
            arrived = true;
            if (c.received.size() > kMaxRequest) {
                ended = true;
                break;
            }
            // A read from a Unix stream socket gathers everything queued up to
            // its size, so a short one has emptied the queue.
            if (static_cast<std::size_t>(n) < server.chunk.size())
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        ended = true;
        break;
    }
    if (ended || (arrived && parse_request(c.received).kind != RequestKind::kInvalid)) {
        take_request(server, index, nowNs);
        return;
    }
    if (arrived)
        c.deadlineNs = nowNs + kCutRequestGraceNs;
    if (!c.watched && !watch(server, index, EPOLLIN))
        close_place(server, c);
}

// A place whose deadline has passed: a silent peer is dropped, an unfinished
// request is taken as it is, and a peer that reads no answer is dropped.
void expire(Server& server, int64_t nowNs)
{
    for (std::size_t i = 0; i < server.places.size(); ++i) {
        Connection& c = server.places[i];
        if (c.fd < 0 || c.deadlineNs > nowNs)
            continue;
        if (c.sending || c.received.empty())
            close_place(server, c);
        else
            take_request(server, i, nowNs);
    }
}

// Milliseconds until the nearest deadline (rounded up), -1 when none.
int next_timeout_ms(const Server& server, int64_t nowNs)
{
    int64_t nearest = -1;
    for (const Connection& c : server.places)
        if (c.fd >= 0 && (nearest < 0 || c.deadlineNs < nearest))
            nearest = c.deadlineNs;
    if (nearest < 0)
        return -1;
    if (nearest <= nowNs)
        return 0;
    return static_cast<int>((nearest - nowNs + kMsNs - 1) / kMsNs);
}

bool peer_is_trusted(const Server& server, int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && regbank_peer_allowed(cred.uid, server.ownUser);
}

// Tells a peer why it is not served; the text fits a fresh socket's buffer.
void refuse(int fd, const char* why)
{
    (void)send(fd, why, std::strlen(why), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)close(fd);
}

// Accepts every waiting peer. The request is often there already: it is read
// at once, and a peer answered so never enters the epoll set.
void accept_all(Server& server, int listenFd, int64_t nowNs)
{
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // none left (or out of descriptors: tried again at the next wake-up)
        }
        if (!peer_is_trusted(server, fd)) {
            refuse(fd, "?peer refused");
            continue;
        }
        if (server.serving >= kMaxConnections) {
            refuse(fd, "?busy");
            continue;
        }
        std::size_t index = 0;
        while (server.places[index].fd >= 0)
            ++index;
        Connection& c = server.places[index];
        c.fd = fd;
        c.deadlineNs = nowNs + kPeerTimeoutNs;
        ++server.serving;
        receive_more(server, index, nowNs);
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
    UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (epoll.get() < 0) {
        std::perror("regbank: epoll");
        return 1;
    }
    server.epollFd = epoll.get();
    server.ownUser = geteuid();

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
    UniqueFd listenFd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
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

    // Tags of the two descriptors that are not a place's.
    constexpr uint64_t kListenTag = kMaxConnections;
    constexpr uint64_t kSignalTag = kMaxConnections + 1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    bool watching = epoll_ctl(server.epollFd, EPOLL_CTL_ADD, listenFd.get(), &ev) == 0;
    ev.data.u64 = kSignalTag;
    watching = watching && epoll_ctl(server.epollFd, EPOLL_CTL_ADD, signalFd.get(), &ev) == 0;
    if (!watching)
        std::perror("regbank: epoll");

    std::array<epoll_event, kMaxConnections + 2> events{};
    while (watching) {
        int n = epoll_wait(server.epollFd, events.data(), static_cast<int>(events.size()),
                           next_timeout_ms(server, monotonic_ns()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("regbank: epoll_wait");
            break;
        }
        const int64_t nowNs = monotonic_ns();
        bool stop = false;
        bool accepting = false;
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
            if (tag == kSignalTag)
                stop = true;
            else if (tag == kListenTag)
                accepting = true;
            else if (server.places[tag].fd < 0)
                continue;  // closed earlier in this round
            else if (server.places[tag].sending)
                send_rest(server, tag, nowNs);
            else
                receive_more(server, tag, nowNs);
        }
        if (stop)
            break;
        expire(server, nowNs);
        // Last, so that no event of this round names a place taken anew.
        if (accepting)
            accept_all(server, listenFd.get(), nowNs);
    }

    // Stop: no new peers, and the connections still open are ended unanswered.
    listenFd.reset();
    for (Connection& c : server.places)
        if (c.fd >= 0)
            close_place(server, c);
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
