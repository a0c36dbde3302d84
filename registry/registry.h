// The transmitter registry: the 16 transmitter slots loaded from
// MngTransmitter.txt and the communication monitor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "slots/slots.h"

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
