// The exchange with the register table tool over its Unix socket, and the
// batch operations every other subsystem uses to reach the registers.
#include "registers/registers.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

// regbankLock lives as long as the process: threads that term_proc does not
// stop (delayed alert mail, CSV manager) may still run a batch after
// regbank_term, and must not meet a destroyed lock.
std::mutex regbankLock;

// Shared buffers, used only under regbankLock. The message buffer holds
// regbankPath, a blank and the longest request.
char requestBuffer[kRegbankRequestSize];
char answerBuffer[1024];
char messageBuffer[sizeof regbankPath + 1 + kRegbankRequestSize];

std::atomic<int> timeoutMs{3000};

// Failed elements of the batches this thread ran (see regbank_thread_failures).
thread_local unsigned threadFailures = 0;


void set_timeouts(int fd)
{
    int ms = timeoutMs.load();
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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
    const uid_t self = geteuid();
    if (regbank_peer_allowed(cred.uid, self))
        return true;
    uid_t owner = 0;
    return regbank_command_owner(regbankPath, self, &owner) && cred.uid == owner;
}

bool send_all(int fd, const char* data, std::size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                errno = ETIMEDOUT;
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
    std::snprintf(messageBuffer, sizeof messageBuffer, "%s %s", regbankPath, request);
    errno = error;
    std::perror(messageBuffer);
}

// Formats one element; a request that does not fit is refused, never sent cut.
template <class Format>
bool prepare(Format format)
{
    if (format())
        return true;
    errno = EMSGSIZE;
    report_failure(requestBuffer);
    return false;
}

}  // namespace

void regbank_init()
{}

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
    UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return not_connected(errno);
    set_timeouts(sock.get());

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!copy_text(addr.sun_path, sizeof addr.sun_path, root_path(fixed::kRegbankSocket).c_str()))
        return not_connected(ENAMETOOLONG);
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return not_connected(errno == EAGAIN ? ETIMEDOUT : errno);
    if (!peer_is_trusted(sock.get()))
        return not_connected(EACCES);

    if (!send_all(sock.get(), request, std::strlen(request)))
        return -1;

    // One read is the whole answer; a stalled tool runs into the time-out.
    char received[2048] = {};
    ssize_t n;
    do {
        n = read(sock.get(), received, sizeof received - 1);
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
    copy_text(answer, sizeof answerBuffer, received);
    return 0;
}

void regbank_write_numbers(const int32_t* values, const uint16_t* registers, uint8_t count)
{
    std::scoped_lock lock(regbankLock);
    for (int i = 0; i < count; ++i) {
        if (!prepare([&] { return format_write_number(requestBuffer, sizeof requestBuffer, values[i], registers[i]); }))
            continue;
        if (regbank_request(requestBuffer, answerBuffer) != 0)
            report_failure(requestBuffer);
        else
            note_number_written(registers[i], values[i]);
    }
}

void regbank_write_strings(const char* const* texts, const uint16_t* registers, uint8_t count)
{
    // The copies of written texts are taken after the batch: regbankLock is
    // the innermost lock.
    uint32_t written = 0;
    {
        std::scoped_lock lock(regbankLock);
        for (int i = 0; i < count; ++i) {
            if (!prepare(
                    [&] { return format_write_string(requestBuffer, sizeof requestBuffer, texts[i], registers[i]); }))
                continue;
            if (regbank_request(requestBuffer, answerBuffer) != 0)
                report_failure(requestBuffer);
            else if (i < 32)
                written |= 1U << i;
        }
    }
    for (int i = 0; i < count && i < 32; ++i)
        if ((written & (1U << i)) != 0)
            note_string_written(registers[i], texts[i]);
}

void regbank_read_numbers(int32_t* values, const uint16_t* registers, uint8_t count)
{
    std::scoped_lock lock(regbankLock);
    for (int i = 0; i < count; ++i) {
        if (!prepare([&] { return format_read_number(requestBuffer, sizeof requestBuffer, registers[i]); }))
            continue;
        if (regbank_request(requestBuffer, answerBuffer) != 0)
            report_failure(requestBuffer);
        else
            values[i] = parse_number_answer(answerBuffer);
    }
}

void regbank_read_strings(char* buffer, const uint16_t* registers, uint8_t count, uint8_t width)
{
    std::scoped_lock lock(regbankLock);
    for (int i = 0; i < count; ++i) {
        if (!prepare([&] { return format_read_string(requestBuffer, sizeof requestBuffer, registers[i]); }))
            continue;
        if (regbank_request(requestBuffer, answerBuffer) != 0)
            report_failure(requestBuffer);
        else
            parse_string_answer(answerBuffer, buffer + static_cast<std::size_t>(i) * width, width);
    }
}
