// getaddrinfo for the static programs (linked with -Wl,--wrap=getaddrinfo,--wrap=freeaddrinfo): names
// resolve through resolve_host, so the C library never loads an NSS module; the caller keeps the name it
// asked for (TLS verifies the broker's certificate against it). Nothing ever goes to the C library's own
// call: what resolve_host cannot answer is unknown, a service name (which needs the services database)
// is refused, and a call without a name gets the wildcard or loopback address.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "resolve/resolve.h"

namespace {

// Successive lookups of a name start at its next address: Paho connects to the first address it gets, so a
// clustered broker's name that it tries again after a failure (the publisher lists it once per address)
// reaches the next member. Bounded: forgotten beyond a few dozen names.
std::mutex turnLock;
std::map<std::string, size_t> turns;

void take_turn(const char* node, std::vector<HostAddress>& addresses)
{
    if (addresses.size() < 2)
        return;
    size_t turn = 0;
    {
        std::scoped_lock l(turnLock);
        if (turns.size() > 64)
            turns.clear();
        turn = turns[node]++;
    }
    std::rotate(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(turn % addresses.size()),
                addresses.end());
}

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

}  // namespace

int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    if (res == nullptr)
        return EAI_SYSTEM;
    *res = nullptr;
    const int flags = hints != nullptr ? hints->ai_flags : 0;
    const int family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
    uint16_t port = 0;
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
        return EAI_FAMILY;
    if (!numeric_port(service, port))
        return EAI_SERVICE;
    std::vector<HostAddress> addresses;
    if (node == nullptr) {
        // A passive address is the wildcard, any other the loopback address: IPv4 first.
        const bool passive = (flags & AI_PASSIVE) != 0;
        HostAddress a;
        if (family != AF_INET6 && numeric_address(passive ? "0.0.0.0" : "127.0.0.1", a))
            addresses.push_back(a);
        if (family != AF_INET && numeric_address(passive ? "::" : "::1", a))
            addresses.push_back(a);
    } else {
        HostAddress numeric;
        if ((flags & AI_NUMERICHOST) != 0 && !numeric_address(node, numeric))
            return EAI_NONAME;
        addresses = resolve_host(node, family);
        take_turn(node, addresses);
    }
    if (addresses.empty())
        return EAI_NONAME;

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
    if ((flags & AI_CANONNAME) != 0 && node != nullptr)
        head->ai_canonname = strdup(node);
    *res = head;
    return 0;
}

void __wrap_freeaddrinfo(addrinfo* res)
{
    free_list(res);
}
