// syslogsim: the system log of the controller for test runs, the benchmark and
// the demo: a private /dev without the console, a datagram socket at /dev/log
// that records every line, and a runner that puts a command inside.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace syslogsim {

// Moves the calling process (single-threaded, or the thread that will start
// everything else) into a mount namespace of its own whose /dev holds only
// null, zero, full, random, urandom, ptmx, pts, shm and the fd links: no
// console, no terminals, no /dev/log. Mounts of the machine propagate in,
// none of ours out. "" on success, else the step that failed and why.
std::string enter_private_dev();

// One message as a system log daemon receives it.
struct Message {
    int facility = -1;  // LOG_USER >> 3 is 1; -1 when the datagram had no "<PRI>"
    int severity = -1;  // LOG_INFO is 6, LOG_ERR 3
    std::string ident;
    long pid = -1;  // -1 without "[PID]"
    std::string text;
};

// Parses "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT" (the time stamp optional).
Message parse_message(std::string_view datagram);
// "user.info", "user.err", ...; "?" for a message without priority.
std::string priority_name(const Message& m);
// The line recorded for a message: "HH:MM:SS.mmm user.info Tidewarden[42]: start proc".
std::string record_line(const Message& m, std::string_view clock);

// A datagram socket bound at a path, receiving in a thread of its own until
// the object goes; every message is kept and, with a record file, appended to
// it as one line at once. It never removes a file it did not bind itself.
class Receiver {
public:
    Receiver(const std::string& path, const std::string& recordFile = "");
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::vector<Message> messages() const;

private:
    void run();

    std::string path_;
    std::string error_;
    int socket_ = -1;
    int wake_ = -1;  // eventfd that ends the thread
    int record_ = -1;
    uint64_t inode_ = 0;
    mutable std::mutex lock_;
    std::vector<Message> messages_;
    std::thread thread_;
};

}  // namespace syslogsim
