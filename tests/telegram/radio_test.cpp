// Hand-over of data telegrams to slots and the analysis thread, checked against
// our regbank server and the state log.
#include "telegram/telegram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "lighting/lighting.h"
#include "packets.h"
#include "registry/registry.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kIdA = 0x0412A3F5;  // list index 0
constexpr uint32_t kIdB = 0x8000BEEF;  // list index 1

std::vector<uint8_t> direct_telegram(uint32_t id, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t dbm)
{
    // Header 0x1D: rcvRegion 0, battery 3, lampGroup 5 (direct mode).
    return packets::erp1(0xB2, {0x1D, b1, b2, b3}, id, dbm);
}

int send(const std::vector<uint8_t>& packet)
{
    return proc_radio_telegram(packet.data(), static_cast<int>(packet.size()));
}

class RadioTelegrams : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write(fixed::kOriginatorIds, "0412A3F5\n8000BEEF\n");
        read_originatorID_List();
        reset_transmitter_table();
        reset_slot_state(99);
        reset_comm_monitor();
    }
    void TearDown() override
    {
        reset_transmitter_table();  // joins the analyses before the root goes
        clear_originator_list();
    }
    static void assign(int slot, uint16_t index, uint8_t monitored)
    {
        transmitterSlots[static_cast<size_t>(slot)].originatorIndex = index;
        transmitterSlots[static_cast<size_t>(slot)].monitored = monitored;
    }
    // Number register writes of slot 0's columns 0..9 (registers 300..309).
    std::vector<std::string> slot0_number_writes() const
    {
        std::vector<std::string> writes;
        std::istringstream in(root.read("/tmp/journal"));
        std::string line;
        while (std::getline(in, line)) {
            size_t t = line.rfind(" -t ");
            if (t == std::string::npos)
                continue;
            int reg = std::stoi(line.substr(t + 4));
            if (reg >= 300 && reg <= 309)
                writes.push_back(line);
        }
        return writes;
    }
    tw_test::TempRoot root;
};

TEST_F(RadioTelegrams, OnlyTheLowestMatchingSlotIsServed)
{
    assign(3, 0, 1);        // A
    assign(7, 0, 1);        // A as well
    assign(1, 1, 0);        // B, but not monitored
    assign(2, 9, 1);        // index outside the list
    assign(5, 65535, 255);  // unset
    for (int s : {1, 3, 7})
        notifyCommMonitor(s);  // as their loads did
    comm_monitor_pass();       // monitored slots count down to 179

    tw_test::CaptureStdout out;
    EXPECT_EQ(send(direct_telegram(kIdA, 0, 0, 0, 75)), 0);
    EXPECT_EQ(send(direct_telegram(kIdB, 0, 0, 0, 75)), 0);
    out.take();

    EXPECT_TRUE(transmitterSlots[3].analysisRunning);
    EXPECT_EQ(comm_counter(3), 180);
    for (int s : {1, 2, 5, 7}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(transmitterSlots[static_cast<size_t>(s)].analysisRunning);
        EXPECT_NE(transmitterSlots[static_cast<size_t>(s)].dbm, 75);
    }
    EXPECT_EQ(comm_counter(7), 179);
    EXPECT_EQ(comm_counter(1), 180);  // not monitored: not counted
    EXPECT_EQ(transmitterSlots[3].dbm, 75);
}

// The next telegram of a slot joins the previous analysis, which has released
// its payload copy by then.
TEST_F(RadioTelegrams, NextTelegramJoinsThePreviousAnalysis)
{
    assign(0, 0, 1);
    tw_test::CaptureStdout out;
    ASSERT_EQ(send(direct_telegram(kIdA, 0, 0, 0, 60)), 0);
    ASSERT_TRUE(transmitterSlots[0].analysisRunning);
    transmitterSlots[0].analysisThread.join();
    // The thread leaves its flag to the receive thread.
    EXPECT_TRUE(transmitterSlots[0].analysisRunning);
    EXPECT_TRUE(transmitterSlots[0].dataPayload.empty());
    ASSERT_EQ(send(direct_telegram(kIdA, 0, 0, 0, 61)), 0);
    EXPECT_EQ(transmitterSlots[0].dbm, 61);
    transmitterSlots[0].analysisThread.join();
    transmitterSlots[0].analysisRunning = false;
    out.take();
}

// An ERP2 telegram claiming L = 249 fills the whole 256-byte buffer: the copy
// stops at the packet's end and says how much it carried.
TEST_F(RadioTelegrams, LongErp2PayloadIsCopiedWithinThePacket)
{
    assign(0, 0, 1);
    std::vector<uint8_t> data = {0x2F, 7};
    packets::put_id(data, kIdA);
    std::vector<uint8_t> rest(243, 0x00);
    rest[0] = 0x25;  // rcvRegion 1, lampGroup 5
    data.insert(data.end(), rest.begin(), rest.end());
    auto packet = packets::esp3(kPacketRadioErp2, data, {});
    ASSERT_EQ(packet.size(), 256u);
    tw_test::CaptureStdout out;
    ASSERT_EQ(send(packet), 0);
    transmitterSlots[0].analysisThread.join();
    transmitterSlots[0].analysisRunning = false;
    out.take();
    EXPECT_EQ(transmitterSlots[0].dbm, 255);  // no optional data: no measurement
}

TEST_F(RadioTelegrams, AnalysisWritesExactlyTheChangedValuesInOrder)
{
    tw_test::RegbankServer server(root.path("/tmp/journal"));
    root.write("/tmp/addin/file/01/SamplingThresh.txt", "6\n6\n6\n6\n6\n");
    assign(0, 0, 1);
    tw_test::CaptureStdout out;

    // After a reset every decoded lamp, the signal and the battery level change.
    ASSERT_EQ(send(direct_telegram(kIdA, 0xFF, 0xFF, 0xF0, 75)), 0);
    // Nothing changes: no register, but a state log record.
    ASSERT_EQ(send(direct_telegram(kIdA, 0xFF, 0xFF, 0xF0, 75)), 0);
    // Only lamp 3rd goes off: column 5 alone.
    ASSERT_EQ(send(direct_telegram(kIdA, 0xFF, 0x0F, 0xF0, 75)), 0);
    transmitterSlots[0].analysisThread.join();
    transmitterSlots[0].analysisRunning = false;
    std::string text = out.take();

    const std::vector<std::string> expected = {
        "-w 1 -t 303", "-w 1 -t 304", "-w 1 -t 305", "-w 1 -t 306", "-w 1 -t 307",
        "-w 2 -t 308",  // dBm 75: signal level 2
        "-w 3 -t 309",  // battery level 3, last
        "-w 0 -t 305",
    };
    EXPECT_EQ(slot0_number_writes(), expected) << text;

    std::istringstream log(root.read(fixed::kTmpStateLog));
    std::vector<std::string> records;
    std::string line;
    while (std::getline(log, line))
        records.push_back(line);
    ASSERT_EQ(records.size(), 3u) << root.read(fixed::kTmpStateLog);
    EXPECT_NE(records[0].find(",\"0412A3F5\",\"1DFFFFF0\",-75,3,"), std::string::npos) << records[0];
    EXPECT_NE(records[2].find(",\"0412A3F5\",\"1DFF0FF0\",-75,3,"), std::string::npos) << records[2];
    EXPECT_EQ(records[2].substr(records[2].size() - 10), ",1,1,0,1,1") << records[2];
}

// One-lamp sampling telegrams of an ERP1 sensor (data length 20, 14 payload
// bytes) that close a cycle with lamp 5th: decoded, written and logged.
TEST_F(RadioTelegrams, LastLampOfACycleReachesRegisterAndLog)
{
    struct Row {
        const char* legend;
        uint8_t header;
        const char* battery;  // the battery register write
    };
    // clang-format off
    const Row rows[] = {
        {"rcvRegion 1, lampGroup 4", 0x24, "-w 0 -t 309"},
        {"rcvRegion 2, lampGroup 4", 0x44, "-w 0 -t 309"},
        {"rcvRegion 2, lampGroup 4, battery 2", 0x54, "-w 2 -t 309"},
        {"rcvRegion 0, lampGroup 2 (lamp 5th of a two-lamp cycle)", 0x02, "-w 0 -t 309"},
    };
    // clang-format on
    tw_test::RegbankServer server(root.path("/tmp/journal"));
    assign(0, 0, 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        reset_slot_state(0);
        std::remove(root.path(fixed::kTmpStateLog).c_str());
        const size_t before = slot0_number_writes().size();
        tw_test::CaptureStdout out;
        ASSERT_EQ(send(packets::erp1(0xB2, packets::payload(r.header, 14, 0xFF), kIdA, 75)), 0);
        transmitterSlots[0].analysisThread.join();
        transmitterSlots[0].analysisRunning = false;
        const std::string text = out.take();
        std::vector<std::string> writes = slot0_number_writes();
        writes.erase(writes.begin(), writes.begin() + static_cast<long>(before));
        // Lamp 5th on (all samples lit), signal level 2, the battery level.
        const std::vector<std::string> expected = {"-w 1 -t 307", "-w 2 -t 308", r.battery};
        EXPECT_EQ(writes, expected) << text;
        char payloadText[40];
        std::snprintf(payloadText, sizeof payloadText, ",\"%02X%s\",-75,", r.header, std::string(26, 'F').c_str());
        const std::string log = root.read(fixed::kTmpStateLog);
        EXPECT_NE(log.find(payloadText), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

// A telegram the evaluation rejects writes no register; it is still logged
// when its header asks for payload bytes in the record.
TEST_F(RadioTelegrams, RejectedTelegramsWriteNoRegister)
{
    struct Row {
        const char* legend;
        std::vector<uint8_t> packet;
        const char* payloadText;  // the record's payload column; "" no record
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"rcvRegion 3, direct mode: logged with 4 payload bytes", packets::erp1(0xB2, {0x65, 0xFF, 0xFF, 0xF0}, kIdA, 75),
         "\"65FFFFF0\""},
        {"rcvRegion 3, lampGroup 0: no record", packets::erp1(0xB2, packets::payload(0x60, 14), kIdA, 75), ""},
        {"rcvRegion 0, lampGroup 3: no record", packets::erp1(0xB2, packets::payload(0x03, 14), kIdA, 75), ""},
    };
    // clang-format on
    tw_test::RegbankServer server(root.path("/tmp/journal"));
    assign(0, 0, 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.legend);
        std::remove(root.path(fixed::kTmpStateLog).c_str());
        tw_test::CaptureStdout out;
        ASSERT_EQ(send(r.packet), 0);
        transmitterSlots[0].analysisThread.join();
        transmitterSlots[0].analysisRunning = false;
        out.take();
        const std::string log = root.read(fixed::kTmpStateLog);
        if (*r.payloadText == '\0') {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(r.payloadText), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
    }
    EXPECT_EQ(slot0_number_writes(), std::vector<std::string>{});
}

}  // namespace
