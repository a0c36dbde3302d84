// The running daemon on a noisy line: a telegram whose header was damaged on
// the way announces a false length, and the telegrams behind it must still
// each be analysed and logged.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "faults/plant.h"

using faults::count_of;
using faults::direct_telegram;
using faults::Plant;

namespace {

// A telegram of slot 0 whose length byte was hit: its header announces 254
// bytes, more than six telegrams behind it.
std::vector<uint8_t> damaged_telegram()
{
    std::vector<uint8_t> t = direct_telegram(0, 0x01);
    t[2] = 0xF0;
    return t;
}

}  // namespace

TEST(FaultsLine, DamagedHeaderDoesNotSwallowTheTelegramsBehindIt)
{
    Plant p;
    p.start();
    ASSERT_TRUE(p.running()) << p.out();

    // Everything in one write: the damaged telegram, then six good ones of
    // the monitored slot 0, lamps changing between them.
    std::vector<uint8_t> line = damaged_telegram();
    const unsigned lamps[6] = {0x04, 0x00, 0x04, 0x01, 0x00, 0x04};
    for (unsigned lit : lamps) {
        std::vector<uint8_t> t = direct_telegram(0, lit);
        line.insert(line.end(), t.begin(), t.end());
    }
    p.send(line);
    ASSERT_TRUE(p.wait_records(6, 10000)) << p.out() << p.err();
    EXPECT_TRUE(tw_test::wait_until([&] { return p.analyses() == 6; }, 5000)) << p.err();
    EXPECT_EQ(p.state_records(), 6);
    EXPECT_TRUE(tw_test::wait_until([&] { return p.lamps(0) == "0 0 1 0 0"; }, 3000)) << p.lamps(0);
    EXPECT_EQ(count_of(p.out(), "header crc error\n"), 1) << p.out();

    // The same on a line that delivers slowly: the damaged header alone,
    // then each telegram in its own write.
    p.send(damaged_telegram());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (unsigned lit : lamps) {
        p.send(direct_telegram(0, lit ^ 0x10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(p.wait_records(12, 10000)) << p.out() << p.err();
    EXPECT_TRUE(tw_test::wait_until([&] { return p.analyses() == 12; }, 5000)) << p.err();
    EXPECT_EQ(p.state_records(), 12);
    EXPECT_TRUE(tw_test::wait_until([&] { return p.lamps(0) == "0 0 1 0 1"; }, 3000)) << p.lamps(0);
    EXPECT_EQ(count_of(p.out(), "header crc error\n"), 2) << p.out();
    EXPECT_EQ(count_of(p.out(), "data crc error\n"), 0) << p.out();
    EXPECT_TRUE(p.running());
}

TEST(FaultsLine, LostByteDoesNotCostTheNextTelegram)
{
    // A telegram that lost one byte on the line completes one byte late, with
    // the next telegram's sync byte as its data CRC; that next telegram is
    // still analysed and logged, in one write and byte by byte.
    struct Row {
        const char* legend;
        std::size_t lost;  // index into the 24-byte telegram
        bool byteByByte;
    };
    // clang-format off
    const Row rows[] = {
        {"a sample byte, one write", 8, false},
        {"a sample byte, byte by byte", 8, true},
        {"a byte of the sender ID, one write", 12, false},
        {"an optional byte, byte by byte", 17, true},
        {"the data CRC, one write", 23, false},
        {"the data CRC, byte by byte", 23, true},
    };
    // clang-format on
    Plant p;
    p.start();
    int records = 0;
    unsigned lit = 0x04;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        std::vector<uint8_t> line = direct_telegram(0, 0x01);
        ASSERT_EQ(line.size(), 24u);
        line.erase(line.begin() + static_cast<long>(row.lost));
        lit = lit == 0x04 ? 0x10 : 0x04;
        const std::vector<uint8_t> good = direct_telegram(0, lit);
        line.insert(line.end(), good.begin(), good.end());
        if (row.byteByByte) {
            for (uint8_t b : line) {
                p.send({b});
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } else {
            p.send(line);
        }
        ASSERT_TRUE(p.wait_records(++records, 8000)) << p.out() << p.err();
        EXPECT_TRUE(tw_test::wait_until([&] { return p.lamps(0) == (lit == 0x04 ? "0 0 1 0 0" : "0 0 0 0 1"); }, 3000))
            << p.lamps(0);
    }
    EXPECT_EQ(p.state_records(), records);
    EXPECT_TRUE(p.running());
}
