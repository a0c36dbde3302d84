// mqtt.conf parsing, the password file's checks, and the payloads key for key.
#include "publish/publish.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace {

using nlohmann::json;

TEST(MqttConfig, LinesAndTheirComplaints)
{
    struct Row {
        const char* legend;
        // A std::string because the overlong row is built at run time: "host " and 1100 letters
        // make 1105 characters, above the limit of 1024 that its complaint names.
        std::string text;
        std::vector<std::string> complaints;
    };
    // clang-format off
    const Row rows[] = {
        {"empty file: publishing off",              "",                                    {}},
        {"comments and blank lines",                "# plant broker\n\n   # indented\n",   {}},
        {"unknown key named with its line",         "host b\nhots b\n",                   {"line 2: unknown key 'hots'"}},
        {"key without a value",                     "host\n",                              {"line 1: 'host' has no value"}},
        {"port out of range",                       "port 70000\n",                        {"line 1: port: not a number 1..65535"}},
        {"port not a number",                       "port 18x3\n",                         {"line 1: port: not a number 1..65535"}},
        {"controller with a slash",                 "controller a/b\n",                    {"line 1: controller: must not contain '/', '+', '#' or blanks"}},
        {"controller with a wildcard",              "controller hall+1\n",                 {"line 1: controller: must not contain '/', '+', '#' or blanks"}},
        {"controller with a blank",                 "controller hall 1\n",                 {"line 1: controller: must not contain '/', '+', '#' or blanks"}},
        {"prefix with an empty level",              "topic_prefix a//b\n",                 {"line 1: topic_prefix: levels must not be empty nor contain '+', '#' or blanks"}},
        {"prefix with a wildcard",                  "topic_prefix plant/#\n",              {"line 1: topic_prefix: levels must not be empty nor contain '+', '#' or blanks"}},
        {"keepalive too short",                     "keepalive 1\n",                       {"line 1: keepalive: not a number of seconds 5..3600"}},
        {"queue size zero",                         "queue_max_mb 0\n",                    {"line 1: queue_max_mb: not a number 1..4096"}},
        {"several bad lines, each named",           "x 1\nport -1\nhost h\n",              {"line 1: unknown key 'x'", "line 2: port: not a number 1..65535"}},
        {"CRLF line ends are blanks",               "host h\r\nport 1884\r\n",             {}},
        {"an overlong line is refused, not cut",    "host " + std::string(1100, 'h') + "\n", {"line 1: longer than 1024 characters"}},
        {"controller not UTF-8",                    "controller hall\xff\n",              {"line 1: controller: not valid UTF-8 (or a control character)"}},
        {"controller in an overlong form",          "controller \xc0\xafx\n",             {"line 1: controller: not valid UTF-8 (or a control character)"}},
        {"controller with a surrogate",             "controller a\xed\xa0\x80\n",         {"line 1: controller: not valid UTF-8 (or a control character)"}},
        {"controller cut short in a character",     "controller hall\xc3\n",              {"line 1: controller: not valid UTF-8 (or a control character)"}},
        {"controller with a C1 control",            "controller a\xc2\x85\n",             {"line 1: controller: not valid UTF-8 (or a control character)"}},
        {"controller with a non-character",         "controller a\xef\xbf\xbf\n",         {"line 1: controller: not valid UTF-8 (or a control character)"}},
        {"controller in UTF-8 is taken",            "controller Halle-S\xc3\xbc" "d-\xf0\x9f\x8f\xad\n", {}},
        {"prefix not UTF-8",                        "topic_prefix acme\xfe/x\n",          {"line 1: topic_prefix: not valid UTF-8 (or a control character)"}},
        {"prefix of the broker's own topics",       "topic_prefix $SYS/x\n",               {"line 1: topic_prefix: must not begin with '$'"}},
        {"a '$' within the prefix is taken",        "topic_prefix a/$b\n",                 {}},
        {"client certificate without a CA",         "certfile /c.crt\nkeyfile /c.key\n",   {"line 1: certfile without cafile: skipped (a client certificate goes only with TLS)",
                                                                                              "line 2: keyfile without cafile: skipped (a client key goes only with TLS)"}},
        {"client certificate with a CA later",      "certfile /c.crt\ncafile /ca.crt\n",   {}},
        {"password file without a user",            "password_file /p\n",                  {"line 1: password_file without username: skipped (MQTT sends no password without a user)"}},
        {"a list of hosts",                         "host a.plant, b.plant,10.0.0.3\n",    {}},
        {"a list with an empty host",               "host a,,b\n",                         {"line 1: host: not a host name or address (with :port), or a list of them separated by commas"}},
        {"a host with a blank",                     "host a b\n",                          {"line 1: host: not a host name or address (with :port), or a list of them separated by commas"}},
        {"hosts with ports, IPv6 bare or bracketed", "host a:1884,[fd00::1]:1885,fd00::2\n", {}},
        {"a port out of range",                     "host a:70000\n",                      {"line 1: host: not a host name or address (with :port), or a list of them separated by commas"}},
        {"a colon without a port",                  "host a:\n",                           {"line 1: host: not a host name or address (with :port), or a list of them separated by commas"}},
        {"an unclosed bracket",                     "host [fd00::1\n",                     {"line 1: host: not a host name or address (with :port), or a list of them separated by commas"}},
    };
    // clang-format on
    for (const Row& row : rows) {
        const MqttConfig c = parse_mqtt_config(row.text);
        // The texts are compared word for word, so rewording a complaint in the parser means
        // changing it in the table too.
        EXPECT_EQ(c.complaints, row.complaints) << row.legend;
    }
}

TEST(MqttConfig, ValuesAndDefaults)
{
    // An empty text must give exactly a default-constructed MqttSettings. The literal checks after
    // it are still needed, because that comparison would hold for any defaults.
    const MqttConfig none = parse_mqtt_config("");
    EXPECT_EQ(none.settings, MqttSettings{});
    EXPECT_EQ(none.settings.topicPrefix, "tidewarden");
    EXPECT_EQ(none.settings.keepalive, 30);
    EXPECT_EQ(none.settings.queueMaxMb, 64);
    EXPECT_EQ(mqtt_port(none.settings), 1883);

    // Sets each key once with a value that differs from its default, so a key stored in the wrong
    // field or not at all shows up below. The cafile and username lines also keep certfile,
    // keyfile and password_file from being skipped.
    const MqttConfig c = parse_mqtt_config(
        "host broker.plant.local\n"
        "controller hall3-line2\n"
        "topic_prefix acme/site1\n"
        "username tw\n"
        "password_file /etc/tidewarden/mqtt.pass\n"
        "cafile /etc/ssl/plant-ca.crt\n"
        "certfile /etc/tidewarden/c.crt\n"
        "keyfile /etc/tidewarden/c.key\n"
        "keepalive 15\n"
        "queue_max_mb 8\n"
        "port 99999\n");  // refused: the default stays
    // The single complaint is the one for port 99999, which lies above 65535. A second one would
    // mean that a valid line was refused.
    EXPECT_EQ(c.complaints.size(), 1U);
    EXPECT_EQ(c.settings.host, "broker.plant.local");
    EXPECT_EQ(c.settings.controller, "hall3-line2");
    EXPECT_EQ(c.settings.topicPrefix, "acme/site1");
    EXPECT_EQ(c.settings.username, "tw");
    EXPECT_EQ(c.settings.passwordFile, "/etc/tidewarden/mqtt.pass");
    EXPECT_EQ(c.settings.cafile, "/etc/ssl/plant-ca.crt");
    EXPECT_EQ(c.settings.certfile, "/etc/tidewarden/c.crt");
    EXPECT_EQ(c.settings.keyfile, "/etc/tidewarden/c.key");
    EXPECT_EQ(c.settings.keepalive, 15);
    EXPECT_EQ(c.settings.queueMaxMb, 8);
    // Naming a cafile is what turns TLS on. The refused port counts as not set, so the port
    // follows from that: 8883 here, against 1883 for the empty text above.
    EXPECT_EQ(mqtt_port(c.settings), 8883);  // TLS without a port
    // A port given in the text wins over the TLS default, even when cafile is set.
    EXPECT_EQ(mqtt_port(parse_mqtt_config("cafile x\nport 1884\n").settings), 1884);
}

// A complaint alone is not enough: the refused value must not reach the settings either, or the
// client would run with half of a combination that the parser has rejected.
TEST(MqttConfig, RefusedKeysLeaveNothingBehind)
{
    // Three keys here lack their partner: certfile and keyfile have no cafile, password_file has
    // no username. The host line is valid, and the blanks around its comma are dropped from the
    // stored value.
    const MqttConfig c = parse_mqtt_config("host a.plant , b.plant\ncertfile /c\nkeyfile /k\npassword_file /p\n");
    EXPECT_EQ(c.settings.host, "a.plant,b.plant");
    // A host without a port of its own takes the common one, here 1883 as there is neither a port
    // line nor a cafile.
    EXPECT_EQ(mqtt_servers(c.settings), (std::vector<MqttServer>{{"a.plant", 1883}, {"b.plant", 1883}}));
    // Ports written at a host are kept, while fd00::2 has none and gets 8883 because of the
    // cafile. The brackets around an IPv6 address only set off the port and are not part of the
    // stored host.
    EXPECT_EQ(mqtt_servers(parse_mqtt_config("host a:1884,[fd00::1]:1885,fd00::2\ncafile /ca\n").settings),
              (std::vector<MqttServer>{{"a", 1884}, {"fd00::1", 1885}, {"fd00::2", 8883}}));
    EXPECT_EQ(c.settings.certfile, "");
    EXPECT_EQ(c.settings.keyfile, "");
    EXPECT_EQ(c.settings.passwordFile, "");
    EXPECT_EQ(parse_mqtt_config("controller a\xff\n").settings.controller, "");
    // A refused prefix falls back to the default instead of becoming empty, whereas the controller
    // in the line before has an empty default.
    EXPECT_EQ(parse_mqtt_config("topic_prefix $x\n").settings.topicPrefix, "tidewarden");
}

// Without a controller the host name is the topic level, if it is a valid one.
TEST(MqttConfig, TopicControllerFromTheHostName)
{
    // The first row pairs a valid controller with a host name that would be refused, which shows
    // that the host name does not matter once a controller is configured.
    struct Row {
        const char* legend;
        const char* controller;
        std::string hostName;
        const char* expected;  // "": refused
    };
    // clang-format off
    const Row rows[] = {
        {"the configured one wins",             "hall3",  "ctl+1",        "hall3"},
        {"the host name",                       "",       "ctl-07",       "ctl-07"},
        {"a host name with a wildcard",         "",       "ctl+1",        ""},
        {"a host name not in UTF-8",            "",       "ctl\xe9",      ""},
        {"no host name",                        "",       "",             ""},
    };
    // clang-format on
    for (const Row& row : rows) {
        MqttSettings s;
        // Set directly, without the parser, so what is tested here is the choice made by
        // topic_controller alone.
        s.controller = row.controller;
        std::string complaint;
        EXPECT_EQ(topic_controller(s, row.hostName, complaint), row.expected) << row.legend;
        // Result and complaint go together: a usable topic level comes with no complaint, an empty
        // result comes with one. A caller can therefore test either of them.
        EXPECT_EQ(complaint.empty(), *row.expected != '\0') << row.legend << ": " << complaint;
        if (*row.expected == '\0') {
            // The refusal has to tell the operator the way out, which is to set the controller key
            // in the configuration.
            EXPECT_NE(complaint.find("set controller"), std::string::npos) << row.legend << ": " << complaint;
        }
    }
}

// The servers one attempt tries: plain connections go to each address, TLS keeps the name for its certificate.
TEST(MqttConfig, ServerUrisOfAnAttempt)
{
    // A fixed lookup in place of the system's, so the result does not depend on a network.
    // "cluster" has one IPv4 and one IPv6 address; any other name gives an empty list, as a failed
    // lookup would.
    auto addresses = [](const std::string& name) {
        if (name == "cluster")
            return std::vector<std::string>{"10.0.0.2", "fd00::1"};
        return std::vector<std::string>{};
    };
    struct Row {
        const char* legend;
        const char* conf;
        // The order counts, as the vectors are compared element by element. In the second row,
        // "cluster" is replaced on the spot by its two addresses, both with the common port 1885,
        // between the literal addresses that stood around it. With TLS the same name appears
        // twice, once for each of its addresses, and "other", which has none, still appears once.
        std::vector<std::string> uris;
    };
    // clang-format off
    const Row rows[] = {
        {"one name, one address each",            "host cluster\n",
         {"tcp://10.0.0.2:1883", "tcp://[fd00::1]:1883"}},
        {"a list in order, own ports kept",        "host 10.0.0.9:1884,cluster,[fd00::9]\nport 1885\n",
         {"tcp://10.0.0.9:1884", "tcp://10.0.0.2:1885", "tcp://[fd00::1]:1885", "tcp://[fd00::9]:1885"}},
        {"a name no lookup knows stays",           "host other\n",                      {"tcp://other:1883"}},
        {"TLS: the name once per address",         "host cluster,other\ncafile /ca\n",
         {"ssl://cluster:8883", "ssl://cluster:8883", "ssl://other:8883"}},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(mqtt_server_uris(parse_mqtt_config(row.conf).settings, addresses), row.uris) << row.legend;
    // Without a lookup function the name itself goes into the URI, the same result as for a name
    // the lookup does not know.
    EXPECT_EQ(mqtt_server_uris(parse_mqtt_config("host cluster\n").settings, nullptr),
              std::vector<std::string>{"tcp://cluster:1883"});
}

// A code above zero, such as 5, is explained by a text of its own and the library's message is
// ignored. With -1 the message is used, or "code -1" if the message is null. A TLS text, if there
// is one, follows in brackets.
TEST(MqttConfig, RefusalTexts)
{
    struct Row {
        const char* legend;
        int code;
        const char* message;
        // OpenSSL's error line is a list of fields separated by colons, and its reason is the
        // sixth: after the number, "error", the code, the library and the function comes
        // "certificate verify failed". A text without such fields, like "handshake", is taken
        // whole.
        std::string tls;
        const char* text;
    };
    // clang-format off
    const Row rows[] = {
        {"a refused login by its CONNACK code", 5, "ignored", "", "refused: not authorised (user name or password)"},
        {"the library's message alone",         -1, "TCP/TLS connect failure", "", "TCP/TLS connect failure"},
        {"OpenSSL's reason from its error line", -1, "TCP/TLS connect failure",
         "C0C6C1AE907F0000:error:0A000086:SSL routines:tls_post_process_server_certificate:certificate verify failed:"
         "../ssl/statem/statem_clnt.c:1889:", "TCP/TLS connect failure (TLS: certificate verify failed)"},
        {"another text as it is",               -1, nullptr, "handshake", "code -1 (TLS: handshake)"},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(mqtt_refusal_text(row.code, row.message, row.tls), row.text) << row.legend;
}

TEST(MqttConfig, PasswordFileOnlyWhenNobodyElseCanReadIt)
{
    tw_test::TempRoot root;
    const std::string dir = root.dir();
    // Creates a file with exactly the given mode and returns its path, so the table below can make
    // its files while it is being built.
    auto make = [&](const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the mode is changed and before anyone reads the file.
        std::ofstream(path) << text;
        // The mode is set explicitly because the umask trims the one a new file gets, and a bit
        // such as group write in 0620 might otherwise be missing.
        chmod(path.c_str(), mode);
        return path;
    };
    // The blank belongs to the password: the line end is what ends it, and the second line must
    // not be taken.
    const std::string good = make("good", "s3cret pass\nignored\n", 0600);
    // The link points to the file that the first row accepts, so the refusal can come only from
    // its being a link.
    symlink(good.c_str(), (dir + "/link").c_str());
    // Nobody opens this FIFO for writing. A plain blocking open for reading would wait for a
    // writer and hang the test instead of failing it.
    mkfifo((dir + "/fifo").c_str(), 0600);
    const std::string other = make("other", "x\n", 0600);
    // Giving a file to another user needs root rights on Linux, so the test stops here for an
    // ordinary user. The mode stays 0600, which leaves the owner as the one reason for refusal.
    ASSERT_EQ(chown(other.c_str(), 4242, 4242), 0);

    struct Row {
        const char* legend;
        std::string path;
        const char* password;  // nullptr: refused
        const char* reason;    // part of the refusal's line
    };
    // clang-format off
    const Row rows[] = {
        {"owner only, first line taken",   good,                                      "s3cret pass", ""},
        {"group may read",                 make("group", "p\n", 0640),                nullptr,       "group or others"},
        {"others may read",                make("world", "p\n", 0604),                nullptr,       "group or others"},
        {"group may write",                make("gw", "p\n", 0620),                   nullptr,       "group or others"},
        {"another user's file",            other,                                     nullptr,       "owned by another user"},
        {"a symbolic link is not followed", dir + "/link",                            nullptr,       "cannot open"},
        {"a FIFO does not stall",          dir + "/fifo",                             nullptr,       "not a regular file"},
        {"missing",                        dir + "/none",                             nullptr,       "cannot open"},
        {"no line end",                    make("bare", "pw", 0600),                  "pw",          ""},
        {"overlong",                       make("long", std::string(300, 'p'), 0600), nullptr,       "longer than"},
    };
    // clang-format on
    for (const Row& row : rows) {
        // Fresh strings for each row, so neither a password nor a complaint from the row before
        // can make a check pass.
        std::string password;
        std::string complaint;
        const bool ok = read_password_file(row.path, password, complaint);
        EXPECT_EQ(ok, row.password != nullptr) << row.legend << ": " << complaint;
        if (row.password != nullptr) {
            EXPECT_EQ(password, row.password) << row.legend;
        } else {
            // The reason is matched as a part of the line, which leaves the rest of the wording
            // free; the path is checked separately.
            EXPECT_NE(complaint.find(row.reason), std::string::npos) << row.legend << ": " << complaint;
            EXPECT_NE(complaint.find(row.path), std::string::npos) << row.legend << ": names the file";
            // On refusal no part of the password may be handed out. For the overlong file this
            // rules out a password cut to the limit, which would only fail later as a refused
            // login.
            EXPECT_TRUE(password.empty()) << row.legend;
        }
    }
}

// The common starting point of the payload tests, with every optional value known except the last
// lamp. The literal payloads and the lists of changed keys below depend on these values, so a
// change here has to be carried over to them.
SlotState sample()
{
    SlotState s;
    s.slot = 2;
    s.changedMs = 1797495302117;  // 2026-12-17T08:15:02.117Z
    s.facility = "Press 3";
    s.assigned = true;
    // Begins with a zero digit, so the payload shows whether the id is padded to eight places.
    s.id = 0x0412A003;
    s.monitored = true;
    s.condition = 4;
    s.name = "Fault";
    s.colour = "#FF3000";
    // One lamp for each published state, on, off, slow and fast, and one value outside 0..3 that
    // must become null.
    s.lamps = {1, 0, 2, 3, 99};
    s.signal = 3;
    s.battery = 2;
    // Only a negative strength counts as known; 0 and 255 are both published as null.
    s.dbm = -58;
    return s;
}

// Compares raw text, so key order, spacing and number format are fixed along with the values. An
// event is the state's payload with the list of changed keys added at the end.
TEST(Payload, StateAndEventKeyForKey)
{
    EXPECT_EQ(format_state(sample(), 41),
              R"({"ts":"2026-12-17T08:15:02.117Z","seq":41,"slot":2,"facility":"Press 3","id":"0412A003",)"
              R"("monitored":true,"condition":4,"name":"Fault","colour":"#FF3000",)"
              R"("lamps":["on","off","slow","fast",null],"signal":3,"battery":2,"dbm":-58})");
    EXPECT_EQ(format_event(sample(), 42, {"condition", "lamps"}),
              R"({"ts":"2026-12-17T08:15:02.117Z","seq":42,"slot":2,"facility":"Press 3","id":"0412A003",)"
              R"("monitored":true,"condition":4,"name":"Fault","colour":"#FF3000",)"
              R"("lamps":["on","off","slow","fast",null],"signal":3,"battery":2,"dbm":-58,)"
              R"("changed":["condition","lamps"]})");
}

TEST(Payload, UnknownValuesAreNull)
{
    struct Row {
        const char* legend;
        // A plain function pointer is enough, since the lambdas in the table capture nothing and
        // convert to it.
        void (*change)(SlotState&);
        const char* key;
        // A nullptr in the table becomes JSON null, which differs from the number 0. That is what
        // separates an unknown battery from a level of 0.
        json value;
    };
    // clang-format off
    const Row rows[] = {
        {"unassigned: no id",            [](SlotState& s) { s.assigned = false; },  "id",      nullptr},
        {"battery 99 unknown",           [](SlotState& s) { s.battery = 99; },      "battery", nullptr},
        {"battery 0 is a level",         [](SlotState& s) { s.battery = 0; },       "battery", 0},
        {"dbm 255 unknown",              [](SlotState& s) { s.dbm = 255; },         "dbm",     nullptr},
        {"id keeps its leading zeros",   [](SlotState& s) { s.id = 0x1F; },         "id",      "0000001F"},
        {"id above 2^31 stays unsigned", [](SlotState& s) { s.id = 0xFFFFFFFE; },   "id",      "FFFFFFFE"},
        {"condition 100: all off",       [](SlotState& s) { s.condition = 100; },   "condition", 100},
        {"a broken UTF-8 name is replaced, not refused",
                                         [](SlotState& s) { s.facility = "Pr\xFF" "ss"; }, "facility", "Pr\xEF\xBF\xBDss"},
        {"quotes and control characters escaped",
                                         [](SlotState& s) { s.name = "a\"b\n"; },   "name",    "a\"b\n"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SlotState s = sample();
        row.change(s);
        // Parsing the text back checks the escaping as well: a raw quote or line feed left in a
        // name would make the parse throw.
        const json j = json::parse(format_state(s, 1));
        // On a const document, operator[] needs the key to be there. An unknown value must
        // therefore be written as null, not left out.
        EXPECT_EQ(j[row.key], row.value) << row.legend;
    }
}

// Each row changes a copy of the sample and expects the names of the differing keys as they are
// published, not of the fields. Clearing assigned, for example, is reported as "id", because the
// id then turns to null. changedMs alone is not reported, though it alters "ts".
TEST(Payload, ChangedKeysInPayloadOrder)
{
    struct Row {
        const char* legend;
        void (*change)(SlotState&);
        std::vector<std::string> keys;
    };
    // clang-format off
    const Row rows[] = {
        {"only the time: nothing changed",  [](SlotState& s) { s.changedMs += 5000; },                   {}},
        {"one lamp",                        [](SlotState& s) { s.lamps[4] = 0; },                        {"lamps"}},
        {"condition, name and colour",      [](SlotState& s) { s.condition = 1; s.name = "Run"; s.colour = "#00E000"; },
                                                                                                         {"condition", "name", "colour"}},
        {"unknown battery is a change",     [](SlotState& s) { s.battery = 99; },                        {"battery"}},
        {"assignment",                      [](SlotState& s) { s.assigned = false; s.monitored = false; }, {"id", "monitored"}},
        {"signal strength",                 [](SlotState& s) { s.dbm = -70; },                           {"dbm"}},
        {"facility",                        [](SlotState& s) { s.facility = "Lathe"; },                  {"facility"}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SlotState after = sample();
        row.change(after);
        // The keys must come in payload order, so condition, name and colour are expected in that
        // order.
        EXPECT_EQ(changed_keys(sample(), after), row.keys) << row.legend;
    }
    // Two values that are both published as null are no change.
    const Row unknown[] = {
        {"battery", [](SlotState& s) { s.battery = 77; }, {}},
        {"lamp", [](SlotState& s) { s.lamps[0] = 7; }, {}},
        {"signal strength", [](SlotState& s) { s.dbm = 0; }, {}},
        {"id of no assigned transmitter", [](SlotState& s) { s.id = 0x0412A0FFu; }, {}},
    };
    // These rows need a base of their own, because the sample's battery, first lamp, strength and
    // id are known values and changing them would be a real change.
    for (const Row& row : unknown) {
        SlotState a = sample();
        a.battery = 99;
        a.lamps[0] = 99;
        a.dbm = 255;
        a.assigned = false;
        SlotState b = a;
        // Now a and b differ in the stored number but not in the payload: battery 99 against 77,
        // say, gives null on both sides. A comparison of the raw fields would send an event in
        // which nothing has changed.
        row.change(b);
        EXPECT_TRUE(changed_keys(a, b).empty()) << "both unknown: " << row.legend;
    }
}

// The payload as a JSON document of nlohmann's makes it, key by key: the
// writer must give the same bytes for every text, escaped or replaced.
std::string reference_payload(const SlotState& s, uint64_t seq, const std::vector<std::string>* changed)
{
    using ordered = nlohmann::ordered_json;
    // Indexed by the lamp value, so the order matters: 0 is off, 1 on, 2 slow, 3 fast.
    const char* const names[4] = {"off", "on", "slow", "fast"};
    // Levels 0..3 are published as numbers, anything else as null. Both branches are made JSON
    // values because the conditional operator needs a common type.
    auto level = [](int32_t v) { return v >= 0 && v <= 3 ? ordered(v) : ordered(nullptr); };
    ordered lamps = ordered::array();
    for (int32_t v : s.lamps)
        lamps.push_back(v >= 0 && v <= 3 ? ordered(names[v]) : ordered(nullptr));
    char id[16];
    // Eight upper-case hex digits with leading zeros: 0x1F gives "0000001F". With the terminator
    // that takes 9 of the 16 bytes.
    std::snprintf(id, sizeof id, "%08X", s.id);
    // An ordered object keeps its keys as they are inserted, so the sequence of the assignments
    // below is the expected key order. The plain json type would sort them by name.
    ordered j = ordered::object();
    // Uses the function under test itself, so a wrong time would not be noticed here; the time
    // tests below check it against gmtime.
    j["ts"] = format_utc_ms(s.changedMs);
    j["seq"] = seq;
    j["slot"] = s.slot;
    j["facility"] = s.facility;
    j["id"] = s.assigned ? ordered(id) : ordered(nullptr);
    j["monitored"] = s.monitored;
    j["condition"] = s.condition;
    j["name"] = s.name;
    j["colour"] = s.colour;
    j["lamps"] = lamps;
    j["signal"] = s.signal;
    j["battery"] = level(s.battery);
    j["dbm"] = s.dbm < 0 ? ordered(s.dbm) : ordered(nullptr);
    // A null pointer stands for a state payload without the key. An empty list is something else
    // and gives "changed":[].
    if (changed != nullptr)
        j["changed"] = *changed;
    // The indent of -1 gives one line without blanks, and false leaves valid UTF-8 as it is. The
    // replace handler puts U+FFFD for invalid bytes, where the default handler would throw.
    return j.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// Runs the writer against reference_payload for texts that are easy to get wrong: escapes, a NUL
// within the string, and UTF-8 that is broken at the end or in the middle. The strings with a NUL
// are built with an explicit length, as they would otherwise end at it.
TEST(Payload, WrittenAsTheJsonLibraryWouldForAnyText)
{
    struct Row {
        const char* legend;
        void (*change)(SlotState&);
    };
    // clang-format off
    const Row rows[] = {
        {"the usual texts",                        [](SlotState&) {}},
        {"a quote and a backslash",                [](SlotState& s) { s.facility = "Press \"3\" \\ left"; }},
        {"control characters, short and \\u",      [](SlotState& s) { s.name = std::string("a\b\f\n\r\tb\x01\x1F", 10); }},
        {"a NUL inside",                           [](SlotState& s) { s.name = std::string("a\0b", 3); }},
        {"DEL",                                    [](SlotState& s) { s.colour = "#\x7F"; }},
        {"valid UTF-8 kept as it is",              [](SlotState& s) { s.facility = "Pr\xC3\xBC" "fstand \xE2\x82\xAC \xF0\x9F\x94\xA7"; }},
        {"an invalid byte replaced",               [](SlotState& s) { s.facility = "Pr\xFF" "ss"; }},
        {"a sequence cut short, at the end",       [](SlotState& s) { s.name = "ab\xE2\x82"; }},
        {"a sequence cut short, inside",           [](SlotState& s) { s.name = "a\xE2\x82z\xC3"; }},
        {"an overlong encoding",                   [](SlotState& s) { s.colour = "\xC0\xAF"; }},
        {"empty texts",                            [](SlotState& s) { s.facility.clear(); s.name.clear(); s.colour.clear(); }},
        {"unknown and out-of-range values",        [](SlotState& s) { s.assigned = false; s.battery = -1; s.dbm = 0; s.lamps = {-1, 4, 99, 3, 0}; }},
        {"the extremes of each number",            [](SlotState& s) { s.slot = INT32_MIN; s.condition = INT32_MAX; s.signal = -7; s.battery = 3; s.dbm = INT32_MIN; s.id = 0xFFFFFFFF; }},
        {"a time before 1970",                     [](SlotState& s) { s.changedMs = -1; }},
        {"not monitored",                          [](SlotState& s) { s.monitored = false; s.battery = 0; s.dbm = -1; }},
    };
    // clang-format on
    const std::vector<std::vector<std::string>> changes = {
        {}, {"condition", "lamps"}, {"a\"b", "c\\d", std::string("\x01\xFF", 2)}};
    for (const Row& row : rows) {
        SlotState s = sample();
        row.change(s);
        // The largest value, 18446744073709551615, has 20 digits and would come out wrong if the
        // number passed through a signed type.
        for (const uint64_t seq : {uint64_t{0}, uint64_t{41}, UINT64_MAX}) {
            EXPECT_EQ(format_state(s, seq), reference_payload(s, seq, nullptr)) << row.legend;
            for (const auto& changed : changes)
                EXPECT_EQ(format_event(s, seq, changed), reference_payload(s, seq, &changed)) << row.legend;
        }
    }
}

// The time of a payload as gmtime and a print make it: leap days, the ends of
// years and centuries, before 1970, and a moment of nearly every day of 400
// years, at a later hour each day.
TEST(Payload, TimesAsGmtimeGivesThem)
{
    // Splits the milliseconds into whole seconds and a rest, lets gmtime_r work out the date in
    // UTC, and prints both.
    auto reference = [](int64_t ms) {
        int64_t seconds = ms / 1000;
        int64_t milli = ms % 1000;
        // Division in C++ rounds toward zero, so before 1970 the rest is negative. For -1 it gives
        // 0 seconds and -1 ms; the correction makes that second -1 and 999 ms, which is
        // 1969-12-31T23:59:59.999Z.
        if (milli < 0) {
            milli += 1000;
            seconds -= 1;
        }
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[48];
        // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(milli));
        return std::string(text);
    };
    // clang-format off
    const int64_t moments[] = {
        0, -1, -999, -1000, -1001, -86400000, -86400001,
        951782400000,            // 2000-02-29
        951868799999,            // its last millisecond
        4107542400000,           // 2100-03-01, after a February without a leap day
        -2208988800000,          // 1900-01-01
        -62167219200000,         // 0000-01-01
        -62167219200001,         // a year before it: beyond four digits
        253402300799999,         // 9999-12-31T23:59:59.999
        253402300800000,         // 10000-01-01
    };
    // clang-format on
    for (const int64_t ms : moments)
        EXPECT_EQ(format_utc_ms(ms), reference(ms)) << ms;
    // One step is 87451013 ms: a day, 17 minutes 30 seconds and 1013 ms. The hour, second and
    // millisecond thus drift as the dates go by, and a day is skipped about every 82 steps. That
    // makes some 144,000 moments from 1900 on, and ASSERT stops at the first wrong one instead of
    // reporting each.
    for (int64_t ms = -2208988800000; ms < 10414396800000; ms += 86400000LL + 3600000LL * 7 / 24 + 1013)
        ASSERT_EQ(format_utc_ms(ms), reference(ms)) << ms;
}

// Fixed texts worked out beforehand, so these checks do not rest on gmtime or on the reference
// above.
TEST(Payload, TimesAndStatus)
{
    EXPECT_EQ(format_utc_ms(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_utc_ms(1797495302117), "2026-12-17T08:15:02.117Z");
    EXPECT_EQ(format_utc_ms(4102444799999), "2099-12-31T23:59:59.999Z");  // beyond 2038 on 32 bits
    // The first time is the moment of the status and the later one the start, here 302117 ms or 5
    // minutes 2.117 seconds earlier, which gives 08:10:00.000. The last number is published as
    // "seq_start", and "online" is true without an argument for it.
    EXPECT_EQ(format_status(1797495302117, "1.40", "0412A0FF 2.11.1.0", 3, 1, 1797495000000, 4711),
              R"({"online":true,"ts":"2026-12-17T08:15:02.117Z","version":"1.40","dongle":"0412A0FF 2.11.1.0",)"
              R"("queued":3,"dropped":1,"started":"2026-12-17T08:10:00.000Z","seq_start":4711})");
}

}  // namespace
