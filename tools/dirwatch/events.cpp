// Counting of inotify event records and the time arithmetic of dirwatch; no I/O here.
#include "tools/dirwatch/dirwatch.h"

#include <climits>
#include <cstring>
#include <limits>

namespace dirwatch {

int32_t scan_events(const uint8_t* buf, std::size_t held, std::size_t& used, bool& oversized)
{
    int32_t events = 0;
    oversized = false;
    std::size_t off = 0;
    while (held - off >= kEventHeader) {
        uint32_t len = 0;
        std::memcpy(&len, buf + off + 12, sizeof len);  // host order, as the kernel writes it
        // Compared by subtraction: 16 + len could wrap a 32-bit size_t.
        if (len > held - off - kEventHeader) {
            oversized = len > kEventBuffer - kEventHeader;
            break;
        }
        off += kEventHeader + len;
        ++events;
    }
    used = off;
    return events;
}

int check_seconds(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value <= INT_MAX)
            value = value * 10 + (*p - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

timespec deadline_after(timespec now, int seconds)
{
    constexpr long long kMax = std::numeric_limits<time_t>::max();
    constexpr long long kMin = std::numeric_limits<time_t>::min();
    long long sec = static_cast<long long>(now.tv_sec) + seconds;
    if (sec > kMax)
        sec = kMax;
    if (sec < kMin)
        sec = kMin;
    now.tv_sec = static_cast<time_t>(sec);
    return now;
}

}  // namespace dirwatch
