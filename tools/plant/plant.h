// tidewarden-plant: the plant's broker as a live board of every machine and,
// through the store, the plant's history and figures. The modules: the
// configuration (config.cpp), the messages of the controllers (message.cpp,
// pure), the store (store.cpp, SQLite), the intake from the broker
// (intake.cpp), the board of current states (board.cpp), the figures over the
// accounting (figures.cpp), the query parameters (query.cpp, pure), the HTTP
// side (http.cpp), the import of an SD card (import.cpp) and main.cpp.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "accounting/accounting.h"
#include "publish/publish.h"

namespace plant {

inline constexpr const char* kPlantConf = "/etc/tidewarden/plant.conf";
inline constexpr const char* kStoreFile = "/var/lib/tidewarden/plant.db";
inline constexpr const char* kUrlFile = "/var/lib/tidewarden/plant.url";
inline constexpr const char* kIdent = "tidewarden-plant";

// --- Configuration (plant.conf) -------------------------------------------------
struct PlantSettings {
    MqttSettings broker;  // host, port, topic_prefix, username, password_file, cafile, keepalive
    std::string listenHost = "127.0.0.1";
    int listenPort = 8080;          // 0: any free port
    std::string certfile, keyfile;  // HTTPS when both are set
    std::string usersFile;          // sign-in when set
    int keepDays = 400;
    report::ClassOptions classes;
    std::vector<int> shiftMinutes;
    std::string clientId = "tidewarden-plant";
};
struct PlantConfig {
    PlantSettings settings;
    std::vector<std::string> complaints;  // "line N: ..." for each line skipped
};
// Parses the file's text (pure). The keys the controllers' mqtt.conf has go
// through its parser; the plant's own keys are parsed here.
PlantConfig parse_plant_config(const std::string& text);
// The listen address is the machine's own (127.0.0.0/8, ::1, localhost).
bool is_loopback(const std::string& host);

// users_file: "user:hash" or "user hash" per line, the hash of crypt(3).
struct Users {
    std::map<std::string, std::string> hashes;
};
// Parses the text (pure); complaints name the lines skipped.
Users parse_users(const std::string& text, std::vector<std::string>& complaints);
// Reads the file only when it belongs to root or the effective user and
// group and others cannot read or change it (as the controllers' password file).
bool read_users_file(const std::string& path, Users& users, std::string& complaint);
// The password against the user's crypt(3) hash.
bool check_user(const Users& users, const std::string& user, const std::string& password);

// --- Messages of the controllers (pure) --------------------------------------------
enum class Topic { State, Event, Status };
struct TopicInfo {
    Topic kind = Topic::State;
    std::string controller;
    int slot = -1;  // state and event
};
// The topic under the prefix; nullopt with why when it is not one of ours.
std::optional<TopicInfo> parse_topic(std::string_view prefix, std::string_view topic, std::string& why);

inline constexpr std::size_t kPayloadMax = std::size_t{64} * 1024;
// A slot's state or event as published. Lamps and battery -1 where unknown.
struct SlotMessage {
    int64_t tsMs = 0;
    uint64_t seq = 0;
    int slot = 0;
    std::string facility;
    std::string id;  // 8 hex digits or ""
    bool monitored = false;
    int condition = 99;
    std::string name;
    std::string colour;
    std::array<int, 5> lamps{-1, -1, -1, -1, -1};
    int signal = 0;
    int battery = -1;
    std::vector<std::string> changed;  // events only
};
std::optional<SlotMessage> parse_slot_message(std::string_view payload, std::string& why);
struct StatusMessage {
    bool online = false;
    int64_t tsMs = 0;       // 0 when not given
    std::string started;    // "" when not given
    int64_t seqStart = -1;  // -1 when not given
};
std::optional<StatusMessage> parse_status_message(std::string_view payload, std::string& why);
// "2026-12-17T08:15:02.117Z" (milliseconds optional) to milliseconds since 1970 UTC.
std::optional<int64_t> parse_utc_ms(std::string_view text);
// A lamp's level as text: "off", "on", "slow", "fast", or nullptr for unknown.
const char* lamp_text(int level);

// --- Board (the current states) -------------------------------------------------------
struct Gap {
    std::string kind;  // "loss" or "restart"
    int64_t fromSeq = 0, toSeq = 0;
    int64_t tsMs = 0;
};
struct MachineState {
    std::string controller;
    int slot = 0;
    int64_t seq = -1;
    std::string facility, name, colour, id;
    int condition = 99;
    std::array<int, 5> lamps{-1, -1, -1, -1, -1};
    int signal = 0, battery = -1;
    bool monitored = false;
    int64_t sinceMs = 0, silentSinceMs = 0;  // 0: not silent
};
struct ControllerState {
    std::string controller;
    bool online = false;
    int64_t sinceMs = 0;
    std::string started;
    int64_t seqStart = -1, lastSeq = -1;
    std::vector<Gap> gaps;  // the latest first, at most 20
    uint64_t badMessages = 0;
};
bool is_silent(const MachineState& m);

// The board: the machines and controllers now, and a counter of changes that
// the stream waits on. Thread-safe.
class Board {
public:
    void apply_slot(const std::string& controller, const SlotMessage& m);
    void apply_status(const std::string& controller, const StatusMessage& s, int64_t nowMs);
    void set_controller(const ControllerState& c);  // seq bookkeeping and gaps from the intake
    void count_bad(const std::string& controller);
    std::vector<MachineState> machines() const;
    std::vector<ControllerState> controllers() const;
    std::optional<ControllerState> controller(const std::string& name) const;
    std::optional<MachineState> machine(const std::string& controller, int slot) const;
    // The changes since version (keys "m:controller/slot" or "c:controller"); waits up to timeoutMs for one.
    uint64_t wait_changes(uint64_t version, int timeoutMs, std::vector<std::string>& keys) const;
    uint64_t version() const;
    void stop();  // wakes every waiter for good

private:
    void changed(std::string key);
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::map<std::pair<std::string, int>, MachineState> machines_;
    std::map<std::string, ControllerState> controllers_;
    std::vector<std::pair<uint64_t, std::string>> log_;  // recent changes
    uint64_t version_ = 0;
    bool stopped_ = false;
};

// Milliseconds since 1970 to whole seconds, earlier moments rounded down too.
inline int64_t floor_seconds(int64_t ms)
{
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// --- Day summaries (pure) ---------------------------------------------------------------
// What a day leaves to the next for the stops: no classed time in it, or its
// last classed time ran (or was planned), or was unplanned.
enum class StopCarry { None, Closed, Open };
// A machine's complete local day: enough to add days up to the figures of
// their period as machine_figures with minStop 0 gives them.
struct DaySummary {
    int64_t start = 0, end = 0;   // the local day, seconds since 1970
    report::Seconds seconds;      // per condition value, kNoData included
    int64_t stops = 0;            // stops begun in the day were none open at its start
    bool opensUnplanned = false;  // its first classed time is unplanned (an open stop goes on)
    StopCarry carry = StopCarry::None;
};
// The summary of a one-day period's machine (period.days[0]).
DaySummary summarise_day(const report::Period& day, const report::Machine& machine, const report::Classes& classes);
// The figures of consecutive days from their summaries; unplanned time by condition added to *unplanned.
report::Figures combine_days(const std::vector<DaySummary>& days, const report::Classes& classes,
                             report::Seconds* unplanned);
// The classes as text: one character per condition, the key of the summaries made under them.
std::string classes_key(const report::Classes& classes);

// --- Store (SQLite) ------------------------------------------------------------------------
inline constexpr int kSchemaVersion = 3;
struct StoredEvent {
    std::string controller;
    int slot = 0;
    int64_t seq = 0, tsMs = 0;
    int condition = 99;
    std::string facility, name, colour;
    std::array<int, 5> lamps{-1, -1, -1, -1, -1};
    int signal = 0, battery = -1;
    std::vector<std::string> changed;
};
struct HistorySegment {  // imported from an SD card: seconds since 1970
    int64_t start = 0, end = 0;
    int condition = report::kNoData;
};
struct LampSegment {  // a lamp's state over an imported stretch: seconds since 1970
    int lamp = 0;     // 0..4, the 1st to the 5th lamp
    int64_t start = 0, end = 0;
    int state = -1;  // 0 off, 1 on, 2 slow, 3 fast
};
class Store {
public:
    // Opens (creates) the file, WAL, and brings its schema to this version.
    static std::unique_ptr<Store> open(const std::string& path, std::string& why);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A write transaction from its start (BEGIN IMMEDIATE), so that what it reads stays true until it commits.
    bool begin();
    bool commit();
    void rollback();
    // False when the same controller and seq is stored already.
    bool insert_event(const StoredEvent& e);
    void save_gaps(const std::string& controller, const std::vector<Gap>& gaps);
    std::vector<Gap> load_gaps(const std::string& controller);
    std::map<std::string, int64_t> max_seqs();
    void save_condition(int condition, const std::string& name, const std::string& colour);
    report::Legend legend();
    // Events of a machine (or all with slot -1, controller ""), newest first.
    std::vector<StoredEvent> events(const std::string& controller, int slot, int64_t fromMs, int64_t toMs,
                                    int64_t beforeSeq, int limit);
    // The changes of condition of a machine over [fromMs, toMs), with the one in force at fromMs first.
    std::vector<StoredEvent> timeline(const std::string& controller, int slot, int64_t fromMs, int64_t toMs);
    // The same as (milliseconds, condition) only: what the figures read.
    std::vector<std::pair<int64_t, int>> condition_line(const std::string& controller, int slot, int64_t fromMs,
                                                        int64_t toMs);
    // Every machine that has events: (controller, slot) -> its latest facility.
    std::map<std::pair<std::string, int>, std::string> machines();
    // Imported history.
    // Replaces the history of a machine that starts within [from, to) (seconds).
    bool replace_history(const std::string& controller, const std::string& facility, int64_t from, int64_t to,
                         const std::vector<HistorySegment>& segments, const std::vector<LampSegment>& lamps);
    std::vector<HistorySegment> history(const std::string& controller, const std::string& facility, int64_t from,
                                        int64_t to);
    std::vector<LampSegment> lamp_history(const std::string& controller, const std::string& facility, int64_t from,
                                          int64_t to);
    std::vector<std::pair<std::string, std::string>> history_machines();  // (controller, facility)
    std::optional<int64_t> earliest_ms();  // of the events and the history; none while both are empty
    void prune(int64_t beforeMs);          // events older than keep_days
    // Day summaries, made under a set of classes (its id from its key; a new
    // set drops the others' summaries). A late event of a machine or an
    // import drops the machine's summaries from that day on.
    using MachineId = std::tuple<std::string, int, std::string>;  // controller, slot, facility
    int summary_classes(const std::string& key);
    std::map<MachineId, std::vector<DaySummary>> summaries(int classes, int64_t from,
                                                           int64_t to);  // days starting in [from, to)
    bool save_summaries(const MachineId& machine, int classes, const std::vector<DaySummary>& days);
    // (controller, facility) -> the moment before which its imported history overlaps itself.
    std::map<std::pair<std::string, std::string>, int64_t> history_overlaps();

private:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// --- Intake ------------------------------------------------------------------------------
struct IntakeCounters {
    uint64_t received = 0, stored = 0, duplicates = 0, bad = 0;
};
// The sequence bookkeeping of one controller (pure): a seq past the last one
// opens a gap, a late seq closes (part of) one; a gap that ends right before
// the seq_start of the controller's status is a restart.
struct SeqBook {
    int64_t lastSeq = -1;
    int64_t seqStart = -1;
    std::vector<Gap> gaps;  // oldest first
    // True when the gaps changed.
    bool take(int64_t seq, int64_t tsMs);
    bool restart_at(int64_t seqStart);
};
class Intake {
public:
    struct Options {
        PlantSettings settings;
        Store* store = nullptr;
        Board* board = nullptr;
        std::function<void(int, const std::string&)> log;
    };
    explicit Intake(Options options);
    ~Intake();  // stop()
    bool start(std::string& why);
    void stop();
    IntakeCounters counters() const;
    // Handles one message as the broker delivered it (the client's callback calls it).
    void deliver(const std::string& topic, std::string payload);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// --- Figures ----------------------------------------------------------------------------
struct Kpi {
    std::string controller;
    int slot = -1;  // -1: an imported machine without a slot of its controller
    std::string facility;
    report::Figures figures;
};
struct FigureOptions {
    report::ClassOptions classes;
    std::vector<int> shiftMinutes;
    bool daySummaries = true;  // false: every machine from its events over the whole period
};
// The figures of every machine over the local days from..to (to inclusive), worst availability first.
std::vector<Kpi> plant_kpi(Store& store, const Board& board, const FigureOptions& options, report::Date from,
                           report::Date to, int64_t nowMs);
struct ParetoItem {
    int condition = 0;
    std::string name, colour;
    int64_t seconds = 0;
};
std::vector<ParetoItem> plant_pareto(Store& store, const Board& board, const FigureOptions& options, report::Date from,
                                     report::Date to, int64_t nowMs);
// A machine's figures of one local day.
report::Figures machine_day(Store& store, const FigureOptions& options, const std::string& controller, int slot,
                            const std::string& facility, report::Date day, int64_t nowMs);
// The kpi CSV of tidewarden-report with controller,slot in front.
std::string kpi_csv(const std::vector<Kpi>& rows);
// Makes the summaries that the complete days from..to lack for every machine; the number made.
// A stop asked ends it after the machine it is at.
std::size_t make_day_summaries(Store& store, const Board& board, const FigureOptions& options, report::Date from,
                               report::Date to, int64_t nowMs, const std::atomic<bool>* stop = nullptr);

// Makes the missing summaries of the last days complete days in a thread of
// its own, on a store connection of its own: soon after the start and then
// every few minutes, so that the first request of a recent period finds its
// days made (and not the page's reader, who would wait for them).
class DaySummariser {
public:
    struct Options {
        Store* store = nullptr;  // this thread's own connection
        const Board* board = nullptr;
        FigureOptions figures;
        std::function<void(int, const std::string&)> log;
        int days = 31;
        int firstMs = 2000, everyMs = 300000;
    };
    explicit DaySummariser(Options options);
    ~DaySummariser();  // stops and waits for the thread
    DaySummariser(const DaySummariser&) = delete;
    DaySummariser& operator=(const DaySummariser&) = delete;
    void stop();  // from any thread

private:
    void run();
    Options o_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// --- Query parameters (pure) ------------------------------------------------------------
struct Query {
    std::optional<report::Date> from, to, date;
    std::vector<int> shiftMinutes;
    bool haveShift = false;
    std::string controller;
    int slot = -1;
    int limit = 100;
    int64_t beforeSeq = -1;
};
// The parameters by name (as the HTTP library decoded them); false with why for a bad one.
bool parse_query(const std::multimap<std::string, std::string>& params, Query& q, std::string& why);

// --- HTTP ----------------------------------------------------------------------------------
struct HttpOptions {
    PlantSettings settings;
    Store* store = nullptr;
    std::mutex* storeMutex = nullptr;
    Board* board = nullptr;
    std::function<void(int, const std::string&)> log;
};
class Http {
public:
    explicit Http(HttpOptions options);
    ~Http();
    // Binds the listen address; the URL it got ("http://127.0.0.1:43211/").
    bool bind(std::string& url, std::string& why);
    void run();  // serves until stop()
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
// The embedded pages by name ("board.html"); nullptr for a page not built in.
const std::string* page(const std::string& name);

// --- Import ---------------------------------------------------------------------------------
// Reads the operation graph files of a copy of a controller's SD card into the store.
int import_sd_card(Store& store, const std::string& controller, const std::string& dir,
                   const std::function<void(const std::string&)>& say);

}  // namespace plant
