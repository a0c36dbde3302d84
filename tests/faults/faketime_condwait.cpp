// Preloaded beside libfaketime for the daemon: a condition variable's timed
// wait on the steady clock (std::condition_variable::wait_for) follows the
// faked clock too, as libfaketime already makes sleeps and select do.
#include <pthread.h>
#include <time.h>

// libfaketime fakes clock_gettime and pthread_cond_timedwait but not
// pthread_cond_clockwait: its deadline, taken from the faked steady clock,
// would run ahead of the real one, and the wait would last ever longer. The
// time left is waited as a faked real-time deadline instead.
extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* deadline)
{
    timespec now{};
    clock_gettime(clock, &now);
    long long left = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
    if (left < 0)
        left = 0;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const long long ns = until.tv_nsec + left;
    until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return pthread_cond_timedwait(cond, mutex, &until);
}
