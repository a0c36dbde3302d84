// Per-sender statistics of esp3dump: how often and how strong each sender is
// heard, so that a weak or silent sensor shows at once.
#include "tools/esp3dump/esp3dump.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace esp3dump {

// Gathers minimum, maximum, sum and count per sender and prints them as a table or as JSON lines.
// Stats::add takes one telegram at a time and keeps no list of them; stats_text and stats_json
// work out the means when called, so they can be called again while telegrams still come in.
// Strength and time are counted apart: a strength byte of 255 or a negative time is left out, but
// the telegram itself still counts.
void Stats::add(uint32_t id, int32_t dbmByte, double time)
{
    SenderStats& s = senders_[id];
    s.id = id;
    ++s.telegrams;
    if (dbmByte != 255) {
        // The byte is the strength without its sign: 60 and 80 become -60 and -80, so dbmMin is
        // the weaker one, -80, and the mean is -70.
        const int32_t dbm = -dbmByte;
        s.dbmMin = s.dbmCount == 0 ? dbm : std::min(s.dbmMin, dbm);
        s.dbmMax = s.dbmCount == 0 ? dbm : std::max(s.dbmMax, dbm);
        s.dbmSum += dbm;
        ++s.dbmCount;
    }
    if (time < 0)
        return;
    // The first timed telegram only sets the start: times 10, 12 and 17 give the intervals 2 and
    // 5, one fewer than the telegrams.
    if (s.timed) {
        const double interval = time - s.last;
        s.intervalMin = s.intervals == 0 ? interval : std::min(s.intervalMin, interval);
        s.intervalMax = s.intervals == 0 ? interval : std::max(s.intervalMax, interval);
        s.intervalSum += interval;
        ++s.intervals;
    } else {
        s.first = time;
        s.timed = true;
    }
    s.last = time;
}

std::string stats_text(const Stats& stats, double now)
{
    if (stats.senders().empty())
        return "no telegrams heard\n";
    // The heading matches the widths printed below: 8 for the ID, 11 for the count, 23 for dBm, 34
    // for the intervals and 11 for the silence. The dashes use the same widths.
    std::string out = "sender    telegrams  dBm min   mean    max  interval s min     mean      max   silent s\n";
    char line[200];
    for (const auto& [id, s] : stats.senders()) {
        char dbm[40];
        if (s.dbmCount > 0)
            std::snprintf(dbm, sizeof dbm, "%9" PRId32 " %6.1f %6" PRId32, s.dbmMin,
                          static_cast<double>(s.dbmSum) / static_cast<double>(s.dbmCount), s.dbmMax);
        else
            std::snprintf(dbm, sizeof dbm, "%9s %6s %6s", "-", "-", "-");
        char interval[60];
        if (s.intervals > 0)
            std::snprintf(interval, sizeof interval, "%16.3f %8.3f %8.3f", s.intervalMin,
                          s.intervalSum / static_cast<double>(s.intervals), s.intervalMax);
        else
            std::snprintf(interval, sizeof interval, "%16s %8s %8s", "-", "-", "-");
        char silent[20] = "          -";  // %11s
        // A negative now means that there is no time to measure against; a now before the last
        // telegram shows as 0.
        if (s.timed && now >= 0)
            std::snprintf(silent, sizeof silent, "%11.3f", std::max(0.0, now - s.last));
        std::snprintf(line, sizeof line, "%08" PRIX32 " %10" PRId64 "%s%s%s\n", id, s.telegrams, dbm, interval, silent);
        out += line;
    }
    return out;
}

std::string stats_json(const Stats& stats, double now)
{
    // Without senders the result stays empty, unlike the table, which says so in words.
    std::string out;
    char part[120];
    for (const auto& [id, s] : stats.senders()) {
        std::snprintf(part, sizeof part, "{\"record\":\"stats\",\"id\":\"%08" PRIX32 "\",\"telegrams\":%" PRId64, id,
                      s.telegrams);
        out += part;
        // Values that do not exist are left out of the object, which also keeps the means from
        // dividing by zero.
        if (s.dbmCount > 0) {
            std::snprintf(part, sizeof part, ",\"dbm_min\":%" PRId32 ",\"dbm_mean\":%.1f,\"dbm_max\":%" PRId32,
                          s.dbmMin, static_cast<double>(s.dbmSum) / static_cast<double>(s.dbmCount), s.dbmMax);
            out += part;
        }
        if (s.intervals > 0) {
            std::snprintf(part, sizeof part, ",\"interval_min\":%.3f,\"interval_mean\":%.3f,\"interval_max\":%.3f",
                          s.intervalMin, s.intervalSum / static_cast<double>(s.intervals), s.intervalMax);
            out += part;
        }
        if (s.timed && now >= 0) {
            std::snprintf(part, sizeof part, ",\"silent\":%.3f", std::max(0.0, now - s.last));
            out += part;
        }
        out += "}\n";
    }
    return out;
}

}  // namespace esp3dump
