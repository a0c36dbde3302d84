// Test support: temporary roots, our regbank server, captured output, built programs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tools/syslogsim/syslogsim.h"

namespace tw_test {

// A temporary directory used as TIDEWARDEN_ROOT for the life of the object,
// with the directories of the controller made: /tmp/addin/file/01..16,
// /mnt/mmc/csv/StateLog and /tmp/sigsd.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& dir() const { return dir_; }
    // The path of a fixed path (such as "/tmp/addin/file/X") under this root.
    std::string path(const std::string& fixedPath) const { return dir_ + fixedPath; }
    void write(const std::string& fixedPath, const std::string& content) const;
    std::string read(const std::string& fixedPath) const;
    bool exists(const std::string& fixedPath) const;

private:
    std::string dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// Path of a built program (Tidewarden, regbank, donglesim, dongleprobe, dirwatch).
std::string program(const std::string& name);

// How RegbankServer starts our regbank server.
struct RegbankOptions {
    std::vector<std::string> args;  // further options of "regbank serve"
    uid_t user = 0;                 // run as this user and group when not 0
    std::string command;            // the regbank program; the built one when empty
};

// Our regbank server, started in the current root (TIDEWARDEN_ROOT) and
// stopped when the object goes. With a journal, each write request it
// receives is appended to that file as one line.
class RegbankServer {
public:
    explicit RegbankServer(const std::string& journal = "", RegbankOptions options = {});
    ~RegbankServer();
    RegbankServer(const RegbankServer&) = delete;
    RegbankServer& operator=(const RegbankServer&) = delete;
    void stop();
    void start();
    int32_t number(uint16_t reg) const;  // through the regbank client command
    std::string text(uint16_t reg) const;
    // Registers from..to as numbers and as texts, in two client runs
    // (regbank dump) rather than one per register: a comparison of every
    // slot stays quick on a loaded machine.
    struct Dump {
        std::map<uint16_t, int32_t> numbers;
        std::map<uint16_t, std::string> texts;
    };
    Dump dump(uint16_t from, uint16_t to) const;

private:
    std::string journal_;
    RegbankOptions options_;
    pid_t pid_ = -1;
};

// The system log of what a test starts, as on the controller: a receiver at
// /dev/log of the private /dev that every test process makes for itself at
// start (no console in it, the machine's /dev untouched). ok() is false, with
// why(), where the process could not make one (not root, no namespaces): a
// test must not start the daemon then.
class SystemLog {
public:
    SystemLog();
    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    std::vector<syslogsim::Message> messages() const;
    // The texts of one identity's messages, each followed by a line feed.
    std::string texts(const std::string& ident = "Tidewarden") const;
    // Messages of the identity whose text is exactly text, at the severity
    // given (LOG_INFO, LOG_ERR) or at any when it is -1.
    int count(const std::string& text, int severity = -1, const std::string& ident = "Tidewarden") const;
    // Waits until every line sent before this call has been received (a
    // marker line of the test's own passes through the same queue).
    bool sync(int timeoutMs = 10000);

private:
    std::string why_;
    std::unique_ptr<syslogsim::Receiver> receiver_;
    int marks_ = 0;
};

// Runs a shell command; its standard output (and error, when asked) as text.
std::string run(const std::string& command, int* status = nullptr);

// Captures what this process writes to standard output (fd 1) meanwhile.
class CaptureStdout {
public:
    CaptureStdout();
    ~CaptureStdout();
    std::string take();  // stops capturing and returns the text

private:
    int saved_ = -1;
    std::string file_;
    bool active_ = false;
};

// Captures standard output write by write (a packet socket keeps each write
// apart), standard output line-buffered as in the daemon.
class StdoutWrites {
public:
    StdoutWrites();
    ~StdoutWrites();
    std::vector<std::string> take();  // stops capturing; one text per write

private:
    int saved_ = -1;
    int reader_ = -1;
};

// Waits up to timeoutMs for pred to hold, polling; returns pred's last value.
template <class Pred>
bool wait_until(Pred pred, int timeoutMs);

// Hex text ("55 00 01 ...", blanks ignored) to bytes.
std::vector<uint8_t> hex_bytes(const std::string& hex);

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace tw_test

#include <chrono>
#include <thread>
template <class Pred>
bool tw_test::wait_until(Pred pred, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}
