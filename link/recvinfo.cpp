// The dongle identification: the answer to the version query is tested, its
// identity logged and recorded in RecvInfo.txt for readers outside the daemon.
#include "link/link.h"

#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"

namespace {

// The version answer carries 33 data bytes: return code, APP and API version,
// chip ID, chip version and a 16-byte description.
constexpr uint8_t kVersionDataLength = 33;
constexpr int kAppVersion = 7;
constexpr int kApiVersion = 11;
constexpr int kChipId = 15;
constexpr int kChipVersion = 19;
constexpr int kDescription = 23;
constexpr int kDescriptionLength = 16;

}  // namespace

std::string check_version_packet(const uint8_t* packet)
{
    char text[64];
    if (packet[6] != 0)
        std::snprintf(text, sizeof text, "illegal Return Code:%02x\n", packet[6]);
    else if (packet[2] != kVersionDataLength)
        std::snprintf(text, sizeof text, "illegal Receive Data Size:%02x%02x\n", packet[1], packet[2]);
    else if (packet[4] != kPacketResponse)
        std::snprintf(text, sizeof text, "illegal Packet Type:%02x\n", packet[4]);
    else
        return {};
    return text;
}

DongleIdentity decode_identity(const uint8_t* packet)
{
    DongleIdentity id;
    const uint8_t* app = packet + kAppVersion;
    const uint8_t* api = packet + kApiVersion;
    const uint8_t* chip = packet + kChipId;
    const uint8_t* chipVersion = packet + kChipVersion;
    // A description of exactly 16 characters has no zero byte of its own.
    char description[kDescriptionLength + 1] = {};
    std::memcpy(description, packet + kDescription, kDescriptionLength);

    char text[128];
    id.lines[0] = "detect EnOcean USB dongle";
    std::snprintf(text, sizeof text, "APP Version  : %d.%d.%d.%d", app[0], app[1], app[2], app[3]);
    id.lines[1] = text;
    std::snprintf(text, sizeof text, "API Version  : %d.%d.%d.%d", api[0], api[1], api[2], api[3]);
    id.lines[2] = text;
    std::snprintf(text, sizeof text, "Chip ID      : %02X%02X%02X%02X", chip[0], chip[1], chip[2], chip[3]);
    id.lines[3] = text;
    std::snprintf(text, sizeof text, "Chip Version : %02X%02X%02X%02X", chipVersion[0], chipVersion[1], chipVersion[2],
                  chipVersion[3]);
    id.lines[4] = text;
    std::snprintf(text, sizeof text, "App desc.    : %s", description);
    id.lines[5] = text;

    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", chip[0], chip[1], chip[2], chip[3]);
    id.chipId = text;
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", app[0], app[1], app[2], app[3]);
    id.appVersion = text;
    id.description = description;
    return id;
}

int write_recv_info(const uint8_t* packet)
{
    std::string refusal = check_version_packet(packet);
    if (!refusal.empty()) {
        std::fputs(refusal.c_str(), stdout);
        return 0;
    }
    DongleIdentity id = decode_identity(packet);
    for (const std::string& line : id.lines)
        print_log(LOG_INFO, line.c_str());

    // A fixed path in world-writable /tmp: neither a planted symlink nor a
    // FIFO (which would stall the receive loop) is used.
    UniqueFd fd = open_append_file(root_path(fixed::kRecvInfo));
    if (fd.get() < 0) {
        print_log(LOG_ERR, "cannot open EnOcean Receiver Info file");
        return 0;
    }
    bool written = append_text(fd.get(), id.chipId + "\n" + id.appVersion + "\n" + id.description + "\n");
    // The dongle did answer correctly; a full /tmp does not make it unusable.
    if (!written)
        print_log(LOG_ERR, "cannot write EnOcean Receiver Info file");
    return 1;
}
