// Radio telegrams: the learned originator IDs, classification of received
// packets, the generic-profile teach-in printout and the per-slot analysis thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "slots/slots.h"

// --- Originator ID list -----------------------------------------------------
inline constexpr int kOriginatorLearnLimit = 500;
inline constexpr int kCandidateRing = 600;

// Loads OriginatorID.txt (once, at start-up).
void read_originatorID_List();
// The IDs of the file's text, in order: hexadecimal numbers as "%lX" reads
// them, up to the first token that is none (pure; the loader's parser).
std::vector<uint32_t> parse_originator_ids(const std::string& text);
// Learns an ID on its second sighting: appended to the file and the list.
void add_originatorID(uint32_t id);
// Forgets the list and the candidate ring (tests and start-up).
void clear_originator_list();

// --- Classification ---------------------------------------------------------
// Pure parts: they read only the bytes of the buffer they are given.
enum class TelegramKind : uint8_t { Dropped, Data, TeachIn };
struct RadioTelegram {
    TelegramKind kind = TelegramKind::Dropped;
    bool erp2 = false;
    uint32_t id = 0;
    int dataLength = 0;    // L, the data length of the packet
    int payloadStart = 0;  // packet offset of the first payload byte; 0 none
    int32_t dbm = 255;     // signal strength byte; 255 when the packet carries none
};
// Room of a payload copy: the most any decoder or the state log reads.
inline constexpr int kPayloadRoom = 26;
// Length of the ESP3 packet at the buffer (7 + L + optional length); 0 below 7 bytes.
int esp3_packet_length(const uint8_t* buffer, int available);
// Classifies the complete packet at the buffer; reads only within the packet
// and the available bytes.
RadioTelegram classify_radio_telegram(const uint8_t* buffer, int available);
// The sender of any ERP1 or ERP2 radio telegram by its address layout alone,
// whatever its RORG or kind; rorg is the ERP1 RORG or the ERP2 header byte.
struct RadioSender {
    bool erp2 = false;
    bool hasId = false;  // a 24- or 32-bit originator
    uint32_t id = 0;
    int32_t dbm = 255;  // 255 when the packet carries none
    uint8_t rorg = 0;
};
// false for other packets and for ERP1 telegrams too short to name a sender.
bool radio_sender(const uint8_t* buffer, int available, RadioSender& out);
// Copies up to dataLength bytes from start into out, never past the packet or
// the available bytes; out gets at least kPayloadRoom bytes, zero where the
// telegram carried nothing. Returns the number of bytes copied.
int copy_payload(const uint8_t* buffer, int available, int start, int dataLength, std::vector<uint8_t>& out);

// Takes one complete packet at the start of a receive buffer of count bytes.
// 0 data telegram processed, 1 teach-in, -1 dropped (also every telegram
// after stop_taking_telegrams), -4/-5/-6 failures.
int proc_radio_telegram(const uint8_t* packet, int count);
// For the stop: a telegram being handed on is finished, every slot's analysis
// has ended when it returns (its registers and record written), and later
// telegrams are dropped (the first says so on standard output).
void stop_taking_telegrams();

// The first channel of a generic-profile teach-in request; which fields a
// channel type has is what print_gp_teach_in shows.
struct GpChannel {
    unsigned channelType = 0, signalType = 0, valueType = 0, resolution = 0;
    unsigned engineeringMin = 0, scalingMin = 0, engineeringMax = 0, scalingMax = 0;
};
// Bytes of teach-in data the printout shows.
inline constexpr int kTeachInBytesShown = 16;
// Decodes the teach-in data behind the ID (at least 7 readable bytes).
GpChannel decode_gp_teach_in(const uint8_t* data);
// Prints an ERP2 generic-profile teach-in request; data points behind the ID
// and holds 16 readable bytes.
int print_gp_teach_in(uint32_t id, const uint8_t* data);

// --- Analysis thread --------------------------------------------------------
// Bytes of payload a state log record prints for this sampling header: 26, 14, 4, 0.
int get_log_data_size(uint8_t header);
// Thread body: evaluates the slot's payload, writes changed registers, logs.
void analyze_thread(int slot);
