// The transmitter registry: the 16 transmitter slots loaded from
// MngTransmitter.txt, the monitoring-flag memory and the communication monitor.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline constexpr int kSlotCount = 16;
inline constexpr uint16_t kNoTransmitter = 9999;
inline constexpr uint16_t kNoTransmitterAlt = 999;
inline constexpr uint8_t kFlagNotSet = 99;

// The analyses of one slot: a thread of the slot's own, started with its first
// analysis, runs each analysis handed to it; a thread started per telegram
// cost more than the telegram's own work. To its callers it is that thread
// per telegram: one analysis of the slot at a time, and join() returns once
// the analysis handed last has ended (its writes then seen by the caller).
class SlotWorker {
public:
    SlotWorker() = default;
    ~SlotWorker();
    SlotWorker(const SlotWorker&) = delete;
    SlotWorker& operator=(const SlotWorker&) = delete;

    // Runs work(slot) in the worker; after join() only. False when the
    // worker's thread cannot be started.
    bool start(void (*work)(int), int slot);
    // Waits until the analysis handed last has ended; false when called by
    // the worker itself.
    bool join();
    // From start() until join().
    bool joinable() const { return joinable_; }

private:
    void run();

    std::mutex lock_;
    std::condition_variable handed_;  // the worker waits for work
    std::condition_variable ended_;   // join() waits for its end
    void (*work_)(int) = nullptr;
    int slot_ = -1;
    bool pending_ = false;  // handed and not ended
    bool stop_ = false;
    bool joinable_ = false;  // the handing thread's own
    std::thread thread_;
};

struct TransmitterSlot {
    uint16_t originatorIndex = 0;
    std::atomic<uint8_t> monitored{0};   // read by the communication monitor
    std::vector<uint8_t> dataPayload;    // payload copy while an analysis is pending
    uint16_t payloadLength = 0;          // bytes of the payload the telegram carried
    int32_t dbm = 0;
    bool analysisRunning = false;
    SlotWorker analysisThread;
};

// The slots, indexed by slot number. The facility names live apart, behind
// facility_name(), because other threads read them while a reload replaces them.
extern std::array<TransmitterSlot, kSlotCount> transmitterSlots;

// A copy of the slot's facility name ("" when none), safe from any thread.
std::string facility_name(int slot);
// Replaces the slot's facility name (the load; tests).
void set_facility_name(int slot, const std::string& name);

// One line of MngTransmitter.txt as the load takes it.
struct TransmitterLine {
    int slot = 0;
    uint16_t originatorIndex = kNoTransmitter;
    std::string name;  // "" when the line names none
};
// Pure parsing of the file's text: lines of at most 255 characters (a longer
// line goes on as a further line); fields split at commas, CR and LF, a run of
// separators counting as one; lines without a field or whose slot lies outside
// 0..15 are skipped.
std::vector<TransmitterLine> parse_transmitter_table(const std::string& text);
// The same parsing on a stream with bounded memory: the file's bytes are fed
// in chunks of any size, and only the last line of each slot is kept (the
// load applies no other line).
struct TransmitterTableStream {
    std::string piece;  // an unfinished line piece, at most 255 characters
    std::array<TransmitterLine, kSlotCount> last{};
    std::array<size_t, kSlotCount> position{};  // of the slot's last line; 0 none
    size_t count = 0;
};
void feed_transmitter_table(TransmitterTableStream& stream, const char* data, size_t size);
// Ends the stream: the last line of each slot named, in the order of those lines.
std::vector<TransmitterLine> finish_transmitter_table(TransmitterTableStream& stream);

// 0 loaded, 1 unchanged, 253 join failed, 254 no memory, 255 cannot open.
int load_transmitter_table();
// Forgets everything loaded so that the next load is a first load (tests).
void reset_transmitter_table();
// Evaluation memory of a slot to "nothing yet"; a slot above 15 resets all.
void reset_slot_state(int slot);

// Monitoring-flag memory, read and cleared by the CSV manager.
void set_monitor_flag(int slot, uint8_t flag);
void clear_monitor_flags(int slot);
void sync_monitor_flags();
uint8_t get_monitor_flag(int slot);
uint8_t take_monitor_flag_event(int slot);
// The event the slot's last flag setting recorded, whether taken or not (tests, diagnostics).
uint8_t last_monitor_flag_event(int slot);

// --- Communication monitor --------------------------------------------------
inline constexpr uint8_t kCommTimeoutSeconds = 180;
// Creates the lock and starts the monitor thread.
void init_comm_monitor();
// Re-arms the slot's 180-second countdown.
void notifyCommMonitor(int slot);
// One pass of the monitor: counts down and reacts to expiries (no sleep).
void comm_monitor_pass();
// Seconds left for a slot (tests, the demo view).
uint8_t comm_counter(int slot);
// All counters unarmed as at start-up (init_comm_monitor; tests).
void reset_comm_monitor();
// Stops the thread and then destroys the lock.
void term_comm_monitor();
