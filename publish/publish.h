// Publishing the slots' states to the plant's MQTT broker: the configuration,
// the JSON payloads, and a publisher with its queue on the SD card.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct addrinfo;

// --- Configuration (mqtt.conf) ------------------------------------------------
struct MqttSettings {
    std::string host;        // "" publishing off; several brokers separated by commas
    int port = 0;            // 0: 1883, or 8883 with cafile
    std::string controller;  // the topic level; "" the host name
    std::string topicPrefix = "tidewarden";
    std::string username;
    std::string passwordFile;
    std::string cafile, certfile, keyfile;  // TLS when cafile is set
    int keepalive = 30;                     // seconds
    int queueMaxMb = 64;                    // the queue on the SD card
    bool operator==(const MqttSettings&) const = default;
};
struct MqttConfig {
    MqttSettings settings;
    std::vector<std::string> complaints;  // "line N: ..." for each line skipped
};
// Parses the file's text (pure): one "key value" per line, # comments.
MqttConfig parse_mqtt_config(const std::string& text);
// The port a connection uses: the configured one, else 1883 or 8883 with TLS.
int mqtt_port(const MqttSettings& settings);
// Well-formed UTF-8 without the control characters and non-characters that brokers refuse in topics.
bool mqtt_utf8(std::string_view text);
// The `key value` lines of mqtt.conf and the plant's plant.conf: a value
// without the blanks (space, tab, CR) around it, and a whole decimal number
// within lo..hi (at most nine digits, no sign).
std::string conf_trimmed(std::string_view text);
bool conf_number_in(const std::string& text, long lo, long hi, int& out);
// One broker of host's list.
struct MqttServer {
    std::string host;  // a name or an address (IPv6 without brackets)
    int port = 0;
    bool operator==(const MqttServer&) const = default;
};
// The brokers of host, a list separated by commas (one for most plants), in order; a broker
// without its own port has mqtt_port's.
std::vector<MqttServer> mqtt_servers(const MqttSettings& settings);
// The server URIs of one connection attempt, in the order tried: each broker of the list, a name once
// for each of its addresses (addressesOf; none given or none found: once). Without TLS the addresses
// themselves; with TLS the name as configured, which the broker's certificate must bear (each lookup
// of the static programs starts at the next address of a name).
std::vector<std::string> mqtt_server_uris(
    const MqttSettings& settings, const std::function<std::vector<std::string>(const std::string&)>& addressesOf);
// mqtt_server_uris with the addresses that resolve/ finds (under the root prefix); blocks while DNS
// answers, unless giveUp says so.
std::vector<std::string> mqtt_connect_uris(const MqttSettings& settings, const std::function<bool()>& giveUp);
// A refused connection attempt's text: the CONNACK code's meaning, else the client library's message,
// with OpenSSL's text when it gave one.
std::string mqtt_refusal_text(int code, const char* message, const std::string& tlsText);
// Why TLS to the brokers failed, found by a connection of our own (blocking, a few seconds at most per
// broker): the certificate not trusted, not naming the broker, or the handshake refused; "" when no
// broker shows a TLS fault, or when giveUp says so.
std::string mqtt_tls_cause(const MqttSettings& settings, const std::function<bool()>& giveUp);
// The controller's topic level: the configured one, else the host name given if it is a valid one;
// "" with the reason in complaint otherwise (pure).
std::string topic_controller(const MqttSettings& settings, const std::string& hostName, std::string& complaint);
// Reads a password file that belongs to root or the effective user and that
// group and others cannot read (opened without following a link); its first
// line. False with the reason in complaint otherwise.
bool read_password_file(const std::string& path, std::string& password, std::string& complaint);

// --- Payloads -------------------------------------------------------------------
// One slot as its registers hold it, with the moment of the change.
struct SlotState {
    int slot = 0;
    int64_t changedMs = 0;  // milliseconds since 1970 UTC
    std::string facility;
    bool assigned = false;  // a transmitter is assigned: id is valid
    uint32_t id = 0;
    bool monitored = false;
    int32_t condition = 99;   // 99 none, 100 all off
    std::string name = "--";  // condition name
    std::string colour = "#d0d0d0";
    std::array<int32_t, 5> lamps{};  // 0 off, 1 on, 2 slow, 3 fast; else unknown
    int32_t signal = 0;              // 0..3
    int32_t battery = 99;            // 0..3; else unknown
    int32_t dbm = 255;               // negative dBm; 0 or above unknown
    bool operator==(const SlotState&) const = default;
};
// "2026-12-17T08:15:02.117Z".
std::string format_utc_ms(int64_t ms);
// The keys of the payload whose values differ, in the payload's order.
std::vector<std::string> changed_keys(const SlotState& before, const SlotState& after);
// The retained state, and an event (the state with its "changed" list).
std::string format_state(const SlotState& state, uint64_t seq);
std::string format_event(const SlotState& state, uint64_t seq, const std::vector<std::string>& changed);
// The retained status; the last will is {"online":false}. startedMs is the
// daemon's start and seqStart the first seq of its run: a subscriber tells a
// restart's jump in seq from a loss by them.
std::string format_status(int64_t ms, const std::string& version, const std::string& dongle, uint64_t queued,
                          uint64_t dropped, int64_t startedMs, uint64_t seqStart);

// --- Publisher ------------------------------------------------------------------
// The publishing thread takes fed states in batches: after a pass that took
// some, states fed within kFeedHoldMs wait for its end, so a line's burst of
// events costs one wake-up of the thread per hold; a state fed later wakes the
// thread at once. When a state fed at nowMs is taken, given the last pass
// that took states (steady milliseconds; pure).
inline constexpr int64_t kFeedHoldMs = 10;
int64_t feed_taken_at(int64_t nowMs, int64_t lastTakeMs);
// A slot's retained state goes out at once when its last one is older than
// the slot's interval, else at the interval's end with the slot's latest
// state. The interval is half a second after a quiet one and doubles, up to
// kStateMaxMs, while the slot keeps changing within it: a lamp that flashes
// its sensor into many telegrams a second costs a state message per two
// seconds, not one per event; a retained state is never more than
// kStateMaxMs behind, and right once the slot is quiet. Steady milliseconds.
inline constexpr int64_t kStateEveryMs = 500;
inline constexpr int64_t kStateMaxMs = 2000;
struct StatePace {
    int64_t sentMs = INT64_MIN / 2;   // the last state went (or was offered)
    int64_t everyMs = kStateEveryMs;  // the interval after it
    bool due = false;                 // a newer state waits until the connection takes it
};
// The slot changed at nowMs: true when its state goes now (pure).
bool state_on_change(StatePace& pace, int64_t nowMs);
// True when the waiting state goes at nowMs, its interval ended (pure).
bool state_on_tick(StatePace& pace, int64_t nowMs);
// When the waiting state goes; INT64_MAX when none waits.
int64_t state_due_at(const StatePace& pace);
// Milliseconds since 1970 UTC.
using PublishClock = std::function<int64_t()>;
struct PublisherCounters {
    uint64_t published = 0;  // events handed to the broker connection
    uint64_t acked = 0;      // events the broker acknowledged
    uint64_t queued = 0;     // events not acknowledged: the store's rows and those not yet stored
    uint64_t dropped = 0;    // events dropped from a full queue
};
// One connection to one broker with its own store; many may live in one
// process. Lines for the system log go to the log hook.
class Publisher {
public:
    struct Options {
        MqttSettings settings;
        std::string storeDir;                       // the queue's directory (created)
        PublishClock clock;                         // empty: the system clock
        std::string version;                        // "version" of the status
        std::function<std::string()> dongle;        // "dongle" of the status; may be empty
        std::function<void(int, const char*)> log;  // priority, line; may be empty
        int64_t startedMs = 0;                      // "started" of the status; 0: when made
        uint64_t seqStart = 0;                      // "seq_start" of the status; 0: its own first seq
        // What an earlier publisher of this run published last (Carried):
        // events go on from those states, and they are the retained ones.
        std::array<std::optional<std::pair<uint64_t, SlotState>>, 16> previous;
        // How long an event may wait for its acknowledgement before it is
        // stored, and how many events may be in flight at once.
        int64_t ackPatienceMs = 1000;
        std::size_t window = 1024;
    };
    // What a stopped publisher hands to the next one of the same run.
    struct Carried {
        std::array<std::optional<std::pair<uint64_t, SlotState>>, 16> states;  // seq of the event, state
        uint64_t seqStart = 0;
    };
    explicit Publisher(Options options);
    ~Publisher();  // stop()
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Copies the state into a bounded memory queue and wakes the publishing
    // thread; never waits for the network or the SD card.
    void feed(const SlotState& state);
    // Stops the thread and writes what the broker has not acknowledged to the
    // store; waits for the broker connection to end only a short while.
    void stop();
    PublisherCounters counters() const;
    Carried carried() const;     // after stop()
    uint64_t seq_start() const;  // the first seq of this run

private:
    struct Impl;
    // Shared with the end of the broker connection, which may outlive the stop.
    std::shared_ptr<Impl> impl_;
};

// --- The daemon's publishing (wired by main) --------------------------------------
// Reads <root>/etc/tidewarden/mqtt.conf, publishes when it names a host, and
// follows its changes (within 10 s). True when publishing from the start.
bool init_publish();
// Hands a slot's state to the daemon's publisher, if any.
void publish_slot_state(const SlotState& state);
// Stops publishing, keeping what is not acknowledged in the store.
void term_publish();

// The three calls above as the publishing module hands them to a daemon that
// loads it (dlopen, then the C function named by kPublishEntryName).
// With them, the module's lookup of names (resolve/), which the daemon's
// getaddrinfo hands Paho's calls to.
struct PublishEntry {
    bool (*init)();
    void (*slotState)(const SlotState& state);
    void (*term)();
    int (*lookup)(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
    void (*freeLookup)(addrinfo* res);
};
inline constexpr const char* kPublishEntryName = "tidewarden_publish_entry";
