// esp3dump: the installer's commissioning tool. Shows every ESP3 packet that
// the dongle sends, decoded by the daemon's own code, from a serial device, a
// file, standard input or a capture; records what it reads for replay.
#include "tools/esp3dump/esp3dump.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

using namespace esp3dump;

constexpr int kQueryAnswerSeconds = 5;  // as long as dongleprobe waits

volatile sig_atomic_t gStop = 0;

void on_stop_signal(int)
{
    gStop = 1;
}

sigset_t stop_signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, s);
    return stops;
}

double monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string wall_clock()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(ts.tv_nsec / 1000000));
    return text;
}

// Where the bytes come from and which clock their times are on.
enum class Clock { None, Live, Capture };

struct Source {
    UniqueFd fd;
    UniqueFd lock;  // holds the advisory lock of a serial device
    bool device = false;
    bool regular = false;  // a regular file: no time, read to its end
    Clock clock = Clock::None;
};

// "1 byte", "2 bytes".
std::string counted(int64_t n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// "@N", a stream offset, appended piece by piece: "@" + std::string makes GCC 12
// at -O3 warn falsely (-Wrestrict).
std::string at_offset(int64_t offset)
{
    std::string text = "@";
    text += std::to_string(offset);
    return text;
}

int fail(int code, const std::string& message)
{
    std::fprintf(stderr, "esp3dump: %s\n", message.c_str());
    return code;
}

// The pid of a running Tidewarden that has the device open; 0 when none is seen.
// The daemon takes no lock on its port, so it is found by its open files.
pid_t daemon_on_device(dev_t device)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    pid_t found = 0;
    // glibc's readdir is safe on a DIR no other thread uses.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        char comm[32] = "";
        if (std::FILE* f = std::fopen((base + "/comm").c_str(), "re")) {
            if (std::fgets(comm, sizeof comm, f) == nullptr)
                comm[0] = '\0';
            (void)std::fclose(f);  // read only
        }
        if (std::strcmp(comm, "Tidewarden\n") != 0)
            continue;
        DIR* fds = opendir((base + "/fd").c_str());
        if (fds == nullptr)
            continue;
        // glibc's readdir is safe on a DIR no other thread uses.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        while (dirent* fe = readdir(fds)) {
            struct stat st {};
            if (fe->d_name[0] != '.' && stat((base + "/fd/" + fe->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == device) {
                found = static_cast<pid_t>(pid);
                break;
            }
        }
        closedir(fds);
        if (found != 0)
            break;
    }
    closedir(proc);
    return found;
}

// Opens a serial device with the daemon's settings, after making sure that it
// is a terminal nobody else is using. 0 or an exit code.
int open_device(const std::string& path, const struct stat& st, Source& source)
{
    // A first, non-blocking look that changes nothing of the port's settings.
    UniqueFd look(open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (look.get() < 0) {
        if (errno == EBUSY)
            return fail(kExitBusy, path + " is busy: another program holds it in exclusive mode (TIOCEXCL)");
        return fail(kExitInput, "cannot open " + path + ": " + errno_text(errno));
    }
    if (!isatty(look.get()))
        return fail(kExitNotTty, path + " is not a terminal, so not a serial device");
    // Only a terminal can be the daemon's port: a daemon's /dev/null is no reason to refuse.
    if (pid_t pid = daemon_on_device(st.st_rdev); pid != 0)
        return fail(kExitBusy, path + " is in use by Tidewarden (pid " + std::to_string(pid) +
                                   "): stop the daemon first, it would take the bytes esp3dump wants to show");
    int exclusive = 0;
    if (ioctl(look.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        return fail(kExitBusy, path + " is busy: another program holds it in exclusive mode (TIOCEXCL)");
    if (flock(look.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(kExitBusy, path + " is busy: another program holds a lock on it");
        return fail(kExitInput, "cannot lock " + path + ": " + errno_text(errno));
    }
    int handle = open_serial(path.c_str());
    if (handle < 0) {
        if (errno == EBUSY)
            return fail(kExitBusy, path + " is busy: another program holds it in exclusive mode (TIOCEXCL)");
        return fail(kExitInput, "cannot open " + path + ": " + errno_text(errno));
    }
    source.fd = UniqueFd(handle);
    source.lock = std::move(look);  // the lock lasts as long as the look stays open
    source.device = true;
    source.clock = Clock::Live;
    return 0;
}

int open_source(const Options& o, Source& source)
{
    if (o.input == "-") {
        struct stat st {};
        if (o.query)
            return fail(kExitUsage, "--query needs a serial device as input, not standard input");
        if (fstat(0, &st) != 0)
            return fail(kExitInput, std::string("cannot read standard input: ") + errno_text(errno));
        source.fd = UniqueFd(dup(0));
        source.regular = S_ISREG(st.st_mode);
        source.clock = source.regular ? Clock::None : Clock::Live;
        return 0;
    }
    struct stat st {};
    if (stat(o.input.c_str(), &st) != 0)
        return fail(kExitInput, "cannot open " + o.input + ": " + errno_text(errno));
    if (S_ISCHR(st.st_mode))
        return open_device(o.input, st, source);
    if (o.query)
        return fail(kExitUsage, "--query needs a serial device as input; " + o.input + " is none");
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        return fail(kExitInput, o.input + " is neither a serial device nor a file");
    source.fd = UniqueFd(open(o.input.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.fd.get() < 0)
        return fail(kExitInput, "cannot open " + o.input + ": " + errno_text(errno));
    source.regular = S_ISREG(st.st_mode);
    source.clock = source.regular ? Clock::None : Clock::Live;
    return 0;
}

// One run: the decoding of the stream, its output, statistics and recording.
class Dump {
public:
    Dump(const Options& o, Clock clock) : o_(o), clock_(clock), start_(monotonic_seconds()) {}

    int open_record()
    {
        if (o_.record.empty())
            return 0;
        record_.reset(std::fopen(o_.record.c_str(), "we"));
        if (!record_)
            return fail(kExitRecord, "cannot write " + o_.record + ": " + errno_text(errno));
        if (std::fputs(capture_preamble(o_.input).c_str(), record_.get()) == EOF || std::fflush(record_.get()) != 0)
            return fail(kExitRecord, "cannot write " + o_.record + ": " + errno_text(errno));
        return 0;
    }

    // Seconds on the input's clock now; -1 without one.
    double now() const
    {
        if (clock_ == Clock::Live)
            return monotonic_seconds() - start_;
        return clock_ == Clock::Capture ? captureNow_ : -1;
    }

    void set_capture_time(uint64_t ms) { captureNow_ = static_cast<double>(ms) / 1000.0; }
    // A text input brings its own clock: a capture its times, hex text none.
    void use_clock(Clock clock) { clock_ = clock; }

    void expect_version(double deadline)
    {
        expectVersion_ = true;
        queryDeadline_ = deadline;
    }

    // Next moment something is due without input (seconds on the clock); -1 none.
    double next_due() const
    {
        double due = -1;
        if (expectVersion_)
            due = queryDeadline_;
        if (o_.everySeconds > 0 && clock_ != Clock::None && (due < 0 || nextReport_ < due))
            due = nextReport_;
        return due;
    }

    void tick(double t)
    {
        if (expectVersion_ && t >= queryDeadline_) {
            expectVersion_ = false;
            queryFailed_ = true;
            if (o_.json)
                std::fputs("{\"record\":\"query\",\"answered\":false}\n", stdout);
            else
                std::printf("no answer to the version query within %d s\n", kQueryAnswerSeconds);
        }
        while (o_.everySeconds > 0 && clock_ != Clock::None && t >= nextReport_) {
            print_stats(nextReport_);
            nextReport_ += o_.everySeconds;
        }
    }

    void start()
    {
        nextReport_ = o_.everySeconds;
        if (!o_.json && !o_.quiet && !o_.hasThresh && o_.slot < 0)
            std::printf("# thresholds 6,0,0,0,0 (the daemon's defaults)\n");
        else if (!o_.json && !o_.quiet && o_.hasThresh)
            std::printf("# thresholds %d,%d,%d,%d,%d\n", o_.thresh[0], o_.thresh[1], o_.thresh[2], o_.thresh[3],
                        o_.thresh[4]);
    }

    // The bytes of one read at time t (seconds on the input's clock, -1 none).
    bool read_bytes(const uint8_t* bytes, int count, double t)
    {
        if (!record_line(bytes, count, t))
            return false;
        tick(t);
        when_ = clock_ == Clock::Live ? wall_clock() : clock_ == Clock::Capture ? capture_when(t) : std::string();
        time_ = t;
        framer_.feed(bytes, count, [this](const Frame& f) { on_frame(f); });
        return true;
    }

    int finish(int code)
    {
        if (o_.stats)
            print_stats(now());
        if (record_) {
            bool ok = std::ferror(record_.get()) == 0;
            ok = std::fclose(record_.release()) == 0 && ok;
            if (!ok && code == kExitOk)
                code = fail(kExitRecord, "writing " + o_.record + " failed");
        }
        if (expectVersion_)
            queryFailed_ = true;
        if (queryFailed_ && code == kExitOk)
            code = kExitQuery;
        const int64_t damaged = framer_.packets() - crcOk_;
        if (o_.json)
            std::printf("{\"record\":\"end\",\"bytes\":%" PRId64 ",\"packets\":%" PRId64 ",\"crc_ok\":%" PRId64
                        ",\"crc_data\":%" PRId64 ",\"crc_header\":%" PRId64 ",\"skipped\":%" PRId64
                        ",\"held\":%d,\"shown\":%" PRId64 ",\"senders\":%zu,\"exit\":%d}\n",
                        framer_.fed(), framer_.packets(), crcOk_, damaged, framer_.headerErrors(), framer_.skipped(),
                        framer_.held(), shown_, stats_.senders().size(), code);
        else
            std::printf(
                "end: %s (%" PRId64 " crc ok, %s), %s, %s skipped, %s incomplete at the end, %s read%s\n",
                counted(framer_.packets(), "packet").c_str(), crcOk_, counted(damaged, "data crc error").c_str(),
                counted(framer_.headerErrors(), "header crc error").c_str(), counted(framer_.skipped(), "byte").c_str(),
                counted(framer_.held(), "byte").c_str(), counted(framer_.fed(), "byte").c_str(),
                o_.hasId ? (", " + std::to_string(shown_) + " shown").c_str() : "");
        (void)std::fflush(stdout);  // the exit code tells the outcome
        return code;
    }

private:
    static std::string capture_when(double t)
    {
        char text[32];
        std::snprintf(text, sizeof text, "+%.3f", t);
        return text;
    }

    bool record_line(const uint8_t* bytes, int count, double t)
    {
        if (!record_ || count <= 0)
            return true;
        const uint64_t ms = t < 0 ? recordedMs_ : static_cast<uint64_t>(std::llround(t * 1000.0));
        const uint64_t pause = ms > recordedMs_ ? ms - recordedMs_ : 0;
        recordedMs_ += pause;
        // The simulator takes pauses of up to a day; a longer silence is cut to one.
        std::string line = capture_line(static_cast<uint32_t>(std::min<uint64_t>(pause, 86400000)), bytes, count);
        if (std::fputs(line.c_str(), record_.get()) == EOF || std::fflush(record_.get()) != 0) {
            fail(kExitRecord, "writing " + o_.record + " failed: " + errno_text(errno));
            return false;
        }
        return true;
    }

    std::array<uint8_t, 5> thresholds()
    {
        if (o_.slot < 0)
            return o_.thresh;
        // Read anew for every packet, as the daemon does for every telegram, so
        // that a changed file shows at once.
        std::array<uint8_t, 5> thresh{6, 0, 0, 0, 0};
        const std::string path = slot_path(o_.slot, "SamplingThresh.txt");
        UniqueFile file(std::fopen(path.c_str(), "re"));
        if (file)
            read_thresh_from(file.get(), thresh.data());
        const std::string said = file ? "from " + path : "(no " + path + ": the daemon's defaults)";
        if (said != thresholdSource_ || thresh != lastThresh_) {
            thresholdSource_ = said;
            lastThresh_ = thresh;
            if (!o_.json && !o_.quiet)
                std::printf("# thresholds %d,%d,%d,%d,%d %s\n", thresh[0], thresh[1], thresh[2], thresh[3], thresh[4],
                            said.c_str());
        }
        return thresh;
    }

    void on_frame(const Frame& f)
    {
        const Described d = decoder_.describe(f, thresholds(), expectVersion_);
        if (d.kind != Kind::HeaderError && d.crc == Esp3Crc::ok)
            ++crcOk_;
        if (d.versionAnswer) {
            expectVersion_ = false;
            queryFailed_ = !d.versionRefusal.empty();
        }
        const bool telegram = d.radio && d.hasId && d.crc == Esp3Crc::ok;
        if (o_.hasId && !(telegram && d.id == o_.id))
            return;
        if (telegram)
            stats_.add(d.id, d.dbm, time_);
        ++shown_;
        if (o_.quiet)
            return;
        if (o_.json) {
            std::string line = packet_json(when_, f.offset, f.skipped, d) + "\n";
            std::fputs(line.c_str(), stdout);
            return;
        }
        const std::string when = clock_ == Clock::None ? at_offset(f.offset) : when_;
        if (f.skipped > 0)
            std::printf("%s skipped %s\n",
                        clock_ == Clock::None ? at_offset(f.offset - f.skipped).c_str() : when.c_str(),
                        counted(f.skipped, "byte").c_str());
        std::fputs(packet_text(when, d).c_str(), stdout);
        if (d.teachInShown)
            print_gp_teach_in(d.id, d.teachIn.data());
    }

    void print_stats(double t)
    {
        if (o_.json) {
            std::fputs(stats_json(stats_, t).c_str(), stdout);
            return;
        }
        if (t >= 0)
            std::printf("statistics at %s:\n",
                        clock_ == Clock::Capture ? capture_when(t).c_str() : wall_clock().c_str());
        else
            std::printf("statistics:\n");
        std::fputs(stats_text(stats_, t).c_str(), stdout);
    }

    const Options& o_;
    Clock clock_;
    double start_;
    double captureNow_ = 0;
    Framer framer_;
    Decoder decoder_;
    Stats stats_;
    UniqueFile record_;
    uint64_t recordedMs_ = 0;
    bool expectVersion_ = false;
    bool queryFailed_ = false;
    double queryDeadline_ = 0;
    double nextReport_ = 0;
    std::string when_;
    double time_ = -1;
    int64_t crcOk_ = 0;
    int64_t shown_ = 0;
    std::string thresholdSource_;
    std::array<uint8_t, 5> lastThresh_{};
};

// A text input (hex or capture) after its first bytes, read line by line and
// shown as it comes. A stop signal ends the reading; the lines read so far
// have been shown by then.
int run_text(const Options& o, Source& source, Format format, const std::string& first, Dump& dump)
{
    dump.use_clock(format == Format::Capture ? Clock::Capture : Clock::None);
    const char* what = format == Format::Hex ? " is not hex text: " : " is not a capture: ";
    TextReader reader(format);
    const TextReader::Sink sink = [&dump](const uint8_t* bytes, int count, int64_t timeMs) {
        if (timeMs < 0)
            return dump.read_bytes(bytes, count, -1);
        dump.set_capture_time(static_cast<uint64_t>(timeMs));
        return dump.read_bytes(bytes, count, static_cast<double>(timeMs) / 1000.0);
    };
    std::string error;
    if (!reader.feed(first.data(), first.size(), sink, error))
        return error.empty() ? kExitRecord : fail(kExitInput, o.input + what + error);
    // The read blocks: the stop signals must reach it.
    sigset_t stops = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    char buf[4096];
    for (;;) {
        // Nothing waits behind a pause of the input: what has come is shown.
        if (!source.regular && !reader.flush(sink))
            return kExitRecord;
        ssize_t n = read(source.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            if (gStop)
                break;
            continue;
        }
        if (n < 0)
            return fail(kExitInput, "cannot read " + o.input + ": " + errno_text(errno));
        if (n == 0)
            break;
        if (!reader.feed(buf, static_cast<std::size_t>(n), sink, error))
            return error.empty() ? kExitRecord : fail(kExitInput, o.input + what + error);
        if (gStop)
            break;
    }
    if (!reader.finish(sink, error))
        return error.empty() ? kExitRecord : fail(kExitInput, o.input + what + error);
    return kExitOk;
}

// Waits for bytes, timers or a stop signal; the result of poll.
int wait_input(int fd, double timeoutSeconds)
{
    pollfd p{fd, POLLIN, 0};
    timespec ts{};
    timespec* timeout = nullptr;
    if (timeoutSeconds >= 0) {
        ts.tv_sec = static_cast<time_t>(timeoutSeconds);
        ts.tv_nsec = static_cast<long>((timeoutSeconds - static_cast<double>(ts.tv_sec)) * 1e9);
        timeout = &ts;
    }
    sigset_t none;
    sigemptyset(&none);
    return ppoll(&p, 1, timeout, &none);
}

int run(const Options& o, Source& source, Dump& dump)
{
    dump.start();
    if (o.query) {
        if (send_esp_command(source.fd.get(), kCommandReadVersion) != 1)
            return fail(kExitQuery, "cannot send the version query to " + o.input);
        dump.expect_version(dump.now() + kQueryAnswerSeconds);
    }
    uint8_t buf[kPacketBufferSize];
    bool first = true;
    while (!gStop) {
        if (!source.regular) {
            const double due = dump.next_due();
            const int ready = wait_input(source.fd.get(), due < 0 ? -1 : std::max(0.0, due - dump.now()));
            if (ready < 0 && errno != EINTR)
                return fail(kExitInput, std::string("waiting for input failed: ") + errno_text(errno));
            if (ready <= 0) {
                dump.tick(dump.now());
                continue;
            }
        }
        ssize_t n = read(source.fd.get(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (source.device && n <= 0)
            return fail(kExitHangup, o.input + (n == 0 ? " hung up" : std::string(" failed: ") + errno_text(errno)));
        if (n < 0)
            return fail(kExitInput, "cannot read " + o.input + ": " + errno_text(errno));
        if (n == 0)
            return kExitOk;
        if (first && !source.device) {
            first = false;
            Format format = o.format == Format::Auto ? detect_format(buf, static_cast<int>(n)) : o.format;
            if (format != Format::Raw)
                return run_text(o, source, format, std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)),
                                dump);
        }
        if (!dump.read_bytes(buf, static_cast<int>(n), dump.now()))
            return kExitRecord;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    line_buffer_stdout();
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!parse_options(args, options, error)) {
        std::fprintf(stderr, "esp3dump: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (options.hasRoot)
        // The options are read before any thread starts.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        setenv("TIDEWARDEN_ROOT", options.root.c_str(), 1);

    // The stop signals are let in only while waiting, so none is lost between
    // a test of the flag and the wait.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &sa, nullptr);

    Source source;
    if (int code = open_source(options, source); code != 0)
        return code;
    if (!source.regular) {
        sigset_t stops = stop_signals();
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    }
    Dump dump(options, source.clock);
    if (int code = dump.open_record(); code != 0) {
        if (source.device)
            close_serial(source.fd.release());
        return code;
    }
    int code = run(options, source, dump);
    if (source.device)
        close_serial(source.fd.release());
    return dump.finish(code);
}
