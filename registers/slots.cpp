// Start and no-result values of the slots' registers, and one-register helpers.
#include "registers/registers.h"

#include <cstdio>

namespace {

// Puts each slot's row of the register table into its start or no-result state and gives checked
// access to single cells. The bulk writers copy runs of adjacent columns from the constants, while
// the one-register helpers test slot and column first; a refused call prints a message and leaves
// the table alone. Numbers and strings travel through separate regbank calls, so each helper takes
// only columns of its own kind.
constexpr int32_t kIdleFlagAndId[2] = {0, 0};             // columns 0, 1
constexpr int32_t kNoCondition[6] = {99, 0, 0, 0, 0, 0};  // columns 2..7
constexpr int32_t kNoLevels[2] = {99, 99};                // columns 8, 9
constexpr const char* kNoConditionName = "--";            // column 15
constexpr const char* kNoColor = "#d0d0d0";               // column 16

bool valid_slot(int slot)
{
    return slot >= 0 && slot < 16;
}

bool string_column(int column)
{
    return column >= kColFacility && column <= kColColor;
}

bool number_column(int column)
{
    return column >= 0 && column < kRegisterColumns && !string_column(column);
}

}  // namespace

void write_initial_registers()
{
    // Three adjacent runs of 2, 6 and 2 cells cover columns 0 to 9; the string columns are not
    // written here.
    for (int s = 0; s < 16; ++s) {
        regbank_write_numbers(kIdleFlagAndId, &RegisterMap[s][kColMonitor], 2);
        regbank_write_numbers(kNoCondition, &RegisterMap[s][kColCondition], 6);
        regbank_write_numbers(kNoLevels, &RegisterMap[s][kColSignal], 2);
    }
}

void reset_slot_registers(int slot)
{
    if (!valid_slot(slot)) {
        std::printf("fail: register slot %d\n", slot);
        return;
    }
    // Columns 0 and 1 and the facility name are left out, so the slot keeps its assignment while
    // its results go.
    regbank_write_numbers(kNoCondition, &RegisterMap[slot][kColCondition], 6);
    regbank_write_numbers(kNoLevels, &RegisterMap[slot][kColSignal], 2);
    regbank_write_strings(&kNoConditionName, &RegisterMap[slot][kColCondName], 1);
    regbank_write_strings(&kNoColor, &RegisterMap[slot][kColColor], 1);
}

void write_slot_number(int slot, int column, int32_t value)
{
    if (!valid_slot(slot) || !number_column(column)) {
        std::printf("fail: number register slot %d column %d\n", slot, column);
        return;
    }
    regbank_write_numbers(&value, &RegisterMap[slot][column], 1);
}

void write_slot_string(int slot, int column, const char* text)
{
    if (!valid_slot(slot) || !string_column(column) || text == nullptr) {
        std::printf("fail: string register slot %d column %d\n", slot, column);
        return;
    }
    regbank_write_strings(&text, &RegisterMap[slot][column], 1);
}

int32_t read_slot_number(int slot, int column, int32_t preset)
{
    if (!valid_slot(slot) || !number_column(column)) {
        std::printf("fail: number register slot %d column %d\n", slot, column);
        return preset;
    }
    // Preloaded so that a read that stores nothing still yields the preset.
    int32_t value = preset;
    regbank_read_numbers(&value, &RegisterMap[slot][column], 1);
    return value;
}
