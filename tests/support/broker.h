// Test support for publishing: a real mosquitto broker of the test's own, and a subscriber that collects what arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tw_test {

// How Broker configures its mosquitto.
struct BrokerOptions {
    bool tls = false;                 // a TLS listener with the fixture's server certificate, not plain TCP
    bool requireCertificate = false;  // with tls: clients must present a certificate of the fixture's CA
    std::string serverNames = "DNS:localhost,DNS:broker.tidewarden.test,IP:127.0.0.1";  // its certificate's
    // Users of a password file (made with mosquitto_passwd); anonymous clients are refused when not empty.
    std::vector<std::pair<std::string, std::string>> users;
};

// Debian's mosquitto, started with a configuration generated in a temporary
// directory, listening on a free loopback port that stays its own across
// stop() and start(). Persistence is on (retained messages and sessions
// survive a restart) and the queue limits are generous. With tls, the
// directory holds a CA, a server certificate for serverNames (127.0.0.1,
// localhost and broker.tidewarden.test, a name that a test maps in a hosts
// file), a client
// certificate and a second CA that signed nothing of this broker (made with
// openssl).
// Never the machine's mosquitto service.
class Broker {
public:
    explicit Broker(BrokerOptions options = {});
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool ok() const { return why_.empty(); }  // false with why() when the broker did not start
    const std::string& why() const { return why_; }
    uint16_t port() const { return port_; }
    bool tls() const { return options_.tls; }
    const std::string& dir() const { return dir_; }
    std::string url() const;  // "tcp://127.0.0.1:PORT" or "ssl://127.0.0.1:PORT"
    std::string cafile() const { return dir_ + "/ca.crt"; }
    std::string certfile() const { return dir_ + "/client.crt"; }
    std::string keyfile() const { return dir_ + "/client.key"; }
    std::string wrongCafile() const { return dir_ + "/other-ca.crt"; }
    std::string log() const;  // mosquitto's own log so far

    void stop();    // ends the broker (SIGTERM: it saves its persistence) and waits for it
    bool start();   // starts it again on the same port; true when it accepts connections
    void pause();   // SIGSTOP: connections stay open, nothing is answered
    void resume();  // SIGCONT
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    bool launch();
    bool make_certificates();

    BrokerOptions options_;
    std::string dir_;
    std::string why_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool paused_ = false;
};

// A message as a subscriber received it.
struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// How a Subscriber connects; the TLS files and the user apply when given.
struct SubscriberOptions {
    std::string host = "127.0.0.1";
    std::string username;
    std::string password;
    std::string cafile;
    std::string certfile;
    std::string keyfile;
    std::string clientId;   // a fresh one when empty
    int timeoutMs = 10000;  // for the first connection and subscription
};

// A Paho C asynchronous client subscribed with QoS 1 to a topic filter in a
// persistent session: it reconnects by itself after a broker restart and the
// broker keeps its subscription and what arrived meanwhile. It collects
// every message in the order of arrival; every call is thread-safe.
class Subscriber {
public:
    Subscriber(const Broker& broker, const std::string& filter = "#", SubscriberOptions options = {});
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool ok() const;  // connected and subscribed at construction; else why() says how it was refused
    std::string why() const;
    std::vector<Message> messages() const;
    size_t count() const;
    void clear();
    // Waits up to timeoutMs until pred holds for the messages so far; returns pred's last value.
    bool wait(const std::function<bool(const std::vector<Message>&)>& pred, int timeoutMs);
    // Waits until n messages have arrived in all.
    bool wait_count(size_t n, int timeoutMs);
    int reconnects() const;  // connections made after the first one

    struct State;  // shared with the client library's callbacks

private:
    State* state_;
};

// Publishes one message with QoS 1 through mosquitto_pub (for tests of the fixture and seeds of a broker).
bool publish(const Broker& broker, const std::string& topic, const std::string& payload, bool retained,
             const SubscriberOptions& options = {});

}  // namespace tw_test
