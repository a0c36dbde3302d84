// esp3dump's command line: options to settings, and the usage text.
#include "tools/esp3dump/esp3dump.h"

#include <utility>

namespace esp3dump {

// Turns the argument list into an Options and holds the usage text. parse_options walks the
// arguments once, storing each number, ID or threshold list after whole_number, sender_id or
// thresholds has accepted it. Combinations are checked only after the walk, so --root may come
// before --slot. The helpers write their result only on success, but parse_options may leave
// earlier options stored when it returns false with the reason in error. Ranges and defaults named
// in the usage text are repeated in the code below and have to be changed together.
const char* const kUsage =
    "usage: esp3dump [options] INPUT\n"
    "Shows every ESP3 packet the dongle sends, decoded as the daemon Tidewarden decodes it.\n"
    "INPUT is a serial device (the daemon must not be running on it), a file of raw bytes,\n"
    "of hex text or a capture made with --record, or - for standard input.\n"
    "  --json              one JSON object per packet and line, a final one with the counts\n"
    "  --quiet             no packet lines; only statistics and counts\n"
    "  --id ID             only the telegrams of this sender (up to 8 hex digits)\n"
    "  --stats             per sender at the end: telegrams, dBm and intervals min/mean/max\n"
    "  --every N           the statistics every N seconds as well (implies --stats)\n"
    "  --record FILE       write the bytes read with their times, as donglesim --replay plays them\n"
    "  --query             send the version query once and show the answer (the only write)\n"
    "  --format F          the input's format: auto (default), raw, hex or capture\n"
    "  --thresh A,B,C,D,E  lamp thresholds of lamps 1st..5th (default 6,0,0,0,0)\n"
    "  --slot N            thresholds from SamplingThresh.txt of slot N (0..15, directory N+1)\n"
    "  --root DIR          root of the configuration for --slot (default $TIDEWARDEN_ROOT)\n"
    "  -h, --help          this text\n"
    "Exit codes: 0 done, 1 usage, 2 input cannot be opened or read, 3 device busy,\n"
    "4 not a terminal, 5 record file cannot be written, 6 version query failed,\n"
    "7 the device failed or hung up.\n";

namespace {

// Takes decimal digits only, so a sign, a blank or an empty text fails; leading zeros pass within
// the ten characters.
bool whole_number(const std::string& text, uint32_t min, uint32_t max, uint32_t& out)
{
    // Ten digits are enough for the largest uint32_t, 4294967295, and even 9999999999 fits the
    // 64-bit sum, so the loop cannot overflow before the range check.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value < min || value > max)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Hexadecimal in either case, with or without 0x; text is a copy because the prefix is cut off it.
// 0x1A2b grows digit by digit through 1, 1A and 1A2 to 1A2B.
bool sender_id(std::string text, uint32_t& out)
{
    // The size test leaves a bare 0x whole, and its x then fails as a digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = text.substr(2);
    // Eight digits of four bits fill the 32 bits exactly; a ninth would shift the first one out.
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    out = value;
    return true;
}

// One to five thresholds 0..255; the lamps not named keep the defaults.
bool thresholds(const std::string& text, std::array<uint8_t, 5>& out)
{
    // Filled apart from out, which so stays as it was when a later field is bad. The text 3,7
    // gives 3,7,0,0,0.
    std::array<uint8_t, 5> values{6, 0, 0, 0, 0};
    size_t start = 0;
    for (int n = 0;; ++n) {
        size_t comma = text.find(',', start);
        std::string field = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint32_t v = 0;
        // The test of n comes first and rejects a sixth field before values is indexed. An empty
        // field, as in 3,,7 or after a trailing comma, fails in whole_number.
        if (n >= 5 || !whole_number(field, 0, 255, v))
            return false;
        values[static_cast<size_t>(n)] = static_cast<uint8_t>(v);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    out = values;
    return true;
}

}  // namespace

bool parse_options(const std::vector<std::string>& args, Options& o, std::string& error)
{
    std::vector<std::string> inputs;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string inlineValue;
        bool hasInline = false;
        // Only the first = splits, so --record=a=b names the file a=b. An argument with a single
        // dash is not split.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            inlineValue = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            hasInline = true;
        }
        // Takes the value from behind the = or else from the next argument, which it consumes by
        // moving i on. That argument is taken as it stands, even with a leading dash. Call it once
        // per option, as a second call would consume another argument.
        auto value = [&](std::string& out) {
            if (hasInline) {
                out = inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // The table holds addresses inside o, so a new switch without a value needs only a row
        // here.
        const std::pair<const char*, bool*> flags[] = {{"-h", &o.help},       {"--help", &o.help},
                                                       {"--json", &o.json},   {"--quiet", &o.quiet},
                                                       {"--stats", &o.stats}, {"--query", &o.query}};
        bool* flag = nullptr;
        for (const auto& [name, target] : flags)
            if (a == name)
                flag = target;
        std::string v;
        uint32_t n = 0;
        if (flag != nullptr) {
            if (hasInline) {
                error = "option " + a + " takes no value";
                return false;
            }
            *flag = true;
        } else if (a == "--every") {
            if (!value(v))
                return false;
            if (!whole_number(v, 1, 86400, o.everySeconds)) {
                error = "--every needs seconds, 1 to 86400";
                return false;
            }
            o.stats = true;
        } else if (a == "--id") {
            if (!value(v))
                return false;
            if (!sender_id(v, o.id)) {
                error = "--id needs a sender ID of up to 8 hex digits, not " + v;
                return false;
            }
            // 0 is an ID that can be asked for, so the filter needs a flag of its own.
            o.hasId = true;
        } else if (a == "--record") {
            if (!value(o.record))
                return false;
            // Catches --record= with nothing behind it, where value succeeds with an empty text.
            if (o.record.empty()) {
                error = "--record needs a file name";
                return false;
            }
        } else if (a == "--format") {
            if (!value(v))
                return false;
            if (v == "auto")
                o.format = Format::Auto;
            else if (v == "raw")
                o.format = Format::Raw;
            else if (v == "hex")
                o.format = Format::Hex;
            else if (v == "capture")
                o.format = Format::Capture;
            else {
                error = "--format needs auto, raw, hex or capture, not " + v;
                return false;
            }
        } else if (a == "--thresh") {
            if (!value(v))
                return false;
            if (!thresholds(v, o.thresh)) {
                error = "--thresh needs one to five numbers 0..255 separated by commas, not " + v;
                return false;
            }
            // Kept apart from the values, because the defaults can also be given explicitly and
            // must still clash with --slot.
            o.hasThresh = true;
        } else if (a == "--slot") {
            if (!value(v))
                return false;
            if (!whole_number(v, 0, 15, n)) {
                error = "--slot needs a slot number 0..15 (its files are in directory slot+1), not " + v;
                return false;
            }
            o.slot = static_cast<int>(n);
        } else if (a == "--root") {
            if (!value(o.root))
                return false;
            o.hasRoot = true;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else {
            // A lone - also ends up here, being too short for the option test above.
            inputs.push_back(a);
        }
    }
    // Help needs no input and overlooks clashing options, but a bad option anywhere in the list
    // has already returned false.
    if (o.help)
        return true;
    // A slot below 0 means that --slot was not given, since whole_number admits only 0 to 15
    // there.
    if (o.hasThresh && o.slot >= 0) {
        error = "--thresh and --slot cannot be used together";
        return false;
    }
    if (o.hasRoot && o.slot < 0) {
        error = "--root is only used with --slot";
        return false;
    }
    if (inputs.size() != 1) {
        error = inputs.empty() ? "no input given" : "only one input can be read, not " + std::to_string(inputs.size());
        return false;
    }
    o.input = inputs[0];
    return true;
}

}  // namespace esp3dump
