// The 16 transmitter slots: loading MngTransmitter.txt and reloading it when it
// changes, publishing each slot's assignment in registers,
// the facility names and the monitoring flags of the CSV logger.
#include "registry/registry.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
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
// What the last load read, to tell a change. The configuration cache notices
// every change however the file was rewritten (inotify, else a stat to the
// nanosecond, and a recent file read again at each use), where a modification
// time in whole seconds missed a second rewrite within the same second. A
// text is compared whole: the cache hands the same object again while the
// file is unchanged, and a read again unchanged is no change. A file too
// large to be kept is compared by its identity instead. "missing" when the
// file could not be read at the last try.
bool tableMissing = false;
std::shared_ptr<const std::string> loadedText;
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileIdentity& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};
bool loadedLarge = false;
FileIdentity loadedIdentity;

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

// The text of the file is parsed as a stream, and only each slot's last line
// is kept, so a huge file (read directly, not kept by the cache) costs time
// but no memory.
//
// Only the last line of a slot counts: a damaged file (a long line cut into
// pieces that all read as slot 0) would otherwise reset the slot and rewrite
// its registers once per piece while reception waits, and a slot named twice
// would end with the registers of its first line.
std::vector<TransmitterLine> parse_table_text(const std::string& text)
{
    TransmitterTableStream stream;
    feed_transmitter_table(stream, text.data(), text.size());
    return finish_transmitter_table(stream);
}

std::vector<TransmitterLine> parse_table_file(std::FILE* file)
{
    TransmitterTableStream stream;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        feed_transmitter_table(stream, chunk, n);
    return finish_transmitter_table(stream);
}

FileIdentity identity_of(std::FILE* file)
{
    struct stat st {};
    if (fstat(fileno(file), &st) != 0)
        return {};
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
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
    // Only a regular file is read: a FIFO in its place would stall the
    // receive loop; a link or anything else reads as missing.
    const ConfigFile file(root_path(fixed::kMngTransmitter));
    const bool first = firstLoad;

    if (first) {
        for (int s = 0; s < kSlotCount; ++s) {
            set_slot_fields(transmitterSlots[static_cast<size_t>(s)], kUnsetIndex, kUnsetMonitored, -1);
            set_facility_name(s, "");
        }
    }
    if (!file) {
        // A file gone at a reload leaves the slots as they are; it is
        // reported once, and loaded again as soon as it is back.
        if (!first && tableMissing)
            return 1;
        tableMissing = true;
        std::printf("fail: read monitor file\n");
        return 255;
    }

    const std::shared_ptr<const std::string>& text = file.text();
    const FileIdentity identity = text ? FileIdentity{} : identity_of(file.get());
    if (!first && !tableMissing) {
        if (text && loadedText && (text == loadedText || *text == *loadedText))
            return 1;
        if (!text && loadedLarge && identity == loadedIdentity)
            return 1;
    }
    std::vector<TransmitterLine> lines = text ? parse_table_text(*text) : parse_table_file(file.get());
    tableMissing = false;
    loadedText = text;
    loadedLarge = !text;
    loadedIdentity = identity;
    if (!first && !join_analyses())
        return 253;

    std::array<SlotRecord, kSlotCount> previousSlots;
    for (int s = 0; s < kSlotCount; ++s) {
        const TransmitterSlot& slot = transmitterSlots[static_cast<size_t>(s)];
        previousSlots[static_cast<size_t>(s)] = {slot.originatorIndex, slot.monitored.load(), facility_name(s)};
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
    loadedText.reset();
    loadedLarge = false;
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
