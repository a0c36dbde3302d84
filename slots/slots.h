// What the subsystems share about the 16 transmitter slots: assignment and
// monitoring, facility names, learned originator IDs, the evaluation memory,
// the operation graph copies and the monitor-flag memory, with their locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline constexpr int kSlotCount = 16;
inline constexpr uint16_t kNoTransmitter = 9999;
inline constexpr uint16_t kNoTransmitterAlt = 999;
inline constexpr uint8_t kFlagNotSet = 99;
inline constexpr uint8_t kNoState = 99;   // a lamp or condition not evaluated
inline constexpr uint8_t kNoneYet = 255;  // a level or condition index not known yet

// --- Assignment and monitoring ------------------------------------------------
// The analyses of one slot: a thread of the slot's own, started with its first
// analysis, runs each analysis handed to it; a thread started per telegram
// cost more than the telegram's own work. To its callers it is that thread
// per telegram: one analysis of the slot at a time, and join() returns once
// the analysis handed last has ended (its writes then seen by the caller).
// Handing over and joining meet on one atomic word: a system call only to wake
// a side that sleeps, none when join() finds the analysis already ended.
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
    // The same wait from any other thread (the stop), leaving the handing
    // thread's own state alone.
    void wait_ended();
    // From start() until join().
    bool joinable() const { return joinable_; }

private:
    void run();

    std::atomic<uint32_t> state_{0};  // the handshake (slot_worker.cpp)
    void (*work_)(int) = nullptr;     // written only while nothing is pending
    int slot_ = -1;
    bool joinable_ = false;  // the handing thread's own
    std::thread thread_;
};

struct TransmitterSlot {
    uint16_t originatorIndex = 0;
    std::atomic<uint8_t> monitored{0};  // read by the communication monitor
    std::vector<uint8_t> dataPayload;   // payload copy while an analysis is pending
    uint16_t payloadLength = 0;         // bytes of the payload the telegram carried
    int32_t dbm = 0;
    bool analysisRunning = false;
    SlotWorker analysisThread;
};
// The slots by number; their names live apart (other threads read them while a reload replaces them).
extern std::array<TransmitterSlot, kSlotCount> transmitterSlots;
// A copy of the slot's facility name ("" when none), safe from any thread.
std::string facility_name(int slot);
// Replaces the slot's facility name (the table load; tests).
void set_facility_name(int slot, const std::string& name);

// --- Learned originator IDs ---------------------------------------------------
// Entries are only appended, so an index once valid keeps naming the same ID.
int originator_count();
// The ID at index; false when the index lies outside the list.
bool originator_at(int index, uint32_t& id);
// True when the ID is in the list.
bool originator_listed(uint32_t id);
// Appends an ID; false when there is no memory for it.
bool originator_append(uint32_t id);
// Empties the list.
void originator_list_clear();

// --- Evaluation memory --------------------------------------------------------
using AtomicByte = std::atomic<uint8_t>;
using SlotBytes = std::array<AtomicByte, 16>;
using SlotLampBytes = std::array<std::array<AtomicByte, 5>, 16>;
// Per-slot evaluation memory; bytes that other threads read are atomic.
extern SlotLampBytes lampStates;
extern SlotBytes batteryLevel;
extern SlotBytes signalLevel;
extern SlotBytes condIndex;
// Copies for the operation graph files.
extern SlotBytes condition_table;
extern SlotLampBytes light_cond;
extern SlotLampBytes color_index;
// Serialises a slot's evaluation with its communication-lost reaction (recursive: that resets the memory).
std::recursive_mutex& slot_eval_lock(int slot);
// Resets the evaluation memory of one slot (a slot above 15: all slots), under the slot's lock.
void reset_eval_memory(int slot);
// A register write of the slot's results failed: the next evaluation publishes everything anew.
void mark_results_unpublished(int slot);
// True once after mark_results_unpublished (the evaluation takes it); cleared by reset_eval_memory.
bool take_results_unpublished(int slot);
// Stores the slot's operation graph condition and prints its line; slots above 15 ignored.
void set_condition_table(int slot, uint8_t value);
// Copies the slot's lamp states for the operation graph and prints their line.
void set_light_cond(int slot);

// --- Monitor-flag memory (written by the table load, read by the CSV manager) --
// Records the slot's flag and the event its change makes.
void set_monitor_flag(int slot, uint8_t flag);
// The slot's flag and its previous value back to "not set".
void clear_monitor_flags(int slot);
// Every previous value to the current flag.
void sync_monitor_flags();
// The slot's flag (99 when not set).
uint8_t get_monitor_flag(int slot);
// The slot's pending event (0 none), cleared by the taking.
uint8_t take_monitor_flag_event(int slot);
// The event the slot's last flag setting recorded, whether taken or not (tests, diagnostics).
uint8_t last_monitor_flag_event(int slot);
// All flags, previous values and events as at start-up (tests).
void reset_monitor_flags();
