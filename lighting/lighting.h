// Lighting state evaluation: lamp sample decoding, state assignment and
// condition names, and the evaluation of one telegram of a slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "slots/slots.h"

inline constexpr uint8_t kLampOff = 0;
inline constexpr uint8_t kLampOn = 1;
inline constexpr uint8_t kLampSlow = 2;
inline constexpr uint8_t kLampFast = 3;
inline constexpr uint8_t kCondAllOff = 100;
inline constexpr uint8_t kCondNoMatch = 99;

// --- Sensor value decoding --------------------------------------------------
// Reads SamplingThresh.txt of the slot into thresh (preset by the caller).
int read_sampling_thresh(int slot, uint8_t thresh[5]);
// The same from an open file (8-byte line buffer, at most five values).
void read_thresh_from(std::FILE* file, uint8_t thresh[5]);
// Payload bytes (header included) the layout of a header needs: 26, 14, 4; 0 rejected.
int payload_bytes_needed(int rcvRegion, int lampGroup);
// Classifies a 25-bit sample word (bit 24 oldest); previous is kept when no rule applies.
uint8_t classify_sample_word(uint32_t word, uint8_t previous);
// The 25-bit sample words of the one or two lamps (from firstLamp on) that a
// sampling telegram carries, against their thresholds.
struct SampleWords {
    int firstLamp = 0;
    int lamps = 0;
    uint32_t word[2] = {};
};
// false when the layout is not a sampling layout or length is too short.
bool sample_words(const uint8_t* payload, int length, int rcvRegion, int lampGroup, const uint8_t thresh[5],
                  SampleWords& out);
// Sampling mode: decodes the one or two lamps the telegram carries; -1 when
// the layout is not a sampling layout or length is too short (states untouched).
int decode_sampling(const uint8_t* payload, int length, AtomicByte* states, int rcvRegion, int slot, int lampGroup);
int decode_sampling_with(const uint8_t* payload, int length, AtomicByte* states, int rcvRegion, int lampGroup,
                         const uint8_t thresh[5]);
// Direct mode: all five lamps on or off; -1 when length is below 4.
int decode_direct(const uint8_t* payload, int length, AtomicByte* states, int slot);
int decode_direct_with(const uint8_t* payload, int length, AtomicByte* states, const uint8_t thresh[5]);

// --- State assignment and condition names -----------------------------------
struct StateAssignEntry {
    uint8_t lamp = 0;
    char color[10] = {};
    uint8_t matchState[2] = {};
    uint8_t stateCond[2] = {};
};
using StateAssignRow = std::array<StateAssignEntry, 5>;
// One StateAssignMng.txt line: its entry number 1..5, or 0 when it is ignored.
int parse_state_assign_line(const char* line, StateAssignEntry& entry);
// All lines of an open StateAssignMng.txt (48-byte line buffer) into row.
void read_state_assign_from(std::FILE* file, StateAssignRow& row);
// 0..4 by colour text, 99 when the entry is not in use.
uint8_t color_index_of(const StateAssignEntry& entry);
// The condition of the lamp states under row (100 all off, 99 no match).
uint8_t match_condition(const StateAssignRow& row, const uint8_t states[5], char* color);
// One ConditionName.txt line: 0 no field, 1 number only, 2 number and name.
int parse_condition_name_line(const char* line, uint8_t& number, char* name, std::size_t size);
// The name of condition in an open ConditionName.txt: 0 not listed, 1 listed
// without a name (the search ends there), 2 name copied.
int lookup_condition_name(std::FILE* file, uint8_t condition, char* name, std::size_t size);

// Reloads the slot's entries of StateAssignMng.txt and its color_index row.
void read_state_assign(int slot);
// Condition number for the lamp states, 100 all off, 99 no match; colour into color (8+ bytes).
uint8_t find_condition(int slot, const uint8_t states[5], char* color);
// Publishes condition name and colour in the slot's columns 15 and 16.
void set_condition_name(int slot, uint8_t condition, const char* color);

// --- Evaluation ---------------------------------------------------------------
using EvalValues = std::array<int32_t, 8>;
// Evaluates the slot's payload; change flags (bit 7 condition .. bit 0 battery) or -1.
// After mark_results_unpublished the next accepted telegram reports every
// value as changed and publishes the condition name and colour anew; mails
// are checked only on a change of condition or battery level.
int eval_light_state(int slot, EvalValues& values);
int get_signal_level(int32_t dbm);
void check_condition_mail(int slot);
void check_battery_mail(int slot);
// Withdraws the results of a slot whose transmitter fell silent.
void handle_comm_timeout(int slot);
void get_log_state(int slot, uint8_t* status, uint8_t lamps[5]);
