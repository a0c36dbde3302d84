// The state log's files: records appended to /tmp/StateLog.csv, handed to the
// SD log by the write-back script once a minute, the weekly backup of the SD
// log, and the per-slot measurement files in /tmp/sigsd.
//
// The write-back runs the script without arguments: it finds the records in
// /tmp/StateLog.csv, appends them to the SD log and removes the file. A sync
// of the SD card can take seconds, and no analysis may wait for it: while a
// write-back runs, the file is the script's and new records wait in memory
// (bounded: beyond it a record waits for the script rather than being lost),
// to be appended to the file when the script returns. writebackLock keeps one
// write-back at a time; it is taken before stateLogLock, never while it is
// held. Records keep their order: records kept in memory (below), then the
// file, then those that waited for the script.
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
// records are kept in memory, and that is said once; the write-back appends
// them to the SD log itself, since no script may be given that name. A
// file of the daemon's own that stops being its own while held (a second
// link, a mode others may write through) has its records kept the same way
// before it is replaced.
#include "csvlog/statelog/statelog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// Records kept in memory while /tmp/StateLog.csv cannot be the daemon's own,
// and those that wait for a write-back's script, each up to this: many
// minutes at the line's full rate.
constexpr std::size_t kMaxKeptBytes = 8u << 20;
std::size_t maxKeptBytes = kMaxKeptBytes;  // guarded by stateLogLock; tests make it smaller
// Names tried for the backups of one date; the pruning leaves far fewer.
constexpr int kMaxBackupsOfADate = 99;

std::mutex writebackLock;  // one write-back at a time; taken before stateLogLock
std::mutex stateLogLock;
std::optional<std::tm> lastStateLogTime;  // guarded by stateLogLock
std::atomic<bool> writebackStarted{false};

// Records that precede the temporary file's (guarded by stateLogLock): kept
// from a file that stopped being the daemon's own, or while none can be. The
// write-back appends them to the SD log itself: no script may be handed a
// name that is not the daemon's own.
std::string keptRecords;
bool keptFullReported = false;
// While a write-back runs, /tmp/StateLog.csv is the script's: new records
// wait here and go to the file when the script returns (guarded by
// stateLogLock; roomForRecords tells a record held back that there is room).
bool diverted = false;
std::string waitingRecords;
std::condition_variable roomForRecords;
// A weekly switch waiting for its write-back: the date of the last record
// before it, and how much of waitingRecords belongs before it.
std::optional<std::tm> pendingSwitch;
std::size_t waitingBeforeSwitch = 0;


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
    if (keptRecords.size() + size > maxKeptBytes) {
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

// Appends a record, or records that waited (keep: never to be dropped), to
// /tmp/StateLog.csv (under stateLogLock). False when they were dropped.
bool file_records(const std::string& records, bool keep)
{
    const int tmpLog = tmp_log_fd();
    if (tmpLog >= 0 && append_text(tmpLog, records)) {
        tmpLogEntry.written += static_cast<off_t>(records.size());
        return true;
    }
    if (!keep && (tmpLog >= 0 || !tmpLogEntry.stuck))
        return false;
    keep_records(records.data(), records.size());  // kept for the write-back, which appends them itself
    return true;
}

// Appends records to the SD log with the script's care: whole lines, flushed
// to the card; on a failure the log is cut back to where it was and false
// returned (the caller keeps them).
bool append_to_sd_log(const std::string& records)
{
    const std::string sdLog = root_path(fixed::kSdStateLog);
    struct stat st;
    UniqueFd fd = open_append_file(sdLog, &st);
    if (fd.get() >= 0 && append_text(fd.get(), records) && fsync(fd.get()) == 0) {
        std::printf("writeback log %zu bytes of kept records to SD\n", records.size());
        return true;
    }
    if (fd.get() >= 0)
        (void)!ftruncate(fd.get(), st.st_size);
    std::printf("fail: writeback log kept records to %s\n", sdLog.c_str());
    return false;
}

// True when size bytes of a at offsetA equal those of b at offsetB.
bool same_bytes(int a, off_t offsetA, int b, off_t offsetB, off_t size)
{
    char bufA[8192];
    char bufB[8192];
    for (off_t done = 0; done < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - done, sizeof bufA));
        if (::pread(a, bufA, want, offsetA + done) != static_cast<ssize_t>(want) ||
            ::pread(b, bufB, want, offsetB + done) != static_cast<ssize_t>(want) || std::memcmp(bufA, bufB, want) != 0)
            return false;
        done += static_cast<off_t>(want);
    }
    return true;
}

// After the script: the design does not examine its exit status, and a
// platform's script may fail or leave the file; the files tell what it did.
// The file gone (or another in its place): the records were taken. The file
// left and the SD log ending with its records, which it gained since: they
// are on the SD log, so the daemon flushes it and removes the file (never
// handed over twice). The SD log gained nothing or a part of them (an append
// that failed): the part is cut off and the records stay in the file for the
// next write-back (never lost). Anything else changed in the SD log: both are
// left as they are, and that is said.
void settle_after_script(int tmp, const struct stat& handed, off_t sdBefore)
{
    const std::string tmpPath = root_path(fixed::kTmpStateLog);
    struct stat left;
    if (lstat(tmpPath.c_str(), &left) != 0 || left.st_dev != handed.st_dev || left.st_ino != handed.st_ino ||
        fstat(tmp, &left) != 0 || left.st_size == 0)
        return;
    const std::string sdLog = root_path(fixed::kSdStateLog);
    UniqueFd sd(::open(sdLog.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat sdNow;
    if (sd.get() < 0 || fstat(sd.get(), &sdNow) != 0 || !S_ISREG(sdNow.st_mode)) {
        std::printf("writeback log: the records stay in %s\n", tmpPath.c_str());
        return;
    }
    const off_t before = std::max<off_t>(sdBefore, 0);
    const off_t gained = sdNow.st_size - before;
    if (gained >= left.st_size && same_bytes(sd.get(), sdNow.st_size - left.st_size, tmp, 0, left.st_size)) {
        if (fsync(sd.get()) != 0) {
            std::printf("fail: flush %s\n", sdLog.c_str());
            return;
        }
        std::scoped_lock lock(stateLogLock);
        (void)unlink(tmpPath.c_str());  // our own, in sticky /tmp: nobody else can have replaced it
        forget_tmp_log();
        std::printf("writeback log: %s left by the script, its records are on the SD log: removed\n", tmpPath.c_str());
        return;
    }
    if (gained > 0 && gained < left.st_size && same_bytes(sd.get(), before, tmp, 0, gained)) {
        if (ftruncate(sd.get(), before) == 0 && fsync(sd.get()) == 0) {
            std::printf("writeback log: a part of the records cut off %s, they stay in %s\n", sdLog.c_str(),
                        tmpPath.c_str());
            return;
        }
    }
    std::printf("writeback log: the records stay in %s%s\n", tmpPath.c_str(),
                gained != 0 ? ", the SD log changed otherwise" : "");
}

// One write-back while new records wait in memory: the kept records appended
// to the SD log by the daemon itself, then /tmp/StateLog.csv through the script.
void write_back_records()
{
    std::string kept;
    UniqueFd tmp;
    {
        std::scoped_lock lock(stateLogLock);
        // Replaces what is not the daemon's own (a held file that stopped
        // being its own gives up its records to keptRecords first).
        tmp = own_tmp_log();
        forget_tmp_log();
        kept.swap(keptRecords);
    }
    if (!kept.empty()) {
        write_state_log_header();
        if (!append_to_sd_log(kept)) {
            std::scoped_lock lock(stateLogLock);
            keptRecords.insert(0, kept);
        }
    }
    struct stat handed;
    if (tmp.get() < 0 || fstat(tmp.get(), &handed) != 0 || !addin_script_trusted(fixed::kWritebackScript))
        return;  // a script that another user could change is not run: the records wait (said once)
    write_state_log_header();
    std::printf("writeback log %s to SD\n", root_path(fixed::kTmpStateLog).c_str());
    struct stat sd;
    const off_t sdBefore = stat(root_path(fixed::kSdStateLog).c_str(), &sd) == 0 ? sd.st_size : -1;
    (void)run_addin_script(fixed::kWritebackScript);
    settle_after_script(tmp.get(), handed, sdBefore);
}

// One write-back; a pending weekly switch is done with it (the week's records
// to the SD log, which then becomes its backup) and, unless switchOnly, every
// record gathered since the last one. The records that waited meanwhile go to
// the file when it is done; those after a switch only once it is done.
void run_writeback(bool switchOnly)
{
    std::scoped_lock serial(writebackLock);
    for (;;) {
        std::optional<std::tm> previous;
        {
            std::scoped_lock lock(stateLogLock);
            if (switchOnly && !pendingSwitch)
                return;
            previous = pendingSwitch;
            diverted = true;
        }
        try {
            write_back_records();
            if (previous && backup_state_log(*previous) == 1)
                write_state_log_header();
        } catch (const std::exception& e) {
            std::printf("writeback log failed: %s\n", e.what());
        }
        std::scoped_lock lock(stateLogLock);
        if (previous)
            pendingSwitch.reset();
        const std::size_t release = pendingSwitch ? waitingBeforeSwitch : waitingRecords.size();
        if (release > 0) {
            // Records accepted are never lost: without a file, kept for the next write-back.
            (void)file_records(waitingRecords.substr(0, release), true);
            waitingRecords.erase(0, release);
        }
        waitingBeforeSwitch = 0;
        if (waitingRecords.empty())
            std::string().swap(waitingRecords);  // the memory of a long script goes back
        diverted = pendingSwitch.has_value();
        roomForRecords.notify_all();
        if (!pendingSwitch)
            return;
        switchOnly = true;  // a switch that became due meanwhile: its write-back next
    }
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

void set_state_log_memory_bound(std::size_t bytes)
{
    std::scoped_lock lock(stateLogLock);
    maxKeptBytes = bytes == 0 ? kMaxKeptBytes : bytes;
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
        std::unique_lock lock(stateLogLock);

        // The weekly switch is tied to the records: the first record within
        // the switching minute moves the SD log to a backup named after the
        // date of the record before it. The records up to here are written
        // back first, by the switch's write-back (run below without this
        // lock, or by the write-back under way when it ends); this record and
        // those after it wait in memory meanwhile.
        std::optional<std::tm> previous = lastStateLogTime;
        bool due = is_switch_time(now, previous ? &*previous : nullptr);
        lastStateLogTime = now;
        if (due && !pendingSwitch) {
            pendingSwitch = previous;
            waitingBeforeSwitch = waitingRecords.size();
            switching = !diverted;
            diverted = true;
        }

        std::string record = format_state_record(now, orgID, payload, length, dbm, battery, status, lamps);
        // Beyond the bound a record waits for the write-back rather than being lost.
        roomForRecords.wait(lock, [&] { return !diverted || waitingRecords.size() + record.size() <= maxKeptBytes; });
        if (diverted)
            waitingRecords += record;
        else if (!file_records(record, false))
            return;  // the record is lost; the measurement file stays as it was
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
