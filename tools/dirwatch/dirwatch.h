// dirwatch's pure parts: counting inotify event records in a buffer, the
// check time argument and the deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace dirwatch {

// Size of one event record's fixed part: watch, mask, cookie, name length.
inline constexpr std::size_t kEventHeader = 16;
// The reader's buffer.
inline constexpr std::size_t kEventBuffer = 65536;

struct EventScan {
    int32_t events = 0;     // complete records in the bytes
    std::size_t used = 0;   // bytes they take; the rest is an incomplete record
    bool oversized = false; // the incomplete record could never fit the buffer
};

// Walks the records in the first `held` bytes of buf.
EventScan scan_events(const uint8_t* buf, std::size_t held);

// The check time as atoi reads it (blanks, sign, leading digits), held
// within the range of int instead of overflowing.
int check_seconds(const char* text);

// now + seconds on the whole-second part, held within the range of time_t.
timespec deadline_after(timespec now, int seconds);

}  // namespace dirwatch
