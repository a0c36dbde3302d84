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
#include "publish/publish.h"

#include <MQTTAsync.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "daemon/daemon.h"
#include "publish/publisher_impl.h"

using namespace publishing;  // NOLINT(google-build-using-namespace): the module's own inside

void Publisher::Impl::start()
{
    const MqttSettings& s = opt.settings;
    std::string controller = s.controller;
    if (controller.empty()) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
            copy_text(host, sizeof host, "controller");
        controller = host;
    }
    base = s.topicPrefix + "/" + controller;
    stateSentMs.fill(INT64_MIN / 2);
    const bool tls = !s.cafile.empty();
    uri = std::string(tls ? "ssl://" : "tcp://") + s.host + ":" + std::to_string(mqtt_port(s));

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
    if (MQTTAsync_createWithOptions(&client, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &co) != MQTTASYNC_SUCCESS) {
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
