// The state log's files: records appended to /tmp/StateLog.csv, handed to the
// SD log by the write-back script once a minute, the weekly backup of the SD
// log, and the per-slot measurement files in /tmp/sigsd.
//
// The write-back: a sync of the SD card can take seconds, and no analysis may
// wait for it. So the records are handed over under stateLogLock in a moment
// (the temporary file renamed to the hand-over file beside the script, or
// copied onto one the script has not yet taken), and the script appends the
// hand-over file to the SD log, syncs and removes it while new records begin
// a new temporary file. writebackLock keeps one write-back at a time; it is
// taken before stateLogLock, never while it is held. Records keep their order:
// the hand-over file, then records kept in memory, then the temporary file.
// A stop or a crash mid-write-back leaves the hand-over file, which the next
// write-back (or the next start) hands over before anything newer.
//
// The daemon runs as root and /tmp is world-writable: every file written
// there is opened with O_NOFOLLOW (the measurement files through a directory
// descriptor opened without following a link), and a fixed path is removed
// only when lstat shows a regular file.
//
// A local user who makes /tmp/StateLog.csv or /tmp/sigsd before the daemon
// would read every record, and could add lines that the root-run write-back
// copies to the SD log. So both are used only when they are the daemon's own:
// its user's, of the right type, writable by nobody else (the directory, made
// 0775, also by the daemon's group) and the file with a single link. Anything
// else is reported (once in the system log) and replaced: the exact entry is
// unlinked, a directory renamed aside, by *at calls under the opened /tmp.
// When the name cannot be made the daemon's own (every aside name taken), the
// records are kept in memory for the write-back, and that is said once. A
// file of the daemon's own that stops being its own while held (a second
// link, a mode others may write through) has its records kept the same way
// before it is replaced.
#include "csvlog/statelog/statelog.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "csvlog/opegraph/opegraph.h"
#include "daemon/daemon.h"

namespace {

constexpr uint8_t kMaxBackups = 4;
// Records kept in memory while /tmp/StateLog.csv cannot be the daemon's own or
// the write-back cannot run: many minutes at the line's full rate.
constexpr std::size_t kMaxKeptBytes = 8u << 20;
// Names tried for the backups of one date; the pruning leaves far fewer.
constexpr int kMaxBackupsOfADate = 99;

std::mutex writebackLock;  // one write-back at a time; taken before stateLogLock
std::mutex stateLogLock;
std::optional<std::tm> lastStateLogTime;  // guarded by stateLogLock
std::atomic<bool> writebackStarted{false};

// Records that precede the temporary file's (guarded by stateLogLock): kept
// from a file that stopped being the daemon's own, or while none can be.
std::string keptRecords;
bool keptFullReported = false;
// A weekly switch waiting for its write-back: the date of the last record
// before it, and how much of keptRecords belongs before it.
std::optional<std::tm> pendingSwitch;
std::size_t switchKeptBytes = 0;


// Makes a directory with mode 0775 when it is missing. mkdir never follows a
// link at the last component, so a planted link stays a link (and unused).
void make_directory(const std::string& path)
{
    if (mkdir(path.c_str(), 0775) != 0)
        return;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0)
        (void)fchmod(fd.get(), 0775);  // the process umask may have narrowed it
}

// --- Entries of the daemon's own in /tmp -----------------------------------
enum class Kind { file, directory };

bool is_own(const struct stat& st, Kind kind)
{
    static const uid_t uid = geteuid();
    static const gid_t gid = getegid();
    if (st.st_uid != uid)
        return false;
    if (kind == Kind::directory)
        return S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == gid);
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Which entry, whether the system log has been told about it, and the
// descriptor kept from its last use with its device and inode (under
// stateLogLock, /tmp/sigsd's under sigsdLock; never closed at the exit, while
// other threads may run).
struct TmpEntry {
    const char* fixedPath;
    Kind kind;
    std::atomic<bool> reported{false};
    bool stuck = false;  // the name could not be replaced, and that was said
    int kept = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t written = 0;        // bytes of records in the kept file
    unsigned generation = 0;  // counts the descriptors kept
};
TmpEntry tmpLogEntry{fixed::kTmpStateLog, Kind::file};
TmpEntry sigsdEntry{fixed::kSigsdDir, Kind::directory};  // under sigsdLock

// The measurement files: each slot's kept open while it stays in the
// directory it was opened in (opened, read, written and closed at every
// record under the state log's lock, it made the slots' workers queue there).
// sigsdLock guards the directory's entry; a slot's lock its file, so that
// the slots' records do not wait for each other's files.
std::mutex sigsdLock;
struct MeasFile {
    std::mutex lock;
    int fd = -1;
    unsigned generation = 0;  // of the directory's descriptor it was opened in
};
std::array<MeasFile, 16> measFiles;

// Takes the entry, whatever it is, out of its directory: a file, link or FIFO
// is unlinked, a directory renamed aside with its contents untouched. The
// opened directory is returned for making the entry anew; invalid when the
// name stays taken.
UniqueFd remove_foreign(TmpEntry& entry)
{
    std::string path = root_path(entry.fixedPath);
    std::string::size_type slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    UniqueFd dir(::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool gone = false;
    if (dir.get() >= 0) {
        gone = unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT;
        const bool directory = !gone && errno == EISDIR;
        for (int n = 1; directory && !gone && n <= 99; ++n) {
            std::string aside = name + ".foreign-" + std::to_string(n);
            gone = renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) == 0;
            if (!gone && errno != EEXIST)
                break;
        }
    }
    if (!gone) {
        // Said once until the name is the daemon's own again, not at every record.
        if (!entry.stuck) {
            entry.stuck = true;
            std::printf("foreign %s cannot be replaced\n", path.c_str());
            const char* meaning = entry.kind == Kind::file ? ": records kept for the write-back" : "";
            print_log(LOG_ERR, (path + " is not the daemon's own and cannot be replaced" + meaning).c_str());
        }
        return UniqueFd();
    }
    entry.stuck = false;
    std::printf("foreign %s replaced\n", path.c_str());
    if (!entry.reported.exchange(true))
        print_log(LOG_ERR, (path + " is not the daemon's own: replaced").c_str());
    return dir;
}

// The entry as opened by the caller (fd, with its status st when known), or,
// when that is not the daemon's own, a new one made in its place. Invalid
// when there is none and none can be made.
UniqueFd own_entry(TmpEntry& entry, UniqueFd fd, const struct stat* st)
{
    struct stat status;
    if (fd.get() >= 0 && st == nullptr && fstat(fd.get(), &status) == 0)
        st = &status;
    if (fd.get() >= 0 && st != nullptr && is_own(*st, entry.kind))
        return fd;
    // Not opened: nothing there (and nothing can be made), or the daemon's
    // own entry that could not be opened (no descriptor left): keep it.
    if (fd.get() < 0 && (lstat(root_path(entry.fixedPath).c_str(), &status) != 0 || is_own(status, entry.kind)))
        return UniqueFd();
    UniqueFd dir = remove_foreign(entry);
    if (dir.get() < 0)
        return dir;
    std::string path = root_path(entry.fixedPath);
    const char* name = path.c_str() + path.rfind('/') + 1;
    UniqueFd made;
    if (entry.kind == Kind::file) {
        made.reset(::openat(dir.get(), name,
                            O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    } else if (mkdirat(dir.get(), name, 0775) == 0) {
        made.reset(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() >= 0)
            (void)fchmod(made.get(), 0775);
    }
    if (made.get() < 0 || fstat(made.get(), &status) != 0 || !is_own(status, entry.kind))
        return UniqueFd();
    return made;
}

// Keeps records in memory, in their order, for the next write-back.
void keep_records(const char* data, std::size_t size)
{
    if (keptRecords.size() + size > kMaxKeptBytes) {
        if (!keptFullReported) {
            keptFullReported = true;
            std::printf("fail: no room to keep state log records\n");
        }
        return;
    }
    keptRecords.append(data, size);
}

// Keeps the first size bytes of a file (the records the daemon wrote to it).
void keep_records_of(int fd, off_t size)
{
    char buf[16384];
    off_t at = 0;
    while (at < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - at, sizeof buf));
        ssize_t n = ::pread(fd, buf, want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        keep_records(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

// The entry's descriptor kept from its last use, while the path still names
// that same entry and it is still the daemon's own: one lstat per record
// instead of open, fstat and close. -1 when it has to be opened anew (the
// write-back took the file away, someone replaced it, ...).
int kept_entry(TmpEntry& entry)
{
    struct stat st;
    const bool same = entry.kept >= 0 && lstat(root_path(entry.fixedPath).c_str(), &st) == 0 &&
                      st.st_dev == entry.dev && st.st_ino == entry.ino;
    if (same && is_own(st, entry.kind))
        return entry.kept;
    if (same && entry.kind == Kind::file) {
        // Still at its name, but no longer the daemon's own (a second link,
        // others may write to it): its records are kept before it is replaced.
        // (The kept descriptor only appends; the name still leads to the
        // file, which nobody but root can rename in sticky /tmp.)
        UniqueFd reader(::open(root_path(entry.fixedPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        if (reader.get() >= 0 && fstat(reader.get(), &opened) == 0 && opened.st_dev == entry.dev &&
            opened.st_ino == entry.ino)
            keep_records_of(reader.get(), entry.written);
        remove_foreign(entry);
    }
    if (entry.kept >= 0)
        (void)close(entry.kept);  // every record's append was checked when written
    entry.kept = -1;
    entry.written = 0;
    return -1;
}

// Keeps an opened entry for the next uses; its descriptor, or -1.
int keep_entry(TmpEntry& entry, UniqueFd fd)
{
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return -1;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    entry.written = st.st_size;  // a file of the daemon's own holds its records only
    entry.stuck = false;
    entry.kept = fd.release();
    ++entry.generation;
    return entry.kept;
}

// /tmp/StateLog.csv open for appending a record (kept: do not close).
int tmp_log_fd()
{
    if (int fd = kept_entry(tmpLogEntry); fd >= 0)
        return fd;
    struct stat st;
    UniqueFd fd = open_append_file(root_path(fixed::kTmpStateLog), &st);
    const struct stat* status = fd.get() >= 0 ? &st : nullptr;
    return keep_entry(tmpLogEntry, own_entry(tmpLogEntry, std::move(fd), status));
}

// The directory /tmp/sigsd (kept: do not close), opened only when it is a
// real directory; made again only when it has gone.
int sigsd_fd()
{
    if (int fd = kept_entry(sigsdEntry); fd >= 0)
        return fd;
    const std::string path = root_path(fixed::kSigsdDir);
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0 && errno == ENOENT) {
        make_directory(path);
        dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return keep_entry(sigsdEntry, own_entry(sigsdEntry, std::move(dir), nullptr));
}

// Appends the bytes of the file at fd from its start to out; false when not
// all of them could be read and written.
bool copy_file_to(int fd, int out)
{
    char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!append_text(out, std::string(buf, static_cast<std::size_t>(n))))
            return false;
        at += n;
    }
}

// The temporary file of the daemon's own open for reading, or invalid when
// there is none; anything else at its name is replaced, its lines no records
// of ours. Under stateLogLock.
UniqueFd own_tmp_log()
{
    (void)kept_entry(tmpLogEntry);  // a held file that is no longer ours gives up its records here
    const std::string path = root_path(fixed::kTmpStateLog);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return UniqueFd();
    if (!is_own(st, Kind::file)) {
        remove_foreign(tmpLogEntry);
        return UniqueFd();
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return UniqueFd();
    return fd;
}

// The temporary file is gone from its name: the next record begins a new one.
void forget_tmp_log()
{
    if (tmpLogEntry.kept >= 0)
        (void)close(tmpLogEntry.kept);
    tmpLogEntry.kept = -1;
    tmpLogEntry.written = 0;
}

// Hands the first keptBytes of the kept records and, with withTmp, the
// temporary file to the hand-over file, in that order behind what it holds
// already. Under writebackLock and stateLogLock, so no script reads it
// meanwhile. True when the hand-over file holds records for the script.
bool hand_over(std::size_t keptBytes, bool withTmp)
{
    const std::string handover = root_path(fixed::kStateLogHandover);
    UniqueFd tmp = withTmp ? own_tmp_log() : UniqueFd();
    struct stat st;
    const bool pending = lstat(handover.c_str(), &st) == 0;
    if (tmp.get() < 0 && keptBytes == 0)
        return pending && S_ISREG(st.st_mode);
    const std::string tmpPath = root_path(fixed::kTmpStateLog);
    // Usually the whole file is renamed: a moment, whatever its size.
    if (!pending && keptBytes == 0 &&
        renameat2(AT_FDCWD, tmpPath.c_str(), AT_FDCWD, handover.c_str(), RENAME_NOREPLACE) == 0) {
        forget_tmp_log();
        return true;
    }
    // Otherwise copied behind the records a script has not yet taken (in
    // /tmp, a copy of a minute's records takes a millisecond or so).
    struct stat before;
    UniqueFd out = open_append_file(handover, &before);
    if (out.get() < 0)
        return false;  // the records stay where they are for the next write-back
    const bool copied = append_text(out.get(), keptRecords.substr(0, keptBytes)) &&
                        (tmp.get() < 0 || copy_file_to(tmp.get(), out.get()));
    if (!copied) {
        (void)!ftruncate(out.get(), before.st_size);
        return before.st_size > 0;
    }
    keptRecords.erase(0, keptBytes);
    keptFullReported = false;
    if (tmp.get() >= 0) {
        (void)unlink(tmpPath.c_str());  // our own, in sticky /tmp: nobody else can have replaced it
        forget_tmp_log();
    }
    return true;
}

// Runs the script on the hand-over file (writebackLock held, stateLogLock not:
// records go on being written meanwhile).
void give_to_script()
{
    write_state_log_header();
    std::printf("writeback log %s to SD\n", root_path(fixed::kTmpStateLog).c_str());
    (void)run_addin_script(fixed::kWritebackScript, {root_path(fixed::kStateLogHandover)});
}

// One write-back: a pending weekly switch first (its records to the SD log,
// which then becomes its backup), then, unless switchOnly, every record
// gathered since the last one.
void run_writeback(bool switchOnly)
{
    std::scoped_lock serial(writebackLock);
    std::optional<std::tm> previous;
    std::size_t keptBefore = 0;
    {
        std::scoped_lock lock(stateLogLock);
        previous = pendingSwitch;
        keptBefore = switchKeptBytes;
    }
    // A script that another user could change is not run: the records stay
    // where they are for the next attempt (said once).
    const bool trusted = addin_script_trusted(fixed::kWritebackScript);
    if (previous) {
        bool handed = false;
        {
            std::scoped_lock lock(stateLogLock);
            handed = trusted && hand_over(keptBefore, false);
            pendingSwitch.reset();
            switchKeptBytes = 0;
        }
        if (handed)
            give_to_script();
        if (backup_state_log(*previous) == 1)
            write_state_log_header();
    }
    if (switchOnly || !trusted)
        return;
    bool handed = false;
    {
        std::scoped_lock lock(stateLogLock);
        // A switch that became due meanwhile is waiting for this lock: its
        // records must reach the SD log before it is backed up, the newer after.
        if (pendingSwitch)
            return;
        handed = hand_over(keptRecords.size(), true);
    }
    if (handed)
        give_to_script();
}

void writeback_thread()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        try {
            writeback_now();
        } catch (const std::exception& e) {
            std::printf("writeback log failed: %s\n", e.what());
        }
    }
}

}  // namespace

void prepare_state_log_files()
{
    std::string csvDir = root_path(fixed::kCsvDir);
    struct stat st;
    if (stat(csvDir.c_str(), &st) != 0)
        make_directory(csvDir);
    make_directory(root_path(fixed::kStateLogBackupDir));
    make_directory(root_path(fixed::kSigsdDir));
    // Records an earlier run left behind reach the SD log before anything new
    // is written; if the script cannot take them, they wait for the next
    // write-back rather than being dropped.
    writeback_now();
}

void init_state_log()
{
    prepare_state_log_files();
    if (writebackStarted.exchange(true))
        return;
    try {
        std::thread(writeback_thread).detach();
    } catch (const std::exception&) {
        writebackStarted = false;
        std::printf("(mng_csv_file) pthread_create error\n");
    }
}

void term_state_log()
{
    // A stop leaves every record accepted so far on the SD card: a write-back
    // under way ends first, then the last one runs. The lock is a static
    // std::mutex: nothing to destroy; the write-back thread ends with the process.
    writeback_now();
}

void reset_state_log_clock()
{
    std::scoped_lock lock(stateLogLock);
    lastStateLogTime.reset();
}

void write_state_log(uint8_t slot, uint32_t orgID, const uint8_t* payload, uint8_t length, uint8_t dbm, uint8_t battery,
                     uint8_t status, const uint8_t lamps[5])
{
    std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    write_state_log_at(now, slot, orgID, payload, length, dbm, battery, status, lamps);
}

void write_state_log_at(const std::tm& now, uint8_t slot, uint32_t orgID, const uint8_t* payload, uint8_t length,
                        uint8_t dbm, uint8_t battery, uint8_t status, const uint8_t lamps[5])
{
    if (payload == nullptr || lamps == nullptr)
        return;
    bool switching = false;
    {
        std::scoped_lock lock(stateLogLock);

        // The weekly switch is tied to the records: the first record within
        // the switching minute moves the SD log to a backup named after the
        // date of the record before it. The records up to here are set apart
        // (kept in memory) for the switch's write-back, which runs below
        // without this lock; this record begins the new week.
        std::optional<std::tm> previous = lastStateLogTime;
        bool due = is_switch_time(now, previous ? &*previous : nullptr);
        lastStateLogTime = now;
        if (due && !pendingSwitch) {
            UniqueFd tmp = own_tmp_log();
            struct stat st;
            if (tmp.get() >= 0 && fstat(tmp.get(), &st) == 0 &&
                keptRecords.size() + static_cast<std::size_t>(st.st_size) <= kMaxKeptBytes) {
                keep_records_of(tmp.get(), st.st_size);
                (void)unlink(root_path(fixed::kTmpStateLog).c_str());
                forget_tmp_log();
            }
            pendingSwitch = previous;
            switchKeptBytes = keptRecords.size();
            switching = true;
        }

        std::string record = format_state_record(now, orgID, payload, length, dbm, battery, status, lamps);
        const int tmpLog = tmp_log_fd();
        if (tmpLog >= 0) {
            if (!append_text(tmpLog, record))
                return;  // the record is lost; the measurement file stays as it was
            tmpLogEntry.written += static_cast<off_t>(record.size());
        } else if (tmpLogEntry.stuck) {
            keep_records(record.data(), record.size());  // no file of ours can be made: kept for the write-back
        } else {
            return;  // the record is lost; the measurement file stays as it was
        }
    }
    // Only this slot's records write its file: no need to hold the state log's lock.
    update_meas_file(slot, payload, length);
    if (switching)
        run_writeback(true);
}

void writeback_now()
{
    run_writeback(false);
}

int write_state_log_header()
{
    std::string sdLog = root_path(fixed::kSdStateLog);
    if (is_begun_file(sdLog))
        return 0;
    return append_to_file(sdLog, state_log_header_text()) ? 0 : 255;
}

int state_log_has_records()
{
    UniqueFd fd(::open(root_path(fixed::kSdStateLog).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return 1;
    // A record exists when anything follows the header line's line feed.
    bool afterHeader = false;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (afterHeader)
                return 1;
            if (buf[i] == '\n')
                afterHeader = true;
        }
    }
}

int backup_state_log(const std::tm& previous)
{
    std::string sdLog = root_path(fixed::kSdStateLog);
    if (!is_regular_file(sdLog))
        return 1;
    if (state_log_has_records() == 0)
        return 0;  // a log holding only its header is neither moved nor begun anew
    std::string backupDir = root_path(fixed::kStateLogBackupDir);
    make_directory(backupDir);
    // A second switch on one date (a changed switching time, a clock set back,
    // the switching minute repeated when daylight saving ends) takes the next
    // free name beside the first: no backup is ever replaced.
    std::string backup;
    for (int n = 1; n <= kMaxBackupsOfADate && backup.empty(); ++n) {
        std::string name = backupDir + "/" + state_log_backup_name(previous, n);
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 && errno == ENOENT)
            backup = name;
    }
    if (backup.empty()) {
        std::printf("fail: no free backup name for %s\n", sdLog.c_str());
        return 0;  // the SD log stays and goes on growing
    }
    std::printf("backup log %s \n", backup.c_str());
    if (rename(sdLog.c_str(), backup.c_str()) != 0)
        std::printf("fail: rename %s\n", sdLog.c_str());
    // Pruned in the order the backups were made: with the clock behind (no
    // time server, a clock reset at a power cut) the new one's name and time
    // would make it, and the weeks after, look the oldest.
    remove_oldest_csv("StateLog/StateLog_*.csv", kMaxBackups, backup);
    return 1;
}

// Under the slot's lock: its measurement file, kept open while /tmp/sigsd is
// the directory it was opened in and the file still has its name (a file
// removed or renamed over has no link left: the name is opened anew, without
// following a link). -1 when there is no directory or no regular file.
int meas_fd(uint8_t slot, struct stat& st)
{
    MeasFile& meas = measFiles[slot];
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::scoped_lock lock(sigsdLock);
            const int dir = sigsd_fd();
            if (dir < 0)
                return -1;  // no directory: no measurement file, no message
            if (meas.fd >= 0 && meas.generation != sigsdEntry.generation) {
                (void)close(meas.fd);
                meas.fd = -1;
            }
            if (meas.fd < 0) {
                char name[32];
                std::snprintf(name, sizeof name, "meas%d.tmp", slot + 1);
                // O_NONBLOCK: a planted FIFO must not stall the thread.
                meas.fd = ::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
                meas.generation = sigsdEntry.generation;
                if (meas.fd < 0)
                    return -1;
            }
        }
        if (fstat(meas.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0)
            return meas.fd;
        (void)close(meas.fd);
        meas.fd = -1;
    }
    return -1;
}

void update_meas_file(uint8_t slot, const uint8_t* payload, uint8_t length)
{
    if (slot >= measFiles.size() || payload == nullptr || length == 0)
        return;
    std::scoped_lock lock(measFiles[slot].lock);
    struct stat st;
    const int file = meas_fd(slot, st);
    if (file < 0)
        return;
    MeasValues previous{};
    if ((payload[0] & 0x07) <= 4) {
        // Five short lines; a regular file fills the buffer in one read.
        char buf[4096];
        ssize_t n = ::pread(file, buf, sizeof buf, 0);
        if (n > 0)
            previous = parse_meas_text(std::string(buf, static_cast<std::size_t>(n)));
    }
    std::string text = format_meas_text(next_meas_values(previous, payload, length));

    // Written over from the start and cut only when the old text was longer:
    // emptying the file first would also make ext4 write it to disk at every
    // close (its guard for files replaced by truncation).
    if (::pwrite(file, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return;  // an unwritten measurement file is noticed by nobody
    if (st.st_size > static_cast<off_t>(text.size()))
        (void)!ftruncate(file, static_cast<off_t>(text.size()));
}
