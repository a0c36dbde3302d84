// mqtt.conf: its lines parsed into the publishing settings, and the password
// file read only when nobody but its owner can read or replace it.
#include "publish/publish.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

constexpr std::size_t kLineMax = 1024;  // a longer line is refused, not cut
constexpr std::size_t kPasswordMax = 256;

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trimmed(const std::string& text)
{
    std::size_t a = 0;
    std::size_t b = text.size();
    while (a < b && blank(text[a]))
        ++a;
    while (b > a && blank(text[b - 1]))
        --b;
    return text.substr(a, b - a);
}

// A whole decimal number within lo..hi.
bool number_in(const std::string& text, long lo, long hi, int& out)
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

// Applies one key's value; the complaint's text when refused, else "".
std::string apply(MqttSettings& s, const std::string& key, const std::string& value)
{
    int n = 0;
    if (key == "host") {
        if (value.find_first_of(" \t/") != std::string::npos)
            return "host: not a host name or address";
        s.host = value;
    } else if (key == "port") {
        if (!number_in(value, 1, 65535, n))
            return "port: not a number 1..65535";
        s.port = n;
    } else if (key == "controller") {
        if (!topic_level(value))
            return "controller: must not contain '/', '+', '#' or blanks";
        s.controller = value;
    } else if (key == "topic_prefix") {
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
        if (!number_in(value, 5, 3600, n))
            return "keepalive: not a number of seconds 5..3600";
        s.keepalive = n;
    } else if (key == "queue_max_mb") {
        if (!number_in(value, 1, 4096, n))
            return "queue_max_mb: not a number 1..4096";
        s.queueMaxMb = n;
    } else {
        return "unknown key '" + key + "'";
    }
    return "";
}

}  // namespace

MqttConfig parse_mqtt_config(const std::string& text)
{
    MqttConfig config;
    std::size_t start = 0;
    int number = 0;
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
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.find('\0') != std::string::npos) {
            config.complaints.push_back(prefix + "contains a NUL byte");
            continue;
        }
        const std::size_t gap = line.find_first_of(" \t");
        if (gap == std::string::npos) {
            config.complaints.push_back(prefix + "'" + line + "' has no value");
            continue;
        }
        const std::string key = line.substr(0, gap);
        const std::string value = trimmed(line.substr(gap));
        const std::string complaint = apply(config.settings, key, value);
        if (!complaint.empty())
            config.complaints.push_back(prefix + complaint);
    }
    return config;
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
