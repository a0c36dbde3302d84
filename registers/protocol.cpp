// Request texts and answer parsing of the register table exchange, free of I/O.
#include "registers/registers.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

bool fits(int written, std::size_t size)
{
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

}  // namespace

bool format_write_number(char* buffer, std::size_t size, int32_t value, uint16_t reg)
{
    return fits(std::snprintf(buffer, size, "-w %" PRId32 " -t %d", value, static_cast<int>(reg)), size);
}

bool format_write_string(char* buffer, std::size_t size, const char* text, uint16_t reg)
{
    return fits(std::snprintf(buffer, size, "-w %s -s %d", text, static_cast<int>(reg)), size);
}

bool format_read_number(char* buffer, std::size_t size, uint16_t reg)
{
    return fits(std::snprintf(buffer, size, "-r -t %d", static_cast<int>(reg)), size);
}

bool format_read_string(char* buffer, std::size_t size, uint16_t reg)
{
    return fits(std::snprintf(buffer, size, "-r -s %d", static_cast<int>(reg)), size);
}

// The number starts at the second character: blanks, an optional sign and
// digits; anything else ends it. Values beyond 32 bits are held at the limit.
int32_t parse_number_answer(const char* answer)
{
    if (answer == nullptr || answer[0] == '\0' || answer[1] == '\0')
        return 0;
    const char* p = answer + 1;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int64_t magnitude = 0;
    const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit)
            magnitude = limit;
        ++p;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// The value is the text between the first and the last character, cut to
// width - 1 characters and always terminated.
void parse_string_answer(const char* answer, char* field, uint8_t width)
{
    if (width == 0)
        return;
    std::size_t len = answer == nullptr ? 0 : std::strlen(answer);
    std::size_t valueLen = len < 2 ? 0 : len - 2;
    if (valueLen > static_cast<std::size_t>(width) - 1)
        valueLen = static_cast<std::size_t>(width) - 1;
    if (valueLen > 0)
        std::memcpy(field, answer + 1, valueLen);
    field[valueLen] = '\0';
}

bool regbank_peer_allowed(uid_t peer, uid_t self)
{
    return peer == 0 || peer == self;
}
