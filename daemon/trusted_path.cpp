// Whether a file is in trusted hands: the owner of the regbank command named
// by -x (whom the register client trusts besides root and itself, because
// whoever owns that command owns the table), and the scripts of /tmp/addin
// that the daemon runs as root.
//
// The owner of a file is only worth trusting when nobody else can have put
// the file there. So the path is walked from "/" one name at a time, every
// symbolic link resolved by hand, and each step must be in the hands of root,
// of the daemon's user or of the file's owner: a directory owned by another
// user, or writable by group or others, could hold a file or link of anybody.
// A sticky directory writable by all (like /tmp) passes only entries of root
// or the daemon's user, since anybody can make a name there first. The command
// itself must be a regular file that only its owner can change. Its owner is
// then the owner of the file a link leads to, never the owner of the link.
#include "daemon/daemon.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

struct Trust {
    uid_t self;
    uid_t owner;
    bool of(uid_t uid) const { return uid == 0 || uid == self || uid == owner; }
};

// Only trusted users can change what the name in dir leads to.
bool entry_is_safe(const struct stat& dir, const struct stat& entry, const Trust& trust)
{
    if (!trust.of(dir.st_uid))
        return false;
    if ((dir.st_mode & kWritableByOthers) == 0)
        return true;
    return (dir.st_mode & S_ISVTX) != 0 && (entry.st_uid == 0 || entry.st_uid == trust.self);
}

// The names of a path, to be taken from the back.
void push_names(std::vector<std::string>& todo, const std::string& path)
{
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            names.emplace_back(path, at, end - at);
        at = end + 1;
    }
    todo.insert(todo.end(), names.rbegin(), names.rend());
}

std::string parent_of(const std::string& dir)
{
    std::size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

}  // namespace

bool trusted_file_owner(const char* path, uid_t self, uid_t* owner)
{
    // A relative name would be found by whoever starts the command: no owner.
    if (path == nullptr || path[0] != '/')
        return false;
    struct stat command;
    if (stat(path, &command) != 0 || !S_ISREG(command.st_mode) || (command.st_mode & kWritableByOthers) != 0)
        return false;
    const Trust trust{self, command.st_uid};

    std::string dirPath = "/";
    struct stat dir;
    if (lstat("/", &dir) != 0 || !trust.of(dir.st_uid) || (dir.st_mode & kWritableByOthers) != 0)
        return false;
    std::vector<std::string> todo;
    push_names(todo, path);
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            // dirPath holds no link, and each of its ancestors was checked on the way down.
            dirPath = parent_of(dirPath);
            if (lstat(dirPath.c_str(), &dir) != 0)
                return false;
            continue;
        }
        std::string entryPath = dirPath;
        if (entryPath.back() != '/')
            entryPath += '/';
        entryPath += name;
        struct stat entry;
        if (lstat(entryPath.c_str(), &entry) != 0 || !entry_is_safe(dir, entry, trust))
            return false;
        if (S_ISLNK(entry.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(entryPath.c_str(), target, sizeof target);
            if (++links > kMaxLinks || n <= 0 || n >= static_cast<ssize_t>(sizeof target))
                return false;
            const std::string text(target, static_cast<std::size_t>(n));
            if (text[0] == '/') {
                dirPath.assign(1, '/');  // (assigning "/" trips a false GCC 12 warning)
                if (lstat("/", &dir) != 0)
                    return false;
            }
            push_names(todo, text);
            continue;
        }
        if (todo.empty()) {
            // The very file that stat found at the start.
            if (!S_ISREG(entry.st_mode) || entry.st_dev != command.st_dev || entry.st_ino != command.st_ino)
                return false;
            *owner = command.st_uid;
            return true;
        }
        if (!S_ISDIR(entry.st_mode))
            return false;
        dirPath = entryPath;
        dir = entry;
    }
    return false;
}

namespace {

// The scripts that have been refused since they were last trusted: each is
// reported once, not at every attempt (a write-back every minute).
std::mutex refusedLock;
std::vector<std::string> refused;  // guarded by refusedLock; at most the three scripts

void note_trust(const std::string& path, bool trusted)
{
    std::scoped_lock lock(refusedLock);
    auto at = std::find(refused.begin(), refused.end(), path);
    if (trusted) {
        if (at != refused.end())
            refused.erase(at);
        return;
    }
    if (at != refused.end())
        return;
    refused.push_back(path);
    const std::string text = path + " can be changed by another user than root: not run";
    std::printf("%s\n", text.c_str());
    print_log(LOG_ERR, text.c_str());
}

}  // namespace

bool addin_script_trusted(const char* fixedPath)
{
    const std::string path = root_path(fixedPath);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return false;  // no script: nothing to run, nothing to report
    const uid_t self = geteuid();
    uid_t owner = 0;
    const bool trusted = trusted_file_owner(path.c_str(), self, &owner) && (owner == 0 || owner == self);
    note_trust(path, trusted);
    return trusted;
}

bool run_addin_script(const char* fixedPath, const std::vector<std::string>& arguments)
{
    if (!addin_script_trusted(fixedPath))
        return false;
    std::string path = root_path(fixedPath);
    (void)std::fflush(stdout);
    // Run by the system shell as system() would, with two differences. The
    // shell reads the script itself (no "sh -c" in between), so the process
    // waited for is the script: a stop that ends an outer shell must not let
    // the daemon go on while the script still works. And no signal is blocked
    // or ignored: the daemon's threads block TERM and INT for the thread that
    // waits for them, and the script must see a stop to keep its files whole.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return false;
    sigset_t none;
    sigset_t stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    (void)posix_spawnattr_setsigdefault(&attr, &stops);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words = {"sh", path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (failed != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;  // the script's exit status is not examined
}
