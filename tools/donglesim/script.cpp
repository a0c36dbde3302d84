// Parsing of the simulator's scripts, replays and flood blocks into actions, and
// the ESP3 packets the simulator sends; no I/O here.
#include "tools/donglesim/donglesim.h"

#include "link/link.h"

namespace donglesim {
namespace {

// Turns text lines into action lists and builds the packets they carry. parse_script and
// parse_replay both strip the line end, skip blank and comment lines and split the rest into
// words. parse_line picks the action by its first word and packs radio commands at once, so the
// player later has finished bytes to write. Helpers refuse bad input by returning false, and the
// first bad line empties the list and sets the error. Repeat and end find each other by index in
// the list, so code that inserts actions must shift those indexes, as make_flood does.
std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

// A line without its end-of-line characters.
std::string chomp(const std::string& line)
{
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A # starts a comment only as the first character after blanks. A line refused here holds at
// least one other character, so split_words gives at least one word and the parsers may use w[0]
// unchecked.
bool blank_or_comment(const std::string& line)
{
    for (char c : line) {
        if (c == '#')
            return true;
        if (c != ' ' && c != '\t')
            return false;
    }
    return true;
}

// Gives -1 for other characters; callers must test for that before doing arithmetic with the
// result.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An even, non-empty run of hex digits to bytes.
bool hex_run(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    if (text.empty() || text.size() % 2 != 0)
        return false;
    // Two digits make one byte: "F6" gives 15 * 16 + 6 = 246. On a bad digit the bytes before it
    // stay in out, so callers must drop out on failure.
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]);
        int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// A hex field where "-" stands for no bytes.
bool hex_field(const std::string& text, std::vector<uint8_t>& out)
{
    if (text == "-") {
        out.clear();
        return true;
    }
    return hex_run(text, out);
}

// A single digit is enough here, unlike in hex_run: "5" gives 5. out changes only on success.
bool hex_byte(const std::string& text, uint8_t& out)
{
    if (text.empty() || text.size() > 2)
        return false;
    int value = 0;
    for (char c : text) {
        int d = hex_digit(c);
        if (d < 0)
            return false;
        value = value * 16 + d;
    }
    out = static_cast<uint8_t>(value);
    return true;
}

// Leading zeros must be written out. Eight digits fill exactly 32 bits, so the value cannot
// overflow.
bool hex_id(const std::string& text, uint32_t& out)
{
    if (text.size() != 8)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        int d = hex_digit(c);
        if (d < 0)
            return false;
        value = value * 16 + static_cast<uint32_t>(d);
    }
    out = value;
    return true;
}

// Decimal, or hexadecimal with a 0x prefix, up to max.
bool number(const std::string& text, uint32_t max, uint32_t& out)
{
    uint64_t value = 0;
    std::size_t i = 0;
    int base = 10;
    // A bare "0x" is too short for the prefix and is refused below as a decimal number, at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    // Without this test an empty text would pass as 0.
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i) {
        int d = hex_digit(text[i]);
        if (d < 0 || d >= base)
            return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Checking after each digit stops a long text early and keeps value at or below a 32-bit
        // max before the next multiplication, so 64 bits cannot overflow.
        if (value > max)
            return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// The magnitude of a dBm figure: 75 or -75 both give 75.
bool dbm_value(const std::string& text, uint8_t& out)
{
    uint32_t value = 0;
    // A lone "-" leaves an empty text, which number refuses.
    if (!number(text[0] == '-' ? text.substr(1) : text, 255, value))
        return false;
    out = static_cast<uint8_t>(value);
    return true;
}

std::string line_error(int line, const std::string& what)
{
    return "line " + std::to_string(line) + ": " + what;
}

// Everything after the first word, with the blanks before it removed.
std::string rest_after_word(const std::string& line)
{
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
        ++i;
    if (i < line.size())
        ++i;  // the one separator after the keyword; the text keeps its own blanks
    // substr accepts an index equal to the length, so a bare "print" gives an empty text and
    // prints an empty line.
    return line.substr(i);
}

// The bytes of the words from `first` on, joined, as one hex run.
bool joined_hex(const std::vector<std::string>& words, std::size_t first, std::vector<uint8_t>& out)
{
    std::string all;
    // Blanks may fall anywhere, even inside a byte: "send 5 50 0" joins to 5500 and gives 55 00.
    // With no words left the run is empty and hex_run refuses it.
    for (std::size_t i = first; i < words.size(); ++i)
        all += words[i];
    return hex_run(all, out);
}

// One script line (not blank, not a comment) to an action; empty text when fine.
std::string parse_line(const std::string& line, Action& a)
{
    std::vector<std::string> w = split_words(line);
    const std::string& key = w[0];
    std::size_t args = w.size() - 1;
    uint32_t n = 0;
    if (key == "send") {
        a.kind = ActionKind::Send;
        if (!joined_hex(w, 1, a.bytes))
            return "send needs an even number of hex digits";
    } else if (key == "split") {
        a.kind = ActionKind::Split;
        // A chunk size of 0 would never move the split forward, and the action would never end.
        if (args < 2 || !number(w[1], 65535, n) || n == 0)
            return "split needs a chunk size of 1 or more and hex bytes";
        a.number = n;
        if (!joined_hex(w, 2, a.bytes))
            return "split needs an even number of hex digits";
    } else if (key == "packet") {
        std::vector<uint8_t> data, opt;
        if (args != 3)
            return "packet needs TYPE DATA OPT";
        if (!number(w[1], 255, n))
            return "packet type must be a number 0 to 255";
        if (!hex_field(w[2], data) || !hex_field(w[3], opt))
            return "packet data and optional data must be hex or -";
        // The packet header has two bytes for the data length and one for the optional length.
        if (data.size() > 65535 || opt.size() > 255)
            return "packet data or optional data too long";
        a.kind = ActionKind::Send;
        a.bytes = esp3_packet(static_cast<uint8_t>(n), data, opt);
    } else if (key == "erp1") {
        uint8_t rorg = 0, status = 0, dbm = 0;
        uint32_t id = 0;
        std::vector<uint8_t> payload;
        if (args != 5)
            return "erp1 needs RORG PAYLOAD ID STATUS DBM";
        if (!hex_byte(w[1], rorg) || !hex_field(w[2], payload) || !hex_id(w[3], id) || !hex_byte(w[4], status) ||
            !dbm_value(w[5], dbm))
            return "erp1 fields: RORG hex byte, PAYLOAD hex or -, ID 8 hex digits, STATUS hex byte, "
                   "DBM 0 to 255";
        // RORG, four ID bytes and status add 6 to the payload, so at most 65529 payload bytes fit
        // the length field.
        if (payload.size() + 6 > 65535)
            return "erp1 payload too long";
        a.kind = ActionKind::Send;
        a.bytes = erp1_packet(rorg, payload, id, status, dbm);
    } else if (key == "erp2") {
        uint8_t ext = 0, dbm = 0;
        uint32_t id = 0;
        std::vector<uint8_t> payload;
        if (args != 4)
            return "erp2 needs EXTTYPE ID PAYLOAD DBM";
        if (!hex_byte(w[1], ext) || !hex_id(w[2], id) || !hex_field(w[3], payload) || !dbm_value(w[4], dbm))
            return "erp2 fields: EXTTYPE hex byte, ID 8 hex digits, PAYLOAD hex or -, DBM 0 to 255";
        // The 6 here are the 2F byte, the extended type and four ID bytes.
        if (payload.size() + 6 > 65535)
            return "erp2 payload too long";
        a.kind = ActionKind::Send;
        a.bytes = erp2_packet(ext, id, payload, dbm);
    } else if (key == "sleep") {
        if (args != 1 || !number(w[1], 86400000, n))
            return "sleep needs a time in ms";
        a.kind = ActionKind::Sleep;
        a.number = n;
    } else if (key == "wait-query") {
        a.kind = ActionKind::WaitQuery;
        // The default goes in first; number overwrites it only when a valid time-out is given.
        a.number = kWaitQueryMs;
        if (args > 1 || (args == 1 && !number(w[1], 86400000, a.number)))
            return "wait-query takes at most a time-out in ms";
    } else if (key == "answer") {
        if (args != 1 || !parse_answer_mode(w[1], a.mode))
            return "answer needs good, badrc, badlen, badcrc or none";
        a.kind = ActionKind::Answer;
    } else if (key == "hangup") {
        if (args != 1 || !number(w[1], 86400000, n))
            return "hangup needs a time in ms";
        a.kind = ActionKind::Hangup;
        a.number = n;
    } else if (key == "print") {
        a.kind = ActionKind::Print;
        // Taken from the whole line, because the split words have lost the spacing between them.
        a.text = rest_after_word(line);
    } else if (key == "repeat") {
        // A count of 0 is allowed: the player then jumps past the block.
        if (args != 1 || !number(w[1], 0xFFFFFFFFu, n))
            return "repeat needs a count";
        a.kind = ActionKind::Repeat;
        a.number = n;
    } else if (key == "end") {
        if (args != 0)
            return "end takes no arguments";
        a.kind = ActionKind::End;
    } else {
        return "unknown command " + key;
    }
    return {};
}

}  // namespace

// An empty run gives 0.
uint8_t crc8(const uint8_t* bytes, std::size_t count)
{
    uint8_t crc = 0;
    for (std::size_t i = 0; i < count; ++i)
        crc = esp3_crc8(crc, bytes[i]);
    return crc;
}

// Layout: 55, data length high and low, optional length, type, header CRC, data, optional data,
// data CRC. With 33 data bytes and no optional ones the header begins 55 00 21 00 and the packet
// has 7 + 33 = 40 bytes. Callers must keep data within 65535 bytes and opt within 255, since the
// length fields would otherwise be cut.
std::vector<uint8_t> esp3_packet(uint8_t type, const std::vector<uint8_t>& data, const std::vector<uint8_t>& opt)
{
    std::vector<uint8_t> p;
    p.reserve(7 + data.size() + opt.size());
    p.push_back(0x55);
    p.push_back(static_cast<uint8_t>(data.size() >> 8));
    p.push_back(static_cast<uint8_t>(data.size() & 0xFF));
    p.push_back(static_cast<uint8_t>(opt.size()));
    p.push_back(type);
    // Covers the three length bytes and the type but not the leading 55, so those four must
    // already be in place.
    p.push_back(crc8(&p[1], 4));
    p.insert(p.end(), data.begin(), data.end());
    p.insert(p.end(), opt.begin(), opt.end());
    // One CRC spans data and optional data together, starting at index 6, right behind the header
    // CRC.
    p.push_back(crc8(p.data() + 6, data.size() + opt.size()));
    return p;
}

namespace {
// Highest byte first: 0x0180ABCD becomes 01 80 AB CD.
void push_id(std::vector<uint8_t>& v, uint32_t id)
{
    v.push_back(static_cast<uint8_t>(id >> 24));
    v.push_back(static_cast<uint8_t>(id >> 16));
    v.push_back(static_cast<uint8_t>(id >> 8));
    v.push_back(static_cast<uint8_t>(id));
}
}  // namespace

// With a one-byte payload the data has 7 bytes and so has the optional part, which makes a packet
// of 21 bytes.
std::vector<uint8_t> erp1_packet(uint8_t rorg, const std::vector<uint8_t>& payload, uint32_t id, uint8_t status,
                                 uint8_t dbm)
{
    std::vector<uint8_t> data{rorg};
    data.insert(data.end(), payload.begin(), payload.end());
    push_id(data, id);
    data.push_back(status);
    // sub-telegram 1, broadcast destination, signal strength, no security
    const std::vector<uint8_t> opt{0x01, 0xFF, 0xFF, 0xFF, 0xFF, dbm, 0x00};
    return esp3_packet(1, data, opt);
}

// Here the ID comes before the payload and no status byte follows, the reverse of the erp1 order.
// A one-byte payload gives 7 data and 2 optional bytes, 16 in all.
std::vector<uint8_t> erp2_packet(uint8_t extType, uint32_t id, const std::vector<uint8_t>& payload, uint8_t dbm)
{
    // 0x2F: 32-bit originator, no destination, no extended header, extended type follows
    std::vector<uint8_t> data{0x2F, extType};
    push_id(data, id);
    data.insert(data.end(), payload.begin(), payload.end());
    return esp3_packet(10, data, {0x01, dbm});
}

std::vector<uint8_t> version_answer(AnswerMode mode)
{
    // on_query queues nothing for an empty answer, so the query is counted but gets no reply.
    if (mode == AnswerMode::None)
        return {};
    // return code, APP 2.11.1.0, API 2.6.3.0, chip ID, chip version, "TESTAPP" in 16 bytes
    std::vector<uint8_t> data{0x00, 0x02, 0x0B, 0x01, 0x00, 0x02, 0x06, 0x03, 0x00, 0x01, 0x9A,
                              0x0B, 0xC4, 0x45, 0x02, 0x00, 0x00, 'T',  'E',  'S',  'T',  'A',
                              'P',  'P',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // This fault and the short length are put in before packing, so both CRCs fit the changed data
    // and a receiver trips over the intended field alone.
    if (mode == AnswerMode::BadRc)
        data[0] = 0x02;
    if (mode == AnswerMode::BadLen)
        data.resize(5);
    std::vector<uint8_t> p = esp3_packet(2, data, {});
    // Flipping all bits guarantees a value different from the right CRC, while the header CRC
    // stays correct.
    if (mode == AnswerMode::BadCrc)
        p.back() = static_cast<uint8_t>(p.back() ^ 0xFF);
    return p;
}

// Serves both --answer and the script's answer command. Names must match exactly, in lower case,
// and mode is left untouched for an unknown one.
bool parse_answer_mode(const std::string& name, AnswerMode& mode)
{
    static const struct {
        const char* name;
        AnswerMode mode;
    } kModes[] = {{"good", AnswerMode::Good},
                  {"badrc", AnswerMode::BadRc},
                  {"badlen", AnswerMode::BadLen},
                  {"badcrc", AnswerMode::BadCrc},
                  {"none", AnswerMode::None}};
    for (const auto& m : kModes) {
        if (name == m.name) {
            mode = m.mode;
            return true;
        }
    }
    return false;
}

// Links each repeat with its end through a stack of open repeats, so blocks can nest and an end
// closes the innermost one. For repeat, send, end at indexes 0, 1, 2, the repeat gets jump 2 and
// the end gets jump 0.
Parsed parse_script(const std::vector<std::string>& lines)
{
    Parsed result;
    std::vector<std::size_t> open;  // indexes of repeats still waiting for their end
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int lineNo = static_cast<int>(i) + 1;
        std::string line = chomp(lines[i]);
        if (blank_or_comment(line))
            continue;
        Action a;
        a.line = lineNo;
        std::string err = parse_line(line, a);
        if (!err.empty()) {
            result.actions.clear();
            result.error = line_error(lineNo, err);
            return result;
        }
        if (a.kind == ActionKind::Repeat) {
            open.push_back(result.actions.size());
        } else if (a.kind == ActionKind::End) {
            if (open.empty()) {
                result.actions.clear();
                result.error = line_error(lineNo, "end without repeat");
                return result;
            }
            a.jump = open.back();
            // The end is not in the list yet, so the current size is the index it is about to get.
            result.actions[open.back()].jump = result.actions.size();
            open.pop_back();
        }
        result.actions.push_back(std::move(a));
    }
    if (!open.empty()) {
        // The line number must be read before the list is cleared. With several open repeats the
        // innermost is named.
        result.error = line_error(result.actions[open.back()].line, "repeat without end");
        result.actions.clear();
    }
    return result;
}

// Each time is a pause after the previous line's bytes, not an offset from the start, because the
// player begins a sleep only once the send before it is complete.
Parsed parse_replay(const std::vector<std::string>& lines)
{
    Parsed result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int lineNo = static_cast<int>(i) + 1;
        std::string line = chomp(lines[i]);
        if (blank_or_comment(line))
            continue;
        std::vector<std::string> w = split_words(line);
        uint32_t ms = 0;
        Action pause, send;
        pause.kind = ActionKind::Sleep;
        send.kind = ActionKind::Send;
        pause.line = send.line = lineNo;
        // The length is tested first, so a lone "+" is refused. The time goes through number, so
        // "+0x10" means 16 ms.
        if (w[0].size() < 2 || w[0][0] != '+' || !number(w[0].substr(1), 86400000, ms)) {
            result.actions.clear();
            result.error = line_error(lineNo, "replay lines are +MS HEX...");
            return result;
        }
        if (!joined_hex(w, 1, send.bytes)) {
            result.actions.clear();
            result.error = line_error(lineNo, "replay bytes need an even number of hex digits");
            return result;
        }
        pause.number = ms;
        // A line with +0 yields just its send, so the lines "+0 55" and "+5 55" make three
        // actions.
        if (ms > 0)
            result.actions.push_back(std::move(pause));
        result.actions.push_back(std::move(send));
    }
    return result;
}

// The new repeat sits at index 0, the block from 1 on, and the new end at block size + 1. For a
// block of repeat, send, end, the inner jumps 2 and 0 become 3 and 1, and the outer end lands at
// 4.
std::vector<Action> make_flood(uint32_t count, const std::vector<Action>& block)
{
    std::vector<Action> out;
    out.reserve(block.size() + 2);
    Action begin;
    begin.kind = ActionKind::Repeat;
    begin.number = count;
    begin.jump = block.size() + 1;
    out.push_back(begin);
    // Iterates over copies, so shifting the jumps leaves the caller's block unchanged.
    for (Action a : block) {
        // jumps inside the block move by one, past the new repeat
        if (a.kind == ActionKind::Repeat || a.kind == ActionKind::End)
            a.jump += 1;
        out.push_back(std::move(a));
    }
    Action end;
    end.kind = ActionKind::End;
    end.jump = 0;
    out.push_back(end);
    return out;
}

}  // namespace donglesim
