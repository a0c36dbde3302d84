// Settings, root-prefixed paths and the system log shared by every part of the daemon.
#include "daemon/daemon.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

char devicePath[128] = "/dev/ttyUSB0";
char regbankPath[64] = "/home/velk/bin/regbank";
uint8_t restartMode = 0;

std::string errno_text(int err)
{
    char buf[128];
    // g++ defines _GNU_SOURCE, so this is the GNU strerror_r: it returns the
    // text, in buf or in a constant string.
    return strerror_r(err, buf, sizeof buf);
}

std::string root_prefix()
{
    // The environment is only read once the programs run; nothing calls setenv beside a reader thread.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* root = std::getenv("TIDEWARDEN_ROOT");
    if (root == nullptr)
        return {};
    std::string prefix(root);
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix;
}

std::string root_path(const char* fixedPath)
{
    return root_prefix() + fixedPath;
}

std::string slot_path(int slot, const char* name)
{
    char tail[64];
    std::snprintf(tail, sizeof tail, "/%02d/", slot + 1);
    return root_prefix() + fixed::kFileDir + tail + name;
}

bool copy_text(char* buffer, std::size_t size, const char* text)
{
    if (size == 0)
        return false;
    std::size_t len = std::strlen(text);
    bool fits = len < size;
    if (!fits)
        len = size - 1;
    std::memcpy(buffer, text, len);
    buffer[len] = '\0';
    return fits;
}

void open_log(const char* name)
{
    // The process id goes into the name once, instead of LOG_PID, with which
    // glibc asks the kernel for it at every line; the lines are the same
    // ("Tidewarden[PID]: TEXT"). syslog keeps the pointer: the name lives on.
    static char ident[96];
    std::snprintf(ident, sizeof ident, "%s[%ld]", name, static_cast<long>(getpid()));
    int options = LOG_CONS;
    // The environment is only read once the programs run; nothing calls setenv beside a reader thread.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* mirror = std::getenv("TIDEWARDEN_LOG_STDERR");
    if (mirror != nullptr && std::strcmp(mirror, "1") == 0)
        options |= LOG_PERROR;
    openlog(ident, options, LOG_USER);
    print_log(LOG_INFO, "start proc");
}

void print_log(int priority, const char* text)
{
    syslog(priority, "%s", text);
}

void close_log()
{
    print_log(LOG_INFO, "end proc");
    closelog();
}

void line_buffer_stdout()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

namespace {

// The calling thread's gathered output; its memory is kept for the next batch.
struct OutputBatch {
    int depth = 0;
    std::string text;
};
thread_local OutputBatch outputBatch;

}  // namespace

StdoutBatch::StdoutBatch()
{
    ++outputBatch.depth;
}

StdoutBatch::~StdoutBatch()
{
    if (--outputBatch.depth != 0 || outputBatch.text.empty())
        return;
    // One call holds the stream's lock for the whole text; line-buffered, it
    // leaves in one write when it fits the stream's buffer.
    (void)std::fwrite(outputBatch.text.data(), 1, outputBatch.text.size(), stdout);
    outputBatch.text.clear();
}

int out_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = 0;
    if (outputBatch.depth == 0) {
        length = std::vprintf(format, args);
    } else {
        va_list again;
        va_copy(again, args);
        char piece[256];
        length = std::vsnprintf(piece, sizeof piece, format, args);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof piece) {
            outputBatch.text.append(piece, static_cast<std::size_t>(length));
        } else if (length > 0) {
            // Longer than the piece: formatted again straight into the batch.
            const std::size_t at = outputBatch.text.size();
            outputBatch.text.resize(at + static_cast<std::size_t>(length) + 1);
            (void)std::vsnprintf(&outputBatch.text[at], static_cast<std::size_t>(length) + 1, format, again);
            outputBatch.text.resize(at + static_cast<std::size_t>(length));
        }
        va_end(again);
    }
    va_end(args);
    return length;
}

uint8_t decimal_low8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Accumulated modulo 256: the low 8 bits are the same whatever the width of long.
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        value = (value * 10u + static_cast<unsigned>(text[i++] - '0')) & 0xFFu;
    if (negative)
        value = (256u - value) & 0xFFu;
    return static_cast<uint8_t>(value);
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        (void)::close(fd_);  // Linux frees the descriptor even when close fails
    fd_ = fd;
}

UniqueFd open_append_file(const std::string& path, struct stat* st)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat own;
    struct stat& status = st != nullptr ? *st : own;
    if (fd.get() >= 0 && (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)))
        fd.reset();
    return fd;
}

bool append_text(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // No half line is left behind: what was appended goes again
            // (callers hold the file's lock, nobody else appends meanwhile).
            struct stat st;
            if (done > 0 && fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(done))
                (void)!ftruncate(fd, st.st_size - static_cast<off_t>(done));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool append_to_file(const std::string& path, const std::string& text)
{
    UniqueFd fd = open_append_file(path);
    return fd.get() >= 0 && append_text(fd.get(), text);
}

std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}
