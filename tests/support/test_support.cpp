// Test support: temporary roots, our regbank server, captured output, built programs.
#include "support/test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Made before main, while the process has a single thread, so that every
// thread and child of the test shares the namespace (and sees the mounts a
// test makes, such as a small SD card).
const std::string privateDevError = syslogsim::enter_private_dev();

// Threads that a test leaves running (the CSV manager, the write-back) go on
// composing paths after its TempRoot is gone; give the whole process a root of
// its own so that nothing ever falls back to the real /tmp/addin or /mnt/mmc.
struct ProcessRoot {
    // Stays empty when TIDEWARDEN_ROOT was already set from outside; the destructor then removes
    // nothing.
    std::string dir;
    ProcessRoot()
    {
        if (std::getenv("TIDEWARDEN_ROOT") != nullptr)
            return;
        char tmpl[] = "/tmp/twproc.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        setenv("TIDEWARDEN_ROOT", dir.c_str(), 1);
    }
    ~ProcessRoot()
    {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};
ProcessRoot processRoot;
}  // namespace

namespace tw_test {

// The variable belongs to the whole process, so the newest TempRoot is the one in force. Nested
// roots must end in reverse order, because each puts back the value it found.
TempRoot::TempRoot()
{
    char tmpl[] = "/tmp/twroot.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    for (int i = 1; i <= 16; ++i) {
        char sub[32];
        std::snprintf(sub, sizeof sub, "/tmp/addin/file/%02d", i);
        fs::create_directories(dir_ + sub);
    }
    fs::create_directories(dir_ + "/mnt/mmc/csv/StateLog");
    fs::create_directories(dir_ + "/tmp/sigsd");
    if (const char* prev = std::getenv("TIDEWARDEN_ROOT")) {
        previous_ = prev;
        hadPrevious_ = true;
    }
    setenv("TIDEWARDEN_ROOT", dir_.c_str(), 1);
}

// The variable is put back before the directory goes, so that paths composed meanwhile do not lead
// into a tree being deleted. TW_KEEP_ROOT keeps the directory whatever its value, even an empty
// one.
TempRoot::~TempRoot()
{
    if (hadPrevious_)
        setenv("TIDEWARDEN_ROOT", previous_.c_str(), 1);
    else
        unsetenv("TIDEWARDEN_ROOT");
    std::error_code ec;
    if (std::getenv("TW_KEEP_ROOT") == nullptr)
        fs::remove_all(dir_, ec);
}

void TempRoot::write(const std::string& fixedPath, const std::string& content) const
{
    fs::create_directories(fs::path(path(fixedPath)).parent_path());
    std::ofstream out(path(fixedPath), std::ios::binary | std::ios::trunc);
    out << content;
}

// A missing file reads as an empty text, just like an empty file; exists() tells them apart.
std::string TempRoot::read(const std::string& fixedPath) const
{
    std::ifstream in(path(fixedPath), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool TempRoot::exists(const std::string& fixedPath) const
{
    struct stat st;
    return lstat(path(fixedPath).c_str(), &st) == 0;
}

std::string program(const std::string& name)
{
    const char* dir = std::getenv("TW_BINARY_DIR");
    std::string base = dir ? dir : TW_BINARY_DIR;
    return base + "/bin/" + name;
}

RegbankServer::RegbankServer(const std::string& journal, RegbankOptions options)
    : journal_(journal), options_(std::move(options))
{
    start();
}

RegbankServer::~RegbankServer()
{
    stop();
}

// Does nothing while a process is recorded in pid_, so a restart needs stop() first. It reports no
// result: a server that ends during the wait leaves pid_ at -1, while one that does not accept
// within 5 seconds stays recorded and is still ended by stop().
void RegbankServer::start()
{
    if (pid_ > 0)
        return;
    // The variable must be set here, since a string cannot be made from a null pointer;
    // processRoot sees to that before main.
    std::string sock = std::string(std::getenv("TIDEWARDEN_ROOT")) + "/tmp/regbank.sock";
    std::string prog = options_.command.empty() ? program("regbank") : options_.command;
    std::vector<std::string> args = {"regbank", "serve"};
    if (!journal_.empty())
        args.insert(args.end(), {"--journal", journal_});
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    // These pointers lead into the strings of args, so args must not change from here to execv.
    // Building the list before the fork leaves the child little to do but change user and exec.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The same number serves as user and group.
        const uid_t user = options_.user;
        if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
            _exit(126);
        execv(prog.c_str(), argv.data());
        // Reached only when execv fails. _exit rather than exit, because exit would run the static
        // destructors in the child, and the one of processRoot would delete the parent's
        // directory.
        _exit(127);
    }
    // Ready when the socket accepts a connection (the file appears at bind,
    // a moment before listen); give up early when the server has ended.
    bool exited = false;
    wait_until(
        [&] {
            int status = 0;
            // With WNOHANG this gives 0 while the server runs. Once it gives the pid, the child is
            // reaped and the number may be used again by the system, so pid_ is reset below and
            // stop() cannot signal a stranger.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                return true;
            }
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
            bool up = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            return up;
        },
        5000);
    if (exited)
        pid_ = -1;
}

// Waits without a time limit for the server to end, so after it a new start() does not meet the
// old process.
void RegbankServer::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Output that does not begin with a number, such as none at all from a failed client, gives 0.
int32_t RegbankServer::number(uint16_t reg) const
{
    std::string out = run(program("regbank") + " -r -t " + std::to_string(reg));
    return static_cast<int32_t>(std::strtol(out.c_str(), nullptr, 10));
}

std::string RegbankServer::text(uint16_t reg) const
{
    std::string out = run(program("regbank") + " -r -s " + std::to_string(reg));
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The first ": " splits a line, so a value may contain the separator itself: "12: a: b" gives
// register 12 the text "a: b". Lines without it are skipped.
RegbankServer::Dump RegbankServer::dump(uint16_t from, uint16_t to) const
{
    Dump d;
    const std::string range = std::to_string(from) + " " + std::to_string(to);
    for (bool strings : {false, true}) {
        std::istringstream lines(run(program("regbank") + (strings ? " dump -s " : " dump -t ") + range));
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t colon = line.find(": ");
            if (colon == std::string::npos)
                continue;
            const auto reg = static_cast<uint16_t>(std::strtoul(line.c_str(), nullptr, 10));
            const std::string value = line.substr(colon + 2);
            if (strings)
                d.texts[reg] = value;
            else
                d.numbers[reg] = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
        }
    }
    return d;
}

// Without a private /dev no receiver is made and receiver_ stays null; messages() therefore asks
// ok() before it uses the pointer.
SystemLog::SystemLog()
{
    if (!privateDevError.empty()) {
        why_ = "no private /dev for the system log (" + privateDevError +
               "); the whole-system tests need root and mount namespaces";
        return;
    }
    receiver_ = std::make_unique<syslogsim::Receiver>("/dev/log");
    if (!receiver_->ok())
        why_ = receiver_->error();
}

std::vector<syslogsim::Message> SystemLog::messages() const
{
    return ok() ? receiver_->messages() : std::vector<syslogsim::Message>{};
}

std::string SystemLog::texts(const std::string& ident) const
{
    std::string text;
    for (const syslogsim::Message& m : messages())
        if (m.ident == ident)
            text += m.text + "\n";
    return text;
}

int SystemLog::count(const std::string& text, int severity, const std::string& ident) const
{
    int n = 0;
    for (const syslogsim::Message& m : messages())
        n += m.ident == ident && m.text == text && (severity < 0 || m.severity == severity);
    return n;
}

// Every call sends a new number, so the marker of an earlier call cannot satisfy this one. The
// marker has an identity of its own and stays out of texts() and count() for the default identity.
bool SystemLog::sync(int timeoutMs)
{
    if (!ok())
        return false;
    const std::string mark = std::to_string(++marks_);
    const std::string datagram = "<15>syslog-sync: " + mark;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/dev/log");
    bool sent = fd >= 0 && sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                                  sizeof addr) == static_cast<ssize_t>(datagram.size());
    if (fd >= 0)
        close(fd);
    return sent && wait_until([&] { return count(mark, -1, "syslog-sync") > 0; }, timeoutMs);
}

// The status is the exit code, or -1 when the shell did not exit normally; when popen fails, it is
// left untouched.
std::string run(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    int st = pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Redirects descriptor 1 itself, not just the stdio stream, so direct writes and the output of
// child processes are caught too.
CaptureStdout::CaptureStdout()
{
    char tmpl[] = "/tmp/twout.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    file_ = tmpl;
    // Text buffered earlier must leave for the old output first, or it would turn up in the
    // capture.
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
    active_ = true;
}

CaptureStdout::~CaptureStdout()
{
    if (active_)
        take();
    unlink(file_.c_str());
}

std::string CaptureStdout::take()
{
    if (!active_)
        return {};
    // Flushed while descriptor 1 is still the file; after the dup2 the rest of the text would go
    // to the real output.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    active_ = false;
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

StdoutWrites::StdoutWrites()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::runtime_error("socketpair failed");
    std::fflush(stdout);
    // stdio buffers fully when the output is not a terminal, which would merge several lines into
    // one write. The mode remains in force after take().
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    saved_ = dup(1);
    dup2(sv[0], 1);
    close(sv[0]);
    reader_ = sv[1];
}

StdoutWrites::~StdoutWrites()
{
    take();
}

std::vector<std::string> StdoutWrites::take()
{
    std::vector<std::string> writes;
    if (reader_ < 0)
        return writes;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    // A packet socket cuts off what does not fit the buffer, so a single write is kept up to 65536
    // bytes.
    std::vector<char> buf(1 << 16);
    ssize_t n;
    // MSG_DONTWAIT ends the loop at an empty queue even if a child still holds the writing end and
    // no end of file comes.
    while ((n = recv(reader_, buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
        writes.emplace_back(buf.data(), static_cast<std::size_t>(n));
    close(reader_);
    reader_ = -1;
    return writes;
}

// Everything that is not a hex digit is dropped, and so is an odd last digit. A "0x" prefix would
// shift the pairs: "0x55" leaves the digits 055 and gives the single byte 05.
std::vector<uint8_t> hex_bytes(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A final line feed adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace tw_test
