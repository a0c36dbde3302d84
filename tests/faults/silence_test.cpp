// The running daemon 180 s after its start, its clock sped up by libfaketime:
// only slots that the transmitter table gives a transmitter are reported
// silent; a slot without one keeps its start-up registers, in both restart modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "faults/plant.h"
#include "registry/registry.h"

using faults::count_of;
using faults::faketime_env;
using faults::Plant;

namespace {

// The daemon's clock runs ten times as fast: 180 s pass in 18.
constexpr const char* kFakeRate = "FAKETIME=+0 x10";
constexpr int kRate = 10;

// Slots whose registers the journal lines ("-w VALUE -t REG" or "-w TEXT -s
// REG") from line `from` on write; with signalZero, only slots whose signal
// level was set to 0, "transmitter silent".
std::set<int> slots_written(const std::string& journal, size_t from, bool signalZero)
{
    std::set<int> slots;
    const std::vector<std::string> lines = tw_test::lines_of(journal);
    for (size_t i = from; i < lines.size(); ++i) {
        const std::string& w = lines[i];
        const size_t t = w.rfind(" -t ");
        const size_t s = w.rfind(" -s ");
        const bool number = t != std::string::npos && (s == std::string::npos || t > s);
        const size_t at = number ? t : s;
        if (at == std::string::npos)
            continue;
        const int reg = std::atoi(w.c_str() + at + 4);
        for (int slot = 0; slot < kSlotCount; ++slot)
            for (int c = 0; c < kRegisterColumns; ++c) {
                const bool numberColumn = c < kColFacility || c >= kColMailState1;
                if (numberColumn != number || RegisterMap[slot][c] != reg)
                    continue;
                if (!signalZero || (c == kColSignal && w == "-w 0 -t " + std::to_string(reg)))
                    slots.insert(slot);
            }
    }
    return slots;
}

std::string listed(const std::set<int>& slots)
{
    std::ostringstream s;
    for (int slot : slots)
        s << slot << ' ';
    return s.str();
}

struct Row {
    const char* legend;
    const char* table;  // MngTransmitter.txt at the start; nullptr: missing
    int restart;        // -s
    std::set<int> assigned;
};

// Legend: "sample" is the sample file (slots 0..5 with a transmitter, 6..15
// with 9999); "three lines" names slots 0..2 and has no line for 3..15.
// clang-format off
const Row kRows[] = {
    {"file missing at start", nullptr, 0, {}},
    {"file missing at start, -s 1", nullptr, 1, {}},
    {"three lines, no line for the other slots", "0,0,Press line 1\n1,1,Lathe 2\n2,2,Mill 3\n", 0, {0, 1, 2}},
    {"three lines, no line for the other slots, -s 1", "0,0,Press line 1\n1,1,Lathe 2\n2,2,Mill 3\n", 1, {0, 1, 2}},
    {"sample: every slot has a line, six with a transmitter", "sample", 0, {0, 1, 2, 3, 4, 5}},
    {"sample: every slot has a line, six with a transmitter, -s 1", "sample", 1, {0, 1, 2, 3, 4, 5}},
};
// clang-format on

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.legend;
}

class FaultsSilence : public ::testing::TestWithParam<Row> {};

}  // namespace

// No transmitter ever sends. Once the silence period has passed, the slots
// with a transmitter were reported silent (signal level 0), even with -s 1,
// which keeps the published results otherwise; no other slot was written
// after the start-up writes.
TEST_P(FaultsSilence, OnlyAssignedSlotsAreReportedSilent)
{
    const Row& row = GetParam();
    std::string why;
    std::vector<std::string> env = faketime_env(why);
    if (env.empty())
        GTEST_SKIP() << why;

    Plant p;
    if (row.table == nullptr)
        std::filesystem::remove(p.root.path(fixed::kMngTransmitter));
    else if (std::string(row.table) != "sample")
        p.root.write(fixed::kMngTransmitter, row.table);
    // The daemon's own clock, seen from here: with a temporary state log in
    // place, it hands it over at the start and every 60 of its seconds after,
    // and says so. The stand-in script leaves the file for the next minute.
    p.root.write(fixed::kTmpStateLog, "");
    chmod(p.root.path(fixed::kTmpStateLog).c_str(), 0644);
    p.root.write(fixed::kWritebackScript, "#!/bin/sh\nexit 0\n");
    chmod(p.root.path(fixed::kWritebackScript).c_str(), 0755);
    auto minutes = [&] { return count_of(p.out(), "writeback log ") - 1; };

    env.push_back(kFakeRate);
    p.start({"-s", std::to_string(row.restart)}, env);
    if (HasFatalFailure())
        return;
    // A minute in, the start-up writes are long done: from here on only the
    // communication monitor writes, as no transmitter sends.
    const int wait1 = 60 * 1000 / kRate * 10;  // ten times the faked minute: the machine is loaded
    ASSERT_TRUE(tw_test::wait_until([&] { return minutes() >= 1; }, wait1)) << p.out() << p.err();
    const size_t mark = tw_test::lines_of(p.root.read("/journal.txt")).size();
    EXPECT_EQ(listed(slots_written(p.root.read("/journal.txt"), 0, true)), "") << "reported silent before 180 s";

    // The assigned slots are reported once 180 s have passed; five minutes
    // of the daemon's clock leave the monitor two more to report any other.
    ASSERT_TRUE(tw_test::wait_until(
        [&] {
            return slots_written(p.root.read("/journal.txt"), mark, true).size() >= row.assigned.size() &&
                   minutes() >= 5;
        },
        300 * 1000 / kRate * 5))
        << "minutes " << minutes() << ", silent: " << listed(slots_written(p.root.read("/journal.txt"), 0, true));
    const std::string journal = p.root.read("/journal.txt");
    EXPECT_EQ(listed(slots_written(journal, 0, true)), listed(row.assigned)) << "slots reported silent";
    EXPECT_EQ(listed(slots_written(journal, mark, false)), listed(row.assigned)) << "slots written after a minute";
    for (int s = 0; s < kSlotCount; ++s) {
        SCOPED_TRACE("slot " + std::to_string(s));
        if (row.assigned.count(s) != 0) {
            EXPECT_EQ(p.reg(s, kColSignal), 0);
        } else if (row.restart == 0) {
            EXPECT_EQ(p.reg(s, kColSignal), 99);  // its start-up value
        }
    }
    EXPECT_TRUE(p.running()) << p.err();
}

namespace {
std::string row_name(const ::testing::TestParamInfo<Row>& info)
{
    static const char* const names[] = {"Missing",           "MissingRestart", "ThreeLines",
                                        "ThreeLinesRestart", "Sample",         "SampleRestart"};
    return names[info.index];
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, FaultsSilence, ::testing::ValuesIn(kRows), row_name);
