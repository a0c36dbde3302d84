// The per-slot analysis worker: to its callers a thread per analysis (one at a
// time, join() after its end), in fact one thread for all of a slot's analyses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "registry/registry.h"
#include "support/test_support.h"

namespace {

std::atomic<int> running{0};
std::atomic<int> mostAtOnce{0};
int lastSlot = -1;           // written by the work, read after join()
std::thread::id lastThread;  // likewise

// Counts the analyses running at once.
void counted_work(int)
{
    int now = ++running;
    for (int m = mostAtOnce.load(); now > m && !mostAtOnce.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
}

void slow_work(int slot)
{
    counted_work(slot);
    lastSlot = slot;
    lastThread = std::this_thread::get_id();
}

std::atomic<int> handedCount{0};
int lastHanded = -1;  // written by the work, read after join()
void counting_work(int slot)
{
    lastHanded = slot;
    ++handedCount;
}

void throwing_work(int)
{
    throw std::runtime_error("analysis failed");
}

SlotWorker* selfJoinWorker = nullptr;
bool selfJoinResult = true;
void self_join_work(int)
{
    selfJoinResult = selfJoinWorker->join();
}

}  // namespace

TEST(SlotWorker, JoinReturnsAfterTheAnalysisAndOneThreadServesThemAll)
{
    SlotWorker worker;
    EXPECT_FALSE(worker.joinable());
    std::thread::id first;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        lastSlot = -1;
        ASSERT_TRUE(worker.start(slow_work, i));
        EXPECT_TRUE(worker.joinable());
        ASSERT_TRUE(worker.join());
        EXPECT_FALSE(worker.joinable());
        // The work's writes are seen once join() returned: it has ended.
        EXPECT_EQ(lastSlot, i);
        EXPECT_EQ(running.load(), 0);
        if (i == 0)
            first = lastThread;
        EXPECT_EQ(lastThread, first) << "no thread per analysis";
        EXPECT_NE(lastThread, std::this_thread::get_id());
    }
    EXPECT_EQ(mostAtOnce.load(), 1);
}

TEST(SlotWorker, SlotsRunSideBySide)
{
    // Workers of different slots run at the same time, as the threads did.
    running = 0;
    mostAtOnce = 0;
    SlotWorker a, b, c;
    ASSERT_TRUE(a.start(counted_work, 0));
    ASSERT_TRUE(b.start(counted_work, 1));
    ASSERT_TRUE(c.start(counted_work, 2));
    EXPECT_TRUE(tw_test::wait_until([] { return mostAtOnce.load() >= 2; }, 5000));
    EXPECT_TRUE(a.join() && b.join() && c.join());
    EXPECT_EQ(running.load(), 0);
}

TEST(SlotWorker, AFailingAnalysisIsReportedAndTheNextOneRuns)
{
    SlotWorker worker;
    tw_test::CaptureStdout out;
    ASSERT_TRUE(worker.start(throwing_work, 7));
    ASSERT_TRUE(worker.join());
    EXPECT_EQ(out.take(), "fail: analyze thread(7)\n");
    lastSlot = -1;
    ASSERT_TRUE(worker.start(slow_work, 8));
    ASSERT_TRUE(worker.join());
    EXPECT_EQ(lastSlot, 8);
}

TEST(SlotWorker, JoinFromTheWorkerItselfFailsInsteadOfHanging)
{
    SlotWorker worker;
    selfJoinWorker = &worker;
    ASSERT_TRUE(worker.start(self_join_work, 0));
    ASSERT_TRUE(worker.join());
    EXPECT_FALSE(selfJoinResult);
}

TEST(SlotWorker, EndingWithAnAnalysisHandedRunsItFirst)
{
    lastSlot = -1;
    {
        SlotWorker worker;
        ASSERT_TRUE(worker.start(slow_work, 3));
    }
    EXPECT_EQ(lastSlot, 3);
}

TEST(SlotWorker, QuickHandOversAreNeitherLostNorStuck)
{
    // Hand-overs one after another with no pause, as an unpaced flood makes
    // them: each one runs exactly once and join() sees its end, whether the
    // worker was asleep, about to sleep or still busy. A lost wake-up would
    // hang here: the alarm ends the test program then.
    alarm(60);
    SlotWorker worker;
    handedCount = 0;
    constexpr int kRounds = 20000;
    int wrong = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(worker.start(counting_work, i));
        ASSERT_TRUE(worker.join());
        if (lastHanded != i || handedCount.load() != i + 1)
            ++wrong;
    }
    alarm(0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(handedCount.load(), kRounds);
}
