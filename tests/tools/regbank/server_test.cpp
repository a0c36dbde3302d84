// The regbank command end to end: server process, client mode, files and socket safety.
#include "tools/regbank/regbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon/daemon.h"
#include "support/test_support.h"

namespace {

std::string socket_path()
{
    return root_path(fixed::kRegbankSocket);
}

int connect_raw()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    copy_text(addr.sun_path, sizeof addr.sun_path, socket_path().c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string read_to_end(int fd)
{
    std::string answer;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    return answer;
}

// One exchange the way the daemon makes it: the request in pieces (one piece
// normally), no terminator, the write side left open.
std::string ask(const std::vector<std::string>& pieces, int pauseMs = 0)
{
    int fd = connect_raw();
    if (fd < 0)
        return "<no connection>";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0)
            break;
    }
    std::string answer = read_to_end(fd);
    close(fd);
    return answer;
}

std::string ask(const std::string& request)
{
    return ask(std::vector<std::string>{request});
}

std::string regbank(const std::string& args, int* status)
{
    return tw_test::run(tw_test::program("regbank") + " " + args + " 2>/dev/null", status);
}

pid_t fork_server()
{
    pid_t pid = fork();
    if (pid == 0) {
        std::string prog = tw_test::program("regbank");
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execl(prog.c_str(), "regbank", "serve", (char*)nullptr);
        _exit(127);
    }
    return pid;
}

// Starts "regbank serve" and returns its pid once the socket accepts.
pid_t spawn_server()
{
    pid_t pid = fork_server();
    tw_test::wait_until(
        [&] {
            int fd = connect_raw();
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        },
        5000);
    return pid;
}

// Runs a server that is expected to refuse to start: its exit status, or -1
// (and the server stopped) when it kept running.
int refused_start_status()
{
    pid_t pid = fork_server();
    int status = 0;
    bool ended = tw_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 3000);
    if (!ended) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RegbankTool : public ::testing::Test {
protected:
    tw_test::TempRoot root_;
};

TEST_F(RegbankTool, ClientModeWritesReadsAndLists)
{
    tw_test::RegbankServer server;
    int status = -1;
    EXPECT_EQ(regbank("-w 42 -t 300", &status), "");
    EXPECT_EQ(status, 0);
    regbank("-w -7 -t 302", &status);
    EXPECT_EQ(regbank("-r -t 300", &status), "42\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(regbank("'-w' 'Hall -s 300' '-s' 349", &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(regbank("-r -s 349", &status), "Hall -s 300\n");
    EXPECT_EQ(regbank("-w \"$(printf 'a\\nb')\" -s 350", &status), "");
    EXPECT_EQ(regbank("-r -s 350", &status), "a\nb\n");
    EXPECT_EQ(regbank("dump -t 300 302", &status), "300: 42\n301: 0\n302: -7\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(regbank("dump -s 349 350", &status), "349: Hall -s 300\n350: a\\nb\n");
}

TEST_F(RegbankTool, ClientModeExitStatuses)
{
    struct {
        const char* legend;
        const char* args;
        int status;
        // clang-format off
    } usage[] = {
        {"no arguments", "", 1},
        {"value not a number", "-w abc -t 5", 1},
        {"register beyond 16 bits", "-r -t 70000", 1},
        {"range backwards", "dump -t 5 3", 1},
        {"unknown kind", "-r -x 5", 1},
        {"serve with an unknown option", "serve --bogus", 1},
        {"journal times without a journal", "serve --journal-times", 1},
        {"no server", "-r -t 5", 2},
        {"no server for a write", "-w 1 -t 5", 2},
    };
    // clang-format on
    for (const auto& c : usage) {
        int status = -1;
        regbank(c.args, &status);
        EXPECT_EQ(status, c.status) << c.legend;
    }
}

TEST_F(RegbankTool, BadRequestsGetAnErrorAnswerAndTheServerGoesOn)
{
    tw_test::RegbankServer server(root_.path("/tmp/journal.txt"));
    for (const char* bad : {"hello", "-w 1 -t", "-w abc -t 5", "-r -t 99999", "-w x -s 3 junk"})
        EXPECT_EQ(ask(bad).substr(0, 1), "?") << bad;
    EXPECT_EQ(ask(std::string(kMaxRequest + 10, 'x')), "?request too long");
    EXPECT_EQ(ask("-w 5 -t 9"), "[OK]");
    EXPECT_EQ(ask("-r -t 9"), "[5]");
    // Only the accepted write is journaled.
    EXPECT_EQ(root_.read("/tmp/journal.txt"), "-w 5 -t 9\n");
}

// The fault mode for tests: the first request of exactly the given text is
// closed without an answer and not applied; the same request again is served.
TEST_F(RegbankTool, CloseUnansweredDropsTheFirstMatchingRequestOnly)
{
    tw_test::RegbankOptions options;
    options.args = {"--close-unanswered", "-w 7 -t 9"};
    tw_test::RegbankServer server(root_.path("/tmp/journal.txt"), options);
    EXPECT_EQ(ask("-w 6 -t 9"), "[OK]");
    EXPECT_EQ(ask("-w 7 -t 9"), "");
    EXPECT_EQ(ask("-r -t 9"), "[6]");
    EXPECT_EQ(ask("-w 7 -t 9"), "[OK]");
    EXPECT_EQ(ask("-r -t 9"), "[7]");
    EXPECT_EQ(root_.read("/tmp/journal.txt"), "-w 6 -t 9\n-w 7 -t 9\n");
}

TEST_F(RegbankTool, JournalTimesPrefixEachWriteWithTheMonotonicClock)
{
    const std::string journal = root_.path("/tmp/journal.txt");
    pid_t pid = fork();
    if (pid == 0) {
        std::string prog = tw_test::program("regbank");
        execl(prog.c_str(), "regbank", "serve", "--journal", journal.c_str(), "--journal-times", (char*)nullptr);
        _exit(127);
    }
    ASSERT_TRUE(tw_test::wait_until([&] { return ask("-r -t 1") == "[0]"; }, 5000));
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    EXPECT_EQ(ask("-w 5 -t 9"), "[OK]");
    clock_gettime(CLOCK_MONOTONIC, &after);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    std::string line = root_.read("/tmp/journal.txt");
    size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    EXPECT_EQ(line.substr(blank), " -w 5 -t 9\n");
    double stamp = std::stod(line.substr(0, blank));
    EXPECT_GE(stamp, static_cast<double>(before.tv_sec) + before.tv_nsec * 1e-9 - 1e-6);
    EXPECT_LE(stamp, static_cast<double>(after.tv_sec) + after.tv_nsec * 1e-9 + 1e-6);
}

TEST_F(RegbankTool, RequestArrivingInPiecesIsTakenWhole)
{
    tw_test::RegbankServer server;
    EXPECT_EQ(ask({"-w 12", " -t 5"}, 50), "[OK]");
    EXPECT_EQ(server.number(5), 12);
    EXPECT_EQ(ask({"-w Long ", "text -s 7"}, 50), "[OK]");
    EXPECT_EQ(server.text(7), "Long text");
}

TEST_F(RegbankTool, ServesManyClientsAtOnce)
{
    tw_test::RegbankServer server;
    // A peer that connects and says nothing must not hold up the others.
    int idle = connect_raw();
    ASSERT_GE(idle, 0);
    constexpr int kClients = 8, kEach = 20;
    std::vector<std::thread> clients;
    std::vector<int> wrong(kClients, 0);
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([c, &wrong] {
            for (int i = 0; i < kEach; ++i) {
                int reg = 2000 + c * kEach + i;
                if (ask("-w " + std::to_string(reg * 3) + " -t " + std::to_string(reg)) != "[OK]")
                    ++wrong[c];
                std::string want = "[";  // a literal + std::string makes GCC 12 -O3 warn falsely
                want += std::to_string(reg * 3);
                want += ']';
                if (ask("-r -t " + std::to_string(reg)) != want)
                    ++wrong[c];
            }
        });
    for (auto& t : clients)
        t.join();
    close(idle);
    for (int c = 0; c < kClients; ++c)
        EXPECT_EQ(wrong[c], 0) << "client " << c;
}

TEST_F(RegbankTool, APeerSendingSlowlyDoesNotHoldUpTheOthers)
{
    // One peer sends its request a byte at a time, each byte well within the
    // wait for the rest of an unfinished request. Others that come later are
    // answered while it is still sending; it gets its own answer at the end.
    tw_test::RegbankServer server;
    const std::string slow = "-w a slowly arriving text of some length -s 7";
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    std::atomic<bool> slowSent{false};
    std::thread slowPeer([&] {
        for (std::size_t i = 0; i < slow.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            (void)send(fd, &slow[i], 1, MSG_NOSIGNAL);
        }
        slowSent = true;
    });
    int answered = 0;
    for (int i = 0; i < 5; ++i)
        answered += ask("-w " + std::to_string(i) + " -t 50") == "[OK]" ? 1 : 0;
    const bool othersFirst = !slowSent;
    slowPeer.join();
    EXPECT_EQ(answered, 5);
    EXPECT_TRUE(othersFirst) << "the others waited for the slow peer";
    EXPECT_EQ(read_to_end(fd), "[OK]");
    close(fd);
    EXPECT_EQ(server.text(7), "a slowly arriving text of some length");
    EXPECT_EQ(server.number(50), 4);
}

TEST_F(RegbankTool, AnAnswerLargerThanTheSocketBufferWaitsForItsReader)
{
    // A string register far larger than a socket's send buffer (a table file
    // may hold what no single request could write). A peer that reads its
    // answer late and slowly gets all of it, and others are answered while it
    // waits; a peer that never reads is dropped after 5 s without progress.
    // Four times the send buffer a new socket gets here, 1 MiB at least.
    std::size_t size = std::size_t{1} << 20;
    std::ifstream wmemDefault("/proc/sys/net/core/wmem_default");
    std::size_t wmem = 0;
    if (wmemDefault >> wmem)
        size = std::max(size, 4 * wmem);
    std::string text(size, ' ');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    root_.write("/tmp/regbank.table", "t 1 4\ns 5 " + text + "\n");
    tw_test::RegbankServer server;
    const std::string whole = "[" + text + "]";

    const int never = connect_raw();
    const int late = connect_raw();
    ASSERT_GE(never, 0);
    ASSERT_GE(late, 0);
    const auto started = std::chrono::steady_clock::now();
    for (int fd : {never, late})
        ASSERT_EQ(send(fd, "-r -s 5", 7, MSG_NOSIGNAL), 7);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ask("-r -t 1"), "[4]") << "asked while two large answers wait";

    std::string got;
    char buf[16384];
    ssize_t n;
    while ((n = read(late, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(late);
    EXPECT_EQ(got.size(), whole.size());
    EXPECT_TRUE(got == whole) << "the late reader's answer differs";

    std::this_thread::sleep_until(started + std::chrono::milliseconds(6500));
    const std::string dropped = read_to_end(never);
    close(never);
    EXPECT_LT(dropped.size(), whole.size()) << "a peer that read nothing for 6.5 s was still served";
    EXPECT_EQ(dropped, whole.substr(0, dropped.size()));
}

TEST_F(RegbankTool, SilentPeersFillItsPlacesAndAPeerThatLeftFreesItsOwn)
{
    // 64 peers that connect and say nothing take every place: the next one is
    // told so. Once one of them leaves, its place serves again; answered peers
    // never count, however late their threads end.
    tw_test::RegbankServer server;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ask("-w 1 -t " + std::to_string(100 + i)), "[OK]");
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(connect_raw());
        ASSERT_GE(idle.back(), 0);
    }
    EXPECT_TRUE(tw_test::wait_until([] { return ask("-r -t 100") == "?busy"; }, 3000));
    close(idle.back());
    idle.pop_back();
    EXPECT_TRUE(tw_test::wait_until([] { return ask("-r -t 100") == "[1]"; }, 3000));
    for (int fd : idle)
        close(fd);
}

TEST_F(RegbankTool, TablePersistsAcrossARestart)
{
    tw_test::RegbankServer server;
    EXPECT_EQ(ask("-w -2147483648 -t 301"), "[OK]");
    EXPECT_EQ(ask("-w back\\slash\nnew line -s 12"), "[OK]");
    server.stop();
    EXPECT_FALSE(root_.exists("/tmp/regbank.sock"));
    server.start();
    EXPECT_EQ(ask("-r -t 301"), "[-2147483648]");
    EXPECT_EQ(ask("-r -s 12"), "[back\\slash\nnew line]");
}

TEST_F(RegbankTool, TermSignalEndsCleanlyEvenWithAnIdlePeer)
{
    pid_t pid = spawn_server();
    ASSERT_GT(pid, 0);
    int idle = connect_raw();
    ASSERT_GE(idle, 0);
    kill(pid, SIGTERM);
    int status = -1;
    waitpid(pid, &status, 0);
    close(idle);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(root_.exists("/tmp/regbank.sock"));
}

TEST_F(RegbankTool, StaleSocketIsReplaced)
{
    // A socket left by a server that died: nobody listens on it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    copy_text(addr.sun_path, sizeof addr.sun_path, socket_path().c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    tw_test::RegbankServer server;
    EXPECT_EQ(ask("-w 1 -t 1"), "[OK]");
}

TEST_F(RegbankTool, LiveServerIsNotDisplaced)
{
    tw_test::RegbankServer first;
    EXPECT_EQ(refused_start_status(), 1);
    EXPECT_EQ(ask("-w 1 -t 1"), "[OK]");  // the first server still answers
}

TEST_F(RegbankTool, AnythingButASocketAtTheSocketPathIsLeftAlone)
{
    root_.write("/tmp/victim", "precious\n");
    struct {
        const char* legend;
        bool symlink;
    } cases[] = {{"regular file", false}, {"symbolic link to a file", true}};
    for (const auto& c : cases) {
        unlink(socket_path().c_str());
        if (c.symlink)
            ASSERT_EQ(symlink(root_.path("/tmp/victim").c_str(), socket_path().c_str()), 0);
        else
            root_.write("/tmp/regbank.sock", "not a socket\n");
        EXPECT_EQ(refused_start_status(), 1) << c.legend;
        struct stat st;
        ASSERT_EQ(lstat(socket_path().c_str(), &st), 0) << c.legend;
        EXPECT_EQ(S_ISLNK(st.st_mode), c.symlink) << c.legend;
        EXPECT_EQ(root_.read("/tmp/victim"), "precious\n") << c.legend;
    }
}

TEST_F(RegbankTool, PlantedSymlinkAtTheTableIsNeitherReadNorFollowed)
{
    root_.write("/tmp/victim", "t 300 777\n");
    ASSERT_EQ(symlink(root_.path("/tmp/victim").c_str(), root_.path("/tmp/regbank.table").c_str()), 0);
    tw_test::RegbankServer server;
    EXPECT_EQ(ask("-r -t 300"), "[0]");  // not loaded through the link
    EXPECT_EQ(ask("-w 5 -t 300"), "[OK]");
    // The table is saved shortly after a change: the link itself is replaced.
    EXPECT_TRUE(tw_test::wait_until(
        [&] {
            struct stat st;
            return lstat(root_.path("/tmp/regbank.table").c_str(), &st) == 0 && S_ISREG(st.st_mode);
        },
        2000));
    EXPECT_EQ(root_.read("/tmp/victim"), "t 300 777\n");
}

TEST_F(RegbankTool, PlantedTemporaryNameIsNeverWrittenThrough)
{
    pid_t pid = spawn_server();
    ASSERT_GT(pid, 0);
    // The first temporary name of this server, planted as a link to a victim.
    root_.write("/tmp/victim", "precious\n");
    std::string planted = root_.path("/tmp/regbank.table") + ".tmp." + std::to_string(pid) + ".0";
    ASSERT_EQ(symlink(root_.path("/tmp/victim").c_str(), planted.c_str()), 0);

    EXPECT_EQ(ask("-w 1 -t 1"), "[OK]");
    EXPECT_TRUE(tw_test::wait_until(
        [&] { return root_.read("/tmp/regbank.table").find("t 1 1\n") != std::string::npos; }, 2000));
    EXPECT_EQ(root_.read("/tmp/victim"), "precious\n");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    // Apart from the planted link, no temporary file is left behind.
    int leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_.path("/tmp")))
        if (entry.path().filename().string().starts_with("regbank.table.tmp"))
            ++leftovers;
    EXPECT_EQ(leftovers, 1);
}

}  // namespace

TEST_F(RegbankTool, TellsTheServiceManagerWhenItsSocketAccepts)
{
    // Started as a Type=notify service: "READY=1" arrives on the socket that
    // NOTIFY_SOCKET names once the register socket accepts, so the daemon
    // ordered after regbank finds the table there from its first write.
    struct Row {
        const char* legend;
        std::string name;  // NOTIFY_SOCKET
    };
    const Row rows[] = {
        {"a path", root_.path("/notify.sock")},
        {"the abstract namespace", "@tidewarden-test-notify-" + std::to_string(getpid())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        UniqueFd manager(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, row.name.data(), row.name.size());
        if (row.name[0] == '@')
            addr.sun_path[0] = '\0';
        ASSERT_EQ(bind(manager.get(), reinterpret_cast<const sockaddr*>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + row.name.size())),
                  0);
        ASSERT_EQ(setenv("NOTIFY_SOCKET", row.name.c_str(), 1), 0);
        const pid_t pid = fork_server();
        unsetenv("NOTIFY_SOCKET");
        // Stopped however the row ends.
        struct Stop {
            pid_t pid;
            ~Stop()
            {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        } stop{pid};
        pollfd p{manager.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "no notification";
        char message[64] = {};
        ASSERT_GT(recv(manager.get(), message, sizeof message - 1, 0), 0);
        EXPECT_STREQ(message, "READY=1");
        const int fd = connect_raw();
        EXPECT_GE(fd, 0) << "the socket accepts once ready is told";
        if (fd >= 0)
            close(fd);
        unlink(root_.path("/notify.sock").c_str());
    }
}
