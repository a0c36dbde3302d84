// Operation graph logging: the file rules shared by both CSV families
// (switching time, counting and pruning, the graph file names and hand-over)
// and the operation graph files with their manager thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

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
bool is_regular_file(const std::string& path);
// Number of files in <csv dir>/<dir> whose name matches the glob pattern.
uint8_t count_csv_files(const char* pattern);
// Removes the oldest matching files (by modification time) while more than
// maximum exist, at most 3 per call.
void remove_oldest_csv(const char* pattern, uint8_t maximum);
// Path of graph file 0 (OpeGraph.csv) or 1..6 (OpeGraph2-n.csv).
std::string graph_file_path(int index);
std::optional<RecordDate> read_first_record_date(const std::string& path);
bool is_older_than_week(const std::optional<RecordDate>& date, const std::tm& now);
uint8_t find_old_graph_files(const std::tm& now);
uint8_t switch_graph_files(uint8_t mask);

// --- Operation graph files --------------------------------------------------
// Resets the per-slot values and starts the manager thread (first table load).
void mng_csv_file(uint8_t restartMode);
// Appends a title line to the main file.
void write_graph_title();
// Appends a title line to group file n (1..6).
void write_group_title(int n);
// Title lines for the groups of the listed slots; the list ends with 16 or more.
void write_changed_group_titles(const uint8_t* list);
// One pass of the manager at the given local time (no sleep).
void csv_manager_pass(const std::tm& now);
// Resets the manager's state as at the start of the process (tests).
void reset_csv_manager();
