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

// seq is never reused: the store reserves numbers in blocks, so a crash costs
// no write per event. A clean stop gives the unused rest of the block back,
// so a normal restart goes on without a gap; after a crash the numbering
// once, never fall, and "changed" of the slots' first events names every key.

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
    publishing::Store store;
    uint64_t nextSeq = 1;
    std::array<std::optional<SlotState>, 16> last;  // last published state per slot
    std::array<std::optional<std::pair<uint64_t, SlotState>>, 16> retained;
    std::array<int64_t, 16> stateSentMs{};  // steady time of the slot's last retained state
    std::array<bool, 16> stateDue{};        // a newer state waits for its interval's end
    std::deque<publishing::Event> fresh;    // made, not sent, not stored
    std::map<uint64_t, publishing::Event> inflight;
    std::map<uint64_t, int64_t> toDelete;   // acknowledged rows of the store -> their text bytes
    std::deque<publishing::Event> drained;  // read from the store, not yet sent
    bool sendRefused = false;               // the connection took no more in this pass
    uint64_t storeUnacked = 0;              // rows of the store not acknowledged
    uint64_t drainCursor = 0;               // store rows up to here were sent on this connection
    int64_t lastStoreWrite = -publishing::kStoreEveryMs;
    int64_t nextAttempt = 0;
    int backoff = publishing::kBackoffMinS;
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
    int64_t now_utc() const { return opt.clock ? opt.clock() : publishing::system_ms(); }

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
    static int arrived(void*, char* topic, int, MQTTAsync_message* m);
    static void lost(void* ctx, char*);
    static void connected(void* ctx, MQTTAsync_successData*);
    static void refused(void* ctx, MQTTAsync_failureData* r);
    static int tls_error(const char* text, std::size_t len, void* ctx);
    static void delivered(void* ctx, MQTTAsync_successData* r);
    static void undelivered(void* ctx, MQTTAsync_failureData* r);
    static std::string refusal_text(const MQTTAsync_failureData* r, const std::string& tls);
};
