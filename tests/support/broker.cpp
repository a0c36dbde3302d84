// Test support for publishing: a mosquitto of the test's own on a free loopback port, and a Paho subscriber.
#include "support/broker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <MQTTAsync.h>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A port that nobody listens on now (the kernel's choice for an unbound socket).
uint16_t free_port()
{
    // No listen() is ever called: binding alone is enough for the kernel to assign a port. A
    // result of 0 means that a call failed, and the Broker constructor checks for it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // The zeroed address leaves sin_port at 0, which asks bind for any free port; getsockname then
    // reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // Closing gives the port up again, so it is only probably free when mosquitto binds it a
    // moment later.
    close(fd);
    return port;
}

// Probes whether a listener is up by making a real TCP connection and dropping it at once. It
// can't tell whose listener answered, so launch also checks that its own child is still alive.
bool accepts(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so each
// one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The
// result can be quoted once more, as make_certificates does for a script within a command.
std::string shell_quoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Keeps the last n bytes, since the message that explains a failure stands at the end of a log.
std::string tail(const std::string& text, size_t n)
{
    return text.size() <= n ? text : text.substr(text.size() - n);
}

// One asynchronous request of the client library made synchronous.
struct Waiter {
    // The callbacks run on a thread of the client library while wait blocks the caller, so the
    // mutex guards the fields below. A Waiter must outlive its request, even after wait has timed
    // out, because a late answer still writes to it.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool success = false;
    std::string why;

    static void on_success(void* context, MQTTAsync_successData*)
    {
        auto* w = static_cast<Waiter*>(context);
        std::lock_guard lock(w->mutex);
        w->finished = w->success = true;
        w->done.notify_all();
    }
    static void on_failure(void* context, MQTTAsync_failureData* response)
    {
        auto* w = static_cast<Waiter*>(context);
        std::lock_guard lock(w->mutex);
        w->finished = true;
        // The library may pass no response at all; the code is then given as 0.
        w->why = "code " + std::to_string(response ? response->code : 0);
        if (response && response->message)
            w->why += std::string(": ") + response->message;
        w->done.notify_all();
    }
    bool wait(int timeoutMs)
    {
        std::unique_lock lock(mutex);
        // The predicate covers an answer that came before the wait began as well as spurious
        // wakeups. After a timeout finished is still false, so the result is false too.
        if (!done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return finished; }))
            why = "no answer within " + std::to_string(timeoutMs) + " ms";
        return finished && success;
    }
};

// Numbers both the generated client IDs and the payload files of publish. A publish without an ID
// of its own therefore takes two numbers, for example payload.1 and then an ID ending in -2.
std::atomic<int> clientCounter{0};

std::string client_id(const tw_test::SubscriberOptions& options)
{
    // A broker drops the older of two connections with the same client ID, so a fixed ID must not
    // be in use twice at once. Generated ones differ by process and by counter.
    if (!options.clientId.empty())
        return options.clientId;
    return "tw-test-" + std::to_string(getpid()) + "-" + std::to_string(++clientCounter);
}

// Fills the connection options of a client; ssl must outlive the connect call.
void connect_options(const tw_test::SubscriberOptions& options, int timeoutMs, MQTTAsync_connectOptions& conn,
                     MQTTAsync_SSLOptions& ssl)
{
    // conn takes bare pointers into the strings of options, so options must stay alive and
    // unchanged as long as ssl does.
    conn.keepAliveInterval = 5;
    conn.MQTTVersion = MQTTVERSION_3_1_1;  // a refusal is final (the default retries with MQTT 3.1)
    // The library counts in whole seconds: 2500 ms becomes 2, and 400 ms would become 0 but is
    // raised to 1.
    conn.connectTimeout = std::max(1, timeoutMs / 1000);
    if (!options.username.empty()) {
        conn.username = options.username.c_str();
        conn.password = options.password.c_str();
    }
    // The CA file switches the TLS options on. A client certificate is looked at only inside this
    // branch, so certfile without cafile has no effect.
    if (!options.cafile.empty()) {
        ssl.trustStore = options.cafile.c_str();
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        if (!options.certfile.empty()) {
            ssl.keyStore = options.certfile.c_str();
            ssl.privateKey = options.keyfile.c_str();
        }
        conn.ssl = &ssl;
    }
}

std::string server_uri(const tw_test::Broker& broker, const tw_test::SubscriberOptions& options)
{
    // The scheme follows the broker, but the host comes from the options: a test can reach the
    // same loopback listener under different names and so meet or miss the names in the server
    // certificate.
    return std::string(broker.tls() ? "ssl://" : "tcp://") + options.host + ":" + std::to_string(broker.port());
}

}  // namespace

namespace tw_test {

// Prepares the directory, then certificates, then passwords, and only then launches, because the
// configuration that launch writes refers to those files. Failures do not throw; the steps leave
// their reason in why_.
Broker::Broker(BrokerOptions options) : options_(std::move(options))
{
    char tmpl[] = "/tmp/twbroker.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    if (mkdtemp(tmpl) == nullptr) {
        why_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    if (options_.tls && !make_certificates())
        return;
    if (!options_.users.empty()) {
        std::string passwd = dir_ + "/passwd";
        for (size_t i = 0; i < options_.users.size(); ++i) {
            int status = 0;
            // Only the first user gets -c, which creates the password file. With -c on every call
            // each one would overwrite the file and only the last user would remain.
            run("mosquitto_passwd " + std::string(i == 0 ? "-c " : "") + "-b " + shell_quoted(passwd) + " " +
                    shell_quoted(options_.users[i].first) + " " + shell_quoted(options_.users[i].second) + " 2>&1",
                &status);
            if (status != 0) {
                why_ = "mosquitto_passwd failed";
                return;
            }
        }
    }
    // The kernel's free port may be taken by someone else before mosquitto binds it: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        if (port_ != 0 && launch())
            return;
        // Only a port conflict is worth another attempt; a bad configuration or a missing program
        // would fail the same way on any port.
        if (log().find("Address already in use") == std::string::npos)
            return;
        why_.clear();
    }
}

// The broker is stopped first because it writes its log and its persistence file into the
// directory. Setting TW_KEEP_ROOT to any value keeps the directory for inspection. The error_code
// overload keeps a failed removal from throwing out of the destructor.
Broker::~Broker()
{
    stop();
    std::error_code ec;
    if (!dir_.empty() && std::getenv("TW_KEEP_ROOT") == nullptr)
        fs::remove_all(dir_, ec);
}

std::string Broker::url() const
{
    return std::string(options_.tls ? "ssl://" : "tcp://") + "127.0.0.1:" + std::to_string(port_);
}

// Reads the file afresh on each call, so it shows what mosquitto has written so far; a log that
// does not exist yet gives an empty string.
std::string Broker::log() const
{
    std::ifstream in(dir_ + "/mosquitto.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Broker::make_certificates()
{
    // Elliptic-curve keys: made in milliseconds, where RSA keys would take a while under load.
    // The fixture's CA, a second CA that signs nothing here, a server certificate that names the ways a
    // test reaches the broker, and a client certificate.
    static const char* const commands = R"(set -e
key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1"; }
key ca.key
openssl req -x509 -new -key ca.key -subj /CN=tw-test-ca -days 3650 -out ca.crt
key other-ca.key
openssl req -x509 -new -key other-ca.key -subj /CN=tw-test-ca -days 3650 -out other-ca.crt
key server.key
openssl req -new -key server.key -subj /CN=localhost -out server.csr
printf 'subjectAltName=%s\n' "$names" > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3650 -extfile server.ext -out server.crt
key client.key
openssl req -new -key client.key -subj /CN=tw-test-client -out client.csr
openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3650 -out client.crt
)";
    // The two values are quoted for the inner shell here, and the whole script is quoted again for
    // the shell that starts it. Inside the script, set -e ends it at the first openssl command
    // that fails, which gives the nonzero status tested below.
    const std::string script =
        "cd " + shell_quoted(dir_) + "\nnames=" + shell_quoted(options_.serverNames) + "\n" + commands;
    int status = 0;
    std::string out = run("sh -c " + shell_quoted(script) + " 2>&1", &status);
    if (status != 0) {
        why_ = "openssl failed: " + tail(out, 400);
        return false;
    }
    return true;
}

// Starts mosquitto on port_ and returns true only once the port accepts connections. On failure no
// child is left running and why_ holds the reason. It rewrites the configuration each time but
// leaves the persistence file alone, so sessions and retained messages can survive a stop and
// start.
bool Broker::launch()
{
    std::ofstream conf(dir_ + "/mosquitto.conf", std::ios::trunc);
    conf << "per_listener_settings false\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous " << (options_.users.empty() ? "true" : "false") << "\n"
         << "persistence true\n"
         << "persistence_location " << dir_ << "/\n"
         << "log_dest file " << dir_ << "/mosquitto.log\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << "log_timestamp_format %H:%M:%S\n"
         << "connection_messages true\n"
         << "max_inflight_messages 0\n"
         << "max_queued_messages 10000000\n"
         << "max_queued_bytes 0\n"
         << "set_tcp_nodelay true\n";
    if (geteuid() == 0)
        conf << "user root\n";  // else mosquitto drops to its own user, which cannot write here
    if (!options_.users.empty())
        conf << "password_file " << dir_ << "/passwd\n";
    if (options_.tls) {
        conf << "cafile " << dir_ << "/ca.crt\n"
             << "certfile " << dir_ << "/server.crt\n"
             << "keyfile " << dir_ << "/server.key\n"
             << "require_certificate " << (options_.requireCertificate ? "true" : "false") << "\n";
    }
    // Closing flushes the configuration to disk before the child can read it.
    conf.close();
    // Built before the fork: in a program with several threads the child should not allocate
    // memory between fork and exec, as another thread may have held the allocator's lock.
    std::string confPath = dir_ + "/mosquitto.conf";
    pid_ = fork();
    if (pid_ < 0) {
        why_ = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        // Linux sends this signal when the thread that forked ends, not only the whole process, so
        // a broker launched from a short-lived thread would die with that thread.
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execlp("mosquitto", "mosquitto", "-c", confPath.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from
        // the test program; the parent notices the ended child through waitpid below.
        _exit(127);
    }
    paused_ = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // Asked before the port is probed, since another program that holds the port would accept
        // the connection as well. It also reaps the child, so pid_ must be reset here.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "mosquitto ended at start: " + tail(log(), 400);
            return false;
        }
        if (accepts(port_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_ = "mosquitto does not accept connections on port " + std::to_string(port_);
    stop();
    return false;
}

// Asks with SIGTERM, so that mosquitto can save its persistent state, and polls for 500 times 10
// ms, about 5 seconds, before it kills. Each way out has reaped the child and set pid_ to -1, so a
// second call does nothing.
void Broker::stop()
{
    if (pid_ <= 0)
        return;
    // A process halted by SIGSTOP does not act on SIGTERM until it is continued; without this the
    // wait would run out and the state would be lost to SIGKILL.
    if (paused_)
        resume();
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Uses the same port and directory as before, which lets connected clients find the broker again
// at their old address. A paused broker counts as running and stays paused.
bool Broker::start()
{
    if (pid_ > 0)
        return true;
    why_.clear();
    return launch();
}

void Broker::pause()
{
    // The kernel keeps the sockets of a halted process open, so clients see a broker that has gone
    // silent rather than a closed connection.
    if (pid_ > 0 && !paused_) {
        kill(pid_, SIGSTOP);
        paused_ = true;
    }
}

void Broker::resume()
{
    if (pid_ > 0 && paused_) {
        kill(pid_, SIGCONT);
        paused_ = false;
    }
}

// Shared between the test's thread and the library's callbacks, which get a raw pointer to it.
// client and filter are set before connecting and then only read by the callbacks; the results
// below them are guarded by mutex, and changed is signalled after each update.
struct Subscriber::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    MQTTAsync client = nullptr;
    std::string filter;
    std::vector<Message> messages;
    int connects = 0;
    bool subscribed = false;
    bool failed = false;
    std::string why;
    // Kept here rather than on the destructor's stack, so it is still there if the answer comes
    // after the wait has given up.
    Waiter disconnected;

    static int arrived(void* context, char* topic, int topicLen, MQTTAsync_message* m)
    {
        auto* s = static_cast<State*>(context);
        Message msg;
        // The library passes a length of 0 unless the topic contains a null character; only then
        // is the length needed.
        msg.topic = topicLen > 0 ? std::string(topic, static_cast<size_t>(topicLen)) : std::string(topic);
        msg.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
        msg.retained = m->retained != 0;
        // Returning 1 tells the library that the message was taken, and then both the message and
        // the topic are the callback's to free. Everything needed has been copied by now.
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        std::lock_guard lock(s->mutex);
        s->messages.push_back(std::move(msg));
        s->changed.notify_all();
        return 1;
    }
    static void connected(void* context, char*)
    {
        auto* s = static_cast<State*>(context);
        std::lock_guard lock(s->mutex);
        // Runs for the first connection and for each automatic reconnection, which is why
        // reconnects subtracts one.
        ++s->connects;
        s->changed.notify_all();
    }
    static void connect_failed(void* context, MQTTAsync_failureData* response)
    {
        auto* s = static_cast<State*>(context);
        std::lock_guard lock(s->mutex);
        s->failed = true;
        s->why = "connection refused: code " + std::to_string(response ? response->code : 0);
        if (response && response->message)
            s->why += std::string(": ") + response->message;
        s->changed.notify_all();
    }
    static void subscribed_ok(void* context, MQTTAsync_successData* response)
    {
        auto* s = static_cast<State*>(context);
        std::lock_guard lock(s->mutex);
        // 0x80 is the refusal code of MQTT 3.1.1 in a subscription's acknowledgement. The request
        // did get its answer, so a refusal can arrive in the success callback.
        if (response && response->alt.qos == 0x80) {
            s->failed = true;
            s->why = "subscription refused";
        } else {
            s->subscribed = true;
        }
        s->changed.notify_all();
    }
    static void subscribe_failed(void* context, MQTTAsync_failureData* response)
    {
        auto* s = static_cast<State*>(context);
        std::lock_guard lock(s->mutex);
        s->failed = true;
        s->why = "subscription failed: code " + std::to_string(response ? response->code : 0);
        s->changed.notify_all();
    }
    // Subscribes once, at the first connection: the broker keeps the persistent session across restarts.
    static void connect_ok(void* context, MQTTAsync_successData*)
    {
        auto* s = static_cast<State*>(context);
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        opts.onSuccess = subscribed_ok;
        opts.onFailure = subscribe_failed;
        opts.context = s;
        // This runs on the library's thread and must not wait for the answer; subscribed_ok or
        // subscribe_failed reports it and wakes the constructor.
        if (MQTTAsync_subscribe(s->client, s->filter.c_str(), 1, &opts) != MQTTASYNC_SUCCESS) {
            std::lock_guard lock(s->mutex);
            s->failed = true;
            s->why = "subscribe call failed";
            s->changed.notify_all();
        }
    }
};

// Returns once the subscription is confirmed, has failed or has timed out, so after ok() a test
// can publish at once without losing the message.
Subscriber::Subscriber(const Broker& broker, const std::string& filter, SubscriberOptions options) : state_(new State)
{
    state_->filter = filter;
    const std::string uri = server_uri(broker, options);
    const std::string id = client_id(options);
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.sendWhileDisconnected = 0;
    if (MQTTAsync_createWithOptions(&state_->client, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &create) != MQTTASYNC_SUCCESS) {
        state_->failed = true;
        state_->why = "MQTTAsync_create failed";
        return;
    }
    // The handlers are set before connecting, because retained messages can arrive as soon as the
    // subscription stands.
    MQTTAsync_setCallbacks(state_->client, state_, nullptr, State::arrived, nullptr);
    MQTTAsync_setConnected(state_->client, state_, State::connected);
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    connect_options(options, options.timeoutMs, conn, ssl);
    // The broker keeps the subscription and queues QoS 1 messages while this client is away. With
    // a clean session, connect_ok's single subscription would be gone after a reconnect.
    conn.cleansession = 0;
    conn.automaticReconnect = 1;
    conn.minRetryInterval = 1;
    conn.maxRetryInterval = 1;
    conn.onSuccess = State::connect_ok;
    conn.onFailure = State::connect_failed;
    conn.context = state_;
    if (MQTTAsync_connect(state_->client, &conn) != MQTTASYNC_SUCCESS) {
        state_->failed = true;
        state_->why = "MQTTAsync_connect failed";
        return;
    }
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, std::chrono::milliseconds(options.timeoutMs),
                                  [this] { return state_->subscribed || state_->failed; })) {
        // Marks a timeout as final: even if the subscription succeeds later, ok() stays false.
        state_->failed = true;
        state_->why = "not connected within " + std::to_string(options.timeoutMs) + " ms";
    }
}

Subscriber::~Subscriber()
{
    if (state_->client != nullptr) {
        MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
        opts.timeout = 0;
        opts.onSuccess = Waiter::on_success;
        opts.onFailure = Waiter::on_failure;
        opts.context = &state_->disconnected;
        if (MQTTAsync_isConnected(state_->client) && MQTTAsync_disconnect(state_->client, &opts) == MQTTASYNC_SUCCESS)
            state_->disconnected.wait(2000);
        // Destroying the client comes before deleting the state, because until then its callbacks
        // may still use the pointer.
        MQTTAsync_destroy(&state_->client);
    }
    delete state_;
}

bool Subscriber::ok() const
{
    std::lock_guard lock(state_->mutex);
    return state_->subscribed && !state_->failed;
}

std::string Subscriber::why() const
{
    std::lock_guard lock(state_->mutex);
    return state_->why;
}

std::vector<Message> Subscriber::messages() const
{
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so the caller can go through it without the lock while new messages arrive.
    return state_->messages;
}

size_t Subscriber::count() const
{
    std::lock_guard lock(state_->mutex);
    return state_->messages.size();
}

void Subscriber::clear()
{
    std::lock_guard lock(state_->mutex);
    state_->messages.clear();
}

// The predicate is tried at once, so messages already received count, and again after each change.
// It runs with the mutex held: calling another method of the same Subscriber from it would
// deadlock.
bool Subscriber::wait(const std::function<bool(const std::vector<Message>&)>& pred, int timeoutMs)
{
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(state_->messages); });
}

bool Subscriber::wait_count(size_t n, int timeoutMs)
{
    // Counts from the last clear(), and more than n messages also satisfy it.
    return wait([n](const std::vector<Message>& m) { return m.size() >= n; }, timeoutMs);
}

int Subscriber::reconnects() const
{
    std::lock_guard lock(state_->mutex);
    // Three connections make two reconnects; the lower bound keeps a client that never connected
    // at 0 instead of -1.
    return std::max(0, state_->connects - 1);
}

bool publish(const Broker& broker, const std::string& topic, const std::string& payload, bool retained,
             const SubscriberOptions& options)
{
    // Through mosquitto_pub: a second Paho client in this process would wait a second or two for the
    // library's shared network thread to take up its new socket.
    const std::string file = broker.dir() + "/payload." + std::to_string(++clientCounter);
    {
        // The payload goes through a file, so it may hold any bytes and need not fit on a command
        // line. The inner block closes the stream, and so flushes it, before mosquitto_pub reads
        // it.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << payload;
    }
    // With QoS 1 mosquitto_pub waits for the broker's acknowledgement, so a zero status means more
    // than that the message was sent.
    std::string cmd = "mosquitto_pub -q 1 -h " + shell_quoted(options.host) + " -p " + std::to_string(broker.port()) +
                      " -i " + shell_quoted(client_id(options)) + " -t " + shell_quoted(topic) + " -f " +
                      shell_quoted(file) + (retained ? " -r" : "");
    if (!options.username.empty())
        cmd += " -u " + shell_quoted(options.username) + " -P " + shell_quoted(options.password);
    if (!options.cafile.empty())
        cmd += " --cafile " + shell_quoted(options.cafile);
    if (!options.certfile.empty())
        cmd += " --cert " + shell_quoted(options.certfile) + " --key " + shell_quoted(options.keyfile);
    int status = 0;
    run(cmd + " 2>&1", &status);
    std::remove(file.c_str());
    return status == 0;
}

}  // namespace tw_test
