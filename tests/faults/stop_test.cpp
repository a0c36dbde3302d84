// The service stopped while the daemon writes its records back: TERM to the
// daemon's whole process group (the script and its commands included) with
// the write-back script held at each of its steps, then /tmp cleared as at
// boot. Every record accepted before the stop stands in the SD log exactly
// once, in order. The daemon's clock runs ten times as fast (libfaketime), so
// its minute's write-back comes within seconds. And TERM to the daemon alone
// while it publishes: no telegram is taken during the stop, and the records
// are written back before the publishing ends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "faults/plant.h"
#include "support/broker.h"

using faults::count_of;
using faults::direct_telegram;
using faults::faketime_env;
using faults::Plant;

namespace {

// The daemon in a process group of its own, as the service manager runs it.
class GroupDaemon {
public:
    GroupDaemon(const Plant& p, const std::vector<std::string>& env)
    {
        const std::string program = tw_test::program("Tidewarden");
        const std::vector<std::string> args = {"Tidewarden", "-x", tw_test::program("regbank"), "-i", p.pty.slave};
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string out = p.root.path("/daemon.out");
        const std::string err = p.root.path("/daemon.err");
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            for (const std::string& entry : env)
                putenv(const_cast<char*>(entry.c_str()));
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        setpgid(pid_, pid_);  // from both sides, so that no signal to the group goes astray
    }
    ~GroupDaemon()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    GroupDaemon(const GroupDaemon&) = delete;
    GroupDaemon& operator=(const GroupDaemon&) = delete;

    void term_group() const { kill(-pid_, SIGTERM); }
    // The exit status once the daemon ended within timeoutMs, -1 otherwise;
    // what is left of its group goes then (the unit's KillMode=mixed).
    int wait_exit(int timeoutMs)
    {
        int status = -1;
        tw_test::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
        if (status == -1)
            return -1;
        kill(-pid_, SIGKILL);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// A stand-in for a command the script runs: the first time it runs as the
// step the test names (STEP), it says so (MARK) and waits for the test (GO);
// the stand-in for cat appends the first half of the records before that.
void write_stand_in(const Plant& p, const std::string& name)
{
    const std::string real = tw_test::run("command -v " + name + " | tr -d '\\n'");
    ASSERT_FALSE(real.empty()) << name;
    std::string held = ": > \"$MARK\"\nwhile [ ! -e \"$GO\" ]; do sleep 0.02; done\n";
    if (name == "cat") {
        held = "half=$(($(" + real + " -- \"$2\" | wc -c) / 2))\nhead -c \"$half\" \"$2\"\n" + held +
               "tail -c +$((half + 1)) \"$2\"\nexit 0\n";
    }
    p.root.write("/bin/" + name, "#!/bin/sh\nif [ \"$STEP\" = " + name + " ] && [ ! -e \"$MARK\" ]; then\n" + held +
                                     "fi\nexec " + real + " \"$@\"\n");
    chmod(p.root.path("/bin/" + name).c_str(), 0755);
}

}  // namespace

TEST(FaultsStop, TermDuringTheWritebackLeavesEveryRecordOnTheCardOnce)
{
    std::string why;
    const std::vector<std::string> faked = faketime_env(why);
    if (faked.empty())
        GTEST_SKIP() << why;
    struct Row {
        const char* legend;
        const char* step;  // the command of the script held when TERM comes
        // clang-format off
    } rows[] = {
        {"flushed, the handed-over records not yet removed", "rm"},
        {"before the append (the SD log's size measured)", "wc"},
        {"halfway through the append", "cat"},
        {"appended, not yet flushed to the card", "sync"},
        {"flushed, the handed-over records not yet removed", "rm"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        Plant p;
        ASSERT_TRUE(p.log.ok()) << p.log.why();
        for (const char* name : {"wc", "cat", "sync", "rm"})
            write_stand_in(p, name);
        std::vector<std::string> env = faked;
        env.insert(env.end(),
                   {"FAKETIME=+0 x10", "PATH=" + p.root.path("/bin") + ":" + std::getenv("PATH"),
                    std::string("STEP=") + row.step, "MARK=" + p.root.path("/mark"), "GO=" + p.root.path("/go")});
        GroupDaemon daemon(p, env);
        ASSERT_EQ(link_test::hex(p.pty.read_bytes(8, 10000)), "5500010005700309") << p.root.read("/daemon.err");
        p.pty.write_bytes(link_test::version_answer());

        // Telegrams of one slot, each record told apart by its signal strength.
        int sent = 0;
        auto telegram = [&] {
            p.send(direct_telegram(0, sent % 2 == 0 ? 0x04 : 0x00, static_cast<uint8_t>(40 + sent)));
            ++sent;
            ASSERT_TRUE(tw_test::wait_until([&] { return p.analyses() >= sent; }, 10000)) << p.logged();
        };
        for (int i = 0; i < 3; ++i)
            telegram();
        // The minute's write-back reaches the step, and records go on being
        // accepted while the script is held there: they wait in memory, the
        // script's records stay in /tmp as they were given.
        ASSERT_TRUE(tw_test::wait_until([&] { return p.root.exists("/mark"); }, 60000)) << p.root.read("/daemon.out");
        for (int i = 0; i < 2; ++i)
            telegram();
        EXPECT_EQ(p.tmp_records(), 3) << p.root.read("/daemon.out");

        daemon.term_group();
        p.root.write("/go", "");  // a command that ignores TERM goes on
        EXPECT_EQ(daemon.wait_exit(30000), 0) << p.root.read("/daemon.out");
        tw_test::run("rm -rf '" + p.root.path("/tmp") + "'");  // cleared at the next boot

        const std::string sd = p.root.read(fixed::kSdStateLog);
        EXPECT_EQ(faults::record_lines(sd), sent) << sd << p.root.read("/daemon.out") << p.root.read("/daemon.err");
        size_t at = 0;
        for (int i = 0; i < sent; ++i) {
            const std::string rssi = ",-" + std::to_string(40 + i) + ",";
            EXPECT_EQ(count_of(sd, rssi), 1) << rssi << "\n" << sd;
            const size_t found = sd.find(rssi);
            EXPECT_TRUE(found != std::string::npos && found >= at) << "out of order: " << rssi << "\n" << sd;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_EQ(count_of(p.logged(), "end proc"), 1) << p.logged();
    }
}

namespace {

// A write-back script such as a platform may ship in place of ours: what the
// daemon relies on and nothing more.
constexpr const char* kPlatformScript =
    "#!/bin/sh\n"
    "cat \"$TIDEWARDEN_ROOT/tmp/StateLog.csv\" >> "
    "\"$TIDEWARDEN_ROOT/mnt/mmc/csv/StateLog.csv\"\n"
    "sync\n"
    "rm -f \"$TIDEWARDEN_ROOT/tmp/StateLog.csv\"\n";

bool status_offline(const tw_test::Subscriber& sub)
{
    for (const tw_test::Message& m : sub.messages())
        if (m.topic == "tidewarden/c1/status" && m.payload == "{\"online\":false}")
            return true;
    return false;
}

}  // namespace

// TERM to the daemon alone while it publishes: the stop takes no further
// telegram, lets the analyses under way end and writes every accepted record
// back before the publishing ends (its last status comes after). Telegrams
// sent while the stop's write-back flushes the card (a held sync) are not
// taken: nothing is left in /tmp. With our script and the platform's.
TEST(FaultsStop, StopTakesNoTelegramsAndWritesBackBeforeThePublishingEnds)
{
    for (const char* script : {"ours", "platform"}) {
        SCOPED_TRACE(script);
        tw_test::Broker broker;
        ASSERT_TRUE(broker.ok()) << broker.why();
        tw_test::Subscriber sub(broker, "tidewarden/c1/status");
        ASSERT_TRUE(sub.ok()) << sub.why();
        Plant p;
        if (std::string(script) == "platform")
            p.root.write(fixed::kWritebackScript, kPlatformScript);
        p.root.write(fixed::kMqttConf, "host 127.0.0.1\nport " + std::to_string(broker.port()) + "\ncontroller c1\n");
        // The sync of the stop's write-back waits for the test once /hold exists.
        const std::string realSync = tw_test::run("command -v sync | tr -d '\\n'");
        p.root.write("/bin/sync",
                     "#!/bin/sh\nif [ -e \"$HOLD\" ] && [ ! -e \"$MARK\" ]; then\n"
                     ": > \"$MARK\"\nwhile [ ! -e \"$GO\" ]; do sleep 0.02; done\nfi\nexec " +
                         realSync + " \"$@\"\n");
        chmod(p.root.path("/bin/sync").c_str(), 0755);
        p.start({}, {"PATH=" + p.root.path("/bin") + ":" + std::getenv("PATH"), "HOLD=" + p.root.path("/hold"),
                     "MARK=" + p.root.path("/mark"), "GO=" + p.root.path("/go")});
        ASSERT_TRUE(sub.wait([](const std::vector<tw_test::Message>& m) { return !m.empty(); }, 10000)) << p.logged();

        int sent = 0;
        auto telegram = [&] {
            p.send(direct_telegram(0, sent % 2 == 0 ? 0x04 : 0x00, static_cast<uint8_t>(40 + sent)));
            ++sent;
        };
        for (int i = 0; i < 3; ++i) {
            telegram();
            ASSERT_TRUE(tw_test::wait_until([&] { return p.tmp_records() == sent; }, 10000)) << p.out();
        }
        p.root.write("/hold", "");
        kill(p.daemon->pid(), SIGTERM);
        ASSERT_TRUE(tw_test::wait_until([&] { return p.root.exists("/mark"); }, 10000)) << p.out();
        EXPECT_FALSE(status_offline(sub)) << "the publishing ended before the records were written back";
        // Two telegrams while the stop's write-back flushes the card.
        telegram();
        telegram();
        ASSERT_TRUE(tw_test::wait_until(
            [&] { return p.analyses() == sent || count_of(p.out(), "stopping: telegram not taken\n") == 1; }, 10000))
            << p.out();
        p.root.write("/go", "");
        EXPECT_EQ(p.daemon->wait_exit(30000), 0) << p.out();

        const int accepted = p.analyses();
        EXPECT_GE(accepted, 3);
        EXPECT_EQ(p.sd_records(), accepted) << p.root.read(fixed::kSdStateLog) << p.out();
        EXPECT_FALSE(p.root.exists(fixed::kTmpStateLog)) << p.root.read(fixed::kTmpStateLog);
        EXPECT_TRUE(tw_test::wait_until([&] { return status_offline(sub); }, 10000)) << "the publishing's end";
        EXPECT_EQ(count_of(p.logged(), "end proc"), 1) << p.logged();
    }
}
