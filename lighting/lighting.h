// Lighting state evaluation: lamp sample decoding, state assignment and
// condition names, and the evaluation of one telegram of a slot.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

inline constexpr uint8_t kLampOff = 0;
inline constexpr uint8_t kLampOn = 1;
inline constexpr uint8_t kLampSlow = 2;
inline constexpr uint8_t kLampFast = 3;
inline constexpr uint8_t kNoState = 99;
inline constexpr uint8_t kCondAllOff = 100;
inline constexpr uint8_t kCondNoMatch = 99;
inline constexpr uint8_t kNoneYet = 255;

using AtomicByte = std::atomic<uint8_t>;
using SlotBytes = std::array<AtomicByte, 16>;
using SlotLampBytes = std::array<std::array<AtomicByte, 5>, 16>;

// Per-slot evaluation memory. Bytes that other threads read are atomic.
extern SlotLampBytes lampStates;
extern SlotBytes batteryLevel;
extern SlotBytes signalLevel;
extern SlotBytes condIndex;
// Copies for the operation graph files.
extern SlotBytes condition_table;
extern SlotLampBytes light_cond;
extern SlotLampBytes color_index;

// --- Sensor value decoding --------------------------------------------------
// Reads SamplingThresh.txt of the slot into thresh (preset by the caller).
int read_sampling_thresh(int slot, uint8_t thresh[5]);
// Classifies a 25-bit sample word (bit 24 oldest); previous is kept when no rule applies.
uint8_t classify_sample_word(uint32_t word, uint8_t previous);
// Sampling mode: decodes the one or two lamps the telegram carries.
int decode_sampling(const uint8_t* payload, int length, AtomicByte* states, int rcvRegion, int slot,
                    int lampGroup);
// Direct mode: all five lamps on or off.
int decode_direct(const uint8_t* payload, int length, AtomicByte* states, int slot);

// --- State assignment and condition names -----------------------------------
// Reloads the slot's entries of StateAssignMng.txt and its color_index row.
void read_state_assign(int slot);
// Condition number for the lamp states, 100 all off, 99 no match; colour into color (8+ bytes).
uint8_t find_condition(int slot, const uint8_t states[5], char* color);
// Publishes condition name and colour in the slot's columns 15 and 16.
void set_condition_name(int slot, uint8_t condition, const char* color);

// --- Evaluation ---------------------------------------------------------------
using EvalValues = std::array<int32_t, 8>;
// Evaluates the slot's payload; change flags (bit 7 condition .. bit 0 battery) or -1.
int eval_light_state(int slot, EvalValues& values);
int get_signal_level(int32_t dbm);
void check_condition_mail(int slot);
void check_battery_mail(int slot);
// Withdraws the results of a slot whose transmitter fell silent.
void handle_comm_timeout(int slot);
void get_log_state(int slot, uint8_t* status, uint8_t lamps[5]);
// Resets the evaluation memory of one slot (held under the slot's lock).
void reset_eval_memory(int slot);
