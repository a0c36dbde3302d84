// dirwatch: counts file modifications in a directory and its sub-directories
// 01 to 16 during a given number of seconds and exits with the count.
//
// The main thread sets up 17 inotify watches and waits for the reader thread
// with a deadline; the reader counts the event records until it is cancelled
// there. The exit status is the count (the parent sees it modulo 256) or a
// negative code when watching failed.
#include "tools/dirwatch/dirwatch.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr int kSubDirs = 16;

// What the reader thread works on, in static storage: a cancelled thread's
// stack is unwound without the usual returns, so nothing of it lives there.
struct Reader {
    int fd = -1;
    std::atomic<int32_t> eventCount{0};
    std::size_t held = 0;  // bytes in the buffer not yet counted
    std::size_t used = 0;
    bool oversized = false;
    int status = 0;  // the thread's failure, set before it returns
    uint8_t buffer[dirwatch::kEventBuffer];
};
Reader reader;

void* event_reader(void* arg)
{
    Reader& r = *static_cast<Reader*>(arg);
    r.eventCount.store(0);
    r.held = 0;
    for (;;) {
        ssize_t n = read(r.fd, r.buffer + r.held, sizeof r.buffer - r.held);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("read");
            r.status = -10;
            return nullptr;
        }
        r.held += static_cast<std::size_t>(n);
        if (r.held < dirwatch::kEventHeader) {
            std::fprintf(stderr, "short of red bytes\n");
            r.status = -11;
            return nullptr;
        }
        r.eventCount.fetch_add(dirwatch::scan_events(r.buffer, r.held, r.used, r.oversized));
        if (r.oversized) {
            // A record longer than the buffer could never be completed; the
            // next read would have no room and return at once, for ever.
            std::fprintf(stderr, "short of red bytes\n");
            r.status = -11;
            return nullptr;
        }
        // Keep the incomplete rest at the start; the next read completes it.
        for (std::size_t i = r.used; i < r.held; ++i)
            r.buffer[i - r.used] = r.buffer[i];
        r.held -= r.used;
    }
}

// Steps 3 to 8: watches, reader, timed wait; the status.
int watch(int fd, const char* dir, const char* checkSec, std::array<int, kSubDirs + 1>& watchList)
{
    watchList[0] = inotify_add_watch(fd, dir, IN_MODIFY);
    if (watchList[0] < 0) {
        perror("inotify_add_watch(0)");
        return -3;
    }
    for (int i = 1; i <= kSubDirs; ++i) {
        char num[16];
        std::snprintf(num, sizeof num, "/%02d", i);
        std::string path = std::string(dir) + num;
        watchList[static_cast<std::size_t>(i)] = inotify_add_watch(fd, path.c_str(), IN_MODIFY);
        if (watchList[static_cast<std::size_t>(i)] < 0) {
            perror("inotify_add_watch");
            return -4;
        }
    }
    int seconds = dirwatch::check_seconds(checkSec);

    reader.fd = fd;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, event_reader, &reader) != 0) {
        std::printf("pthread_create Error\r\n");
        return -5;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec deadline = dirwatch::deadline_after(now, seconds);

    int rc = pthread_timedjoin_np(thread, nullptr, &deadline);
    if (rc == 0) {
        int status = reader.status;  // the join orders the thread's write before this read
        return status != 0 ? status : reader.eventCount.load();
    }
    // The reader is cancelled in its read and joined before the watches are
    // removed and the descriptor closed: closing a descriptor that another
    // thread still reads is a race. The wait is short, read being a
    // cancellation point.
    if (rc == ETIMEDOUT) {
        int status = reader.eventCount.load();
        pthread_cancel(thread);
        pthread_join(thread, nullptr);
        return status;
    }
    std::printf("pthread_timedjoin_np Error:%d\r\n", rc);
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
    return -6;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::printf("Usage: [directory-to-watch] [check-sec]\n");
        return -1;
    }
    int fd = inotify_init();
    if (fd < 0) {
        perror("inotify_init");
        return -2;
    }
    std::array<int, kSubDirs + 1> watchList{};
    int status = watch(fd, argv[1], argv[2], watchList);
    // Entries never added are 0 and fail to remove, which does no harm.
    for (int wd : watchList)
        inotify_rm_watch(fd, wd);
    (void)close(fd);
    return status;
}
