// plant.conf: the broker's keys through the controllers' mqtt.conf parser,
// the plant's own keys here; the users file of the sign-in.
#include "tools/plant/plant.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <crypt.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.h"

namespace plant {
namespace {

// Reads the configuration and the users file, and checks a sign-in against the stored hashes.
// parse_plant_config gives the plant's own keys to apply, leaves the other lines to
// parse_mqtt_config, and merges the complaints of both. A value that apply refuses does not end
// the reading: the setting keeps what it had. read_users_file checks the file before parse_users
// takes its text, and check_user works on the resulting Users.
constexpr std::size_t kLineMax = 1024;
// The complaint in read_users_file gives this limit in words and has to follow it.
constexpr std::size_t kUsersFileMax = 1 << 20;

// The keys that the controllers' mqtt.conf also has, with the same meaning.
bool broker_key(const std::string& key)
{
    return key == "host" || key == "port" || key == "topic_prefix" || key == "username" || key == "password_file" ||
           key == "cafile" || key == "keepalive";
}

// Returns an empty string on success, else the complaint, before which parse_plant_config puts the
// line number. Each branch checks before it assigns, so a refused value changes nothing.
std::string apply(PlantSettings& s, const std::string& key, const std::string& value)
{
    int n = 0;
    if (key == "listen") {
        // HOST:PORT; an IPv6 address in brackets.
        std::size_t colon = value.rfind(':');
        // The last colon splits off the port: [::1]:8080 gives the host [::1], without brackets
        // ::1, and the port 8080. A colon in first place would leave the host empty.
        if (colon == std::string::npos || colon == 0)
            return "listen: not HOST:PORT";
        std::string host = value.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        // Brackets still present here, as in []:80, make the host invalid. Port 0 is accepted.
        if (!conf_number_in(value.substr(colon + 1), 0, 65535, n) || host.find_first_of(" \t/[]") != std::string::npos)
            return "listen: not HOST:PORT (port 0..65535)";
        s.listenHost = host;
        s.listenPort = n;
    } else if (key == "certfile") {
        s.certfile = value;
    } else if (key == "keyfile") {
        s.keyfile = value;
    } else if (key == "users_file") {
        s.usersFile = value;
    } else if (key == "keep_days") {
        if (!conf_number_in(value, 1, 36600, n))
            return "keep_days: not a number of days 1..36600";
        s.keepDays = n;
    } else if (key == "running" || key == "planned" || key == "unplanned") {
        auto list = report::parse_condition_list(value);
        if (!list)
            return key + ": not condition numbers 0..255 such as 4,6";
        for (int c : *list)
            if (c == 99)
                return key + ": 99 is a silent transmitter and always counts as no data";
        std::vector<int>& into = key == "running"   ? s.classes.running
                                 : key == "planned" ? s.classes.planned
                                                    : s.classes.unplanned;
        // The list replaces the former one, so a key given twice does not add up.
        into = *list;
    } else if (key == "shift") {
        auto minutes = report::parse_shift_option(value);
        if (!minutes)
            return "shift: not rising HH:MM times such as 06:00,14:00,22:00";
        s.shiftMinutes = *minutes;
    } else if (key == "client_id") {
        if (value.size() > 64)
            return "client_id: longer than 64 characters";
        s.clientId = value;
    } else {
        return "unknown key '" + key + "'";
    }
    return "";
}

}  // namespace

PlantConfig parse_plant_config(const std::string& text)
{
    PlantConfig config;
    // The broker's lines keep their place (and so their numbers) in a text of
    // their own for the controllers' parser.
    std::string brokerText;
    std::size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        ++number;
        std::string raw = text.substr(start, end - start);
        start = end + 1;
        std::string line = conf_trimmed(raw);
        std::size_t gap = line.find_first_of(" \t");
        std::string key = gap == std::string::npos ? line : line.substr(0, gap);
        // Blank lines, comments, overlong lines, keys without a value and lines with a NUL are
        // also left to the other parser, so apply only sees a key with something behind it.
        if (raw.size() > kLineMax || line.empty() || line[0] == '#' || broker_key(key) || gap == std::string::npos ||
            line.find('\0') != std::string::npos) {
            brokerText += raw;
            brokerText += '\n';
            continue;
        }
        brokerText += '\n';
        std::string complaint = apply(config.settings, key, conf_trimmed(line.substr(gap)));
        if (!complaint.empty())
            config.complaints.push_back("line " + std::to_string(number) + ": " + complaint);
    }
    MqttConfig broker = parse_mqtt_config(brokerText);
    config.settings.broker = broker.settings;
    config.complaints.insert(config.complaints.begin(), broker.complaints.begin(), broker.complaints.end());
    // In the file's order.
    auto number_of = [](const std::string& c) {
        return c.rfind("line ", 0) == 0 ? static_cast<int>(std::strtol(c.c_str() + 5, nullptr, 10)) : INT_MAX;
    };
    std::stable_sort(config.complaints.begin(), config.complaints.end(),
                     [&](const std::string& a, const std::string& b) { return number_of(a) < number_of(b); });
    // Runs on the final lists, after all lines, so the order of the keys does not matter. Each in
    // counts as 0 or 1: a condition in both running and planned sums to 2 and is reported once.
    for (int c = 0; c < 256; ++c) {
        auto in = [c](const std::vector<int>& l) { return std::find(l.begin(), l.end(), c) != l.end(); };
        const auto& k = config.settings.classes;
        if (in(k.running) + in(k.planned) + in(k.unplanned) > 1)
            config.complaints.push_back("condition " + std::to_string(c) + " is given more than one class");
    }
    return config;
}

bool is_loopback(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// A bad line is reported and skipped while the other users still load. For a name given twice the
// last hash wins.
Users parse_users(const std::string& text, std::vector<std::string>& complaints)
{
    Users users;
    std::size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        ++number;
        std::string line = conf_trimmed(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // The first colon or blank ends the name, so both are accepted as separator; a line
        // without one leaves user empty and is reported.
        std::size_t sep = line.find_first_of(": \t");
        std::string user = sep == std::string::npos ? "" : line.substr(0, sep);
        std::string hash = sep == std::string::npos ? "" : conf_trimmed(std::string_view(line).substr(sep + 1));
        // A crypt(3) hash names its method ("$6$", "$y$", ...); a DES hash or a
        // password in the clear is not taken.
        if (user.empty() || hash.size() < 4 || hash[0] != '$') {
            // Names only the line, so that a password or hash written there does not get into the
            // message.
            complaints.push_back("line " + std::to_string(number) + ": not a user and a crypt(3) hash");
            continue;
        }
        users.hashes[user] = hash;
    }
    return users;
}

// With false the file could not be used and complaint says why. With true, complaint may still
// list bad lines, joined by semicolons, so look at both.
bool read_users_file(const std::string& path, Users& users, std::string& complaint)
{
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from hanging on a FIFO before the file type is known.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        complaint = "users_file " + path + ": cannot open (" + errno_text(errno) + ")";
        return false;
    }
    struct stat st {};
    // Asks the open descriptor and not the path, so the checks apply to the very file that is read
    // below.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        complaint = "users_file " + path + ": not a regular file";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        complaint = "users_file " + path + ": refused, owned by another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    // One bit for group or others is enough to refuse: 0600 passes, 0640 does not.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        complaint = "users_file " + path + ": refused, group or others may read or change it (chmod 600)";
        return false;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A signal came before any data was read, which is no failure of the file.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            complaint = "users_file " + path + ": cannot read (" + errno_text(errno) + ")";
            return false;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each block, so text passes the limit by at most one buffer.
        if (text.size() > kUsersFileMax) {
            complaint = "users_file " + path + ": larger than 1 MiB";
            return false;
        }
    }
    std::vector<std::string> lines;
    users = parse_users(text, lines);
    // Drops what the caller's string held before, so that empty means no bad lines.
    complaint.clear();
    for (const std::string& l : lines)
        complaint.append(complaint.empty() ? "users_file " + path + ": " : "; ").append(l);
    return true;
}

bool check_user(const Users& users, const std::string& user, const std::string& password)
{
    auto it = users.hashes.find(user);
    if (it == users.hashes.end())
        return false;
    // Zeroed because crypt_r expects its work area to be initialised before the first use.
    crypt_data data{};
    // The stored hash also serves as the setting: crypt_r takes the method and the salt from it,
    // so the right password yields the same string again.
    const char* got = crypt_r(password.c_str(), it->second.c_str(), &data);
    // crypt_r gives "*0"-like failure tokens that never equal a stored hash.
    return got != nullptr && got[0] == '$' && std::strcmp(got, it->second.c_str()) == 0;
}

}  // namespace plant
