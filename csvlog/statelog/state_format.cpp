// Pure formatting of the state log: its header, its records, the backup name
// and the measurement file values.
#include "csvlog/statelog/statelog.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "daemon/daemon.h"

// Builds the text of the state log and of the measurement files, and does no file I/O itself. A
// telegram's values become one CSV line, while its sample nibbles are merged into a slot's five
// lamp values. For that second path the caller passes the old file text through parse_meas_text,
// next_meas_values and format_meas_text in turn, then writes the result back. The functions share
// no mutable state, so threads working on different slots need no common lock here.
std::string state_log_header_text()
{
    static const char* const kTitles[11] = {"Time stump",          "Originator ID",
                                            "Received data",       "RSSI",
                                            "Battery level",       "Status",
                                            "Lighting state(1st)", "Lighting state(2nd)",
                                            "Lighting state(3rd)", "Lighting state(4th)",
                                            "Lighting state(5th)"};
    std::string text = "\xEF\xBB\xBF";
    for (int i = 0; i < 11; ++i)
        text += std::string("\"") + kTitles[i] + (i < 10 ? "\"," : "\"\n");
    return text;
}

std::string format_state_record(const std::tm& now, uint32_t orgID, const uint8_t* payload, uint8_t length, uint8_t dbm,
                                uint8_t battery, uint8_t status, const uint8_t lamps[5])
{
    char head[96];
    std::snprintf(head, sizeof head, "\"%04d/%02d/%02d %02d:%02d:%02d\",\"%08" PRIX32 "\",\"", now.tm_year + 1900,
                  now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, orgID);
    // The payload can be up to 255 bytes, or 510 hex digits, so it grows in the string and not in
    // a fixed buffer.
    std::string record = head;
    for (int i = 0; i < length; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", payload[i]);
        record += hex;
    }
    char tail[96];
    // The minus sign is literal text: dbm holds the magnitude, so 70 is written as -70.
    std::snprintf(tail, sizeof tail, "\",-%d,%d,%d,%d,%d,%d,%d,%d\n", dbm, battery, status, lamps[0], lamps[1],
                  lamps[2], lamps[3], lamps[4]);
    return record + tail;
}

std::string state_log_backup_name(const std::tm& previous, int sequence)
{
    char date[40];
    // Adding 100 before the second remainder keeps the year at two digits even for a negative
    // tm_year: 125 gives 25, -1 gives 99.
    std::snprintf(date, sizeof date, "%02d%02d%02d", ((previous.tm_year % 100) + 100) % 100, previous.tm_mon + 1,
                  previous.tm_mday);
    char name[80];
    if (sequence <= 1)
        std::snprintf(name, sizeof name, "%s_%s.csv", "StateLog", date);
    else
        std::snprintf(name, sizeof name, "%s_%s-%d.csv", "StateLog", date, sequence);
    return name;
}

MeasValues parse_meas_text(const std::string& text)
{
    MeasValues values{};
    std::size_t pos = 0;
    // Lines missing from a short or empty text leave their values at 0; anything after the fifth
    // line is ignored.
    for (int i = 0; i < 5 && pos < text.size(); ++i) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        values[i] = decimal_low8(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
    }
    return values;
}

MeasValues next_meas_values(const MeasValues& previous, const uint8_t* payload, uint8_t length)
{
    // Only bytes the telegram carried are read.
    auto byte = [&](int i) -> int { return i < length ? payload[i] : -1; };
    if (length == 0)
        return previous;
    uint8_t header = payload[0];
    int group = header & 0x07;
    int region = (header >> 5) & 0x03;
    // update_meas_file skips reading the old file on this same condition, so the two tests must
    // stay in step.
    if (group > 4) {
        // Direct mode: one sample per lamp in bytes 1 to 3, all five rewritten.
        MeasValues direct{};
        if (byte(1) >= 0) {
            direct[0] = static_cast<uint8_t>(byte(1) >> 4);
            direct[1] = static_cast<uint8_t>(byte(1) & 0x0F);
        }
        if (byte(2) >= 0) {
            direct[2] = static_cast<uint8_t>(byte(2) >> 4);
            direct[3] = static_cast<uint8_t>(byte(2) & 0x0F);
        }
        if (byte(3) >= 0)
            direct[4] = static_cast<uint8_t>(byte(3) >> 4);
        return direct;
    }
    // Sampling mode: the 13th of a lamp's 25 samples, byte 7 high nibble for
    // the telegram's first lamp and byte 19 low nibble for its second.
    MeasValues values = previous;
    // Here a group covers two lamps: group 1 sets values 2 and 3. Group 2 sets only value 4, as
    // index 5 would be past the end.
    if (region == 0 && group <= 2) {
        if (byte(7) >= 0)
            values[2 * static_cast<size_t>(group)] = static_cast<uint8_t>(byte(7) >> 4);
        if (group <= 1 && byte(19) >= 0)
            values[2 * group + 1] = static_cast<uint8_t>(byte(19) & 0x0F);
    } else if (region == 1 || region == 2) {
        // The group is the lamp index itself, at most 4 because larger ones returned above. Region
        // 3 changes nothing.
        if (byte(7) >= 0)
            values[group] = static_cast<uint8_t>(byte(7) >> 4);
    }
    return values;
}

std::string format_meas_text(const MeasValues& values)
{
    std::string text;
    for (uint8_t v : values)
        text += std::to_string(v) + "\n";
    return text;
}
