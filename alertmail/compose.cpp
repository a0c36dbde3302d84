// Alert mail texts: the facility-name substitution, title and body from their
// templates, and the per-slot enable file.
#include "alertmail/alertmail.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/daemon.h"

namespace {

constexpr int kTemplateLine = 256;  // template lines are read with at most 255 characters

// Length of text cut to at most limit bytes without splitting a UTF-8 character.
std::size_t cut_length(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;  // text[n] continues a character that would be split: drop it whole
    return n;
}

}  // namespace

bool replace_facility(char* text, std::size_t size, const char* marker, const char* name)
{
    if (text == nullptr || size == 0)
        return false;
    std::size_t markerLength = marker != nullptr ? std::strlen(marker) : 0;
    if (markerLength == 0)
        return true;
    if (name == nullptr)
        name = "";
    std::size_t textLength = strnlen(text, size - 1);
    std::string source(text, textLength);
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = source.find(marker, from); at != std::string::npos; at = source.find(marker, from)) {
        // Searching the template, not the result, so a name holding the
        // marker is inserted as it is and never expanded again.
        result.append(source, from, at - from);
        result.append(name);
        from = at + markerLength;
    }
    result.append(source, from, std::string::npos);
    std::size_t length = cut_length(result, size - 1);
    std::memcpy(text, result.data(), length);
    text[length] = '\0';
    return length == result.size();
}

void compose_mail_title(std::FILE* file, const char* name, char* title, std::size_t size)
{
    char line[kTemplateLine];
    if (std::fgets(line, sizeof line, file) == nullptr) {
        copy_text(title, size, kDefaultMailTitle);
        return;
    }
    copy_text(title, size, line);
    if (std::strstr(title, kFacilityMarker) != nullptr)
        replace_facility(title, size, kFacilityMarker, name);
}

void compose_mail_body(std::FILE* file, const char* name, char* body)
{
    // Room for a line that grew past the whole body limit by its names.
    char line[kMailBodyLimit + 2];
    std::size_t bodyLength = std::strlen(body);
    while (std::fgets(line, kTemplateLine, file) != nullptr) {
        if (std::strstr(line, kFacilityMarker) != nullptr &&
            !replace_facility(line, sizeof line, kFacilityMarker, name))
            break;  // longer than the whole body may be
        std::size_t lineLength = std::strlen(line);
        if (bodyLength + lineLength > kMailBodyLimit)
            break;
        std::memcpy(body + bodyLength, line, lineLength + 1);
        bodyLength += lineLength;
    }
}

void parse_enable_line(const char* line, uint8_t values[3])
{
    values[0] = values[1] = values[2] = 0;
    char copy[64];
    copy_text(copy, sizeof copy, line);
    char* save = nullptr;
    int n = 0;
    for (char* f = strtok_r(copy, ",", &save); f != nullptr && n < 3; f = strtok_r(nullptr, ",", &save))
        values[n++] = decimal_low8(f);
}

int32_t parse_delay_text(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = (*p++ == '-');
    // Saturate rather than overflow: a delay of years is as good as "for ever".
    int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value < INT32_MAX)
            value = value * 10 + (*p - '0');
        ++p;
    }
    if (value > INT32_MAX)
        value = INT32_MAX;
    return static_cast<int32_t>(negative ? -value : value);
}

uint8_t alert_mail_enabled(uint8_t kind, uint8_t slot)
{
    if (kind < 1 || kind > 3 || slot >= 16)
        return 0;
    std::string path = slot_path(slot, "AlertMailMng.txt");
    ConfigFile file(path);
    if (!file) {
        std::printf("Cannot find mail title file(%s)\n", path.c_str());
        return 0;
    }
    char line[16];
    uint8_t values[3] = {0, 0, 0};
    if (std::fgets(line, sizeof line, file.get()) != nullptr)
        parse_enable_line(line, values);
    return values[kind - 1];
}
