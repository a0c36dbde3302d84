// Host-name resolution that a static program does by itself: numeric addresses, the hosts file, and DNS
// through resolv.conf, without the C library's NSS modules, which a static program must not load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// The address that text spells (dotted IPv4 or IPv6), if it is one.
bool numeric_address(const std::string& text, HostAddress& address);
// The addresses that a hosts file's text gives a name, in file order (pure);
// names compare without regard to case; family AF_UNSPEC takes both kinds.
std::vector<HostAddress> hosts_lookup(std::string_view text, const std::string& name, int family);
// The IPv4 name servers of a resolv.conf's text, at most three as the C library takes them (pure).
std::vector<HostAddress> resolv_conf_nameservers(std::string_view text);
// The A or AAAA records (by family) of a DNS answer (pure); nothing from a damaged answer.
std::vector<HostAddress> dns_answer_addresses(const uint8_t* answer, size_t length, int family);
// Resolves a name: numeric, else the hosts file, else DNS through the name
// servers of resolv.conf (IPv4 records first when family is AF_UNSPEC).
std::vector<HostAddress> resolve_host(const std::string& name, int family);
