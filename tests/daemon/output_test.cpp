// Standard output gathered per thread: a batch leaves in one write, whole.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "support/test_support.h"

TEST(StdoutBatch, ALineInPartsLeavesWholeInOneWrite)
{
    const std::string longLine(300, 'x');  // longer than one formatted piece
    tw_test::StdoutWrites out;
    {
        const StdoutBatch lines;
        out_printf("sensor%d : 0x%07x   ", 2, 0x1ffffffU);
        // Another thread prints meanwhile: its line leaves at once, whole.
        std::thread([] { out_printf("monitor_flag[%d]=%d\n", 3, 1); }).join();
        {
            const StdoutBatch inner;  // nested: only the outermost one writes
            out_printf("ret[%d] = %d\n", 2, 1);
        }
        out_printf("%s\n", longLine.c_str());
    }
    out_printf("after\n");
    const std::vector<std::string> expected = {"monitor_flag[3]=1\n",
                                               "sensor2 : 0x1ffffff   ret[2] = 1\n" + longLine + "\n", "after\n"};
    EXPECT_EQ(out.take(), expected);
}
