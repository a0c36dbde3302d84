// Process-wide settings, the fixed paths under the root prefix, the system log
// and the start-up list of the daemon Tidewarden.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>
#include <syslog.h>

struct stat;

inline constexpr const char* kVersionText = "1.40";
inline constexpr const char* kDefaultDevice = "/dev/ttyUSB0";
inline constexpr const char* kDefaultRegbank = "/home/velk/bin/regbank";

// Written by main before any thread starts, read-only afterwards.
extern char devicePath[128];
extern char regbankPath[64];
extern uint8_t restartMode;

// Fixed paths of the system, as they stand on the controller. Compose them
// with root_path() so that tests and the demo run under TIDEWARDEN_ROOT.
namespace fixed {
inline constexpr const char* kAddinDir = "/tmp/addin";
inline constexpr const char* kFileDir = "/tmp/addin/file";
inline constexpr const char* kRecvInfo = "/tmp/addin/file/RecvInfo.txt";
inline constexpr const char* kOriginatorIds = "/tmp/addin/file/OriginatorID.txt";
inline constexpr const char* kMngTransmitter = "/tmp/addin/file/MngTransmitter.txt";
inline constexpr const char* kConditionName = "/tmp/addin/file/ConditionName.txt";
inline constexpr const char* kDelayAlertMail = "/tmp/addin/file/DelayAlertMail.txt";
inline constexpr const char* kLogFileMng = "/tmp/addin/file/LogFileMng.txt";
inline constexpr const char* kRegbankSocket = "/tmp/regbank.sock";
inline constexpr const char* kRegbankTable = "/tmp/regbank.table";
inline constexpr const char* kTmpStateLog = "/tmp/StateLog.csv";
inline constexpr const char* kSigsdDir = "/tmp/sigsd";
inline constexpr const char* kCsvDir = "/mnt/mmc/csv";
inline constexpr const char* kSdStateLog = "/mnt/mmc/csv/StateLog.csv";
inline constexpr const char* kStateLogBackupDir = "/mnt/mmc/csv/StateLog";
inline constexpr const char* kWritebackScript = "/tmp/addin/writeback_log.sh";
inline constexpr const char* kSwitchGraphScript = "/tmp/addin/switch_OpeGraph.sh";
inline constexpr const char* kSwitchGroupScript = "/tmp/addin/switch_OpeGraph2.sh";
inline constexpr const char* kMqttConf = "/etc/tidewarden/mqtt.conf";
inline constexpr const char* kMqttQueueDir = "/mnt/mmc/mqtt";
}  // namespace fixed

// The root prefix from TIDEWARDEN_ROOT ("" when unset), read at every call.
// The text of an errno value, safe to call from any thread (strerror is not).
std::string errno_text(int err);

std::string root_prefix();
// The root prefix followed by a fixed path.
std::string root_path(const char* fixedPath);
// A file of a slot's configuration directory: <root>/tmp/addin/file/NN/name,
// NN being slot + 1 in two digits.
std::string slot_path(int slot, const char* name);

// Copies text into a buffer of size bytes, always terminated; false when it
// did not fit (the buffer then holds the cut text).
bool copy_text(char* buffer, std::size_t size, const char* text);

// A number as atoi reads it (blanks, sign, digits), kept to its low 8 bits
// exactly, whatever its length and the width of long.
uint8_t decimal_low8(std::string_view text);

// A descriptor closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    [[nodiscard]] int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int get() const { return fd_; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Files in world-writable /tmp are opened for appending so that a planted
// symbolic link cannot redirect the write (O_NOFOLLOW) nor a FIFO stall the
// thread (O_NONBLOCK); made 0644 when missing, used only when fstat shows a
// regular file, whose status goes to st when given. Invalid when unusable.
UniqueFd open_append_file(const std::string& path, struct stat* st = nullptr);
// Appends text to such a file; a write that fails part-way is cut back, so
// no part of the text stays. False when not all of it was written.
bool append_text(int fd, const std::string& text);
// Both: opens, appends and closes.
bool append_to_file(const std::string& path, const std::string& text);

// A stdio file closed when it goes.
struct FileCloser {
    void operator()(std::FILE* f) const { (void)std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// A configuration file opened for reading where fopen(path, "r") would be:
// the text as last read, through one cache for the whole daemon that reads a
// file again only when inotify (or, where no watch can be made, a stat)
// shows it changed (config_file.cpp says how).
// False when the file cannot be read, or is no regular file (a FIFO, socket,
// device, directory or symbolic link is never opened).
class ConfigFile {
public:
    explicit ConfigFile(const std::string& path);
    explicit operator bool() const { return file_ != nullptr; }
    std::FILE* get() const { return file_.get(); }
    // The text read; the same object again while the file is unchanged. None
    // when the file is missing or was too large to keep (then read from get()).
    const std::shared_ptr<const std::string>& text() const { return text_; }

private:
    std::shared_ptr<const std::string> text_;
    UniqueFile file_;
};
// While one lives, the configuration files that its thread opens are taken
// as they were at its first use: inotify is drained then and not again at
// each further file (an analysis uses several). A change made before the
// moment began is seen; one made during it, at the next.
class ConfigMoment {
public:
    ConfigMoment();
    ~ConfigMoment();
    ConfigMoment(const ConfigMoment&) = delete;
    ConfigMoment& operator=(const ConfigMoment&) = delete;
};
// Files read by ConfigFile so far (cache misses); the bytes of text the cache
// holds (at most 4 MiB); how old a file's change time must be before a read
// checked by a stat is trusted, 3000 ms unless a test changes it; and whether
// the cache may use inotify (true unless a test forbids it: every path is then
// stat'ed at each use).
unsigned config_file_reads();
std::size_t config_file_cached_bytes();
void config_file_settle(int milliseconds);
void config_file_watch(bool allowed);

// System log: identity name, LOG_CONS|LOG_PID, LOG_USER; logs "start proc".
// With TIDEWARDEN_LOG_STDERR=1 every line is mirrored to standard error.
void open_log(const char* name);
// One line at LOG_INFO or LOG_ERR; the text is never used as a format.
void print_log(int priority, const char* text);
// Logs "end proc" and closes the system log.
void close_log();

// A path quoted for the system shell.
std::string shell_quote(const std::string& text);

// The owner of the regular file at path (absolute) when nobody but root, self
// and that owner can have put it there or change it: every directory on the
// way, every link resolved, is in those hands (trusted_path.cpp says how).
bool trusted_file_owner(const char* path, uid_t self, uid_t* owner);
// A script of /tmp/addin (a fixed path) that root may run: it and every
// directory above it belong to root or the daemon's user and nobody else can
// change them. A refused script is reported once until it is trusted again.
bool addin_script_trusted(const char* fixedPath);
// Runs such a script with its arguments by the system shell and waits for it,
// its exit status unexamined; false when it was not run.
bool run_addin_script(const char* fixedPath, const std::vector<std::string>& arguments = {});

// Blocks TERM and INT in the calling thread, and so in every thread it starts
// later, and starts a thread that waits for them, then runs teardown, closes
// the system log and ends the process with status 0. Call it before any other
// thread starts.
void watch_stop_signals(int (*teardown)());

// Line-buffers standard output so each diagnostic line leaves at once.
void line_buffer_stdout();

// While one lives, what the calling thread prints with out_printf is gathered
// and written to standard output in one piece when the outermost one ends: a
// telegram's lines cost one system call, and no other thread's text lands
// inside a line printed in parts. Keep it around work that never waits.
class StdoutBatch {
public:
    StdoutBatch();
    ~StdoutBatch();
    StdoutBatch(const StdoutBatch&) = delete;
    StdoutBatch& operator=(const StdoutBatch&) = delete;
};
// printf to standard output, or into the calling thread's batch when one lives.
int out_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The start-up and teardown lists of the daemon.
int init_proc();
int term_proc();
