// Operation graph logging: the file rules shared by both CSV families
// (switching time, counting and pruning, the graph file names and hand-over)
// and the operation graph files with their manager thread.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "daemon/daemon.h"

// --- File rules -------------------------------------------------------------
struct SwitchSetting {
    uint8_t weekday = 1;  // 0 Sunday .. 6 Saturday
    uint8_t hour = 0;
    uint8_t minute = 0;
};
struct RecordDate {
    int year, month, day;
};

SwitchSetting read_switch_setting();
// True for the first call within the configured switching minute.
bool is_switch_time(const std::tm& now, const std::tm* last);
// True for a regular file; a symbolic link is not one (lstat).
bool is_regular_file(const std::string& path);
// A regular file holding at least one byte. A CSV file left empty (created on
// a full card, its first line not written) is begun anew with its byte order
// mark and title, or it would hold records without them.
bool is_begun_file(const std::string& path);
// Number of regular files in <csv dir>/<dir> whose name matches the glob
// pattern "dir/glob" (255 at most).
uint8_t count_csv_files(const char* pattern);
// Removes the matching files made first while more than maximum exist, at
// most 3 per call: the order they were made in is kept beside them (.order),
// whatever the clock said. made (the backup just moved there) is taken into
// that order as the newest; it counts but is never removed.
void remove_oldest_csv(const char* pattern, uint8_t maximum, const std::string& made = {});
// Path of graph file 0 (OpeGraph.csv) or 1..6 (OpeGraph2-n.csv); "" otherwise.
std::string graph_file_path(int index);
std::optional<RecordDate> read_first_record_date(const std::string& path);
bool is_older_than_week(const std::optional<RecordDate>& date, const std::tm& now);
uint8_t find_old_graph_files(const std::tm& now);
uint8_t switch_graph_files(uint8_t mask);

// Pure parts of the file rules (no I/O).
SwitchSetting parse_switch_setting(const char* line);
bool switch_time_matches(const SwitchSetting& setting, const std::tm& now, const std::tm* last);
int64_t day_number(int year, int month, int day);
// Year, month and day at the start of a record line; none when a piece is missing.
std::optional<RecordDate> parse_record_date(const std::string& line);

// --- Operation graph files --------------------------------------------------
inline constexpr uint8_t kNoGraphSlot = 99;
// Slots of the group files 1..6 (index 0 is group 1); 99 marks an empty place.
// clang-format off
inline constexpr std::array<std::array<uint8_t, 3>, 6> graphGroups{{
    {0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11}, {12, 13, 14}, {15, 99, 99}}};

// What one pass reads of the per-slot tables and monitor flags.
struct GraphSnapshot {
    std::array<uint8_t, 16> condition{};
    std::array<std::array<uint8_t, 5>, 16> light{};
    std::array<std::array<uint8_t, 5>, 16> color{};
    std::array<bool, 16> columns{};  // monitor flag not 0
};
// clang-format on
using FacilityNames = std::array<std::string, 16>;

// Pure formatting of the lines (each with its line feed, no byte order mark).
uint8_t group_value(uint8_t color, uint8_t state);
std::string format_time_text(const std::tm& now);
std::string format_graph_title(const FacilityNames& names, const std::array<bool, 16>& columns);
std::string format_group_title(int n, const FacilityNames& names, const std::array<bool, 16>& columns);
std::string format_graph_record(const std::tm& now, const GraphSnapshot& snap);
std::string format_group_record(const std::tm& now, int n, const GraphSnapshot& snap);

// Resets the per-slot values and starts the manager thread (first table load).
void mng_csv_file(uint8_t restartMode);
// Appends a title line to the main file.
void write_graph_title();
// Appends a title line to group file n (1..6).
void write_group_title(int n);
// Title lines for the groups of the listed slots; the list ends with 16 or more.
void write_changed_group_titles(const uint8_t* list);
// True when the clock has been set (2019 or later).
bool is_clock_valid(const std::tm& now);
// One slot's graph values and their last recorded copies to 99.
void reset_graph_slot(int slot);
// One pass of the manager at the given local time (no sleep).
void csv_manager_pass(const std::tm& now);
// Resets the manager's state as at the start of the process, all graph
// slots included (tests).
void reset_csv_manager();
