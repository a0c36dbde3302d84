// What esp3dump says about one packet: the daemon's CRC test, classification,
// teach-in decoding and lamp sample decoding applied to it, as a text line or
// a JSON object.
#include "tools/esp3dump/esp3dump.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace esp3dump {

namespace {

constexpr int kDirectMode = 5;

// The attribute lets the compiler check the arguments against the format string. It stands on a
// separate declaration because GCC does not accept it there on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // vsnprintf cuts the result at 255 characters. Text of open length, such as byte lists and
    // version strings, is therefore joined on outside of format.
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// The gap goes between bytes only: 0x55 0x00 with " " gives "55 00", and a count of 0 gives an
// empty string.
std::string hex_bytes(const uint8_t* bytes, size_t count, const char* gap)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += gap;
        text += format("%02X", bytes[i]);
    }
    return text;
}

// Indexed from 0 by firstLamp + i, so a sampling layout must stay within five lamps.
const char* kLampNames[5] = {"1st", "2nd", "3rd", "4th", "5th"};

// The lamp sensor part of a data telegram, the way the daemon's evaluation
// takes it: the sampling header, then the layout's decoding or why none.
void decode_lamps(const uint8_t* payload, int length, const std::array<uint8_t, 5>& thresh,
                  std::array<uint8_t, 5>& memory, Described& d)
{
    d.payloadLength = length;
    d.thresh = thresh;
    // Without the header byte there is nothing to decode; the lamps reported are those remembered
    // from earlier packets.
    if (length < 1) {
        d.layout = Layout::Short;
        d.needed = 1;
        d.lamps = memory;
        return;
    }
    // The header byte packs four fields. 0x2B, binary 0010 1011, holds eval 0 in the top bit,
    // region 1, battery 1 and group 3 in the low three bits.
    d.sampling = payload[0];
    const int rcvRegion = (d.sampling >> 5) & 0x03;
    const int lampGroup = d.sampling & 0x07;
    d.needed = payload_bytes_needed(rcvRegion, lampGroup);
    // A need of 0 stands for a region and group without a layout. It has to be tested before the
    // length, because no length is below 0 and the packet would pass on to the decoders.
    if (d.needed == 0) {
        d.layout = Layout::Rejected;
    } else if (length < d.needed) {
        d.layout = Layout::Short;
    } else if (lampGroup == kDirectMode) {
        d.layout = Layout::Direct;
        // A local array in the type that decode_direct_with fills; the results are then copied to
        // the plain bytes in memory.
        AtomicByte states[5];
        decode_direct_with(payload, length, states, thresh.data());
        for (size_t i = 0; i < 5; ++i) {
            memory[i] = states[i].load();
            // Two samples share a byte, the high half first: lamps 0 and 1 come from payload[1], 2
            // and 3 from payload[2], and lamp 4 from the high half of payload[3].
            const uint8_t byte = payload[1 + i / 2];
            d.samples[i] = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
        }
    } else if (sample_words(payload, length, rcvRegion, lampGroup, thresh.data(), d.words)) {
        d.layout = Layout::Sampling;
        for (int i = 0; i < d.words.lamps; ++i) {
            // The old state goes into the classification and the new one replaces it. Lamps
            // outside this group keep what earlier packets gave them.
            uint8_t& lamp = memory[static_cast<size_t>(d.words.firstLamp) + static_cast<size_t>(i)];
            lamp = classify_sample_word(d.words.word[i], lamp);
        }
    }
    d.lamps = memory;
}

}  // namespace

// The result depends on earlier calls: lamps_ keeps five lamp states per sender ID, so packets
// must be described in the order they arrived. expectVersion tells whether a response is to be
// read as a version answer.
Described Decoder::describe(const Frame& frame, const std::array<uint8_t, 5>& thresh, bool expectVersion)
{
    Described d;
    // A zeroed copy of what was assembled, as the daemon takes it: nothing
    // below reads outside these bytes, and bytes that did not arrive read as 0.
    uint8_t buffer[kPacketBufferSize] = {};
    // The clamp keeps memcpy inside buffer for a negative or too large count.
    const int available = std::clamp(frame.available, 0, kPacketBufferSize);
    std::memcpy(buffer, frame.bytes, static_cast<size_t>(available));
    d.type = buffer[4];
    // The length is sent high byte first: 0x01 0x02 means 258.
    d.dataLength = buffer[1] << 8 | buffer[2];
    d.optionalLength = buffer[3];
    // Leaves before the data CRC, whose place in the packet depends on the lengths in this damaged
    // header. The six header bytes are kept for the output.
    if (frame.headerError) {
        d.kind = Kind::HeaderError;
        d.crc = Esp3Crc::header;
        d.header.assign(buffer, buffer + 6);
        return d;
    }
    d.crc = esp3_crc_result(buffer);
    // Nothing of a damaged packet is classified, so it cannot change the remembered lamp states.
    // Type and lengths are already set and can still be shown.
    if (d.crc != Esp3Crc::ok) {
        d.kind = Kind::Damaged;
        return d;
    }
    if (d.type == kPacketResponse && expectVersion) {
        d.versionAnswer = true;
        // An empty string means the answer was accepted, and only then is the identity decoded. A
        // refusal loses its trailing newline, since packet_text adds its own and packet_json would
        // escape it.
        d.versionRefusal = check_version_packet(buffer);
        if (!d.versionRefusal.empty() && d.versionRefusal.back() == '\n')
            d.versionRefusal.pop_back();
        else if (d.versionRefusal.empty())
            d.identity = decode_identity(buffer);
    }
    if (d.type != kPacketRadioErp1 && d.type != kPacketRadioErp2)
        return d;

    d.radio = true;
    d.erp2 = d.type == kPacketRadioErp2;
    // Stands unless the classification below finds a teach-in or a data telegram.
    d.kind = Kind::Other;
    d.rorg = buffer[6];
    RadioSender sender;
    // If no sender can be read, hasId, id and dbm keep their initial values.
    if (radio_sender(buffer, available, sender)) {
        d.hasId = sender.hasId;
        d.id = sender.id;
        d.dbm = sender.dbm;
    }
    const RadioTelegram t = classify_radio_telegram(buffer, available);
    if (t.kind == TelegramKind::TeachIn) {
        d.kind = Kind::TeachIn;
        if (t.erp2) {
            // The daemon prints ERP2 teach-ins only, from the byte behind the ID.
            d.teachInShown = true;
            // Bytes that did not arrive show as 0 here, thanks to the zeroed buffer.
            std::memcpy(d.teachIn.data(), buffer + 12, d.teachIn.size());
            d.channel = decode_gp_teach_in(buffer + 12);
        }
    } else if (t.kind == TelegramKind::Data) {
        d.kind = Kind::Data;
        std::vector<uint8_t> payload;
        const int length = copy_payload(buffer, available, t.payloadStart, t.dataLength, payload);
        // A reference into the map, so decode_lamps updates the stored states directly.
        // try_emplace sets five kNoState only for an ID not seen before and leaves a known
        // sender's states alone.
        std::array<uint8_t, 5>& memory =
            lamps_.try_emplace(d.id, std::array<uint8_t, 5>{kNoState, kNoState, kNoState, kNoState, kNoState})
                .first->second;
        decode_lamps(payload.data(), length, thresh, memory, d);
    }
    return d;
}

const char* lamp_text(uint8_t state)
{
    switch (state) {
    case kLampOff: return "off";
    case kLampOn: return "on";
    case kLampSlow: return "slow";
    case kLampFast: return "fast";
    default: return "--";
    }
}

// The type number matters only for Kind::Packet. Radio types need no case of their own, because
// describe gives intact radio packets another kind.
const char* kind_name(Kind kind, int type)
{
    switch (kind) {
    case Kind::Data: return "data";
    case Kind::TeachIn: return "teach-in";
    case Kind::Other: return "other";
    case Kind::Damaged: return "damaged";
    case Kind::HeaderError: return "header-error";
    case Kind::Packet: break;
    }
    switch (type) {
    case 2: return "response";
    case 3: return "radio-sub-tel";
    case 4: return "event";
    case 5: return "common-command";
    case 6: return "smart-ack-command";
    case 7: return "remote-man-command";
    case 9: return "radio-message";
    case 16: return "radio-802-15-4";
    case 17: return "command-2-4";
    default: return "unknown";
    }
}

// when is put in front as it stands. The result ends with a newline on every path, and an accepted
// version answer adds indented lines below the first.
std::string packet_text(const std::string& when, const Described& d)
{
    if (d.kind == Kind::HeaderError)
        return when + " header crc error: " + hex_bytes(d.header.data(), d.header.size(), " ") +
               ", sync byte dropped\n";
    std::string line = when + format(" type %d", d.type);
    if (d.kind == Kind::Damaged)
        return line + format(" data crc error, %d+%d bytes, dropped\n", d.dataLength, d.optionalLength);
    if (!d.radio) {
        line += format(" %s, %d+%d bytes", kind_name(d.kind, d.type), d.dataLength, d.optionalLength);
        if (d.versionAnswer && !d.versionRefusal.empty())
            line += ", version answer refused: " + d.versionRefusal;
        line += "\n";
        if (d.versionAnswer && d.versionRefusal.empty())
            for (const std::string& l : d.identity.lines)
                line += "  " + l + "\n";
        return line;
    }
    line += d.erp2 ? " ERP2" : " ERP1";
    // Eight dashes take the place of the eight hex digits, so the columns stay aligned.
    line += d.hasId ? format(" %08" PRIX32, d.id) : std::string(" --------");
    // dbm holds the strength without its sign: 70 prints as -70 dBm, while 255 means that there is
    // no value.
    line += d.dbm == 255 ? std::string(" no dBm")
                         : format(" -%d dBm level %d", static_cast<int>(d.dbm), get_signal_level(d.dbm));
    switch (d.kind) {
    case Kind::TeachIn: return line + "  teach-in\n";
    case Kind::Other: return line + format(d.erp2 ? "  other header %02X\n" : "  other RORG %02X\n", d.rorg);
    default: break;
    }
    line += "  data";
    // Has to come before the group is printed: an empty payload has no header byte, so d.sampling
    // was never read from it.
    if (d.layout == Layout::Short && d.payloadLength < 1)
        return line + "  no payload\n";
    const int group = d.sampling & 0x07;
    line += format("  group %d%s region %d battery %d eval %d", group, group == kDirectMode ? " direct" : "",
                   (d.sampling >> 5) & 0x03, (d.sampling >> 3) & 0x03, d.sampling >> 7);
    // Rejected and short payloads return here, without the lamp states. The others go on to the
    // lamps, even when no layout was set.
    switch (d.layout) {
    case Layout::Rejected: return line + "  not evaluated: no lamp layout\n";
    case Layout::Short: return line + format("  short payload: %d of %d bytes\n", d.payloadLength, d.needed);
    case Layout::Direct:
        line +=
            format("  samples %d %d %d %d %d", d.samples[0], d.samples[1], d.samples[2], d.samples[3], d.samples[4]);
        break;
    case Layout::Sampling:
        for (int i = 0; i < d.words.lamps; ++i)
            line += format("  %s 0x%07" PRIx32, kLampNames[d.words.firstLamp + i], d.words.word[i]);
        break;
    default: break;
    }
    line += "  lamps";
    for (uint8_t lamp : d.lamps)
        line += std::string(" ") + lamp_text(lamp);
    return line + "\n";
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    // Must be unsigned: where char is signed, bytes from 0x80 up would be negative and print as a
    // longer escape than four digits.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7F)
            out += format("\\u%04x", c);  // bytes outside ASCII as their code point
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// Fields are added from the general to the special, and each early return closes the object
// itself. Unlike packet_text, the result has no newline at its end.
std::string packet_json(const std::string& when, int64_t offset, int64_t skipped, const Described& d)
{
    // Indexed by the value of Esp3Crc, so the order must follow that enum.
    static const char* const kCrc[] = {"ok", "header", "data"};
    std::string j = "{\"record\":\"packet\"";
    if (!when.empty())
        j += ",\"time\":" + json_string(when);
    j += format(",\"offset\":%" PRId64, offset);
    if (skipped > 0)
        j += format(",\"skipped\":%" PRId64, skipped);
    j += format(",\"type\":%d,\"kind\":\"%s\",\"crc\":\"%s\",\"length\":%d,\"optional\":%d", d.type,
                kind_name(d.kind, d.type), kCrc[static_cast<int>(d.crc)], d.dataLength, d.optionalLength);
    if (d.kind == Kind::HeaderError)
        return j + ",\"header\":\"" + hex_bytes(d.header.data(), d.header.size(), "") + "\"}";
    if (d.versionAnswer) {
        if (!d.versionRefusal.empty())
            j += ",\"version\":{\"refused\":" + json_string(d.versionRefusal) + "}";
        else
            j += ",\"version\":{\"app\":" + json_string(d.identity.appVersion) +
                 ",\"chip\":" + json_string(d.identity.chipId) +
                 ",\"description\":" + json_string(d.identity.description) + "}";
    }
    if (!d.radio)
        return j + "}";
    j += format(",\"erp\":%d,\"rorg\":\"%02X\"", d.erp2 ? 2 : 1, d.rorg);
    if (d.hasId)
        j += format(",\"id\":\"%08" PRIX32 "\"", d.id);
    // Without a strength both dbm and level are left out, rather than given as a special number.
    if (d.dbm != 255)
        j += format(",\"dbm\":-%d,\"level\":%d", static_cast<int>(d.dbm), get_signal_level(d.dbm));
    if (d.teachInShown) {
        const GpChannel& c = d.channel;
        j += ",\"teachin\":{\"bytes\":\"" + hex_bytes(d.teachIn.data(), d.teachIn.size(), "") + "\"";
        j += format(",\"channel\":%u", c.channelType);
        // A channel type of 0 is written alone, 1 or more adds signal, value and resolution, and
        // only type 1 adds the engineering and scaling limits.
        if (c.channelType >= 1)
            j += format(",\"signal\":%u,\"value\":%u,\"resolution\":%u", c.signalType, c.valueType, c.resolution);
        if (c.channelType == 1)
            j += format(",\"engmin\":%u,\"scalemin\":%u,\"engmax\":%u,\"scalemax\":%u", c.engineeringMin, c.scalingMin,
                        c.engineeringMax, c.scalingMax);
        j += "}";
    }
    if (d.kind != Kind::Data)
        return j + "}";
    // Indexed by the value of Layout, so a change to that enum needs the same change here.
    static const char* const kLayout[] = {"none", "sampling", "direct", "rejected", "short"};
    j += format(",\"layout\":\"%s\",\"payload\":%d", kLayout[static_cast<int>(d.layout)], d.payloadLength);
    if (d.payloadLength >= 1)
        j += format(",\"group\":%d,\"region\":%d,\"battery\":%d,\"eval\":%d", d.sampling & 0x07,
                    (d.sampling >> 5) & 0x03, (d.sampling >> 3) & 0x03, d.sampling >> 7);
    if (d.layout == Layout::Short) {
        j += format(",\"needed\":%d", d.needed);
    } else if (d.layout == Layout::Direct) {
        j += format(",\"samples\":[%d,%d,%d,%d,%d]", d.samples[0], d.samples[1], d.samples[2], d.samples[3],
                    d.samples[4]);
    } else if (d.layout == Layout::Sampling) {
        j += ",\"words\":{";
        // Keys are lamp numbers counted from 1: with firstLamp 3 the first key is "4".
        for (int i = 0; i < d.words.lamps; ++i)
            j += format("%s\"%d\":\"0x%07" PRIx32 "\"", i > 0 ? "," : "", d.words.firstLamp + i + 1, d.words.word[i]);
        j += "}";
    }
    // Written for data packets of any layout, so a short or rejected one shows the remembered
    // states. Lamps are given as raw state numbers, not as the words of lamp_text.
    j += format(",\"thresh\":[%d,%d,%d,%d,%d],\"lamps\":[%d,%d,%d,%d,%d]}", d.thresh[0], d.thresh[1], d.thresh[2],
                d.thresh[3], d.thresh[4], d.lamps[0], d.lamps[1], d.lamps[2], d.lamps[3], d.lamps[4]);
    return j;
}

}  // namespace esp3dump
