// Dongle identification, dispatch by receive state, and the receive loop on a
// pseudo-terminal standing in for the dongle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "daemon/daemon.h"
#include "link/link.h"
#include "link/link_test_util.h"
#include "support/test_support.h"

using link_test::hex;
using link_test::radio_telegram;
using link_test::version_answer;

namespace {

std::vector<uint8_t> in_buffer(const std::vector<uint8_t>& packet)
{
    std::vector<uint8_t> buffer(kPacketBufferSize);
    std::copy(packet.begin(), packet.end(), buffer.begin());
    return buffer;
}

// What the hooks saw; the loop runs on the test's thread or one of its own.
std::atomic<int> beforeWaitCalls{0};
std::atomic<int> radioCalls{0};
std::string lastRadio;
int lastRadioCount = 0;
int* loopHandle = nullptr;
std::atomic<bool> stopWhenIdentified{false};
std::atomic<bool> abortLoop{false};  // ends a loop under test that went wrong

void count_before_wait()
{
    ++beforeWaitCalls;
    // Ends a loop under test: a closed port makes the next wait fail (-11).
    bool stop = abortLoop || (stopWhenIdentified && receive_state() == ReceiveState::radioReception) ||
                (!stopWhenIdentified && radioCalls > 0);
    if (stop && loopHandle != nullptr && *loopHandle >= 0)
        close(*loopHandle);
}

int record_radio(const uint8_t* packet, int count)
{
    lastRadio = hex(packet, esp3_packet_length(packet));
    lastRadioCount = count;
    ++radioCalls;
    return 0;
}

class Receive : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_receive_state();
        beforeWaitCalls = 0;
        radioCalls = 0;
        lastRadio.clear();
        lastRadioCount = 0;
        loopHandle = nullptr;
        stopWhenIdentified = false;
        abortLoop = false;
        hooks.beforeWait = count_before_wait;
        hooks.radioPacket = record_radio;
    }
    void TearDown() override { reset_receive_state(); }

    tw_test::TempRoot root;
    RecvHooks hooks;
};

}  // namespace

TEST_F(Receive, VersionAnswerTable)
{
    struct Row {
        const char* legend;
        std::vector<uint8_t> packet;
        int result;
        const char* output;
        const char* file;  // nullptr: no file
    };
    std::vector<uint8_t> wrongSize = link_test::make_packet(kPacketResponse, {0, 2, 11, 1, 0});
    std::vector<uint8_t> wrongType = version_answer();
    wrongType[4] = kPacketRadioErp1;
    std::vector<uint8_t> wrongCrc = version_answer();
    wrongCrc[39] ^= 0xFF;
    // clang-format off
    const Row rows[] = {
        {"correct answer, description TESTAPP zero-padded", version_answer(), 1, "",
         "019A0BC4\n2.11.1.0\nTESTAPP\n"},
        {"a description of exactly 16 characters is written whole", version_answer(0, "ABCDEFGHIJKLMNOP"), 1,
         "", "019A0BC4\n2.11.1.0\nABCDEFGHIJKLMNOP\n"},
        {"the CRCs of the answer are not tested", wrongCrc, 1, "", "019A0BC4\n2.11.1.0\nTESTAPP\n"},
        {"return code 2", version_answer(2), 0, "illegal Return Code:02\n", nullptr},
        {"5 data bytes", wrongSize, 0, "illegal Receive Data Size:0005\n", nullptr},
        {"packet type 1", wrongType, 0, "illegal Packet Type:01\n", nullptr},
        {"a radio telegram: its telegram type is taken as return code", radio_telegram(), 0,
         "illegal Return Code:f6\n", nullptr},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        unlink(root.path(fixed::kRecvInfo).c_str());
        std::vector<uint8_t> buffer = in_buffer(row.packet);
        tw_test::CaptureStdout out;
        EXPECT_EQ(write_recv_info(buffer.data()), row.result);
        EXPECT_EQ(out.take(), row.output);
        if (row.file == nullptr) {
            EXPECT_FALSE(root.exists(fixed::kRecvInfo));
        } else {
            EXPECT_EQ(root.read(fixed::kRecvInfo), row.file);
        }
    }
}

TEST_F(Receive, IdentityLogLines)
{
    std::vector<uint8_t> buffer = in_buffer(version_answer());
    DongleIdentity id = decode_identity(buffer.data());
    const char* expected[6] = {"detect EnOcean USB dongle", "APP Version  : 2.11.1.0", "API Version  : 2.6.3.0",
                               "Chip ID      : 019A0BC4",   "Chip Version : 45020000", "App desc.    : TESTAPP"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(id.lines[i], expected[i]);
}

TEST_F(Receive, PlantedSymlinkIsNeitherFollowedNorItsTargetRemoved)
{
    root.write("/victim", "keep me\n");
    ASSERT_EQ(symlink(root.path("/victim").c_str(), root.path(fixed::kRecvInfo).c_str()), 0);
    std::vector<uint8_t> buffer = in_buffer(version_answer());
    // Written directly, the link is refused.
    EXPECT_EQ(write_recv_info(buffer.data()), 0);
    EXPECT_EQ(root.read("/victim"), "keep me\n");
    // Through the dispatcher the link itself is removed first and a plain file written.
    EXPECT_EQ(dispatch_packet(buffer.data(), 40, hooks), 0);
    EXPECT_EQ(root.read("/victim"), "keep me\n");
    struct stat st;
    ASSERT_EQ(lstat(root.path(fixed::kRecvInfo).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");
}

TEST_F(Receive, NoFileButARegularOneIsWrittenOrWaitedFor)
{
    const std::string path = root.path(fixed::kRecvInfo);
    std::vector<uint8_t> buffer = in_buffer(version_answer());
    struct Row {
        const char* legend;
        bool fifo;    // a FIFO, else a directory
        bool reader;  // someone holds the FIFO open for reading
        // clang-format off
    } rows[] = {
        {"a FIFO that nobody reads: opening it for writing would wait for ever", true, false},
        {"a FIFO with a reader: it would take the identity", true, true},
        {"a directory", false, false},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
        ASSERT_EQ(row.fifo ? mkfifo(path.c_str(), 0666) : mkdir(path.c_str(), 0755), 0);
        int reader = row.reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        std::atomic<int> result{-1};
        std::thread writer([&] { result = write_recv_info(buffer.data()); });
        bool finished = tw_test::wait_until([&] { return result != -1; }, 5000);
        if (!finished && row.fifo)
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets a stalled writer go on
        writer.join();
        EXPECT_TRUE(finished) << "the receive loop would stall";
        EXPECT_EQ(result, 0);
        if (reader >= 0) {
            char got[64];
            EXPECT_LE(read(reader, got, sizeof got), 0) << "nothing reaches the FIFO";
            close(reader);
        }
    }
}

TEST_F(Receive, MissingDirectoryRefusesTheDongle)
{
    std::string dir = root.path(fixed::kFileDir);
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    std::vector<uint8_t> buffer = in_buffer(version_answer());
    EXPECT_EQ(write_recv_info(buffer.data()), 0);
}

TEST_F(Receive, DispatchFollowsTheReceiveState)
{
    // A stale file from an earlier run is replaced, not appended to.
    root.write(fixed::kRecvInfo, "stale\n");
    std::vector<uint8_t> refused = in_buffer(version_answer(2));
    {
        tw_test::CaptureStdout out;
        EXPECT_EQ(dispatch_packet(refused.data(), 40, hooks), -2);
        EXPECT_EQ(out.take(), "illegal Return Code:02\nEnOcean device is not used.\n");
    }
    EXPECT_FALSE(root.exists(fixed::kRecvInfo));
    EXPECT_EQ(receive_state(), ReceiveState::identification);
    EXPECT_EQ(radioCalls, 0);

    std::vector<uint8_t> answer = in_buffer(version_answer());
    EXPECT_EQ(dispatch_packet(answer.data(), 40, hooks), 0);
    EXPECT_EQ(receive_state(), ReceiveState::radioReception);
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");

    // From now on everything goes to the radio handling, answers included.
    EXPECT_EQ(dispatch_packet(refused.data(), 45, hooks), 0);
    EXPECT_EQ(radioCalls, 1);
    EXPECT_EQ(lastRadioCount, 45);
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");
    // Asking again is only for a dongle not yet identified.
    EXPECT_EQ(requery_version(0), 0);
}

TEST_F(Receive, LoopWithoutPortWaitsForNothing)
{
    int handle = -1;
    EXPECT_EQ(recv_loop(handle, "/nonexistent", hooks), -11);
    EXPECT_EQ(beforeWaitCalls, 1);
}

TEST_F(Receive, RadioTelegramBeforeTheAnswerEndsTheLoopRefused)
{
    link_test::Pty pty;
    int handle = open_serial(pty.slave.c_str());
    ASSERT_GE(handle, 0);
    pty.write_bytes(radio_telegram());
    tw_test::CaptureStdout out;
    EXPECT_EQ(recv_loop(handle, pty.slave.c_str(), hooks), -13);
    EXPECT_EQ(out.take(), "illegal Return Code:f6\nEnOcean device is not used.\n");
    EXPECT_EQ(receive_state(), ReceiveState::identification);
    EXPECT_FALSE(root.exists(fixed::kRecvInfo));
    EXPECT_EQ(radioCalls, 0);
    EXPECT_GE(beforeWaitCalls, 1);
    close_serial(handle);
}

TEST_F(Receive, AnswerAndTelegramInOneReadAreBothHandedOn)
{
    link_test::Pty pty;
    int handle = open_serial(pty.slave.c_str());
    ASSERT_GE(handle, 0);
    loopHandle = &handle;
    std::vector<uint8_t> both = version_answer();
    std::vector<uint8_t> telegram = radio_telegram();
    both.insert(both.end(), telegram.begin(), telegram.end());
    pty.write_bytes(both);
    EXPECT_EQ(recv_loop(handle, pty.slave.c_str(), hooks), -11);
    EXPECT_EQ(receive_state(), ReceiveState::radioReception);
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");
    EXPECT_EQ(radioCalls, 1);
    EXPECT_EQ(lastRadio, hex(telegram));
    // One pass took both packets: the first wait, then the stopping one.
    EXPECT_EQ(beforeWaitCalls, 2);
}

TEST_F(Receive, HeaderCrcIsTestedOnlyOnceTheDongleIsIdentified)
{
    // One read: a version answer with a damaged header CRC (taken untested),
    // then a telegram whose damaged length announces 254 bytes, then a good
    // telegram. Once identified, the damaged header is dropped as soon as it is
    // there, with one line, and the good telegram behind it is handed on.
    link_test::Pty pty;
    int handle = open_serial(pty.slave.c_str());
    ASSERT_GE(handle, 0);
    loopHandle = &handle;
    std::vector<uint8_t> bytes = version_answer();
    bytes[5] ^= 0xFF;
    std::vector<uint8_t> damaged = radio_telegram(0x10);
    damaged[2] = 0xF0;
    const std::vector<uint8_t> telegram = radio_telegram();
    bytes.insert(bytes.end(), damaged.begin(), damaged.end());
    bytes.insert(bytes.end(), telegram.begin(), telegram.end());
    tw_test::CaptureStdout out;
    int result = 0;
    std::thread loop([&] { result = recv_loop(handle, pty.slave.c_str(), hooks); });
    pty.write_bytes(bytes);
    // Ends with the first radio packet; a swallowed one would leave it waiting.
    tw_test::wait_until([] { return radioCalls > 0; }, 5000);
    abortLoop = true;
    loop.join();
    EXPECT_EQ(result, -11);
    EXPECT_EQ(out.take(), "header crc error\n");
    EXPECT_EQ(receive_state(), ReceiveState::radioReception);
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");
    EXPECT_EQ(radioCalls, 1);
    EXPECT_EQ(lastRadio, hex(telegram));
}

TEST_F(Receive, HungUpDongleIsReopenedAndAskedAgainWhileUnidentified)
{
    // The dongle hangs up before it answered (unplugged): the loop must not
    // spin on the dead port, must reopen it after 3 s, and must ask again.
    const std::string link = root.path("/dev-dongle");
    auto pty1 = std::make_unique<link_test::Pty>();
    ASSERT_EQ(symlink(pty1->slave.c_str(), link.c_str()), 0);
    int handle = open_serial(link.c_str());
    ASSERT_GE(handle, 0);
    loopHandle = &handle;
    stopWhenIdentified = true;

    int result = 0;
    std::thread loop([&] { result = recv_loop(handle, link.c_str(), hooks); });
    ASSERT_TRUE(tw_test::wait_until([] { return beforeWaitCalls >= 1; }, 2000));

    link_test::Pty pty2;
    std::string next = link + ".new";
    ASSERT_EQ(symlink(pty2.slave.c_str(), next.c_str()), 0);
    int callsBefore = beforeWaitCalls;
    pty1->close_master();  // the line drops
    ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);

    std::vector<uint8_t> query = pty2.read_bytes(8, 8000);
    EXPECT_EQ(hex(query), "5500010005700309");
    EXPECT_LE(beforeWaitCalls - callsBefore, 2);  // slept through the outage
    pty2.write_bytes(version_answer());
    tw_test::wait_until([&] { return root.exists(fixed::kRecvInfo); }, 3000);
    abortLoop = true;
    loop.join();
    EXPECT_EQ(result, -11);
    EXPECT_EQ(receive_state(), ReceiveState::radioReception);
    EXPECT_EQ(root.read(fixed::kRecvInfo), "019A0BC4\n2.11.1.0\nTESTAPP\n");
}
