// The dongle simulator's pure parts: options, script and replay parsing, and the
// ESP3 packets it sends (version answers, radio telegrams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace donglesim {

// How the simulator answers a version query.
enum class AnswerMode { Good, BadRc, BadLen, BadCrc, None };

enum class ActionKind {
    Send,       // bytes in one write
    Split,      // bytes in writes of `number` bytes, 20 ms apart
    Sleep,      // pause `number` ms
    WaitQuery,  // wait up to `number` ms for a version query since the last wait-query
    Answer,     // answer mode from now on
    Hangup,     // drop the line, reopen after `number` ms
    Print,      // `text` on standard output
    Repeat,     // run the block up to `jump` (its End) `number` times
    End,        // end of the block opened at `jump`
};

struct Action {
    ActionKind kind = ActionKind::Send;
    std::vector<uint8_t> bytes;
    uint32_t number = 0;
    AnswerMode mode = AnswerMode::Good;
    std::string text;
    std::size_t jump = 0;
    int line = 0;  // source line, for messages
};

// The actions of a text, or the first error as "line N: message".
struct Parsed {
    std::vector<Action> actions;
    std::string error;
    bool ok() const { return error.empty(); }
};

inline constexpr uint32_t kSplitGapMs = 20;
inline constexpr uint32_t kWaitQueryMs = 30000;

// Script lines (see the simulator's usage text) to actions.
Parsed parse_script(const std::vector<std::string>& lines);
// Replay lines "+MS HEX..." to Sleep/Send pairs.
Parsed parse_replay(const std::vector<std::string>& lines);
// The block of a flood: the template's actions played `count` times.
std::vector<Action> make_flood(uint32_t count, const std::vector<Action>& block);

// "good", "badrc", ... to a mode; false for an unknown name.
bool parse_answer_mode(const std::string& name, AnswerMode& mode);

// The ESP3 CRC-8 over a run of bytes, starting from 0.
uint8_t crc8(const uint8_t* bytes, std::size_t count);
// A whole ESP3 packet with computed lengths and CRCs.
std::vector<uint8_t> esp3_packet(uint8_t type, const std::vector<uint8_t>& data, const std::vector<uint8_t>& opt);
// ERP1 radio packet: data RORG, payload, ID, status; optional 01 FFFFFFFF dBm 00.
std::vector<uint8_t> erp1_packet(uint8_t rorg, const std::vector<uint8_t>& payload, uint32_t id, uint8_t status,
                                 uint8_t dbm);
// ERP2 radio packet: data 2F, extended type, ID, payload; optional 01 dBm.
std::vector<uint8_t> erp2_packet(uint8_t extType, uint32_t id, const std::vector<uint8_t>& payload, uint8_t dbm);
// The answer to the version query in the given mode (empty for None).
std::vector<uint8_t> version_answer(AnswerMode mode);

// The version query as the daemon writes it.
inline constexpr uint8_t kVersionQuery[8] = {0x55, 0x00, 0x01, 0x00, 0x05, 0x70, 0x03, 0x09};

struct Options {
    AnswerMode answer = AnswerMode::Good;
    std::string link;
    std::string script;
    std::string replay;
    std::string floodFile;
    uint32_t floodCount = 0;
    uint32_t rate = 0;  // telegrams per second, 0 = unpaced
    uint32_t baud = 0;  // line pacing, 10 bits per byte; 0 = unpaced
    bool exitAfterScript = false;
    std::string timesFile;  // CLOCK_MONOTONIC time of each telegram written, one line each
};

// The command line to options; false with a message for a bad one.
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& error);

extern const char* const kUsage;

}  // namespace donglesim
