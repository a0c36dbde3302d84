// esp3dump's input formats: raw bytes, hex text, and captures in the line
// format that the dongle simulator replays ("+MS HEX...").
#include "tools/esp3dump/esp3dump.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tools/donglesim/donglesim.h"

namespace esp3dump {

namespace {

// Printable ASCII, tab, CR and LF count as text. 0x7F and all bytes from 0x80 up do not, so even
// an accented letter in a comment makes detect_format answer Raw.
bool text_byte(uint8_t c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// Works in two passes: one byte that is not text settles Raw, and only input that is all text is
// searched for its first significant character.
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
            // Blanks leave lineStart set, so an indented '#' still opens a comment.
            continue;
        } else if (lineStart && c == '#') {
            comment = true;
        } else {
            // Only this one character is judged: "+10 55" gives Capture and "55 00" gives Hex. A
            // stray letter such as 'z' also gives Hex, and the error then comes from hex_line.
            return c == '+' ? Format::Capture : Format::Hex;
        }
    }
    // Reached for empty input and for text made up of blanks and comments alone.
    return Format::Raw;
}

// After a failure, out may still hold full buffers that were delivered before the error was met.
bool parse_hex_text(const std::string& text, std::vector<uint8_t>& out, std::string& error)
{
    out.clear();
    TextReader reader(Format::Hex);
    const TextReader::Sink sink = [&out](const uint8_t* bytes, int count, int64_t) {
        out.insert(out.end(), bytes, bytes + count);
        return true;
    };
    // finish is needed even after a clean feed: it takes a last line without a newline and hands
    // over the bytes still in pending_.
    return reader.feed(text.data(), text.size(), sink, error) && reader.finish(sink, error);
}

// Chunks may end anywhere, since a partial line waits in line_ for the next call. False means
// either bad text or a sink that refused; only bad text sets error.
bool TextReader::feed(const char* text, std::size_t count, const Sink& sink, std::string& error)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] == '\n') {
            if (!take_line(sink, error))
                return false;
            // Counted after take_line, so that an error names the line just taken.
            ++lineNo_;
            continue;
        }
        // A line of exactly kMaxTextLine bytes passes; the next byte that is not a newline fails
        // it.
        if (line_.size() >= kMaxTextLine) {
            // Said when it happens: an endless line from a pipe may never end.
            overlong_ = true;
            return take_line(sink, error);
        }
        line_ += text[i];
    }
    return true;
}

// Passes pending_ on in pieces of at most kPacketBufferSize, with -1 for the time because hex text
// carries none. pending_ is emptied even if the sink refuses, so the same bytes are not offered
// twice.
bool TextReader::flush(const Sink& sink)
{
    for (std::size_t at = 0; at < pending_.size(); at += kPacketBufferSize) {
        const int n = static_cast<int>(std::min<std::size_t>(kPacketBufferSize, pending_.size() - at));
        if (!sink(pending_.data() + at, n, -1)) {
            pending_.clear();
            return false;
        }
    }
    pending_.clear();
    return true;
}

bool TextReader::finish(const Sink& sink, std::string& error)
{
    // The last line must be taken before the digit check, as it may bring the second digit of a
    // pair.
    if ((!line_.empty() || overlong_) && !take_line(sink, error))
        return false;
    if (format_ == Format::Hex && !digits_.empty()) {
        error = "an odd number of hex digits";
        return false;
    }
    return flush(sink);
}

bool TextReader::take_line(const Sink& sink, std::string& error)
{
    if (overlong_) {
        error = "line " + std::to_string(lineNo_) + ": longer than " + std::to_string(kMaxTextLine) + " bytes";
        return false;
    }
    if (format_ == Format::Hex)
        return hex_line(sink, error);
    std::vector<CaptureRead> reads;
    if (!parse_capture({line_}, reads, error)) {
        // The one line was parsed alone: its number is this one.
        if (error.rfind("line 1: ", 0) == 0)
            error = "line " + std::to_string(lineNo_) + ": " + error.substr(8);
        return false;
    }
    // Cleared before delivery, so a refusing sink does not leave the line to be parsed again by
    // finish.
    line_.clear();
    for (CaptureRead& r : reads) {
        // timeMs_ runs on across lines: pauses of 10 and then 5 reach the sink as times 10 and 15.
        timeMs_ += r.timeMs;
        if (!sink(r.bytes.data(), static_cast<int>(r.bytes.size()), static_cast<int64_t>(timeMs_)))
            return false;
    }
    return true;
}

// Hex digits, blanks, and '#' to the end of the line a comment.
bool TextReader::hex_line(const Sink& sink, std::string& error)
{
    for (char c : line_) {
        if (c == '#')
            break;
        if (c == ' ' || c == '\t' || c == '\r')
            continue;
        // The cast matters because isxdigit is undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            error = "line " + std::to_string(lineNo_) + ": not a hex digit: " + std::string(1, c);
            return false;
        }
        // digits_ outlives the line, so a pair may be split by blanks or a line break: "A 5" gives
        // 0xA5.
        digits_ += c;
        if (digits_.size() == 2) {
            pending_.push_back(static_cast<uint8_t>(std::stoul(digits_, nullptr, 16)));
            digits_.clear();
            if (pending_.size() == kPacketBufferSize && !flush(sink))
                return false;
        }
    }
    line_.clear();
    return true;
}

// A pause of 12 with the bytes 0x55 0x00 gives "+12 5500" and a newline.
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
    // Both lines start with '#', so detect_format skips them and decides on the first '+'. source
    // must hold no line break, or its rest would fall outside the comment.
    return "# esp3dump capture of " + source +
           ": each line is one read, the pause before it in milliseconds and its bytes\n"
           "# play it to a daemon with: donglesim --replay FILE\n";
}

// On failure only error is set and reads keeps its old content.
bool parse_capture(const std::vector<std::string>& lines, std::vector<CaptureRead>& reads, std::string& error)
{
    // The simulator's own parser, so that what esp3dump reads is what it plays.
    donglesim::Parsed parsed = donglesim::parse_replay(lines);
    if (!parsed.ok()) {
        error = parsed.error;
        return false;
    }
    reads.clear();
    // Never reset between reads, so each time counts from the start of lines: Sleep 10, Send,
    // Sleep 5, Send gives 10 and 15.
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
