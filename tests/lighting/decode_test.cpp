// Tests of lamp sample decoding: thresholds, sample words and their classification.
#include "lighting/lighting.h"
#include "daemon/daemon.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// A payload of 26 bytes: the header, then the samples given as hex digits
// (sample 1 is the high nibble of byte 1), the rest zero.
std::vector<uint8_t> payload_of(uint8_t header, const std::string& samples)
{
    // Room for 50 samples: digit index 0 goes to the high nibble of byte 1, index 49 to the low
    // nibble of byte 25. The index is not checked, so a longer string must not be passed.
    std::vector<uint8_t> p(26, 0);
    p[0] = header;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // std::stoul throws on a character that is no hex digit, a blank included, so callers
        // strip blanks first.
        uint8_t v = static_cast<uint8_t>(std::stoul(samples.substr(i, 1), nullptr, 16));
        uint8_t& b = p[1 + i / 2];
        // Only one nibble is replaced and its neighbour is kept. "73" makes byte 1 first 0x70,
        // then 0x73.
        b = (i % 2 == 0) ? static_cast<uint8_t>((b & 0x0F) | (v << 4)) : static_cast<uint8_t>((b & 0xF0) | v);
    }
    return p;
}

// An open file holding text, read from its start.
std::FILE* memfile(const std::string& text)
{
    std::FILE* f = std::tmpfile();
    if (f != nullptr) {
        std::fwrite(text.data(), 1, text.size(), f);
        // After writing, the position is at the end; without the rewind the reader would find no
        // lines.
        std::rewind(f);
    }
    return f;
}

// Runs of lit (F) and dark (0) samples, oldest first: "L3D5" = 3 lit, 5 dark.
std::string runs(const std::string& pattern)
{
    std::string out;
    // The loop header has no increment because the body moves i itself, past the letter and then
    // past as many digits as std::stoi used. For "L10D5", i goes 0, 1, 3, then 4 and 5. A letter
    // without a number after it makes std::stoi throw.
    for (std::size_t i = 0; i < pattern.size();) {
        char kind = pattern[i++];
        std::size_t used = 0;
        int n = std::stoi(pattern.substr(i), &used);
        i += used;
        out.append(static_cast<std::size_t>(n), kind == 'L' ? 'F' : '0');
    }
    return out;
}

// One decoder call with the lamp states around it. A lamp the telegram does not carry has the same
// value in before and after, which is how a row shows that it was left alone.
struct DecodeCase {
    const char* legend;
    int rcvRegion;  // -1: direct mode
    int lampGroup;
    uint8_t thresh[5];
    std::string samples;
    uint8_t before[5];  // lamp states before the telegram
    uint8_t after[5];
};

constexpr uint8_t N = kNoState;

// States are 0 off, 1 on, 2 slow blinking, 3 fast blinking and N for none yet. A sample is lit
// when it is at or above its lamp's threshold: in the last direct row 5 against 6 and 15 against
// 16 are off, while 0 against 0 is on. The two rows with D3L8D1L13 differ only in the state
// before, so together they show that an unmatched pattern keeps whatever was there.
TEST(DecodeTest, SampleWordsAndStates)
{
    // clang-format off
    const std::vector<DecodeCase> cases = {
        {"all 25 samples lit: on", 1, 0, {6, 0, 0, 0, 0}, runs("L25"), {N, N, N, N, N}, {1, N, N, N, N}},
        {"all samples 0 against threshold 0 count as lit: on", 1, 1, {6, 0, 0, 0, 0}, runs("D25"),
         {N, N, N, N, N}, {N, 1, N, N, N}},
        {"older 17 dark, newest 8 lit: came on", 1, 0, {6, 0, 0, 0, 0}, runs("D17L8"), {0, N, N, N, N},
         {1, N, N, N, N}},
        {"only the newest sample lit: came on", 1, 0, {6, 0, 0, 0, 0}, runs("D24L1"), {0, N, N, N, N},
         {1, N, N, N, N}},
        {"older 17 lit, newest 8 dark: went off", 1, 0, {6, 0, 0, 0, 0}, runs("L17D8"), {1, N, N, N, N},
         {0, N, N, N, N}},
        {"all 25 samples dark: off", 1, 0, {6, 0, 0, 0, 0}, runs("D25"), {1, N, N, N, N}, {0, N, N, N, N}},
        {"pattern A (inner dark 5, lit 7, dark 5): slow", 1, 0, {6, 0, 0, 0, 0}, runs("L3D5L7D5L5"),
         {N, N, N, N, N}, {2, N, N, N, N}},
        {"pattern B (inner dark 10 fits only B): slow", 1, 0, {6, 0, 0, 0, 0}, runs("L4D10L11"),
         {N, N, N, N, N}, {2, N, N, N, N}},
        {"outer runs exempt (lit 10, dark 5, lit 10): slow", 1, 0, {6, 0, 0, 0, 0}, runs("L10D5L10"),
         {N, N, N, N, N}, {2, N, N, N, N}},
        {"pattern C (runs of 2, last lit run 1): fast", 1, 0, {6, 0, 0, 0, 0},
         runs("L2D2L2D2L2D2L2D2L2D2L2D2L1"), {N, N, N, N, N}, {3, N, N, N, N}},
        {"pattern D (inner dark 5, lit 4): fast", 1, 0, {6, 0, 0, 0, 0}, runs("L4D5L4D5L4D3"),
         {N, N, N, N, N}, {3, N, N, N, N}},
        {"no pattern (inner lit 8, dark 1) keeps slow blinking", 1, 0, {6, 0, 0, 0, 0}, runs("D3L8D1L13"),
         {2, N, N, N, N}, {2, N, N, N, N}},
        {"no pattern keeps 'no state yet'", 1, 0, {6, 0, 0, 0, 0}, runs("D3L8D1L13"), {N, N, N, N, N},
         {N, N, N, N, N}},
        {"threshold 16 makes every sample dark", 1, 0, {16, 0, 0, 0, 0}, runs("L25"), {1, N, N, N, N},
         {0, N, N, N, N}},
        {"samples at the threshold are lit, below are dark", 2, 3, {0, 0, 0, 9, 0},
         std::string(13, '8') + std::string(12, '9'), {N, N, N, N, N}, {N, N, N, 1, N}},
        {"region 1 group 4: lamp 5th alone, from samples 1-25", 1, 4, {6, 6, 6, 6, 6}, runs("L25") + runs("D25"),
         {0, 0, 0, 0, N}, {0, 0, 0, 0, 1}},
        {"region 2 group 4: lamp 5th alone, from samples 1-25", 2, 4, {6, 6, 6, 6, 6}, runs("D17L8") + runs("L25"),
         {1, 1, 1, 1, 0}, {1, 1, 1, 1, 1}},
        {"region 2 group 0: lamp 1st alone", 2, 0, {6, 6, 6, 6, 6}, runs("L25") + runs("L25"), {0, 0, 0, 0, 0},
         {1, 0, 0, 0, 0}},
        {"region 0 group 0: lamps 1st (samples 1-25) and 2nd (26-50)", 0, 0, {6, 6, 0, 0, 0},
         runs("L25") + runs("D25"), {N, N, N, N, N}, {1, 0, N, N, N}},
        {"region 0 group 1: lamps 3rd and 4th", 0, 1, {6, 0, 6, 6, 0}, runs("D25") + runs("L25"),
         {N, N, N, N, N}, {N, N, 0, 1, N}},
        {"region 0 group 2: only lamp 5th, from bytes 1 to 13", 0, 2, {6, 0, 0, 0, 6},
         runs("L25") + runs("D25"), {N, N, N, N, N}, {N, N, N, N, 1}},
        {"direct mode: 7, 3, 0, 0, 15 against 6, 0, 0, 0, 0", -1, 5, {6, 0, 0, 0, 0}, "73 00 F",
         {N, N, N, N, N}, {1, 1, 1, 1, 1}},
        {"direct mode: below the threshold is off, 16 is never reached", -1, 5, {6, 16, 1, 0, 0}, "5F000",
         {1, 1, 1, 0, 0}, {0, 0, 0, 1, 1}},
    };
    // clang-format on
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.legend);
        // Blanks in a row's samples are only for reading: "73 00 F" becomes "7300F", one digit for
        // each of the five lamps.
        std::string samples;
        for (char ch : c.samples)
            if (ch != ' ')
                samples += ch;
        // The region sits above bit 4 and the lamp group in the low three bits, so region 1 group
        // 4 gives 0x24. Direct mode is group value 5. The battery bits (3 and 4) stay 0.
        int header = c.rcvRegion < 0 ? 5 : (c.rcvRegion << 5) | c.lampGroup;
        std::vector<uint8_t> p = payload_of(static_cast<uint8_t>(header), samples);
        // All five states are seeded, not just those of the decoded lamps, so a write to a lamp
        // outside the group fails the comparison below.
        std::array<AtomicByte, 5> states;
        for (int i = 0; i < 5; ++i)
            states[i].store(c.before[i]);
        tw_test::CaptureStdout quiet;
        int rc = c.rcvRegion < 0
                     ? decode_direct_with(p.data(), 26, states.data(), c.thresh)
                     : decode_sampling_with(p.data(), 26, states.data(), c.rcvRegion, c.lampGroup, c.thresh);
        quiet.take();
        // The result is 0 even for the rows where no pattern fits: it reports that the payload
        // could be decoded, not that a state was found.
        EXPECT_EQ(rc, 0);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(states[i].load(), c.after[i]) << "lamp index " << i;
    }
}

// The oldest sample is bit 24 of the word and the newest bit 0. 17 lit then 8 dark is 0x1ffff
// shifted left by 8, so 0x1ffff00, and 17 dark then 8 lit is 0x00000ff. The newest samples decide,
// so the first lamp ends off and the second on.
TEST(DecodeTest, SamplingPrintsWordsAndStates)
{
    // The second lamp starts in the middle of a byte: its first sample, number 26, is the low
    // nibble of byte 13.
    std::vector<uint8_t> p = payload_of(0x00, runs("L17D8") + runs("D17L8"));
    std::array<AtomicByte, 5> states{};
    const uint8_t thresh[5] = {6, 6, 0, 0, 0};
    tw_test::CaptureStdout out;
    decode_sampling_with(p.data(), 26, states.data(), 0, 0, thresh);
    EXPECT_EQ(out.take(), "sensor0 : 0x1ffff00   sensor1 : 0x00000ff   ret[0] = 0   ret[1] = 1\n");
}

// The minimum lengths follow from the header byte plus half a byte per sample, rounded up: 25
// samples need 1 + 13 = 14 bytes, 50 need 1 + 25 = 26, and the five of direct mode 1 + 3 = 4. A
// region and group without a layout is refused even when 26 bytes are there.
TEST(DecodeTest, ShortPayloadIsNeverReadAndLeavesStates)
{
    struct Row {
        const char* legend;
        int rcvRegion, lampGroup, length;
        int expected;
    };
    // clang-format off
    const Row rows[] = {
        {"two lamps need 26 bytes, 14 carried", 0, 0, 14, -1},
        {"two lamps with 26 bytes", 0, 1, 26, 0},
        {"one lamp needs 14 bytes, 13 carried", 1, 2, 13, -1},
        {"region 1 group 4 with the 14 payload bytes of an ERP1 telegram of data length 20", 1, 4, 14, 0},
        {"region 2 group 4 with 14 bytes", 2, 4, 14, 0},
        {"region 2 group 4 with 13 bytes", 2, 4, 13, -1},
        {"region 1 group 3 with 14 bytes", 1, 3, 14, 0},
        {"region 0 group 4 is no layout", 0, 4, 26, -1},
        {"lamp 5th of region 0 needs 14 bytes", 0, 2, 14, 0},
        {"region 0 group 3 is no layout", 0, 3, 26, -1},
        {"direct mode needs 4 bytes, 3 carried", -1, 5, 3, -1},
        {"direct mode with 4 bytes", -1, 5, 4, 0},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        // Exactly the carried bytes on the heap: a read past them trips ASan.
        std::vector<uint8_t> p(static_cast<std::size_t>(r.length), 0xFF);
        // With every payload byte 0xFF each sample is 15, above all the thresholds used here, so a
        // decoded lamp turns on and can be told from the kNoState it started with.
        std::array<AtomicByte, 5> states;
        for (auto& s : states)
            s.store(kNoState);
        const uint8_t thresh[5] = {6, 0, 0, 0, 0};
        tw_test::CaptureStdout quiet;
        int rc = r.rcvRegion < 0
                     ? decode_direct_with(p.data(), r.length, states.data(), thresh)
                     : decode_sampling_with(p.data(), r.length, states.data(), r.rcvRegion, r.lampGroup, thresh);
        quiet.take();
        EXPECT_EQ(rc, r.expected);
        // Only whether some lamp changed is checked here; which lamps a layout carries is settled
        // by the rows of SampleWordsAndStates.
        int changed = 0;
        for (auto& s : states)
            changed += s.load() != kNoState;
        if (r.expected < 0) {
            EXPECT_EQ(changed, 0);
        } else {
            EXPECT_GT(changed, 0);
        }
    }
}

TEST(DecodeTest, ThresholdFileLines)
{
    // Expected holds all five thresholds, including those the file has no line for, which must
    // keep their starting values.
    struct Row {
        const char* legend;
        const char* file;
        uint8_t expected[5];
    };
    // clang-format off
    const Row rows[] = {
        {"only the line 5", "5\n", {5, 0, 0, 0, 0}},
        {"empty file keeps the defaults", "", {6, 0, 0, 0, 0}},
        {"five values, a sixth ignored", "1\n2\n3\n4\n5\n6\n", {1, 2, 3, 4, 5}},
        {"low 8 bits: 300 is 44", "300\n7\n", {44, 7, 0, 0, 0}},
        {"a line of 8 characters is read as two values", "12345678\n9\n", {135, 8, 9, 0, 0}},
        {"leading blanks skipped, no digits gives 0", " 9\nx\n3\n", {9, 0, 3, 0, 0}},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        std::FILE* f = memfile(r.file);
        // Reading and closing below need an open file, so a failed memfile ends the test here.
        ASSERT_NE(f, nullptr);
        // Set anew for each row, since a short file leaves the remaining entries untouched and
        // values of the row before would show through.
        uint8_t thresh[5] = {6, 0, 0, 0, 0};
        read_thresh_from(f, thresh);
        std::fclose(f);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(thresh[i], r.expected[i]) << "lamp index " << i;
    }
}

// The slot number counts from 0 and the directory from 01 with two digits: slot 9 reads directory
// 10, slot 0 directory 01.
TEST(DecodeTest, ThresholdFileOfTheSlotDirectory)
{
    tw_test::TempRoot root;
    root.write("/tmp/addin/file/10/SamplingThresh.txt", "16\n");
    uint8_t thresh[5] = {6, 0, 0, 0, 0};
    read_sampling_thresh(9, thresh);
    EXPECT_EQ(thresh[0], 16);

    // Slot 0 has no file in this root: one line names the full path, and the threshold passed in
    // stays at 6.
    tw_test::CaptureStdout out;
    uint8_t other[5] = {6, 0, 0, 0, 0};
    read_sampling_thresh(0, other);
    EXPECT_EQ(out.take(), "Cannot find thresh file(" + root.path("/tmp/addin/file/01/SamplingThresh.txt") + ")\n");
    EXPECT_EQ(other[0], 6);
}

// The rows sit on both sides of each border: a larger number means a lower level, with 90 still 1,
// 89 and 70 both 2, and 69 already 3. 255 is a case of its own and gives 0, although 120 gives 1.
TEST(DecodeTest, SignalLevel)
{
    const struct {
        int32_t dbm;
        int level;
    } rows[] = {{90, 1}, {89, 2}, {70, 2}, {69, 3}, {255, 0}, {120, 1}};
    for (const auto& r : rows)
        EXPECT_EQ(get_signal_level(r.dbm), r.level) << "dbm " << r.dbm;
}

// 259 is 256 + 3 and leaves 3; -1 has all low bits set and leaves 255. The twenty nines are one
// below a multiple of 256, so their low 8 bits are 255, the same as for a value clamped to the
// largest signed integer. Text after the digits is ignored, and no digits at all give 0.
TEST(DecodeTest, DecimalLow8)
{
    const struct {
        const char* text;
        uint8_t value;
    } rows[] = {{"259", 3}, {"  42abc", 42}, {"abc", 0}, {"", 0}, {"-1", 255}, {"99999999999999999999", 255}};
    for (const auto& r : rows)
        EXPECT_EQ(decimal_low8(r.text), r.value) << '"' << r.text << '"';
}

}  // namespace
