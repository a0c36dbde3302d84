// getaddrinfo for the static programs (linked with -Wl,--wrap=getaddrinfo,--wrap=freeaddrinfo): names
// resolve through resolve_host, so the C library never loads an NSS module; the caller keeps the name it
// asked for (TLS verifies the broker's certificate against it). Only what resolve_host cannot answer goes
// to the C library's own call, whose result is copied so that one freeaddrinfo frees every result.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "resolve/resolve.h"

// The linker's --wrap names these: __real_x is the C library's x, and __wrap_x takes every call of x.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __real_freeaddrinfo(addrinfo* res);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __wrap_freeaddrinfo(addrinfo* res);
}

namespace {

// One node and its address in one allocation; the canonical name apart.
struct Node {
    addrinfo info;
    sockaddr_storage addr;
};

void free_list(addrinfo* res)
{
    while (res != nullptr) {
        addrinfo* next = res->ai_next;
        std::free(res->ai_canonname);
        std::free(res);
        res = next;
    }
}

// Appends a node after *tail; false when out of memory.
bool append(addrinfo**& tail, int family, int socktype, int protocol, const sockaddr* sa, socklen_t len)
{
    auto* node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
    if (node == nullptr || len > sizeof node->addr) {
        std::free(node);
        return false;
    }
    std::memcpy(&node->addr, sa, len);
    node->info.ai_family = family;
    node->info.ai_socktype = socktype;
    node->info.ai_protocol = protocol;
    node->info.ai_addrlen = len;
    node->info.ai_addr = reinterpret_cast<sockaddr*>(&node->addr);
    *tail = &node->info;
    tail = &node->info.ai_next;
    return true;
}

// The port of a numeric service ("" or none: 0); false for a service name.
bool numeric_port(const char* service, uint16_t& port)
{
    port = 0;
    if (service == nullptr || *service == '\0')
        return true;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(service, &end, 10);
    if (errno != 0 || *end != '\0' || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

int copy_real(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    addrinfo* real = nullptr;
    int rc = __real_getaddrinfo(node, service, hints, &real);
    if (rc != 0)
        return rc;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (addrinfo* r = real; r != nullptr; r = r->ai_next) {
        if (!append(tail, r->ai_family, r->ai_socktype, r->ai_protocol, r->ai_addr, r->ai_addrlen)) {
            __real_freeaddrinfo(real);
            free_list(head);
            return EAI_MEMORY;
        }
    }
    if (head != nullptr && real->ai_canonname != nullptr)
        head->ai_canonname = strdup(real->ai_canonname);
    __real_freeaddrinfo(real);
    *res = head;
    return 0;
}

}  // namespace

int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    if (res == nullptr)
        return EAI_SYSTEM;
    *res = nullptr;
    const int flags = hints != nullptr ? hints->ai_flags : 0;
    const int family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
    uint16_t port = 0;
    // No name (a passive or loopback address) or a service name: the C library answers without a host lookup.
    if (node == nullptr || !numeric_port(service, port) ||
        (family != AF_UNSPEC && family != AF_INET && family != AF_INET6))
        return copy_real(node, service, hints, res);
    HostAddress numeric;
    if ((flags & AI_NUMERICHOST) != 0 && !numeric_address(node, numeric))
        return EAI_NONAME;
    std::vector<HostAddress> addresses = resolve_host(node, family);
    if (addresses.empty())
        return copy_real(node, service, hints, res);

    const int socktype = hints != nullptr ? hints->ai_socktype : 0;
    const int protocol = hints != nullptr ? hints->ai_protocol : 0;
    struct Kind {
        int socktype;
        int protocol;
    };
    std::vector<Kind> kinds;
    if (socktype != 0) {
        kinds.push_back({socktype, protocol});
    } else {
        kinds.push_back({SOCK_STREAM, IPPROTO_TCP});
        kinds.push_back({SOCK_DGRAM, IPPROTO_UDP});
    }
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const HostAddress& a : addresses) {
        for (const Kind& k : kinds) {
            bool ok = false;
            if (a.family == AF_INET) {
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(port);
                std::memcpy(&sa.sin_addr, a.bytes.data(), 4);
                ok = append(tail, AF_INET, k.socktype, k.protocol, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            } else {
                sockaddr_in6 sa{};
                sa.sin6_family = AF_INET6;
                sa.sin6_port = htons(port);
                std::memcpy(&sa.sin6_addr, a.bytes.data(), 16);
                ok = append(tail, AF_INET6, k.socktype, k.protocol, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            }
            if (!ok) {
                free_list(head);
                return EAI_MEMORY;
            }
        }
    }
    if ((flags & AI_CANONNAME) != 0)
        head->ai_canonname = strdup(node);
    *res = head;
    return 0;
}

void __wrap_freeaddrinfo(addrinfo* res)
{
    free_list(res);
}
