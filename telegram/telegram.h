// Radio telegrams: the learned originator IDs, classification of received
// packets, the generic-profile teach-in printout and the per-slot analysis thread.
#pragma once

#include <cstdint>

// --- Originator ID list -----------------------------------------------------
inline constexpr int kOriginatorLearnLimit = 500;
inline constexpr int kCandidateRing = 600;

// Loads OriginatorID.txt (once, at start-up).
void read_originatorID_List();
// Learns an ID on its second sighting: appended to the file and the list.
void add_originatorID(uint32_t id);
// Number of IDs in the list.
int originator_count();
// The ID at index; false when the index lies outside the list.
bool originator_at(int index, uint32_t& id);
// Forgets the list and the candidate ring (tests and start-up).
void clear_originator_list();

// --- Classification ---------------------------------------------------------
// Takes one complete packet at the start of a receive buffer of count bytes.
// 0 data telegram processed, 1 teach-in, -1 dropped, -4/-5/-6 failures.
int proc_radio_telegram(const uint8_t* packet, int count);

// Prints an ERP2 generic-profile teach-in request; data points behind the ID.
int print_gp_teach_in(uint32_t id, const uint8_t* data);

// --- Analysis thread --------------------------------------------------------
// Bytes of payload a state log record prints for this sampling header: 26, 14, 4, 0.
int get_log_data_size(uint8_t header);
// Thread body: evaluates the slot's payload, writes changed registers, logs.
void analyze_thread(int slot);
