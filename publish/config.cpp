// mqtt.conf: its lines parsed into the publishing settings, and the password
// file read only when nobody but its owner can read or replace it.
#include "publish/publish.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

constexpr std::size_t kLineMax = 1024;  // a longer line is refused, not cut
constexpr std::size_t kPasswordMax = 256;

// A topic level: no wildcard, separator, blank or control character.
bool topic_level(const std::string& text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (c == '/' || c == '+' || c == '#' || c <= ' ' || c == 0x7f)
            return false;
    return true;
}

// The complaint about a controller's topic level, "" when it is a good one.
std::string controller_complaint(const std::string& value)
{
    if (!mqtt_utf8(value))
        return "not valid UTF-8 (or a control character)";
    if (!topic_level(value))
        return "must not contain '/', '+', '#' or blanks";
    return "";
}

// One broker of the host list: "name", "name:port", an IPv4 or IPv6 address, "[IPv6]" or "[IPv6]:port".
bool parse_server(const std::string& item, MqttServer& server)
{
    std::string host = item;
    std::string port;
    if (!item.empty() && item[0] == '[') {
        const std::size_t close = item.find(']');
        if (close == std::string::npos || (close + 1 < item.size() && item[close + 1] != ':'))
            return false;
        host = item.substr(1, close - 1);
        if (close + 1 < item.size())
            port = item.substr(close + 2);
        in6_addr six{};
        if (inet_pton(AF_INET6, host.c_str(), &six) != 1 || (close + 1 < item.size() && port.empty()))
            return false;
    } else if (const std::size_t colon = item.find(':'); colon != std::string::npos) {
        in6_addr six{};
        if (item.find(':', colon + 1) != std::string::npos) {  // a bare IPv6 address
            if (inet_pton(AF_INET6, item.c_str(), &six) != 1)
                return false;
        } else {
            host = item.substr(0, colon);
            port = item.substr(colon + 1);
            if (port.empty())
                return false;
        }
    }
    server.host = host;
    server.port = 0;
    if (!port.empty() && !conf_number_in(port, 1, 65535, server.port))
        return false;
    return !host.empty() && host.find_first_of(" \t/[],") == std::string::npos && mqtt_utf8(host);
}

// The brokers of a list, blanks around the commas allowed; empty when one is empty or not a broker.
std::vector<MqttServer> server_list(const std::string& value)
{
    std::vector<MqttServer> servers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        MqttServer server;
        if (!parse_server(
                conf_trimmed(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)),
                server))
            return {};
        servers.push_back(std::move(server));
        if (comma == std::string::npos)
            return servers;
        start = comma + 1;
    }
}

// Applies one key's value; the complaint's text when refused, else "".
std::string apply(MqttSettings& s, const std::string& key, const std::string& value)
{
    int n = 0;
    if (key == "host") {
        if (server_list(value).empty())
            return "host: not a host name or address (with :port), or a list of them separated by commas";
        // Kept as written, without the blanks around the commas.
        s.host.clear();
        std::size_t start = 0;
        for (std::size_t comma = 0; comma != std::string::npos; start = comma + 1) {
            comma = value.find(',', start);
            if (start != 0)
                s.host += ',';
            s.host += conf_trimmed(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        }
    } else if (key == "port") {
        if (!conf_number_in(value, 1, 65535, n))
            return "port: not a number 1..65535";
        s.port = n;
    } else if (key == "controller") {
        if (std::string complaint = controller_complaint(value); !complaint.empty())
            return "controller: " + complaint;
        s.controller = value;
    } else if (key == "topic_prefix") {
        if (!mqtt_utf8(value))
            return "topic_prefix: not valid UTF-8 (or a control character)";
        // Topics that begin with '$' are the broker's own ($SYS): a subscriber's '#' never sees them.
        if (value[0] == '$')
            return "topic_prefix: must not begin with '$'";
        // Levels separated by '/', none empty, no wildcard.
        std::size_t start = 0;
        for (;;) {
            std::size_t slash = value.find('/', start);
            if (!topic_level(value.substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
                return "topic_prefix: levels must not be empty nor contain '+', '#' or blanks";
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
        s.topicPrefix = value;
    } else if (key == "username") {
        s.username = value;
    } else if (key == "password_file") {
        s.passwordFile = value;
    } else if (key == "cafile") {
        s.cafile = value;
    } else if (key == "certfile") {
        s.certfile = value;
    } else if (key == "keyfile") {
        s.keyfile = value;
    } else if (key == "keepalive") {
        if (!conf_number_in(value, 5, 3600, n))
            return "keepalive: not a number of seconds 5..3600";
        s.keepalive = n;
    } else if (key == "queue_max_mb") {
        if (!conf_number_in(value, 1, 4096, n))
            return "queue_max_mb: not a number 1..4096";
        s.queueMaxMb = n;
    } else {
        return "unknown key '" + key + "'";
    }
    return "";
}

}  // namespace

std::string conf_trimmed(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t a = 0;
    std::size_t b = text.size();
    while (a < b && blank(text[a]))
        ++a;
    while (b > a && blank(text[b - 1]))
        --b;
    return std::string(text.substr(a, b - a));
}

bool conf_number_in(const std::string& text, long lo, long hi, int& out)
{
    if (text.empty() || text.size() > 9)
        return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < lo || value > hi)
        return false;
    out = static_cast<int>(value);
    return true;
}

MqttConfig parse_mqtt_config(const std::string& text)
{
    MqttConfig config;
    std::size_t start = 0;
    int number = 0;
    std::map<std::string, int> lineOf;  // the line that set a key last
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        ++number;
        const std::string raw = text.substr(start, end - start);
        start = end + 1;
        const std::string prefix = "line " + std::to_string(number) + ": ";
        if (raw.size() > kLineMax) {
            config.complaints.push_back(prefix + "longer than " + std::to_string(kLineMax) + " characters");
            continue;
        }
        const std::string line = conf_trimmed(raw);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.find('\0') != std::string::npos) {
            config.complaints.push_back(prefix + "contains a NUL byte");
            continue;
        }
        const std::size_t gap = line.find_first_of(" \t");
        if (gap == std::string::npos) {
            std::string complaint = prefix;
            complaint.append("'").append(line).append("' has no value");
            config.complaints.push_back(complaint);
            continue;
        }
        const std::string key = line.substr(0, gap);
        const std::string value = conf_trimmed(line.substr(gap));
        const std::string complaint = apply(config.settings, key, value);
        if (!complaint.empty())
            config.complaints.push_back(prefix + complaint);
        else
            lineOf[key] = number;
    }
    // Keys that mean something only beside another: refused rather than ignored or sent as MQTT forbids.
    MqttSettings& s = config.settings;
    auto refuse = [&](const char* key, std::string& field, const std::string& why) {
        if (field.empty())
            return;
        config.complaints.push_back("line " + std::to_string(lineOf[key]) + ": " + key + " " + why);
        field.clear();
    };
    if (s.cafile.empty()) {
        refuse("certfile", s.certfile, "without cafile: skipped (a client certificate goes only with TLS)");
        refuse("keyfile", s.keyfile, "without cafile: skipped (a client key goes only with TLS)");
    }
    if (s.username.empty())
        refuse("password_file", s.passwordFile, "without username: skipped (MQTT sends no password without a user)");
    return config;
}

bool mqtt_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        int extra = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xc2 && b <= 0xdf) {
            extra = 1;
            cp = b & 0x1fU;
        } else if (b >= 0xe0 && b <= 0xef) {
            extra = 2;
            cp = b & 0x0fU;
        } else if (b >= 0xf0 && b <= 0xf4) {
            extra = 3;
            cp = b & 0x07U;
        } else {
            return false;  // a continuation byte alone, or a lead byte of an overlong or too large form
        }
        if (text.size() - i <= static_cast<std::size_t>(extra))
            return false;  // cut short
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((c & 0xc0U) != 0x80U)
                return false;
            cp = (cp << 6) | (c & 0x3fU);
        }
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        // What brokers refuse in a topic or client identifier: controls and non-characters.
        if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffeU) == 0xfffeU)
            return false;
        i += 1 + static_cast<std::size_t>(extra);
    }
    return true;
}

std::vector<MqttServer> mqtt_servers(const MqttSettings& settings)
{
    std::vector<MqttServer> servers = settings.host.empty() ? std::vector<MqttServer>{} : server_list(settings.host);
    for (MqttServer& server : servers)
        if (server.port == 0)
            server.port = mqtt_port(settings);
    return servers;
}

std::string topic_controller(const MqttSettings& settings, const std::string& hostName, std::string& complaint)
{
    complaint.clear();
    if (!settings.controller.empty())
        return settings.controller;
    if (hostName.empty()) {
        complaint = "no controller in mqtt.conf and no host name; set controller";
        return "";
    }
    std::string why = controller_complaint(hostName);
    if (why.empty())
        return hostName;
    complaint = "no controller in mqtt.conf, and the host name is no topic level: " + why + "; set controller";
    return "";
}

int mqtt_port(const MqttSettings& settings)
{
    if (settings.port != 0)
        return settings.port;
    return settings.cafile.empty() ? 1883 : 8883;
}

bool read_password_file(const std::string& path, std::string& password, std::string& complaint)
{
    password.clear();
    // O_NONBLOCK: a FIFO put in its place must not stall the publisher.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        complaint = "password_file " + path + ": cannot open (" + errno_text(errno) + ")";
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        complaint = "password_file " + path + ": not a regular file";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        complaint =
            "password_file " + path + ": refused, owned by another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        complaint = "password_file " + path + ": refused, group or others may read or change it (chmod 600)";
        return false;
    }
    char buffer[kPasswordMax + 1];
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
        complaint = "password_file " + path + ": cannot read (" + errno_text(errno) + ")";
        return false;
    }
    std::string text(buffer, static_cast<std::size_t>(got));
    const std::size_t eol = text.find_first_of("\r\n");
    if (eol == std::string::npos && text.size() > kPasswordMax) {
        complaint = "password_file " + path + ": password longer than " + std::to_string(kPasswordMax) + " bytes";
        return false;
    }
    password = text.substr(0, eol);
    complaint.clear();
    return true;
}
