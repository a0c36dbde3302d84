// The connection's side of publishing that is not the client library's: which servers an attempt tries
// (every broker of the list, every address of a name), and what a refused attempt is logged with.
#include "publish/publish.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/daemon.h"
#include "resolve/resolve.h"

namespace {

constexpr int kProbeMs = 3000;  // for the TCP connection and for the TLS handshake of a probe

bool is_address(const std::string& host)
{
    HostAddress a;
    return numeric_address(host, a);
}

std::string in_uri(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until the descriptor is ready for events or the deadline passed.
bool wait_for(int fd, short events, int64_t deadline)
{
    for (;;) {
        const int64_t left = deadline - steady_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// A TCP connection to one address, non-blocking, within the deadline; else -1 with the reason in err.
UniqueFd dial(const HostAddress& a, int port, int64_t deadline, int& err)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (a.family == AF_INET) {
        auto& sa = reinterpret_cast<sockaddr_in&>(ss);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sa.sin_addr, a.bytes.data(), 4);
        len = sizeof sa;
    } else {
        auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sa.sin6_addr, a.bytes.data(), 16);
        len = sizeof sa;
    }
    UniqueFd fd(socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        err = errno;
        return UniqueFd();
    }
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) {
            err = errno;
            return UniqueFd();
        }
        if (!wait_for(fd.get(), POLLOUT, deadline)) {
            err = ETIMEDOUT;
            return UniqueFd();
        }
        socklen_t elen = sizeof err;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0)
            return UniqueFd();
    }
    return fd;
}

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

std::string openssl_reason()
{
    const unsigned long e = ERR_get_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "no reason given";
}

// What a TLS connection of our own to one broker shows: "" when it is sound.
std::string probe(const MqttServer& server, const MqttSettings& s, const std::function<bool()>& giveUp)
{
    HostAddress numeric;
    const bool byAddress = numeric_address(server.host, numeric);
    const std::vector<HostAddress> addresses =
        byAddress ? std::vector<HostAddress>{numeric} : resolve_host(server.host, AF_UNSPEC, giveUp);
    if (addresses.empty())
        return "name unknown";
    const int64_t deadline = steady_ms() + kProbeMs;
    UniqueFd fd;
    int err = 0;
    for (const HostAddress& a : addresses)
        if ((fd = dial(a, server.port, deadline, err)).get() >= 0)
            break;
    if (fd.get() < 0)
        return "no connection (" + errno_text(err) + ")";

    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        return "";
    if (SSL_CTX_load_verify_locations(ctx.get(), s.cafile.c_str(), nullptr) != 1)
        return "cafile " + s.cafile + " holds no certificate that can be read (" + openssl_reason() + ")";
    if (!s.certfile.empty() &&
        (SSL_CTX_use_certificate_chain_file(ctx.get(), s.certfile.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx.get(), (s.keyfile.empty() ? s.certfile : s.keyfile).c_str(),
                                     SSL_FILETYPE_PEM) != 1))
        return "certfile or keyfile cannot be read (" + openssl_reason() + ")";
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1)
        return "";
    if (!byAddress)
        SSL_set_tlsext_host_name(ssl.get(), server.host.c_str());
    const int64_t handshakeEnd = steady_ms() + kProbeMs;
    for (;;) {
        const int rc = SSL_connect(ssl.get());
        if (rc == 1)
            break;
        const int why = SSL_get_error(ssl.get(), rc);
        if ((why == SSL_ERROR_WANT_READ && wait_for(fd.get(), POLLIN, handshakeEnd)) ||
            (why == SSL_ERROR_WANT_WRITE && wait_for(fd.get(), POLLOUT, handshakeEnd)))
            continue;
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE)
            return "no TLS handshake within " + std::to_string(kProbeMs / 1000) + " s";
        const long verified = SSL_get_verify_result(ssl.get());
        if (verified != X509_V_OK)
            return std::string("certificate not trusted: ") + X509_verify_cert_error_string(verified) +
                   " (is it signed by the CA of cafile?)";
        return "TLS handshake refused: " + openssl_reason();
    }
    std::unique_ptr<X509, X509Free> cert(SSL_get1_peer_certificate(ssl.get()));
    const int named = !cert       ? 0
                      : byAddress ? X509_check_ip_asc(cert.get(), server.host.c_str(), 0)
                                  : X509_check_host(cert.get(), server.host.c_str(), server.host.size(), 0, nullptr);
    if (named != 1)
        return "name mismatch: the broker's certificate does not name " + server.host;
    return "";
}

// The reason of an OpenSSL error line ("<thread>:error:<code>:<library>:<function>:<reason>:<file>:<line>:"),
// or the whole text when it is not one.
std::string openssl_reason_of(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t colon; fields.size() < 6 && (colon = line.find(':', start)) != std::string::npos;
         start = colon + 1)
        fields.push_back(line.substr(start, colon - start));
    return fields.size() == 6 && fields[1] == "error" && !fields[5].empty() ? fields[5] : line;
}

}  // namespace

std::vector<std::string> mqtt_server_uris(
    const MqttSettings& settings, const std::function<std::vector<std::string>(const std::string&)>& addressesOf)
{
    const bool tls = !settings.cafile.empty();
    const std::string scheme = tls ? "ssl://" : "tcp://";
    std::vector<std::string> uris;
    for (const MqttServer& server : mqtt_servers(settings)) {
        const std::string port = std::string(":").append(std::to_string(server.port));
        std::vector<std::string> addresses;
        if (!is_address(server.host) && addressesOf)
            addresses = addressesOf(server.host);
        if (addresses.empty())
            addresses.push_back(server.host);
        for (const std::string& a : addresses) {
            std::string uri = scheme;
            uri.append(in_uri(tls ? server.host : a)).append(port);
            uris.push_back(std::move(uri));
        }
    }
    return uris;
}

std::string mqtt_refusal_text(int code, const char* message, const std::string& tlsText)
{
    // CONNACK return codes of MQTT 3.1.1.
    switch (code) {
    case 1: return "refused: protocol version";
    case 2: return "refused: client identifier";
    case 3: return "refused: server unavailable";
    case 4: return "refused: bad user name or password";
    case 5: return "refused: not authorised (user name or password)";
    default: break;
    }
    std::string text = message != nullptr ? message : "code " + std::to_string(code);
    if (!tlsText.empty())
        text += " (TLS: " + openssl_reason_of(tlsText) + ")";
    return text;
}

std::string mqtt_tls_cause(const MqttSettings& settings, const std::function<bool()>& giveUp)
{
    if (settings.cafile.empty())
        return "";
    std::string causes;
    const std::vector<MqttServer> servers = mqtt_servers(settings);
    for (const MqttServer& server : servers) {
        if (giveUp && giveUp())
            return "";
        const std::string cause = probe(server, settings, giveUp);
        if (cause.empty())
            continue;
        causes += (causes.empty() ? "" : "; ") +
                  (servers.size() > 1 ? server.host + ":" + std::to_string(server.port) + ": " : std::string()) + cause;
    }
    return causes;
}

std::vector<std::string> mqtt_connect_uris(const MqttSettings& settings, const std::function<bool()>& giveUp)
{
    return mqtt_server_uris(settings, [&](const std::string& name) {
        std::vector<std::string> texts;
        for (const HostAddress& a : resolve_host(name, AF_UNSPEC, giveUp))
            texts.push_back(address_text(a));
        return texts;
    });
}
