// The running daemon with configuration that is missing or damaged: binary
// garbage, a 1 MB line, numbers out of range. It goes on receiving, keeps
// every state log record and works normally once the configuration is sound.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>

#include "faults/plant.h"

using faults::count_of;
using faults::direct_telegram;
using faults::Plant;

namespace {

constexpr unsigned kGreen = 0x04;  // lamp 3 lit: condition 2 "Running"

std::string garbage(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// Gives a file a modification time of its own second, so a reload sees it.
void touch_at(const std::string& path, time_t seconds)
{
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    utimes(path.c_str(), times);
}

// Answers the version queries that arrive within timeoutMs (a closed slave
// side reads as a hang-up meanwhile); the count, once one was answered.
int answer_queries(const Plant& p, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        auto q = p.pty.read_bytes(8, 100);
        if (q.size() == 8 && link_test::hex(q) == "5500010005700309") {
            p.send(link_test::version_answer());
            return 1;
        }
        if (q.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

}  // namespace

TEST(FaultsConfig, DamagedFilesWhileRunning)
{
    const std::string big(1 << 20, '7');
    struct Row {
        const char* legend;
        const char* file;  // under /tmp/addin/file
        std::string content;
    };
    // clang-format off
    const Row rows[] = {
        {"thresholds: binary garbage", "01/SamplingThresh.txt", garbage(4096, 1)},
        {"thresholds: a 1 MB line of digits", "01/SamplingThresh.txt", big},
        {"thresholds: out of range", "01/SamplingThresh.txt", "4294967297\n-5\n300\n99999999999999999999\n256\n"},
        {"state assignment: binary garbage", "01/StateAssignMng.txt", garbage(4096, 2)},
        {"state assignment: a 1 MB line", "01/StateAssignMng.txt", "1,#FF3000," + big},
        {"state assignment: out of range", "01/StateAssignMng.txt",
         "99999999999,#FF3000,70000,300,4294967295,-1,65536\n6,#00E000,1,2,2\n3,#00E000,0,9,2,9,9\n"},
        {"condition names: binary garbage", "ConditionName.txt", garbage(4096, 3)},
        {"condition names: a 1 MB name", "ConditionName.txt", "2," + big + "\n"},
        {"condition names: out of range", "ConditionName.txt", "258,Wrapped\n-254,Negative\n2\n"},
        {"mail enable: garbage", "01/AlertMailMng.txt", garbage(4096, 4)},
        {"mail body: a 1 MB line", "01/AlertMail1.txt", big},
        {"mail title: binary garbage", "01/AlertMailTitle1.txt", garbage(4096, 5)},
        {"mail delay: out of range", "DelayAlertMail.txt", "99999999999999999999\n"},
        {"log switching: garbage", "LogFileMng.txt", garbage(4096, 6)},
        {"log switching: out of range", "LogFileMng.txt", "9,99,99999\n"},
    };
    // clang-format on
    Plant p;
    p.start();
    const std::string dir = p.root.path(fixed::kFileDir) + "/";
    int records = 0;
    // Lamp 1 lit is condition 0, the alert; alternating with green makes
    // every telegram change the condition, so all files are read each time.
    unsigned lit = kGreen;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        std::string original = p.root.read(std::string(fixed::kFileDir) + "/" + row.file);
        p.root.write(std::string(fixed::kFileDir) + "/" + row.file, row.content);
        lit = lit == kGreen ? 0x01 : kGreen;
        p.send(direct_telegram(0, lit));
        ASSERT_TRUE(p.wait_records(++records, 8000)) << p.out();
        ASSERT_TRUE(p.running()) << p.err();
        p.root.write(std::string(fixed::kFileDir) + "/" + row.file, original);
    }

    // Sound files again: the evaluation is as before the damage.
    p.send(direct_telegram(0, 0x00));
    p.send(direct_telegram(1, kGreen));
    ASSERT_TRUE(p.wait_records(records + 2, 8000));
    EXPECT_TRUE(tw_test::wait_until([&] { return p.reg(1, kColCondition) == 2; }, 3000));
    EXPECT_EQ(p.reg_text(1, kColCondName), "Running");
    EXPECT_EQ(p.reg_text(1, kColColor), "#00E000");
    EXPECT_TRUE(p.running());
}

TEST(FaultsConfig, NoRegularFileReadsAsMissing)
{
    // A FIFO, directory or socket in place of a configuration file: the
    // telegram is analysed within its usual time (a FIFO opened for reading
    // would wait for a writer, and every slot with it), and the file put
    // back counts again.
    enum class Node { Fifo, Directory, Socket };
    struct Kind {
        const char* legend;
        Node node;
    };
    const Kind kinds[] = {{"a FIFO", Node::Fifo}, {"a directory", Node::Directory}, {"a socket", Node::Socket}};
    const char* files[] = {"01/SamplingThresh.txt", "01/StateAssignMng.txt",  "ConditionName.txt",
                           "01/AlertMailMng.txt",   "01/AlertMailTitle1.txt", "01/AlertMail1.txt",
                           "DelayAlertMail.txt",    "LogFileMng.txt"};
    Plant p;
    p.start();
    int records = 0;
    // Alternating the alert (lamp 1) with green changes the condition at
    // every telegram, so each of the files is read for it.
    unsigned lit = kGreen;
    for (const Kind& kind : kinds) {
        for (const char* file : files) {
            SCOPED_TRACE(std::string(kind.legend) + " at " + file);
            const std::string fixedPath = std::string(fixed::kFileDir) + "/" + file;
            const std::string path = p.root.path(fixedPath);
            const std::string original = p.root.read(fixedPath);
            ASSERT_EQ(unlink(path.c_str()), 0);
            int listening = -1;
            switch (kind.node) {
            case Node::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); break;
            case Node::Directory: ASSERT_EQ(mkdir(path.c_str(), 0777), 0); break;
            case Node::Socket: {
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                ASSERT_LT(path.size(), sizeof addr.sun_path);
                std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
                listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
                ASSERT_EQ(listen(listening, 4), 0);
                break;
            }
            }
            lit = lit == kGreen ? 0x01 : kGreen;
            p.send(direct_telegram(0, lit));
            EXPECT_TRUE(p.wait_records(++records, 5000)) << p.out();
            if (listening >= 0)
                close(listening);
            std::filesystem::remove_all(path);
            p.root.write(fixedPath, original);
            ASSERT_TRUE(p.running()) << p.err();
        }
    }

    // Every file back in place: slot 1 is evaluated as before.
    p.send(direct_telegram(1, kGreen));
    ASSERT_TRUE(p.wait_records(records + 1, 8000));
    EXPECT_TRUE(tw_test::wait_until([&] { return p.reg(1, kColCondition) == 2; }, 3000));
    EXPECT_EQ(p.reg_text(1, kColCondName), "Running");
    EXPECT_EQ(p.reg_text(1, kColColor), "#00E000");
}

TEST(FaultsConfig, DamagedTransmitterTableIsSurvivedAndASoundOneTakesEffect)
{
    const std::string big(1 << 20, 'x');
    struct Row {
        const char* legend;
        std::string content;
    };
    // clang-format off
    const Row rows[] = {
        {"binary garbage with zero bytes", garbage(8192, 7)},
        {"a 1 MB facility name", "0,0," + big + "\n1,1,Lathe 2\n"},
        {"a 1 MB line of digits", std::string(1 << 20, '9') + "\n"},
        {"numbers out of range", "4294967296,0,Wrap\n-1,1,Minus\n0,65536,Index wraps\n1,4294967295,Huge\n"
                                 "2,99999999999999999999,Huger\n3,70000,Beyond the list\n"},
        {"no line end at all", "0,0,Press line 1"},
    };
    // clang-format on
    Plant p;
    p.start();
    const std::string table = p.root.path(fixed::kMngTransmitter);
    const std::string sound = p.root.read(fixed::kMngTransmitter);
    time_t stamp = time(nullptr) + 10;
    // The file is put in place whole, with a modification time of its own.
    auto put = [&](const std::string& content) {
        p.root.write("/table.new", content);
        touch_at(p.root.path("/table.new"), stamp += 2);
        std::filesystem::rename(p.root.path("/table.new"), table);
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // A sound line first names slot 5 anew: seen in its register, it
        // tells that the damaged file was loaded.
        const std::string marker = "Row " + std::to_string(++n);
        put("5,5," + marker + "\n" + row.content);
        // A reload runs at least every 5 s; a telegram makes the loop pass at once.
        p.send(direct_telegram(5, kGreen, static_cast<uint8_t>(50 + n)));
        ASSERT_TRUE(tw_test::wait_until([&] { return p.reg_text(5, kColFacility) == marker; }, 8000))
            << p.reg_text(5, kColFacility);
        ASSERT_TRUE(p.running()) << p.err();
    }
    int records = p.state_records();

    put(sound);
    p.send(direct_telegram(0, kGreen));
    ASSERT_TRUE(tw_test::wait_until([&] { return p.reg_text(0, kColFacility) == "Press line 1"; }, 8000))
        << p.reg_text(0, kColFacility);
    ASSERT_TRUE(p.wait_records(records + 1, 8000));
    p.send(direct_telegram(1, kGreen));
    ASSERT_TRUE(p.wait_records(records + 2, 8000));
    EXPECT_TRUE(tw_test::wait_until([&] { return p.lamps(1) == "0 0 1 0 0"; }, 3000)) << p.lamps(1);
    EXPECT_EQ(p.reg(1, kColMonitor), 1);
    EXPECT_EQ(p.reg_text(1, kColFacility), "Lathe 2");
    EXPECT_TRUE(p.running());
}

TEST(FaultsConfig, DamagedOriginatorListAtStart)
{
    // The learned IDs are read once at start: garbage there must neither end
    // the daemon nor invent senders; the sound lines among it still count.
    Plant p;
    p.root.write(fixed::kOriginatorIds, "0412A001\n" + garbage(8192, 8) + "\n" + std::string(1 << 20, 'F') + "\n");
    p.start();
    p.send(direct_telegram(0, kGreen));
    ASSERT_TRUE(p.wait_records(1, 8000)) << p.out();
    EXPECT_TRUE(tw_test::wait_until([&] { return p.lamps(0) == "0 0 1 0 0"; }, 3000)) << p.lamps(0);
    EXPECT_TRUE(p.running());
}

TEST(FaultsConfig, MissingDirectoriesAndTheirReturn)
{
    namespace fs = std::filesystem;
    // No configuration directory at all: the dongle cannot be recorded as
    // identified, so it is refused and asked again every 5 s, until the
    // configuration side makes the directory.
    Plant p(false);
    fs::remove_all(p.root.path(fixed::kFileDir));
    p.start_refused();
    EXPECT_TRUE(
        tw_test::wait_until([&] { return p.log.count("cannot open EnOcean Receiver Info file", LOG_ERR) >= 1; }, 3000))
        << p.logged();
    // The printout follows the log line; on a loaded machine not at once.
    EXPECT_TRUE(
        tw_test::wait_until([&] { return p.out().find("EnOcean device is not used.") != std::string::npos; }, 3000))
        << p.out();
    EXPECT_TRUE(p.running());

    // The configuration side brings its directory, without slot directories.
    fs::create_directories(p.root.path(fixed::kFileDir));
    p.root.write(fixed::kOriginatorIds, "0412A001\n0412A002\n");
    p.root.write(fixed::kMngTransmitter, "0,0,Press line 1\n1,1,Lathe 2\n");
    ASSERT_GE(answer_queries(p, 8000), 1);
    ASSERT_TRUE(tw_test::wait_until([&] { return p.root.read(fixed::kRecvInfo).size() >= 26; }, 3000)) << p.out();

    // The list of IDs is read only at start, so the senders are learned on
    // their second sighting; slots without their directory use defaults.
    p.send(direct_telegram(0, kGreen));
    p.send(direct_telegram(0, kGreen));
    p.send(direct_telegram(0, kGreen));
    ASSERT_TRUE(p.wait_records(1, 8000)) << p.out();
    EXPECT_TRUE(p.running());
    int before = p.state_records();

    // The slot directory comes back with its files: the evaluation uses them.
    fs::copy(std::string(TW_SOURCE_DIR) + "/config/addin/file/01", p.root.path(fixed::kFileDir) + "/01",
             fs::copy_options::recursive);
    fs::copy_file(std::string(TW_SOURCE_DIR) + "/config/addin/file/ConditionName.txt",
                  p.root.path(fixed::kConditionName));
    p.send(direct_telegram(0, 0x00));
    p.send(direct_telegram(0, kGreen));
    ASSERT_TRUE(p.wait_records(before + 2, 8000));
    EXPECT_TRUE(tw_test::wait_until([&] { return p.reg(0, kColCondition) == 2; }, 3000)) << p.reg(0, kColCondition);
    EXPECT_EQ(p.reg_text(0, kColCondName), "Running");
    EXPECT_TRUE(p.running());
}

TEST(FaultsConfig, RewritesTakeEffectAtTheNextTelegram)
{
    // The configuration side rewrites files in place with the same size,
    // between two telegrams a few milliseconds apart and once after a quiet
    // spell (when the daemon's last read of the file is trusted), and once
    // with the modification time set back: each change decides the very next
    // telegram.
    Plant p;
    p.start();
    const std::string thresh = "/tmp/addin/file/01/SamplingThresh.txt";
    const std::string assign = "/tmp/addin/file/01/StateAssignMng.txt";
    const std::string assignText = p.root.read(assign);
    const auto recolored = [&](const char* color) {
        std::string text = assignText;
        text.replace(text.find("3,#00E000"), 9, std::string("3,") + color);
        return text;
    };
    struct Step {
        const char* legend;
        std::string file;  // "" no change
        std::string content;
        bool quietFirst;  // 3.5 s without a telegram before the change
        bool mtimeBack;   // the modification time set back to the one before
        unsigned lit;
        const char* lamps;
        const char* name;
        const char* color;
    };
    // clang-format off
    const Step steps[] = {
        {"sample configuration", "", "", false, false, kGreen, "0 0 1 0 0", "Running", "#00E000"},
        {"threshold of lamp 3 raised to 16: lamp 3 dark", thresh, "6\n6\n16\n6\n6", false, false, kGreen, "0 0 0 0 0",
         "Stopped", "#D0D0D0"},
        {"threshold back to 6", thresh, "6\n6\n6\n6\n6\n", false, false, kGreen, "0 0 1 0 0", "Running", "#00E000"},
        {"colour of the condition changed", assign, recolored("#20AAFF"), false, false, kGreen, "0 0 1 0 0", "Running",
         "#20AAFF"},
        {"after a quiet spell, colour changed back, modification time set back", assign, assignText, true, true,
         kGreen, "0 0 1 0 0", "Running", "#00E000"},
        {"after a quiet spell, threshold raised again", thresh, "6\n6\n16\n6\n6", true, false, kGreen, "0 0 0 0 0",
         "Stopped", "#D0D0D0"},
    };
    // clang-format on
    int records = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.legend);
        if (step.quietFirst)
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        if (!step.file.empty()) {
            struct stat before {};
            stat(p.root.path(step.file).c_str(), &before);
            ASSERT_EQ(p.root.read(step.file).size(), step.content.size()) << "a rewrite of the same size";
            p.root.write(step.file, step.content);
            if (step.mtimeBack) {
                timespec times[2] = {before.st_mtim, before.st_mtim};
                utimensat(AT_FDCWD, p.root.path(step.file).c_str(), times, 0);
            }
        }
        p.send(direct_telegram(0, step.lit));
        ASSERT_TRUE(p.wait_records(++records, 8000)) << p.out();
        EXPECT_TRUE(tw_test::wait_until([&] { return p.lamps(0) == step.lamps; }, 3000)) << p.lamps(0);
        EXPECT_TRUE(tw_test::wait_until([&] { return p.reg_text(0, kColCondName) == step.name; }, 3000))
            << p.reg_text(0, kColCondName);
        EXPECT_TRUE(tw_test::wait_until([&] { return p.reg_text(0, kColColor) == step.color; }, 3000))
            << p.reg_text(0, kColColor);
    }
    EXPECT_TRUE(p.running());
}
