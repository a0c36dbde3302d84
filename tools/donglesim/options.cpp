// The simulator's command line: options to settings, and the usage text.
#include "tools/donglesim/donglesim.h"

namespace donglesim {

// Walks the arguments once from left to right and writes each setting straight into the caller's
// Options, stopping at the first fault with a message. Numbers pass through whole_number and mode
// names through parse_answer_mode; file names are stored without being opened. A repeated option
// overwrites its earlier value, and after a failure the settings read so far remain in place.
const char* const kUsage =
    "usage: donglesim [--answer good|badrc|badlen|badcrc|none] [--link PATH]\n"
    "                 [--script FILE] [--replay FILE] [--flood COUNT TEMPLATE-FILE]\n"
    "                 [--rate N] [--baud N] [--times FILE] [--exit-after-script] [-h|--help]\n"
    "Script lines: send HEX... | split N HEX... | packet TYPE DATA OPT |\n"
    "  erp1 RORG PAYLOAD ID STATUS DBM | erp2 EXTTYPE ID PAYLOAD DBM | sleep MS |\n"
    "  wait-query [MS] | answer MODE | hangup MS | print TEXT | repeat COUNT ... end\n"
    "Replay lines: +MS HEX...\n";

namespace {
bool whole_number(const std::string& text, uint32_t max, uint32_t& out)
{
    // Ten digits are enough for 4294967295, and the largest ten-digit value, 9999999999, still
    // fits in 64 bits, so the sum below cannot overflow before it is compared with max.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > max)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}
}  // namespace

bool parse_options(const std::vector<std::string>& args, Options& o, std::string& error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i onto the value, so the loop's own ++i then lands on the next option. The value
        // is taken as it stands, even when it begins with dashes.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--answer") {
            if (!value(v))
                return false;
            if (!parse_answer_mode(v, o.answer)) {
                error = "unknown answer mode " + v;
                return false;
            }
        } else if (a == "--link") {
            if (!value(o.link))
                return false;
        } else if (a == "--script") {
            if (!value(o.script))
                return false;
        } else if (a == "--replay") {
            if (!value(o.replay))
                return false;
        } else if (a == "--times") {
            if (!value(o.timesFile))
                return false;
        } else if (a == "--exit-after-script") {
            o.exitAfterScript = true;
        } else if (a == "--rate") {
            if (!value(v))
                return false;
            if (!whole_number(v, 1000000, o.rate)) {
                error = "--rate needs telegrams per second, 0 to 1000000";
                return false;
            }
        } else if (a == "--baud") {
            if (!value(v))
                return false;
            if (!whole_number(v, 10000000, o.baud)) {
                error = "--baud needs a bit rate, 0 to 10000000";
                return false;
            }
        } else if (a == "--flood") {
            if (!value(v))
                return false;
            // This option takes two values: in "--flood 100 t.txt" the first call of value yields
            // 100, the second t.txt.
            if (!whole_number(v, 0xFFFFFFFFu, o.floodCount)) {
                error = "--flood needs a count and a template file";
                return false;
            }
            if (!value(o.floodFile))
                return false;
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

}  // namespace donglesim
