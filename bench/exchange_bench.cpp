// Benchmark of one register exchange, the unit of the daemon's unavoidable
// cost per telegram: the daemon's own register client against the regbank
// server of TIDEWARDEN_ROOT, in the mix of a worst-case telegram.
//   exchange_bench [ROUNDS [PERIOD_US]]   (rounds of six exchanges; 500)
// Back to back, the rounds give the unit. With a period they start that far
// apart, as telegrams at the serial line's rate do: each round then wakes
// from idle, as the daemon's worker does, and shows what the same six
// exchanges cost a telegram that comes alone.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "registers/registers.h"

namespace {

double seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One worst-case telegram's exchanges, on slot 0: condition name and colour,
// the condition mail state read, condition, lamp 3 and signal level.
void telegram_exchanges(int round)
{
    const bool lit = (round & 1) != 0;
    write_slot_string(0, kColCondName, lit ? "Running" : "Stopped");
    write_slot_string(0, kColColor, lit ? "#00E000" : "#D0D0D0");
    read_slot_number(0, kColMailState1, 99);
    write_slot_number(0, kColCondition, lit ? 2 : 100);
    write_slot_number(0, kColLamp1 + 2, lit ? 1 : 0);
    write_slot_number(0, kColSignal, lit ? 3 : 1);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
    const long periodUs = argc > 2 ? std::atol(argv[2]) : 0;
    if (rounds <= 0 || periodUs < 0 || periodUs >= 1000000) {
        std::fprintf(stderr, "usage: exchange_bench [ROUNDS [PERIOD_US]]\n");
        return 2;
    }
    regbank_init();
    for (int r = 0; r < 20; ++r)
        telegram_exchanges(r);  // warm-up: connections, caches
    const unsigned failedBefore = regbank_thread_failures();
    const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall0 = seconds(CLOCK_MONOTONIC);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int r = 0; r < rounds; ++r) {
        if (periodUs > 0) {
            // An absolute schedule: a late round does not slow the average rate.
            next.tv_nsec += periodUs * 1000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
        telegram_exchanges(r);
    }
    const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double wall = seconds(CLOCK_MONOTONIC) - wall0;
    const int exchanges = rounds * 6;
    const unsigned failed = regbank_thread_failures() - failedBefore;
    std::printf("exchanges %d (2 string writes, 1 number read, 3 number writes per round), failed %u\n", exchanges,
                failed);
    std::printf("client CPU per exchange %.1f us, wall %.1f us\n", cpu * 1e6 / exchanges, wall * 1e6 / exchanges);
    std::printf("exchange_cpu_us=%.2f\n", cpu * 1e6 / exchanges);
    std::printf("period_us=%ld\n", periodUs);
    regbank_term();
    return failed == 0 ? 0 : 1;
}
