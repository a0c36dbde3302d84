// The publisher: a thread that turns slot states into events, hands them to
// the broker connection and keeps what the broker has not acknowledged.
//
// What can go wrong: the broker may be away for a night, refuse us, or stall
// with the connection open (a stopped process, a full TCP window); the
// daemon may be killed or lose power at any moment; the SD card wears with
// every write, and may refuse them. So the feeding call only copies the state
// into a bounded inbox, and everything slow happens here. An event lives in
// memory until the broker acknowledges it; once the oldest event not yet
// stored has waited its patience (a second) for that, every event in memory
// goes to the SQLite queue in one transaction: a crash loses at most the last
// second, and a broker that acknowledges in time costs no write. Events are
// sent in seq order only: the store's rows first, then memory's, so a live
// event never overtakes the queue. Events sent again after a reconnection
// are the only repeats a subscriber sees.
#include "publish/publish.h"

#include <MQTTAsync.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <syslog.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "daemon/daemon.h"
#include "publish/publisher_impl.h"

using namespace publishing;  // NOLINT(google-build-using-namespace): the module's own inside

namespace {

int64_t queue_limit(const MqttSettings& s)
{
    return static_cast<int64_t>(s.queueMaxMb) * 1024 * 1024;
}

}  // namespace

int64_t feed_taken_at(int64_t nowMs, int64_t lastTakeMs)
{
    return std::max(nowMs, lastTakeMs + kFeedHoldMs);
}

void Publisher::Impl::start()
{
    const MqttSettings& s = opt.settings;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    std::string badController;
    const std::string controller = topic_controller(s, host, badController);
    base = s.topicPrefix + "/" + controller;
    startedMs = opt.startedMs != 0 ? opt.startedMs : now_utc();
    for (std::size_t slot = 0; slot < 16; ++slot) {
        if (!opt.previous[slot])
            continue;
        retained[slot] = opt.previous[slot];
        last[slot] = opt.previous[slot]->second;
    }
    const bool tls = !s.cafile.empty();
    const std::vector<std::string> uris = mqtt_server_uris(s, nullptr);
    for (const std::string& u : uris)
        uri += (uri.empty() ? "" : ",") + u;

    std::vector<std::string> said;
    if (!store.open(opt.storeDir, said))
        said.emplace_back("events wait in memory (at most " + std::to_string(s.queueMaxMb) +
                          " MB) until the queue can be opened");
    nextSeq = store.first_seq(said);
    for (const std::string& line : said)
        say(LOG_ERR, "mqtt: " + line);
    seqStart = opt.seqStart != 0 ? opt.seqStart : nextSeq;
    update_queued();
    if (!tls)
        say(LOG_INFO,
            "mqtt: plain connection to " + s.host + ":" + std::to_string(mqtt_port(s)) + " (no cafile): not encrypted");

    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
    co.sendWhileDisconnected = 0;  // our queue keeps what waits
    // Paho refuses a message beyond this many not yet written to the socket:
    // the default (100) would shut our window.
    co.maxBufferedMessages = static_cast<int>(opt.window) + kWindowExtra;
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
            // States fed during the hold after a take wake nobody: the thread
            // wakes at its end for them.
            const int64_t now = steady_ms();
            const int64_t takeAt = feed_taken_at(now, lastTakeMs);
            int64_t wait = std::min({int64_t{100}, next_state_in(), next_store_in()});
            if (takeAt > now)
                wait = std::min(wait, takeAt - now);
            wake.wait_for(l, std::chrono::milliseconds(wait), [this, takeAt] {
                return stopping || (!inbox.empty() && steady_ms() >= takeAt) || linkChanged ||
                       acks.size() >= kAckWake || !failures.empty();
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
            send_queued();
            publish_due_states(false);
            publish_status(false);
            await_room();
        }
        write_store(false);
        bound_memory();
        update_queued();
    }
}

void Publisher::Impl::take_states()
{
    std::deque<SlotState> states;
    {
        std::scoped_lock l(lock);
        states.swap(inbox);
        if (!states.empty())
            lastTakeMs = steady_ms();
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
    std::string complaint;
    if (!store.reserve(nextSeq, complaint) && !reserveSaid)
        say(LOG_ERR, "mqtt: cannot reserve event numbers: " + complaint);
    reserveSaid = !complaint.empty();
    Event e;
    e.seq = nextSeq++;
    e.ts = s.changedMs;
    e.topic = base + "/" + std::to_string(s.slot) + "/event";
    e.payload = format_event(s, e.seq, changed);
    e.bornMs = steady_ms();
    memoryBytes += e.bytes();
    memory.push_back(std::move(e));
    retained[static_cast<size_t>(s.slot)] = std::make_pair(nextSeq - 1, s);
    bool up;
    {
        std::scoped_lock l(lock);
        up = link == Link::up;
    }
    if (!up)
        return;  // all states go out on the next connection
    if (state_on_change(pace[static_cast<size_t>(s.slot)], steady_ms()))
        publish_retained(s.slot);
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
        if (inflight.erase(seq) == 0)
            continue;
        ++acked;
        // Acknowledgements come in the order of sending: mostly memory's front.
        auto it =
            std::lower_bound(memory.begin(), memory.end(), seq, [](const Event& e, uint64_t s) { return e.seq < s; });
        if (it != memory.end() && it->seq == seq) {
            memoryBytes -= it->bytes();
            memory.erase(it);
        } else {
            toDelete.insert(seq);  // a row of the store
        }
    }
    // A send that failed stays queued and goes again after the next reconnection.
    for (uint64_t seq : failed)
        inflight.erase(seq);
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
    sentUpTo = 0;
    drained.clear();
    publish_status(true);
    for (int slot = 0; slot < 16; ++slot) {
        pace[static_cast<size_t>(slot)].due = true;
        publish_retained(slot);
    }
}

void Publisher::Impl::on_down()
{
    {
        std::scoped_lock l(lock);
        tokens.clear();
        earlyAcks.clear();
        waitingForRoom = false;
    }
    // What was in flight is still queued and goes again from the start.
    inflight.clear();
    sentUpTo = 0;
    drained.clear();
    for (StatePace& p : pace)
        p.due = false;  // every state goes out on the next connection
    nextAttempt = steady_ms() + static_cast<int64_t>(backoff) * 1000;
    backoff = std::min(backoff * 2, kBackoffMaxS);
}

// The queued event after sentUpTo: the store's rows first (read a batch at a
// time), then memory's, which are all newer.
const Event* Publisher::Impl::next_to_send()
{
    while (!drained.empty() && (drained.front().seq <= sentUpTo || toDelete.count(drained.front().seq) != 0))
        drained.pop_front();
    if (drained.empty() && store.ok() && store.last_seq() > sentUpTo) {
        std::vector<Event> batch = store.after(sentUpTo, kDrainBatch);
        for (Event& e : batch)
            if (toDelete.count(e.seq) == 0)
                drained.push_back(std::move(e));
        if (drained.empty() && !batch.empty())
            sentUpTo = batch.back().seq;  // all acknowledged already: past them
        return next_to_send();
    }
    if (!drained.empty())
        return &drained.front();
    auto it =
        std::upper_bound(memory.begin(), memory.end(), sentUpTo, [](uint64_t s, const Event& e) { return s < e.seq; });
    return it == memory.end() ? nullptr : &*it;
}

void Publisher::Impl::send_queued()
{
    while (inflight.size() < opt.window) {
        const Event* e = next_to_send();
        if (e == nullptr)
            return;
        if (inflight.count(e->seq) != 0) {
            sentUpTo = e->seq;
            continue;
        }
        if (!send(e->topic, e->payload, false, e->seq)) {
            sendRefused = true;  // sent again at the next pass
            return;
        }
        ++published;
        sentUpTo = e->seq;
        inflight.emplace(e->seq, steady_ms());
    }
}

void Publisher::Impl::await_room()
{
    // Acknowledgements wake the thread once a part of the window is free.
    const bool backlog = inflight.size() >= opt.window || sendRefused;
    std::scoped_lock l(lock);
    waitingForRoom = backlog;
    if (backlog && acks.size() >= kAckWake)
        wake.notify_one();
}

bool state_on_change(StatePace& pace, int64_t nowMs)
{
    pace.due = true;
    if (nowMs - pace.sentMs < pace.everyMs)
        return false;
    pace.everyMs = kStateEveryMs;  // the slot was quiet for an interval
    pace.sentMs = nowMs;
    return true;
}

bool state_on_tick(StatePace& pace, int64_t nowMs)
{
    if (!pace.due || nowMs - pace.sentMs < pace.everyMs)
        return false;
    pace.everyMs = std::min(2 * pace.everyMs, kStateMaxMs);  // it changed within the interval
    pace.sentMs = nowMs;
    return true;
}

int64_t state_due_at(const StatePace& pace)
{
    return pace.due ? pace.sentMs + pace.everyMs : INT64_MAX;
}

// A state is due until Paho has taken it: refused (its buffer full in a
// stall), it is tried again at the end of the next interval.
bool Publisher::Impl::publish_retained(int slot)
{
    StatePace& p = pace[static_cast<size_t>(slot)];
    const auto& r = retained[static_cast<size_t>(slot)];
    if (!r) {
        p.due = false;
        return true;
    }
    p.sentMs = steady_ms();
    if (!send(base + "/" + std::to_string(slot) + "/state", format_state(r->second, r->first), true, 0))
        return false;
    p.due = false;
    return true;
}

// The states whose interval has ended (all: every waiting one, at a stop).
void Publisher::Impl::publish_due_states(bool all)
{
    const int64_t now = steady_ms();
    for (int slot = 0; slot < 16; ++slot) {
        StatePace& p = pace[static_cast<size_t>(slot)];
        if (p.due && (all || state_on_tick(p, now)))
            publish_retained(slot);
    }
}

// Milliseconds until the first waiting state is due (a large number when none waits).
int64_t Publisher::Impl::next_state_in() const
{
    int64_t wait = INT64_MAX;
    const int64_t now = steady_ms();
    for (const StatePace& p : pace)
        if (p.due)
            wait = std::min(wait, std::max<int64_t>(0, state_due_at(p) - now));
    return wait;
}

void Publisher::Impl::publish_status(bool force)
{
    const int64_t now = steady_ms();
    const std::pair<uint64_t, uint64_t> values{queued.load(), dropped.load()};
    if (!force && (values == statusSent || now - lastStatus < kStatusEveryMs))
        return;
    const std::string dongle = opt.dongle ? opt.dongle() : std::string();
    if (send(base + "/status",
             format_status(now_utc(), opt.version, dongle, values.first, values.second, startedMs, seqStart), true,
             0)) {
        statusSent = values;
        lastStatus = now;
    }
}

// Milliseconds until the oldest event in memory has waited its patience.
int64_t Publisher::Impl::next_store_in() const
{
    if (memory.empty())
        return INT64_MAX;
    const int64_t now = steady_ms();
    return std::max<int64_t>({0, memory.front().bornMs + opt.ackPatienceMs - now, nextStoreTry - now});
}

// Written when the oldest event in memory has waited its patience: then all
// of memory goes, so the next write comes a patience later at the earliest.
// Acknowledged rows are deleted with it, or on their own once a second.
void Publisher::Impl::write_store(bool everything)
{
    const int64_t now = steady_ms();
    if (!everything && now < nextStoreTry)
        return;
    const bool due = !memory.empty() && (everything || now - memory.front().bornMs >= opt.ackPatienceMs);
    const bool deletes = !toDelete.empty() && (everything || now - lastStoreWrite >= 1000);
    if (!due && !deletes)
        return;
    if (!store.ok()) {
        // The card was away or refused us at the start: tried again, backing off.
        std::vector<std::string> said;
        if (!store.open(opt.storeDir, said)) {
            if (!storeFailSaid)
                for (const std::string& line : said)
                    say(LOG_ERR, "mqtt: " + line + "; retrying");
            storeFailSaid = true;
            nextStoreTry = now + static_cast<int64_t>(storeBackoffS) * 1000;
            storeBackoffS = std::min(storeBackoffS * 2, kBackoffMaxS);
            return;
        }
        for (const std::string& line : said)
            say(LOG_ERR, "mqtt: " + line);
        toDelete.clear();  // of no earlier store
        sentUpTo = 0;      // its rows are older than anything sent
        drained.clear();
    }
    std::vector<const Event*> add;
    if (due)
        for (const Event& e : memory)
            add.push_back(&e);
    std::set<uint64_t> flying;
    for (const auto& [seq, sent] : inflight)
        flying.insert(seq);
    lastStoreWrite = now;
    const int64_t gone = store.write(add, toDelete, flying, queue_limit(opt.settings));
    if (gone < 0) {
        if (!storeFailSaid)
            say(LOG_ERR, "mqtt: cannot write the queue (" + store.error() + "); retrying");
        storeFailSaid = true;
        nextStoreTry = now + static_cast<int64_t>(storeBackoffS) * 1000;
        storeBackoffS = std::min(storeBackoffS * 2, kBackoffMaxS);
        return;
    }
    if (storeFailSaid)
        say(LOG_INFO, "mqtt: the queue is written again");
    storeFailSaid = false;
    storeBackoffS = kBackoffMinS;
    nextStoreTry = 0;
    toDelete.clear();
    if (due) {
        memory.clear();
        memoryBytes = 0;
    }
    if (gone > 0) {
        dropped += static_cast<uint64_t>(gone);
        drained.clear();  // it may hold dropped rows
        if (!dropSaid)
            say(LOG_ERR,
                "mqtt: queue full (" + std::to_string(opt.settings.queueMaxMb) + " MB): the oldest events are dropped");
        dropSaid = true;
    }
}

// While the store takes nothing, memory keeps the queue's bound: its oldest
// events go, never one in flight (it may yet be acknowledged).
void Publisher::Impl::bound_memory()
{
    const int64_t limit = queue_limit(opt.settings);
    for (auto it = memory.begin(); memoryBytes > limit && it != memory.end();) {
        if (inflight.count(it->seq) != 0) {
            ++it;
            continue;
        }
        memoryBytes -= it->bytes();
        it = memory.erase(it);
        ++dropped;
        if (!dropSaid)
            say(LOG_ERR,
                "mqtt: queue full (" + std::to_string(opt.settings.queueMaxMb) + " MB): the oldest events are dropped");
        dropSaid = true;
    }
}

void Publisher::Impl::update_queued()
{
    queued = store.rows() - std::min<uint64_t>(store.rows(), toDelete.size()) + memory.size();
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
    // Whatever the card does, the stop goes on: what is not in the store then
    // is what the card refused.
    nextStoreTry = 0;
    write_store(true);
    bound_memory();
    store.release_after(nextSeq - 1);
    update_queued();
    store.close();
}

// Paho lets go of the connection in a thread of its own, waited for only
// kTeardownMs: while a name server does not answer, Paho's connect holds its
// lock, and the disconnect and destroy would wait for it. The thread keeps
// this Impl alive until Paho is done with it.
bool Publisher::Impl::release_client(const std::shared_ptr<Impl>& self)
{
    if (client == nullptr)
        return true;
    bool up;
    {
        std::scoped_lock l(lock);
        up = link == Link::up;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    MQTTAsync c = client;
    client = nullptr;
    try {
        std::thread([keep = self, c, up, done]() mutable {
            MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
            d.timeout = 200;
            MQTTAsync_disconnect(c, &d);
            std::this_thread::sleep_for(std::chrono::milliseconds(up ? 250 : 0));
            MQTTAsync_destroy(&c);
            done->set_value();
            keep.reset();
        }).detach();
    } catch (const std::system_error&) {
        return false;  // no thread: the connection is left to the process's end
    }
    return finished.wait_for(std::chrono::milliseconds(kTeardownMs)) == std::future_status::ready;
}

Publisher::Publisher(Options options) : impl_(std::make_shared<Impl>())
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
    // A non-empty inbox has woken the thread already, and during a hold the
    // thread wakes at its end on its own: one wake-up per batch.
    const bool first = impl_->inbox.empty();
    impl_->inbox.push_back(state);
    const int64_t now = steady_ms();
    if (first && feed_taken_at(now, impl_->lastTakeMs) == now)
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
    if (!impl_->release_client(impl_))
        impl_->say(LOG_ERR, "mqtt: the connection to " + impl_->uri +
                                " did not end in time (a name server that does not answer?); stopped without it");
}

PublisherCounters Publisher::counters() const
{
    return {impl_->published.load(), impl_->acked.load(), impl_->queued.load(), impl_->dropped.load()};
}

uint64_t Publisher::seq_start() const
{
    return impl_->seqStart;  // set before the thread starts
}

Publisher::Carried Publisher::carried() const
{
    Carried c;
    c.states = impl_->retained;
    c.seqStart = impl_->seqStart;
    return c;
}
