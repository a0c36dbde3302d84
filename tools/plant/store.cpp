// The store: one SQLite file in WAL mode with the controllers' events, the
// gaps in their sequence numbers, the conditions' names and colours and the
// history imported from SD cards. Its schema carries a version (user_version)
// and is brought up to this program's on open.
#include "tools/plant/plant.h"

#include <sqlite3.h>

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
};

// Lamps as five characters: '0'..'3', '-' unknown.
std::string lamps_text(const std::array<int, 5>& lamps)
{
    std::string t(5, '-');
    for (std::size_t i = 0; i < 5; ++i)
        if (lamps[i] >= 0 && lamps[i] <= 3)
            t[i] = static_cast<char>('0' + lamps[i]);
    return t;
}

std::array<int, 5> lamps_of(const char* t)
{
    std::array<int, 5> lamps{-1, -1, -1, -1, -1};
    for (std::size_t i = 0; t != nullptr && i < 5 && t[i] != '\0'; ++i)
        lamps[i] = t[i] >= '0' && t[i] <= '3' ? t[i] - '0' : -1;
    return lamps;
}

std::string join(const std::vector<std::string>& keys)
{
    std::string t;
    for (const std::string& k : keys)
        t += (t.empty() ? "" : ",") + k;
    return t;
}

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
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt& bind(int i, int64_t v)
    {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, const std::string& v)
    {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    bool step() { return sqlite3_step(s_) == SQLITE_ROW; }
    int run()
    {
        int rc = sqlite3_step(s_);
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        return rc;
    }
    void reset()
    {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
    std::string text(int c)
    {
        const unsigned char* t = sqlite3_column_text(s_, c);
        return t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }
    const char* ctext(int c) { return reinterpret_cast<const char*>(sqlite3_column_text(s_, c)); }
    bool ok() const { return s_ != nullptr; }

private:
    sqlite3_stmt* s_ = nullptr;
};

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

constexpr const char* kEventColumns =
    "controller, slot, seq, ts, condition, facility, name, colour, lamps, signal, battery, changed";

}  // namespace

struct Store::Impl {
    sqlite3* db = nullptr;
    std::unique_ptr<Stmt> insert, saveCondition;
    ~Impl()
    {
        insert.reset();
        saveCondition.reset();
        sqlite3_close(db);
    }
    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{}
Store::~Store() = default;

std::unique_ptr<Store> Store::open(const std::string& path, std::string& why)
{
    auto impl = std::make_unique<Impl>();
    if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        why = "cannot open the store " + path + ": " + (impl->db ? sqlite3_errmsg(impl->db) : "no memory");
        return nullptr;
    }
    sqlite3_busy_timeout(impl->db, 5000);
    // FULL: a commit is on the disk when it returns, so a power cut loses
    // only what arrived after the last commit.
    if (!impl->exec("PRAGMA journal_mode=WAL") || !impl->exec("PRAGMA synchronous=FULL")) {
        why = "cannot set up the store " + path + ": " + sqlite3_errmsg(impl->db);
        return nullptr;
    }
    int version = 0;
    {
        Stmt v(impl->db, "PRAGMA user_version");
        if (v.step())
            version = static_cast<int>(v.i64(0));
    }
    if (version > kSchemaVersion) {
        why = "the store " + path + " has schema version " + std::to_string(version) + ", newer than this program's " +
              std::to_string(kSchemaVersion);
        return nullptr;
    }
    for (; version < kSchemaVersion; ++version) {
        std::string sql = std::string("BEGIN;") + kMigrations[version] +
                          "PRAGMA user_version=" + std::to_string(version + 1) + ";COMMIT;";
        if (!impl->exec(sql.c_str())) {
            why = "cannot bring the store " + path + " to schema version " + std::to_string(version + 1) + ": " +
                  sqlite3_errmsg(impl->db);
            impl->exec("ROLLBACK");
            return nullptr;
        }
    }
    impl->insert = std::make_unique<Stmt>(
        impl->db,
        "INSERT OR IGNORE INTO events(controller, seq, ts, slot, facility, condition, name, colour, lamps, signal,"
        " battery, changed) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
    impl->saveCondition =
        std::make_unique<Stmt>(impl->db, "INSERT OR REPLACE INTO conditions(condition, name, colour) VALUES(?,?,?)");
    return std::unique_ptr<Store>(new Store(std::move(impl)));
}

bool Store::begin()
{
    return impl_->exec("BEGIN");
}

bool Store::commit()
{
    return impl_->exec("COMMIT");
}

bool Store::insert_event(const StoredEvent& e)
{
    Stmt& s = *impl_->insert;
    s.bind(1, e.controller).bind(2, e.seq).bind(3, e.tsMs).bind(4, e.slot).bind(5, e.facility);
    s.bind(6, e.condition).bind(7, e.name).bind(8, e.colour).bind(9, lamps_text(e.lamps)).bind(10, e.signal);
    s.bind(11, e.battery).bind(12, join(e.changed));
    s.run();
    return sqlite3_changes(impl_->db) > 0;
}

void Store::save_gaps(const std::string& controller, const std::vector<Gap>& gaps)
{
    Stmt del(impl_->db, "DELETE FROM gaps WHERE controller=?");
    del.bind(1, controller).run();
    Stmt ins(impl_->db, "INSERT OR REPLACE INTO gaps(controller, from_seq, to_seq, kind, ts) VALUES(?,?,?,?,?)");
    for (const Gap& g : gaps)
        ins.bind(1, controller).bind(2, g.fromSeq).bind(3, g.toSeq).bind(4, g.kind).bind(5, g.tsMs).run();
}

std::vector<Gap> Store::load_gaps(const std::string& controller)
{
    std::vector<Gap> out;
    Stmt s(impl_->db, "SELECT from_seq, to_seq, kind, ts FROM gaps WHERE controller=? ORDER BY from_seq");
    s.bind(1, controller);
    while (s.step())
        out.push_back(Gap{s.text(2), s.i64(0), s.i64(1), s.i64(3)});
    return out;
}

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
    impl_->saveCondition->bind(1, condition).bind(2, name).bind(3, colour).run();
}

report::Legend Store::legend()
{
    report::Legend legend;
    Stmt s(impl_->db, "SELECT condition, name, colour FROM conditions");
    while (s.step()) {
        int c = static_cast<int>(s.i64(0));
        if (!s.text(1).empty())
            legend.names[c] = s.text(1);
        if (!s.text(2).empty())
            legend.colors[c] = s.text(2);
    }
    return legend;
}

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

std::vector<StoredEvent> Store::timeline(const std::string& controller, int slot, int64_t fromMs, int64_t toMs)
{
    std::vector<StoredEvent> out;
    std::string before = std::string("SELECT ") + kEventColumns +
                         " FROM events WHERE controller=? AND slot=? AND ts < ? ORDER BY ts DESC, seq DESC LIMIT 1";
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

std::map<std::pair<std::string, int>, std::string> Store::machines()
{
    std::map<std::pair<std::string, int>, std::string> out;
    Stmt s(impl_->db,
           "SELECT e.controller, e.slot, e.facility FROM events e JOIN (SELECT controller, slot, MAX(ts) AS ts FROM "
           "events GROUP BY controller, slot) l ON e.controller = l.controller AND e.slot = l.slot AND e.ts = l.ts");
    while (s.step())
        out[{s.text(0), static_cast<int>(s.i64(1))}] = s.text(2);
    return out;
}

bool Store::replace_history(const std::string& controller, const std::string& facility, int64_t from, int64_t to,
                            const std::vector<HistorySegment>& segments, const std::vector<LampSegment>& lamps)
{
    // The period imported replaces what an earlier import of it held.
    Stmt del(impl_->db, "DELETE FROM history WHERE controller=? AND facility=? AND start >= ? AND start < ?");
    del.bind(1, controller).bind(2, facility).bind(3, from).bind(4, to).run();
    Stmt ins(impl_->db,
             "INSERT OR REPLACE INTO history(controller, facility, start, end, condition) VALUES(?,?,?,?,?)");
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
    return true;
}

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

std::vector<std::pair<std::string, std::string>> Store::history_machines()
{
    std::vector<std::pair<std::string, std::string>> out;
    Stmt s(impl_->db, "SELECT DISTINCT controller, facility FROM history ORDER BY controller, facility");
    while (s.step())
        out.emplace_back(s.text(0), s.text(1));
    return out;
}

void Store::prune(int64_t beforeMs)
{
    Stmt e(impl_->db, "DELETE FROM events WHERE ts < ?");
    e.bind(1, beforeMs).run();
    Stmt h(impl_->db, "DELETE FROM history WHERE end < ?");
    h.bind(1, beforeMs / 1000).run();
    Stmt l(impl_->db, "DELETE FROM history_lamps WHERE end < ?");
    l.bind(1, beforeMs / 1000).run();
}

}  // namespace plant
