// The queue on the SD card: the events the broker has not acknowledged, in an
// SQLite file, and the reservation of seq numbers.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "daemon/daemon.h"

namespace publishing {

constexpr int64_t kRowOverhead = 64;  // bytes a queued row costs beside its texts

// seq is never reused: the store reserves numbers in blocks, so a crash costs
// no write per event. A clean stop gives the unused rest of the block back,
// so a normal restart goes on without a gap; after a crash the numbering
// jumps to the next block: a subscriber sees seq rise by up to kSeqBlock at
// once, never fall, and "changed" of the slots' first events names every key.
constexpr uint64_t kSeqBlock = 10000;

struct Event {
    uint64_t seq = 0;
    int64_t ts = 0;
    std::string topic;
    std::string payload;
    int64_t bornMs = 0;  // steady time it was made, or sent
    bool stored = false;
};

// The queue on the SD card.
class Store {
public:
    ~Store() { close(); }

    bool open(const std::string& dir, std::string& complaint)
    {
        if (!make_dir(dir, complaint))
            return false;
        const std::string path = dir + "/queue.db";
        if (!open_db(path, complaint)) {
            // A file that is no queue is moved aside, not trusted nor lost.
            close();
            const std::string aside = path + ".damaged";
            if (::rename(path.c_str(), aside.c_str()) != 0 || !open_db(path, complaint))
                return false;
            complaint = "queue " + path + " was damaged, moved to " + aside;
        }
        return true;
    }

    void close()
    {
        if (db_ != nullptr)
            sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    bool ok() const { return db_ != nullptr; }

    // The first seq of this run; reserves the first block.
    uint64_t first_seq()
    {
        const uint64_t reserved = meta("seq_reserved");
        uint64_t maxSeq = 0;
        query("SELECT COALESCE(MAX(seq),0) FROM events",
              [&](sqlite3_stmt* st) { maxSeq = static_cast<uint64_t>(sqlite3_column_int64(st, 0)); });
        const uint64_t first = std::max(reserved, maxSeq) + 1;
        reserved_ = first - 1;
        reserve(first);
        return first;
    }

    // Makes seq usable, reserving a further block when needed.
    bool reserve(uint64_t seq)
    {
        if (seq <= reserved_)
            return true;
        if (!set_meta("seq_reserved", seq - 1 + kSeqBlock))
            return false;
        reserved_ = seq - 1 + kSeqBlock;
        return true;
    }

    // A clean stop: numbers after last stay free for the next run.
    void release_after(uint64_t last)
    {
        if (set_meta("seq_reserved", last))
            reserved_ = last;
    }

    // One transaction: adds, removes (acknowledged seq -> the row's text
    // bytes), and drops the oldest beyond maxBytes. The number dropped, or -1
    // when the transaction failed. The rows and bytes are followed as they
    // change: counting a queue of an hour would read all of it every second.
    int64_t write(const std::vector<const Event*>& add, const std::map<uint64_t, int64_t>& remove, int64_t maxBytes)
    {
        if (db_ == nullptr)
            return -1;
        if (!exec("BEGIN IMMEDIATE"))
            return -1;
        bool good = true;
        bool recount = false;  // a removed run held fewer rows than expected
        int64_t rows = static_cast<int64_t>(rows_);
        int64_t bytes = bytes_;
        sqlite3_stmt* ins = prepare("INSERT OR IGNORE INTO events(seq,ts,topic,payload) VALUES(?,?,?,?)");
        for (const Event* e : add) {
            if (ins == nullptr)
                break;
            sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(e->seq));
            sqlite3_bind_int64(ins, 2, e->ts);
            sqlite3_bind_text(ins, 3, e->topic.c_str(), static_cast<int>(e->topic.size()), SQLITE_STATIC);
            sqlite3_bind_text(ins, 4, e->payload.c_str(), static_cast<int>(e->payload.size()), SQLITE_STATIC);
            good = good && sqlite3_step(ins) == SQLITE_DONE;
            if (good && sqlite3_changes(db_) == 1) {
                ++rows;
                bytes += static_cast<int64_t>(e->topic.size() + e->payload.size()) + kRowOverhead;
            }
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        good = good && (add.empty() || ins != nullptr);
        // Acknowledged rows mostly follow each other: one statement per run of seqs.
        sqlite3_stmt* del = prepare("DELETE FROM events WHERE seq BETWEEN ? AND ?");
        for (auto it = remove.begin(); good && it != remove.end();) {
            if (del == nullptr) {
                good = false;
                break;
            }
            const uint64_t from = it->first;
            uint64_t to = from;
            int64_t runRows = 0;
            int64_t runBytes = 0;
            for (; it != remove.end() && it->first == to + (runRows == 0 ? 0 : 1); ++it) {
                to = it->first;
                ++runRows;
                runBytes += it->second + kRowOverhead;
            }
            sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(from));
            sqlite3_bind_int64(del, 2, static_cast<sqlite3_int64>(to));
            good = sqlite3_step(del) == SQLITE_DONE;
            if (good && sqlite3_changes(db_) == runRows) {
                rows -= runRows;
                bytes -= runBytes;
            } else {
                recount = true;
            }
            sqlite3_reset(del);
        }
        sqlite3_finalize(del);
        int64_t dropped = 0;
        if (good && recount)
            count_rows(rows, bytes);
        if (good)
            dropped = drop_beyond(maxBytes, rows, bytes);
        if (!good || dropped < 0 || !exec("COMMIT")) {
            exec("ROLLBACK");
            return -1;
        }
        rows_ = static_cast<uint64_t>(rows);
        bytes_ = bytes;
        return dropped;
    }

    // Up to limit events after seq, in seq order.
    std::vector<Event> after(uint64_t seq, int limit)
    {
        std::vector<Event> out;
        sqlite3_stmt* st = prepare("SELECT seq,ts,topic,payload FROM events WHERE seq>? ORDER BY seq LIMIT ?");
        if (st == nullptr)
            return out;
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(seq));
        sqlite3_bind_int(st, 2, limit);
        while (sqlite3_step(st) == SQLITE_ROW) {
            Event e;
            e.seq = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
            e.ts = sqlite3_column_int64(st, 1);
            e.topic = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
            e.payload = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
            e.stored = true;
            out.push_back(std::move(e));
        }
        sqlite3_finalize(st);
        return out;
    }

    uint64_t rows() const { return rows_; }

private:
    static bool make_dir(const std::string& dir, std::string& complaint)
    {
        // Each level made when missing; the last must be our own directory.
        for (std::size_t at = 1; at <= dir.size(); ++at) {
            if (at != dir.size() && dir[at] != '/')
                continue;
            const std::string part = dir.substr(0, at);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                complaint = "cannot make " + part + " (" + errno_text(errno) + ")";
                return false;
            }
        }
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
            complaint = dir + " is not a directory of ours";
            return false;
        }
        return true;
    }

    bool open_db(const std::string& path, std::string& complaint)
    {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            complaint = "cannot open " + path + " (" + (db_ ? sqlite3_errmsg(db_) : "no memory") + ")";
            return false;
        }
        sqlite3_busy_timeout(db_, 1000);
        if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=FULL") ||
            !exec("CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, "
                  "topic TEXT NOT NULL, payload TEXT NOT NULL)") ||
            !exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)")) {
            complaint = "cannot use " + path + " (" + sqlite3_errmsg(db_) + ")";
            return false;
        }
        // A damaged page shows here rather than in the middle of an outage.
        std::string check;
        query("PRAGMA quick_check", [&](sqlite3_stmt* st) {
            if (check.empty())
                check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        });
        if (check != "ok") {
            complaint = "queue " + path + " fails its check";
            return false;
        }
        count_rows();
        return true;
    }

    void count_rows()
    {
        int64_t rows = 0;
        count_rows(rows, bytes_);
        rows_ = static_cast<uint64_t>(rows);
    }

    // Reads the whole table: at opening, and when the followed figures are in doubt.
    void count_rows(int64_t& rows, int64_t& bytes)
    {
        rows = 0;
        bytes = 0;
        query("SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(topic AS BLOB))+LENGTH(CAST(payload AS BLOB))),0) FROM events",
              [&](sqlite3_stmt* st) {
                  rows = sqlite3_column_int64(st, 0);
                  bytes = sqlite3_column_int64(st, 1) + rows * kRowOverhead;
              });
    }

    // Inside a transaction: the oldest rows go until the rest fits; rows and
    // bytes are the table's and follow the drop.
    int64_t drop_beyond(int64_t maxBytes, int64_t& rows, int64_t& bytes)
    {
        int64_t total = bytes;
        if (total <= maxBytes)
            return 0;
        int64_t dropped = 0;
        uint64_t cut = 0;
        sqlite3_stmt* st =
            prepare("SELECT seq, LENGTH(CAST(topic AS BLOB))+LENGTH(CAST(payload AS BLOB)) FROM events ORDER BY seq");
        if (st == nullptr)
            return -1;
        while (total > maxBytes && sqlite3_step(st) == SQLITE_ROW) {
            cut = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
            total -= sqlite3_column_int64(st, 1) + kRowOverhead;
            ++dropped;
        }
        sqlite3_finalize(st);
        sqlite3_stmt* del = prepare("DELETE FROM events WHERE seq<=?");
        if (del == nullptr)
            return -1;
        sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(cut));
        const bool good = sqlite3_step(del) == SQLITE_DONE;
        sqlite3_finalize(del);
        if (!good)
            return -1;
        rows -= dropped;
        bytes = total;
        return dropped;
    }

    uint64_t meta(const char* key)
    {
        uint64_t value = 0;
        sqlite3_stmt* st = prepare("SELECT value FROM meta WHERE key=?");
        if (st == nullptr)
            return 0;
        sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW)
            value = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        return value;
    }

    bool set_meta(const char* key, uint64_t value)
    {
        sqlite3_stmt* st = prepare("INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)");
        if (st == nullptr)
            return false;
        sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(value));
        const bool good = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return good;
    }

    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        if (db_ == nullptr || sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
            return nullptr;
        return st;
    }

    bool exec(const char* sql)
    {
        return db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    template <typename Row>
    void query(const char* sql, Row row)
    {
        sqlite3_stmt* st = prepare(sql);
        if (st == nullptr)
            return;
        while (sqlite3_step(st) == SQLITE_ROW)
            row(st);
        sqlite3_finalize(st);
    }

    sqlite3* db_ = nullptr;
    uint64_t reserved_ = 0;
    uint64_t rows_ = 0;
    int64_t bytes_ = 0;
};

}  // namespace publishing
