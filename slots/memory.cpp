// The per-slot evaluation memory, its lock and the copies read by the operation graph files.
#include "slots/slots.h"

#include "daemon/daemon.h"

SlotLampBytes lampStates;
SlotBytes batteryLevel;
SlotBytes signalLevel;
SlotBytes condIndex;
SlotBytes condition_table;
SlotLampBytes light_cond;
SlotLampBytes color_index;

namespace {

std::array<std::recursive_mutex, 16> evalLocks;
// Slots whose last results did not all reach the registers.
std::array<std::atomic<bool>, 16> unpublished{};

void reset_one(int slot)
{
    // A reset slot reports every value of its next telegram as changed anyway.
    unpublished[slot].store(false);
    for (auto& lamp : lampStates[slot])
        lamp.store(kNoState);
    batteryLevel[slot].store(kNoneYet);
    signalLevel[slot].store(kNoneYet);
    condIndex[slot].store(kNoneYet);
}

// Start with "nothing known" everywhere so that a thread reading before the
// start-up reset sees no made-up lamp or condition.
struct InitialValues {
    InitialValues()
    {
        for (int slot = 0; slot < 16; ++slot) {
            reset_one(slot);
            condition_table[slot].store(kNoState);
            for (int lamp = 0; lamp < 5; ++lamp) {
                light_cond[slot][lamp].store(kNoState);
                color_index[slot][lamp].store(kNoState);
            }
        }
    }
} initialValues;

}  // namespace

std::recursive_mutex& slot_eval_lock(int slot)
{
    return evalLocks[static_cast<unsigned>(slot) % 16];
}

void reset_eval_memory(int slot)
{
    if (static_cast<unsigned>(slot) >= 16) {
        for (int s = 0; s < 16; ++s)
            reset_eval_memory(s);
        return;
    }
    std::scoped_lock lock(evalLocks[slot]);
    reset_one(slot);
}

void mark_results_unpublished(int slot)
{
    if (static_cast<unsigned>(slot) < 16)
        unpublished[slot].store(true);
}

bool take_results_unpublished(int slot)
{
    return static_cast<unsigned>(slot) < 16 && unpublished[slot].exchange(false);
}

void set_condition_table(int slot, uint8_t value)
{
    if (static_cast<unsigned>(slot) >= 16)
        return;
    condition_table[slot].store(value);
    out_printf("condition_table[%d]=%d\n", slot, value);
}

void set_light_cond(int slot)
{
    if (static_cast<unsigned>(slot) >= 16)
        return;
    uint8_t v[5];
    for (int i = 0; i < 5; ++i) {
        v[i] = lampStates[slot][i].load();
        light_cond[slot][i].store(v[i]);
    }
    out_printf("light_cond[%d]=%d,%d,%d,%d,%d\n", slot, v[0], v[1], v[2], v[3], v[4]);
}
