// Tests of name resolution without NSS (hosts file, DNS answers, resolv.conf), and of the static programs that
// reach a broker by name with it; under TW_STATIC also that Paho, OpenSSL and SQLite3 link into one static program.
#include "resolve/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <strings.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <MQTTAsync.h>
#include <openssl/crypto.h>

#include "support/broker.h"
#include "support/test_support.h"

namespace {

// The expectation does not end the caller: on unreadable text the failure is recorded and the
// HostAddress comes back as numeric_address left it. An ASSERT macro cannot stand here, since it
// returns without a value.
HostAddress v4(const char* text)
{
    HostAddress a;
    EXPECT_TRUE(numeric_address(text, a)) << text;
    return a;
}

// Keeps the order of the list, which matters because the comparisons with lookup results are
// element by element.
std::vector<HostAddress> v4s(std::initializer_list<const char*> texts)
{
    std::vector<HostAddress> out;
    for (const char* t : texts)
        out.push_back(v4(t));
    return out;
}

TEST(Resolve, HostsFileLines)
{
    // Each line carries one special case: a tab or several blanks as separator, mixed case, a
    // comment after the names, a carriage return, an address with no name, and no line feed at the
    // end. The two good IPv4 lines for broker.plant stand around the IPv6 one, so a result in the
    // wrong order shows.
    const std::string hosts =
        "127.0.0.1\tlocalhost\n"
        "# 10.0.0.9 broker.plant\n"
        "10.0.0.7   Broker.Plant  mqtt  # the plant's broker\n"
        "not-an-address broker.plant\n"
        "fe80::1 broker.plant\n"
        "10.0.0.8 mqtt.plant broker.plant\r\n"
        "10.0.0.99\n"
        "10.0.0.10 broker.plantx";
    HostAddress six;
    ASSERT_TRUE(numeric_address("fe80::1", six));
    struct Row {
        const char* legend;
        const char* name;
        int family;
        std::vector<HostAddress> expected;
    };
    const Row rows[] = {
        {"every line that names it, in file order, any case; comments, bad addresses skipped", "broker.plant", AF_INET,
         v4s({"10.0.0.7", "10.0.0.8"})},
        {"both families when none is asked", "broker.plant", AF_UNSPEC, {v4("10.0.0.7"), six, v4("10.0.0.8")}},
        {"IPv6 only", "broker.plant", AF_INET6, {six}},
        {"an alias after the canonical name", "mqtt", AF_INET, v4s({"10.0.0.7"})},
        {"a name only in a comment is unknown", "mqtt.plant.old", AF_INET, {}},
        {"a prefix of a name is not the name", "broker.plan", AF_INET, {}},
        {"the last line without a line feed", "broker.plantx", AF_INET, v4s({"10.0.0.10"})},
        {"an address without names names nothing", "", AF_INET, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(hosts_lookup(hosts, row.name, row.family), row.expected) << row.legend;
}

TEST(Resolve, ResolvConfPatience)
{
    struct Row {
        const char* legend;
        const char* text;
        // The timeout in seconds comes first, then the attempts: "timeout:1 attempts:3" is
        // expected as {1, 3}. A later options line replaces only the values it names, so
        // "timeout:2" followed by a line with "attempts:1" gives {2, 1}.
        DnsPatience expected;
    };
    // clang-format off
    const Row rows[] = {
        {"none: the C library's 5 s and 2 attempts", "nameserver 10.0.0.1\n",                          {5, 2}},
        {"both on one line",                          "options ndots:1 timeout:1 attempts:3\n",          {1, 3}},
        {"the last line wins, each value apart",      "options timeout:2\noptions attempts:1 rotate\n", {2, 1}},
        {"bounded as the C library bounds them",      "options timeout:99 attempts:9\n",                 {30, 5}},
        {"zero is one",                               "options timeout:0 attempts:0\n",                  {1, 1}},
        {"comments and bad values skipped",           "#options timeout:1\n;options attempts:1\noptions timeout:x attempts:\n", {5, 2}},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(resolv_conf_patience(row.text), row.expected) << row.legend;
}

// A DNS message: a header, the question of name and type, and answer records for it.
struct Record {
    // The DNS type number: 1 for an A record, 28 for AAAA.
    uint16_t type;
    std::vector<uint8_t> data;
};

// DNS sends its numbers high byte first, whatever the byte order of the machine: 0x8180 goes out
// as 0x81, 0x80.
void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xff));
}

// Builds the whole reply by appending, so the order of the calls is the wire format: the 12-byte
// header, the question, then the answers. The id must be that of the query, or the resolver cannot
// match the reply to it.
std::vector<uint8_t> dns_message(uint16_t id, const std::string& name, uint16_t qtype,
                                 const std::vector<Record>& answers, bool known)
{
    std::vector<uint8_t> m;
    put16(m, id);
    put16(m, known ? 0x8180 : 0x8183);  // a response, recursion desired and available; no error or no such name
    // The four counts of the header: one question, the answers, and no authority or additional
    // records.
    put16(m, 1);
    put16(m, static_cast<uint16_t>(answers.size()));
    put16(m, 0);
    put16(m, 0);
    size_t start = 0;
    // Writes each label as a length byte and its characters: "mqtt.plant" becomes 4 mqtt 5 plant.
    // Here start goes from 0 to 5 and then to 11, past the size of 10, which ends the loop; the
    // last label has no dot after it and runs to the end of the name. A label may have at most 63
    // bytes, because the top two bits of a length byte mark a pointer.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    // The empty root label ends the name; without it the type and class would be read as a further
    // label.
    m.push_back(0);
    put16(m, qtype);
    // Class 1 is IN, the Internet class; the answer records repeat it.
    put16(m, 1);
    for (const Record& r : answers) {
        // The top two bits mark a compression pointer and the rest is an offset from the start of
        // the message: 0x00c is 12, just after the header, where the question's name begins.
        put16(m, 0xc00c);  // the question's name
        put16(m, r.type);
        put16(m, 1);
        // The time to live is one 32-bit number, written as two halves: 0 and 60 make 60 seconds.
        put16(m, 0);
        put16(m, 60);
        put16(m, static_cast<uint16_t>(r.data.size()));
        m.insert(m.end(), r.data.begin(), r.data.end());
    }
    return m;
}

// A name server on port 53 of a loopback address (of this test's own for IPv4; port 53 needs root). It knows
// one name, with an A and an AAAA record, and answers every other name "no such name". It answers a name's
// A question only once the AAAA question for it has come too, and the other way round: a resolver that
// asked one after the other would wait for good. A silent one reads nothing.
class NameServer {
public:
    // Binds the socket before it returns, so a query sent right afterwards waits in the socket
    // buffer even if the thread has not polled yet. A failure is reported through ok() only, which
    // a test has to check before it uses the server.
    NameServer(int family, std::string known, const char* v4, const char* v6, bool silent = false)
        : known_(std::move(known)), silent_(silent)
    {
        numeric_address(v4, v4_);
        numeric_address(v6, v6_);
        if (family == AF_INET6) {
            address_ = "::1";
        } else {
            char addr[32];
            // The low 16 bits of the process ID fill the two middle bytes, so test programs
            // running side by side rarely meet on one address: process 4660 (0x1234) gets
            // 127.18.52.53.
            std::snprintf(addr, sizeof addr, "127.%u.%u.53", (getpid() >> 8) & 0xff, getpid() & 0xff);
            address_ = addr;
        }
        fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(53);
            sa.sin6_addr = in6addr_loopback;
            len = sizeof sa;
        } else {
            auto& sa = reinterpret_cast<sockaddr_in&>(ss);
            sa.sin_family = AF_INET;
            sa.sin_port = htons(53);
            inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
            len = sizeof sa;
        }
        // address_ is already set here, so the test's failure message can name the address that
        // could not be bound. The descriptor, if there is one, is left to the destructor.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
            return;
        ok_ = true;
        if (!silent_)
            thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the thread ends first, within about one poll timeout, and only then is
    // the descriptor closed that it polls and reads. A silent server and one that failed to bind
    // have no thread to join.
    ~NameServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    // Counts the datagrams long enough to be a question as they arrive, whether or not they are
    // answered later.
    int queries() const { return queries_; }
    std::vector<std::string> names() const
    {
        // The server thread may be appending at this moment, so the caller gets a copy made under
        // the lock.
        std::scoped_lock l(lock_);
        return names_;
    }

private:
    // A question may be held until its partner comes, so it keeps what a late reply needs: the
    // query for its ID and the sender's address with its length.
    struct Question {
        std::vector<uint8_t> query;
        sockaddr_storage from;
        socklen_t len;
        std::string name;
        uint16_t type;
    };

    void answer(const Question& q)
    {
        // DNS names are compared without regard to case. A known name asked for another type than
        // A or AAAA gets a reply without error and without records, which is different from "no
        // such name".
        const bool known = strcasecmp(q.name.c_str(), known_.c_str()) == 0;
        std::vector<Record> answers;
        // An IPv4 address fills only the first 4 entries of bytes; an A record must carry exactly
        // those, while AAAA takes them all.
        if (known && q.type == 1)
            answers.push_back({1, {v4_.bytes.begin(), v4_.bytes.begin() + 4}});
        if (known && q.type == 28)
            answers.push_back({28, {v6_.bytes.begin(), v6_.bytes.end()}});
        std::vector<uint8_t> reply =
            dns_message(static_cast<uint16_t>((q.query[0] << 8) | q.query[1]), q.name, q.type, answers, known);
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), q.len);
    }

    // Runs on the server's thread: reads a question, notes its name, and either keeps it waiting
    // or answers it together with its partner. The waiting list is local to this thread and needs
    // no lock.
    void serve()
    {
        std::vector<Question> waiting;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop look at stop_ again while no query comes; with an
            // endless wait the destructor would hang in join().
            if (poll(&p, 1, 50) <= 0)
                continue;
            Question q;
            q.query.resize(512);
            // recvfrom takes the size of the address buffer from here and puts the actual length
            // in its place, so it has to be set for each question.
            q.len = sizeof q.from;
            ssize_t n = recvfrom(fd_, q.query.data(), q.query.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &q.len);
            // The shortest question has 17 bytes: 12 of header, the zero byte of an empty name, 2
            // of type and 2 of class. A receive error, -1, is dropped here too.
            if (n < 17)
                continue;
            ++queries_;
            // The question's name ends with a zero byte; its type follows.
            size_t i = 12;
            // Undoes the label form: for 4 mqtt 5 plant 0, i goes from 12 to 17 to 23, where the
            // zero byte stands, and the name reads "mqtt.plant". The type is then in bytes 24 and
            // 25.
            while (i < static_cast<size_t>(n) && q.query[i] != 0) {
                if (!q.name.empty())
                    q.name += '.';
                q.name.append(reinterpret_cast<const char*>(q.query.data() + i + 1), q.query[i]);
                i += q.query[i] + 1u;
            }
            // The zero byte at i and the two type bytes after it must all lie within the received
            // n bytes. This also drops a query whose name never ended.
            if (i + 3 > static_cast<size_t>(n))
                continue;
            q.type = static_cast<uint16_t>((q.query[i + 1] << 8) | q.query[i + 2]);
            {
                std::scoped_lock l(lock_);
                // Noted on arrival, before any pairing, so that names() gives the order in which
                // the resolver asked, including names that were never answered.
                names_.push_back(q.name);
            }
            // The partner has the same name and another type. A resolver's repeat of a question
            // has the same type, so it does not count as the partner and waits as well.
            auto pair = std::find_if(waiting.begin(), waiting.end(), [&](const Question& w) {
                return strcasecmp(w.name.c_str(), q.name.c_str()) == 0 && w.type != q.type;
            });
            if (pair == waiting.end()) {
                waiting.push_back(std::move(q));
                continue;
            }
            // Both replies go out before the erase, which ends the life of the question that pair
            // points to.
            answer(*pair);
            answer(q);
            waiting.erase(pair);
        }
    }

    std::string known_;
    HostAddress v4_, v6_;
    bool silent_;
    std::string address_;
    int fd_ = -1;
    bool ok_ = false;
    // Set by the thread that destroys the server and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    mutable std::mutex lock_;
    std::vector<std::string> names_;
    std::thread thread_;
};

// The addresses of the two families may come back in either order, so tests on DNS results sort
// both sides: by family first, then by bytes.
std::vector<HostAddress> sorted(std::vector<HostAddress> v)
{
    std::sort(v.begin(), v.end(), [](const HostAddress& a, const HostAddress& b) {
        return a.family != b.family ? a.family < b.family : a.bytes < b.bytes;
    });
    return v;
}

TEST(Resolve, NumericThenHostsFileThenDnsOfTheRootsResolvConf)
{
    tw_test::TempRoot root;
    NameServer dns(AF_INET, "mqtt.plant.example", "10.20.30.40", "fd00::7");
    ASSERT_TRUE(dns.ok()) << "cannot bind port 53 of " << dns.address();
    root.write("/etc/hosts", "127.0.0.1 localhost\n10.9.8.7 broker.plant\n");
    root.write("/etc/resolv.conf", "nameserver " + dns.address() + "\noptions timeout:5 attempts:1\n");

    EXPECT_EQ(resolve_host("10.1.1.1", AF_UNSPEC), v4s({"10.1.1.1"})) << "numeric";
    EXPECT_EQ(resolve_host("broker.plant", AF_UNSPEC), v4s({"10.9.8.7"})) << "hosts file";
    // Checked before the first lookup meant for the server, as the counter does not return to 0
    // after that.
    EXPECT_EQ(dns.queries(), 0) << "a name of the hosts file went to DNS";
    HostAddress six;
    ASSERT_TRUE(numeric_address("fd00::7", six));
    EXPECT_EQ(sorted(resolve_host("mqtt.plant.example", AF_UNSPEC)), sorted({v4("10.20.30.40"), six}))
        << "DNS, A and AAAA asked together";
    EXPECT_TRUE(resolve_host("nothing.plant.example", AF_UNSPEC).empty()) << "no such name";
}

// Servers, search domains and options all come from the root's resolv.conf; an IPv6 server is used.
TEST(Resolve, DnsTakesServersSearchDomainsAndOptionsFromOneFile)
{
    struct Row {
        const char* legend;
        int family;  // of the server
        // A format for snprintf with one %s, which takes the server's address.
        const char* conf;
        const char* asked;
        const char* known;       // the name the server answers
        const char* firstAsked;  // the first name it is asked
    };
    // clang-format off
    const Row rows[] = {
        {"a short name completed by the search domain", AF_INET, "search plant.example\nnameserver %s\n",
         "mqtt", "mqtt.plant.example", "mqtt.plant.example"},
        {"ndots from options: a name with fewer dots goes through the search list first", AF_INET,
         "search plant.example\noptions ndots:3\nnameserver %s\n", "mqtt.plant", "mqtt.plant", "mqtt.plant.plant.example"},
        {"an IPv6 name server", AF_INET6, "nameserver %s\nsearch plant.example\n",
         "mqtt", "mqtt.plant.example", "mqtt.plant.example"},
    };
    // clang-format on
    HostAddress six;
    ASSERT_TRUE(numeric_address("fd00::8", six));
    for (const Row& row : rows) {
        tw_test::TempRoot root;
        // The server lives for one row only. The IPv4 rows use the same address, so the port has
        // to be free again before the next row binds it.
        NameServer dns(row.family, row.known, "10.20.30.41", "fd00::8");
        ASSERT_TRUE(dns.ok()) << row.legend << ": cannot bind port 53 of " << dns.address();
        char conf[256];
        std::snprintf(conf, sizeof conf, row.conf, dns.address().c_str());
        root.write("/etc/resolv.conf", conf);
        EXPECT_EQ(sorted(resolve_host(row.asked, AF_UNSPEC)), sorted({v4("10.20.30.41"), six})) << row.legend;
        const std::vector<std::string> names = dns.names();
        ASSERT_FALSE(names.empty()) << row.legend;
        // In the ndots row "mqtt.plant" has one dot, fewer than 3, so "mqtt.plant.plant.example"
        // is asked first. The server denies it, and the name as given follows and is answered.
        EXPECT_EQ(names[0], row.firstAsked) << row.legend << "; asked:" << ::testing::PrintToString(names);
    }
}

TEST(Resolve, SilentNameServerTakesTheTimeOfItsOptions)
{
    tw_test::TempRoot root;
    // The port is bound though nobody reads it, so a query is swallowed. On an unbound port the
    // kernel would report it unreachable at once, and the timeout would not be tested.
    NameServer dns(AF_INET, "mqtt.plant.example", "10.20.30.40", "fd00::7", true);
    ASSERT_TRUE(dns.ok()) << "cannot bind port 53 of " << dns.address();
    root.write("/etc/resolv.conf", "nameserver " + dns.address() + "\noptions timeout:1 attempts:1\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(resolve_host("mqtt.plant.example", AF_UNSPEC).empty());
    // One second asked; far below what the defaults would take (5 s x 2 for each of A and AAAA).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

#ifdef TW_STATIC_BUILD
// In the static programs getaddrinfo is ours: the C library's would load NSS modules that a controller
// with another C library does not have (here under the emulator there are none at all).
TEST(Resolve, StaticGetaddrinfoUsesTheHostsFile)
{
    tw_test::TempRoot root;
    root.write("/etc/hosts", "10.9.8.7 broker.plant\n");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With a socket type given, getaddrinfo returns one entry per address and not one for each
    // socket type; the check below that no second entry follows relies on it.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo("broker.plant", "1883", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->ai_family, AF_INET);
    auto* sa = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "10.9.8.7");
    EXPECT_EQ(ntohs(sa->sin_port), 1883);
    EXPECT_EQ(res->ai_next, nullptr);
    freeaddrinfo(res);

    // A name of several addresses: each lookup starts at the next one, so that a client that takes the
    // first address reaches another member of a cluster when it tries the name again.
    root.write("/etc/hosts", "10.0.0.2 cluster.plant\n10.0.0.1 cluster.plant\n");
    // A set, because it does not matter which address comes first in the first lookup: it holds
    // both only if the two lookups began with different ones.
    std::set<std::string> firsts;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(getaddrinfo("cluster.plant", "1883", &hints, &res), 0);
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
        firsts.insert(text);
        // The other address must still be in the list; only the order changes from one lookup to
        // the next.
        ASSERT_NE(res->ai_next, nullptr);
        freeaddrinfo(res);
    }
    EXPECT_EQ(firsts, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
}

// The shared objects mapped into this process ("" when none: a static program maps none of its own).
std::string shared_objects()
{
    std::string found;
    std::ifstream maps("/proc/self/maps");
    // Takes both ways of naming a library, with a version after ".so." and with ".so" at the end
    // of the line. The size check comes first because size() - 3 would wrap around on a shorter
    // line. Whole lines are returned, so a failing test shows what was mapped.
    for (std::string line; std::getline(maps, line);)
        if (line.find(".so.") != std::string::npos ||
            (line.size() >= 3 && line.compare(line.size() - 3, 3, ".so") == 0))
            found += line + "\n";
    return found;
}

// Neither a name that DNS answers nor one that nobody knows makes the C library look for a module.
TEST(Resolve, StaticGetaddrinfoNeverLoadsAModule)
{
    tw_test::TempRoot root;
    NameServer dns(AF_INET, "mqtt.plant.example", "10.20.30.40", "fd00::7");
    ASSERT_TRUE(dns.ok()) << "cannot bind port 53 of " << dns.address();
    root.write("/etc/hosts", "127.0.0.1 localhost\n");
    root.write("/etc/resolv.conf", "nameserver " + dns.address() + "\n");
    // The starting point: only if nothing is mapped before the lookups does the same check at the
    // end speak about them.
    ASSERT_EQ(shared_objects(), "");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    EXPECT_EQ(getaddrinfo("nothing.plant.example", "1883", &hints, &res), EAI_NONAME);
    EXPECT_EQ(res, nullptr);
    ASSERT_EQ(getaddrinfo("mqtt.plant.example", "1883", &hints, &res), 0);
    // Only IPv4 entries are counted, as the server also has an AAAA record for this name; one A
    // record must give exactly one entry.
    int v4 = 0;
    for (addrinfo* r = res; r != nullptr; r = r->ai_next)
        v4 += r->ai_family == AF_INET ? 1 : 0;
    EXPECT_EQ(v4, 1);
    freeaddrinfo(res);
    // The host resolves, but the port is given as a service name, so the error must be about the
    // service. No list is returned on failure, and there is nothing to free.
    EXPECT_EQ(getaddrinfo("mqtt.plant.example", "mqtt", &hints, &res), EAI_SERVICE) << "the services database";
    EXPECT_EQ(shared_objects(), "") << "modules loaded";
}

TEST(Resolve, StaticProgramReachesTheBrokerByNameAndVerifiesThatName)
{
    tw_test::TempRoot root;
    // Both names lead to the same address and so to the same broker: what differs between the rows
    // is the name checked against the certificate.
    root.write("/etc/hosts", "127.0.0.1 broker.tidewarden.test\n127.0.0.1 elsewhere.tidewarden.test\n");
    tw_test::BrokerOptions opts;
    opts.tls = true;
    tw_test::Broker broker(opts);
    ASSERT_TRUE(broker.ok()) << broker.why();
    struct Row {
        const char* legend;
        const char* host;
        bool accepted;
    };
    const Row rows[] = {
        {"the name the server's certificate has", "broker.tidewarden.test", true},
        {"another name of the same address: the certificate does not name it", "elsewhere.tidewarden.test", false},
    };
    for (const Row& row : rows) {
        tw_test::SubscriberOptions so;
        so.host = row.host;
        // The same CA file in both rows, so that a refusal in the second comes from the name and
        // not from an unknown issuer.
        so.cafile = broker.cafile();
        so.timeoutMs = 5000;
        tw_test::Subscriber sub(broker, "plant/#", so);
        EXPECT_EQ(sub.ok(), row.accepted) << row.legend << ": " << sub.why();
        if (row.accepted) {
            // The publisher keeps the default host, so the name under test matters only to the
            // subscriber.
            tw_test::SubscriberOptions byAddress;
            byAddress.cafile = broker.cafile();
            ASSERT_TRUE(tw_test::publish(broker, "plant/x", "by name", false, byAddress));
            EXPECT_TRUE(sub.wait_count(1, 5000)) << row.legend;
        }
    }
}
#endif

// The outside libraries of publishing in one program (static with TW_STATIC): each answers.
TEST(Resolve, PahoOpenSslAndSqliteLinkAndRun)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The insert gives no seq. An integer primary key is SQLite's rowid, which starts at 1 in an
    // empty table; that is the value expected below.
    EXPECT_EQ(sqlite3_exec(db, "create table q(seq integer primary key, ev text); insert into q(ev) values('x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_last_insert_rowid(db), 1);
    sqlite3_close(db);
    // OpenSSL puts the major version in the top four bits, so this asks for 3.0.0 or later.
    EXPECT_GE(OpenSSL_version_num(), 0x30000000UL);
    MQTTAsync_nameValue* info = MQTTAsync_getVersionInfo();
    ASSERT_NE(info, nullptr);
    bool ssl = false;
    // The list ends with an entry whose name is null. It belongs to the library, so moving the
    // pointer along loses nothing that would have to be freed.
    for (; info->name != nullptr; ++info)
        ssl = ssl || std::strstr(info->name, "OpenSSL") != nullptr;
    EXPECT_TRUE(ssl) << "Paho without TLS";
}

}  // namespace
