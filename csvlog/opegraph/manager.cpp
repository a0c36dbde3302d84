// The operation graph files and their manager thread: one record per change
// of a slot's condition (main file) or lamps (group files), new files at
// start-up for old ones, weekly and when monitoring changes, and title lines.
//
// The manager compares, once a second, what the evaluation publishes with
// what it last recorded. Each pass takes over at most one changed slot per
// file, so changes of several slots in one second become records in
// consecutive passes, each showing all current values. Title lines come from
// the main thread while the manager appends records to the same files: every
// append to a graph file is made under graphFileLock with one write, and the
// switch scripts run under it too, so lines never interleave and a new file
// gets its byte order mark and title once.
#include "csvlog/opegraph/opegraph.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "daemon/daemon.h"
#include "registers/registers.h"
#include "slots/slots.h"

namespace {

constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
constexpr int kNameWidth = 64;

std::mutex graphFileLock;

// What the manager last recorded per slot. The manager thread compares and
// updates these bytes; mng_csv_file resets them from the main thread at a
// first table load while the manager may be running, so they are atomic.
using PrevRows = std::array<std::array<std::atomic<uint8_t>, 5>, 16>;
std::array<std::atomic<uint8_t>, 16> condition_table_prev;
PrevRows light_cond_prev;
struct PrevInitial {
    PrevInitial()
    {
        for (int slot = 0; slot < 16; ++slot) {
            condition_table_prev[slot].store(99);
            for (auto& b : light_cond_prev[slot])
                b.store(99);
        }
    }
} prevInitial;
// Only the manager thread (or a test in its place) uses these.
std::optional<std::tm> lastGraphTime;
bool startupCheckPending = true;

std::atomic<bool> managerStarted{false};

FacilityNames read_facility_names()
{
    uint16_t numbers[16];
    register_column(numbers, kColFacility);
    char buffer[16 * kNameWidth] = {};  // a name that cannot be read stays empty
    regbank_read_strings(buffer, numbers, 16, kNameWidth);
    FacilityNames names;
    for (int slot = 0; slot < 16; ++slot) {
        buffer[slot * kNameWidth + kNameWidth - 1] = '\0';
        names[slot] = &buffer[static_cast<size_t>(slot) * kNameWidth];
    }
    return names;
}

std::array<bool, 16> current_columns()
{
    std::array<bool, 16> columns{};
    for (int slot = 0; slot < 16; ++slot)
        columns[slot] = get_monitor_flag(slot) != 0;
    return columns;
}

// Each slot's values as a pass last took them whole (the manager thread's).
GraphSnapshot wholeValues = [] {
    GraphSnapshot snap;
    snap.condition.fill(99);
    for (int slot = 0; slot < 16; ++slot) {
        snap.light[slot].fill(99);
        snap.color[slot].fill(99);
    }
    return snap;
}();

// An analysis writes a slot's lamps, then reads its colours from the state
// assignment, then its condition, all under the slot's evaluation lock. A
// slot read in between would be recorded with new lamps under old colours
// and, as its lamps then compare equal, never recorded right. So a slot is
// read only under its lock; while an analysis holds it, the slot keeps the
// values last read whole and its change is taken by the next pass.
GraphSnapshot take_snapshot()
{
    GraphSnapshot snap = wholeValues;
    snap.columns = current_columns();
    for (int slot = 0; slot < 16; ++slot) {
        std::unique_lock lock(slot_eval_lock(slot), std::try_to_lock);
        if (!lock.owns_lock())
            continue;
        snap.condition[slot] = condition_table[slot].load();
        for (int k = 0; k < 5; ++k) {
            snap.light[slot][k] = light_cond[slot][k].load();
            snap.color[slot][k] = color_index[slot][k].load();
        }
    }
    wholeValues = snap;
    return snap;
}

// Title line of file index (0 main, 1..6 group) with the current columns.
std::string title_line(int index, const FacilityNames& names)
{
    std::array<bool, 16> columns = current_columns();
    return index == 0 ? format_graph_title(names, columns) : format_group_title(index, names, columns);
}

// Appends a title line; a new file begins with the byte order mark.
void append_title(int index, const FacilityNames& names)
{
    std::string path = graph_file_path(index);
    std::string line = title_line(index, names);
    std::scoped_lock lock(graphFileLock);
    bool existed = is_begun_file(path);
    append_to_file(path, existed ? line : kByteOrderMark + line);
}

// Appends a record; a new file first gets byte order mark and title line.
void append_record(int index, const std::string& record)
{
    std::string path = graph_file_path(index);
    std::scoped_lock lock(graphFileLock);
    std::string text = record;
    // The register client's batch lock is the innermost lock, so reading names under ours is safe.
    if (!is_begun_file(path))
        text = kByteOrderMark + title_line(index, read_facility_names()) + record;
    append_to_file(path, text);  // a failure loses the record silently
}

// The switch scripts move files away while the main thread may append title
// lines: under graphFileLock a title reaches the old file before it goes, or
// begins the new one with its byte order mark, never a new file without it.
uint8_t switch_files(uint8_t mask)
{
    std::scoped_lock lock(graphFileLock);
    return switch_graph_files(mask);
}

bool check_graph_switch_time(const std::tm& now)
{
    bool due = is_switch_time(now, lastGraphTime ? &*lastGraphTime : nullptr);
    lastGraphTime = now;
    return due;
}

// Takes the monitor flag events of all grouped slots; the files of the
// groups concerned and the main file are handed over.
uint8_t switch_on_monitor_events()
{
    uint8_t marked = 0;
    for (int g = 1; g <= 6; ++g)
        for (uint8_t slot : graphGroups[g - 1]) {
            if (slot >= 16)
                continue;
            uint8_t event = take_monitor_flag_event(slot);
            if (event != 0)
                marked |= static_cast<uint8_t>(1u << g);
            if (event == 2 || event == 3)
                reset_graph_slot(slot);
        }
    return marked != 0 ? switch_files(static_cast<uint8_t>(marked | 0x01)) : 0;
}

// A pass that fails (out of memory, a failed lock) is given up and the next
// one tries again: a thread that ended here would write no record until a
// restart. A run of failing passes is reported once.
void csv_manager_thread()
{
    bool failing = false;
    for (;;) {
        const char* failure = nullptr;
        try {
            std::time_t t = std::time(nullptr);
            std::tm now{};
            localtime_r(&t, &now);
            csv_manager_pass(now);
        } catch (const std::exception& e) {
            failure = e.what();
            if (!failing)
                std::printf("csv manager pass failed: %s\n", failure);
        } catch (...) {
            failure = "unknown exception";
            if (!failing)
                std::printf("csv manager pass failed: %s\n", failure);
        }
        failing = failure != nullptr;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace

bool is_clock_valid(const std::tm& now)
{
    return now.tm_year > 118;
}

void reset_graph_slot(int slot)
{
    if (slot < 0 || slot >= 16)
        return;
    condition_table[slot] = 99;
    condition_table_prev[slot] = 99;
    for (int k = 0; k < 5; ++k) {
        color_index[slot][k] = 99;
        light_cond[slot][k] = 99;
        light_cond_prev[slot][k] = 99;
    }
}

void reset_csv_manager()
{
    for (int slot = 0; slot < 16; ++slot)
        reset_graph_slot(slot);
    lastGraphTime.reset();
    startupCheckPending = true;
}

void mng_csv_file(uint8_t restartMode)
{
    for (int slot = 0; slot < 16; ++slot)
        reset_graph_slot(slot);
    if (restartMode != 0)
        sync_monitor_flags();
    // One manager per process: two would write every record twice.
    if (managerStarted.exchange(true))
        return;
    try {
        std::thread(csv_manager_thread).detach();
    } catch (const std::exception&) {
        managerStarted = false;
        std::printf("(mng_csv_file) pthread_create error\n");
    }
}

void csv_manager_pass(const std::tm& now)
{
    uint8_t switched = 0;
    if (startupCheckPending) {
        if (!is_clock_valid(now))
            return;  // the clock is not set yet: touch nothing
        uint8_t old = find_old_graph_files(now);
        if (old != 0)
            switch_files(old);
        startupCheckPending = false;
    }

    if (check_graph_switch_time(now))
        switched = switch_files(0x7F);  // monitor events wait for the next pass
    else
        switched = switch_on_monitor_events();

    GraphSnapshot snap = take_snapshot();

    // A change counts as recorded once its record is written: a pass that
    // fails before leaves it to the next pass.
    int mainChanged = -1;
    for (int slot = 0; slot < 16 && mainChanged < 0; ++slot)
        if (snap.condition[slot] != condition_table_prev[slot].load())
            mainChanged = slot;
    if (mainChanged >= 0 || (switched & 0x01) != 0)
        append_record(0, format_graph_record(now, snap));
    if (mainChanged >= 0)
        condition_table_prev[mainChanged].store(snap.condition[mainChanged]);

    for (int g = 1; g <= 6; ++g) {
        int groupChanged = -1;
        for (uint8_t slot : graphGroups[g - 1]) {
            if (slot >= 16)
                continue;
            std::array<uint8_t, 5> was;
            for (int k = 0; k < 5; ++k)
                was[k] = light_cond_prev[slot][k].load();
            const auto& is = snap.light[slot];
            if (is == was)
                continue;
            std::printf("chg csv: (%d)%d %d %d %d %d -> %d %d %d %d %d\n", slot + 1, was[0], was[1], was[2], was[3],
                        was[4], is[0], is[1], is[2], is[3], is[4]);
            groupChanged = slot;
            break;
        }
        if (groupChanged >= 0 || (switched & (1u << g)) != 0)
            append_record(g, format_group_record(now, g, snap));
        if (groupChanged >= 0)
            for (int k = 0; k < 5; ++k)
                light_cond_prev[groupChanged][k].store(snap.light[groupChanged][k]);
    }
}

void write_graph_title()
{
    append_title(0, read_facility_names());
}

void write_group_title(int n)
{
    if (n < 1 || n > 6)
        return;
    append_title(n, read_facility_names());
}

void write_changed_group_titles(const uint8_t* list)
{
    if (list == nullptr)
        return;
    // At most 16 slots can be listed; never read past that.
    std::array<bool, 16> listed{};
    for (int i = 0; i < 16 && list[i] < 16; ++i)
        listed[list[i]] = true;
    FacilityNames names;
    bool namesRead = false;
    for (int n = 1; n <= 6; ++n) {
        bool concerned = false;
        for (uint8_t slot : graphGroups[n - 1])
            if (slot < 16 && listed[slot])
                concerned = true;
        if (!concerned)
            continue;
        if (!namesRead) {
            names = read_facility_names();
            namesRead = true;
        }
        append_title(n, names);
    }
}
