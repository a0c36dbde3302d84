// The state log: one CSV record per analysed telegram in /tmp, written back to
// the SD card every minute and backed up weekly, and the measurement files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Lock, directories, hand-over of an earlier run's records, write-back thread.
void init_state_log();
// The last write-back, after any under way: every record so far to the SD log.
void term_state_log();
// Appends one record for a telegram of a slot; now is the local time used.
void write_state_log(uint8_t slot, uint32_t orgID, const uint8_t* payload, uint8_t length, uint8_t dbm, uint8_t battery,
                     uint8_t status, const uint8_t lamps[5]);
void write_state_log_at(const std::tm& now, uint8_t slot, uint32_t orgID, const uint8_t* payload, uint8_t length,
                        uint8_t dbm, uint8_t battery, uint8_t status, const uint8_t lamps[5]);
// Writes the records back to the SD log: the script runs on
// /tmp/StateLog.csv while new records wait in memory.
void writeback_now();
// Forgets the time of the last record (tests).
void reset_state_log_clock();
// The bytes of records held in memory, kept or waiting for the script, each
// at most (8 MiB; 0 sets that again; tests make it smaller).
void set_state_log_memory_bound(std::size_t bytes);
// init_state_log without the write-back thread: directories made, records of
// an earlier run handed to the SD log (tests).
void prepare_state_log_files();

// Pieces used with the lock held (by the functions above; tests).
int write_state_log_header();
int state_log_has_records();
int backup_state_log(const std::tm& previous);
// Rewrites a slot's measurement file (after its record; takes its own locks).
void update_meas_file(uint8_t slot, const uint8_t* payload, uint8_t length);

// Pure formatting (no I/O).
std::string state_log_header_text();  // byte order mark and the eleven titles
std::string format_state_record(const std::tm& now, uint32_t orgID, const uint8_t* payload, uint8_t length, uint8_t dbm,
                                uint8_t battery, uint8_t status, const uint8_t lamps[5]);
// StateLog_YYMMDD.csv for the first backup of a date, StateLog_YYMMDD-N.csv
// for the N-th (N from 2).
std::string state_log_backup_name(const std::tm& previous, int sequence = 1);
using MeasValues = std::array<uint8_t, 5>;
// Values of a measurement file's text (up to five lines; missing ones 0).
MeasValues parse_meas_text(const std::string& text);
// The values after a telegram; previous is what the file held.
MeasValues next_meas_values(const MeasValues& previous, const uint8_t* payload, uint8_t length);
std::string format_meas_text(const MeasValues& values);
