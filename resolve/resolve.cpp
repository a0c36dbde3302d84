// Host-name resolution without NSS: a static program that loaded the C library's NSS modules would need
// the build machine's shared libc on the controller. Numeric addresses and the hosts file are read here;
// DNS goes through c-ares, given the resolv.conf under the root prefix and told to ask DNS alone (it reads
// neither the hosts file nor nsswitch.conf then), so one file gives servers, search domains and options.
#include "resolve/resolve.h"

#include <algorithm>
#include <ares.h>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

// Turns a host name into a list of addresses, trying the name as a numeric address, then the hosts
// file, then DNS. The two files are read afresh at each lookup that needs them, so an edit takes
// effect without a restart. The DNS step drives c-ares from its own poll loop until the callback
// marks the shared Lookup done, the deadline passes or the caller's giveUp returns true. Failures
// are not told apart: the caller sees an empty list.
constexpr size_t kMaxFileBytes = 1 << 20;  // a hosts file beyond this is read up to it
// Longest single poll, and so about the longest delay before a giveUp that has turned true is
// noticed.
constexpr int kGiveUpPollMs = 100;
constexpr int kMaxTimeoutS = 30;  // the C library's limits of resolv.conf's options
constexpr int kMaxAttempts = 5;

// A regular file's text up to kMaxFileBytes; "" for anything else (never opens a FIFO for good).
std::string read_small_file(const std::string& path)
{
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; the file
    // type check then turns it away.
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
    // The size is tested before each read, so after short reads the last chunk can pass the limit
    // by up to 4095 bytes.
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
    // The words are views into the caller's text and hold only as long as that text does.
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
        // A last line without a line feed is still passed on, and a final line feed adds no empty
        // line.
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

// A whole decimal number after "name:" in an options word, if the word is that option.
bool option_value(std::string_view word, std::string_view name, int& value)
{
    // One to four characters must follow the name, which keeps v at 9999 or less: "timeout:5"
    // gives 5, while "timeout:" and "timeout:12345" are refused and leave value unchanged.
    if (word.size() <= name.size() || word.substr(0, name.size()) != name || word.size() > name.size() + 4)
        return false;
    int v = 0;
    for (char c : word.substr(name.size())) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

// Filled by the c-ares callback and read by the poll loop. It lives on the stack of dns_lookup, so
// the channel must be destroyed before that function returns.
struct Lookup {
    std::vector<HostAddress> found;
    bool done = false;
};

void lookup_done(void* arg, int status, int, ares_addrinfo* result)
{
    auto* lookup = static_cast<Lookup*>(arg);
    // Set on failure too, or the loop would run on to the deadline after c-ares has already
    // answered.
    lookup->done = true;
    if (status != ARES_SUCCESS || result == nullptr) {
        ares_freeaddrinfo(result);
        return;
    }
    for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
        HostAddress a;
        a.family = node->ai_family;
        // The bytes stay in network order, as inet_pton stores them and inet_ntop expects them; an
        // IPv4 address fills just the first four.
        if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr, 4);
        } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        lookup->found.push_back(a);
    }
    ares_freeaddrinfo(result);
}

// The steady clock keeps a deadline valid when the system time is set.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<HostAddress> dns_lookup(const std::string& name, int family, const std::function<bool()>& giveUp)
{
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    std::string conf = root_path(fixed::kResolvConf);
    // c-ares would wait timeout x 2^round per server; the C library's bound holds for the whole lookup.
    const DnsPatience patience = resolv_conf_patience(read_small_file(conf));
    // A writable array because c-ares takes a char pointer here; "b" selects DNS, and an "f" would
    // add the hosts file.
    char dnsOnly[] = "b";
    ares_options options{};
    options.resolvconf_path = conf.data();
    options.lookups = dnsOnly;
    // Milliseconds, as ARES_OPT_TIMEOUTMS below announces; with ARES_OPT_TIMEOUT the number would
    // count as seconds.
    options.timeout = patience.timeoutS * 1000;
    options.tries = patience.attempts;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options,
                          ARES_OPT_RESOLVCONF | ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
        return {};
    int servers = 0;
    ares_addr_node* list = nullptr;
    if (ares_get_servers(channel, &list) == ARES_SUCCESS)
        for (ares_addr_node* n = list; n != nullptr; n = n->next)
            ++servers;
    ares_free_data(list);
    // With a timeout of 5 s, 2 attempts and 2 servers this allows 5 * 1000 * 2 * 2 = 20000 ms. No
    // listed server counts as one, or the deadline would be over at once.
    const int64_t deadline = now_ms() + int64_t{patience.timeoutS} * 1000 * patience.attempts * std::max(servers, 1);

    Lookup lookup;
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    // The callback may run before this call returns, so the loop tests done before its first poll.
    ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, &lookup_done, &lookup);
    while (!lookup.done) {
        const int64_t left = deadline - now_ms();
        if (left <= 0 || (giveUp && giveUp())) {
            ares_cancel(channel);
            break;
        }
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        // Asked anew each round, since processing can open and close sockets.
        const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool r = ARES_GETSOCK_READABLE(bits, i) != 0;
            const bool w = ARES_GETSOCK_WRITABLE(bits, i) != 0;
            if (!r && !w)
                continue;
            fds[n++] = pollfd{socks[i], static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0)), 0};
        }
        timeval tv{};
        int64_t wait = std::min<int64_t>(left, kGiveUpPollMs);
        // The added millisecond makes up for the microseconds lost in the division, so that poll
        // does not wake just before the timer is due: 30.4 ms left gives a wait of 31, and 250 ms
        // is cut to the 100 of kGiveUpPollMs.
        if (const timeval* t = ares_timeout(channel, nullptr, &tv); t != nullptr)
            wait = std::min<int64_t>(wait, int64_t{t->tv_sec} * 1000 + t->tv_usec / 1000 + 1);
        const int ready = poll(fds, n, static_cast<int>(wait));
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the timeouts due
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            // Errors and hang-ups count as readable so that c-ares reads the socket and notices
            // them; otherwise poll would report them again at once, round after round.
            const bool r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool w = (fds[i].revents & POLLOUT) != 0;
            ares_process_fd(channel, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    ares_destroy(channel);  // a lookup still open ends here, its callback called
    return lookup.found;
}

}  // namespace

bool numeric_address(const std::string& text, HostAddress& address)
{
    // Parsed into a local so that the caller's address stays untouched when the text is no
    // address.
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
            // The lengths are compared first because the word is a view without a closing zero;
            // case is ignored, as host names require.
            if (words[i].size() == name.size() && strncasecmp(words[i].data(), name.data(), name.size()) == 0) {
                // The return leaves only this line, so a name repeated on it counts once, while
                // later lines can add further addresses in file order.
                found.push_back(address);
                return;
            }
        }
    });
    return found;
}

DnsPatience resolv_conf_patience(std::string_view text)
{
    DnsPatience patience;
    for_each_line(text, [&](std::string_view line) {
        // A semicolon opens a comment only as the first character; words_of cuts at a hash sign
        // anywhere.
        if (!line.empty() && line[0] == ';')
            return;
        std::vector<std::string_view> words = words_of(line);
        if (words.empty() || words[0] != "options")
            return;
        for (size_t i = 1; i < words.size(); ++i) {
            int v = 0;
            // Out-of-range values are pulled to the limit: "timeout:0" becomes 1 and "timeout:60"
            // becomes 30. A later word or line overrides an earlier one, and without any the
            // defaults of DnsPatience stay.
            if (option_value(words[i], "timeout:", v))
                patience.timeoutS = std::clamp(v, 1, kMaxTimeoutS);
            else if (option_value(words[i], "attempts:", v))
                patience.attempts = std::clamp(v, 1, kMaxAttempts);
        }
    });
    return patience;
}

std::string address_text(const HostAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    // A family that inet_ntop does not know gives an empty text.
    if (inet_ntop(address.family, address.bytes.data(), text, sizeof text) == nullptr)
        return "";
    return text;
}

std::vector<HostAddress> resolve_host(const std::string& name, int family, const std::function<bool()>& giveUp)
{
    HostAddress address;
    // A numeric name ends the search here even in the unwanted family: the result is then empty,
    // and neither the hosts file nor DNS is asked.
    if (numeric_address(name, address))
        return family_wanted(address.family, family) ? std::vector<HostAddress>{address} : std::vector<HostAddress>{};
    std::vector<HostAddress> found = hosts_lookup(read_small_file(root_path(fixed::kHosts)), name, family);
    // A hosts entry of the other family alone does not count as found, so DNS is still asked for
    // the wanted one.
    if (!found.empty())
        return found;
    return dns_lookup(name, family, giveUp);
}
