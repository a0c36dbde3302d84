// One cache of the configuration files for the whole daemon.
//
// The configuration side may rewrite any file under /tmp/addin/file at any
// moment, and the daemon must act on the change at the next telegram; yet
// opening and reading the thresholds, the state assignment, the condition
// names and the switch setting anew at every telegram were a large part of a
// telegram's cost. So a file is read once and then only stat'ed: it is read
// again when the stat differs from the one taken with the read in any of
// device, inode, mode, size, and modification and change time to the
// nanosecond. A rewrite in place moves both times (the change time even when
// the modification time is set back), a file replaced by rename has another
// inode. Time stamps come from a coarse clock, though (a tick of some
// milliseconds; two seconds on FAT), so two rewrites within one tick can
// leave equal times and an equal size: a read taken while the file's change
// time is less than three seconds old (settleNs) is not trusted, and the file
// is read again at each use until a read is (as git treats "racily clean"
// entries). Files larger than kMaxCached, and any file that would take the
// cache's whole text past kMaxTotal, are read directly each time, as before.
//
// The directory is writable by the configuration side, so anything may stand
// at a path: only a regular file is ever opened. A FIFO opened for reading
// blocks until a writer comes (the worker that wanted the thresholds would
// wait for good, and the receive thread with it), a device may act on being
// opened, and a symbolic link may name either. So the path is lstat'ed, opened
// with O_NOFOLLOW and O_NONBLOCK (a swap between the two cannot make the open
// wait), and the opened descriptor is fstat'ed: anything else reads as missing.
#include "daemon/daemon.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

std::atomic<long long> settleNs{3'000'000'000LL};
std::atomic<unsigned> reads{0};
constexpr std::size_t kMaxCached = 1 << 20;
// About 150 paths could each hold kMaxCached; the sample configuration's
// files together are a few KiB.
constexpr std::size_t kMaxTotal = 4 << 20;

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
    Identity identity;
    std::shared_ptr<const std::string> text;
};

// Trusted reads only. Never destroyed: threads that run until the process
// ends (the CSV manager, the write-back) use it during the exit.
struct Cache {
    std::mutex lock;
    std::unordered_map<std::string, Entry> entries;
    std::size_t total = 0;  // bytes of text held by entries
};
Cache& cache = *new Cache;

// Under cache.lock.
void erase_entry(const std::string& path)
{
    auto it = cache.entries.find(path);
    if (it == cache.entries.end())
        return;
    cache.total -= it->second.text->size();
    cache.entries.erase(it);
}

// Keeps a trusted read unless the cache's whole text would pass kMaxTotal;
// the path's older entry goes in any case.
void keep(const std::string& path, const Entry& entry)
{
    std::scoped_lock lock(cache.lock);
    erase_entry(path);
    if (entry.text->size() > kMaxTotal - cache.total)
        return;
    cache.entries.emplace(path, entry);
    cache.total += entry.text->size();
}

std::shared_ptr<const std::string> cached(const std::string& path, const struct stat& st)
{
    std::scoped_lock lock(cache.lock);
    auto it = cache.entries.find(path);
    if (it == cache.entries.end() || !(it->second.identity == identity_of(st)))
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

ConfigFile::ConfigFile(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        forget(path);
        return;
    }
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
        if (read_text(fd.get(), text)) {
            auto shared = std::make_shared<const std::string>(std::move(text));
            if (nanoseconds(now) - nanoseconds(opened.st_ctim) >= settleNs.load())
                keep(path, Entry{identity_of(opened), shared});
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
