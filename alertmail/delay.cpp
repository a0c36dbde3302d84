// The delayed condition alert mail: per-slot countdowns and the thread that runs them.
#include "alertmail/alertmail.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "daemon/daemon.h"
#include "registers/registers.h"
#include "slots/slots.h"

namespace {

constexpr int32_t kStatePending = 5;
constexpr int32_t kStateComposed = 1;
constexpr int32_t kStateDropped = 0;

std::array<std::atomic<int32_t>, 16> alertDelay{};
// Per slot: a start and a pass step never interleave their register writes,
// so column 17 always ends with the value of the latest step.
std::array<std::mutex, 16> delayLocks;
std::atomic<bool> threadStarted{false};

}  // namespace

uint8_t start_alert_mail_delay(int slot)
{
    if (static_cast<unsigned>(slot) >= 16)
        return 255;
    std::scoped_lock lock(delayLocks[slot]);
    if (alertDelay[slot].load() != 0)
        return 255;
    std::string path = root_path(fixed::kDelayAlertMail);
    ConfigFile file(path);
    if (!file)
        return 0;
    char text[64];
    std::size_t n = std::fread(text, 1, sizeof text - 1, file.get());
    text[n] = '\0';
    int32_t delay = parse_delay_text(text);
    if (delay == 0)
        return 0;
    if (delay < 0) {
        // A negative count would never run out; the user asked for no waiting.
        std::printf("negative alert mail delay(%d): no delay\n", static_cast<int>(delay));
        return 0;
    }
    write_slot_number(slot, kColMailState1, kStatePending);
    alertDelay[slot].store(delay);
    return 1;
}

void delay_alert_mail_pass()
{
    for (int slot = 0; slot < 16; ++slot) {
        if (alertDelay[slot].load() == 0)
            continue;
        std::scoped_lock lock(delayLocks[slot]);
        int32_t left = alertDelay[slot].load();
        if (left == 0)
            continue;
        if (condIndex[slot].load() != 0) {
            alertDelay[slot].store(0);
            write_slot_number(slot, kColMailState1, kStateDropped);
            continue;
        }
        alertDelay[slot].store(--left);
        if (left == 0) {
            set_alert_mail(1, static_cast<uint8_t>(slot));
            write_slot_number(slot, kColMailState1, kStateComposed);
        }
    }
}

void init_delay_alert_mail()
{
    if (threadStarted.exchange(true))
        return;
    try {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                try {
                    delay_alert_mail_pass();
                } catch (...) {
                    // out of memory in a pass: the next pass tries again
                }
            }
        }).detach();
    } catch (const std::system_error&) {
        threadStarted.store(false);
        std::printf("pthread_create error(init_delay_alert_mail)\n");
    }
}

int32_t alert_delay(int slot)
{
    if (static_cast<unsigned>(slot) >= 16)
        return 0;
    return alertDelay[slot].load();
}
