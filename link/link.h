// The serial link to the ESP3 dongle: serial port, ESP3 packets and CRC-8,
// packet assembly, the receive loop and the dongle identification file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// ESP3 packet types used by the system.
inline constexpr uint8_t kPacketRadioErp1 = 1;
inline constexpr uint8_t kPacketResponse = 2;
inline constexpr uint8_t kPacketCommonCommand = 5;
inline constexpr uint8_t kPacketRadioErp2 = 10;
// Every buffer that holds a received packet has this size.
inline constexpr int kPacketBufferSize = 256;
// The common command that asks the dongle for its version.
inline constexpr uint8_t kCommandReadVersion = 3;

// Opens the serial device raw at 57600 8N1; -1 when it cannot be opened.
int open_serial(const char* path);
// Flushes, restores the settings the device had, closes; 0.
int close_serial(int handle);

// One step of the ESP3 CRC-8 (polynomial 0x07).
uint8_t esp3_crc8(uint8_t crc, uint8_t byte);
// CRC-8 over a run of bytes, starting from 0.
uint8_t esp3_crc8_block(const uint8_t* bytes, int count);
// Sends a one-byte common command in eight single-byte writes; 1 on success.
int send_esp_command(int handle, uint8_t code);
// 1 when header and data CRC of the complete packet at the buffer match.
int check_esp_crc(const uint8_t* packet);
// The same test without a message: which CRC fails, the header's first.
enum class Esp3Crc : uint8_t { ok, header, data };
Esp3Crc esp3_crc_result(const uint8_t* packet);
// 1 when the CRC of the six header bytes at the buffer matches; else prints
// "header crc error" and gives 0.
int check_esp_header_crc(const uint8_t* packet);

// --- Packet assembly (no I/O) ------------------------------------------------
// The bytes of the packet being assembled; buffer[0] is 0x55 whenever count > 0.
struct PacketAssembly {
    std::array<uint8_t, kPacketBufferSize> buffer{};
    int count = 0;         // valid bytes in buffer
    int expectedRest = 0;  // data + optional length + 1; 0 while unknown
    // Asked as each header is assembled: true when its CRC is to be tested
    // (radio reception). A damaged header is then dropped at once; null: never.
    bool (*headerCrcTested)() = nullptr;
    // Told of each damaged header just before it is dropped, with the header at
    // the start of the buffer, the assembled count and the context of
    // assembly_feed; null: "header crc error" is printed instead.
    void (*headerDropped)(const uint8_t* header, int count, void* context) = nullptr;
};
// Called with each complete packet at the start of the buffer and the assembled
// count; a non-zero result stops the feeding and is handed back by assembly_feed.
using PacketSink = int (*)(const uint8_t* packet, int count, void* context);
// Takes the bytes of one read (any count): assembles them and hands every
// complete packet to sink, in order. 0 when all bytes were taken, else the
// sink's result (the assembly is then to be discarded). Never writes past the
// buffer: an announced packet longer than it is dropped, and so is a header
// whose CRC fails when headerCrcTested says so, and after a packet whose data
// CRC fails the next packet is looked for inside it.
int assembly_feed(PacketAssembly& assembly, const uint8_t* bytes, int count, PacketSink sink, void* context);
// Total length of the packet whose header is at the buffer: 7 + data + optional.
int esp3_packet_length(const uint8_t* packet);

// --- Receive loop and dispatch -----------------------------------------------
enum class ReceiveState : uint8_t { identification = 0, radioReception = 2 };
// The calls the receive loop makes into the rest of the daemon.
struct RecvHooks {
    void (*beforeWait)() = nullptr;                                  // each pass, before the wait
    int (*radioPacket)(const uint8_t* packet, int count) = nullptr;  // radio reception
};
// Runs until the port fails or a packet is refused: -11 wait failed, -12 read
// failed and the port could not be reopened (handle then < 0), -13 refused.
// A reopened port replaces handle.
int recv_loop(int& handle, const char* path, const RecvHooks& hooks);
// Hands one complete packet on by the receive state; 0 taken, -2 identification failed.
int dispatch_packet(const uint8_t* packet, int count, const RecvHooks& hooks);
// The receive state of the process; only the main thread changes it.
ReceiveState receive_state();
// Back to identification (tests).
void reset_receive_state();
// Sends the version query again if the dongle is not identified yet; used
// after every reopening. 1 when sent, 0 when not needed or it failed.
int requery_version(int handle);

// --- Dongle identification ----------------------------------------------------
// The identity carried by a version answer.
struct DongleIdentity {
    std::array<std::string, 6> lines;  // the six log lines, in order
    std::string chipId;                // eight upper-case hexadecimal digits
    std::string appVersion;            // "a.b.c.d"
    std::string description;           // up to the first zero byte, at most 16 characters
};
// Tests a version answer; "" when accepted, else the message of the failed test.
std::string check_version_packet(const uint8_t* packet);
// The identity of an accepted version answer.
DongleIdentity decode_identity(const uint8_t* packet);
// Tests the answer, logs the identity and writes RecvInfo.txt; 1 accepted, 0 not.
int write_recv_info(const uint8_t* packet);
