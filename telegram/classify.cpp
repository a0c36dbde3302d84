// Classification of received ESP3 packets into generic-profile data and
// teach-in telegrams, the bounded payload copy and the state log record size.
//
// What can go wrong: the packet's own length fields decide where the ID, the
// payload and the signal strength byte lie, and nothing stops a sender from
// claiming a data length that runs past what was received. Every read here
// therefore goes through one bounded accessor: a byte outside the packet or
// outside the received bytes reads as 0, a signal strength byte the packet does
// not carry reads as 255 (no measurement), and the payload copy takes only the
// bytes that arrived and zero-fills the rest of its room.
#include "telegram/telegram.h"

#include <algorithm>

#include "link/link.h"

namespace {

inline constexpr uint8_t kRorgGpData = 0xB2;
inline constexpr uint8_t kRorgGpTeachIn = 0xB0;
// ERP2 header: 32-bit originator, no destination, no extended header,
// an extended telegram type follows.
inline constexpr uint8_t kErp2Header = 0x2F;
inline constexpr uint8_t kErp2GpData = 7;
inline constexpr uint8_t kErp2GpTeachIn = 5;
inline constexpr int kDirectMode = 5;

struct Bounded {
    const uint8_t* bytes;
    int end;  // first offset that may not be read
    uint8_t at(int offset) const { return offset >= 0 && offset < end ? bytes[offset] : 0; }
    uint32_t be32(int offset) const
    {
        return static_cast<uint32_t>(at(offset)) << 24 | static_cast<uint32_t>(at(offset + 1)) << 16 |
               static_cast<uint32_t>(at(offset + 2)) << 8 | static_cast<uint32_t>(at(offset + 3));
    }
};

Bounded bound_packet(const uint8_t* buffer, int available)
{
    int length = esp3_packet_length(buffer, available);
    return Bounded{buffer, std::min(length, std::max(available, 0))};
}

// The signal strength byte lies in the optional data; without it, no measurement.
int32_t signal_byte(const Bounded& packet, int dataLength, int offset)
{
    int optionalEnd = 6 + dataLength + packet.at(3);
    if (offset >= optionalEnd || offset >= packet.end)
        return 255;
    return packet.at(offset);
}

bool erp2_data_accepted(int dataLength, int lampGroup)
{
    if (dataLength == 33 || dataLength == 21)
        return lampGroup <= 4;
    if (dataLength == 11)
        return lampGroup == kDirectMode;
    return true;  // any other length: the evaluation decides
}

}  // namespace

int esp3_packet_length(const uint8_t* buffer, int available)
{
    if (buffer == nullptr || available < 6)
        return 0;
    return 7 + (buffer[1] << 8 | buffer[2]) + buffer[3];
}

bool radio_sender(const uint8_t* buffer, int available, RadioSender& out)
{
    Bounded packet = bound_packet(buffer, available);
    if (packet.end < 7)
        return false;
    const int L = packet.at(1) << 8 | packet.at(2);
    const uint8_t type = packet.at(4);
    out = RadioSender{};
    out.rorg = packet.at(6);
    if (type == kPacketRadioErp1) {
        // RORG, user data, 4-byte ID, status; the optional data holds the
        // sub-telegram number, a destination ID, then dBm.
        if (L < 6)
            return false;
        out.hasId = true;
        out.id = packet.be32(L + 1);
        out.dbm = signal_byte(packet, L, L + 11);
        return true;
    }
    if (type == kPacketRadioErp2) {
        // Header: address control (bits 7-5), extended header (bit 4),
        // telegram type (bits 3-0, 15: an extended type byte follows). Only
        // the 24- and 32-bit originator layouts name a sender here. Like the
        // classification, a data length too short for the ID does not stop
        // the reading: bytes outside the packet read as 0.
        const uint8_t header = out.rorg;
        const int addressControl = header >> 5;
        const int at = 7 + ((header & 0x10) != 0 ? 1 : 0) + ((header & 0x0F) == 0x0F ? 1 : 0);
        out.erp2 = true;
        out.hasId = addressControl <= 2;
        if (out.hasId)
            out.id = addressControl == 0 ? packet.be32(at) >> 8 : packet.be32(at);
        out.dbm = signal_byte(packet, L, L + 7);
        return true;
    }
    return false;
}

RadioTelegram classify_radio_telegram(const uint8_t* buffer, int available)
{
    RadioTelegram t;
    Bounded packet = bound_packet(buffer, available);
    if (packet.end < 7)
        return t;
    const int L = packet.at(1) << 8 | packet.at(2);
    t.dataLength = L;
    const uint8_t type = packet.at(4);

    RadioSender sender;
    if (!radio_sender(buffer, available, sender))
        return t;
    if (type == kPacketRadioErp1) {
        const uint8_t rorg = packet.at(6);
        const int lampGroup = packet.at(7) & 0x07;
        if (rorg == kRorgGpTeachIn && L == 15) {
            t.kind = TelegramKind::TeachIn;
            t.id = sender.id;
        } else if (rorg == kRorgGpData && ((L == 20 && lampGroup <= 4) || (L == 10 && lampGroup == kDirectMode))) {
            t.kind = TelegramKind::Data;
            t.id = sender.id;
            t.payloadStart = 7;
            t.dbm = sender.dbm;
        }
    } else if (type == kPacketRadioErp2 && packet.at(6) == kErp2Header) {
        const uint8_t extType = packet.at(7);
        const int lampGroup = packet.at(12) & 0x07;
        if (extType == kErp2GpTeachIn && L == 16) {
            t.kind = TelegramKind::TeachIn;
            t.erp2 = true;
            t.id = sender.id;
        } else if (extType == kErp2GpData && erp2_data_accepted(L, lampGroup)) {
            t.kind = TelegramKind::Data;
            t.erp2 = true;
            t.id = sender.id;
            t.payloadStart = 12;
            t.dbm = sender.dbm;
        }
    }
    return t;
}

int copy_payload(const uint8_t* buffer, int available, int start, int dataLength, std::vector<uint8_t>& out)
{
    Bounded packet = bound_packet(buffer, available);
    int carried = std::clamp(std::min(dataLength, packet.end - start), 0, kPacketBufferSize);
    out.assign(static_cast<size_t>(std::max(carried + 4, kPayloadRoom)), 0);
    if (carried > 0)
        std::copy(buffer + start, buffer + start + carried, out.begin());
    return carried;
}

int get_log_data_size(uint8_t header)
{
    const int lampGroup = header & 0x07;
    const int rcvRegion = (header >> 5) & 0x03;
    if (lampGroup >= kDirectMode)
        return 4;
    switch (rcvRegion) {
    case 0: return lampGroup <= 1 ? 26 : lampGroup == 2 ? 14 : 0;
    case 1:
    case 2: return 14;
    default: return 0;
    }
}
