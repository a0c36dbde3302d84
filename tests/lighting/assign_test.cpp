// Tests of state assignment: StateAssignMng.txt entries, colour indexes and condition names.
#include "lighting/lighting.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Puts the text in an unnamed temporary file and rewinds it, since the readers under test start at
// the current position. The result is null when no file could be made; otherwise the caller owns
// it, and fclose also deletes it.
std::FILE* memfile(const std::string& text)
{
    std::FILE* f = std::tmpfile();
    if (f != nullptr) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::rewind(f);
    }
    return f;
}

// Used for two things in the table: a lamp that has no state, and the colour index of an entry
// that no line filled.
constexpr uint8_t N = kNoState;

// Each case runs one assign file through three steps: reading it, matching the lamp states, then
// looking up the resulting condition in namesFile. colorIndex[i] belongs to entry i + 1.
struct AssignCase {
    const char* legend;
    std::string assignFile;
    uint8_t states[5];
    uint8_t condition;
    const char* color;  // nullptr: the colour buffer is left alone
    uint8_t colorIndex[5];
    std::string namesFile;  // ConditionName.txt, looked up for the condition
    int lookup;             // 0 not listed, 1 listed without a name, 2 named
    const char* name;
};

// In "2,#FFFF00,1,3,2,4,1" the fields are lamp 2, its colour, two pairs of state and condition (1
// gives 3, 2 gives 4), and last the entry number, 1. So lamp 2 in state 1 gives condition 3, and
// in state 2 condition 4.
TEST(AssignTest, ConditionColourAndName)
{
    // clang-format off
    const std::vector<AssignCase> cases = {
        {"seven fields fill entry 1: lamp 2nd on gives 3", "2,#FFFF00,1,3,2,4,1\n", {0, 1, 0, 0, 0}, 3,
         "#FFFF00", {1, N, N, N, N}, "3,Running\n", 2, "Running"},
        {"the second state of the entry: slow blinking gives 4", "2,#FFFF00,1,3,2,4,1\n", {0, 2, 0, 0, 0}, 4,
         "#FFFF00", {1, N, N, N, N}, "", 0, ""},
        {"a six-field line (empty field) is ignored", "2,#FFFF00,1,3,,4,1\n", {0, 1, 0, 0, 0}, 99, nullptr,
         {N, N, N, N, N}, "", 0, ""},
        {"entry number 0 or above 5 is ignored", "1,#FF3000,1,5,0,0,0\n1,#FF3000,1,5,0,0,6\n", {1, 0, 0, 0, 0},
         99, nullptr, {N, N, N, N, N}, "", 0, ""},
        {"entries tried by number, not file order", "3,#00E000,1,7,0,0,3\n1,#FF3000,1,5,0,0,1\n",
         {1, 0, 1, 0, 0}, 5, "#FF3000", {0, N, 2, N, N}, "", 0, ""},
        {"a later line for the same entry replaces it", "1,#FF3000,1,5,0,0,1\n1,#20AAFF,1,6,0,0,1\n",
         {1, 0, 0, 0, 0}, 6, "#20AAFF", {3, N, N, N, N}, "", 0, ""},
        {"all lamps off gives 100 whatever the entries", "1,#FF3000,1,5,0,0,1\n", {0, 0, 0, 0, 0}, 100,
         "#D0D0D0", {0, N, N, N, N}, "100,Stopped\n", 2, "Stopped"},
        {"matchState 99 matches a lamp without a state", "1,#20AAFF,99,6,0,0,2\n", {N, N, N, N, N}, 6,
         "#20AAFF", {N, 3, N, N, N}, "", 0, ""},
        {"stateCond 99 returns 99 on a match", "1,#FF3000,1,99,0,0,1\n", {1, 0, 0, 0, 0}, 99, "#FF3000",
         {0, N, N, N, N}, "", 0, ""},
        {"a blank before the colour keeps 7 characters: index 4", "1, #FF3000,1,8,0,0,1\n", {1, 0, 0, 0, 0}, 8,
         " #FF300", {4, N, N, N, N}, "", 0, ""},
        {"lamp number outside 1 to 5 is skipped", "6,#FF3000,1,5,0,0,1\n2,#00E000,1,9,0,0,2\n",
         {1, 1, 1, 1, 1}, 9, "#00E000", {0, 2, N, N, N}, "", 0, ""},
        {"a line longer than 47 characters is split", "1,#FF3000,1,5,0,0,                                   1\n",
         {1, 0, 0, 0, 0}, 99, nullptr, {N, N, N, N, N}, "", 0, ""},
        {"no file content: nothing in use", "", {1, 0, 0, 0, 0}, 99, nullptr, {N, N, N, N, N}, "", 0, ""},
        {"ConditionName 259 matches condition 3", "2,#FFFF00,1,3,2,4,1\n", {0, 1, 0, 0, 0}, 3, "#FFFF00",
         {1, N, N, N, N}, "1,Other\n259,Standby\n3,Running\n", 2, "Standby"},
        {"a line with only 3 and a comma ends the search", "2,#FFFF00,1,3,2,4,1\n", {0, 1, 0, 0, 0}, 3,
         "#FFFF00", {1, N, N, N, N}, "3,\n3,Running\n", 1, ""},
        {"a name keeps its carriage return", "2,#FFFF00,1,3,2,4,1\n", {0, 1, 0, 0, 0}, 3, "#FFFF00",
         {1, N, N, N, N}, "\n3,Run\r\n", 2, "Run\r"},
    };
    // clang-format on
    for (const AssignCase& c : cases) {
        SCOPED_TRACE(c.legend);
        // A new row for each case, so that no entry of the case before can match.
        StateAssignRow row{};
        std::FILE* f = memfile(c.assignFile);
        ASSERT_NE(f, nullptr);
        read_state_assign_from(f, row);
        std::fclose(f);
        // Known colours map to an index (#FF3000 to 0, #FFFF00 to 1, #00E000 to 2, #20AAFF to 3).
        // Another text in a filled entry gives 4, as " #FF300" does, where the blank pushed out
        // the last digit.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(color_index_of(row[i]), c.colorIndex[i]) << "entry " << i + 1;

        // A marker text: it must survive when no entry matches, because the colour is written only
        // together with a result.
        char color[16] = "unset";
        tw_test::CaptureStdout quiet;
        // All lamps off is decided first and gives 100. Otherwise the lowest matching entry number
        // wins: with lamps 1 and 3 on, entry 1 gives 5 although the line of entry 3 (condition 7)
        // comes first in the file. No match gives 99.
        uint8_t cond = match_condition(row, c.states, color);
        quiet.take();
        EXPECT_EQ(cond, c.condition);
        EXPECT_STREQ(color, c.color != nullptr ? c.color : "unset");

        char name[256] = "";
        f = memfile(c.namesFile);
        ASSERT_NE(f, nullptr);
        // The search takes the computed condition and stops at the first line whose number fits in
        // its low 8 bits: 259 - 256 = 3, so "259,Standby" is found before "3,Running".
        EXPECT_EQ(lookup_condition_name(f, cond, name, sizeof name), c.lookup);
        std::fclose(f);
        if (c.lookup == 2) {
            EXPECT_STREQ(name, c.name);
        }
    }
}

TEST(AssignTest, StateAssignLineFields)
{
    // entry is the expected return value; 0 means the line is refused, and expected is then not
    // looked at.
    struct Row {
        const char* legend;
        const char* line;
        int entry;
        StateAssignEntry expected;
    };
    // clang-format off
    const Row rows[] = {
        {"all seven fields", "2,#FFFF00,1,3,2,4,1\n", 1, {2, "#FFFF00", {1, 2}, {3, 4}}},
        {"a run of commas is one separator", "2,,#FFFF00,1,3,2,4,1", 1, {2, "#FFFF00", {1, 2}, {3, 4}}},
        {"numbers in their low 8 bits", "258,#FF3000,257,259,0,0,5", 5, {2, "#FF3000", {1, 0}, {3, 0}}},
        {"a colour of more than 7 characters is cut", "1,#FF3000FF,1,3,0,0,2", 2, {1, "#FF3000", {1, 0}, {3, 0}}},
        {"extra fields are ignored", "1,#FF3000,1,3,0,0,2,9,9", 2, {1, "#FF3000", {1, 0}, {3, 0}}},
        {"entry number without digits is 0", "1,#FF3000,1,3,0,0,x", 0, {}},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        StateAssignEntry e;
        EXPECT_EQ(parse_state_assign_line(r.line, e), r.entry);
        if (r.entry == 0)
            continue;
        EXPECT_EQ(e.lamp, r.expected.lamp);
        // Compares the whole array, so the terminator after a colour cut to 7 characters is
        // checked too.
        EXPECT_EQ(0, std::memcmp(e.color, r.expected.color, sizeof e.color));
        EXPECT_EQ(e.matchState[0], r.expected.matchState[0]);
        EXPECT_EQ(e.matchState[1], r.expected.matchState[1]);
        EXPECT_EQ(e.stateCond[0], r.expected.stateCond[0]);
        EXPECT_EQ(e.stateCond[1], r.expected.stateCond[1]);
    }
}

// The return value counts the fields found, at most 2: "7,Stop,extra" still gives 2. Only the
// newline is dropped from the end of a name, not a carriage return.
TEST(AssignTest, ConditionNameLineFields)
{
    struct Row {
        const char* legend;
        const char* line;
        int fields;
        uint8_t number;
        const char* name;
    };
    // clang-format off
    const Row rows[] = {
        {"number and name", "3,Running\n", 2, 3, "Running"},
        {"number only", "3,\n", 1, 3, ""},
        {"empty line has no field", "\n", 0, 0, ""},
        {"259 in its low 8 bits", "259,Standby\n", 2, 3, "Standby"},
        {"spaces belong to the name", "7,Tool change\n", 2, 7, "Tool change"},
        {"a third field is not part of the name", "7,Stop,extra\n", 2, 7, "Stop"},
        {"carriage return stays in the name", "4,Idle\r\n", 2, 4, "Idle\r"},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        uint8_t number = 0;
        char name[64] = "";
        EXPECT_EQ(parse_condition_name_line(r.line, number, name, sizeof name), r.fields);
        // The number is checked only if a field was read, and the name only if both were.
        if (r.fields >= 1) {
            EXPECT_EQ(number, r.number);
        }
        if (r.fields == 2) {
            EXPECT_STREQ(name, r.name);
        }
    }
}

TEST(AssignTest, FindConditionReadsTheSlotFileEveryTime)
{
    tw_test::TempRoot root;
    const uint8_t on2[5] = {0, 1, 0, 0, 0};
    char color[16] = "";

    // Slots count from 0 but their directories from 01, so slot 9 reads directory 10.
    root.write("/tmp/addin/file/10/StateAssignMng.txt", "2,#FFFF00,1,3,2,4,1\n");
    tw_test::CaptureStdout out;
    EXPECT_EQ(find_condition(9, on2, color), 3);
    // The first 1 is the colour index of #FFFF00 in entry 1; the four 99s are the entries without
    // a line.
    EXPECT_EQ(out.take(), "color_index[9]=1,99,99,99,99\nfind) condIndex=3; color=#FFFF00\n");
    EXPECT_STREQ(color, "#FFFF00");
    EXPECT_EQ(color_index[9][0].load(), 1);

    // The new line fills entry 3 instead of entry 1 and gives 5 for the same lamp state; a table
    // kept from the first call would give 3 again.
    root.write("/tmp/addin/file/10/StateAssignMng.txt", "2,#00E000,1,5,0,0,3\n");
    tw_test::CaptureStdout quiet;
    EXPECT_EQ(find_condition(9, on2, color), 5);
    quiet.take();
    // Entry 1 is no longer in the file, so its old index must be cleared, not just the new one
    // added in column 2.
    EXPECT_EQ(color_index[9][0].load(), kNoState);
    EXPECT_EQ(color_index[9][2].load(), 2);
}

// A missing file acts like an empty table: the path is reported, all five indexes are reset and a
// lit lamp gives 99.
TEST(AssignTest, MissingAssignFile)
{
    tw_test::TempRoot root;
    const uint8_t on1[5] = {1, 0, 0, 0, 0};
    const uint8_t off[5] = {0, 0, 0, 0, 0};
    char color[16] = "unset";
    tw_test::CaptureStdout out;
    EXPECT_EQ(find_condition(0, on1, color), 99);
    std::string text = out.take();
    EXPECT_NE(text.find("Cannot find assign file(" + root.path("/tmp/addin/file/01/StateAssignMng.txt") + ")\n"),
              std::string::npos);
    EXPECT_NE(text.find("color_index[0]=99,99,99,99,99\n"), std::string::npos);
    EXPECT_STREQ(color, "unset");
    tw_test::CaptureStdout quiet;
    // All lamps off needs no entry, so 100 and its colour come even without the file. The buffer
    // still held "unset" before this call, which shows that this call wrote the colour.
    EXPECT_EQ(find_condition(0, off, color), 100);
    quiet.take();
    EXPECT_STREQ(color, "#D0D0D0");
}

}  // namespace
