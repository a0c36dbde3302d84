// The queue on the SD card, the one record of what waits for the broker: the
// events not acknowledged, in an SQLite file; and apart from it the high-water
// mark of seq, so that a queue lost or damaged never brings a number back.
#pragma once

#include <cstdint>
#include <set>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace publishing {

constexpr int64_t kRowOverhead = 64;  // bytes a queued row costs beside its texts

// seq is never reused: numbers are reserved in blocks, so a crash costs no
// write per event. A clean stop gives the unused rest of the block back, so a
// normal restart goes on without a gap; after a crash the numbering jumps to
// the next block: a subscriber sees seq rise by up to kSeqBlock at once, never
// fall, and "changed" of the slots' first events names every key.
constexpr uint64_t kSeqBlock = 10000;

struct Event {
    uint64_t seq = 0;
    int64_t ts = 0;
    std::string topic;
    std::string payload;
    int64_t bornMs = 0;  // steady time it was made
    int64_t bytes() const { return static_cast<int64_t>(topic.size() + payload.size()) + kRowOverhead; }
};

// The high-water mark of seq: "<dir>/seq", the first number not reserved,
// replaced whole (a new file renamed over it) at each block.
class SeqMark {
public:
    void open(const std::string& dir) { path_ = dir + "/seq"; }
    uint64_t read() const;  // 0 when there is none
    bool write(uint64_t next, std::string& complaint) const;

private:
    std::string path_;
};

class Store {
public:
    Store() = default;
    ~Store() { close(); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens <dir>/queue.db. A file SQLite finds damaged (and only such) is
    // moved aside, each to a name of its own, and what can still be read of
    // it goes into the new queue. Lines for the log are added to said.
    bool open(const std::string& dir, std::vector<std::string>& said);
    void close();
    bool ok() const { return db_ != nullptr; }

    // The first seq of this run; reserves the first block.
    uint64_t first_seq(std::vector<std::string>& said);
    // Makes seq usable, reserving a further block when needed.
    bool reserve(uint64_t seq, std::string& complaint);
    // A clean stop: numbers after last stay free for the next run.
    void release_after(uint64_t last);

    // One transaction: appends add (newer than every row), removes the
    // acknowledged rows, then drops the oldest rows not in flight until the
    // rest fits in maxBytes. The number dropped, or -1 when it failed (then
    // nothing changed). rows() and bytes() follow exactly what was done.
    int64_t write(const std::vector<const Event*>& add, const std::set<uint64_t>& remove,
                  const std::set<uint64_t>& inflight, int64_t maxBytes);
    // Up to limit rows after seq, in seq order.
    std::vector<Event> after(uint64_t seq, int limit);
    uint64_t rows() const { return rows_; }
    int64_t bytes() const { return bytes_; }
    uint64_t last_seq() const { return lastSeq_; }  // the highest row's seq, 0 when empty
    std::string error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "not open"; }

private:
    bool open_db(const std::string& path, std::string& complaint, int& code);
    void salvage(const std::string& aside, std::vector<std::string>& said);
    bool count_rows();
    int64_t drop_beyond(int64_t maxBytes, const std::set<uint64_t>& inflight);
    uint64_t legacy_reserved();
    sqlite3_stmt* prepare(const char* sql);
    bool exec(const char* sql);

    std::string dir_;
    SeqMark mark_;
    sqlite3* db_ = nullptr;
    uint64_t reserved_ = 0;  // numbers below this one are reserved
    uint64_t rows_ = 0;
    int64_t bytes_ = 0;
    uint64_t lastSeq_ = 0;
    uint64_t salvagedMax_ = 0;  // the highest seq a damaged file held
};

}  // namespace publishing
