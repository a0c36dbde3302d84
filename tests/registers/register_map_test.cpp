// Register numbers of the slots' rows and the column helper.
#include "registers/registers.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <set>

namespace {

// Pins the register number of each slot and column, first by samples at the block edges, then by a
// sweep over the whole table. For slot s the first ten number columns start at 300 + 10 * s, the
// strings at 300 + 7 * s and the two mail states at 460 + 2 * s. The column helper is then checked
// against the same numbers.
struct MapCase {
    const char* legend;
    int slot;
    int column;
    uint16_t reg;
};

// clang-format off
const MapCase kMapCases[] = {
    {"slot 0 monitoring flag opens the number block", 0, kColMonitor, 300},
    {"slot 0 battery ends slot 0's number block", 0, kColBattery, 309},
    {"slot 0 facility opens the string block", 0, kColFacility, 300},
    {"slot 0 colour text", 0, kColColor, 306},
    {"slot 0 mail state kind 1", 0, kColMailState1, 460},
    {"slot 0 mail state kinds 2 and 3", 0, kColMailState2, 461},
    {"slot 3 condition index", 3, kColCondition, 332},
    {"slot 3 condition name", 3, kColCondName, 326},
    {"slot 7 battery", 7, kColBattery, 379},
    {"slot 7 facility name", 7, kColFacility, 349},
    {"slot 7 mail state kind 1", 7, kColMailState1, 474},
    {"slot 15 monitoring flag", 15, kColMonitor, 450},
    {"slot 15 battery is the last number of the block", 15, kColBattery, 459},
    {"slot 15 facility", 15, kColFacility, 405},
    {"slot 15 colour text is the last string", 15, kColColor, 411},
    {"slot 15 mail state kinds 2 and 3 is the last number", 15, kColMailState2, 491},
};
// clang-format on

TEST(RegisterMap, NumbersFollowTheColumnRules)
{
    // For example, the condition name of slot 3 is the sixth string: 300 + 7 * 3 + 5 = 326.
    for (const auto& c : kMapCases)
        EXPECT_EQ(RegisterMap[c.slot][c.column], c.reg) << c.legend;
}

TEST(RegisterMap, NoTwoCellsOfOneKindShareARegister)
{
    // Kept apart because numbers and strings are counted separately and overlap: 300 is both slot
    // 0's monitoring flag and its facility.
    std::set<uint16_t> numbers, strings;
    for (int s = 0; s < 16; ++s)
        for (int c = 0; c < kRegisterColumns; ++c) {
            bool isString = c >= kColFacility && c <= kColColor;
            auto& seen = isString ? strings : numbers;
            // insert reports false in second when the register was already taken by an earlier
            // cell.
            EXPECT_TRUE(seen.insert(RegisterMap[s][c]).second) << "slot " << s << " column " << c;
        }
    // With the limits below this also rules out gaps: 192 different numbers fill 300 to 491
    // exactly, and 112 strings fill 300 to 411.
    EXPECT_EQ(numbers.size(), 16u * 12u);
    EXPECT_EQ(strings.size(), 16u * 7u);
    EXPECT_EQ(*numbers.begin(), 300);
    EXPECT_EQ(*numbers.rbegin(), 491);
    EXPECT_EQ(*strings.begin(), 300);
    EXPECT_EQ(*strings.rbegin(), 411);
}

TEST(RegisterColumn, FacilityColumnOfAllSlots)
{
    uint16_t numbers[16] = {};
    register_column(numbers, kColFacility);
    // Strings take seven registers per slot, so neighbouring facilities lie 7 apart.
    for (int s = 0; s < 16; ++s)
        EXPECT_EQ(numbers[s], 300 + 7 * s) << "slot " << s;
    EXPECT_EQ(numbers[1], 307);
    EXPECT_EQ(numbers[15], 405);
}

TEST(RegisterColumn, MailStateColumnAndOutOfRangeColumns)
{
    // The mail states come in pairs, so this column advances by 2: slot 15 gets 460 + 30 = 490,
    // and 491 belongs to its second mail column.
    uint16_t numbers[16] = {};
    register_column(numbers, kColMailState1);
    EXPECT_EQ(numbers[0], 460);
    EXPECT_EQ(numbers[15], 490);

    // A column outside the row leaves the caller's array untouched.
    uint16_t untouched[16];
    // 7 is no register number in the table, so a single overwritten element would show.
    std::fill(std::begin(untouched), std::end(untouched), 7);
    // The column count is the first index past the row, and -1 the first one before it.
    register_column(untouched, kRegisterColumns);
    register_column(untouched, -1);
    for (uint16_t n : untouched)
        EXPECT_EQ(n, 7);
}

}  // namespace
