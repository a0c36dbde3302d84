// The state log: one CSV record per analysed telegram in /tmp, written back to
// the SD card every minute and backed up weekly, and the measurement files.
#pragma once

#include <cstdint>
#include <ctime>

// Lock, directories, hand-over of an earlier run's records, write-back thread.
void init_state_log();
void term_state_log();
// Appends one record for a telegram of a slot; now is the local time used.
void write_state_log(uint8_t slot, uint32_t orgID, const uint8_t* payload, uint8_t length, uint8_t dbm,
                     uint8_t battery, uint8_t status, const uint8_t lamps[5]);
void write_state_log_at(const std::tm& now, uint8_t slot, uint32_t orgID, const uint8_t* payload,
                        uint8_t length, uint8_t dbm, uint8_t battery, uint8_t status,
                        const uint8_t lamps[5]);
// Hands the temporary records to the SD log (takes the lock).
void writeback_now();
// Forgets the time of the last record (tests).
void reset_state_log_clock();
