// Fuzz target: the alert mail templates (title and body with the facility
// name put in) and the first line of AlertMailMng.txt.
//
// Input: a mode byte (bits 0-6: size of the caller's title buffer, 1..128;
// bit 7: compose the body instead of the title), the facility name (a
// random-length string of at most 300 bytes), then the template file's text.
// The same text is taken as an enable line and, cut at its first zero byte,
// is put through the marker replacement on its own.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

#include "alertmail/alertmail.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const std::string name = in.ConsumeRandomLengthString(300);
    const std::vector<uint8_t> text = in.ConsumeRemainingBytes<uint8_t>();

    if (std::FILE* file = tw_fuzz::memory_file(text.data(), text.size())) {
        if ((mode & 0x80) != 0) {
            // Exactly the room the contract promises, zeroed.
            std::vector<char> body(kMailBodyLimit + 1, '\0');
            compose_mail_body(file, name.c_str(), body.data());
            if (std::strlen(body.data()) > kMailBodyLimit)
                __builtin_trap();
        } else {
            std::vector<char> title(static_cast<size_t>(mode & 0x7F) + 1, 'x');
            compose_mail_title(file, name.c_str(), title.data(), title.size());
            if (std::memchr(title.data(), '\0', title.size()) == nullptr)
                __builtin_trap();
        }
        std::fclose(file);
    }

    std::string line(text.begin(), text.end());
    uint8_t values[3];
    parse_enable_line(line.c_str(), values);

    // The replacement in a buffer of the text's own size plus some room.
    std::vector<char> buffer(std::strlen(line.c_str()) + 1 + (mode & 0x3F));
    std::memcpy(buffer.data(), line.c_str(), std::strlen(line.c_str()) + 1);
    replace_facility(buffer.data(), buffer.size(), kFacilityMarker, name.c_str());
    if (std::memchr(buffer.data(), '\0', buffer.size()) == nullptr)
        __builtin_trap();
    return 0;
}
