// Host-name resolution without NSS: a static program that loaded the C library's NSS modules would need
// the build machine's shared libc on the controller. Numeric addresses and the hosts file are read here;
// DNS goes through the resolver of the static libresolv, which reads resolv.conf itself and loads nothing.
#include "resolve/resolve.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

constexpr size_t kMaxFileBytes = 1 << 20;  // a hosts file beyond this is read up to it
constexpr size_t kMaxAnswerBytes = 4096;   // a DNS answer for one name fits well within this
constexpr int kMaxNameServers = 3;         // as many as the C library's resolver takes

// A regular file's text up to kMaxFileBytes; "" for anything else (never opens a FIFO for good).
std::string read_small_file(const std::string& path)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    std::string text;
    char buf[4096];
    while (text.size() < kMaxFileBytes) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (text.size() > kMaxFileBytes)
        text.resize(kMaxFileBytes);
    return text;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The blank-separated words of a line, up to a comment.
std::vector<std::string_view> words_of(std::string_view line)
{
    if (size_t hash = line.find('#'); hash != std::string_view::npos)
        line = line.substr(0, hash);
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

template <class Each>
void for_each_line(std::string_view text, Each each)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        each(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

bool family_wanted(int family, int wanted)
{
    return wanted == AF_UNSPEC || wanted == family;
}

std::vector<HostAddress> dns_lookup(const std::string& name, int family)
{
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0)
        return {};
    // Under a root prefix (tests) its resolv.conf names the servers; on the controller it is the same file.
    std::vector<HostAddress> servers = resolv_conf_nameservers(read_small_file(root_path(fixed::kResolvConf)));
    if (!servers.empty()) {
        state.nscount = static_cast<int>(servers.size());
        for (size_t i = 0; i < servers.size(); ++i) {
            sockaddr_in& sa = state.nsaddr_list[i];
            std::memset(&sa, 0, sizeof sa);
            sa.sin_family = AF_INET;
            sa.sin_port = htons(53);
            std::memcpy(&sa.sin_addr, servers[i].bytes.data(), 4);
        }
    }
    std::vector<HostAddress> found;
    for (int type : {ns_t_a, ns_t_aaaa}) {
        const int recordFamily = type == ns_t_a ? AF_INET : AF_INET6;
        if (!family_wanted(recordFamily, family))
            continue;
        uint8_t answer[kMaxAnswerBytes];
        int n = res_nsearch(&state, name.c_str(), ns_c_in, type, answer, sizeof answer);
        if (n > 0) {
            std::vector<HostAddress> got =
                dns_answer_addresses(answer, std::min(static_cast<size_t>(n), sizeof answer), recordFamily);
            found.insert(found.end(), got.begin(), got.end());
        }
    }
    res_nclose(&state);
    return found;
}

}  // namespace

bool numeric_address(const std::string& text, HostAddress& address)
{
    HostAddress a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
    } else {
        return false;
    }
    address = a;
    return true;
}

std::vector<HostAddress> hosts_lookup(std::string_view text, const std::string& name, int family)
{
    std::vector<HostAddress> found;
    if (name.empty())
        return found;
    for_each_line(text, [&](std::string_view line) {
        std::vector<std::string_view> words = words_of(line);
        HostAddress address;
        if (words.size() < 2 || !numeric_address(std::string(words[0]), address) ||
            !family_wanted(address.family, family))
            return;
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i].size() == name.size() && strncasecmp(words[i].data(), name.data(), name.size()) == 0) {
                found.push_back(address);
                return;
            }
        }
    });
    return found;
}

std::vector<HostAddress> resolv_conf_nameservers(std::string_view text)
{
    std::vector<HostAddress> servers;
    for_each_line(text, [&](std::string_view line) {
        if (!line.empty() && line[0] == ';')
            return;
        std::vector<std::string_view> words = words_of(line);
        HostAddress address;
        if (words.size() >= 2 && words[0] == "nameserver" && numeric_address(std::string(words[1]), address) &&
            address.family == AF_INET && servers.size() < kMaxNameServers)
            servers.push_back(address);
    });
    return servers;
}

std::vector<HostAddress> dns_answer_addresses(const uint8_t* answer, size_t length, int family)
{
    std::vector<HostAddress> found;
    ns_msg msg;
    if (answer == nullptr || length > kMaxAnswerBytes || ns_initparse(answer, static_cast<int>(length), &msg) != 0)
        return found;
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0)
            return {};
        if (ns_rr_class(rr) != ns_c_in)
            continue;
        HostAddress a;
        if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
            a.family = AF_INET;
        } else if (ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
            a.family = AF_INET6;
        } else {
            continue;
        }
        if (!family_wanted(a.family, family))
            continue;
        std::memcpy(a.bytes.data(), ns_rr_rdata(rr), ns_rr_rdlen(rr));
        found.push_back(a);
    }
    return found;
}

std::vector<HostAddress> resolve_host(const std::string& name, int family)
{
    HostAddress address;
    if (numeric_address(name, address))
        return family_wanted(address.family, family) ? std::vector<HostAddress>{address} : std::vector<HostAddress>{};
    std::vector<HostAddress> found = hosts_lookup(read_small_file(root_path(fixed::kHosts)), name, family);
    if (!found.empty())
        return found;
    return dns_lookup(name, family);
}
