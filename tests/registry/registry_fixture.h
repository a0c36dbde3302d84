// Shared set-up of the registry tests: one temporary root for the whole test
// program, our regbank server with a journal, and the table file's timestamps.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "daemon/daemon.h"
#include "registers/registers.h"
#include "registry/registry.h"
#include "support/test_support.h"
#include "slots/slots.h"

// The first load starts the CSV manager thread, which lives as long as the
// process and composes its paths from TIDEWARDEN_ROOT at every pass. So the
// root is made once, before any test, and its variable is never changed or
// removed while the program runs; only the directory goes at the end.
class SharedRoot : public ::testing::Environment {
public:
    static tw_test::TempRoot& get()
    {
        static tw_test::TempRoot* root = [] {
            auto* r = new tw_test::TempRoot();
            // The manager would otherwise print "fail: read switching setting
            // file" every second, into the output that the tests capture.
            r->write(fixed::kLogFileMng, "1,0,0\n");
            return r;
        }();
        return *root;
    }
    void SetUp() override { get(); }
    void TearDown() override
    {
        std::error_code ec;
        if (std::getenv("TW_KEEP_ROOT") == nullptr)
            std::filesystem::remove_all(get().dir(), ec);
    }
};

inline ::testing::Environment* const kSharedRootEnv = ::testing::AddGlobalTestEnvironment(new SharedRoot);

// Set once a load has succeeded: the CSV manager runs from then on and takes
// the monitor flag events every second.
inline bool csvManagerMayRun = false;

class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        restartMode = 0;
        std::remove(root().path(fixed::kMngTransmitter).c_str());
        std::remove(root().path(fixed::kRegbankTable).c_str());
        std::remove(journal_path().c_str());
        originator_list_clear();
        reset_transmitter_table();
        reset_slot_state(99);
        for (int s = 0; s < kSlotCount; ++s)
            clear_monitor_flags(s);
        reset_comm_monitor();
    }
    void TearDown() override
    {
        restartMode = 0;
        reset_transmitter_table();
        originator_list_clear();
        server_.reset();
    }

    static tw_test::TempRoot& root() { return SharedRoot::get(); }
    std::string journal_path() const { return root().path("/tmp/journal"); }
    void start_server() { server_ = std::make_unique<tw_test::RegbankServer>(journal_path()); }
    tw_test::RegbankServer& server() { return *server_; }

    // MngTransmitter.txt with a chosen modification time.
    void write_table(const std::string& content, time_t seconds, long nanoseconds = 0)
    {
        root().write(fixed::kMngTransmitter, content);
        struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, root().path(fixed::kMngTransmitter).c_str(), times, 0), 0);
    }

    // One load with its output kept apart from the test's own messages.
    int load()
    {
        tw_test::CaptureStdout out;
        int result = load_transmitter_table();
        loadOutput = out.take();
        csvManagerMayRun = csvManagerMayRun || result == 0;
        return result;
    }
    std::string loadOutput;

    static void write_number(uint16_t reg, int32_t value) { regbank_write_numbers(&value, &reg, 1); }

    std::vector<std::string> journal() const
    {
        std::vector<std::string> lines;
        std::istringstream in(root().read("/tmp/journal"));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
    size_t journal_mark() const { return journal().size(); }
    std::vector<std::string> journal_since(size_t mark) const
    {
        std::vector<std::string> lines = journal();
        return {lines.begin() + static_cast<long>(std::min(mark, lines.size())), lines.end()};
    }
    // Number registers written since the mark, in order.
    std::vector<int> numbers_written_since(size_t mark) const
    {
        std::vector<int> regs;
        for (const std::string& w : journal_since(mark)) {
            size_t t = w.rfind(" -t ");
            if (t != std::string::npos)
                regs.push_back(std::stoi(w.substr(t + 4)));
        }
        return regs;
    }

private:
    std::unique_ptr<tw_test::RegbankServer> server_;
};
