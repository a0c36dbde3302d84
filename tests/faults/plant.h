// The whole system for the fault tests: Tidewarden with the sample
// configuration and scripts in a temporary root, our regbank server with a
// journal, and a dongle the test drives byte by byte on a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <glob.h>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdlib>
#include <vector>

#include "daemon/daemon.h"
#include "link/child_process.h"
#include "link/link.h"
#include "link/link_test_util.h"
#include "registers/registers.h"
#include "support/test_support.h"

namespace faults {

using link_test::count_of;

// Originator IDs of slots 0..5 in the sample configuration.
inline uint32_t sensor_id(int slot)
{
    return 0x0412A001u + static_cast<uint32_t>(slot);
}

// A direct-mode generic-profile telegram (ERP1, data length 10): the battery
// level, lamp k lit when bit k-1 of lit is set (sample value 15, else 0).
inline std::vector<uint8_t> direct_telegram(int slot, unsigned lit, uint8_t dbm = 60, int battery = 3)
{
    auto nib = [&](int lamp) { return static_cast<uint8_t>((lit >> lamp) & 1 ? 0xF : 0x0); };
    uint32_t id = sensor_id(slot);
    std::vector<uint8_t> data = {0xB2,
                                 static_cast<uint8_t>(0x05 | (battery & 3) << 3),  // direct mode (group 5)
                                 static_cast<uint8_t>(nib(0) << 4 | nib(1)),
                                 static_cast<uint8_t>(nib(2) << 4 | nib(3)),
                                 static_cast<uint8_t>(nib(4) << 4),
                                 static_cast<uint8_t>(id >> 24),
                                 static_cast<uint8_t>(id >> 16),
                                 static_cast<uint8_t>(id >> 8),
                                 static_cast<uint8_t>(id),
                                 0x30};
    return link_test::make_packet(kPacketRadioErp1, data, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, dbm, 0x00});
}

// Lines of a text file that are records (not empty, not a title or header).
inline int record_lines(const std::string& text)
{
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.find("__title_rec__") == std::string::npos &&
            line.find("\"Date") == std::string::npos && line.rfind("\xEF\xBB\xBF", 0) != 0)
            ++n;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return n;
}

// Debian's libfaketime, wherever its multiarch directory is; empty when absent.
inline std::string libfaketime()
{
    glob_t found{};
    std::string path;
    if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    globfree(&found);
    return path;
}

// Why the daemon cannot run under libfaketime in this build; empty when it can.
inline const char* cannot_fake_time()
{
#if defined(__SANITIZE_THREAD__)
    return "a thread sanitizer build: its runtime intercepts the same sleeps and condition waits as libfaketime";
#elif !defined(TW_FAKETIME_CONDWAIT)
    return "the daemon runs under the emulator, where the host's libfaketime cannot be preloaded";
#else
    return nullptr;
#endif
}

// The environment that runs the daemon under libfaketime (with the
// condition-wait shim); empty, with the reason in why, where it cannot run so.
inline std::vector<std::string> faketime_env(std::string& why)
{
    if (const char* reason = cannot_fake_time()) {
        why = std::string("not run: ") + reason;
        return {};
    }
    const std::string faketime = libfaketime();
    if (faketime.empty()) {
        why = "libfaketime is not installed (Debian package libfaketime)";
        return {};
    }
    std::vector<std::string> env;
#ifdef TW_FAKETIME_CONDWAIT
    env.push_back(std::string("LD_PRELOAD=") + TW_FAKETIME_CONDWAIT + ":" + faketime);
#endif
#ifdef __SANITIZE_ADDRESS__
    // The address sanitizer's runtime wants to be the first preloaded library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
#endif
    return env;
}

class Plant {
public:
    // withConfig: copy the sample configuration into /tmp/addin/file.
    explicit Plant(bool withConfig = true)
    {
        namespace fs = std::filesystem;
        const std::string src = TW_SOURCE_DIR;
        if (withConfig)
            fs::copy(src + "/config/addin/file", root.path(fixed::kFileDir),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        for (const char* script : {"writeback_log.sh", "switch_OpeGraph.sh", "switch_OpeGraph2.sh"})
            fs::copy_file(src + "/scripts/" + script, root.path(fixed::kAddinDir) + "/" + script,
                          fs::copy_options::overwrite_existing);
        journal = root.path("/journal.txt");
        regbank = std::make_unique<tw_test::RegbankServer>(journal);
    }

    // Starts the daemon on the pty and answers its version query; env: more
    // NAME=VALUE entries for the daemon's environment.
    void start(std::vector<std::string> extra = {}, std::vector<std::string> env = {})
    {
        ASSERT_GE(pty.master, 0);
        ASSERT_TRUE(log.ok()) << log.why();
        std::vector<std::string> args = {"-x", tw_test::program("regbank"), "-i", pty.slave};
        args.insert(args.end(), extra.begin(), extra.end());
        daemon = std::make_unique<link_test::Child>("Tidewarden", args, root.path("/daemon.out"),
                                                    root.path("/daemon.err"), env);
        ASSERT_EQ(link_test::hex(pty.read_bytes(8, 10000)), "5500010005700309");
        pty.write_bytes(link_test::version_answer());
        ASSERT_TRUE(tw_test::wait_until([&] { return root.read(fixed::kRecvInfo).size() >= 26; }, 10000)) << out();
    }

    // Starts the daemon and answers its query, which the daemon then refuses
    // (for example because the identification file cannot be written).
    void start_refused()
    {
        ASSERT_GE(pty.master, 0);
        ASSERT_TRUE(log.ok()) << log.why();
        daemon = std::make_unique<link_test::Child>(
            "Tidewarden", std::vector<std::string>{"-x", tw_test::program("regbank"), "-i", pty.slave},
            root.path("/daemon.out"), root.path("/daemon.err"));
        ASSERT_EQ(link_test::hex(pty.read_bytes(8, 10000)), "5500010005700309");
        pty.write_bytes(link_test::version_answer());
    }

    // Starts the dongle simulator with a script and the daemon on its link.
    void start_sim(const std::string& script)
    {
        sim = std::make_unique<link_test::Simulator>(root, std::vector<std::string>{"--answer", "good"}, script);
        ASSERT_TRUE(sim->ready());
        ASSERT_TRUE(log.ok()) << log.why();
        daemon = std::make_unique<link_test::Child>(
            "Tidewarden", std::vector<std::string>{"-x", tw_test::program("regbank"), "-i", sim->link()},
            root.path("/daemon.out"), root.path("/daemon.err"));
    }

    void send(const std::vector<uint8_t>& bytes) const { pty.write_bytes(bytes); }

    bool running() { return daemon && daemon->wait_exit(0) == -1; }
    std::string out() const { return daemon ? daemon->out() : ""; }
    std::string err() const { return daemon ? daemon->err() : ""; }

    // The daemon's system log lines, one text per line.
    std::string logged() const { return log.texts(); }
    // Analyses started so far (each logs its start in the system log).
    int analyses() const { return count_of(logged(), "start analyze thread"); }

    // State log records wherever they are now: in /tmp or on the SD card.
    int tmp_records() const { return record_lines(root.read(fixed::kTmpStateLog)); }
    int sd_records() const { return record_lines(root.read(fixed::kSdStateLog)); }
    int state_records() const { return tmp_records() + sd_records(); }
    bool wait_records(int n, int timeoutMs) const
    {
        return tw_test::wait_until([&] { return state_records() >= n; }, timeoutMs);
    }

    int32_t reg(int slot, int column) const { return regbank->number(RegisterMap[slot][column]); }
    std::string reg_text(int slot, int column) const { return regbank->text(RegisterMap[slot][column]); }
    // Lamp states 1..5 of a slot as the registers show them, e.g. "1 0 0 0 0".
    std::string lamps(int slot) const
    {
        std::string s;
        for (int c = kColLamp1; c < kColLamp1 + 5; ++c) {
            if (!s.empty())
                s += ' ';
            s += std::to_string(reg(slot, c));
        }
        return s;
    }

    tw_test::TempRoot root;
    tw_test::SystemLog log;  // the daemon's log lines; outlives the daemon
    link_test::Pty pty;
    std::string journal;
    std::unique_ptr<tw_test::RegbankServer> regbank;
    std::unique_ptr<link_test::Simulator> sim;
    std::unique_ptr<link_test::Child> daemon;
};

// A socket at the regbank path that accepts connections (the kernel's
// backlog) and never answers them: a stalled register table tool.
class StalledRegbank {
public:
    explicit StalledRegbank(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 64) == 0;
    }
    ~StalledRegbank()
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

// A small tmpfs mounted over a directory for the life of the object; ok()
// is false where mounting is not allowed (the test then skips).
class SmallDisk {
public:
    SmallDisk(const std::string& dir, const char* size) : dir_(dir), opts_(std::string("size=") + size + ",mode=0775")
    {
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, opts_.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    bool read_only(bool ro)
    {
        unsigned long flags = MS_REMOUNT | (ro ? MS_RDONLY : 0);
        return mount("tmpfs", dir_.c_str(), "tmpfs", flags, opts_.c_str()) == 0;
    }

private:
    std::string dir_;
    std::string opts_;  // given again at a remount, which would reset them
    bool mounted_ = false;
};

}  // namespace faults
