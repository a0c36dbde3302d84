// The system log receiver: messages parsed from syslog datagrams, kept in
// memory and recorded one line each, as a system log daemon would.
#include "tools/syslogsim/syslogsim.h"

#include "daemon/daemon.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace syslogsim {

namespace {

constexpr const char* kSeverities[8] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
constexpr const char* kFacilities[24] = {"kern",   "user",   "mail",   "daemon", "auth",     "syslog",
                                         "lpr",    "news",   "uucp",   "cron",   "authpriv", "ftp",
                                         "ntp",    "audit",  "alert",  "clock",  "local0",   "local1",
                                         "local2", "local3", "local4", "local5", "local6",   "local7"};

// Used in place of isdigit, so the result doesn't depend on the locale and a negative char is
// simply not a digit.
bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// "Mmm dd hh:mm:ss " as glibc puts it after the priority (RFC 3164).
bool is_time_stamp(std::string_view s)
{
    // The view needn't be NUL-terminated, so the length check must come before the fixed indexes
    // below, which reach p[15].
    if (s.size() < 16)
        return false;
    const char* p = s.data();
    // Only the shape is tested, so "Foo 99 99:99:99 " passes too. A day below ten may be padded
    // with a space, as in "Jan  2 03:04:05 ".
    return std::isupper(static_cast<unsigned char>(p[0])) && std::islower(static_cast<unsigned char>(p[1])) &&
           std::islower(static_cast<unsigned char>(p[2])) && p[3] == ' ' && (p[4] == ' ' || digit(p[4])) &&
           digit(p[5]) && p[6] == ' ' && digit(p[7]) && digit(p[8]) && p[9] == ':' && digit(p[10]) && digit(p[11]) &&
           p[12] == ':' && digit(p[13]) && digit(p[14]) && p[15] == ' ';
}

std::string local_clock()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
    return text;
}

}  // namespace

// Works by cutting pieces off the front of the view: priority, time stamp, then ident and pid. A
// piece that doesn't match is left in place and its field keeps its default, so no input is
// rejected. "<14>Jan  2 03:04:05 app[42]: start" gives facility 1, severity 6, ident "app", pid 42
// and text "start".
Message parse_message(std::string_view d)
{
    Message m;
    // Trailing terminators would otherwise show up as "#000" or "#012" at the end of the recorded
    // line.
    while (!d.empty() && (d.back() == '\0' || d.back() == '\n'))
        d.remove_suffix(1);
    if (d.size() >= 3 && d[0] == '<') {
        std::size_t i = 1;
        int pri = 0;
        // At most four digits are read, which bounds pri at 9999. The facility can therefore lie
        // beyond the name table, and priority_name has to allow for that.
        while (i < d.size() && i < 5 && digit(d[i]))
            pri = pri * 10 + (d[i++] - '0');
        if (i > 1 && i < d.size() && d[i] == '>') {
            m.facility = pri >> 3;
            m.severity = pri & 7;
            d.remove_prefix(i + 1);
        }
    }
    if (is_time_stamp(d))
        d.remove_prefix(16);
    // The first colon followed by a space splits the message, so later ones stay in the text.
    // Without one, everything left is text and ident stays empty.
    std::size_t colon = d.find(": ");
    if (colon == std::string_view::npos) {
        m.text = d;
        return m;
    }
    std::string_view head = d.substr(0, colon);
    m.text = d.substr(colon + 2);
    std::size_t open = head.rfind('[');
    // The last test demands at least one character between the brackets: "a[1]" passes with 1 + 2
    // < 4, "a[]" fails with 3 < 3 and keeps its brackets in ident.
    if (open != std::string_view::npos && head.back() == ']' && open + 2 < head.size()) {
        long pid = 0;
        bool number = true;
        for (char c : head.substr(open + 1, head.size() - open - 2)) {
            number = number && digit(c);
            pid = pid * 10 + (c - '0');
        }
        // With a non-digit between the brackets the computed value is meaningless and is dropped;
        // the brackets then remain part of ident.
        if (number) {
            m.pid = pid;
            head = head.substr(0, open);
        }
    }
    m.ident = head;
    return m;
}

std::string priority_name(const Message& m)
{
    if (m.facility < 0)
        return "?";
    // A facility outside the table is written as its number, for example "30.info".
    std::string name = m.facility < 24 ? kFacilities[m.facility] : std::to_string(m.facility);
    return name + "." + kSeverities[m.severity & 7];
}

std::string record_line(const Message& m, std::string_view clock)
{
    std::string line(clock);
    // Appended piece by piece: "literal" + std::string makes GCC 12 warn falsely at -O3.
    line += ' ';
    line += priority_name(m);
    line += ' ';
    line += m.ident;
    if (m.pid >= 0) {
        line += '[';
        line += std::to_string(m.pid);
        line += ']';
    }
    line += ": ";
    // One line per message: control characters as "#" and three octal digits, as rsyslog writes them.
    for (char c : m.text) {
        // The cast matters where char is signed: bytes of UTF-8 text would be negative there and
        // count as control characters. A newline inside the text becomes "#012".
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "#%03o", static_cast<unsigned>(static_cast<unsigned char>(c)));
            line += esc;
        } else {
            line += c;
        }
    }
    return line;
}

// Failures are reported through error_, not thrown, so the destructor still runs after an early
// return and releases whatever was opened by then.
Receiver::Receiver(const std::string& path, const std::string& recordFile) : path_(path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A length equal to sun_path is refused as well, because the copy below includes the
    // terminating NUL.
    if (path.size() >= sizeof addr.sun_path) {
        error_ = "socket path too long: " + path;
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (socket_ < 0 || wake_ < 0) {
        error_ = std::string("socket: ") + errno_text(errno);
        return;
    }
    // An existing file stays: bind fails on it and the caller is told.
    if (bind(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error_ = "bind " + path + ": " + errno_text(errno);
        return;
    }
    // The inode identifies the socket file for the destructor. If stat fails it stays 0 and the
    // file isn't removed later.
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        inode_ = st.st_ino;
    (void)chmod(path.c_str(), 0666);  // any user may log, as with a system log daemon; root logs anyway
    if (!recordFile.empty()) {
        record_ = open(recordFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (record_ < 0) {
            error_ = "open " + recordFile + ": " + errno_text(errno);
            return;
        }
    }
    // Started last, since run() reads the descriptors without a lock and relies on them not
    // changing while it runs.
    thread_ = std::thread(&Receiver::run, this);
}

Receiver::~Receiver()
{
    // The thread exists only if the constructor got to its end. It must be joined before the
    // descriptors are closed, as it uses them until it returns.
    if (thread_.joinable()) {
        uint64_t one = 1;
        ssize_t n = write(wake_, &one, sizeof one);
        (void)n;
        thread_.join();
    }
    struct stat st;
    // The path may have been replaced meanwhile, so it is unlinked only if it is still a socket
    // with the remembered inode. lstat keeps a symbolic link from being followed.
    if (inode_ != 0 && lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_)
        (void)unlink(path_.c_str());  // at the end; a socket left behind is replaced by the next bind
    for (int fd : {socket_, wake_, record_})
        if (fd >= 0)
            (void)close(fd);
}

// Returns a copy taken under the lock, so callers can go through it while the thread keeps
// appending.
std::vector<Message> Receiver::messages() const
{
    std::scoped_lock lock(lock_);
    return messages_;
}

void Receiver::run()
{
    std::vector<char> buffer(65536);
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // After EINTR both revents are still 0, so the pass just drains the socket and polls
        // again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // Read before draining, so whatever was queued when the wake-up came is still received
        // before the thread returns.
        const bool stopping = (fds[1].revents & POLLIN) != 0;
        // Everything queued is taken, also when stopping: the lines a command
        // logged just before it ended belong to its record.
        for (;;) {
            // The socket itself is blocking; MSG_DONTWAIT makes an empty queue end the inner loop
            // with an error. An empty datagram gives 0 and still counts as a message.
            ssize_t n = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            Message m = parse_message(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            if (record_ >= 0) {
                std::string line = record_line(m, local_clock()) + "\n";
                std::size_t done = 0;
                // write may take only part of the line, so the rest is retried. On an error the
                // rest of the line is given up, but the message is still kept in memory.
                while (done < line.size()) {
                    ssize_t w = write(record_, line.data() + done, line.size() - done);
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0)
                        break;
                    done += static_cast<std::size_t>(w);
                }
            }
            // Locked only for the append, so file writes never hold up messages(). A message
            // becomes visible there only after its line was handed to the record file.
            std::scoped_lock lock(lock_);
            messages_.push_back(std::move(m));
        }
        if (stopping)
            return;
    }
}

}  // namespace syslogsim
