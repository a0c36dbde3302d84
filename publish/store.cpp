// The queue on the SD card (WAL, synchronous FULL: a power cut loses at most
// what was not yet written and never damages the queue) and the high-water
// mark of seq beside it.
#include "publish/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.h"

namespace publishing {

namespace {

// Makes each missing level of the path in turn, from the top down. "/a/b" gives "/a" and then
// "/a/b": the search starts one past the last slash, so a leading slash never yields an empty
// part. The pass where find returns npos takes the whole path and ends the loop. A level that
// already exists is no error.
bool make_dir(const std::string& dir, std::string& complaint)
{
    std::string part;
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = dir.find('/', at + 1);
        part = dir.substr(0, at);
        if (part.empty())
            continue;
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            complaint = "cannot make " + part + " (" + errno_text(errno) + ")";
            return false;
        }
    }
    return true;
}

// lstat does not follow links, so a dangling symlink still counts as a name that is taken.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Gives the next free seq as write() left it, or 0 when the file is missing, empty or unreadable;
// first_seq() turns that 0 into 1.
uint64_t SeqMark::read() const
{
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return 0;
    // Zero-filled and read one byte short, so the text stays terminated for strtoull. A 64-bit
    // number has at most 20 digits, which fits with its newline.
    char text[32] = {};
    const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
    if (got <= 0)
        return 0;
    return std::strtoull(text, nullptr, 10);
}

bool SeqMark::write(uint64_t next, std::string& complaint) const
{
    // Written beside and renamed over the old one: a power cut leaves either.
    const std::string fresh = path_ + ".new";
    UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    bool good = fd.get() >= 0;
    if (good) {
        const std::string text = std::to_string(next) + "\n";
        // The contents must be on disk before the rename; otherwise the final name could point at
        // an empty or partial file after a power cut. A short write counts as failure too.
        good =
            ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd.get()) == 0;
    }
    if (good)
        good = ::rename(fresh.c_str(), path_.c_str()) == 0;
    if (!good) {
        complaint = "cannot write " + path_ + " (" + errno_text(errno) + ")";
        (void)::unlink(fresh.c_str());  // a leftover .new is replaced by the next write anyway
        return false;
    }
    // The rename is an entry in the directory, so it is the directory that has to be synced to
    // make it last.
    const std::string dir = path_.substr(0, path_.rfind('/'));
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0)
        (void)::fsync(d.get());  // the rename stands even if the directory's sync fails; the next write syncs again
    return true;
}

// Returns true with a usable queue, or false with the database closed and the reason added to
// said. The mark is set up before anything can fail, so seqs can still be reserved through it when
// the database cannot be opened.
bool Store::open(const std::string& dir, std::vector<std::string>& said)
{
    close();
    dir_ = dir;
    mark_.open(dir);
    std::string complaint;
    if (!make_dir(dir, complaint)) {
        said.push_back(complaint);
        return false;
    }
    const std::string path = dir + "/queue.db";
    int code = SQLITE_OK;
    if (open_db(path, complaint, code))
        return true;
    // SQLite usually hands back a connection even when opening fails, and it has to be closed
    // before the file is renamed.
    close();
    if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) {
        // Not damage (no room, no access, a lock): the file stays as it is.
        said.push_back(complaint);
        return false;
    }
    // Damaged: moved aside under a name no earlier one has, with its journal,
    // never replacing one; what can be read of it is delivered.
    std::string aside;
    // Tries .damaged-1 to .damaged-999 and takes the first free name. With all of them taken aside
    // stays empty, and the damaged queue is left where it is.
    for (int n = 1; n < 1000 && aside.empty(); ++n) {
        const std::string name = path + ".damaged-" + std::to_string(n);
        if (!exists(name))
            aside = name;
    }
    if (aside.empty() || ::rename(path.c_str(), aside.c_str()) != 0) {
        said.push_back(complaint + "; cannot move it aside");
        return false;
    }
    // A journal left behind would be applied to the new queue: it goes with
    // the damaged file; the shared-memory index is rebuilt by SQLite.
    if (exists(path + "-wal"))
        (void)::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    (void)::unlink((path + "-shm").c_str());
    said.push_back("queue " + path + " was damaged (" + complaint + "), moved to " + aside);
    if (!open_db(path, complaint, code)) {
        said.push_back(complaint);
        close();
        return false;
    }
    // The new queue is already open and empty here. How much is salvaged does not change the
    // result: the queue works either way.
    salvage(aside, said);
    return true;
}

void Store::close()
{
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
    // prepare() and exec() test for this null, so calls after a close fail cleanly instead of
    // using a dead handle.
    db_ = nullptr;
}

bool Store::open_db(const std::string& path, std::string& complaint, int& code)
{
    // NOMUTEX leaves out SQLite's own locking on the connection, so only one thread at a time may
    // use this object.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
        complaint = "cannot open " + path + " (" + (db_ != nullptr ? sqlite3_errmsg(db_) : "no memory") + ")";
        return false;
    }
    sqlite3_busy_timeout(db_, 1000);
    const char* const setup[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                                 ("CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, "
                                  "topic TEXT NOT NULL, payload TEXT NOT NULL)"),
                                 "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)"};
    for (const char* sql : setup) {
        if (!exec(sql)) {
            // Extended result codes carry the primary code in their low byte, for example 267 &
            // 0xff = 11, SQLITE_CORRUPT. open() compares primary codes only.
            code = sqlite3_errcode(db_) & 0xff;
            complaint = "cannot use " + path + " (" + sqlite3_errmsg(db_) + ")";
            return false;
        }
    }
    // A damaged page shows here rather than in the middle of an outage.
    std::string check;
    sqlite3_stmt* st = prepare("PRAGMA quick_check");
    int rc = SQLITE_ERROR;
    if (st != nullptr) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW)
            check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    // quick_check steps successfully even when it finds damage: it returns the problem as text,
    // and "ok" otherwise. Any other text is turned into SQLITE_CORRUPT so that open() moves the
    // file aside.
    if (rc == SQLITE_ROW && check != "ok")
        rc = SQLITE_CORRUPT;
    if (rc != SQLITE_ROW) {
        // SQLITE_ERROR is also the starting value, kept when the statement could not be prepared;
        // the connection then knows the real cause. A specific code from the step is used as it
        // is.
        code = (rc & 0xff) == SQLITE_ERROR ? sqlite3_errcode(db_) & 0xff : rc & 0xff;
        complaint = "queue " + path + " fails its check";
        return false;
    }
    if (!count_rows()) {
        code = sqlite3_errcode(db_) & 0xff;
        complaint = "cannot read " + path + " (" + sqlite3_errmsg(db_) + ")";
        return false;
    }
    return true;
}

// The rows a damaged file still gives, read in seq order until its damage
// stops the reading, into the new queue.
void Store::salvage(const std::string& aside, std::vector<std::string>& said)
{
    sqlite3* old = nullptr;
    if (sqlite3_open_v2(aside.c_str(), &old, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(old);
        return;
    }
    // Rows are gathered in memory first, so the damaged file is closed before the new queue is
    // written. A read error simply ends the loop and keeps what came before it.
    std::vector<Event> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(old, "SELECT seq,ts,topic,payload FROM events ORDER BY seq", -1, &st, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            Event e;
            e.seq = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
            e.ts = sqlite3_column_int64(st, 1);
            const auto* topic = sqlite3_column_text(st, 2);
            const auto* payload = sqlite3_column_text(st, 3);
            if (topic == nullptr || payload == nullptr)
                continue;
            e.topic = reinterpret_cast<const char*>(topic);
            e.payload = reinterpret_cast<const char*>(payload);
            rows.push_back(std::move(e));
        }
    }
    sqlite3_finalize(st);
    // Read even when no row survived: the seqs it covers may already have been used, and
    // first_seq() must start above them.
    sqlite3_stmt* mark = nullptr;
    if (sqlite3_prepare_v2(old, "SELECT value FROM meta WHERE key='seq_reserved'", -1, &mark, nullptr) == SQLITE_OK &&
        sqlite3_step(mark) == SQLITE_ROW)
        salvagedMax_ = static_cast<uint64_t>(sqlite3_column_int64(mark, 0));
    sqlite3_finalize(mark);
    sqlite3_close_v2(old);
    if (rows.empty())
        return;
    // The rows came in seq order, so the last one is the highest. It is taken into account before
    // the write, so these seqs are not given out again even if storing the rows fails.
    salvagedMax_ = std::max(salvagedMax_, rows.back().seq);
    std::vector<const Event*> add;
    add.reserve(rows.size());
    for (const Event& e : rows)
        add.push_back(&e);
    // INT64_MAX switches off the size limit here, so nothing salvaged is dropped at this point; a
    // later write with a real limit trims the queue.
    if (write(add, {}, {}, INT64_MAX) >= 0)
        said.push_back(std::to_string(rows.size()) + " events read back from " + aside);
}

// Sets the running figures from the table once at opening; write() then keeps them up to date
// without scanning again. The cast to BLOB makes LENGTH count bytes rather than characters: "é" is
// 1 character but 2 bytes in UTF-8. An empty table gives 0 for all three.
bool Store::count_rows()
{
    sqlite3_stmt* st = prepare(
        "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(topic AS BLOB))+LENGTH(CAST(payload AS "
        "BLOB))),0), COALESCE(MAX(seq),0) FROM events");
    if (st == nullptr)
        return false;
    const bool good = sqlite3_step(st) == SQLITE_ROW;
    if (good) {
        rows_ = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
        bytes_ = sqlite3_column_int64(st, 1) + static_cast<int64_t>(rows_) * kRowOverhead;
        lastSeq_ = static_cast<uint64_t>(sqlite3_column_int64(st, 2));
    }
    sqlite3_finalize(st);
    return good;
}

// What a queue of the earlier layout reserved (it kept the mark inside).
uint64_t Store::legacy_reserved()
{
    uint64_t value = 0;
    sqlite3_stmt* st = prepare("SELECT value FROM meta WHERE key='seq_reserved'");
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
        value = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return value;
}

// Picks a seq above every one that may have been used. The mark already names the next free seq,
// while the other sources name used or reserved ones and need + 1: a mark of 500 with a last row
// of 520 gives 521. Without a database the mark and the salvaged maximum decide.
uint64_t Store::first_seq(std::vector<std::string>& said)
{
    uint64_t first = std::max<uint64_t>(mark_.read(), 1);
    if (db_ != nullptr)
        first = std::max({first, legacy_reserved() + 1, lastSeq_ + 1});
    first = std::max(first, salvagedMax_ + 1);
    // Set to first itself so that reserve() does not take its early return and really writes the
    // mark. If that fails the seq is still returned, and the next reserve() tries again.
    reserved_ = first;
    std::string complaint;
    if (!reserve(first, complaint))
        said.push_back(complaint);
    return first;
}

// True means the mark on disk lies above seq, so a restart after a crash cannot give it out again.
// The file is written once per block: reserve(100) stores 100 + kSeqBlock, and calls for seqs
// below that return without touching the disk. A crash skips the unused rest of the block.
bool Store::reserve(uint64_t seq, std::string& complaint)
{
    if (seq < reserved_)
        return true;
    if (dir_.empty() || !mark_.write(seq + kSeqBlock, complaint))
        return false;
    reserved_ = seq + kSeqBlock;
    return true;
}

// Lowers the mark to just after the last seq used, so the next run goes on without a gap: last =
// 120 stores 121. A further seq then needs reserve() again, since 121 is no longer below
// reserved_. If the write fails, the higher mark stays, which costs only a gap.
void Store::release_after(uint64_t last)
{
    std::string complaint;
    if (!dir_.empty() && mark_.write(last + 1, complaint))
        reserved_ = last + 1;
}

// Adds, removes and trims to maxBytes in one transaction. Returns how many rows were dropped for
// space, or -1 when nothing was changed.
int64_t Store::write(const std::vector<const Event*>& add, const std::set<uint64_t>& remove,
                     const std::set<uint64_t>& inflight, int64_t maxBytes)
{
    if (db_ == nullptr || !exec("BEGIN IMMEDIATE"))
        return -1;
    // The figures change along with the rows, so they are saved here and put back if the
    // transaction is rolled back.
    const uint64_t rows = rows_;
    const int64_t bytes = bytes_;
    const uint64_t lastSeq = lastSeq_;
    bool good = true;
    sqlite3_stmt* ins = prepare("INSERT OR IGNORE INTO events(seq,ts,topic,payload) VALUES(?,?,?,?)");
    good = ins != nullptr || add.empty();
    for (const Event* e : add) {
        if (!good)
            break;
        sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(e->seq));
        sqlite3_bind_int64(ins, 2, e->ts);
        // SQLITE_STATIC means SQLite does not copy the text: the events behind the pointers must
        // stay unchanged until the step is done.
        sqlite3_bind_text(ins, 3, e->topic.c_str(), static_cast<int>(e->topic.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 4, e->payload.c_str(), static_cast<int>(e->payload.size()), SQLITE_STATIC);
        good = sqlite3_step(ins) == SQLITE_DONE;
        // A seq already stored is ignored without an error and changes 0 rows, so it is not
        // counted twice.
        if (good && sqlite3_changes(db_) == 1) {
            ++rows_;
            bytes_ += e->bytes();
            lastSeq_ = std::max(lastSeq_, e->seq);
        }
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // Removed by seq, with the bytes each row held, so that the figures stay exact.
    sqlite3_stmt* del = prepare(
        "DELETE FROM events WHERE seq=? RETURNING LENGTH(CAST(topic AS BLOB))+"
        "LENGTH(CAST(payload AS BLOB))");
    good = good && (del != nullptr || remove.empty());
    for (auto it = remove.begin(); good && it != remove.end(); ++it) {
        sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(*it));
        int rc = sqlite3_step(del);
        // RETURNING gives a row only if something was deleted; a second step then finishes the
        // statement. A seq that is not in the table goes straight to SQLITE_DONE and is no
        // failure.
        if (rc == SQLITE_ROW) {
            --rows_;
            bytes_ -= sqlite3_column_int64(del, 0) + kRowOverhead;
            rc = sqlite3_step(del);
        }
        good = rc == SQLITE_DONE;
        sqlite3_reset(del);
    }
    sqlite3_finalize(del);
    const int64_t dropped = good ? drop_beyond(maxBytes, inflight) : -1;
    if (dropped < 0 || !exec("COMMIT")) {
        exec("ROLLBACK");
        rows_ = rows;
        bytes_ = bytes;
        lastSeq_ = lastSeq;
        return -1;
    }
    // Deleting the newest row does not lower lastSeq_, so it is an upper bound until the table is
    // empty; then it returns to 0, as count_rows() would set it.
    if (rows_ == 0)
        lastSeq_ = 0;
    return dropped;
}

// Inside a transaction: the oldest rows that are not in flight go until the
// rest fits. What is in flight may still be acknowledged, and a row dropped
// then would be counted as lost although it arrived.
int64_t Store::drop_beyond(int64_t maxBytes, const std::set<uint64_t>& inflight)
{
    if (bytes_ <= maxBytes)
        return 0;
    // The rows to go are chosen first and deleted after the SELECT is finished, so the table does
    // not change under the reading. With a limit of 1000 and three rows of 400, the oldest in
    // flight, only the second goes: 1200 - 400 = 800.
    std::vector<std::pair<uint64_t, int64_t>> gone;
    int64_t total = bytes_;
    sqlite3_stmt* st =
        prepare("SELECT seq, LENGTH(CAST(topic AS BLOB))+LENGTH(CAST(payload AS BLOB)) FROM events ORDER BY seq");
    if (st == nullptr)
        return -1;
    // If the rows left are all in flight, the loop runs out of rows and the queue stays above the
    // limit for now.
    while (total > maxBytes && sqlite3_step(st) == SQLITE_ROW) {
        const auto seq = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
        if (inflight.count(seq) != 0)
            continue;
        const int64_t size = sqlite3_column_int64(st, 1) + kRowOverhead;
        gone.emplace_back(seq, size);
        total -= size;
    }
    sqlite3_finalize(st);
    sqlite3_stmt* del = prepare("DELETE FROM events WHERE seq=?");
    if (del == nullptr)
        return -1;
    int64_t dropped = 0;
    for (const auto& [seq, size] : gone) {
        sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(seq));
        if (sqlite3_step(del) != SQLITE_DONE) {
            sqlite3_finalize(del);
            // Figures already lowered for earlier rows need no repair here: write() restores them
            // with its rollback.
            return -1;
        }
        if (sqlite3_changes(db_) == 1) {
            ++dropped;
            --rows_;
            bytes_ -= size;
        }
        sqlite3_reset(del);
    }
    sqlite3_finalize(del);
    return dropped;
}

// Reads the queue in batches, oldest first: passing the last seq received gives the following
// batch. With rows 5, 7 and 9, after(5, 2) returns 7 and 9. Gaps in seq do not matter. The result
// is empty when nothing is newer or the query cannot be prepared.
std::vector<Event> Store::after(uint64_t seq, int limit)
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
        out.push_back(std::move(e));
    }
    sqlite3_finalize(st);
    return out;
}

// The caller owns the statement and must finalize it. Null means no database or SQL that did not
// compile; finalizing null does nothing, so callers can do it on either path.
sqlite3_stmt* Store::prepare(const char* sql)
{
    sqlite3_stmt* st = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
        return nullptr;
    return st;
}

// For statements whose rows are of no interest; false also when no database is open.
bool Store::exec(const char* sql)
{
    return db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace publishing
