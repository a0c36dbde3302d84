// One cache of the configuration files for the whole daemon.
//
// The configuration side may rewrite any file under /tmp/addin/file at any
// moment, and the daemon must act on the change at the next telegram; yet
// opening and reading the thresholds, the state assignment, the condition
// names and the switch setting anew at every telegram were a large part of a
// telegram's cost, and so was a stat of each path at each use. So a file is
// read once and kept while inotify reports nothing about it. Watched are the
// file's inode (written, also through another hard link; attributes; deleted
// or moved), its directory (names created, deleted or moved: a file replaced
// by rename, a FIFO or a directory put at the name) and every directory above
// it up to "/" (an event for the name on the way down, or on such a directory
// itself, forgets the whole cache and every watch: the way to the file may
// now lead elsewhere). A path that is missing or holds no regular file is
// kept as missing the same way. The kernel queues an event before the
// writer's system call returns, so the descriptor is drained (a non-blocking
// read under the cache's lock) at each use before an entry is trusted: a
// change made before a telegram arrives is acted on by its analysis. A
// watcher thread would race with a telegram that follows the write at once.
// Watches are made before the read, and a read is kept only when no event
// came for a watched path meanwhile (the generation counter), so a read that
// raced with a change is used once and not kept.
//
// Where a watch cannot be made (no inotify, the kernel's or our limit of
// watches, a directory missing, a path that is not plain), the path is
// stat'ed at each use instead, and a watch is tried again at the next one: a
// read is then trusted while the stat equals the one taken with it in
// device, inode, mode, size, and modification and change time to the
// nanosecond. Time stamps come from a coarse clock (a tick of some
// milliseconds; two seconds on FAT), so two rewrites within one tick can
// leave equal times and an equal size: such a read is not trusted while the
// file's change time is less than three seconds old (settleNs), and the file
// is read again at each use until a read is (as git treats "racily clean"
// entries). Files larger than kMaxCached, and any file that would take the
// cache's whole text past kMaxTotal, are read directly each time.
//
// The directory is writable by the configuration side, so anything may stand
// at a path: only a regular file is ever opened. A FIFO opened for reading
// blocks until a writer comes (the worker that wanted the thresholds would
// wait for good, and the receive thread with it), a device may act on being
// opened, and a symbolic link may name either. So the path is lstat'ed, opened
// with O_NOFOLLOW and O_NONBLOCK (a swap between the two cannot make the open
// wait), and the opened descriptor is fstat'ed: anything else reads as missing.
// Watches never follow a symbolic link either.
#include "daemon/daemon.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

std::atomic<long long> settleNs{3'000'000'000LL};
std::atomic<unsigned> reads{0};
constexpr std::size_t kMaxCached = 1 << 20;
// About 150 paths could each hold kMaxCached; the sample configuration's
// files together are a few KiB.
constexpr std::size_t kMaxTotal = 4 << 20;
// The daemon reads at most some 150 paths (nine per slot) in about twenty
// directories.
constexpr std::size_t kMaxWatches = 256;
// Buffers of events read at one use; a queue still not empty after them is
// treated as an overflow.
constexpr int kMaxDrainReads = 64;

constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kDirEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Identity& o) const
    {
        return dev == o.dev && ino == o.ino && mode == o.mode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Identity identity_of(const struct stat& st)
{
    return Identity{st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

long long nanoseconds(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

struct Entry {
    bool watched = false;                     // kept by inotify; else checked by a stat
    Identity identity;                        // of the read, for the stat check
    std::shared_ptr<const std::string> text;  // none: missing (watched only)
};

struct Watch {
    std::vector<std::string> paths;  // a directory's; the paths in use that lead to a file's inode
    bool dir = false;
};

// Trusted reads and the watches behind them. Never destroyed: threads that
// run until the process ends (the CSV manager, the write-back) use it during
// the exit.
struct Cache {
    std::mutex lock;
    std::unordered_map<std::string, Entry> entries;
    std::size_t total = 0;  // bytes of text held by entries
    bool inotifyAllowed = true;
    UniqueFd inotify;
    std::unordered_map<int, Watch> watches;      // by descriptor
    std::unordered_map<std::string, int> dirs;   // watched directories
    std::unordered_map<std::string, int> files;  // paths in use: their inode's watch, or -1
    unsigned long long generation = 0;           // moves at each event that forgets
};
Cache& cache = *new Cache;

// Under cache.lock.
void erase_entry(const std::string& path)
{
    auto it = cache.entries.find(path);
    if (it == cache.entries.end())
        return;
    if (it->second.text)
        cache.total -= it->second.text->size();
    cache.entries.erase(it);
}

// Under cache.lock: drops what was kept and every watch.
void forget_all()
{
    for (const auto& [wd, watch] : cache.watches)
        (void)inotify_rm_watch(cache.inotify.get(), wd);
    cache.watches.clear();
    cache.dirs.clear();
    cache.files.clear();
    cache.entries.clear();
    cache.total = 0;
    ++cache.generation;
}

// Under cache.lock: drops the entry of a path and the watch of its inode (the
// name may now lead to another one).
void forget_file(const std::string& path)
{
    erase_entry(path);
    if (auto it = cache.files.find(path); it != cache.files.end()) {
        if (auto watch = cache.watches.find(it->second); watch != cache.watches.end()) {
            std::erase(watch->second.paths, path);
            if (watch->second.paths.empty()) {
                (void)inotify_rm_watch(cache.inotify.get(), watch->first);
                cache.watches.erase(watch);
            }
        }
        cache.files.erase(it);
    }
    ++cache.generation;
}

std::string join(const std::string& dir, const char* name)
{
    return dir == "/" ? dir + name : dir + "/" + name;
}

// Under cache.lock: one event; name is empty for an event on the watched
// object itself.
void on_event(int wd, uint32_t mask, const char* name)
{
    if ((mask & IN_Q_OVERFLOW) != 0) {
        forget_all();
        return;
    }
    auto it = cache.watches.find(wd);
    if (it == cache.watches.end())
        return;  // a watch removed before
    if (!it->second.dir) {
        // The file's inode: written, its attributes changed, or gone.
        for (const std::string& path : it->second.paths) {
            erase_entry(path);
            if ((mask & IN_IGNORED) != 0)
                cache.files[path] = -1;
        }
        if ((mask & IN_IGNORED) != 0)
            cache.watches.erase(it);
        ++cache.generation;
        return;
    }
    if (name[0] == '\0' || (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        forget_all();
        return;
    }
    const std::string path = join(it->second.paths.front(), name);
    if (cache.dirs.count(path) != 0)
        forget_all();
    else if (cache.files.count(path) != 0)
        forget_file(path);
}

// Under cache.lock: acts on every event queued so far.
void drain()
{
    if (cache.inotify.get() < 0)
        return;
    alignas(inotify_event) char buf[4096];
    for (int n = 0; n < kMaxDrainReads;) {
        ssize_t got = ::read(cache.inotify.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;  // the queue is empty
        if (got <= 0) {
            // Events may be lost: nothing is trusted, and the paths are
            // stat'ed until a new descriptor is made.
            forget_all();
            cache.inotify.reset();
            return;
        }
        ++n;
        const auto size = static_cast<std::size_t>(got);
        for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
            inotify_event event;
            std::memcpy(&event, buf + at, sizeof event);
            at += sizeof event;
            if (event.len > size - at)
                break;
            // The name is padded with NULs; bounded here all the same.
            char name[NAME_MAX + 1] = {};
            std::memcpy(name, buf + at, std::min<std::size_t>(event.len, NAME_MAX));
            at += event.len;
            on_event(event.wd, event.mask, name);
        }
        // A read returns every queued event that fits: room left for the
        // longest one means the queue was empty, and the read that would
        // only say so is saved (the table tool's saves in /tmp queue events
        // at nearly every use).
        if (sizeof buf - size >= sizeof(inotify_event) + NAME_MAX + 1)
            return;
    }
    forget_all();  // more queued than a use should read: nothing is trusted
}

// A path whose watches name it exactly: absolute, no empty, "." or ".."
// component, no trailing slash.
bool plain_path(const std::string& path)
{
    if (path.size() < 2 || path.size() >= PATH_MAX || path[0] != '/' || path.back() == '/')
        return false;
    return path.find("//") == std::string::npos && path.find("/./") == std::string::npos &&
           path.find("/../") == std::string::npos && path.compare(path.size() - 2, 2, "/.") != 0 &&
           path.compare(path.size() - 3, 3, "/..") != 0;
}

// Under cache.lock: a watch of a path (IN_DONT_FOLLOW); -1 with errno set
// when none could be made, or when a directory is watched for another path
// already (a bind mount): its events would be taken for the other one's. Hard
// links to one file share its watch.
int add_watch(const std::string& path, uint32_t events, bool dir)
{
    if (cache.watches.size() >= kMaxWatches) {
        errno = ENOSPC;
        return -1;
    }
    int wd = inotify_add_watch(cache.inotify.get(), path.c_str(), events | IN_DONT_FOLLOW | (dir ? IN_ONLYDIR : 0));
    if (wd < 0)
        return -1;
    auto [it, added] = cache.watches.try_emplace(wd, Watch{{path}, dir});
    if (added)
        return wd;
    if (dir || it->second.dir) {
        errno = EEXIST;
        return -1;
    }
    if (std::find(it->second.paths.begin(), it->second.paths.end(), path) == it->second.paths.end())
        it->second.paths.push_back(path);
    return wd;
}

// Under cache.lock: every directory from "/" to the path's own is watched.
bool watch_dirs(const std::string& path)
{
    for (std::size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        if (cache.dirs.count(dir) != 0)
            continue;
        int wd = add_watch(dir, kDirEvents, true);
        if (wd < 0)
            return false;
        cache.dirs.emplace(std::move(dir), wd);
    }
    return true;
}

// How a use goes on after its first look under the lock.
struct Use {
    enum { kept, watched, statted } how = statted;
    std::shared_ptr<const std::string> text;  // kept: the text; none when missing
    unsigned long long generation = 0;        // watched: at the start
};

// ConfigMoment scopes open in this thread, and whether the descriptor was
// drained since the outermost began.
thread_local int momentDepth = 0;
thread_local bool momentDrained = false;

Use begin_use(const std::string& path)
{
    std::scoped_lock lock(cache.lock);
    if (momentDepth == 0 || !momentDrained) {
        drain();
        momentDrained = momentDepth > 0;
    }
    if (auto it = cache.entries.find(path); it != cache.entries.end() && it->second.watched)
        return Use{Use::kept, it->second.text, 0};
    if (cache.inotify.get() < 0 && cache.inotifyAllowed)
        cache.inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (cache.inotify.get() < 0 || !plain_path(path) || !watch_dirs(path))
        return Use{};
    // The directories are watched: from here on no change of the name goes
    // unseen. The inode is watched before it is read.
    int& wd = cache.files.try_emplace(path, -1).first->second;
    if (wd < 0) {
        wd = add_watch(path, kFileEvents, false);
        if (wd < 0 && errno != ENOENT) {
            cache.files.erase(path);
            return Use{};
        }
    }
    return Use{Use::watched, nullptr, cache.generation};
}

// Keeps a trusted read unless the cache's whole text would pass kMaxTotal;
// the path's older entry goes in any case. A watched read is kept only when
// no event came since the use began.
void keep(const std::string& path, const Entry& entry, unsigned long long generation = 0)
{
    std::scoped_lock lock(cache.lock);
    if (entry.watched) {
        drain();
        if (generation != cache.generation)
            return;
    }
    erase_entry(path);
    const std::size_t size = entry.text ? entry.text->size() : 0;
    if (size > kMaxTotal - cache.total)
        return;
    cache.entries.emplace(path, entry);
    cache.total += size;
}

std::shared_ptr<const std::string> cached(const std::string& path, const struct stat& st)
{
    std::scoped_lock lock(cache.lock);
    auto it = cache.entries.find(path);
    if (it == cache.entries.end() || it->second.watched || !(it->second.identity == identity_of(st)))
        return nullptr;
    return it->second.text;
}

void forget(const std::string& path)
{
    std::scoped_lock lock(cache.lock);
    erase_entry(path);
}

// The whole text of a regular file of at most kMaxCached bytes; false when it
// is larger (or could not be read whole).
bool read_text(int fd, std::string& text)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxCached)
            return false;
    }
}

}  // namespace

ConfigMoment::ConfigMoment()
{
    if (momentDepth++ == 0)
        momentDrained = false;
}

ConfigMoment::~ConfigMoment()
{
    --momentDepth;
}

ConfigFile::ConfigFile(const std::string& path)
{
    const Use use = begin_use(path);
    if (use.how == Use::kept) {
        text_ = use.text;
        if (text_)
            file_.reset(fmemopen(const_cast<char*>(text_->data()), text_->size(), "r"));
        return;
    }
    const bool watched = use.how == Use::watched;
    struct stat st;
    const int statted = lstat(path.c_str(), &st);
    if (statted != 0 || !S_ISREG(st.st_mode)) {
        // Missing, or no regular file: kept so while nothing changes the name.
        if (watched && (statted == 0 || errno == ENOENT))
            keep(path, Entry{true, {}, nullptr}, use.generation);
        else
            forget(path);
        return;
    }
    if (!watched)
        text_ = cached(path, st);
    if (!text_) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);  // before the read: see settleNs
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened;
        if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            forget(path);
            return;
        }
        ++reads;
        std::string text;
        // A file that is already too large is not read into memory at all.
        if (opened.st_size <= static_cast<off_t>(kMaxCached) && read_text(fd.get(), text)) {
            auto shared = std::make_shared<const std::string>(std::move(text));
            if (watched)
                keep(path, Entry{true, identity_of(opened), shared}, use.generation);
            else if (nanoseconds(now) - nanoseconds(opened.st_ctim) >= settleNs.load())
                keep(path, Entry{false, identity_of(opened), shared});
            else
                forget(path);
            text_ = std::move(shared);
        } else {
            // Read straight from the file, as without the cache.
            forget(path);
            if (lseek(fd.get(), 0, SEEK_SET) != 0)
                return;
            file_.reset(fdopen(fd.get(), "r"));
            if (file_)
                (void)fd.release();
            return;
        }
    }
    file_.reset(fmemopen(const_cast<char*>(text_->data()), text_->size(), "r"));
}

unsigned config_file_reads()
{
    return reads.load();
}

std::size_t config_file_cached_bytes()
{
    std::scoped_lock lock(cache.lock);
    return cache.total;
}

void config_file_settle(int milliseconds)
{
    settleNs = static_cast<long long>(milliseconds) * 1'000'000LL;
}

void config_file_watch(bool allowed)
{
    std::scoped_lock lock(cache.lock);
    forget_all();
    cache.inotify.reset();
    cache.inotifyAllowed = allowed;
}
