// The start-up and teardown lists of the daemon: the subsystems start in
// their layers from the bottom; the stop takes no more telegrams, writes the
// records back and then ends the rest from the top; and the news of a slot
// that the registers pass up, wired to the publishing.
#include "daemon/daemon.h"

#include <array>
#include <atomic>
#include <chrono>

#include "alertmail/alertmail.h"
#include "app/publishing.h"
#include "csvlog/statelog/statelog.h"
#include "registers/registers.h"
#include "registry/registry.h"
#include "slots/slots.h"
#include "telegram/telegram.h"

namespace {

// The signal strength byte of each slot's last telegram (0 or 255 none).
std::array<std::atomic<int32_t>, kSlotCount> lastDbm{};

// The slot's registers as the daemon wrote them, handed to the publishing:
// its retained state is what the table holds.
void slot_changed(int slot, int32_t dbm)
{
    if (slot < 0 || slot >= kSlotCount)
        return;
    if (dbm != kDbmKeep)
        lastDbm[static_cast<size_t>(slot)].store(dbm);
    const SlotRegisterValues r = slot_register_values(slot);
    SlotState s;
    s.slot = slot;
    s.changedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    s.facility = r.facility;
    s.monitored = r.numbers[kColMonitor] == 1;
    s.assigned = s.monitored;  // the flag is 1 exactly while a transmitter is assigned
    s.id = static_cast<uint32_t>(r.numbers[kColOriginator]);
    s.condition = r.numbers[kColCondition];
    s.name = r.name;
    s.colour = r.colour;
    for (size_t lamp = 0; lamp < 5; ++lamp)
        s.lamps[lamp] = r.numbers[kColLamp1 + lamp];
    s.signal = r.numbers[kColSignal];
    s.battery = r.numbers[kColBattery];
    // The dongle reports the strength as the positive number of -dBm.
    const int32_t byte = lastDbm[static_cast<size_t>(slot)].load();
    s.dbm = byte > 0 && byte < 255 ? -byte : 255;
    feed_publishing(s);
}

}  // namespace

int init_proc()
{
    // registers: the register table client, and the start values unless restarted with -s 1
    regbank_init();
    if (restartMode == 0)
        write_initial_registers();
    // slots: evaluation memory and monitoring flags to "nothing yet"
    reset_eval_memory(99);
    for (int slot = 0; slot < kSlotCount; ++slot)
        clear_monitor_flags(slot);
    // alertmail: the delayed condition mail thread
    init_delay_alert_mail();
    // csvlog/statelog: directories, an earlier run's records, the write-back thread
    init_state_log();
    // registry: the communication monitor thread (the table is loaded by the receive loop)
    init_comm_monitor();
    // publish: the plant's MQTT broker once mqtt.conf names one, fed with
    // every slot's state then and at each change of its registers.
    // A restart that kept the registers publishes what they hold (read only
    // then: the table tool sees no more requests than before without it).
    const bool publishing = start_publishing([] {
        // Begun later: what the slots hold now, as at the start.
        if (restartMode != 0)
            read_slot_registers();
        for (int slot = 0; slot < kSlotCount; ++slot)
            slot_changed(slot, kDbmKeep);
    });
    if (publishing && restartMode != 0)
        read_slot_registers();
    SlotNewsHooks news;
    news.changed = slot_changed;
    set_slot_news_hooks(news);
    for (int slot = 0; slot < kSlotCount; ++slot)
        slot_changed(slot, kDbmKeep);
    return 0;
}

int term_proc()
{
    // No telegram is taken once the stop begins, and the analyses under way
    // end: every record accepted exists before the last write-back.
    stop_taking_telegrams();
    // The records first: the publishing's end may wait for its broker.
    term_state_log();
    set_slot_news_hooks(SlotNewsHooks{});
    stop_publishing();
    term_comm_monitor();
    regbank_term();
    return 0;
}
