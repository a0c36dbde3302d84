// Tests of alert mail composition: facility-name substitution, titles, bodies,
// the enable file and the mail registers.
#include "alertmail/alertmail.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "registers/registers.h"
#include "slots/slots.h"
#include "support/test_support.h"

namespace {

// Puts the text in an unnamed temporary file and rewinds it, so that a composer handed the stream
// reads from the first byte. The caller owns the stream, and its fclose also removes the file.
std::FILE* memfile(const std::string& text)
{
    std::FILE* f = std::tmpfile();
    if (f != nullptr) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::rewind(f);
    }
    return f;
}

// Each row runs in a buffer of its stated size with 8 guard bytes of 0x7F behind it. The size
// counts the terminating NUL: a 10-character name plus "!" makes 11 characters and fills 12 bytes,
// while an 11-character name loses the "!" and must return false. In the UTF-8 row 10 characters
// have room, but the three-byte character begins at the tenth, so only the nine before it stay.
TEST(ReplaceFacility, Cases)
{
    struct Row {
        const char* legend;
        const char* text;
        const char* name;
        std::size_t size;
        const char* expected;
        bool fits;
    };
    // clang-format off
    const Row rows[] = {
        {"a marker twice gets the name twice", "A @facility@ B @facility@\n", "Press 7", 256,
         "A Press 7 B Press 7\n", true},
        {"a name holding the marker is not expanded again", "[@facility@]", "x@facility@y", 256,
         "[x@facility@y]", true},
        {"no name removes the marker", "A @facility@ B", "", 256, "A  B", true},
        {"no marker leaves the text", "plain text", "Press 7", 256, "plain text", true},
        {"marker alone with its line end", "@facility@\n", "Press 7", 256, "Press 7\n", true},
        {"result exactly fills the buffer", "@facility@!", "abcdefghij", 12, "abcdefghij!", true},
        {"one byte more is cut", "@facility@!", "abcdefghijk", 12, "abcdefghijk", false},
        {"a cut never splits a UTF-8 character", "@facility@", "abcdefghi\xE6\xB0\xB4", 11, "abcdefghi", false},
        {"markers beyond the buffer are cut away", "@facility@@facility@@facility@", "0123456789ABC", 31,
         "0123456789ABC0123456789ABC0123", false},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        std::vector<char> buffer(r.size + 8, '\x7F');
        // At most size - 1 characters are copied and the NUL is set by hand on the next line,
        // because strncpy adds none when the text fills that room. The three-marker row does so
        // exactly: 30 characters in 31 bytes.
        std::strncpy(buffer.data(), r.text, r.size - 1);
        buffer[std::min(std::strlen(r.text), r.size - 1)] = '\0';
        EXPECT_EQ(replace_facility(buffer.data(), r.size, kFacilityMarker, r.name), r.fits);
        EXPECT_STREQ(buffer.data(), r.expected);
        // The guard bytes must be untouched, which also catches a write past the size that leaves
        // the visible string correct.
        for (std::size_t i = r.size; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], '\x7F') << "byte " << i << " past the buffer";
    }
}

// Sweeps buffer sizes, name lengths and marker counts, working out the expected text separately
// instead of listing it. Size 1 is the smallest case, with room for the NUL alone.
TEST(ReplaceFacility, StaysInsideTheBufferForAnyNameAndMarkerCount)
{
    for (std::size_t size = 1; size <= 48; ++size) {
        for (std::size_t nameLength = 0; nameLength <= 30; nameLength += 3) {
            for (int markers = 0; markers <= 5; ++markers) {
                std::string text;
                for (int m = 0; m < markers; ++m)
                    text += "<@facility@>";
                std::string name(nameLength, 'n');
                // The ideal result with unlimited room, built directly from the name so that it
                // does not depend on the function under test.
                std::string full;
                for (int m = 0; m < markers; ++m)
                    full += "<" + name + ">";
                std::vector<char> buffer(size + 16, '\x7F');
                // A template longer than the buffer is cut first, possibly in the middle of a
                // marker. Each marker takes 12 characters with its angle brackets, so four need 49
                // bytes with the NUL and are cut even at size 48.
                std::size_t used = std::min(text.size(), size - 1);
                std::memcpy(buffer.data(), text.data(), used);
                buffer[used] = '\0';
                bool fits = replace_facility(buffer.data(), size, kFacilityMarker, name.c_str());
                std::string result(buffer.data());
                ASSERT_LT(result.size(), size);
                for (std::size_t i = size; i < buffer.size(); ++i)
                    ASSERT_EQ(buffer[i], '\x7F') << "size " << size << " name " << nameLength;
                // Only an uncut template has a predictable result. Three markers with a
                // 15-character name grow from 36 to 51 characters, so at size 48 the call must
                // return false and leave a prefix of the full text. For cut templates just the
                // bounds above are tested.
                if (used == text.size()) {
                    EXPECT_EQ(fits, full.size() < size);
                    EXPECT_EQ(result, full.substr(0, result.size()));
                }
            }
        }
    }
}

// The title is the first line with its line end kept, and the default text replaces it only when
// the file yields nothing. The 255-character cut applies to the line as read.
TEST(ComposeMail, Title)
{
    struct Row {
        const char* legend;
        std::string file;
        const char* name;
        std::string expected;
    };
    // clang-format off
    const Row rows[] = {
        {"empty file gives the default title", "", "Press 7", "Alert Mail from QUARVENTO."},
        {"marker alone and a line end", "@facility@\n", "Press 7", "Press 7\n"},
        {"only the first line", "Alarm @facility@\nsecond\n", "P", "Alarm P\n"},
        {"no facility name", "Alarm @facility@!\n", "", "Alarm !\n"},
        {"a first line of more than 255 characters is cut at 255", std::string(300, 't'), "P",
         std::string(255, 't')},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        std::FILE* f = memfile(r.file);
        char title[kMailBodyLimit + 1];
        compose_mail_title(f, r.name, title, sizeof title);
        std::fclose(f);
        EXPECT_EQ(std::string(title), r.expected);
    }
}

// A piece is added whole or not at all, and the first one that does not fit ends the body. Pieces
// are at most 255 characters as read: the line of 399 x splits into 255 and 145, of which the
// first brings 3750 to 4005 and the second would reach 4150.
TEST(ComposeMail, BodyLimit)
{
    struct Row {
        const char* legend;
        std::string file;
        const char* name;
        std::size_t expectedLength;
    };
    std::string line250(249, 'b');
    line250 += '\n';
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += line250;
    // After 4000 characters the 201-character line is too long. "short" would still fit, so a
    // length of 4000 shows that reading ended there and did not merely skip a line.
    std::string withShortAfter = twenty.substr(0, 16 * 250) + std::string(200, 'c') + "\nshort\n";
    // Must outlive the rows, which keep only a pointer to its characters. Fifteen markers expand
    // to 4500 characters, more than a whole body, so only the first line remains: 20 + 300 + 15 +
    // 1.
    std::string longName(300, 'N');
    // clang-format off
    const Row rows[] = {
        {"20 lines of 250 characters give the first 16", twenty, "P", 4000},
        {"after the first line too long, shorter lines are dropped too", withShortAfter, "P", 4000},
        {"a line longer than 255 counts as several lines: its first 255 still fit",
         twenty.substr(0, 15 * 250) + std::string(399, 'x') + "\n", "P", 15 * 250 + 255},
        {"names grow a line beyond the whole limit: reading stops", std::string(20, '@') + "@facility@" +
                                                                       std::string(15, 'x') + "\n" +
                                                                       "@facility@@facility@@facility@@facility@@"
                                                                       "facility@@facility@@facility@@facility@@"
                                                                       "facility@@facility@@facility@@facility@@"
                                                                       "facility@@facility@@facility@\n",
         longName.c_str(), 20 + 300 + 15 + 1},
        {"empty body file gives an empty body", "", "P", 0},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        std::FILE* f = memfile(r.file);
        std::vector<char> body(kMailBodyLimit + 10, '\0');
        compose_mail_body(f, r.name, body.data());
        std::fclose(f);
        EXPECT_EQ(std::strlen(body.data()), r.expectedLength);
        // The rows named "P" hold no marker, so their body must be an exact prefix of the file.
        // The long-name row is checked by length alone.
        if (std::strcmp(r.name, "P") == 0) {
            EXPECT_EQ(std::string(body.data()), r.file.substr(0, r.expectedLength));
        }
    }
    // The 16 kept lines are the first 16 of the file.
    std::FILE* f = memfile(twenty);
    std::vector<char> body(kMailBodyLimit + 10, '\0');
    compose_mail_body(f, "P", body.data());
    std::fclose(f);
    EXPECT_EQ(std::string(body.data()), twenty.substr(0, 4000));
}

// The result is the number itself reduced to 8 bits, not a plain yes or no: 5 comes back as 5, and
// 257 as 1. Slot 9 reads directory 10, as the directories count from 1.
TEST(ComposeMail, EnableFile)
{
    tw_test::TempRoot root;
    struct Row {
        const char* legend;
        const char* file;  // nullptr: no file
        uint8_t kinds[3];
    };
    // clang-format off
    const Row rows[] = {
        {"1,0,1 enables kinds 1 and 3", "1,0,1\n", {1, 0, 1}},
        {"only 1 enables kind 1 alone", "1\n", {1, 0, 0}},
        {"256 counts as 0", "256,1,257\n", {0, 1, 1}},
        {"an empty field lets the next number move up", "1,,5\n", {1, 5, 0}},
        {"only the first 15 characters of the first line", "000000000000001,1,1\n", {1, 0, 0}},
        {"empty file disables all", "", {0, 0, 0}},
        {"no file disables all", nullptr, {0, 0, 0}},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        std::string path = "/tmp/addin/file/10/AlertMailMng.txt";
        // Removes the file of the previous row, which would otherwise answer for the row that
        // wants none.
        std::remove(root.path(path).c_str());
        if (r.file != nullptr)
            root.write(path, r.file);
        tw_test::CaptureStdout out;
        for (uint8_t kind = 1; kind <= 3; ++kind)
            EXPECT_EQ(alert_mail_enabled(kind, 9), r.kinds[kind - 1]) << "kind " << int(kind);
        std::string text = out.take();
        if (r.file == nullptr) {
            EXPECT_NE(text.find("Cannot find mail title file(" + root.path(path) + ")\n"), std::string::npos);
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

// Leading blanks and line ends are skipped and a sign is accepted. Text without a number gives 0,
// the same as a written 0, and a value beyond 32 bits stops at INT32_MAX instead of wrapping.
TEST(ComposeMail, DelayText)
{
    const struct {
        const char* text;
        int32_t value;
    } rows[] = {{"60\n", 60}, {"  \n 15", 15}, {"abc", 0}, {"", 0}, {"-5\n", -5}, {"+7", 7}, {"99999999999", INT32_MAX},
                {"0", 0}};
    for (const auto& r : rows)
        EXPECT_EQ(parse_delay_text(r.text), r.value) << '"' << r.text << '"';
}

class MailRegisters : public ::testing::Test {
protected:
    static constexpr uint8_t kSlot = 9;  // directory 10
    // The name itself contains the marker, so a second substitution anywhere between template and
    // register would show in the expected texts.
    void SetUp() override { set_facility_name(kSlot, "Line @facility@ 3"); }
    // The name is kept outside the fixture, so it is emptied here lest it reach later tests.
    void TearDown() override { set_facility_name(kSlot, ""); }
    std::string text(int column) { return server_.text(RegisterMap[kSlot][column]); }

    // Declared before the server, whose initializer takes the journal path from it. Members are
    // also destroyed in reverse order, so the server goes first.
    tw_test::TempRoot root_;
    tw_test::RegbankServer server_{root_.path("/tmp/journal")};
};

TEST_F(MailRegisters, KindOneGoesToColumnsElevenAndTwelve)
{
    root_.write("/tmp/addin/file/10/AlertMailTitle1.txt", "Alarm: @facility@\n");
    root_.write("/tmp/addin/file/10/AlertMail1.txt", "Facility @facility@ stopped.\nCall @facility@.\n");
    set_alert_mail(1, kSlot);
    EXPECT_EQ(text(kColMailTitle1), "Alarm: Line @facility@ 3\n");
    EXPECT_EQ(text(kColMailBody1), "Facility Line @facility@ 3 stopped.\nCall Line @facility@ 3.\n");
    EXPECT_EQ(text(kColMailTitle2), "");
}

// Both kinds write the same two registers, so the later call replaces the earlier texts. The empty
// title file of kind 3 must put the default title over "low" rather than leave it standing.
TEST_F(MailRegisters, KindsTwoAndThreeShareColumnsThirteenAndFourteen)
{
    root_.write("/tmp/addin/file/10/AlertMailTitle2-1.txt", "low\n");
    root_.write("/tmp/addin/file/10/AlertMail2-1.txt", "low body\n");
    root_.write("/tmp/addin/file/10/AlertMailTitle2-2.txt", "");
    root_.write("/tmp/addin/file/10/AlertMail2-2.txt", "empty body\n");
    set_alert_mail(2, kSlot);
    EXPECT_EQ(text(kColMailTitle2), "low\n");
    EXPECT_EQ(text(kColMailBody2), "low body\n");
    set_alert_mail(3, kSlot);
    EXPECT_EQ(text(kColMailTitle2), "Alert Mail from QUARVENTO.");
    EXPECT_EQ(text(kColMailBody2), "empty body\n");
}

// The title comes first. Without its file the call ends before looking for the body, and the
// journal stays empty.
TEST_F(MailRegisters, MissingTemplates)
{
    tw_test::CaptureStdout out;
    set_alert_mail(1, kSlot);
    EXPECT_EQ(out.take(),
              "Cannot find mail title file(" + root_.path("/tmp/addin/file/10/AlertMailTitle1.txt") + ")\n");
    EXPECT_EQ(root_.read("/tmp/journal"), "");

    root_.write("/tmp/addin/file/10/AlertMailTitle1.txt", "T\n");
    tw_test::CaptureStdout out2;
    set_alert_mail(1, kSlot);
    EXPECT_EQ(out2.take(), "Cannot find mail body file(" + root_.path("/tmp/addin/file/10/AlertMail1.txt") + ")\n");
    // The title has already been written when the body file turns out to be missing, and it is not
    // taken back. The journal shows the line end as a backslash and an n, so the request itself
    // stays on one line.
    EXPECT_EQ(root_.read("/tmp/journal"), "-w T\\n -s " + std::to_string(RegisterMap[kSlot][kColMailTitle1]) + "\n");
}

// Seventeen lines of 255 characters make 4335, of which sixteen, 4080 characters, are kept.
// Reading them back from the register shows that a body of this length also passes through the
// server uncut.
TEST_F(MailRegisters, AFullBodyFitsOneRequest)
{
    std::string line(254, 'b');
    line += '\n';
    std::string file;
    for (int i = 0; i < 17; ++i)
        file += line;
    // A title file is needed even though only the body is checked, since the body is not attempted
    // without one.
    root_.write("/tmp/addin/file/10/AlertMailTitle1.txt", "T\n");
    root_.write("/tmp/addin/file/10/AlertMail1.txt", file);
    set_alert_mail(1, kSlot);
    EXPECT_EQ(text(kColMailBody1), file.substr(0, 16 * 255));
}

}  // namespace
