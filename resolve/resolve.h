// Host-name resolution that a static program does by itself: numeric addresses, the hosts file, and DNS
// through resolv.conf with c-ares, without the C library's NSS modules, which a static program must not load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The files it reads, composed under the root prefix.
namespace fixed {
inline constexpr const char* kHosts = "/etc/hosts";
inline constexpr const char* kResolvConf = "/etc/resolv.conf";
}  // namespace fixed

// One address of a host: 4 bytes (AF_INET) or 16 (AF_INET6), in network order.
struct HostAddress {
    int family = 0;
    std::array<uint8_t, 16> bytes{};
    bool operator==(const HostAddress&) const = default;
};

// How long DNS may take: resolv.conf's "options timeout:n attempts:n", with the C library's defaults and limits.
struct DnsPatience {
    int timeoutS = 5;  // per query and server
    int attempts = 2;  // rounds over the servers
    bool operator==(const DnsPatience&) const = default;
};

// The address that text spells (dotted IPv4 or IPv6), if it is one.
bool numeric_address(const std::string& text, HostAddress& address);
// The text of an address ("10.0.0.7", "fd00::7").
std::string address_text(const HostAddress& address);
// The addresses that a hosts file's text gives a name, in file order (pure);
// names compare without regard to case; family AF_UNSPEC takes both kinds.
std::vector<HostAddress> hosts_lookup(std::string_view text, const std::string& name, int family);
// The timeout and attempts of a resolv.conf's text (pure); the last value of each counts.
DnsPatience resolv_conf_patience(std::string_view text);
// Resolves a name: numeric, else the hosts file, else DNS (A and AAAA asked together) through the name
// servers, search domains and options of resolv.conf, within timeout x attempts x servers at most.
// Empty when the name is unknown or no server answered in time, or when giveUp (asked every 100 ms
// while DNS is waited for) says so.
std::vector<HostAddress> resolve_host(const std::string& name, int family,
                                      const std::function<bool()>& giveUp = nullptr);

// getaddrinfo and freeaddrinfo as the static programs have them (linked with --wrap; wrap.cpp): a name
// through resolve_host only, never the C library's lookup. A program with shared libraries that must resolve
// alike defines the C library's names over them (interpose.cpp, or the daemon's hand-over to its module).
struct addrinfo;
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __wrap_freeaddrinfo(addrinfo* res);
}
