// The publisher: a thread that turns slot states into events, hands them to
// the broker connection and keeps what the broker has not acknowledged.
//
// What can go wrong: the broker may be away for a night, refuse us, or stall
// with the connection open (a stopped process, a full TCP window); the
// daemon may be killed or lose power at any moment; the SD card wears with
// every write. So the feeding call only copies the state into a bounded
// memory queue, and everything slow happens here. An event lives in memory
// until the broker acknowledges it; one not acknowledged within a second,
// and every event while the broker is unreachable, goes to an SQLite queue
// (WAL, synchronous FULL: a power cut loses at most the last second and never
// damages the queue), written in one transaction at most once a second and
// not at all while the broker acknowledges in time. After a reconnection the
// queue is sent first, in seq order with the events' own times, then the live
// events; a new event waits while the queue holds any, so the order holds.
// Events sent again after a reconnection are the only repeats a subscriber sees.
#include "publish/publish.h"

#include <MQTTAsync.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

constexpr std::size_t kInboxMax = 4096;   // states fed and not yet taken by the thread
constexpr int64_t kAckPatienceMs = 1000;  // unacknowledged longer: into the store
constexpr int64_t kStoreEveryMs = 1000;   // the store is written at most this often
// A wide window keeps a returning broker busy; what is in flight when the
// connection drops is sent again, so it also bounds the repeats.
constexpr std::size_t kInflightMax = 1024;
constexpr int kDrainBatch = 1024;      // store rows read in one query
constexpr std::size_t kAckWake = 128;  // acknowledgements that wake a thread waiting for room
constexpr int64_t kStatusEveryMs = 5000;
// A slot's retained state goes out at once when its last one is older than
// this, else at the end of it with the slot's latest state: a lamp that
// flashes its sensor into many telegrams a second costs one state message per
// interval, not one per event, and the retained state is never older than it.
constexpr int64_t kStateEveryMs = 500;
constexpr int kBackoffMinS = 1;
constexpr int kBackoffMaxS = 60;
constexpr int64_t kRowOverhead = 64;  // bytes a queued row costs beside its texts

// seq is never reused: the store reserves numbers in blocks, so a crash costs
// no write per event. A clean stop gives the unused rest of the block back,
// so a normal restart goes on without a gap; after a crash the numbering
// jumps to the next block: a subscriber sees seq rise by up to kSeqBlock at
// once, never fall, and "changed" of the slots' first events names every key.
constexpr uint64_t kSeqBlock = 10000;

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t system_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

}  // namespace

struct Publisher::Impl {
    Options opt;
    std::string base;  // <prefix>/<controller>
    std::string uri;

    // Shared with the feeding threads and the connection's callbacks.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<SlotState> inbox;
    bool stopping = false;
    enum class Link { down, connecting, up } link = Link::down;
    bool linkChanged = false;
    std::string linkReason;                      // why the last attempt or connection failed
    std::map<MQTTAsync_token, uint64_t> tokens;  // sent event -> seq
    std::set<MQTTAsync_token> earlyAcks;         // acknowledged before their token was noted
    std::vector<uint64_t> acks;                  // acknowledged seqs for the thread
    // Acknowledgements wake the thread only when it waits for room in the
    // window; otherwise it takes them at its next wake-up (a feed, or 100 ms).
    bool waitingForRoom = false;
    std::vector<uint64_t> failures;  // sends that failed
    std::string tlsError;
    std::atomic<uint64_t> published{0}, acked{0}, queued{0}, dropped{0};

    // The thread's own.
    MQTTAsync client = nullptr;
    std::thread thread;
    Store store;
    uint64_t nextSeq = 1;
    std::array<std::optional<SlotState>, 16> last;  // last published state per slot
    std::array<std::optional<std::pair<uint64_t, SlotState>>, 16> retained;
    std::array<int64_t, 16> stateSentMs{};  // steady time of the slot's last retained state
    std::array<bool, 16> stateDue{};        // a newer state waits for its interval's end
    std::deque<Event> fresh;                // made, not sent, not stored
    std::map<uint64_t, Event> inflight;
    std::map<uint64_t, int64_t> toDelete;  // acknowledged rows of the store -> their text bytes
    std::deque<Event> drained;             // read from the store, not yet sent
    bool sendRefused = false;              // the connection took no more in this pass
    uint64_t storeUnacked = 0;             // rows of the store not acknowledged
    uint64_t drainCursor = 0;              // store rows up to here were sent on this connection
    int64_t lastStoreWrite = -kStoreEveryMs;
    int64_t nextAttempt = 0;
    int backoff = kBackoffMinS;
    bool outageSaid = false;
    bool dropSaid = false;
    bool everUp = false;
    int64_t lastStatus = 0;
    std::pair<uint64_t, uint64_t> statusSent{UINT64_MAX, UINT64_MAX};

    void say(int priority, const std::string& text) const
    {
        if (opt.log)
            opt.log(priority, text.c_str());
    }
    int64_t now_utc() const { return opt.clock ? opt.clock() : system_ms(); }

    void start();
    void run();
    void take_states();
    void make_event(const SlotState& s);
    void take_callbacks();
    void on_up();
    void on_down();
    void connect();
    void send_fresh();
    void drain_store();
    void await_room();
    bool send(const std::string& topic, const std::string& payload, bool retain, uint64_t seq);
    void publish_retained(int slot);
    void publish_due_states(bool all);
    int64_t next_state_in() const;
    void publish_status(bool force);
    void write_store(bool everything);
    void update_queued();
    void finish();

    // Paho's callbacks: they run in its thread and only note what happened.
    static int arrived(void*, char* topic, int, MQTTAsync_message* m)
    {
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        return 1;
    }
    static void lost(void* ctx, char*)
    {
        auto* self = static_cast<Impl*>(ctx);
        std::scoped_lock l(self->lock);
        self->link = Link::down;
        self->linkChanged = true;
        self->linkReason = "connection lost";
        self->wake.notify_one();
    }
    static void connected(void* ctx, MQTTAsync_successData*)
    {
        auto* self = static_cast<Impl*>(ctx);
        std::scoped_lock l(self->lock);
        self->link = Link::up;
        self->linkChanged = true;
        self->wake.notify_one();
    }
    static void refused(void* ctx, MQTTAsync_failureData* r)
    {
        auto* self = static_cast<Impl*>(ctx);
        std::scoped_lock l(self->lock);
        self->link = Link::down;
        self->linkChanged = true;
        self->linkReason = refusal_text(r, self->tlsError);
        self->tlsError.clear();
        self->wake.notify_one();
    }
    static int tls_error(const char* text, std::size_t len, void* ctx)
    {
        auto* self = static_cast<Impl*>(ctx);
        std::scoped_lock l(self->lock);
        if (self->tlsError.empty())
            self->tlsError.assign(text, std::min<std::size_t>(len, 200));
        while (!self->tlsError.empty() && (self->tlsError.back() == '\n' || self->tlsError.back() == '\r'))
            self->tlsError.pop_back();
        return 0;
    }
    static void delivered(void* ctx, MQTTAsync_successData* r)
    {
        auto* self = static_cast<Impl*>(ctx);
        std::scoped_lock l(self->lock);
        auto it = self->tokens.find(r->token);
        if (it == self->tokens.end()) {
            self->earlyAcks.insert(r->token);
            return;
        }
        self->acks.push_back(it->second);
        self->tokens.erase(it);
        if (self->waitingForRoom && self->acks.size() >= kAckWake) {
            self->waitingForRoom = false;
            self->wake.notify_one();
        }
    }
    static void undelivered(void* ctx, MQTTAsync_failureData* r)
    {
        auto* self = static_cast<Impl*>(ctx);
        std::scoped_lock l(self->lock);
        auto it = self->tokens.find(r->token);
        if (it == self->tokens.end())
            return;
        self->failures.push_back(it->second);
        self->tokens.erase(it);
        self->wake.notify_one();
    }

    bool stop_asked()
    {
        std::scoped_lock l(lock);
        return stopping;
    }
    static std::string refusal_text(const MQTTAsync_failureData* r, const std::string& tls)
    {
        return r == nullptr ? "no answer" : mqtt_refusal_text(r->code, r->message, tls);
    }
};

void Publisher::Impl::start()
{
    const MqttSettings& s = opt.settings;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    std::string badController;
    const std::string controller = topic_controller(s, host, badController);
    base = s.topicPrefix + "/" + controller;
    stateSentMs.fill(INT64_MIN / 2);
    const bool tls = !s.cafile.empty();
    const std::vector<std::string> uris = mqtt_server_uris(s, nullptr);
    for (const std::string& u : uris)
        uri += (uri.empty() ? "" : ",") + u;

    std::string complaint;
    if (!store.open(opt.storeDir, complaint))
        say(LOG_ERR, "mqtt: " + complaint + "; events the broker does not acknowledge within a second are lost");
    else if (!complaint.empty())
        say(LOG_ERR, "mqtt: " + complaint);
    if (store.ok()) {
        nextSeq = store.first_seq();
        storeUnacked = store.rows();
    }
    update_queued();
    if (!tls)
        say(LOG_INFO,
            "mqtt: plain connection to " + s.host + ":" + std::to_string(mqtt_port(s)) + " (no cafile): not encrypted");

    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
    co.sendWhileDisconnected = 0;  // our queue keeps what waits
    // Paho refuses a message beyond this many not yet written to the socket:
    // the default (100) would shut our window.
    co.maxBufferedMessages = static_cast<int>(kInflightMax) + 64;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    const std::string clientId = "tidewarden-" + controller;
    if (!badController.empty()) {
        say(LOG_ERR, "mqtt: " + badController + "; not connecting, events are kept in the queue");
        client = nullptr;
    } else if (uris.empty() ||
               MQTTAsync_createWithOptions(&client, uris.front().c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                           nullptr, &co) != MQTTASYNC_SUCCESS) {
        say(LOG_ERR, "mqtt: cannot set up a connection to " + uri);
        client = nullptr;
    } else {
        MQTTAsync_setCallbacks(client, this, &Impl::lost, &Impl::arrived, nullptr);
    }
    thread = std::thread([this] { run(); });
}

void Publisher::Impl::run()
{
    for (;;) {
        {
            std::unique_lock l(lock);
            wake.wait_for(l, std::chrono::milliseconds(std::min<int64_t>(100, next_state_in())), [this] {
                return stopping || !inbox.empty() || linkChanged || acks.size() >= kAckWake || !failures.empty();
            });
            if (stopping)
                return;
        }
        take_callbacks();
        take_states();
        const int64_t now = steady_ms();
        Link state;
        {
            std::scoped_lock l(lock);
            state = link;
        }
        if (state == Link::down && client != nullptr && now >= nextAttempt)
            connect();
        if (state == Link::up) {
            sendRefused = false;
            drain_store();
            send_fresh();
            publish_due_states(false);
            publish_status(false);
            await_room();
        }
        write_store(state != Link::up);
        update_queued();
    }
}

void Publisher::Impl::take_states()
{
    std::deque<SlotState> states;
    {
        std::scoped_lock l(lock);
        states.swap(inbox);
    }
    for (const SlotState& s : states)
        make_event(s);
}

void Publisher::Impl::make_event(const SlotState& s)
{
    if (s.slot < 0 || s.slot >= 16)
        return;
    auto& before = last[static_cast<size_t>(s.slot)];
    std::vector<std::string> changed;
    if (before) {
        changed = changed_keys(*before, s);
        if (changed.empty())
            return;
    } else {
        // The first state of a slot in this run: every key counts as changed.
        changed.assign({"slot", "facility", "id", "monitored", "condition", "name", "colour", "lamps", "signal",
                        "battery", "dbm"});
    }
    before = s;
    if (store.ok() && !store.reserve(nextSeq))
        say(LOG_ERR, "mqtt: cannot reserve event numbers in the queue");
    Event e;
    e.seq = nextSeq++;
    e.ts = s.changedMs;
    e.topic = base + "/" + std::to_string(s.slot) + "/event";
    e.payload = format_event(s, e.seq, changed);
    e.bornMs = steady_ms();
    fresh.push_back(std::move(e));
    retained[static_cast<size_t>(s.slot)] = std::make_pair(nextSeq - 1, s);
    bool up;
    {
        std::scoped_lock l(lock);
        up = link == Link::up;
    }
    if (!up)
        return;  // all states go out on the next connection
    if (steady_ms() - stateSentMs[static_cast<size_t>(s.slot)] >= kStateEveryMs)
        publish_retained(s.slot);
    else
        stateDue[static_cast<size_t>(s.slot)] = true;
}

void Publisher::Impl::take_callbacks()
{
    std::vector<uint64_t> ok;
    std::vector<uint64_t> failed;
    bool changed = false;
    Link state;
    std::string reason;
    {
        std::scoped_lock l(lock);
        ok.swap(acks);
        failed.swap(failures);
        changed = linkChanged;
        linkChanged = false;
        state = link;
        reason = linkReason;
    }
    for (uint64_t seq : ok) {
        auto it = inflight.find(seq);
        if (it == inflight.end())
            continue;
        if (it->second.stored) {
            toDelete.emplace(seq, static_cast<int64_t>(it->second.topic.size() + it->second.payload.size()));
            if (storeUnacked > 0)
                --storeUnacked;
        }
        inflight.erase(it);
        ++acked;
    }
    for (uint64_t seq : failed) {
        // Sent again from the store after the next reconnection.
        auto it = inflight.find(seq);
        if (it != inflight.end())
            it->second.bornMs = 0;
    }
    if (!changed)
        return;
    if (state == Link::up)
        on_up();
    else if (state == Link::down) {
        // A TLS refusal from the client library names no cause: a connection of our own finds it.
        if (!outageSaid && reason.rfind("refused: ", 0) != 0 && reason != "connection lost")
            if (const std::string cause = mqtt_tls_cause(opt.settings, [this] { return stop_asked(); }); !cause.empty())
                reason += ": " + cause;
        if (!outageSaid)
            say(LOG_ERR, "mqtt: " + uri + ": " + reason + "; events are kept in the queue");
        outageSaid = true;
        on_down();
    }
}

void Publisher::Impl::on_up()
{
    say(LOG_INFO, "mqtt: connected to " + uri);
    outageSaid = false;
    dropSaid = false;
    everUp = true;
    backoff = kBackoffMinS;
    drainCursor = 0;
    drained.clear();
    publish_status(true);
    for (int slot = 0; slot < 16; ++slot)
        publish_retained(slot);
}

void Publisher::Impl::on_down()
{
    {
        std::scoped_lock l(lock);
        tokens.clear();
        earlyAcks.clear();
        waitingForRoom = false;
    }
    // What was in flight is sent again after the reconnection: stored ones
    // from the store, the others first into it.
    std::vector<Event> back;
    for (auto& [seq, e] : inflight)
        if (!e.stored)
            back.push_back(std::move(e));
    inflight.clear();
    stateDue.fill(false);  // every state goes out on the next connection
    for (auto it = back.rbegin(); it != back.rend(); ++it)
        fresh.push_front(std::move(*it));
    nextAttempt = steady_ms() + static_cast<int64_t>(backoff) * 1000;
    backoff = std::min(backoff * 2, kBackoffMaxS);
}

void Publisher::Impl::connect()
{
    const MqttSettings& s = opt.settings;
    std::string password;
    if (!s.passwordFile.empty()) {
        std::string complaint;
        if (!read_password_file(s.passwordFile, password, complaint)) {
            if (!outageSaid)
                say(LOG_ERR, "mqtt: " + complaint + "; not connecting");
            outageSaid = true;
            nextAttempt = steady_ms() + static_cast<int64_t>(backoff) * 1000;
            backoff = std::min(backoff * 2, kBackoffMaxS);
            return;
        }
    }
    const std::string will = "{\"online\":false}";
    const std::string statusTopic = base + "/status";
    MQTTAsync_willOptions wo = MQTTAsync_willOptions_initializer;
    wo.topicName = statusTopic.c_str();
    wo.message = will.c_str();
    wo.retained = 1;
    wo.qos = 1;
    MQTTAsync_SSLOptions so = MQTTAsync_SSLOptions_initializer;
    so.trustStore = s.cafile.c_str();
    so.keyStore = s.certfile.empty() ? nullptr : s.certfile.c_str();
    so.privateKey = s.keyfile.empty() ? nullptr : s.keyfile.c_str();
    so.enableServerCertAuth = 1;
    so.verify = 1;
    so.ssl_error_cb = &Impl::tls_error;
    so.ssl_error_context = this;
    MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
    co.keepAliveInterval = s.keepalive;
    co.MQTTVersion = MQTTVERSION_3_1_1;  // no second try with 3.1 after a refusal
    co.cleansession = 1;
    // Room beyond our own events for the retained states and the status.
    co.maxInflight = static_cast<int>(kInflightMax) + 64;
    co.connectTimeout = 10;
    co.will = &wo;
    co.ssl = s.cafile.empty() ? nullptr : &so;
    co.username = s.username.empty() ? nullptr : s.username.c_str();
    co.password = s.passwordFile.empty() ? nullptr : password.c_str();
    co.onSuccess = &Impl::connected;
    co.onFailure = &Impl::refused;
    co.context = this;
    co.automaticReconnect = 0;
    // Every broker of the list and every address of a name, in turn (resolved here, under the root prefix).
    std::vector<std::string> uris = mqtt_connect_uris(s, [this] { return stop_asked(); });
    std::vector<char*> uriList;
    uriList.reserve(uris.size());
    for (std::string& u : uris)
        uriList.push_back(u.data());
    co.serverURIs = uriList.data();
    co.serverURIcount = static_cast<int>(uriList.size());
    {
        std::scoped_lock l(lock);
        link = Link::connecting;
    }
    const int rc = MQTTAsync_connect(client, &co);
    explicit_bzero(password.data(), password.size());
    if (rc != MQTTASYNC_SUCCESS) {
        std::scoped_lock l(lock);
        link = Link::down;
        linkChanged = true;
        linkReason = "cannot connect (code " + std::to_string(rc) + ")";
    }
    nextAttempt = steady_ms() + static_cast<int64_t>(backoff) * 1000;
}

bool Publisher::Impl::send(const std::string& topic, const std::string& payload, bool retain, uint64_t seq)
{
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.context = this;
    if (seq != 0) {
        ro.onSuccess = &Impl::delivered;
        ro.onFailure = &Impl::undelivered;
    }
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = 1;
    m.retained = retain ? 1 : 0;
    if (MQTTAsync_sendMessage(client, topic.c_str(), &m, &ro) != MQTTASYNC_SUCCESS)
        return false;
    if (seq != 0) {
        std::scoped_lock l(lock);
        if (earlyAcks.erase(ro.token) != 0) {
            acks.push_back(seq);
        } else {
            tokens[ro.token] = seq;
        }
    }
    return true;
}

void Publisher::Impl::drain_store()
{
    if (!store.ok() || storeUnacked == 0)
        return;
    // The store is read a batch at a time; the rows wait in memory for room.
    while (inflight.size() < kInflightMax) {
        if (drained.empty()) {
            std::vector<Event> batch = store.after(drainCursor, kDrainBatch);
            if (batch.empty())
                return;
            drainCursor = batch.back().seq;
            drained.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        }
        Event& e = drained.front();
        const uint64_t seq = e.seq;
        if (inflight.count(seq) != 0 || toDelete.count(seq) != 0) {
            drained.pop_front();
            continue;
        }
        e.bornMs = steady_ms();
        if (!send(e.topic, e.payload, false, seq)) {
            sendRefused = true;  // sent again at the next pass
            return;
        }
        ++published;
        inflight.emplace(seq, std::move(e));
        drained.pop_front();
    }
}

void Publisher::Impl::await_room()
{
    // Acknowledgements wake the thread once a part of the window is free.
    const bool backlog = (inflight.size() >= kInflightMax || sendRefused) && (storeUnacked != 0 || !fresh.empty());
    std::scoped_lock l(lock);
    waitingForRoom = backlog;
    if (backlog && acks.size() >= kAckWake)
        wake.notify_one();
}

void Publisher::Impl::send_fresh()
{
    // Live events go out only once the store holds none left to send.
    if (storeUnacked != 0)
        return;
    while (!fresh.empty() && inflight.size() < kInflightMax) {
        Event& e = fresh.front();
        if (!send(e.topic, e.payload, false, e.seq)) {
            sendRefused = true;
            break;
        }
        ++published;
        e.bornMs = steady_ms();
        const uint64_t seq = e.seq;
        inflight.emplace(seq, std::move(e));
        fresh.pop_front();
    }
}

void Publisher::Impl::publish_retained(int slot)
{
    const auto& r = retained[static_cast<size_t>(slot)];
    if (!r)
        return;
    stateDue[static_cast<size_t>(slot)] = false;
    stateSentMs[static_cast<size_t>(slot)] = steady_ms();
    send(base + "/" + std::to_string(slot) + "/state", format_state(r->second, r->first), true, 0);
}

// The states whose interval has ended (all: every waiting one, at a stop).
void Publisher::Impl::publish_due_states(bool all)
{
    const int64_t now = steady_ms();
    for (int slot = 0; slot < 16; ++slot)
        if (stateDue[static_cast<size_t>(slot)] &&
            (all || now - stateSentMs[static_cast<size_t>(slot)] >= kStateEveryMs))
            publish_retained(slot);
}

// Milliseconds until the first waiting state is due (a large number when none waits).
int64_t Publisher::Impl::next_state_in() const
{
    int64_t wait = INT64_MAX;
    const int64_t now = steady_ms();
    for (std::size_t slot = 0; slot < 16; ++slot)
        if (stateDue[slot])
            wait = std::min(wait, std::max<int64_t>(0, stateSentMs[slot] + kStateEveryMs - now));
    return wait;
}

void Publisher::Impl::publish_status(bool force)
{
    const int64_t now = steady_ms();
    const std::pair<uint64_t, uint64_t> values{queued.load(), dropped.load()};
    if (!force && (values == statusSent || now - lastStatus < kStatusEveryMs))
        return;
    const std::string dongle = opt.dongle ? opt.dongle() : std::string();
    if (send(base + "/status", format_status(now_utc(), opt.version, dongle, values.first, values.second), true, 0)) {
        statusSent = values;
        lastStatus = now;
    }
}

void Publisher::Impl::write_store(bool everything)
{
    const int64_t now = steady_ms();
    if (now - lastStoreWrite < kStoreEveryMs)
        return;
    std::vector<const Event*> add;
    std::size_t freshTaken = 0;
    for (const Event& e : fresh) {
        if (!everything && storeUnacked == 0 && now - e.bornMs < kAckPatienceMs)
            break;
        add.push_back(&e);
        ++freshTaken;
    }
    for (auto& [seq, e] : inflight)
        if (!e.stored && (everything || now - e.bornMs >= kAckPatienceMs))
            add.push_back(&e);
    if (add.empty() && toDelete.empty())
        return;
    lastStoreWrite = now;
    if (!store.ok()) {
        // Without a store, what would go there is lost, and counted.
        dropped += freshTaken;
        fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(freshTaken));
        toDelete.clear();
        return;
    }
    const int64_t limit = static_cast<int64_t>(opt.settings.queueMaxMb) * 1024 * 1024;
    const int64_t gone = store.write(add, toDelete, limit);
    if (gone < 0) {
        say(LOG_ERR, "mqtt: cannot write the queue; retrying");
        return;
    }
    toDelete.clear();
    for (auto& [seq, e] : inflight)
        if (!e.stored && (everything || now - e.bornMs >= kAckPatienceMs))
            e.stored = true;
    fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(freshTaken));
    // Rows of the store not yet acknowledged: all rows but those in flight
    // and acknowledged meanwhile are none (deletes were just written).
    storeUnacked = store.rows();
    if (gone > 0) {
        dropped += static_cast<uint64_t>(gone);
        if (!dropSaid)
            say(LOG_ERR,
                "mqtt: queue full (" + std::to_string(opt.settings.queueMaxMb) + " MB): the oldest events are dropped");
        dropSaid = true;
        drainCursor = 0;
        drained.clear();
    }
}

void Publisher::Impl::update_queued()
{
    std::size_t memory = fresh.size();
    for (const auto& [seq, e] : inflight)
        memory += e.stored ? 0 : 1;
    queued = memory + storeUnacked;
}

void Publisher::Impl::finish()
{
    take_callbacks();
    take_states();
    Link state;
    {
        std::scoped_lock l(lock);
        state = link;
    }
    if (state == Link::up) {
        // A short grace for acknowledgements already on their way.
        const int64_t until = steady_ms() + 200;
        while (!inflight.empty() && steady_ms() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            take_callbacks();
        }
        publish_due_states(true);
        const std::string offline = "{\"online\":false}";
        send(base + "/status", offline, true, 0);
    }
    lastStoreWrite = -kStoreEveryMs;
    write_store(true);
    if (store.ok())
        store.release_after(nextSeq - 1);
    update_queued();
    if (client != nullptr) {
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.timeout = 200;
        MQTTAsync_disconnect(client, &d);
        std::this_thread::sleep_for(std::chrono::milliseconds(state == Link::up ? 250 : 0));
        MQTTAsync_destroy(&client);
        client = nullptr;
    }
    store.close();
}

Publisher::Publisher(Options options) : impl_(std::make_unique<Impl>())
{
    impl_->opt = std::move(options);
    impl_->start();
}

Publisher::~Publisher()
{
    stop();
}

void Publisher::feed(const SlotState& state)
{
    std::scoped_lock l(impl_->lock);
    if (impl_->stopping)
        return;
    if (impl_->inbox.size() >= kInboxMax) {
        impl_->inbox.pop_front();
        ++impl_->dropped;
    }
    // A non-empty inbox has woken the thread already: one wake-up per batch.
    const bool first = impl_->inbox.empty();
    impl_->inbox.push_back(state);
    if (first)
        impl_->wake.notify_one();
}

void Publisher::stop()
{
    {
        std::scoped_lock l(impl_->lock);
        if (impl_->stopping)
            return;
        impl_->stopping = true;
        impl_->wake.notify_one();
    }
    if (impl_->thread.joinable())
        impl_->thread.join();
    impl_->finish();
}

PublisherCounters Publisher::counters() const
{
    return {impl_->published.load(), impl_->acked.load(), impl_->queued.load(), impl_->dropped.load()};
}
