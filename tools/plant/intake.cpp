// The intake: a persistent QoS 1 session with the plant's broker (a fixed
// client id, no clean start, so that what the controllers publish while the
// service is away waits in the broker), the messages handed to one writer
// thread that commits them at least every 50 ms, the board kept current.
#include "tools/plant/plant.h"

#include <MQTTAsync.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <set>
#include <syslog.h>
#include <thread>

namespace plant {
namespace {

constexpr int kCommitMs = 50;  // the client acknowledges on arrival: what is not committed is lost on a kill
constexpr int64_t kHourMs = INT64_C(3600) * 1000;
constexpr std::size_t kGapsShown = 20;

// The system clock, not a steady one: prune() is given a moment counted from the epoch, and bad()
// divides the result into hours since the epoch.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first level after the prefix, to count a bad message under its controller.
std::string controller_of(const std::string& prefix, const std::string& topic)
{
    // A topic no longer than the prefix and its slash has no further level. It gives an empty
    // name, and the bad message is then counted under that.
    if (topic.size() <= prefix.size() + 1 || topic.compare(0, prefix.size(), prefix) != 0)
        return "";
    // With prefix "plant" and topic "plant/c1/7/state", rest is "c1/7/state" and the result "c1".
    // Without another slash find() gives npos and the whole rest is returned.
    std::string rest = topic.substr(prefix.size() + 1);
    return rest.substr(0, rest.find('/'));
}

}  // namespace

// Books the number of a newly stored event. True means that the gaps changed and handle() has to
// save them; a plain advance of lastSeq returns false. lastSeq never goes down here.
bool SeqBook::take(int64_t seq, int64_t tsMs)
{
    // A negative lastSeq means no number yet: the first one is the starting point, and nothing
    // before it counts as missing.
    if (lastSeq < 0) {
        lastSeq = seq;
        return false;
    }
    if (seq == lastSeq + 1) {
        lastSeq = seq;
        return false;
    }
    // With lastSeq 5 and seq 9 the gap is 6 to 8, both ends included. It is a restart only if the
    // status that named seq as the start came first; restart_at() handles the other order.
    if (seq > lastSeq + 1) {
        // The numbers a restarted controller skipped were reserved, never used.
        gaps.push_back(Gap{seqStart >= 0 && seq == seqStart ? "restart" : "loss", lastSeq + 1, seq - 1, tsMs});
        lastSeq = seq;
        return true;
    }
    // A late event closes its place in a gap.
    for (auto g = gaps.begin(); g != gaps.end(); ++g) {
        if (seq < g->fromSeq || seq > g->toSeq)
            continue;
        // A gap of one number goes away when that number arrives; a longer one shrinks if the
        // number is at either end.
        if (g->fromSeq == g->toSeq) {
            gaps.erase(g);
        } else if (seq == g->fromSeq) {
            ++g->fromSeq;
        } else if (seq == g->toSeq) {
            --g->toSeq;
        } else {
            // A number inside splits the gap: 7 arriving for 6 to 9 leaves 6 to 6 and 8 to 9. The
            // copy is made before toSeq changes, or the second part would lose its end. insert()
            // invalidates g, so nothing may use it afterwards.
            Gap after = *g;
            after.fromSeq = seq + 1;
            g->toSeq = seq - 1;
            gaps.insert(g + 1, after);
        }
        return true;
    }
    // A number that is neither new nor in a gap changes nothing, so there is nothing to save.
    return false;
}

// The status can arrive after the first event of the new run, when take() has already booked a
// loss. A start of 101 turns a gap of 58 to 100 into a restart; gaps that end elsewhere keep their
// kind.
bool SeqBook::restart_at(int64_t start)
{
    seqStart = start;
    bool changed = false;
    for (Gap& g : gaps)
        if (g.toSeq == start - 1 && g.kind != "restart") {
            g.kind = "restart";
            changed = true;
        }
    // False when the same status comes again, so that handle() does not write unchanged gaps.
    return changed;
}

// Shared by the MQTT library's callbacks, the callers of Intake and the writer thread. The lock
// guards queue, stopping and counters. books, badSaid, conditions and nextPrune have no lock:
// start() fills the books before the writer exists, and from then on only the writer touches them.
struct Intake::Impl {
    Options o;
    MQTTAsync client = nullptr;
    std::string password;
    mutable std::mutex lock;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::string>> queue;
    bool stopping = false;
    std::thread writer;
    IntakeCounters counters;
    std::map<std::string, SeqBook> books;
    std::map<std::string, std::pair<int64_t, uint64_t>> badSaid;  // controller -> (hour said, count since)
    // The name and colour last written for each condition in this run, so that handle() can skip
    // unchanged ones.
    std::map<int, std::pair<std::string, std::string>> conditions;
    int64_t nextPrune = 0;

    void say(int priority, const std::string& text)
    {
        if (o.log)
            o.log(priority, text);
    }

    // Called from connected(), so after every reconnection too: the subscription then stands even
    // if the broker has dropped the session.
    void subscribe()
    {
        const std::string p = o.settings.broker.topicPrefix;
        // Each + matches exactly one level: with prefix "plant" the first filter takes
        // plant/c1/7/state, the third plant/c1/status.
        std::string filters[3] = {p + "/+/+/state", p + "/+/+/event", p + "/+/status"};
        char* topics[3] = {filters[0].data(), filters[1].data(), filters[2].data()};
        int qos[3] = {1, 1, 1};
        MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
        ro.context = this;
        ro.onFailure = [](void* ctx, MQTTAsync_failureData*) {
            static_cast<Impl*>(ctx)->say(LOG_ERR, "mqtt: the broker refused the subscription");
        };
        MQTTAsync_subscribeMany(client, 3, topics, qos, &ro);
    }

    static void connected(void* ctx, char*)
    {
        auto* self = static_cast<Impl*>(ctx);
        self->say(LOG_INFO, "mqtt: connected to " + self->o.settings.broker.host + ":" +
                                std::to_string(mqtt_port(self->o.settings.broker)));
        self->subscribe();
    }

    static void lost(void* ctx, char*)
    {
        static_cast<Impl*>(ctx)->say(LOG_WARNING, "mqtt: connection to the broker lost; reconnecting");
    }

    // Runs on a thread of the MQTT library, so it only copies and queues; parsing and the store
    // are left to the writer.
    static int arrived(void* ctx, char* topic, int topicLen, MQTTAsync_message* m)
    {
        auto* self = static_cast<Impl*>(ctx);
        // A topicLen above 0 is the length of a topic that may hold zero bytes; at 0 the topic is
        // an ordinary terminated string.
        std::string t = topicLen > 0 ? std::string(topic, static_cast<std::size_t>(topicLen)) : std::string(topic);
        std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
        // With a return of 1 the message and the topic belong to this callback. Both are freed
        // here, after the copies are made; returning 0 would have the library deliver the message
        // again.
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        self->push(std::move(t), std::move(payload));
        return 1;
    }

    void push(std::string topic, std::string payload)
    {
        std::lock_guard<std::mutex> l(lock);
        queue.emplace_back(std::move(topic), std::move(payload));
        ++counters.received;
        // Only the push that ends an empty queue has to wake the writer: run() takes the whole
        // queue at once, so later messages go with that batch.
        if (queue.size() == 1)
            cv.notify_one();
    }

    void bad(const std::string& controller, const std::string& topic, const std::string& why)
    {
        {
            std::lock_guard<std::mutex> l(lock);
            ++counters.bad;
        }
        o.board->count_bad(controller);
        // Said once per controller and hour, with how many came unsaid before.
        int64_t hour = now_ms() / kHourMs;
        // A new entry starts as hour 0, count 0. Hour 0 lies in 1970, so a controller's first bad
        // message is said at once.
        auto& [saidHour, unsaid] = badSaid[controller];
        if (saidHour == hour) {
            ++unsaid;
            return;
        }
        say(LOG_WARNING,
            "bad message from controller '" + controller + "' on " + topic + ": " + why +
                (unsaid > 0 ? " (and " + std::to_string(unsaid) + " more not said in the hour before)" : "") +
                "; counted, not stored");
        saidHour = hour;
        unsaid = 0;
    }

    void publish_book(const std::string& controller, const SeqBook& b)
    {
        ControllerState c;
        c.controller = controller;
        c.lastSeq = b.lastSeq;
        // Goes from the back, where take() appends, so a long list shows its last 20 entries, the
        // last one first.
        for (auto g = b.gaps.rbegin(); g != b.gaps.rend() && c.gaps.size() < kGapsShown; ++g)
            c.gaps.push_back(*g);
        o.board->set_controller(c);
    }

    // Runs on the writer thread inside the transaction that run() opened. The lock must not be
    // held on entry, because this method and bad() take it themselves and it is not recursive.
    void handle(const std::string& topic, const std::string& payload)
    {
        std::string why;
        auto info = parse_topic(o.settings.broker.topicPrefix, topic, why);
        if (!info) {
            bad(controller_of(o.settings.broker.topicPrefix, topic), topic, why);
            return;
        }
        if (info->kind == Topic::Status) {
            auto st = parse_status_message(payload, why);
            if (!st) {
                bad(info->controller, topic, why);
                return;
            }
            o.board->apply_status(info->controller, *st, now_ms());
            // A negative seqStart counts as no start given and leaves the book alone.
            if (st->seqStart >= 0) {
                SeqBook& b = books[info->controller];
                if (b.restart_at(st->seqStart)) {
                    o.store->save_gaps(info->controller, b.gaps);
                    publish_book(info->controller, b);
                }
            }
            return;
        }
        auto m = parse_slot_message(payload, why);
        if (m && m->slot != info->slot) {
            why = "slot of the payload differs from the topic's";
            // Dropping m sends the mismatch down the same path as a payload that did not parse.
            m.reset();
        }
        if (!m) {
            bad(info->controller, topic, why);
            return;
        }
        o.board->apply_slot(info->controller, *m);
        // The map starts empty, so a condition is written at its first message after a start, then
        // only when its name or colour changes.
        auto known = conditions.find(m->condition);
        if (known == conditions.end() || known->second != std::make_pair(m->name, m->colour)) {
            conditions[m->condition] = {m->name, m->colour};
            o.store->save_condition(m->condition, m->name, m->colour);
        }
        if (info->kind != Topic::Event)
            return;  // a retained state repeats an event's state: only events make the history
        StoredEvent e;
        e.controller = info->controller;
        e.slot = m->slot;
        e.seq = static_cast<int64_t>(m->seq);
        e.tsMs = m->tsMs;
        e.condition = m->condition;
        e.facility = m->facility;
        e.name = m->name;
        e.colour = m->colour;
        e.lamps = m->lamps;
        e.signal = m->signal;
        e.battery = m->battery;
        e.changed = m->changed;
        // QoS 1 may deliver a message more than once. A refused insert ends here, so a repeat does
        // not reach take() or the gaps.
        if (!o.store->insert_event(e)) {
            std::lock_guard<std::mutex> l(lock);
            ++counters.duplicates;
            return;
        }
        {
            std::lock_guard<std::mutex> l(lock);
            ++counters.stored;
        }
        SeqBook& b = books[info->controller];
        if (b.take(e.seq, e.tsMs))
            o.store->save_gaps(info->controller, b.gaps);
        publish_book(info->controller, b);
    }

    void run()
    {
        for (;;) {
            std::deque<std::pair<std::string, std::string>> batch;
            {
                std::unique_lock<std::mutex> l(lock);
                // Returns at once if there is work, otherwise after 50 ms at the latest, so that
                // pruning also comes due when no messages arrive.
                cv.wait_for(l, std::chrono::milliseconds(kCommitMs), [&] { return stopping || !queue.empty(); });
                batch.swap(queue);
                // Ends only with an empty batch, so whatever was queued before stop() is still
                // handled and committed.
                if (batch.empty() && stopping)
                    return;
            }
            int64_t now = now_ms();
            // An idle round opens no transaction unless pruning is due. nextPrune starts at 0, so
            // the first round prunes.
            if (batch.empty() && now < nextPrune)
                continue;
            o.store->begin();
            for (auto& [topic, payload] : batch)
                handle(topic, payload);
            if (now >= nextPrune) {
                // 30 days make 30 * 86400 * 1000 = 2592000000 ms, more than a signed 32-bit number
                // holds, hence the cast before multiplying.
                o.store->prune(now - static_cast<int64_t>(o.settings.keepDays) * 86400 * 1000);
                nextPrune = now + kHourMs;
            }
            if (!o.store->commit())
                say(LOG_ERR, "store: cannot commit what arrived");
        }
    }
};

Intake::Intake(Options options) : impl_(std::make_unique<Impl>())
{
    impl_->o = std::move(options);
}

Intake::~Intake()
{
    // The writer refers to Impl and must be joined before Impl goes; destroying a joinable
    // std::thread would end the process.
    stop();
}

// The order counts: the books are loaded before the writer runs, and the callbacks and the writer
// are in place before the connect. True means that an attempt is under way, not that the broker
// has answered.
bool Intake::start(std::string& why)
{
    Impl& i = *impl_;
    const MqttSettings& s = i.o.settings.broker;
    // What the store knows: each controller's last seq and its gaps.
    for (const auto& [controller, seq] : i.o.store->max_seqs()) {
        // Restoring the last number lets take() notice what was missed while the service was away.
        SeqBook& b = i.books[controller];
        b.lastSeq = seq;
        b.gaps = i.o.store->load_gaps(controller);
        i.publish_book(controller, b);
    }
    if (!s.passwordFile.empty() && !read_password_file(s.passwordFile, i.password, why))
        return false;
    const bool tls = !s.cafile.empty();
    std::string uri = std::string(tls ? "ssl://" : "tcp://") + s.host + ":" + std::to_string(mqtt_port(s));
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    if (MQTTAsync_createWithOptions(&i.client, uri.c_str(), i.o.settings.clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                    nullptr, &co) != MQTTASYNC_SUCCESS) {
        why = "cannot set up a connection to " + uri;
        i.client = nullptr;
        return false;
    }
    MQTTAsync_setCallbacks(i.client, &i, &Impl::lost, &Impl::arrived, nullptr);
    MQTTAsync_setConnected(i.client, &i, &Impl::connected);
    i.writer = std::thread([&i] { i.run(); });
    MQTTAsync_SSLOptions so = MQTTAsync_SSLOptions_initializer;
    // Filled in either way, but handed to the connect only when there is a cafile.
    so.trustStore = s.cafile.c_str();
    so.enableServerCertAuth = 1;
    so.verify = 1;
    MQTTAsync_connectOptions cop = MQTTAsync_connectOptions_initializer;
    cop.keepAliveInterval = s.keepalive;
    cop.MQTTVersion = MQTTVERSION_3_1_1;
    cop.cleansession = 0;  // the broker keeps our subscription and what arrives meanwhile
    cop.automaticReconnect = 1;
    cop.minRetryInterval = 1;
    cop.maxRetryInterval = 60;
    cop.connectTimeout = 10;
    cop.ssl = tls ? &so : nullptr;
    cop.username = s.username.empty() ? nullptr : s.username.c_str();
    cop.password = s.passwordFile.empty() ? nullptr : i.password.c_str();
    cop.context = &i;
    cop.onFailure = [](void* ctx, MQTTAsync_failureData* r) {
        auto* self = static_cast<Impl*>(ctx);
        self->say(LOG_WARNING, std::string("mqtt: cannot connect to the broker") +
                                   (r != nullptr && r->message != nullptr ? std::string(": ") + r->message : "") +
                                   "; trying again");
    };
    // Success only means that the request was accepted; the outcome comes later through
    // connected() or onFailure.
    if (MQTTAsync_connect(i.client, &cop) != MQTTASYNC_SUCCESS) {
        why = "cannot connect to " + uri;
        return false;
    }
    if (!tls)
        i.say(LOG_INFO, "mqtt: plain connection to " + s.host + ":" + std::to_string(mqtt_port(s)) +
                            " (no cafile): not encrypted");
    return true;
}

// The client goes first so that no callback can push any more, then the writer empties the queue
// and is joined. A later repeat finds client null and the writer not joinable, and skips both.
void Intake::stop()
{
    Impl& i = *impl_;
    if (i.client != nullptr) {
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.timeout = 1000;
        MQTTAsync_disconnect(i.client, &d);
        // Give the disconnect its moment before the client goes.
        for (int n = 0; n < 20 && MQTTAsync_isConnected(i.client); ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        MQTTAsync_destroy(&i.client);
        i.client = nullptr;
    }
    {
        std::lock_guard<std::mutex> l(i.lock);
        i.stopping = true;
        i.cv.notify_all();
    }
    if (i.writer.joinable())
        i.writer.join();
    explicit_bzero(i.password.data(), i.password.size());
}

IntakeCounters Intake::counters() const
{
    std::lock_guard<std::mutex> l(impl_->lock);
    return impl_->counters;
}

// Takes the same way as a message from the broker, but needs no client. It returns before the
// writer has handled the message.
void Intake::deliver(const std::string& topic, std::string payload)
{
    impl_->push(topic, std::move(payload));
}

}  // namespace plant
