// The server's request parser, its effect on the table, the table file and the journal.
#include "tools/regbank/regbank.h"

#include <gtest/gtest.h>

namespace {

using K = RequestKind;

// The request is a std::string because one case holds a zero byte, which would cut a C string
// short. For kInvalid cases the register, number and text are fillers that are not compared.
struct ParseCase {
    const char* legend;
    std::string request;
    RequestKind kind;
    uint16_t reg;
    int32_t number;
    const char* text;
};

// clang-format off
const ParseCase kParseCases[] = {
    {"number write", "-w 99 -t 302", K::kWriteNumber, 302, 99, ""},
    {"negative number", "-w -1 -t 301", K::kWriteNumber, 301, -1, ""},
    {"lowest int32", "-w -2147483648 -t 0", K::kWriteNumber, 0, INT32_MIN, ""},
    {"int32 overflow", "-w 2147483648 -t 1", K::kInvalid, 0, 0, ""},
    {"number write with a word", "-w abc -t 3", K::kInvalid, 0, 0, ""},
    {"highest register", "-w 12 -t 65535", K::kWriteNumber, 65535, 12, ""},
    {"register beyond 16 bits", "-w 12 -t 65536", K::kInvalid, 0, 0, ""},
    {"leading zeros in the register", "-w 1 -t 00300", K::kWriteNumber, 300, 1, ""},
    {"negative register", "-w 5 -t -3", K::kInvalid, 0, 0, ""},
    {"string write", "-w Lathe 1 -s 349", K::kWriteString, 349, 0, "Lathe 1"},
    {"text holding a string option", "-w Hall -s 300 -s 349", K::kWriteString, 349, 0, "Hall -s 300"},
    {"text holding a number option", "-w run -t 9 -s 5", K::kWriteString, 5, 0, "run -t 9"},
    {"final number option takes a text as its value", "-w 5 -s 3 -t 7", K::kInvalid, 0, 0, ""},
    {"empty text", "-w  -s 300", K::kWriteString, 300, 0, ""},
    {"no room for a text", "-w -s 5", K::kInvalid, 0, 0, ""},
    {"line breaks inside the text", "-w a\nb\r\nc -s 12", K::kWriteString, 12, 0, "a\nb\r\nc"},
    {"line end after the register", "-w x -s 12\n", K::kWriteString, 12, 0, "x"},
    {"junk after the register", "-w x -s 12x", K::kInvalid, 0, 0, ""},
    {"register missing", "-w x -s ", K::kInvalid, 0, 0, ""},
    {"no register option", "-w hello", K::kInvalid, 0, 0, ""},
    {"number read", "-r -t 379", K::kReadNumber, 379, 0, ""},
    {"string read", "-r -s 0", K::kReadString, 0, 0, ""},
    {"read with CR LF", "-r -t 5\r\n", K::kReadNumber, 5, 0, ""},
    {"read without register", "-r -t", K::kInvalid, 0, 0, ""},
    {"read of an unknown kind", "-r -x 5", K::kInvalid, 0, 0, ""},
    {"read with trailing words", "-r -t 5 6", K::kInvalid, 0, 0, ""},
    {"empty request", "", K::kInvalid, 0, 0, ""},
    {"garbage", "hello", K::kInvalid, 0, 0, ""},
    {"zero byte", std::string("-w a\0b -s 3", 11), K::kInvalid, 0, 0, ""},
};
// clang-format on

TEST(RequestParser, Table)
{
    // The write cases fix that the last option decides. "-w Hall -s 300 -s 349" writes "Hall -s
    // 300" to 349, while in "-w 5 -s 3 -t 7" the value is "5 -s 3", which is no number, so the
    // request is refused.
    for (const auto& c : kParseCases) {
        Request r = parse_request(c.request);
        EXPECT_EQ(r.kind, c.kind) << c.legend;
        // A refused request must carry a reason; its other fields are left unchecked.
        if (c.kind == K::kInvalid) {
            EXPECT_STRNE(r.error, "") << c.legend;
            continue;
        }
        EXPECT_EQ(r.reg, c.reg) << c.legend;
        EXPECT_EQ(r.number, c.number) << c.legend;
        EXPECT_EQ(r.text, c.text) << c.legend;
    }
}

TEST(ApplyRequest, ReadsWritesAndErrors)
{
    RegisterTable table;
    // Starts as true so that the first read has to clear it, not just leave it alone.
    bool changed = true;
    EXPECT_EQ(apply_request(table, parse_request("-r -t 300"), &changed), "[0]");  // unset
    EXPECT_FALSE(changed);
    EXPECT_EQ(apply_request(table, parse_request("-r -s 300"), &changed), "[]");
    EXPECT_EQ(apply_request(table, parse_request("-w -7 -t 300"), &changed), "[OK]");
    EXPECT_TRUE(changed);
    EXPECT_EQ(apply_request(table, parse_request("-w -7 -t 300"), &changed), "[OK]");
    EXPECT_FALSE(changed);  // same value: the table file need not be written
    // Brackets in a text are not escaped, as the answer "[]x[]" below shows: a reader has to take
    // off just the outermost pair and not stop at the first "]".
    EXPECT_EQ(apply_request(table, parse_request("-w ]x[ -s 300"), &changed), "[OK]");
    EXPECT_EQ(apply_request(table, parse_request("-r -t 300"), &changed), "[-7]");
    EXPECT_EQ(apply_request(table, parse_request("-r -s 300"), &changed), "[]x[]");
    // The register is missing. Only the leading "?" of the answer is fixed here, and the flag,
    // true or false before, must end up false.
    std::string answer = apply_request(table, parse_request("-w 1 -t"), &changed);
    EXPECT_EQ(answer[0], '?');
    EXPECT_FALSE(changed);
    EXPECT_EQ(table.numbers.size(), 1u);  // number and string register 300 are separate
    EXPECT_EQ(table.strings.size(), 1u);
}

// Uses both ends of the register and number ranges. The empty string in register 0 must come back
// as an entry, since comparing the maps compares their keys too.
TEST(TableFile, RoundTripKeepsEveryCharacter)
{
    RegisterTable table;
    table.numbers[0] = INT32_MIN;
    table.numbers[65535] = INT32_MAX;
    table.numbers[300] = 99;
    table.strings[0] = "";
    table.strings[349] = "Hall -s 300";
    // Holds a real line feed and carriage return, then a backslash followed by the letter n, and a
    // backslash at the end. Escaping line breaks without also escaping backslashes would turn the
    // written-out pair into a break on reading.
    table.strings[301] = "line\nbreak\r\\n not a break\\";
    table.strings[65535] = " leading and trailing blanks ";
    RegisterTable back = parse_table(format_table(table));
    EXPECT_EQ(back.numbers, table.numbers);
    EXPECT_EQ(back.strings, table.strings);
}

// A bad line costs only itself: good lines after it are still read.
TEST(TableFile, MalformedLinesAreSkipped)
{
    RegisterTable table = parse_table(
        "# comment\n"
        "t 300 5\n"
        "t 70000 1\n"  // register beyond 16 bits
        "t 301 x\n"    // not a number
        "s 302 bad\\q escape\n"
        "x 303 1\n"  // unknown kind
        "t\n"
        "s 304 ok\n"
        "t 305 7");  // last line without a line feed
    // Whole maps are compared, so a register cut to 16 bits would show up: 70000 would become
    // 4464.
    EXPECT_EQ(table.numbers, (std::map<uint16_t, int32_t>{{300, 5}, {305, 7}}));
    EXPECT_EQ(table.strings, (std::map<uint16_t, std::string>{{304, "ok"}}));
}

TEST(Journal, OneLinePerRequestWithLineBreaksEscaped)
{
    EXPECT_EQ(journal_line("-w 1 -t 300"), "-w 1 -t 300\n");
    // A raw break would spread one request over several lines. Only the line feed that ends the
    // entry is real.
    EXPECT_EQ(journal_line("-w Line 1\nLine 2\n -s 12"), "-w Line 1\\nLine 2\\n -s 12\n");
}

// The nanoseconds are split into seconds and a fraction padded to nine digits: 12345678901 gives
// 12 and 345678901, and 7 gives 0 and 000000007. Without the padding, 7 would read as 0.7 seconds.
TEST(Journal, TimedLinesCarryTheMonotonicTimeInNanoseconds)
{
    EXPECT_EQ(timed_journal_line(12345678901LL, "-w 1 -t 300"), "12.345678901 -w 1 -t 300\n");
    EXPECT_EQ(timed_journal_line(7, "-w A\nB -s 3"), "0.000000007 -w A\\nB -s 3\n");
    // Past 2^32 seconds' worth of nanoseconds: no 32-bit overflow.
    EXPECT_EQ(timed_journal_line(5000000000000000000LL, "-w 1 -t 2"), "5000000000.000000000 -w 1 -t 2\n");
}

}  // namespace
