// Fuzz target: esp3dump's reader of hex and capture text, as a pipe brings it.
//
// Input: a control byte (bit 0: capture, else hex text; the rest: the size of
// the pieces the text comes in, 1..128), then the text. The reads handed on
// must not depend on the pieces: the same text in one piece gives the same
// bytes, times and verdict. Hex is handed on in pieces of at most 256 bytes,
// and capture times never go back.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/esp3dump/esp3dump.h"

namespace {

struct Result {
    std::vector<uint8_t> bytes;
    std::vector<int64_t> times;  // one per read
    bool ok = false;
    std::string error;
};

Result read_text(esp3dump::Format format, const char* text, std::size_t size, std::size_t piece)
{
    Result r;
    esp3dump::TextReader reader(format);
    int64_t lastTime = 0;
    const esp3dump::TextReader::Sink sink = [&](const uint8_t* bytes, int count, int64_t timeMs) {
        if (count < 0 || (format == esp3dump::Format::Hex && (count == 0 || count > kPacketBufferSize)))
            __builtin_trap();  // a read of no bytes or more than a raw file's read
        if (format == esp3dump::Format::Capture && timeMs < lastTime)
            __builtin_trap();  // time went back
        if (format == esp3dump::Format::Hex && timeMs != -1)
            __builtin_trap();
        lastTime = timeMs;
        r.bytes.insert(r.bytes.end(), bytes, bytes + count);
        r.times.push_back(timeMs);
        return true;
    };
    r.ok = true;
    for (std::size_t at = 0; at < size && r.ok; at += piece) {
        r.ok = reader.feed(text + at, std::min(piece, size - at), sink, r.error);
        // A pipe that pauses: what has come is handed on.
        if (r.ok && !reader.flush(sink))
            __builtin_trap();
    }
    if (r.ok)
        r.ok = reader.finish(sink, r.error);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const auto format = (data[0] & 1) != 0 ? esp3dump::Format::Capture : esp3dump::Format::Hex;
    const std::size_t piece = 1 + (data[0] >> 1);
    const char* text = reinterpret_cast<const char*>(data + 1);
    const Result pieces = read_text(format, text, size - 1, piece);
    const Result whole = read_text(format, text, size - 1, size);
    if (pieces.ok != whole.ok || pieces.error != whole.error)
        __builtin_trap();  // the pieces changed the verdict
    // Before a damaged line each flush hands on what had come: only a whole
    // reading is compared byte for byte.
    if (pieces.ok &&
        (pieces.bytes != whole.bytes || (format == esp3dump::Format::Capture && pieces.times != whole.times)))
        __builtin_trap();  // the pieces changed what was read
    return 0;
}
