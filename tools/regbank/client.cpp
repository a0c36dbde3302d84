// Client mode of the regbank command: one register read or write, or a
// listing of a range, for people and scripts.
#include "tools/regbank/regbank.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon/daemon.h"
#include "registers/registers.h"

namespace {

// Checks the command line, turns it into request text and prints the server's answer. run_client
// matches the argument forms and hands the request to do_write, do_read or do_dump, which go
// through exchange for the socket work; the two reading paths then unwrap the answer with
// value_of. A nonzero status from a helper is passed up unchanged and becomes the exit status. The
// server takes one request per connection, so exchange connects anew for each call.
constexpr int kUsage = 1;
// No usable answer arrived, whereas kUsage also covers a request the server answered with
// "?reason". After a write was sent, this status does not tell whether it was applied.
constexpr int kUnreachable = 2;
constexpr int kTimeoutSeconds = 3;

void usage()
{
    std::fprintf(stderr,
                 "Usage: regbank serve [--journal FILE [--journal-times]] [--close-unanswered REQUEST]\n"
                 "       regbank -w VALUE -t N | -w TEXT -s N | -r -t N | -r -s N\n"
                 "       regbank dump -t FROM TO | dump -s FROM TO\n");
}


// One exchange: 0 with the whole answer, kUnreachable when there is none.
int exchange(const std::string& request, std::string* answer)
{
    std::string path = root_path(fixed::kRegbankSocket);
    UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        std::perror("regbank: socket");
        return kUnreachable;
    }
    // The limit holds for each blocking call, not for the whole exchange. It is set before connect
    // because on Linux the send time-out bounds that call too.
    timeval tv{kTimeoutSeconds, 0};
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!copy_text(addr.sun_path, sizeof addr.sun_path, path.c_str()) ||
        connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "regbank: cannot reach %s: %s\n", path.c_str(), errno_text(errno).c_str());
        return kUnreachable;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The peer's user is checked before the first request byte goes out, so a process of another
    // user that holds the socket path never sees the request.
    if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        !regbank_peer_allowed(cred.uid, geteuid())) {
        std::fprintf(stderr, "regbank: %s is served by another user; refused\n", path.c_str());
        return kUnreachable;
    }
    const char* data = request.data();
    std::size_t left = request.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error reported below; otherwise
        // SIGPIPE would end the process without a message. A send may take only part of the data,
        // hence the loop.
        ssize_t n = send(sock.get(), data, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "regbank: send: %s\n", errno_text(errno).c_str());
            return kUnreachable;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // Only the sending side closes: the answer can still be read, and the server's receive_more
    // sees the end of input and takes what arrived as the request.
    shutdown(sock.get(), SHUT_WR);  // the request is complete

    answer->clear();
    char buf[8192];
    // An answer has no length or terminator; the server closing the connection ends it. A time-out
    // shows up here as a read error, and what was read up to then is not used.
    for (;;) {
        ssize_t n = read(sock.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "regbank: no answer: %s\n", errno_text(errno).c_str());
            return kUnreachable;
        }
        if (n == 0)
            break;
        answer->append(buf, static_cast<std::size_t>(n));
    }
    // Success therefore guarantees at least one character, which do_write relies on when it looks
    // at answer[0].
    if (answer->empty()) {
        std::fprintf(stderr, "regbank: connection closed without an answer\n");
        return kUnreachable;
    }
    return 0;
}

// The value of a read answer, or an error status with its reason printed.
int value_of(const std::string& answer, std::string* value)
{
    // A value comes wrapped in one bracket on each side, so two characters are the minimum: "[42]"
    // gives "42" and "[]" gives an empty value. Only the outermost pair is cut, so brackets inside
    // a text survive.
    if (answer.size() < 2 || answer[0] == '?') {
        std::fprintf(stderr, "regbank: %s\n", answer.c_str());
        return kUsage;
    }
    *value = answer.substr(1, answer.size() - 2);
    return 0;
}

int do_write(const std::string& request)
{
    std::string answer;
    if (int rc = exchange(request, &answer))
        return rc;
    if (answer[0] == '?') {
        std::fprintf(stderr, "regbank: %s\n", answer.c_str());
        return kUsage;
    }
    return 0;
}

int do_read(const std::string& request)
{
    std::string answer, value;
    if (int rc = exchange(request, &answer))
        return rc;
    if (int rc = value_of(answer, &value))
        return rc;
    std::printf("%s\n", value.c_str());
    return 0;
}

int do_dump(bool strings, uint16_t from, uint16_t to)
{
    // The counter is wider than the register type: with to at 65535, a uint16_t would wrap to 0
    // and the loop would never end.
    for (uint32_t reg = from; reg <= to; ++reg) {
        std::string request = std::string(strings ? "-r -s " : "-r -t ") + std::to_string(reg);
        std::string answer, value;
        // Each register is a separate exchange, so a write by another client can fall between two
        // lines of one dump. The first failure ends the listing, with the earlier lines already
        // printed.
        if (int rc = exchange(request, &answer))
            return rc;
        if (int rc = value_of(answer, &value))
            return rc;
        std::printf("%u: %s\n", static_cast<unsigned>(reg), escape_line_breaks(value).c_str());
    }
    return 0;
}

bool is(const char* arg, const char* word)
{
    return std::strcmp(arg, word) == 0;
}

}  // namespace

int run_client(int argc, char** argv)
{
    uint16_t reg = 0, last = 0;
    int32_t value = 0;
    if (argc == 5 && is(argv[1], "-w") && is(argv[3], "-t")) {
        // The number is parsed only to check it; the request carries the text as typed. The
        // register is written out again from its parsed value, so "007" is sent as "7".
        if (!parse_int32(argv[2], &value) || !parse_register(argv[4], &reg))
            return usage(), kUsage;
        return do_write(std::string("-w ") + argv[2] + " -t " + std::to_string(reg));
    }
    if (argc == 5 && is(argv[1], "-w") && is(argv[3], "-s")) {
        // The 16 bytes leave room for what surrounds the text: "-w " takes 3, " -s " 4 and the
        // register at most 5, together 12. The whole request thus stays within kMaxRequest.
        if (!parse_register(argv[4], &reg) || std::strlen(argv[2]) > kMaxRequest - 16)
            return usage(), kUsage;
        return do_write(std::string("-w ") + argv[2] + " -s " + std::to_string(reg));
    }
    if (argc == 4 && is(argv[1], "-r") && (is(argv[2], "-t") || is(argv[2], "-s"))) {
        if (!parse_register(argv[3], &reg))
            return usage(), kUsage;
        return do_read(std::string("-r ") + argv[2] + " " + std::to_string(reg));
    }
    if (argc == 5 && is(argv[1], "dump") && (is(argv[2], "-t") || is(argv[2], "-s"))) {
        // Equal bounds are accepted and list a single register.
        if (!parse_register(argv[3], &reg) || !parse_register(argv[4], &last) || reg > last)
            return usage(), kUsage;
        return do_dump(is(argv[2], "-s"), reg, last);
    }
    usage();
    return kUsage;
}
