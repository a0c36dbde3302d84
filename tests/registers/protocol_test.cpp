// Request texts, answer parsing and the peer rule of the register table exchange.
#include "registers/registers.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// Checks the text side of the register exchange against fixed tables: requests are formatted into
// a buffer and compared character for character, and answers are parsed back into numbers or text
// fields. A separate table checks which user ids a peer may have. The tests call the functions
// directly, with no connection and no state shared between them.
enum class Op { kWriteNumber, kWriteString, kReadNumber, kReadString };

// One row serves four operations: value is read only for a number write and text only for a string
// write, so the other rows hold 0 and nullptr there.
struct RequestCase {
    const char* legend;
    Op op;
    int32_t value;
    const char* text;
    uint16_t reg;
    const char* expected;
};

// clang-format off
const RequestCase kRequests[] = {
    {"number write", Op::kWriteNumber, 99, nullptr, 302, "-w 99 -t 302"},
    {"zero", Op::kWriteNumber, 0, nullptr, 300, "-w 0 -t 300"},
    {"ID FFFFFFFF goes as -1", Op::kWriteNumber, static_cast<int32_t>(0xFFFFFFFFu), nullptr, 301, "-w -1 -t 301"},
    {"ID 80000000 goes as the lowest int32", Op::kWriteNumber, static_cast<int32_t>(0x80000000u), nullptr, 311,
     "-w -2147483648 -t 311"},
    {"largest int32", Op::kWriteNumber, 2147483647, nullptr, 65535, "-w 2147483647 -t 65535"},
    {"string write with blanks", Op::kWriteString, 0, "Press 3 line", 349, "-w Press 3 line -s 349"},
    {"empty string", Op::kWriteString, 0, "", 300, "-w  -s 300"},
    {"line breaks go unchanged", Op::kWriteString, 0, "a\nb\r\n", 302, "-w a\nb\r\n -s 302"},
    {"a text holding an option goes unchanged", Op::kWriteString, 0, "x -s 300", 349, "-w x -s 300 -s 349"},
    {"number read", Op::kReadNumber, 0, nullptr, 379, "-r -t 379"},
    {"string read", Op::kReadString, 0, nullptr, 0, "-r -s 0"},
};
// clang-format on

bool format(const RequestCase& c, char* buf, std::size_t size)
{
    switch (c.op) {
    case Op::kWriteNumber: return format_write_number(buf, size, c.value, c.reg);
    case Op::kWriteString: return format_write_string(buf, size, c.text, c.reg);
    case Op::kReadNumber: return format_read_number(buf, size, c.reg);
    case Op::kReadString: return format_read_string(buf, size, c.reg);
    }
    // Reached only for a value outside the enum; false then fails the caller's assertion instead
    // of comparing an unwritten buffer.
    return false;
}

TEST(RequestText, CharacterForCharacter)
{
    for (const auto& c : kRequests) {
        char buf[kRegbankRequestSize];
        // Filled with a visible letter so that a terminator set too late shows up as extra
        // characters in the comparison.
        std::memset(buf, 'Z', sizeof buf);
        ASSERT_TRUE(format(c, buf, sizeof buf)) << c.legend;
        // Exactly the text: no line end, terminated right after the register number.
        EXPECT_EQ(std::string(buf), c.expected) << c.legend;
    }
}

TEST(RequestText, LongestMailBodyFitsAndALongerTextIsRefused)
{
    // The longest text with the widest register number: 3 characters for the write option, 4 for
    // the string option with its blanks, 5 digits and the terminator, so the request buffer needs
    // at least kRegbankTextMax + 13 bytes.
    std::string body(kRegbankTextMax, 'm');
    char buf[kRegbankRequestSize];
    ASSERT_TRUE(format_write_string(buf, sizeof buf, body.c_str(), 65535));
    EXPECT_EQ(std::string(buf), "-w " + body + " -s 65535");

    // A text that does not fit must be reported, never sent without its register option.
    std::string tooLong(kRegbankRequestSize, 'm');
    EXPECT_FALSE(format_write_string(buf, sizeof buf, tooLong.c_str(), 300));
    // Even when refused, the buffer is filled to its last byte and terminated there, so it holds a
    // cut text and only the return value tells that it is incomplete.
    EXPECT_EQ(std::strlen(buf), sizeof buf - 1);
}

// The first character is dropped whatever it is, and the number is read from the second up to the
// first character that is not a digit: "<8>" gives 8 and "[123" with a line end gives 123. Without
// a number the result is 0, the same as for a real zero.
struct NumberAnswer {
    const char* legend;
    const char* answer;
    int32_t expected;
};

// clang-format off
const NumberAnswer kNumberAnswers[] = {
    {"framed value", "[123]", 123},
    {"value followed by a line end", "[123\n", 123},
    {"negative value", "[-5]", -5},
    {"plus sign", "[+7]", 7},
    {"leading blanks", "[  42]", 42},
    {"second character not a blank, sign or digit", "[x12]", 0},
    {"lowest int32", "[-2147483648]", INT32_MIN},
    {"too large is held at the limit", "[99999999999]", INT32_MAX},
    {"one character only", "[", 0},
    {"empty answer", "", 0},
    {"framing only", "[]", 0},
    {"any framing character", "<8>", 8},
};
// clang-format on

TEST(AnswerParsing, Numbers)
{
    for (const auto& c : kNumberAnswers)
        EXPECT_EQ(parse_number_answer(c.answer), c.expected) << c.legend;
}

// The width counts the terminator, so width 12 keeps 11 characters of a longer value. Only the
// outermost character at each end is framing: "[[x]]" becomes "[x]".
struct StringAnswer {
    const char* legend;
    const char* answer;
    uint8_t width;
    const char* expected;
};

// clang-format off
const StringAnswer kStringAnswers[] = {
    {"six-letter word", "[Lathe1]", 12, "Lathe1"},
    {"20 characters cut to width 12", "[ABCDEFGHIJKLMNOPQRST]", 12, "ABCDEFGHIJK"},
    {"exactly width - 1 characters", "[ABCDEFGHIJK]", 12, "ABCDEFGHIJK"},
    {"empty value", "[]", 12, ""},
    {"one character", "[", 12, ""},
    {"nothing", "", 12, ""},
    {"inner brackets belong to the value", "[[x]]", 64, "[x]"},
    {"width 1 holds the terminator only", "[abc]", 1, ""},
    {"colour text", "[#d0d0d0]", 12, "#d0d0d0"},
};
// clang-format on

TEST(AnswerParsing, Strings)
{
    for (const auto& c : kStringAnswers) {
        // Larger than the widest row, 64, so that the byte just past each field can be inspected.
        char field[80];
        std::memset(field, 'Z', sizeof field);
        parse_string_answer(c.answer, field, c.width);
        EXPECT_EQ(std::string(field), c.expected) << c.legend;
        // Nothing past the field is touched.
        EXPECT_EQ(field[c.width], 'Z') << c.legend;
    }
}

// The rule is not symmetric: a client accepts root or its own user id as the peer, but a client
// running as root does not accept user 1000.
TEST(PeerRule, RootOrOurselvesOnly)
{
    struct {
        const char* legend;
        uid_t peer, self;
        bool allowed;
        // clang-format off
    } cases[] = {
        {"root peer, ordinary client", 0, 1000, true},
        {"same user", 1000, 1000, true},
        {"both root", 0, 0, true},
        {"another user", 1001, 1000, false},
        {"a user peer of a root client", 1000, 0, false},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(regbank_peer_allowed(c.peer, c.self), c.allowed) << c.legend;
}

}  // namespace
