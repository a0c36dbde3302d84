// The stop of the daemon: TERM (the service manager) and INT (a terminal) are
// taken by one thread that runs the teardown list and ends the process, so
// that a stop leaves the state log's records on the SD card.
//
// The signals are blocked in every thread (the mask is inherited from the
// thread that starts them, so this runs before any other thread starts) and
// waited for by sigwait: no handler runs inside another thread's lock.
#include "daemon/daemon.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <thread>

void watch_stop_signals(int (*teardown)())
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0)
        return;
    try {
        std::thread([stops, teardown] {
            int sig = 0;
            while (sigwait(&stops, &sig) != 0) {
            }
            std::printf("stop on signal %d\n", sig);
            try {
                (void)teardown();
            } catch (const std::exception& e) {
                std::printf("fail: teardown: %s\n", e.what());
            }
            close_log();
            (void)std::fflush(stdout);
            // Not exit(): the other threads still run, and the static objects
            // they use must not be destroyed under them.
            std::_Exit(0);
        }).detach();
    } catch (const std::exception&) {
        // No watcher: the signals end the process as they did before.
        (void)pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        std::printf("fail: no thread for the stop signals\n");
    }
}
