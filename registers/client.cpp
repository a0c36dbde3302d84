// The exchange with the register table tool over its Unix socket, and the
// batch operations every other subsystem uses to reach the registers.
#include "registers/registers.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

// Every exchange has its buffers on its caller's stack, so the slots'
// exchanges run side by side. A batch of several elements still reaches the
// tool back to back: it holds batchLock alone, while a single request only
// shares it (no request waits for another, only for such a batch: the start-up
// values, a slot's reset, a table load). The lock lives as long as the process:
// threads that term_proc does not stop (delayed alert mail, CSV manager) may
// still run a batch after regbank_term, and must not meet a destroyed lock.
std::shared_mutex batchLock;

// The message of a failure line holds regbankPath, a blank and the longest request.
using MessageBuffer = char[sizeof regbankPath + 1 + kRegbankRequestSize];
using RequestBuffer = char[kRegbankRequestSize];
constexpr std::size_t kAnswerSize = 1024;

std::atomic<int> timeoutMs{3000};

// Failed elements of the batches this thread ran (see regbank_thread_failures).
thread_local unsigned threadFailures = 0;

// The daemon's user does not change while it runs: asked once, not per exchange.
uid_t self_uid()
{
    static const uid_t self = geteuid();
    return self;
}

// Nothing was sent: say so and keep errno for the failure line.
int not_connected(int error)
{
    std::printf("Not connect\n");
    errno = error;
    return -1;
}

// The socket sits in world-writable /tmp: talk only to a tool run by root,
// by us, or by the owner of the regbank command (-x), where the controller
// runs its table tool as a user of its own. The owner is looked up at each
// exchange, so a command installed or handed over later counts at once; while
// the -x file is missing nobody else is trusted, as before.
bool peer_is_trusted(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    const uid_t self = self_uid();
    if (regbank_peer_allowed(cred.uid, self))
        return true;
    uid_t owner = 0;
    return regbank_command_owner(regbankPath, self, &owner) && cred.uid == owner;
}

// The socket is non-blocking, so no time-out needs setting on it: each wait
// is one poll with the time-out. 0 ready, -1 with errno (ETIMEDOUT).
int wait_for(int fd, short events)
{
    pollfd p{fd, events, 0};
    int n;
    do {
        n = poll(&p, 1, timeoutMs.load());
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        errno = ETIMEDOUT;
    return n > 0 ? 0 : -1;
}

// A tool whose queue of connections is full refuses a non-blocking connect at
// once; only then does the connect block, with a send time-out, so that it
// waits for room as long as an exchange may wait.
int connect_to(int fd, const sockaddr_un& addr)
{
    const auto* to = reinterpret_cast<const sockaddr*>(&addr);
    if (connect(fd, to, sizeof addr) == 0)
        return 0;
    if (errno != EAGAIN)
        return -1;
    const int ms = timeoutMs.load();
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    if (fcntl(fd, F_SETFL, 0) != 0 || setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return -1;
    if (connect(fd, to, sizeof addr) != 0) {
        if (errno == EAGAIN)
            errno = ETIMEDOUT;
        return -1;
    }
    return fcntl(fd, F_SETFL, O_NONBLOCK);
}

bool send_all(int fd, const char* data, std::size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The tool's side is full: wait for room as long as an exchange may.
                if (wait_for(fd, POLLOUT) != 0)
                    return false;
                continue;
            }
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// The failure line of one element, in the way of perror.
void report_failure(const char* request)
{
    int error = errno;
    ++threadFailures;
    MessageBuffer message;
    std::snprintf(message, sizeof message, "%s %s", regbankPath, request);
    errno = error;
    std::perror(message);
}

// Formats one element; a request that does not fit is refused, never sent cut.
template <class Format>
bool prepare(RequestBuffer& request, Format format)
{
    if (format(request, sizeof request))
        return true;
    errno = EMSGSIZE;
    report_failure(request);
    return false;
}

// One element: 0 when an answer arrived, -1 (reported) otherwise.
int exchange(const char* request, char* answer)
{
    if (regbank_request(request, answer) == 0)
        return 0;
    report_failure(request);
    return -1;
}

// A batch of several elements holds the tool alone; one element shares it.
class BatchHold {
public:
    explicit BatchHold(uint8_t count)
    {
        if (count > 1)
            exclusive_ = std::unique_lock(batchLock);
        else
            shared_ = std::shared_lock(batchLock);
    }

private:
    std::unique_lock<std::shared_mutex> exclusive_;
    std::shared_lock<std::shared_mutex> shared_;
};

}  // namespace

void regbank_init()
{
    self_uid();
}

void regbank_term()
{}

unsigned regbank_thread_failures()
{
    return threadFailures;
}

void regbank_set_timeout(int milliseconds)
{
    timeoutMs.store(milliseconds > 0 ? milliseconds : 1);
}

int regbank_request(const char* request, char* answer)
{
    UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0)
        return not_connected(errno);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!copy_text(addr.sun_path, sizeof addr.sun_path, root_path(fixed::kRegbankSocket).c_str()))
        return not_connected(ENAMETOOLONG);
    if (connect_to(sock.get(), addr) != 0)
        return not_connected(errno);
    if (!peer_is_trusted(sock.get()))
        return not_connected(EACCES);

    if (!send_all(sock.get(), request, std::strlen(request)))
        return -1;

    // One read is the whole answer; a stalled tool runs into the time-out.
    if (wait_for(sock.get(), POLLIN) != 0)
        return -1;
    ssize_t n;
    do {
        n = read(sock.get(), answer, kAnswerSize - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            errno = ETIMEDOUT;
        return -1;
    }
    if (n == 0) {
        // Closed without a byte: no answer, so nothing stale is parsed.
        errno = ENODATA;
        return -1;
    }
    answer[n] = '\0';
    return 0;
}

void regbank_write_numbers(const int32_t* values, const uint16_t* registers, uint8_t count)
{
    BatchHold hold(count);
    RequestBuffer request;
    char answer[kAnswerSize];
    for (int i = 0; i < count; ++i) {
        if (prepare(request,
                    [&](char* b, std::size_t n) { return format_write_number(b, n, values[i], registers[i]); }) &&
            exchange(request, answer) == 0)
            note_number_written(registers[i], values[i]);
    }
}

void regbank_write_strings(const char* const* texts, const uint16_t* registers, uint8_t count)
{
    BatchHold hold(count);
    RequestBuffer request;
    char answer[kAnswerSize];
    for (int i = 0; i < count; ++i) {
        if (prepare(request,
                    [&](char* b, std::size_t n) { return format_write_string(b, n, texts[i], registers[i]); }) &&
            exchange(request, answer) == 0)
            note_string_written(registers[i], texts[i]);
    }
}

void regbank_read_numbers(int32_t* values, const uint16_t* registers, uint8_t count)
{
    BatchHold hold(count);
    RequestBuffer request;
    char answer[kAnswerSize];
    for (int i = 0; i < count; ++i) {
        if (prepare(request, [&](char* b, std::size_t n) { return format_read_number(b, n, registers[i]); }) &&
            exchange(request, answer) == 0)
            values[i] = parse_number_answer(answer);
    }
}

void regbank_read_strings(char* buffer, const uint16_t* registers, uint8_t count, uint8_t width)
{
    BatchHold hold(count);
    RequestBuffer request;
    char answer[kAnswerSize];
    for (int i = 0; i < count; ++i) {
        if (prepare(request, [&](char* b, std::size_t n) { return format_read_string(b, n, registers[i]); }) &&
            exchange(request, answer) == 0)
            parse_string_answer(answer, buffer + static_cast<std::size_t>(i) * width, width);
    }
}
