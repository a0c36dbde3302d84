// The 16 transmitter slots: loading MngTransmitter.txt and reloading it when its
// modification time changes, publishing each slot's assignment in registers,
// the facility names and the monitoring flags of the CSV logger.
#include "registry/registry.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "csvlog/opegraph/opegraph.h"
#include "daemon/daemon.h"
#include "registers/registers.h"
#include "slots/slots.h"

namespace {

inline constexpr uint8_t kUnsetMonitored = 255;
inline constexpr uint16_t kUnsetIndex = 65535;
inline constexpr uint8_t kListEnd = 99;

// What a load compares against: the slot as it was before the load.
struct SlotRecord {
    uint16_t originatorIndex = 0;
    uint8_t monitored = 0;
    std::string name;
};

bool firstLoad = true;
// Modification time (whole seconds) of the file at the last load; "missing"
// when its status could not be read then.
bool tableMissing = false;
time_t tableMtime = 0;

bool valid_slot(int slot)
{
    return slot >= 0 && slot < kSlotCount;
}

bool names_transmitter(uint16_t index)
{
    return index != kNoTransmitter && index != kNoTransmitterAlt;
}

// Joins every pending analysis; false (after the message) when a join fails.
bool join_analyses()
{
    for (TransmitterSlot& slot : transmitterSlots) {
        if (slot.analysisThread.joinable() && !slot.analysisThread.join()) {
            std::printf("fail: pthread_join error\n");
            return false;
        }
        slot.analysisRunning = false;
    }
    return true;
}

void set_slot_fields(TransmitterSlot& slot, uint16_t index, uint8_t monitored, int32_t dbm)
{
    slot.originatorIndex = index;
    slot.monitored = monitored;
    std::vector<uint8_t>().swap(slot.dataPayload);
    slot.payloadLength = 0;
    slot.dbm = dbm;
    slot.analysisRunning = false;
}

// Only a regular file is read: a FIFO in its place would stall the receive
// loop. It is read as a stream and only each slot's last line is kept, so a
// huge file costs time but no memory.
//
// Only the last line of a slot counts: a damaged file (a long line cut into
// pieces that all read as slot 0) would otherwise reset the slot and rewrite
// its registers once per piece while reception waits, and a slot named twice
// would end with the registers of its first line.
bool read_table_lines(const std::string& path, std::vector<TransmitterLine>& lines)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    TransmitterTableStream stream;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd.get(), chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            feed_transmitter_table(stream, chunk, static_cast<size_t>(n));
    lines = finish_transmitter_table(stream);
    return true;
}

void reset_results(int s)
{
    reset_slot_state(s);
    reset_slot_registers(s);
    notifyCommMonitor(s);
}

// Applies one line to its slot against the slot's record P from before the
// load; false when the name copy cannot be made.
bool apply_line(const TransmitterLine& line, const SlotRecord& P, bool first, std::vector<uint8_t>& changedNames)
{
    const int s = line.slot;
    TransmitterSlot& slot = transmitterSlots[static_cast<size_t>(s)];
    slot.originatorIndex = line.originatorIndex;
    try {
        set_facility_name(s, line.name);
    } catch (const std::bad_alloc&) {
        std::printf("fail: calloc ptFacilityName\n");
        return false;
    }

    if (slot.originatorIndex != P.originatorIndex) {
        uint8_t monitored = 0;
        if (names_transmitter(slot.originatorIndex)) {
            // An index outside the list names no learned ID: column 1 gets 0,
            // its start value meaning "no ID", rather than a read past the list
            // or the previous transmitter's ID.
            uint32_t id = 0;
            originator_at(slot.originatorIndex, id);
            write_slot_number(s, kColOriginator, static_cast<int32_t>(id));
            monitored = 1;
        }
        slot.monitored = monitored;
        set_monitor_flag(s, monitored);
        if (monitored == P.monitored) {
            reset_results(s);
        } else {
            write_slot_number(s, kColMonitor, monitored);
            if (monitored == 1) {
                // A restart with -s 1 keeps the published results, but a
                // transmitter silent since the restart is still reported.
                if (first && restartMode == 1)
                    notifyCommMonitor(s);
                else
                    reset_results(s);
            } else if (!first) {
                static const int32_t noResult[8] = {99, 0, 0, 0, 0, 0, 99, 99};
                regbank_write_numbers(noResult, &RegisterMap[static_cast<size_t>(s)][kColCondition], 8);
            }
        }
    }

    if (!line.name.empty() && !P.name.empty()) {
        if (line.name != P.name) {
            write_slot_string(s, kColFacility, line.name.c_str());
            // A slot listed twice in the file is still listed once here.
            bool listed = false;
            for (uint8_t c : changedNames)
                listed = listed || c == s;
            if (!listed)
                changedNames.push_back(static_cast<uint8_t>(s));
        }
    } else {
        write_slot_string(s, kColFacility, line.name.c_str());
    }
    return true;
}

}  // namespace

int load_transmitter_table()
{
    const std::string path = root_path(fixed::kMngTransmitter);
    struct stat st {};
    const bool statOk = stat(path.c_str(), &st) == 0;
    const bool first = firstLoad;

    if (first) {
        tableMissing = !statOk;
        tableMtime = statOk ? st.st_mtime : 0;
        for (int s = 0; s < kSlotCount; ++s) {
            set_slot_fields(transmitterSlots[static_cast<size_t>(s)], kUnsetIndex, kUnsetMonitored, -1);
            set_facility_name(s, "");
        }
    } else {
        // A file gone at a reload leaves the slots as they are; it is
        // reported once, and loaded again as soon as it is back.
        if (!statOk) {
            if (tableMissing)
                return 1;
            tableMissing = true;
            std::printf("fail: read monitor file\n");
            return 255;
        }
        if (!tableMissing && st.st_mtime == tableMtime)
            return 1;
        tableMissing = false;
        tableMtime = st.st_mtime;
        if (!join_analyses())
            return 253;
    }

    std::array<SlotRecord, kSlotCount> previousSlots;
    for (int s = 0; s < kSlotCount; ++s) {
        const TransmitterSlot& slot = transmitterSlots[static_cast<size_t>(s)];
        previousSlots[static_cast<size_t>(s)] = {slot.originatorIndex, slot.monitored.load(), facility_name(s)};
    }

    std::vector<TransmitterLine> lines;
    if (!read_table_lines(path, lines)) {
        std::printf("fail: read monitor file\n");
        return 255;
    }

    std::vector<uint8_t> changedNames;
    for (const TransmitterLine& line : lines) {
        if (!apply_line(line, previousSlots[static_cast<size_t>(line.slot)], first, changedNames))
            return 254;
        notify_slot_changed(line.slot, kDbmKeep);
    }

    if (!changedNames.empty()) {
        changedNames.push_back(kListEnd);
        write_graph_title();
        write_changed_group_titles(changedNames.data());
    }
    if (first) {
        firstLoad = false;
        mng_csv_file(restartMode);
    }
    return 0;
}

void reset_transmitter_table()
{
    join_analyses();
    for (int s = 0; s < kSlotCount; ++s) {
        set_slot_fields(transmitterSlots[static_cast<size_t>(s)], 0, 0, 0);
        set_facility_name(s, "");
    }
    firstLoad = true;
    tableMissing = false;
    tableMtime = 0;
    reset_monitor_flags();
}

void reset_slot_state(int slot)
{
    if (valid_slot(slot)) {
        reset_eval_memory(slot);
        return;
    }
    for (int s = 0; s < kSlotCount; ++s)
        reset_eval_memory(s);
}
