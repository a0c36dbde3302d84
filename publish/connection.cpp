// The connection to the broker: connecting with the configured options, the
// hand-over of a message to Paho, and Paho's callbacks, which run in its
// threads and only note what happened for the publishing thread.
#include "publish/publish.h"

#include <MQTTAsync.h>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <syslog.h>

#include "publish/publisher_impl.h"

using namespace publishing;  // NOLINT(google-build-using-namespace): the module's own inside

int Publisher::Impl::arrived(void*, char* topic, int, MQTTAsync_message* m)
{
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
}

void Publisher::Impl::lost(void* ctx, char*)
{
    auto* self = static_cast<Impl*>(ctx);
    std::scoped_lock l(self->lock);
    self->link = Link::down;
    self->linkChanged = true;
    self->linkReason = "connection lost";
    self->wake.notify_one();
}

void Publisher::Impl::connected(void* ctx, MQTTAsync_successData*)
{
    auto* self = static_cast<Impl*>(ctx);
    std::scoped_lock l(self->lock);
    self->link = Link::up;
    self->linkChanged = true;
    self->wake.notify_one();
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
    co.maxInflight = static_cast<int>(opt.window) + kWindowExtra;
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

void Publisher::Impl::refused(void* ctx, MQTTAsync_failureData* r)
{
    auto* self = static_cast<Impl*>(ctx);
    std::scoped_lock l(self->lock);
    self->link = Link::down;
    self->linkChanged = true;
    self->linkReason = refusal_text(r, self->tlsError);
    self->tlsError.clear();
    self->wake.notify_one();
}

int Publisher::Impl::tls_error(const char* text, std::size_t len, void* ctx)
{
    auto* self = static_cast<Impl*>(ctx);
    std::scoped_lock l(self->lock);
    if (self->tlsError.empty())
        self->tlsError.assign(text, std::min<std::size_t>(len, 200));
    while (!self->tlsError.empty() && (self->tlsError.back() == '\n' || self->tlsError.back() == '\r'))
        self->tlsError.pop_back();
    return 0;
}

std::string Publisher::Impl::refusal_text(const MQTTAsync_failureData* r, const std::string& tls)
{
    return r == nullptr ? "no answer" : mqtt_refusal_text(r->code, r->message, tls);
}

bool Publisher::Impl::stop_asked()
{
    std::scoped_lock l(lock);
    return stopping;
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

void Publisher::Impl::delivered(void* ctx, MQTTAsync_successData* r)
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

void Publisher::Impl::undelivered(void* ctx, MQTTAsync_failureData* r)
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
