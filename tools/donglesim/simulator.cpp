// The simulator's event loop: one pseudo-terminal for the daemon, the watch for
// version queries and their answers, and the players of script, replay and flood.
//
// Everything runs in one thread around ppoll, so answers, timed writes and
// reads never race. Writes go out in units (one `send`, one split chunk, one
// answer); a unit once started is finished before any other starts, so an
// answer never lands inside a radio telegram. Answers go before waiting
// telegrams. With --baud a unit occupies the line for 10 bits per byte, and
// with --rate telegrams start at most N per second; both schedules advance
// from their previous slot rather than from "now", so a loop that wakes a
// little late does not slow the average rate.
//
// The simulator keeps the slave side open itself: the daemon may close and
// reopen the device without the master seeing a hang-up, and the raw settings
// made here stay in place between the daemon's opens.
#include "tools/donglesim/simulator.h"
#include "daemon/daemon.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace donglesim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// How long a hangup or the exit waits for the daemon to read what was written.
constexpr milliseconds kDrainLimit{2000};
constexpr milliseconds kDrainCheck{10};
// Written bytes wait in the pty's buffers until a kernel worker moves them to
// the line discipline, and only those FIONREAD counts: on a loaded machine
// that worker can lag tens of milliseconds behind a reader that emptied the
// line. The input must stay empty this many checks in a row (100 ms).
constexpr int kQuietChecks = 10;

volatile sig_atomic_t gStop = 0;
void on_stop_signal(int)
{
    gStop = 1;
}

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            (void)::close(fd_);  // Linux frees the descriptor even when close fails
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The pseudo-terminal pair: our master, the slave held open, its path.
struct Line {
    Fd master;
    Fd slave;
    std::string path;
    bool open() const { return master.get() >= 0; }
};

bool open_line(Line& line, std::string& error)
{
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        error = std::string("posix_openpt: ") + errno_text(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master.get(), name, sizeof name) != 0) {
        error = std::string("ptsname: ") + errno_text(errno);
        return false;
    }
    Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) {
        error = std::string(name) + ": " + errno_text(errno);
        return false;
    }
    // Raw before the first byte: with echo on, our own bytes would come back
    // to the master and look like the daemon's.
    termios t{};
    if (tcgetattr(slave.get(), &t) != 0) {
        error = std::string("tcgetattr: ") + errno_text(errno);
        return false;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B57600);
    cfsetospeed(&t, B57600);
    if (tcsetattr(slave.get(), TCSANOW, &t) != 0) {
        error = std::string("tcsetattr: ") + errno_text(errno);
        return false;
    }
    int flags = fcntl(master.get(), F_GETFL);
    if (flags < 0 || fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        error = std::string("fcntl: ") + errno_text(errno);
        return false;
    }
    line.master = std::move(master);
    line.slave = std::move(slave);
    line.path = name;
    return true;
}

// Points `link` at `target`, replacing an earlier symbolic link atomically;
// anything at `link` that is not a symbolic link is left alone.
bool point_link(const std::string& link, const std::string& target, std::string& error)
{
    struct stat st;
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = link + " exists and is not a symbolic link";
        return false;
    }
    std::string temp = link + ".donglesim-" + std::to_string(getpid());
    if (lstat(temp.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        (void)unlink(temp.c_str());  // symlink below fails if it stayed
    if (symlink(target.c_str(), temp.c_str()) != 0) {
        error = temp + ": " + errno_text(errno);
        return false;
    }
    if (rename(temp.c_str(), link.c_str()) != 0) {
        error = link + ": " + errno_text(errno);
        (void)unlink(temp.c_str());  // the failure is already reported
        return false;
    }
    return true;
}

// Removes `link` only while it is our symbolic link to `target`.
void remove_link(const std::string& link, const std::string& target)
{
    if (link.empty())
        return;
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return;
    buf[n] = '\0';
    if (target == buf)
        (void)unlink(link.c_str());  // at the end of the run; nothing to do if it is gone
}

// One run of writes that is finished before another starts.
struct Unit {
    std::vector<uint8_t> own;  // answers carry their bytes
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t done = 0;
    int owner = -1;  // player index; -1 for an answer
};

// Plays one list of actions.
struct Player {
    const std::vector<Action>* actions = nullptr;
    std::size_t pc = 0;
    std::vector<std::pair<std::size_t, uint32_t>> loops;  // (repeat index, runs left)
    bool gated = false;                                   // waits for the first answered query
    bool started = false;                                 // the action at pc has begun
    Clock::time_point until{};                            // timer of a sleep, split gap or wait-query
    std::size_t splitDone = 0;                            // bytes of the current split written
    bool inGap = false;                                   // a split waits for its next chunk
    // A unit handed to the writer and not yet written completely.
    bool unitPending = false;
    const uint8_t* unitData = nullptr;
    std::size_t unitSize = 0;
    bool unitTelegram = false;  // paced by --rate
    bool waitsForLine = false;  // a hangup waits for the new line
    bool busy = false;          // stopped by the action budget, can go on at once
    bool draining = false;      // a hangup waits until the daemon has read everything
    int quietChecks = 0;
    Clock::time_point drainEnd{};
    bool finished() const { return pc >= actions->size(); }
};

class Simulator {
public:
    Simulator(const Options& o, const std::vector<Action>& script, const std::vector<Action>& replay,
              const std::vector<Action>& flood)
        : opt_(o), mode_(o.answer)
    {
        add_player(script, false);
        add_player(replay, true);
        add_player(flood, true);
        if (o.baud > 0)
            byteTime_ = nanoseconds(10LL * 1000000000LL / o.baud);
        if (o.rate > 0)
            telegramTime_ = nanoseconds(1000000000LL / o.rate);
        gateOpen_ = o.answer == AnswerMode::None;
    }

    int run();

private:
    void add_player(const std::vector<Action>& actions, bool gated)
    {
        if (actions.empty())
            return;
        Player p;
        p.actions = &actions;
        p.gated = gated;
        players_.push_back(p);
    }

    bool start_line();
    void hang_up(Clock::time_point now, uint32_t ms);
    bool advance(Player& p, Clock::time_point now);
    bool step(Player& p, const Action& a, Clock::time_point now);
    void hand_unit(Player& p, const uint8_t* data, std::size_t size, bool telegram);
    bool pump(Clock::time_point now, bool& failed);
    bool start_unit(Clock::time_point now);
    void read_input();
    void on_query();
    bool all_done() const;
    bool writer_idle() const { return !current_ && answers_.empty(); }
    Clock::time_point next_wake(Clock::time_point now, bool& now_ready) const;
    void drain();
    int input_pending() const
    {
        int pending = 0;
        if (!line_.open() || ioctl(line_.slave.get(), FIONREAD, &pending) != 0)
            return 0;
        return pending;
    }

    // The end of the slot a unit takes when it starts now, the previous slot
    // having ended at `slot`. While the loop is only a little late the
    // schedule goes on from the previous slot, so the average rate holds;
    // far behind (the daemon stopped reading) it starts again from now.
    static Clock::time_point next_slot(Clock::time_point slot, Clock::time_point now, nanoseconds length)
    {
        Clock::time_point base = (now - slot > milliseconds(50)) ? now : slot;
        return base + length;
    }

    const Options& opt_;
    AnswerMode mode_;
    Line line_;
    std::vector<Player> players_;
    std::deque<std::vector<uint8_t>> answers_;
    std::optional<Unit> current_;
    bool writeBlocked_ = false;
    nanoseconds byteTime_{0};
    nanoseconds telegramTime_{0};
    Clock::time_point lineFreeAt_{};
    Clock::time_point nextTelegramAt_{};
    Clock::time_point reopenAt_{};
    bool gateOpen_ = false;
    unsigned queriesSinceWait_ = 0;
    uint8_t window_[8] = {};
    std::size_t windowFill_ = 0;
    std::FILE* times_ = nullptr;  // --times, written as telegrams complete
};

bool Simulator::start_line()
{
    std::string error;
    if (!open_line(line_, error)) {
        std::fprintf(stderr, "donglesim: %s\n", error.c_str());
        return false;
    }
    windowFill_ = 0;
    writeBlocked_ = false;
    if (!opt_.link.empty() && !point_link(opt_.link, line_.path, error)) {
        std::fprintf(stderr, "donglesim: %s\n", error.c_str());
        return false;
    }
    std::printf("device: %s\n", line_.path.c_str());
    (void)std::fflush(stdout);
    return true;
}

void Simulator::hang_up(Clock::time_point now, uint32_t ms)
{
    line_.master.reset();
    line_.slave.reset();
    remove_link(opt_.link, line_.path);
    reopenAt_ = now + milliseconds(ms);
}

void Simulator::hand_unit(Player& p, const uint8_t* data, std::size_t size, bool telegram)
{
    p.unitPending = true;
    p.unitData = data;
    p.unitSize = size;
    p.unitTelegram = telegram;
}

// Begins or continues the action; true when it is complete.
bool Simulator::step(Player& p, const Action& a, Clock::time_point now)
{
    switch (a.kind) {
    case ActionKind::Send:
        if (!p.started) {
            p.started = true;
            if (a.bytes.empty())
                return true;
            hand_unit(p, a.bytes.data(), a.bytes.size(), true);
        }
        return !p.unitPending;
    case ActionKind::Split:
        if (!p.started) {
            p.started = true;
            p.splitDone = 0;
            p.inGap = false;
            hand_unit(p, a.bytes.data(), std::min<std::size_t>(a.number, a.bytes.size()), false);
            return false;
        }
        if (p.unitPending)
            return false;
        if (!p.inGap) {
            p.splitDone += p.unitSize;
            if (p.splitDone >= a.bytes.size())
                return true;
            p.inGap = true;
            p.until = now + milliseconds(kSplitGapMs);
        }
        if (now < p.until)
            return false;
        p.inGap = false;
        hand_unit(p, a.bytes.data() + p.splitDone, std::min<std::size_t>(a.number, a.bytes.size() - p.splitDone),
                  false);
        return false;
    case ActionKind::Sleep:
        if (!p.started) {
            p.started = true;
            p.until = now + milliseconds(a.number);
        }
        return now >= p.until;
    case ActionKind::WaitQuery:
        if (!p.started) {
            p.started = true;
            p.until = now + milliseconds(a.number);
        }
        if (queriesSinceWait_ > 0) {
            queriesSinceWait_ = 0;
            return true;
        }
        if (now >= p.until) {
            std::fprintf(stderr, "donglesim: no version query within %u ms\n", a.number);
            return true;
        }
        return false;
    case ActionKind::Answer: mode_ = a.mode; return true;
    case ActionKind::Hangup:
        if (!p.started) {
            // Only between units: what was begun is written first.
            if (!writer_idle() || !line_.open())
                return false;
            p.started = true;
            p.draining = true;
            p.quietChecks = 0;
            p.until = now;
            p.drainEnd = now + kDrainLimit;
        }
        if (p.draining) {
            // Closing the master discards what the daemon has not read yet;
            // a real line delivers what was sent before it drops.
            if (now < p.until)
                return false;
            p.quietChecks = (writer_idle() && input_pending() == 0) ? p.quietChecks + 1 : 0;
            if (p.quietChecks < kQuietChecks && now < p.drainEnd) {
                p.until = now + kDrainCheck;
                return false;
            }
            p.draining = false;
            p.waitsForLine = true;
            hang_up(now, a.number);
            return false;
        }
        if (!line_.open())
            return false;
        p.waitsForLine = false;
        return true;
    case ActionKind::Print:
        std::printf("%s\n", a.text.c_str());
        (void)std::fflush(stdout);
        return true;
    case ActionKind::Repeat:
    case ActionKind::End: return true;  // handled by advance()
    }
    return true;
}

// Runs the player's actions until one has to wait; true when any progress was made.
bool Simulator::advance(Player& p, Clock::time_point now)
{
    p.busy = false;
    if (p.gated && !gateOpen_)
        return false;
    bool progress = false;
    // A bound, so a loop of instant actions cannot starve the reads.
    for (int budget = 4096; budget > 0 && !p.finished(); --budget) {
        const Action& a = (*p.actions)[p.pc];
        if (a.kind == ActionKind::Repeat) {
            if (a.number == 0) {
                p.pc = a.jump + 1;
            } else {
                p.loops.emplace_back(p.pc, a.number);
                ++p.pc;
            }
            progress = true;
            continue;
        }
        if (a.kind == ActionKind::End) {
            auto& top = p.loops.back();
            if (--top.second > 0) {
                p.pc = top.first + 1;
            } else {
                p.loops.pop_back();
                ++p.pc;
            }
            progress = true;
            continue;
        }
        if (!step(p, a, now))
            return progress;
        p.started = false;
        ++p.pc;
        progress = true;
    }
    p.busy = !p.finished();
    return progress;
}

// Takes the next unit that may start now: answers first, then the players' units.
bool Simulator::start_unit(Clock::time_point now)
{
    if (byteTime_.count() > 0 && now < lineFreeAt_)
        return false;
    Unit u;
    if (!answers_.empty()) {
        u.own = std::move(answers_.front());
        answers_.pop_front();
        u.data = u.own.data();
        u.size = u.own.size();
    } else {
        Player* chosen = nullptr;
        for (std::size_t i = 0; i < players_.size() && chosen == nullptr; ++i) {
            Player& p = players_[i];
            if (!p.unitPending)
                continue;
            if (p.unitTelegram && telegramTime_.count() > 0) {
                if (now < nextTelegramAt_)
                    continue;
                nextTelegramAt_ = next_slot(nextTelegramAt_, now, telegramTime_);
            }
            chosen = &p;
            u.owner = static_cast<int>(i);
        }
        if (chosen == nullptr)
            return false;
        u.data = chosen->unitData;
        u.size = chosen->unitSize;
    }
    if (byteTime_.count() > 0)
        lineFreeAt_ = next_slot(lineFreeAt_, now, byteTime_ * static_cast<int64_t>(u.size));
    current_ = std::move(u);
    return true;
}

// Writes what may be written now; true when a unit was completed.
bool Simulator::pump(Clock::time_point now, bool& failed)
{
    bool completed = false;
    while (line_.open() && !writeBlocked_) {
        if (!current_ && !start_unit(now))
            break;
        Unit& u = *current_;
        ssize_t n = ::write(line_.master.get(), u.data + u.done, u.size - u.done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                writeBlocked_ = true;
                break;
            }
            std::fprintf(stderr, "donglesim: write: %s\n", errno_text(errno).c_str());
            failed = true;
            return completed;
        }
        u.done += static_cast<std::size_t>(n);
        if (u.done < u.size)
            continue;
        if (u.owner < 0) {
            gateOpen_ = true;  // the first answered query starts replay and flood
        } else {
            Player& owner = players_[static_cast<std::size_t>(u.owner)];
            owner.unitPending = false;
            if (owner.unitTelegram && times_ != nullptr) {
                // The last byte of the telegram is in the line now.
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                std::fprintf(times_, "%lld.%09ld\n", static_cast<long long>(ts.tv_sec), static_cast<long>(ts.tv_nsec));
            }
        }
        current_.reset();
        completed = true;
    }
    return completed;
}

void Simulator::on_query()
{
    std::printf("query\n");
    (void)std::fflush(stdout);
    ++queriesSinceWait_;
    std::vector<uint8_t> answer = version_answer(mode_);
    if (!answer.empty())
        answers_.push_back(std::move(answer));
}

void Simulator::read_input()
{
    uint8_t buf[4096];
    for (int reads = 0; reads < 16 && line_.open(); ++reads) {
        ssize_t n = ::read(line_.master.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i) {
            // The last eight bytes, compared with the query after every byte.
            if (windowFill_ == sizeof window_) {
                std::memmove(window_, window_ + 1, sizeof window_ - 1);
                --windowFill_;
            }
            window_[windowFill_++] = buf[i];
            if (windowFill_ == sizeof window_ && std::memcmp(window_, kVersionQuery, sizeof window_) == 0) {
                windowFill_ = 0;
                on_query();
            }
        }
    }
}

bool Simulator::all_done() const
{
    for (const Player& p : players_)
        if (!p.finished())
            return false;
    return writer_idle();
}

// The earliest time something is due; now_ready when something can run at once.
Clock::time_point Simulator::next_wake(Clock::time_point now, bool& nowReady) const
{
    Clock::time_point wake = Clock::time_point::max();
    nowReady = false;
    auto consider = [&](Clock::time_point t) {
        if (t <= now)
            nowReady = true;
        else if (t < wake)
            wake = t;
    };
    if (!line_.open()) {
        consider(reopenAt_);
        return wake;
    }
    // When the writer could start its next unit.
    Clock::time_point start = Clock::time_point::max();
    if (!answers_.empty())
        start = now;
    for (const Player& p : players_) {
        if (p.finished() || (p.gated && !gateOpen_))
            continue;
        if (p.busy)
            nowReady = true;
        if (p.unitPending) {
            Clock::time_point t = (p.unitTelegram && telegramTime_.count() > 0) ? nextTelegramAt_ : now;
            start = std::min(start, t);
        } else if (p.started && !p.waitsForLine) {
            consider(p.until);  // sleep, split gap or wait-query time-out
        }
    }
    if (current_) {
        // only a write blocked by a full line leaves a unit behind; POLLOUT wakes us
    } else if (start != Clock::time_point::max()) {
        consider(byteTime_.count() > 0 ? std::max(start, lineFreeAt_) : start);
    }
    return wake;
}

// Before leaving, lets the daemon read what was written: closing the master
// hangs the line up and the unread input would be lost.
void Simulator::drain()
{
    if (!line_.open())
        return;
    auto end = Clock::now() + kDrainLimit;
    for (int quiet = 0; quiet < kQuietChecks && Clock::now() < end && !gStop;) {
        quiet = input_pending() == 0 ? quiet + 1 : 0;
        usleep(static_cast<useconds_t>(std::chrono::microseconds(kDrainCheck).count()));
    }
}

int Simulator::run()
{
    if (!opt_.timesFile.empty()) {
        times_ = std::fopen(opt_.timesFile.c_str(), "we");
        if (times_ == nullptr) {
            std::fprintf(stderr, "donglesim: times file %s: %s\n", opt_.timesFile.c_str(), errno_text(errno).c_str());
            return 1;
        }
        setvbuf(times_, nullptr, _IOLBF, 0);  // a reader can follow the run
    }
    if (!start_line())
        return 1;
    int status = 0;
    while (!gStop) {
        Clock::time_point now = Clock::now();
        if (!line_.open() && now >= reopenAt_ && !start_line()) {
            status = 1;
            break;
        }
        bool failed = false;
        for (int rounds = 0; rounds < 64; ++rounds) {
            bool progress = false;
            for (Player& p : players_)
                progress = advance(p, now) || progress;
            progress = pump(now, failed) || progress;
            if (!progress || failed)
                break;
        }
        if (failed) {
            status = 1;
            break;
        }
        if (opt_.exitAfterScript && all_done()) {
            drain();
            break;
        }
        bool nowReady = false;
        Clock::time_point wake = next_wake(now, nowReady);
        timespec ts{};
        timespec* timeout = nullptr;
        if (nowReady) {
            timeout = &ts;
        } else if (wake != Clock::time_point::max()) {
            auto ns = std::chrono::duration_cast<nanoseconds>(wake - Clock::now()).count();
            if (ns < 0)
                ns = 0;
            ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
            ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
            timeout = &ts;
        }
        pollfd pfd{line_.master.get(), POLLIN, 0};
        if (current_ && writeBlocked_)
            pfd.events |= POLLOUT;
        sigset_t waitMask;
        sigemptyset(&waitMask);
        int r = ppoll(&pfd, line_.open() ? 1 : 0, timeout, &waitMask);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "donglesim: ppoll: %s\n", errno_text(errno).c_str());
            status = 1;
            break;
        }
        if (r > 0 && (pfd.revents & POLLOUT))
            writeBlocked_ = false;
        if (r > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)))
            read_input();
    }
    remove_link(opt_.link, line_.path);
    if (times_ != nullptr && std::fclose(times_) != 0) {
        std::fprintf(stderr, "donglesim: times file: %s\n", errno_text(errno).c_str());
        status = 1;
    }
    return status;
}

}  // namespace

int run_simulator(const Options& options, const std::vector<Action>& script, const std::vector<Action>& replay,
                  const std::vector<Action>& flood)
{
    // The stop signals are only let in while waiting in ppoll.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    Simulator sim(options, script, replay, flood);
    return sim.run();
}

}  // namespace donglesim
