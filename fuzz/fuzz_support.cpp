// Helpers shared by the fuzz targets: a private root, quiet standard output
// and template files held in memory.
#include "fuzz_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tw_fuzz {

namespace {

struct Root {
    std::string dir;
    Root()
    {
        // A memory file system where there is one: the stream target writes
        // and removes files at every run.
        char shm[] = "/dev/shm/twfuzz.XXXXXX";
        char tmp[] = "/tmp/twfuzz.XXXXXX";
        const char* made = mkdtemp(shm);
        if (made == nullptr)
            made = mkdtemp(tmp);
        if (made == nullptr)
            std::abort();
        dir = made;
        for (int i = 1; i <= 16; ++i) {
            char sub[32];
            std::snprintf(sub, sizeof sub, "/tmp/addin/file/%02d", i);
            fs::create_directories(dir + sub);
        }
        fs::create_directories(dir + "/mnt/mmc/csv/StateLog");
        fs::create_directories(dir + "/tmp/sigsd");
        setenv("TIDEWARDEN_ROOT", dir.c_str(), 1);
    }
    ~Root()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

const std::string& private_root()
{
    static Root root;
    return root.dir;
}

void write_root_file(const std::string& fixedPath, const std::string& content)
{
    std::ofstream out(private_root() + fixedPath, std::ios::binary | std::ios::trunc);
    out << content;
}

void quiet_stdout()
{
    if (std::getenv("TW_FUZZ_VERBOSE") != nullptr)
        return;
    std::fflush(stdout);
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

std::FILE* memory_file(const uint8_t* data, std::size_t size)
{
    // fmemopen refuses an empty buffer; an empty file reads the same.
    if (size == 0)
        return std::fopen("/dev/null", "r");
    return fmemopen(const_cast<uint8_t*>(data), size, "r");
}

}  // namespace tw_fuzz
