// The store: one SQLite file in WAL mode with the controllers' events, the
// gaps in their sequence numbers, the conditions' names and colours and the
// history imported from SD cards, and the machines' day summaries. Its schema
// carries a version (user_version) and is brought up to this program's on open.
//
// A summary must never outlive a change of what it sums up. A late event (a
// backlog after an outage) or an import drops its machine's summaries from
// that day on. So that a live event costs no look-up, each connection keeps
// in memory how far each machine is summarised (the table summarised, read
// again when another connection has written); both sides write in
// transactions that hold the write lock from their start, so a summary made
// from the events and a late event stored beside it cannot miss each other.
#include "tools/plant/plant.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

namespace plant {
namespace {

// Each step takes the schema from its index to the next version.
const char* const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE events(controller TEXT NOT NULL, seq INTEGER NOT NULL, ts INTEGER NOT NULL,"
    " slot INTEGER NOT NULL, facility TEXT NOT NULL, condition INTEGER NOT NULL, name TEXT NOT NULL,"
    " colour TEXT NOT NULL, lamps TEXT NOT NULL, signal INTEGER NOT NULL, battery INTEGER NOT NULL,"
    " changed TEXT NOT NULL, PRIMARY KEY(controller, seq)) WITHOUT ROWID;"
    "CREATE INDEX events_machine ON events(controller, slot, ts);"
    "CREATE INDEX events_ts ON events(ts);"
    "CREATE TABLE gaps(controller TEXT NOT NULL, from_seq INTEGER NOT NULL, to_seq INTEGER NOT NULL,"
    " kind TEXT NOT NULL, ts INTEGER NOT NULL, PRIMARY KEY(controller, from_seq));"
    "CREATE TABLE conditions(condition INTEGER PRIMARY KEY, name TEXT NOT NULL, colour TEXT NOT NULL);"
    "CREATE TABLE history(controller TEXT NOT NULL, facility TEXT NOT NULL, start INTEGER NOT NULL,"
    " end INTEGER NOT NULL, condition INTEGER NOT NULL, PRIMARY KEY(controller, facility, start)) WITHOUT ROWID;",
    // 1 -> 2: the lamps of the imported history, for the machine's day
    "CREATE TABLE history_lamps(controller TEXT NOT NULL, facility TEXT NOT NULL, lamp INTEGER NOT NULL,"
    " start INTEGER NOT NULL, end INTEGER NOT NULL, state INTEGER NOT NULL,"
    " PRIMARY KEY(controller, facility, lamp, start)) WITHOUT ROWID;",
    // 2 -> 3: the machines' day summaries; how far each machine is summarised;
    // where a machine's imported history overlaps itself (the figures then
    // depend on where the period starts: such periods are not summed up)
    "CREATE TABLE summary_classes(id INTEGER PRIMARY KEY, classes TEXT NOT NULL UNIQUE);"
    "CREATE TABLE summaries(controller TEXT NOT NULL, slot INTEGER NOT NULL, facility TEXT NOT NULL,"
    " classes INTEGER NOT NULL, start INTEGER NOT NULL, end INTEGER NOT NULL, seconds TEXT NOT NULL,"
    " stops INTEGER NOT NULL, opens INTEGER NOT NULL, carry INTEGER NOT NULL,"
    " PRIMARY KEY(controller, slot, facility, classes, start)) WITHOUT ROWID;"
    "CREATE INDEX summaries_day ON summaries(classes, start);"
    "CREATE TABLE summarised(controller TEXT NOT NULL, slot INTEGER NOT NULL, until INTEGER NOT NULL,"
    " PRIMARY KEY(controller, slot)) WITHOUT ROWID;"
    "CREATE TABLE history_overlap(controller TEXT NOT NULL, facility TEXT NOT NULL, until INTEGER NOT NULL,"
    " PRIMARY KEY(controller, facility)) WITHOUT ROWID;"
    "INSERT INTO history_overlap SELECT controller, facility, MAX(MIN(prev, end)) FROM (SELECT controller,"
    " facility, start, end, MAX(end) OVER (PARTITION BY controller, facility ORDER BY start ROWS BETWEEN"
    " UNBOUNDED PRECEDING AND 1 PRECEDING) AS prev FROM history) WHERE start < prev GROUP BY controller, facility;",
};

// One machine's overlap again after an import (as the migration makes it for all).
constexpr const char* kOverlapOfMachine =
    "INSERT OR REPLACE INTO history_overlap SELECT controller, facility, MAX(MIN(prev, end)) FROM (SELECT"
    " controller, facility, start, end, MAX(end) OVER (ORDER BY start ROWS BETWEEN UNBOUNDED PRECEDING AND 1"
    " PRECEDING) AS prev FROM history WHERE controller=?1 AND facility=?2) WHERE start < prev"
    " GROUP BY controller, facility";

// Seconds per condition as "value:seconds,..." .
std::string seconds_text(const report::Seconds& seconds)
{
    // seconds_of() reads this form back, so the two change together.
    std::string t;
    for (const auto& [value, s] : seconds) {
        // Appended piece by piece: GCC 12's -Wrestrict takes a literal put before a
        // temporary string for an overlapping copy in a Release build.
        if (!t.empty())
            t += ',';
        t += std::to_string(value);
        t += ':';
        t += std::to_string(s);
    }
    return t;
}

// The reverse of seconds_text(): "1:3600,4:120" gives 1 -> 3600 and 4 -> 120. A null or empty text
// gives no entries; at a malformed pair the reading stops and keeps the pairs before it.
report::Seconds seconds_of(const char* t)
{
    report::Seconds out;
    while (t != nullptr && *t != '\0') {
        char* end = nullptr;
        long long value = std::strtoll(t, &end, 10);
        // strtoll leaves end at t when it finds no number. Without this break, text that is no
        // pair would be stored as a zero.
        if (end == t || *end != ':')
            break;
        t = end + 1;
        long long s = std::strtoll(t, &end, 10);
        if (end == t)
            break;
        out[static_cast<int>(value)] = s;
        // After the last pair end is at the terminating zero, which ends the loop.
        t = *end == ',' ? end + 1 : end;
    }
    return out;
}

// Lamps as five characters: '0'..'3', '-' unknown.
std::string lamps_text(const std::array<int, 5>& lamps)
{
    // Starting from all dashes leaves each value outside 0..3 unknown: {1, 0, -1, 3, 7} becomes
    // "10-3-".
    std::string t(5, '-');
    for (std::size_t i = 0; i < 5; ++i)
        if (lamps[i] >= 0 && lamps[i] <= 3)
            t[i] = static_cast<char>('0' + lamps[i]);
    return t;
}

// The reverse of lamps_text(), with -1 for unknown: "10-3-" gives 1, 0, -1, 3, -1. A null or short
// text leaves the remaining lamps at -1, and characters after the fifth are ignored.
std::array<int, 5> lamps_of(const char* t)
{
    std::array<int, 5> lamps{-1, -1, -1, -1, -1};
    for (std::size_t i = 0; t != nullptr && i < 5 && t[i] != '\0'; ++i)
        lamps[i] = t[i] >= '0' && t[i] <= '3' ? t[i] - '0' : -1;
    return lamps;
}

// Keys must be non-empty and free of commas to come back from split() as they were; nothing is
// escaped here.
std::string join(const std::vector<std::string>& keys)
{
    std::string t;
    for (const std::string& k : keys)
        t += (t.empty() ? "" : ",") + k;
    return t;
}

// A null or empty text gives an empty list, not a list with one empty key. For "a,b" start goes 0,
// 2, 4 and the loop ends past the size of 3; a comma at the end adds no entry.
std::vector<std::string> split(const char* text)
{
    std::vector<std::string> out;
    std::string t = text != nullptr ? text : "";
    std::size_t start = 0;
    while (start < t.size()) {
        std::size_t comma = t.find(',', start);
        if (comma == std::string::npos)
            comma = t.size();
        out.push_back(t.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// A prepared statement, reset after each use; values are always bound, never
// put into the SQL text.
class Stmt {
public:
    // A failed prepare does not throw but leaves s_ null, which ok() tells. SQLite then answers
    // each call with an error, so step() finds no row and run() does not return SQLITE_DONE.
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    // A copy would hold the same handle, and both destructors would finalize it.
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    // Parameters count from 1, columns from 0. SQLite refuses to bind to a statement that has been
    // stepped and not reset, so a statement used again goes through run() or reset() first.
    Stmt& bind(int i, int64_t v)
    {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, const std::string& v)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text at once; callers pass temporaries such as
        // lamps_text(...) that are gone before the statement runs. An empty string is bound as
        // empty text, not as NULL, which the NOT NULL columns would refuse.
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // False means that no row is there, be it the end of the result or an error.
    bool step() { return sqlite3_step(s_) == SQLITE_ROW; }
    // For statements that give no rows: SQLITE_DONE is success. The result is taken before the
    // reset, and the statement is ready for the next bind() whatever came of it, so a loop can
    // bind and run it again and again.
    int run()
    {
        int rc = sqlite3_step(s_);
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        return rc;
    }
    // For a query left before its last row or asked again with other values; until then it may
    // hold its read open. Values of the row must be copied out before.
    void reset()
    {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
    bool is_null(int c) { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    std::string text(int c)
    {
        // A NULL column becomes an empty string; a std::string must not be built from a null
        // pointer.
        const unsigned char* t = sqlite3_column_text(s_, c);
        return t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }
    // The pointer belongs to SQLite and holds only until the next step or reset, so it is for
    // parsing on the spot, as lamps_of(), split() and seconds_of() do. It is null for a NULL
    // column.
    const char* ctext(int c) { return reinterpret_cast<const char*>(sqlite3_column_text(s_, c)); }
    bool ok() const { return s_ != nullptr; }

private:
    sqlite3_stmt* s_ = nullptr;
};

// Reads the row the statement stands on, so step() must have returned true just before.
StoredEvent event_of(Stmt& s)
{
    // controller, slot, seq, ts, condition, facility, name, colour, lamps, signal, battery, changed
    StoredEvent e;
    e.controller = s.text(0);
    e.slot = static_cast<int>(s.i64(1));
    e.seq = s.i64(2);
    e.tsMs = s.i64(3);
    e.condition = static_cast<int>(s.i64(4));
    e.facility = s.text(5);
    e.name = s.text(6);
    e.colour = s.text(7);
    e.lamps = lamps_of(s.ctext(8));
    e.signal = static_cast<int>(s.i64(9));
    e.battery = static_cast<int>(s.i64(10));
    e.changed = split(s.ctext(11));
    return e;
}

// event_of() reads these columns by their position, so a column added or moved here has to change
// there too.
constexpr const char* kEventColumns =
    "controller, slot, seq, ts, condition, facility, name, colour, lamps, signal, battery, changed";

}  // namespace

struct Store::Impl {
    sqlite3* db = nullptr;
    // Kept prepared for as long as the store is open, as they run again and again; the other
    // statements are prepared where they are used.
    std::unique_ptr<Stmt> insert, saveCondition, dataVersion;
    // (controller, slot) -> the end of its latest summarised day (seconds), as far as this connection knows.
    std::map<std::pair<std::string, int>, int64_t> summarised;
    // The data_version last seen; -1 makes the first look read the table.
    int64_t seenVersion = -1;
    // The statements go before the connection: sqlite3_close refuses to close while one is still
    // unfinalized, and the members would be destroyed only after this body. A null db, from an
    // open without memory, is harmless to it.
    ~Impl()
    {
        insert.reset();
        saveCondition.reset();
        dataVersion.reset();
        sqlite3_close(db);
    }
    // May hold several statements separated by semicolons; SQLite runs them in order and stops at
    // the first that fails.
    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // Reads the table summarised again when another connection has committed since the last look.
    void refresh_summarised()
    {
        // SQLite changes data_version only for commits of other connections. What this connection
        // writes itself must therefore be carried into the map by hand, as drop_summaries_from(),
        // save_summaries() and summary_classes() do.
        int64_t version = dataVersion->step() ? dataVersion->i64(0) : -1;
        dataVersion->reset();
        if (version == seenVersion)
            return;
        seenVersion = version;
        // Machines whose mark another connection has deleted must vanish too, so the map is built
        // anew rather than merged.
        summarised.clear();
        Stmt s(db, "SELECT controller, slot, until FROM summarised");
        while (s.step())
            summarised[{s.text(0), static_cast<int>(s.i64(1))}] = s.i64(2);
    }
    // A late event: the machine's summaries from its day on are stale.
    void drop_summaries_from(const std::string& controller, int slot, int64_t at)
    {
        // The usual case ends here without any SQL: the machine has no summaries, or the event
        // lies at or after the end of the last one. An end is exclusive, so an event exactly on it
        // belongs to the next day.
        auto it = summarised.find({controller, slot});
        if (it == summarised.end() || at >= it->second)
            return;
        // By the end, so that the day holding the event goes too. With days ending at 86400,
        // 172800 and 259200 and an event at 100000, the first stays and the other two go.
        Stmt del(db, "DELETE FROM summaries WHERE controller=? AND slot=? AND end > ?");
        del.bind(1, controller).bind(2, slot).bind(3, at).run();
        // The mark comes down to the event itself, 100000 in that example. A further event at
        // 120000 then returns early, rightly, as no day ending after 100000 is left.
        Stmt upd(db, "UPDATE summarised SET until=?3 WHERE controller=?1 AND slot=?2 AND until > ?3");
        upd.bind(1, controller).bind(2, slot).bind(3, at).run();
        // Keeps the map in step with the table, since refresh_summarised() does not notice this
        // connection's own writes.
        it->second = at;
    }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{}
Store::~Store() = default;

std::unique_ptr<Store> Store::open(const std::string& path, std::string& why)
{
    // Owns the connection from the start, so each early return below closes it through ~Impl().
    auto impl = std::make_unique<Impl>();
    // SQLite usually hands out a connection even when the open fails, which is where the message
    // comes from; only without memory is it null. SQLITE_OPEN_NOFOLLOW refuses a path that is a
    // symbolic link.
    if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        why = "cannot open the store " + path + ": " + (impl->db ? sqlite3_errmsg(impl->db) : "no memory");
        return nullptr;
    }
    // A statement that meets another connection's lock waits up to 5 seconds before it fails as
    // busy. Set first, so that it covers the set-up and the migrations below as well.
    sqlite3_busy_timeout(impl->db, 5000);
    // FULL: a commit is on the disk when it returns, so a power cut loses
    // only what arrived after the last commit.
    if (!impl->exec("PRAGMA journal_mode=WAL") || !impl->exec("PRAGMA synchronous=FULL")) {
        why = "cannot set up the store " + path + ": " + sqlite3_errmsg(impl->db);
        return nullptr;
    }
    // A new file has user_version 0 and so runs through all the steps, the same way as an old
    // store.
    int version = 0;
    {
        Stmt v(impl->db, "PRAGMA user_version");
        if (v.step())
            version = static_cast<int>(v.i64(0));
    }
    // The steps only lead upwards, so a newer store is refused rather than written to by a program
    // that does not know its tables.
    if (version > kSchemaVersion) {
        why = "the store " + path + " has schema version " + std::to_string(version) + ", newer than this program's " +
              std::to_string(kSchemaVersion);
        return nullptr;
    }
    // A store at version 1 goes on with kMigrations[1]. A new step is added at the end together
    // with a higher kSchemaVersion; one that stores have already run is not run again, so changing
    // it would not reach them.
    for (; version < kSchemaVersion; ++version) {
        // The version number is written in the same transaction as the tables, so a step cut short
        // leaves the old schema with its old number and is simply repeated at the next open.
        std::string sql = std::string("BEGIN;") + kMigrations[version] +
                          "PRAGMA user_version=" + std::to_string(version + 1) + ";COMMIT;";
        if (!impl->exec(sql.c_str())) {
            // The message is fetched before the ROLLBACK, which would replace it with its own
            // result.
            why = "cannot bring the store " + path + " to schema version " + std::to_string(version + 1) + ": " +
                  sqlite3_errmsg(impl->db);
            impl->exec("ROLLBACK");
            return nullptr;
        }
    }
    // Prepared only after the migrations, because SQLite cannot prepare a statement on a table
    // that does not exist yet.
    impl->insert = std::make_unique<Stmt>(
        impl->db,
        "INSERT OR IGNORE INTO events(controller, seq, ts, slot, facility, condition, name, colour, lamps, signal,"
        " battery, changed) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
    impl->saveCondition =
        std::make_unique<Stmt>(impl->db, "INSERT OR REPLACE INTO conditions(condition, name, colour) VALUES(?,?,?)");
    impl->dataVersion = std::make_unique<Stmt>(impl->db, "PRAGMA data_version");
    impl->refresh_summarised();
    return std::unique_ptr<Store>(new Store(std::move(impl)));
}

bool Store::begin()
{
    // IMMEDIATE takes the write lock now, not at the first write. Nobody else can commit from here
    // on, so the map read next stays true until the end of the transaction. Fails inside a
    // transaction already open, as SQLite does not nest them.
    if (!impl_->exec("BEGIN IMMEDIATE"))
        return false;
    impl_->refresh_summarised();
    return true;
}

bool Store::commit()
{
    // After false the transaction may still be open, so the caller has to call rollback(), as
    // summary_classes() does.
    return impl_->exec("COMMIT");
}

void Store::rollback()
{
    impl_->exec("ROLLBACK");
}

// True only for an event that is new. One with a controller and seq already stored is ignored and
// gives false, so a backlog sent twice does no harm and drops no summaries.
bool Store::insert_event(const StoredEvent& e)
{
    Stmt& s = *impl_->insert;
    // The order follows the column list of the prepared INSERT, not kEventColumns, where slot and
    // seq stand elsewhere.
    s.bind(1, e.controller).bind(2, e.seq).bind(3, e.tsMs).bind(4, e.slot).bind(5, e.facility);
    s.bind(6, e.condition).bind(7, e.name).bind(8, e.colour).bind(9, lamps_text(e.lamps)).bind(10, e.signal);
    s.bind(11, e.battery).bind(12, join(e.changed));
    s.run();
    if (sqlite3_changes(impl_->db) == 0)
        return false;
    // Autocommit is on when no transaction is open. Within begin() the map has been read under the
    // write lock, so the look is spared for each event of a batch.
    if (sqlite3_get_autocommit(impl_->db) != 0)
        impl_->refresh_summarised();  // not inside begin(): look now
    // Events carry milliseconds, summaries seconds.
    impl_->drop_summaries_from(e.controller, e.slot, floor_seconds(e.tsMs));
    return true;
}

void Store::save_gaps(const std::string& controller, const std::vector<Gap>& gaps)
{
    // The list given replaces all gaps stored for the controller, so it has to be the complete
    // one; an empty list clears them.
    Stmt del(impl_->db, "DELETE FROM gaps WHERE controller=?");
    del.bind(1, controller).run();
    Stmt ins(impl_->db, "INSERT OR REPLACE INTO gaps(controller, from_seq, to_seq, kind, ts) VALUES(?,?,?,?,?)");
    for (const Gap& g : gaps)
        ins.bind(1, controller).bind(2, g.fromSeq).bind(3, g.toSeq).bind(4, g.kind).bind(5, g.tsMs).run();
}

// Gives the gaps by rising first number. The columns are read out of order because Gap begins with
// its kind.
std::vector<Gap> Store::load_gaps(const std::string& controller)
{
    std::vector<Gap> out;
    Stmt s(impl_->db, "SELECT from_seq, to_seq, kind, ts FROM gaps WHERE controller=? ORDER BY from_seq");
    s.bind(1, controller);
    while (s.step())
        out.push_back(Gap{s.text(2), s.i64(0), s.i64(1), s.i64(3)});
    return out;
}

// A controller without stored events is missing from the result rather than listed with 0.
std::map<std::string, int64_t> Store::max_seqs()
{
    std::map<std::string, int64_t> out;
    Stmt s(impl_->db, "SELECT controller, MAX(seq) FROM events GROUP BY controller");
    while (s.step())
        out[s.text(0)] = s.i64(1);
    return out;
}

void Store::save_condition(int condition, const std::string& name, const std::string& colour)
{
    // A condition has one row, so the latest name and colour replace the earlier ones.
    impl_->saveCondition->bind(1, condition).bind(2, name).bind(3, colour).run();
}

report::Legend Store::legend()
{
    report::Legend legend;
    Stmt s(impl_->db, "SELECT condition, name, colour FROM conditions");
    while (s.step()) {
        int c = static_cast<int>(s.i64(0));
        // An empty name or colour gets no entry, so a look-up finds nothing instead of an empty
        // text.
        if (!s.text(1).empty())
            legend.names[c] = s.text(1);
        if (!s.text(2).empty())
            legend.colors[c] = s.text(2);
    }
    return legend;
}

// Newest first, with fromMs included and toMs not. An empty controller, a negative slot or a
// negative beforeSeq each switch their filter off; the numbered parameters let one bound value
// serve both halves of such a test.
std::vector<StoredEvent> Store::events(const std::string& controller, int slot, int64_t fromMs, int64_t toMs,
                                       int64_t beforeSeq, int limit)
{
    std::string sql = std::string("SELECT ") + kEventColumns +
                      " FROM events WHERE ts >= ?1 AND ts < ?2 AND (?3 = '' OR controller = ?3) AND (?4 < 0 OR slot = "
                      "?4) AND (?5 < 0 OR seq < ?5) ORDER BY ts DESC, seq DESC LIMIT ?6";
    Stmt s(impl_->db, sql.c_str());
    s.bind(1, fromMs).bind(2, toMs).bind(3, controller).bind(4, slot).bind(5, beforeSeq).bind(6, limit);
    std::vector<StoredEvent> out;
    while (s.step())
        out.push_back(event_of(s));
    return out;
}

// Gives the events of the window in rising order, led by the last one before it, which tells what
// was in force at its start. With events at 500, 900 and 1500 and a window of 1000 to 2000 the
// result is 900 and 1500, so the first time may lie before fromMs.
std::vector<StoredEvent> Store::timeline(const std::string& controller, int slot, int64_t fromMs, int64_t toMs)
{
    std::vector<StoredEvent> out;
    std::string before = std::string("SELECT ") + kEventColumns +
                         " FROM events WHERE controller=? AND slot=? AND ts < ? ORDER BY ts DESC, seq DESC LIMIT 1";
    // Equal times are settled by seq here as in the second query, so the lead is the event that
    // truly came last.
    Stmt b(impl_->db, before.c_str());
    b.bind(1, controller).bind(2, slot).bind(3, fromMs);
    if (b.step())
        out.push_back(event_of(b));
    std::string within = std::string("SELECT ") + kEventColumns +
                         " FROM events WHERE controller=? AND slot=? AND ts >= ? AND ts < ? ORDER BY ts, seq";
    Stmt w(impl_->db, within.c_str());
    w.bind(1, controller).bind(2, slot).bind(3, fromMs).bind(4, toMs);
    while (w.step())
        out.push_back(event_of(w));
    return out;
}

// The same walk as timeline(), lead event included, but reading only time and condition, which
// spares the texts of each event.
std::vector<std::pair<int64_t, int>> Store::condition_line(const std::string& controller, int slot, int64_t fromMs,
                                                           int64_t toMs)
{
    std::vector<std::pair<int64_t, int>> out;
    Stmt b(impl_->db,
           "SELECT ts, condition FROM events WHERE controller=? AND slot=? AND ts < ?"
           " ORDER BY ts DESC, seq DESC LIMIT 1");
    b.bind(1, controller).bind(2, slot).bind(3, fromMs);
    if (b.step())
        out.emplace_back(b.i64(0), static_cast<int>(b.i64(1)));
    Stmt w(impl_->db,
           "SELECT ts, condition FROM events WHERE controller=? AND slot=? AND ts >= ? AND ts < ?"
           " ORDER BY ts, seq");
    w.bind(1, controller).bind(2, slot).bind(3, fromMs).bind(4, toMs);
    while (w.step())
        out.emplace_back(w.i64(0), static_cast<int>(w.i64(1)));
    return out;
}

std::map<std::pair<std::string, int>, std::string> Store::machines()
{
    // From one machine to the next by the index, not through every event:
    // each request of the figures asks this.
    std::map<std::pair<std::string, int>, std::string> out;
    // Each of the three queries asks for a single row in index order, so the cost grows with the
    // number of machines and not with that of the events.
    Stmt nextSlot(impl_->db, "SELECT slot FROM events WHERE controller=? AND slot > ? ORDER BY slot LIMIT 1");
    Stmt nextController(impl_->db,
                        "SELECT controller, slot FROM events WHERE controller > ? ORDER BY controller, slot LIMIT 1");
    Stmt latest(impl_->db,
                "SELECT facility FROM events WHERE controller=? AND slot=? ORDER BY ts DESC, seq DESC LIMIT 1");
    std::string controller;
    int64_t slot = 0;
    // The empty string sorts before every other text, so this finds the first controller, together
    // with its lowest slot.
    bool have = nextController.bind(1, std::string()).step();
    if (have) {
        controller = nextController.text(0);
        slot = nextController.i64(1);
    }
    // Done after controller and slot are copied out; the reset also frees the statement for its
    // next binding.
    nextController.reset();
    // With A/0, A/2 and B/1 stored, the walk takes A/0, finds slot 2 after it, finds no further
    // slot, moves on to B with slot 1 and ends when no controller follows.
    while (have) {
        // The facility comes from the newest event, so a machine that was renamed appears once,
        // under its present name.
        if (latest.bind(1, controller).bind(2, slot).step())
            out[{controller, static_cast<int>(slot)}] = latest.text(0);
        latest.reset();
        if (nextSlot.bind(1, controller).bind(2, slot).step()) {
            slot = nextSlot.i64(0);
            nextSlot.reset();
            continue;
        }
        nextSlot.reset();
        have = nextController.bind(1, controller).step();
        if (have) {
            controller = nextController.text(0);
            slot = nextController.i64(1);
        }
        nextController.reset();
    }
    return out;
}

// Opens no transaction itself. On false the old rows are already deleted and some new ones may be
// in, so the caller needs begin() around it and a rollback() to get the former state back.
bool Store::replace_history(const std::string& controller, const std::string& facility, int64_t from, int64_t to,
                            const std::vector<HistorySegment>& segments, const std::vector<LampSegment>& lamps)
{
    // The period imported replaces what an earlier import of it held; the
    // machine's summaries from there on are stale.
    Stmt stale(impl_->db, "DELETE FROM summaries WHERE controller=? AND facility=? AND end > ?");
    stale.bind(1, controller).bind(2, facility).bind(3, from).run();
    // Goes by the start alone: a segment that begins before from and reaches into the period
    // stays.
    Stmt del(impl_->db, "DELETE FROM history WHERE controller=? AND facility=? AND start >= ? AND start < ?");
    del.bind(1, controller).bind(2, facility).bind(3, from).bind(4, to).run();
    Stmt ins(impl_->db,
             "INSERT OR REPLACE INTO history(controller, facility, start, end, condition) VALUES(?,?,?,?,?)");
    // OR REPLACE lets a segment with the same start take the place of the former one instead of
    // failing on the primary key.
    for (const HistorySegment& h : segments)
        if (ins.bind(1, controller).bind(2, facility).bind(3, h.start).bind(4, h.end).bind(5, h.condition).run() !=
            SQLITE_DONE)
            return false;
    Stmt delLamps(impl_->db,
                  "DELETE FROM history_lamps WHERE controller=? AND facility=? AND start >= ? AND start < ?");
    delLamps.bind(1, controller).bind(2, facility).bind(3, from).bind(4, to).run();
    Stmt insLamp(impl_->db,
                 "INSERT OR REPLACE INTO history_lamps(controller, facility, lamp, start, end, state)"
                 " VALUES(?,?,?,?,?,?)");
    for (const LampSegment& l : lamps)
        if (insLamp.bind(1, controller)
                .bind(2, facility)
                .bind(3, l.lamp)
                .bind(4, l.start)
                .bind(5, l.end)
                .bind(6, l.state)
                .run() != SQLITE_DONE)
            return false;
    // Runs after the inserts because it reads the whole history of the machine. Segments 0..100
    // and 60..150 overlap until 100: the second starts before the furthest end so far, and the
    // smaller of the two ends counts. The running maximum also catches a long segment that covers
    // several later ones.
    Stmt overlap(impl_->db, kOverlapOfMachine);
    return overlap.bind(1, controller).bind(2, facility).run() == SQLITE_DONE;
}

// Finds each segment that touches the period from..to, ends exclusive, and returns it uncut: for
// from = 100 a segment 90..110 comes back with its start of 90.
std::vector<LampSegment> Store::lamp_history(const std::string& controller, const std::string& facility, int64_t from,
                                             int64_t to)
{
    std::vector<LampSegment> out;
    Stmt s(impl_->db,
           "SELECT lamp, start, end, state FROM history_lamps WHERE controller=? AND facility=? AND end > ?"
           " AND start < ? ORDER BY start, lamp");
    s.bind(1, controller).bind(2, facility).bind(3, from).bind(4, to);
    while (s.step())
        out.push_back(LampSegment{static_cast<int>(s.i64(0)), s.i64(1), s.i64(2), static_cast<int>(s.i64(3))});
    return out;
}

// Segments come by rising start and uncut, so the first may begin before from and the last may end
// after to.
std::vector<HistorySegment> Store::history(const std::string& controller, const std::string& facility, int64_t from,
                                           int64_t to)
{
    std::vector<HistorySegment> out;
    Stmt s(impl_->db,
           "SELECT start, end, condition FROM history WHERE controller=? AND facility=? AND end > ? AND start < ? "
           "ORDER BY start");
    s.bind(1, controller).bind(2, facility).bind(3, from).bind(4, to);
    while (s.step())
        out.push_back(HistorySegment{s.i64(0), s.i64(1), static_cast<int>(s.i64(2))});
    return out;
}

// Imported history knows a machine by controller and facility, where events have a slot, hence the
// different key from machines().
std::vector<std::pair<std::string, std::string>> Store::history_machines()
{
    std::vector<std::pair<std::string, std::string>> out;
    Stmt s(impl_->db, "SELECT DISTINCT controller, facility FROM history ORDER BY controller, facility");
    while (s.step())
        out.emplace_back(s.text(0), s.text(1));
    return out;
}

std::optional<int64_t> Store::earliest_ms()
{
    // History is kept in seconds and brought to milliseconds here. MIN skips a NULL, so one empty
    // table does not hide the other's time.
    Stmt s(impl_->db,
           "SELECT MIN(m) FROM (SELECT MIN(ts) AS m FROM events UNION ALL SELECT MIN(start) * 1000 FROM history)");
    // An aggregate gives a row even over empty tables, with NULL in it, so step() alone would not
    // show an empty store.
    if (!s.step() || s.is_null(0))
        return std::nullopt;
    return s.i64(0);
}

void Store::prune(int64_t beforeMs)
{
    // Gone events change their machine's days up to its first event left
    // (what was in force before it, where its live events begin).
    std::vector<std::pair<std::string, int64_t>> pruned;
    // The machines must be noted before the DELETE, as afterwards nothing tells which of them lost
    // events.
    Stmt which(impl_->db, "SELECT DISTINCT controller, slot FROM events WHERE ts < ?");
    which.bind(1, beforeMs);
    while (which.step())
        pruned.emplace_back(which.text(0), which.i64(1));
    which.reset();
    Stmt e(impl_->db, "DELETE FROM events WHERE ts < ?");
    e.bind(1, beforeMs).run();
    // By the end, so a segment that reaches past the limit stays whole.
    Stmt h(impl_->db, "DELETE FROM history WHERE end < ?");
    h.bind(1, beforeMs / 1000).run();
    Stmt l(impl_->db, "DELETE FROM history_lamps WHERE end < ?");
    l.bind(1, beforeMs / 1000).run();
    Stmt old(impl_->db, "DELETE FROM summaries WHERE start < ?");
    old.bind(1, floor_seconds(beforeMs)).run();
    // If the first event left is at 90000000 ms, the day starting at 86400 goes and the one at
    // 172800 stays. A machine with no event left has no MIN; COALESCE then puts the largest int64
    // in its place and all its summaries go.
    Stmt stale(impl_->db,
               "DELETE FROM summaries WHERE controller=?1 AND slot=?2 AND start * 1000 <= COALESCE((SELECT MIN(ts)"
               " FROM events WHERE controller=?1 AND slot=?2), 9223372036854775807)");
    for (const auto& [controller, slot] : pruned)
        stale.bind(1, controller).bind(2, slot).run();
}

// Gives the id under which summaries of this set of classes are stored, or -1 on failure. A new
// key needs begin(), which fails inside an open transaction, so this is to be called outside one.
int Store::summary_classes(const std::string& key)
{
    Stmt find(impl_->db, "SELECT id FROM summary_classes WHERE classes=?");
    find.bind(1, key);
    if (find.step())
        return static_cast<int>(find.i64(0));
    find.reset();
    // The legend or the configured classes changed: the other sets' summaries go.
    if (!begin())
        return -1;
    // The summaries must go along with the ids: once summary_classes is empty SQLite starts
    // numbering at 1 again, and old rows under that id would pass for summaries of the new
    // classes.
    impl_->exec("DELETE FROM summaries; DELETE FROM summarised; DELETE FROM summary_classes");
    Stmt ins(impl_->db, "INSERT INTO summary_classes(classes) VALUES(?)");
    ins.bind(1, key).run();
    // An INTEGER PRIMARY KEY is the rowid itself, so the last rowid inserted is the new id.
    int id = static_cast<int>(sqlite3_last_insert_rowid(impl_->db));
    if (!commit()) {
        rollback();
        return -1;
    }
    // Only after the commit, since a failed one leaves the table as it was. Needed because this
    // connection's own commit does not change its data_version.
    impl_->summarised.clear();
    return id;
}

// Picks the days by their start, from included and to not. Each machine's days come in rising
// order, which combine_days() relies on when it hands one day's carry to the next.
std::map<Store::MachineId, std::vector<DaySummary>> Store::summaries(int classes, int64_t from, int64_t to)
{
    std::map<MachineId, std::vector<DaySummary>> out;
    Stmt s(impl_->db,
           "SELECT controller, slot, facility, start, end, seconds, stops, opens, carry FROM summaries"
           " WHERE classes=? AND start >= ? AND start < ? ORDER BY controller, slot, facility, start");
    s.bind(1, classes).bind(2, from).bind(3, to);
    while (s.step()) {
        DaySummary d;
        d.start = s.i64(3);
        d.end = s.i64(4);
        d.seconds = seconds_of(s.ctext(5));
        d.stops = s.i64(6);
        d.opensUnplanned = s.i64(7) != 0;
        int carry = static_cast<int>(s.i64(8));
        // The numbers are those save_summaries() writes: 2 open, 1 closed, anything else none.
        d.carry = carry == 2 ? StopCarry::Open : carry == 1 ? StopCarry::Closed : StopCarry::None;
        out[MachineId{s.text(0), static_cast<int>(s.i64(1)), s.text(2)}].push_back(std::move(d));
    }
    return out;
}

// On false some days may already be written, so the caller rolls back to keep rows and mark
// together.
bool Store::save_summaries(const MachineId& machine, int classes, const std::vector<DaySummary>& days)
{
    const auto& [controller, slot, facility] = machine;
    Stmt ins(impl_->db,
             "INSERT OR REPLACE INTO summaries(controller, slot, facility, classes, start, end, seconds, stops, opens,"
             " carry) VALUES(?,?,?,?,?,?,?,?,?,?)");
    int64_t until = INT64_MIN;
    for (const DaySummary& d : days) {
        ins.bind(1, controller).bind(2, slot).bind(3, facility).bind(4, classes).bind(5, d.start).bind(6, d.end);
        ins.bind(7, seconds_text(d.seconds)).bind(8, d.stops).bind(9, d.opensUnplanned ? 1 : 0);
        ins.bind(10, d.carry == StopCarry::Open ? 2 : d.carry == StopCarry::Closed ? 1 : 0);
        if (ins.run() != SQLITE_DONE)
            return false;
        until = std::max(until, d.end);
    }
    // Without a day until is still INT64_MIN, which must not be stored as a mark.
    if (days.empty())
        return true;
    // The mark only rises here: saving an earlier day again must not hide the later ones from
    // drop_summaries_from().
    Stmt mark(impl_->db,
              "INSERT INTO summarised(controller, slot, until) VALUES(?1,?2,?3) ON CONFLICT(controller, slot)"
              " DO UPDATE SET until=MAX(until, ?3)");
    if (mark.bind(1, controller).bind(2, slot).bind(3, until).run() != SQLITE_DONE)
        return false;
    // try_emplace keeps an entry that exists, and the maximum then raises it as the table does.
    // Were the map to lag behind the table, a late event would find no summaries to drop and leave
    // stale ones.
    int64_t& known = impl_->summarised.try_emplace({controller, slot}, until).first->second;
    known = std::max(known, until);
    return true;
}

// Gives the time in seconds until which a machine's history overlaps itself; a machine without
// overlap has no entry.
std::map<std::pair<std::string, std::string>, int64_t> Store::history_overlaps()
{
    std::map<std::pair<std::string, std::string>, int64_t> out;
    Stmt s(impl_->db, "SELECT controller, facility, until FROM history_overlap");
    while (s.step())
        out[{s.text(0), s.text(1)}] = s.i64(2);
    return out;
}

}  // namespace plant
