// The monitor-flag memory: each slot's monitoring flag as the table load set
// it and the event its change makes, read and cleared by the CSV manager.
#include "slots/slots.h"

#include <cstdio>

namespace {

// Bytes written by the main thread and read or cleared by the CSV manager.
struct MonitorFlagMemory {
    std::array<std::atomic<uint8_t>, kSlotCount> flag;
    std::array<std::atomic<uint8_t>, kSlotCount> prev;
    std::array<std::atomic<uint8_t>, kSlotCount> event;
    std::array<std::atomic<uint8_t>, kSlotCount> lastEvent;  // not cleared by a take
    MonitorFlagMemory() { clear(); }
    void clear()
    {
        for (int i = 0; i < kSlotCount; ++i) {
            flag[static_cast<size_t>(i)] = kFlagNotSet;
            prev[static_cast<size_t>(i)] = kFlagNotSet;
            event[static_cast<size_t>(i)] = 0;
            lastEvent[static_cast<size_t>(i)] = 0;
        }
    }
};
MonitorFlagMemory monitorFlags;

bool valid_slot(int slot)
{
    return slot >= 0 && slot < kSlotCount;
}

}  // namespace

void set_monitor_flag(int slot, uint8_t flag)
{
    if (!valid_slot(slot))
        return;
    const size_t i = static_cast<size_t>(slot);
    monitorFlags.flag[i] = flag;
    std::printf("monitor_flag[%d]=%d\n", slot, flag);
    const uint8_t prev = monitorFlags.prev[i];
    uint8_t event = 0;
    if (prev == kFlagNotSet)
        event = 0;
    else if (prev != flag)
        event = flag == 1 ? 1 : 2;
    else
        event = flag == 1 ? 3 : 2;
    monitorFlags.lastEvent[i] = event;
    monitorFlags.event[i] = event;
    monitorFlags.prev[i] = flag;
}

void clear_monitor_flags(int slot)
{
    if (!valid_slot(slot))
        return;
    monitorFlags.flag[static_cast<size_t>(slot)] = kFlagNotSet;
    monitorFlags.prev[static_cast<size_t>(slot)] = kFlagNotSet;
}

void sync_monitor_flags()
{
    for (size_t i = 0; i < kSlotCount; ++i)
        monitorFlags.prev[i] = monitorFlags.flag[i].load();
}

uint8_t get_monitor_flag(int slot)
{
    return valid_slot(slot) ? monitorFlags.flag[static_cast<size_t>(slot)].load() : kFlagNotSet;
}

uint8_t take_monitor_flag_event(int slot)
{
    return valid_slot(slot) ? monitorFlags.event[static_cast<size_t>(slot)].exchange(0) : 0;
}

uint8_t last_monitor_flag_event(int slot)
{
    return valid_slot(slot) ? monitorFlags.lastEvent[static_cast<size_t>(slot)].load() : 0;
}

void reset_monitor_flags()
{
    monitorFlags.clear();
}
