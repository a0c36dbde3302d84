// esp3dump's pure parts: options, the framing of a byte stream with its counts,
// the description of one packet by the daemon's decoders, its text and JSON
// lines, per-sender statistics, and the input and capture formats.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lighting/lighting.h"
#include "link/link.h"
#include "telegram/telegram.h"

namespace esp3dump {

// Exit codes (the manual page and the usage text list them).
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;   // unknown option, missing or bad value
inline constexpr int kExitInput = 2;   // the input cannot be opened, read or parsed
inline constexpr int kExitBusy = 3;    // the serial device is in use (daemon, lock, exclusive mode)
inline constexpr int kExitNotTty = 4;  // a device that is not a terminal
inline constexpr int kExitRecord = 5;  // the --record file cannot be written
inline constexpr int kExitQuery = 6;   // --query: not sent, or no correct answer came
inline constexpr int kExitHangup = 7;  // the serial device failed or hung up while read

enum class Format { Auto, Raw, Hex, Capture };

struct Options {
    std::string input;  // a path, "-" for standard input
    bool help = false;
    bool json = false;
    bool quiet = false;  // no packet lines
    bool stats = false;
    uint32_t everySeconds = 0;
    bool hasId = false;
    uint32_t id = 0;
    std::string record;
    bool query = false;
    Format format = Format::Auto;
    bool hasThresh = false;
    std::array<uint8_t, 5> thresh{6, 0, 0, 0, 0};  // the daemon's defaults
    int slot = -1;                                 // 0..15 as in MngTransmitter.txt
    bool hasRoot = false;
    std::string root;
};

extern const char* const kUsage;
// The command line to options; false with a message for a bad one.
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& error);

// --- Framing ------------------------------------------------------------------
// One thing the framing found: a packet, or a sync byte whose header CRC fails.
struct Frame {
    bool headerError = false;
    int64_t offset = 0;              // stream offset of the sync byte
    int64_t skipped = 0;             // bytes skipped since the previous frame
    const uint8_t* bytes = nullptr;  // the packet, or the header
    int available = 0;               // readable bytes at `bytes` (the packet and what follows)
};
using FrameSink = std::function<void(const Frame&)>;

// The daemon's packet assembly with its radio-reception header rule, counting
// every byte as part of a packet, a dropped sync byte, skipped, or held.
class Framer {
public:
    Framer();
    // The bytes of one read; every frame goes to sink, in stream order.
    void feed(const uint8_t* bytes, int count, const FrameSink& sink);
    int64_t fed() const { return fed_; }
    int64_t packets() const { return packets_; }
    int64_t packetBytes() const { return packetBytes_; }
    int64_t headerErrors() const { return headerErrors_; }
    int held() const { return assembly_.count; }
    int64_t skipped() const { return fed_ - packetBytes_ - headerErrors_ - held(); }

private:
    void feed_chunk(const uint8_t* bytes, int count, const FrameSink& sink);
    static int take_packet(const uint8_t* packet, int count, void* context);
    static void drop_header(const uint8_t* header, int count, void* context);

    PacketAssembly assembly_;
    int64_t fed_ = 0;       // bytes handed to the assembly
    int64_t consumed_ = 0;  // stream offset behind the assembly's last byte
    int64_t lastEnd_ = 0;   // stream offset behind the last frame
    int64_t packets_ = 0;
    int64_t packetBytes_ = 0;
    int64_t headerErrors_ = 0;
    const FrameSink* sink_ = nullptr;
};

// --- Description of one packet ------------------------------------------------
enum class Kind { Packet, Data, TeachIn, Other, Damaged, HeaderError };
enum class Layout { None, Sampling, Direct, Rejected, Short };

struct Described {
    Kind kind = Kind::Packet;
    Esp3Crc crc = Esp3Crc::ok;
    int type = 0;
    int dataLength = 0;
    int optionalLength = 0;
    std::vector<uint8_t> header;  // the six header bytes (header errors)
    // Radio telegrams with a sender.
    bool radio = false;
    bool erp2 = false;
    bool hasId = false;
    uint32_t id = 0;
    int32_t dbm = 255;  // magnitude of the negative figure; 255 none
    uint8_t rorg = 0;   // ERP1 RORG or ERP2 header byte
    // Lamp sensor data.
    Layout layout = Layout::None;
    uint8_t sampling = 0;  // the sampling header byte
    int payloadLength = 0;
    int needed = 0;
    SampleWords words;
    std::array<uint8_t, 5> samples{};  // direct mode
    std::array<uint8_t, 5> lamps{};    // the sender's lamp states after this telegram
    std::array<uint8_t, 5> thresh{};   // thresholds the decoding used
    // Generic-profile teach-in (ERP2, as the daemon prints it).
    bool teachInShown = false;
    std::array<uint8_t, kTeachInBytesShown> teachIn{};
    GpChannel channel;
    // Version answer (after --query).
    bool versionAnswer = false;
    std::string versionRefusal;  // the daemon's message when the answer is refused
    DongleIdentity identity;
};

// Decodes packets as the daemon would; keeps each sender's lamp states.
class Decoder {
public:
    // The frame's description; thresh are the lamp thresholds in force.
    // expectVersion: a response packet is taken as the version answer.
    Described describe(const Frame& frame, const std::array<uint8_t, 5>& thresh, bool expectVersion);

private:
    std::map<uint32_t, std::array<uint8_t, 5>> lamps_;
};

// --- Lines --------------------------------------------------------------------
// Text of a lamp state: "off", "on", "slow", "fast", "--" (none yet).
const char* lamp_text(uint8_t state);
// The kind as JSON and text name it.
const char* kind_name(Kind kind, int type);
// One text line for the packet (several for a teach-in or a version answer),
// each ending in a line feed; when is the time column.
std::string packet_text(const std::string& when, const Described& d);
// One JSON object (no line feed).
std::string packet_json(const std::string& when, int64_t offset, int64_t skipped, const Described& d);
// Text within double quotes as JSON writes it.
std::string json_string(const std::string& text);

// --- Statistics per sender ----------------------------------------------------
struct SenderStats {
    uint32_t id = 0;
    int64_t telegrams = 0;
    int64_t dbmCount = 0;
    int32_t dbmMin = 0, dbmMax = 0;  // in dBm (negative)
    int64_t dbmSum = 0;
    bool timed = false;
    double first = 0, last = 0;  // seconds on the input's clock
    int64_t intervals = 0;
    double intervalMin = 0, intervalMax = 0, intervalSum = 0;
};

class Stats {
public:
    // A telegram of the sender; dbmByte 255 carries no figure; time < 0: none.
    void add(uint32_t id, int32_t dbmByte, double time);
    const std::map<uint32_t, SenderStats>& senders() const { return senders_; }

private:
    std::map<uint32_t, SenderStats> senders_;
};
// The table, with "silent for" against now (< 0: no clock).
std::string stats_text(const Stats& stats, double now);
// One JSON object per sender, each on its own line.
std::string stats_json(const Stats& stats, double now);

// --- Input and capture formats ------------------------------------------------
// What the first bytes of an input look like: a capture (text whose first line
// that is neither blank nor a comment starts with '+'), hex text, or raw bytes.
Format detect_format(const uint8_t* bytes, int count);
// Hex text to bytes: hex digits, blanks and line ends, '#' to the end of a line
// a comment; false with a message for anything else or an odd digit count.
bool parse_hex_text(const std::string& text, std::vector<uint8_t>& out, std::string& error);
// A capture line as donglesim --replay plays it: the pause before the bytes in
// milliseconds, then the bytes in hex.
std::string capture_line(uint32_t pauseMs, const uint8_t* bytes, int count);
// The first lines of a capture: comments naming the source.
std::string capture_preamble(const std::string& source);
// One read of a capture: the bytes and their time in ms from the start.
struct CaptureRead {
    uint64_t timeMs = 0;
    std::vector<uint8_t> bytes;
};
// The reads of a capture's lines; false with "line N: ..." for a bad line.
bool parse_capture(const std::vector<std::string>& lines, std::vector<CaptureRead>& reads, std::string& error);

// Hex or capture text taken line by line as it comes, so an endless pipe is
// shown as it is read, in memory bounded by one line of kMaxTextLine bytes; a
// longer line is a damaged line, reported by the feed that passes the limit.
// The bytes go to the sink with their capture
// time in ms (-1 for hex text); hex text's bytes are handed on in pieces of
// up to kPacketBufferSize, as a file of raw bytes is read.
inline constexpr std::size_t kMaxTextLine = 1 << 20;
class TextReader {
public:
    // false: stop (the bytes could not be recorded).
    using Sink = std::function<bool(const uint8_t* bytes, int count, int64_t timeMs)>;
    explicit TextReader(Format format) : format_(format) {}
    // False at a damaged line, with "line N: ..." in error, or when the sink
    // stopped (error empty).
    bool feed(const char* text, std::size_t count, const Sink& sink, std::string& error);
    // Hands on the hex bytes gathered so far (before waiting for more input).
    bool flush(const Sink& sink);
    // At the end of the input: its last line, if it has no line end.
    bool finish(const Sink& sink, std::string& error);

private:
    bool take_line(const Sink& sink, std::string& error);
    bool hex_line(const Sink& sink, std::string& error);

    Format format_;
    std::string line_;  // the line being read, at most kMaxTextLine bytes
    bool overlong_ = false;
    int64_t lineNo_ = 1;
    std::string digits_;            // hex: a byte's first digit, which may end a line
    std::vector<uint8_t> pending_;  // hex: bytes not yet handed on
    uint64_t timeMs_ = 0;           // capture: time of the last read
};

}  // namespace esp3dump
