// The originator ID list: loading, learning at the second sighting, the ring of
// first sightings, the limit and a file that cannot be appended to.
#include "telegram/telegram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon/daemon.h"
#include "support/test_support.h"

namespace {

const std::string kFile = fixed::kOriginatorIds;

std::vector<uint32_t> list_contents()
{
    std::vector<uint32_t> ids;
    for (int i = 0; i < originator_count(); ++i) {
        uint32_t id = 0;
        EXPECT_TRUE(originator_at(i, id));
        ids.push_back(id);
    }
    return ids;
}

std::string lines_of(int count, uint32_t base)
{
    std::string text;
    char line[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%08X\n", base + static_cast<uint32_t>(i));
        text += line;
    }
    return text;
}

class OriginatorList : public ::testing::Test {
protected:
    void SetUp() override { clear_originator_list(); }
    void TearDown() override { clear_originator_list(); }
    tw_test::TempRoot root;
};

TEST_F(OriginatorList, NoFileThenLearnedAtSecondSighting)
{
    read_originatorID_List();
    EXPECT_EQ(originator_count(), 0);
    add_originatorID(0x0412A3F5);
    EXPECT_EQ(originator_count(), 0);
    EXPECT_FALSE(root.exists(kFile));
    add_originatorID(0x0412A3F5);
    EXPECT_EQ(root.read(kFile), "0412A3F5\n");
    EXPECT_EQ(list_contents(), std::vector<uint32_t>{0x0412A3F5});
    // Known now: never written again.
    add_originatorID(0x0412A3F5);
    add_originatorID(0x0412A3F5);
    EXPECT_EQ(root.read(kFile), "0412A3F5\n");
    EXPECT_EQ(originator_count(), 1);
}

TEST_F(OriginatorList, LoadsEitherCaseAndIndexIsLineNumber)
{
    root.write(kFile, "0412a3f5\n80000001\r\n  0000beef\nFFFFFFFF\n");
    read_originatorID_List();
    EXPECT_EQ(list_contents(), (std::vector<uint32_t>{0x0412A3F5, 0x80000001, 0xBEEF, 0xFFFFFFFF}));
    uint32_t id = 0;
    EXPECT_FALSE(originator_at(4, id));
    EXPECT_FALSE(originator_at(-1, id));

    // An ID already listed (loaded in lower case) is not appended again; new
    // IDs take the next line numbers in the order of their second sightings.
    add_originatorID(0x0412A3F5);
    add_originatorID(0x0412A3F5);
    add_originatorID(0x00000B0B);
    add_originatorID(0x00000A0A);
    add_originatorID(0x00000A0A);
    add_originatorID(0x00000B0B);
    EXPECT_EQ(root.read(kFile), "0412a3f5\n80000001\r\n  0000beef\nFFFFFFFF\n00000A0A\n00000B0B\n");
    ASSERT_TRUE(originator_at(4, id));
    EXPECT_EQ(id, 0x0A0Au);
    ASSERT_TRUE(originator_at(5, id));
    EXPECT_EQ(id, 0x0B0Bu);
}

TEST_F(OriginatorList, LoadingStopsAtATokenThatIsNoNumber)
{
    root.write(kFile, "00000001\n00000002\nzz000003\n00000004\n");
    read_originatorID_List();
    EXPECT_EQ(list_contents(), (std::vector<uint32_t>{1, 2}));
}

TEST(ParseOriginatorIds, TextTable)
{
    struct Row {
        const char* legend;
        std::string text;
        std::vector<uint32_t> ids;
    };
    // clang-format off
    const Row rows[] = {
        {"empty text", "", {}},
        {"lines of eight digits, either case", "0412a3f5\n80000001\n", {0x0412A3F5, 0x80000001}},
        {"blanks, a plus sign and a 0x prefix as %lX takes them", "  +0x1F\t0XbEeF\n", {0x1F, 0xBEEF}},
        {"0x without a digit behind it: the 0 is the number, x ends the list", "0x\n5\n", {0}},
        {"more than eight digits keep the low 32 bits", "123456789\n", {0x23456789}},
        {"a token that is no number ends the list", "1\nzz\n2\n", {1}},
        {"a zero byte ends the list", std::string("7\n\0\n8\n", 6), {7}},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(parse_originator_ids(row.text), row.ids) << row.legend;
}

TEST_F(OriginatorList, LongFileLoadsWholeAndLearningStops)
{
    const std::string text = lines_of(520, 0x01000000);
    root.write(kFile, text);
    read_originatorID_List();
    ASSERT_EQ(originator_count(), 520);
    uint32_t id = 0;
    ASSERT_TRUE(originator_at(519, id));
    EXPECT_EQ(id, 0x01000000u + 519);
    for (int i = 0; i < 5; ++i)
        add_originatorID(0x0CAFE000);
    EXPECT_EQ(originator_count(), 520);
    EXPECT_EQ(root.read(kFile), text);
}

TEST_F(OriginatorList, LearningLimitIs500)
{
    root.write(kFile, lines_of(499, 0x01000000));
    read_originatorID_List();
    add_originatorID(0x0CAFE001);
    add_originatorID(0x0CAFE001);
    EXPECT_EQ(originator_count(), 500);
    add_originatorID(0x0CAFE002);
    add_originatorID(0x0CAFE002);
    EXPECT_EQ(originator_count(), 500);
}

TEST_F(OriginatorList, RingRemembersTheLast600FirstSightings)
{
    struct Row {
        const char* legend;
        int others;         // distinct first sightings after the first one of X
        int moreSightings;  // sightings of X needed afterwards
    };
    // clang-format off
    const Row rows[] = {
        {"599 others: X is still in the ring", 599, 1},
        {"600 others: X was pushed out and needs two more", 600, 2},
        {"601 others (ring wrapped past position 0): two more", 601, 2},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        clear_originator_list();
        const uint32_t x = 0x0FEEDBAC;
        add_originatorID(x);
        for (int i = 0; i < r.others; ++i)
            add_originatorID(0x20000000u + static_cast<uint32_t>(i));
        for (int i = 1; i < r.moreSightings; ++i) {
            add_originatorID(x);
            EXPECT_EQ(originator_count(), 0);
        }
        add_originatorID(x);
        EXPECT_EQ(list_contents(), std::vector<uint32_t>{x});
        unlink(root.path(kFile).c_str());
    }
}

// A planted symlink must not redirect the write; the list stays as it is, so
// its indexes keep naming the file's lines.
TEST_F(OriginatorList, AppendFailureKeepsTheList)
{
    root.write(kFile, "00000001\n00000002\n");
    read_originatorID_List();
    root.write("/tmp/elsewhere", "keep\n");
    ASSERT_EQ(unlink(root.path(kFile).c_str()), 0);
    ASSERT_EQ(symlink(root.path("/tmp/elsewhere").c_str(), root.path(kFile).c_str()), 0);

    add_originatorID(0x00000003);
    add_originatorID(0x00000003);
    EXPECT_EQ(list_contents(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(root.read("/tmp/elsewhere"), "keep\n");

    // A FIFO in its place neither stalls the receive thread nor takes the line.
    ASSERT_EQ(unlink(root.path(kFile).c_str()), 0);
    ASSERT_EQ(mkfifo(root.path(kFile).c_str(), 0600), 0);
    add_originatorID(0x00000003);
    EXPECT_EQ(list_contents(), (std::vector<uint32_t>{1, 2}));

    // Once the file is writable again the ID is learned at its next sighting.
    ASSERT_EQ(unlink(root.path(kFile).c_str()), 0);
    root.write(kFile, "00000001\n00000002\n");
    add_originatorID(0x00000003);
    EXPECT_EQ(list_contents(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(root.read(kFile), "00000001\n00000002\n00000003\n");
}

}  // namespace
