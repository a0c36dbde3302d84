// The values the daemon last wrote to each slot's registers, kept beside the
// table so that a publication of the slot shows exactly what the table holds.
#include "registers/registers.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Keeps an in-memory copy of the slots' registers, so a reader gets a slot's values without an
// exchange with the tool. The batch writes feed it through the note functions after each element
// that succeeded, and read_slot_registers fills it from the table. Numbers are single atomics and
// texts share one mutex, so a copy taken during a write can mix old and new values. The news hook
// is separate: storing a value does not call it.
constexpr int kNumberColumns = 10;

struct Shadow {
    Shadow()
    {
        const SlotRegisterValues start;
        for (auto& row : numbers)
            for (int c = 0; c < kNumberColumns; ++c)
                row[static_cast<size_t>(c)].store(start.numbers[static_cast<size_t>(c)]);
    }
    std::array<std::array<std::atomic<int32_t>, kNumberColumns>, 16> numbers{};
    std::mutex textLock;  // taken with no other lock held
    std::array<SlotRegisterValues, 16> texts{};
};

Shadow& shadow()
{
    static Shadow s;
    return s;
}

std::atomic<void (*)(int, int32_t)> newsHook{nullptr};

}  // namespace

// Register 323 gives offset 23, so slot 2, column 3. The mail state registers start at 460 and
// fall outside the range.
void note_number_written(uint16_t reg, int32_t value)
{
    // Numbers 300 + 10 s + c, c = 0..9.
    if (reg < 300 || reg >= 300 + 16 * kNumberColumns)
        return;
    const int offset = reg - 300;
    shadow().numbers[static_cast<size_t>(offset / 10)][static_cast<size_t>(offset % 10)].store(value);
}

void note_string_written(uint16_t reg, const char* text)
{
    // Strings 300 + 7 s + (c - 10), c = 10..16.
    if (reg < 300 || reg >= 300 + 16 * 7 || text == nullptr)
        return;
    const int offset = reg - 300;
    // Register 312 gives offset 12: slot 1, column 15, the condition name. Mail titles and bodies,
    // columns 11 to 14, match no branch below and are not kept.
    const int column = 10 + offset % 7;
    Shadow& s = shadow();
    std::scoped_lock lock(s.textLock);
    SlotRegisterValues& v = s.texts[static_cast<size_t>(offset / 7)];
    if (column == kColFacility)
        v.facility = text;
    else if (column == kColCondName)
        v.name = text;
    else if (column == kColColor)
        v.colour = text;
}

SlotRegisterValues slot_register_values(int slot)
{
    SlotRegisterValues v;
    if (slot < 0 || slot >= 16)
        return v;
    Shadow& s = shadow();
    {
        std::scoped_lock lock(s.textLock);
        v = s.texts[static_cast<size_t>(slot)];
    }
    for (int c = 0; c < kNumberColumns; ++c)
        v.numbers[static_cast<size_t>(c)] = s.numbers[static_cast<size_t>(slot)][static_cast<size_t>(c)].load();
    return v;
}

void read_slot_registers()
{
    for (int slot = 0; slot < 16; ++slot) {
        // The present values serve as presets, since a failed number read leaves its element
        // untouched.
        SlotRegisterValues v = slot_register_values(slot);
        regbank_read_numbers(v.numbers.data(), &RegisterMap[static_cast<size_t>(slot)][0], kNumberColumns);
        for (int c = 0; c < kNumberColumns; ++c)
            note_number_written(RegisterMap[static_cast<size_t>(slot)][static_cast<size_t>(c)],
                                v.numbers[static_cast<size_t>(c)]);
        // Longer texts are cut to 199 bytes in the copy.
        constexpr uint8_t kWidth = 200;
        for (int column :
             {static_cast<int>(kColFacility), static_cast<int>(kColCondName), static_cast<int>(kColColor)}) {
            char text[kWidth] = {};
            regbank_read_strings(text, &RegisterMap[static_cast<size_t>(slot)][static_cast<size_t>(column)], 1, kWidth);
            text[kWidth - 1] = '\0';
            note_string_written(RegisterMap[static_cast<size_t>(slot)][static_cast<size_t>(column)], text);
        }
    }
}

void set_slot_news_hooks(const SlotNewsHooks& hooks)
{
    newsHook.store(hooks.changed);
}

void notify_slot_changed(int slot, int32_t dbm)
{
    // Loaded once, so the pointer tested is the one called even if the hook is replaced meanwhile.
    if (auto* hook = newsHook.load())
        hook(slot, dbm);
}
