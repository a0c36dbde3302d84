// A private /dev for a test run: the machine's console and system log out of
// reach, the device nodes that the daemon, its tools and the tests use in reach.
//
// These machines have no system log daemon, so syslog with LOG_CONS writes
// every line to /dev/console (here a serial port). A new mount namespace gets
// a small tmpfs over /dev into which only harmless nodes of the machine's
// /dev are bind-mounted; a receiver can then bind /dev/log there. A machine
// that has a /dev/log of its own keeps it: nothing outside the namespace
// changes, and mounts made in it never propagate out (MS_SLAVE).
#include "tools/syslogsim/syslogsim.h"

#include "daemon/daemon.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace syslogsim {

namespace {

std::string failed(const std::string& step)
{
    return step + ": " + errno_text(errno);
}

// Nodes and directories taken over from the machine's /dev; the ones it lacks
// are left out. The pseudo-terminals carry the simulated dongle: the machine's
// /dev/ptmx finds its terminals through the "pts" beside the path it was
// opened by, which a bind mount of the node alone does not keep, so ptmx is
// the link into the devpts file system that containers use.
constexpr const char* kNodes[] = {"null", "zero", "full", "random", "urandom"};
constexpr const char* kDirs[] = {"pts", "shm"};
constexpr const char* kLinks[][2] = {{"ptmx", "pts/ptmx"},
                                     {"fd", "/proc/self/fd"},
                                     {"stdin", "/proc/self/fd/0"},
                                     {"stdout", "/proc/self/fd/1"},
                                     {"stderr", "/proc/self/fd/2"}};

std::string bind(int oldDev, const char* name, bool directory)
{
    struct stat st;
    if (fstatat(oldDev, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {};  // the machine has none
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISCHR(st.st_mode))
        return {};
    const std::string target = std::string("/dev/") + name;
    if (directory) {
        if (mkdir(target.c_str(), 0755) != 0)
            return failed("mkdir " + target);
    } else {
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return failed("create " + target);
        (void)close(fd);  // an empty mount point, nothing written
    }
    // The machine's node, reached through the descriptor of its /dev taken
    // before the tmpfs covered it.
    const std::string source = "/proc/self/fd/" + std::to_string(oldDev) + "/" + name;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | (directory ? MS_REC : 0), nullptr) != 0)
        return failed("bind " + target);
    return {};
}

}  // namespace

std::string enter_private_dev()
{
    if (unshare(CLONE_NEWNS) != 0)
        return failed("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return failed("make / a slave mount");
    int oldDev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldDev < 0)
        return failed("open /dev");
    std::string error;
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0)
        error = failed("mount a tmpfs on /dev");
    for (const char* name : kNodes)
        if (error.empty())
            error = bind(oldDev, name, false);
    for (const char* name : kDirs)
        if (error.empty())
            error = bind(oldDev, name, true);
    for (const auto& link : kLinks)
        if (error.empty() && symlink(link[1], (std::string("/dev/") + link[0]).c_str()) != 0)
            error = failed(std::string("symlink /dev/") + link[0]);
    (void)close(oldDev);  // a directory descriptor
    return error;
}

}  // namespace syslogsim
