// The serial link to the ESP3 dongle: serial port, ESP3 packets and CRC-8,
// packet assembly, the receive loop and the dongle identification file.
#pragma once

#include <cstdint>

// ESP3 packet types used by the system.
inline constexpr uint8_t kPacketRadioErp1 = 1;
inline constexpr uint8_t kPacketResponse = 2;
inline constexpr uint8_t kPacketCommonCommand = 5;
inline constexpr uint8_t kPacketRadioErp2 = 10;
// Every buffer that holds a received packet has this size.
inline constexpr int kPacketBufferSize = 256;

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
