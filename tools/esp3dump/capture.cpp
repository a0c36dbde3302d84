// esp3dump's input formats: raw bytes, hex text, and captures in the line
// format that the dongle simulator replays ("+MS HEX...").
#include "tools/esp3dump/esp3dump.h"

#include <cctype>
#include <cstdio>

#include "tools/donglesim/donglesim.h"

namespace esp3dump {

namespace {

bool text_byte(uint8_t c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

Format detect_format(const uint8_t* bytes, int count)
{
    for (int i = 0; i < count; ++i)
        if (!text_byte(bytes[i]))
            return Format::Raw;  // every ESP3 header holds bytes that are no text
    // The first line that is neither blank nor a comment decides.
    bool lineStart = true;
    bool comment = false;
    for (int i = 0; i < count; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '\n') {
            lineStart = true;
            comment = false;
        } else if (comment || c == ' ' || c == '\t' || c == '\r') {
            continue;
        } else if (lineStart && c == '#') {
            comment = true;
        } else {
            return c == '+' ? Format::Capture : Format::Hex;
        }
    }
    return Format::Raw;
}

bool parse_hex_text(const std::string& text, std::vector<uint8_t>& out, std::string& error)
{
    out.clear();
    int line = 1;
    std::string digits;  // of the byte being read
    bool comment = false;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            comment = false;
            continue;
        }
        if (comment || c == ' ' || c == '\t' || c == '\r')
            continue;
        if (c == '#') {
            comment = true;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            error = "line " + std::to_string(line) + ": not a hex digit: " + std::string(1, c);
            return false;
        }
        digits += c;
        if (digits.size() == 2) {
            out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    if (!digits.empty()) {
        error = "an odd number of hex digits";
        return false;
    }
    return true;
}

std::string capture_line(uint32_t pauseMs, const uint8_t* bytes, int count)
{
    // Appended piece by piece: "+" + std::string makes GCC 12 at -O3 warn falsely.
    std::string line = "+";
    line += std::to_string(pauseMs);
    line += ' ';
    char two[3];
    for (int i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        line += two;
    }
    return line + "\n";
}

std::string capture_preamble(const std::string& source)
{
    return "# esp3dump capture of " + source +
           ": each line is one read, the pause before it in milliseconds and its bytes\n"
           "# play it to a daemon with: donglesim --replay FILE\n";
}

bool parse_capture(const std::vector<std::string>& lines, std::vector<CaptureRead>& reads, std::string& error)
{
    // The simulator's own parser, so that what esp3dump reads is what it plays.
    donglesim::Parsed parsed = donglesim::parse_replay(lines);
    if (!parsed.ok()) {
        error = parsed.error;
        return false;
    }
    reads.clear();
    uint64_t time = 0;
    for (const donglesim::Action& a : parsed.actions) {
        if (a.kind == donglesim::ActionKind::Sleep)
            time += a.number;
        else if (a.kind == donglesim::ActionKind::Send)
            reads.push_back(CaptureRead{time, a.bytes});
    }
    return true;
}

}  // namespace esp3dump
