// Tests of name resolution without NSS (hosts file, DNS answers, resolv.conf), and of the static programs that
// reach a broker by name with it; under TW_STATIC also that Paho, OpenSSL and SQLite3 link into one static program.
#include "resolve/resolve.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <MQTTAsync.h>
#include <openssl/crypto.h>

#include "support/broker.h"
#include "support/test_support.h"

namespace {

HostAddress v4(const char* text)
{
    HostAddress a;
    EXPECT_TRUE(numeric_address(text, a)) << text;
    return a;
}

std::vector<HostAddress> v4s(std::initializer_list<const char*> texts)
{
    std::vector<HostAddress> out;
    for (const char* t : texts)
        out.push_back(v4(t));
    return out;
}

TEST(Resolve, HostsFileLines)
{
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

TEST(Resolve, ResolvConfNameServers)
{
    struct Row {
        const char* legend;
        const char* text;
        std::vector<HostAddress> expected;
    };
    const Row rows[] = {
        {"servers in order, search and options lines ignored",
         "search plant\nnameserver 10.0.0.1\noptions ndots:1\nnameserver 10.0.0.2\n", v4s({"10.0.0.1", "10.0.0.2"})},
        {"at most three, as the C library",
         "nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver 4.4.4.4\n",
         v4s({"1.1.1.1", "2.2.2.2", "3.3.3.3"})},
        {"comments with # and ;, an IPv6 server and a bad one skipped",
         "#nameserver 9.9.9.9\n;nameserver 8.8.8.8\nnameserver ::1\nnameserver nine\nnameserver 7.7.7.7 # last\n",
         v4s({"7.7.7.7"})},
        {"none", "", {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(resolv_conf_nameservers(row.text), row.expected) << row.legend;
}

// A DNS message: a header, the question of name and type, and answer records for it.
struct Record {
    uint16_t type;
    std::vector<uint8_t> data;
};

void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xff));
}

std::vector<uint8_t> dns_message(uint16_t id, const std::string& name, uint16_t qtype,
                                 const std::vector<Record>& answers)
{
    std::vector<uint8_t> m;
    put16(m, id);
    put16(m, 0x8180);  // a response, recursion desired and available, no error
    put16(m, 1);
    put16(m, static_cast<uint16_t>(answers.size()));
    put16(m, 0);
    put16(m, 0);
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    m.push_back(0);
    put16(m, qtype);
    put16(m, 1);
    for (const Record& r : answers) {
        put16(m, 0xc00c);  // the question's name
        put16(m, r.type);
        put16(m, 1);
        put16(m, 0);
        put16(m, 60);
        put16(m, static_cast<uint16_t>(r.data.size()));
        m.insert(m.end(), r.data.begin(), r.data.end());
    }
    return m;
}

TEST(Resolve, DnsAnswers)
{
    const std::vector<uint8_t> six = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    HostAddress sixAddress;
    ASSERT_TRUE(numeric_address("fd00::7", sixAddress));
    const std::vector<uint8_t> two = dns_message(7, "broker.plant", 1, {{1, {10, 0, 0, 7}}, {1, {10, 0, 0, 8}}});
    std::vector<uint8_t> cut = two;
    cut.resize(cut.size() - 3);
    struct Row {
        const char* legend;
        std::vector<uint8_t> answer;
        int family;
        std::vector<HostAddress> expected;
    };
    const Row rows[] = {
        {"two A records in order", two, AF_INET, v4s({"10.0.0.7", "10.0.0.8"})},
        {"a CNAME before the A record is passed over",
         dns_message(1, "mqtt.plant", 1, {{5, {3, 'b', 'r', 'k', 0}}, {1, {10, 0, 0, 9}}}), AF_INET, v4s({"10.0.0.9"})},
        {"an AAAA record", dns_message(2, "broker.plant", 28, {{28, six}}), AF_INET6, {sixAddress}},
        {"an A record of the wrong length", dns_message(3, "broker.plant", 1, {{1, {10, 0, 0}}}), AF_INET, {}},
        {"no answer", dns_message(4, "broker.plant", 1, {}), AF_INET, {}},
        {"an answer cut short gives nothing", cut, AF_INET, {}},
        {"a header alone", {0, 1, 0x81, 0x80}, AF_INET, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(dns_answer_addresses(row.answer.data(), row.answer.size(), row.family), row.expected) << row.legend;
}

// A name server on a loopback address of this test's own (port 53 needs root): it answers A queries
// for every name with one address, and AAAA queries with no record.
class NameServer {
public:
    explicit NameServer(const char* answer)
    {
        numeric_address(answer, answer_);
        char addr[32];
        std::snprintf(addr, sizeof addr, "127.%u.%u.53", (getpid() >> 8) & 0xff, getpid() & 0xff);
        address_ = addr;
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] { serve(); });
    }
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
    int queries() const { return queries_; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 17)
                continue;
            ++queries_;
            // The question's name ends with a zero byte; its type follows.
            size_t i = 12;
            std::string name;
            while (i < static_cast<size_t>(n) && q[i] != 0) {
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<const char*>(q + i + 1), q[i]);
                i += q[i] + 1u;
            }
            if (i + 3 > static_cast<size_t>(n))
                continue;
            const uint16_t type = static_cast<uint16_t>((q[i + 1] << 8) | q[i + 2]);
            std::vector<Record> answers;
            if (type == 1)
                answers.push_back({1, {answer_.bytes[0], answer_.bytes[1], answer_.bytes[2], answer_.bytes[3]}});
            std::vector<uint8_t> reply = dns_message(static_cast<uint16_t>((q[0] << 8) | q[1]), name, type, answers);
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    HostAddress answer_;
    std::string address_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

TEST(Resolve, NumericThenHostsFileThenDnsOfTheRootsResolvConf)
{
    tw_test::TempRoot root;
    NameServer dns("10.20.30.40");
    ASSERT_TRUE(dns.ok()) << "cannot bind port 53 of " << dns.address();
    root.write("/etc/hosts", "127.0.0.1 localhost\n10.9.8.7 broker.plant\n");
    root.write("/etc/resolv.conf", "nameserver " + dns.address() + "\noptions timeout:1 attempts:1\n");

    EXPECT_EQ(resolve_host("10.1.1.1", AF_UNSPEC), v4s({"10.1.1.1"})) << "numeric";
    EXPECT_EQ(resolve_host("broker.plant", AF_UNSPEC), v4s({"10.9.8.7"})) << "hosts file";
    EXPECT_EQ(dns.queries(), 0) << "a name of the hosts file went to DNS";
    EXPECT_EQ(resolve_host("mqtt.plant.example", AF_UNSPEC), v4s({"10.20.30.40"})) << "DNS";
    EXPECT_GE(dns.queries(), 1);
    EXPECT_TRUE(resolve_host("mqtt.plant.example", AF_INET6).empty()) << "no AAAA record";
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
}

TEST(Resolve, StaticProgramReachesTheBrokerByNameAndVerifiesThatName)
{
    tw_test::TempRoot root;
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
        so.cafile = broker.cafile();
        so.timeoutMs = 5000;
        tw_test::Subscriber sub(broker, "plant/#", so);
        EXPECT_EQ(sub.ok(), row.accepted) << row.legend << ": " << sub.why();
        if (row.accepted) {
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
    EXPECT_EQ(sqlite3_exec(db, "create table q(seq integer primary key, ev text); insert into q(ev) values('x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_last_insert_rowid(db), 1);
    sqlite3_close(db);
    EXPECT_GE(OpenSSL_version_num(), 0x30000000UL);
    MQTTAsync_nameValue* info = MQTTAsync_getVersionInfo();
    ASSERT_NE(info, nullptr);
    bool ssl = false;
    for (; info->name != nullptr; ++info)
        ssl = ssl || std::strstr(info->name, "OpenSSL") != nullptr;
    EXPECT_TRUE(ssl) << "Paho without TLS";
}

}  // namespace
