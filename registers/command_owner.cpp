// Who owns the regbank command named by -x: the user the register client
// trusts besides root and itself, because whoever owns that command owns the
// table.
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
#include "registers/registers.h"

#include <climits>
#include <string>
#include <sys/stat.h>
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

bool regbank_command_owner(const char* path, uid_t self, uid_t* owner)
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
