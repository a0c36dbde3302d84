// The publisher's inside, shared by its files: the thread's state, the broker
// connection's callbacks, and the limits they keep.
#pragma once

#include "publish/publish.h"

#include <MQTTAsync.h>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "publish/store.h"

namespace publishing {

constexpr std::size_t kInboxMax = 4096;  // states fed and not yet taken by the thread
constexpr int kDrainBatch = 1024;        // store rows read in one query
constexpr std::size_t kAckWake = 128;    // acknowledgements that wake a thread waiting for room
constexpr int64_t kStatusEveryMs = 5000;
constexpr int kBackoffMinS = 1;
constexpr int kBackoffMaxS = 60;
// Room in Paho's window beyond our own events: the 16 retained states and the status.
constexpr int kWindowExtra = 17;
// The longest a stop waits for Paho to let go of its connection: a name
// server that never answers holds Paho's own lock for as long as it asks.
constexpr int64_t kTeardownMs = 2000;

inline int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t system_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace publishing

struct Publisher::Impl {
    Options opt;
    std::string base;  // <prefix>/<controller>
    std::string uri;

    // Shared with the feeding threads and the connection's callbacks.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<SlotState> inbox;
    int64_t lastTakeMs = INT64_MIN / 2;  // steady time the thread last took fed states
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

    // The thread's own. What is queued is the store's rows (less those
    // acknowledged and not yet deleted) and memory: the events made and not
    // yet stored, all newer than every row. An event leaves memory when the
    // broker acknowledges it or when it goes into the store.
    MQTTAsync client = nullptr;
    std::thread thread;
    publishing::Store store;
    uint64_t nextSeq = 1;
    uint64_t seqStart = 0;                          // the first seq of this run, for the status
    std::array<std::optional<SlotState>, 16> last;  // last published state per slot
    std::array<std::optional<std::pair<uint64_t, SlotState>>, 16> retained;
    std::array<StatePace, 16> pace{};      // of each slot's retained state
    std::deque<publishing::Event> memory;  // made, not stored, not acknowledged; in seq order
    int64_t memoryBytes = 0;
    std::map<uint64_t, int64_t> inflight;   // seq sent on this connection -> steady time it was sent
    std::set<uint64_t> toDelete;            // acknowledged rows of the store
    std::deque<publishing::Event> drained;  // read from the store, not yet sent
    uint64_t sentUpTo = 0;                  // every queued seq up to here was sent on this connection
    bool sendRefused = false;               // the connection took no more in this pass
    int64_t lastStoreWrite = 0;
    int64_t nextStoreTry = 0;  // after a failed write or open, not before this
    int storeBackoffS = publishing::kBackoffMinS;
    bool storeFailSaid = false;
    bool reserveSaid = false;
    int64_t nextAttempt = 0;
    int backoff = publishing::kBackoffMinS;
    bool outageSaid = false;
    bool dropSaid = false;
    bool everUp = false;
    int64_t lastStatus = 0;
    std::pair<uint64_t, uint64_t> statusSent{UINT64_MAX, UINT64_MAX};
    int64_t startedMs = 0;

    void say(int priority, const std::string& text) const
    {
        if (opt.log)
            opt.log(priority, text.c_str());
    }
    int64_t now_utc() const { return opt.clock ? opt.clock() : publishing::system_ms(); }

    void start();
    void run();
    void take_states();
    void make_event(const SlotState& s);
    void take_callbacks();
    void on_up();
    void on_down();
    void connect();
    void send_queued();
    const publishing::Event* next_to_send();
    void await_room();
    bool send(const std::string& topic, const std::string& payload, bool retain, uint64_t seq);
    bool publish_retained(int slot);
    void publish_due_states(bool all);
    int64_t next_state_in() const;
    void publish_status(bool force);
    void write_store(bool everything);
    void bound_memory();
    int64_t next_store_in() const;
    void update_queued();
    void finish();
    bool release_client(const std::shared_ptr<Impl>& self);

    // Paho's callbacks: they run in its thread and only note what happened.
    static int arrived(void*, char* topic, int, MQTTAsync_message* m);
    static void lost(void* ctx, char*);
    static void connected(void* ctx, MQTTAsync_successData*);
    static void refused(void* ctx, MQTTAsync_failureData* r);
    static int tls_error(const char* text, std::size_t len, void* ctx);
    static void delivered(void* ctx, MQTTAsync_successData* r);
    static void undelivered(void* ctx, MQTTAsync_failureData* r);
    static std::string refusal_text(const MQTTAsync_failureData* r, const std::string& tls);
    bool stop_asked();
};
