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

// Walks the records in the first `held` bytes of buf and returns the number of
// complete ones; `used` is the bytes they take (the rest is an incomplete
// record), `oversized` tells that this rest could never fit the buffer.
// (Plain out-parameters: the reader keeps them in static storage, so no stack
// frame of a thread that is cancelled holds objects the sanitizers track.)
int32_t scan_events(const uint8_t* buf, std::size_t held, std::size_t& used, bool& oversized);

// The check time as atoi reads it (blanks, sign, leading digits), held
// within the range of int instead of overflowing.
int check_seconds(const char* text);

// now + seconds on the whole-second part, held within the range of time_t.
timespec deadline_after(timespec now, int seconds);

}  // namespace dirwatch
