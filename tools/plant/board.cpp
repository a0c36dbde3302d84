// The board: every machine's and controller's state now, from the retained
// states and the live messages, and the changes that the live stream waits for.
#include "tools/plant/plant.h"

#include <chrono>

namespace plant {
namespace {

// Keeps the latest state of each machine and controller, and a numbered log of the keys that
// changed. The updating methods alter an entry under mutex_ and then call changed, which raises
// version_, logs the key and wakes the waiters. A reader passes wait_changes the version it last
// got, receives the keys changed since, and can fetch copies of those states. A state may move on
// in between; the reader then sees the newer one and gets its key again next time.
constexpr std::size_t kChangesKept = 4096;

// The prefixes m: and c: keep machines and controllers apart in one log: slot 3 of controller hall
// is m:hall/3.
std::string machine_key(const std::string& controller, int slot)
{
    return "m:" + controller + "/" + std::to_string(slot);
}

}  // namespace

// A machine that is not monitored does not count as silent, whatever its signal.
bool is_silent(const MachineState& m)
{
    return m.monitored && (m.condition == 99 || m.signal == 0);
}

// Call with mutex_ held: this changes version_ and log_ without locking, and locking here would
// deadlock with the caller's own lock.
void Board::changed(std::string key)
{
    ++version_;
    log_.emplace_back(version_, std::move(key));
    // At 4097 entries the oldest 2049 go and 2048 stay, so the erase is rare instead of running on
    // each change.
    if (log_.size() > kChangesKept)
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_.size() - kChangesKept / 2));
    cv_.notify_all();
}

void Board::apply_slot(const std::string& controller, const SlotMessage& m)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = machines_.try_emplace({controller, m.slot});
    MachineState& s = it->second;
    // A retained state may be older than an event already seen: the newer wins.
    if (!fresh && static_cast<int64_t>(m.seq) < s.seq)
        return;
    // Has to be read before the fields below are overwritten, as is_silent looks at the old state.
    bool wasSilent = !fresh && is_silent(s);
    // sinceMs moves only when the condition differs, so repeated messages do not restart the time.
    if (fresh || s.condition != m.condition)
        s.sinceMs = m.tsMs;
    s.controller = controller;
    s.slot = m.slot;
    s.seq = static_cast<int64_t>(m.seq);
    s.facility = m.facility;
    s.name = m.name;
    s.colour = m.colour;
    s.id = m.id;
    s.condition = m.condition;
    s.lamps = m.lamps;
    s.signal = m.signal;
    s.battery = m.battery;
    s.monitored = m.monitored;
    // silentSinceMs marks the start of a silence: further silent messages leave it alone, and the
    // first one that is not silent sets it to 0.
    if (!is_silent(s))
        s.silentSinceMs = 0;
    else if (!wasSilent)
        s.silentSinceMs = m.tsMs;
    changed(machine_key(controller, m.slot));
}

void Board::apply_status(const std::string& controller, const StatusMessage& st, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = controllers_.try_emplace(controller);
    ControllerState& c = it->second;
    c.controller = controller;
    if (fresh || c.online != st.online)
        c.sinceMs = st.online && st.tsMs != 0 ? st.tsMs : nowMs;
    c.online = st.online;
    // An empty start or a negative sequence number does not wipe out the value already known.
    if (!st.started.empty())
        c.started = st.started;
    if (st.seqStart >= 0)
        c.seqStart = st.seqStart;
    changed("c:" + controller);
}

void Board::set_controller(const ControllerState& in)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = controllers_.try_emplace(in.controller);
    ControllerState& c = it->second;
    c.controller = in.controller;
    // Only these two values are taken over; online, started and the count of bad messages keep
    // what the other methods set.
    c.lastSeq = in.lastSeq;
    c.gaps = in.gaps;
    changed("c:" + in.controller);
}

void Board::count_bad(const std::string& controller)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = controllers_.try_emplace(controller);
    it->second.controller = controller;
    ++it->second.badMessages;
    changed("c:" + controller);
}

std::vector<MachineState> Board::machines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MachineState> out;
    out.reserve(machines_.size());
    for (const auto& [key, m] : machines_)
        out.push_back(m);
    return out;
}

std::vector<ControllerState> Board::controllers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ControllerState> out;
    for (const auto& [key, c] : controllers_)
        out.push_back(c);
    return out;
}

std::optional<ControllerState> Board::controller(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto c = controllers_.find(name);
    if (c == controllers_.end())
        return std::nullopt;
    return c->second;
}

std::optional<MachineState> Board::machine(const std::string& controller, int slot) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = machines_.find({controller, slot});
    if (it == machines_.end())
        return std::nullopt;
    return it->second;
}

uint64_t Board::version() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

uint64_t Board::wait_changes(uint64_t version, int timeoutMs, std::vector<std::string>& keys) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so a change made between two calls returns at once.
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return stopped_ || version_ != version; });
    keys.clear();
    // A timeout, or a stop without a change, ends here with no keys.
    if (version_ == version)
        return version;
    // Older than what is kept: every key once (the stream sends them whole).
    if (log_.empty() || log_.front().first > version + 1) {
        for (const auto& [k, m] : machines_)
            keys.push_back(machine_key(k.first, k.second));
        for (const auto& [k, c] : controllers_)
            keys.push_back("c:" + k);
        return version_;
    }
    // Versions rise by one, so the log is complete if it starts at version + 1 or earlier. After
    // version 10, entries 11 for a, 12 for b and 13 for a give a and b once each.
    for (const auto& [v, key] : log_)
        if (v > version && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    return version_;
}

void Board::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that a waiter cannot test it just before and then miss the wake-up.
    stopped_ = true;
    cv_.notify_all();
}

}  // namespace plant
