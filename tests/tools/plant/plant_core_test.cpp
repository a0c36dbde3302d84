// tidewarden-plant's pure parts: the controllers' messages, the sequence
// bookkeeping, the configuration, the users file and the query parameters.
#include <crypt.h>
#include <gtest/gtest.h>

#include "tools/plant/plant.h"

namespace {

using namespace plant;

// The base payload that the message tests vary. Each key holds a valid value, and one lamp is
// null. No text value contains a comma or bracket, which with() relies on, and "changed" stands
// last, so GoodEventWhole can cut it off the end.
const std::string kGood =
    R"({"ts":"2026-12-17T08:15:02.117Z","seq":4711,"slot":1,"facility":"Lathe 2","id":"0412A002","monitored":true,)"
    R"("condition":2,"name":"Running","colour":"#00E000","lamps":["off","off","on","slow",null],"signal":3,)"
    R"("battery":3,"dbm":-60,"changed":["condition","name","colour","lamps"]})";

// Works on the text, not on parsed JSON, so a result may be invalid on purpose. The key must occur
// in kGood, since a failed search is not handled. The value is raw JSON: a text needs its own
// quotes, as in "\"1\"".
std::string with(const std::string& key, const std::string& value)
{
    // The good payload with one key's value replaced (or the key dropped with value "").
    std::string p = kGood;
    // The colon is part of the search, so the word "condition" inside the "changed" list cannot
    // match, only the key itself.
    std::size_t at = p.find("\"" + key + "\":");
    // The 3 counts the two quotes and the colon: for slot, 4 + 3 = 7 characters are passed and
    // start lies on the 1.
    std::size_t start = at + key.size() + 3;
    // Depth keeps the commas inside a list from ending the value. For lamps the opening bracket
    // raises it to 1, the four commas are passed, the closing bracket brings it back to 0 and the
    // next comma ends the scan.
    std::size_t depth = 0, end = start;
    for (; end < p.size(); ++end) {
        char c = p[end];
        if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}') {
            // A closing bracket at depth 0 belongs to the payload itself and ends the last key's
            // value. Testing before the decrement also keeps the unsigned depth from wrapping.
            if (depth == 0)
                break;
            --depth;
        } else if (c == ',' && depth == 0)
            break;
    }
    // The comma after the value goes too, so the neighbouring keys stay properly separated. This
    // suits a key that has another one behind it.
    if (value.empty())
        return p.erase(at, end - at + (p[end] == ',' ? 1 : 0));
    return p.replace(start, end - start, value);
}

TEST(PlantMessage, GoodEventWhole)
{
    // One reason text serves all calls in this test; it is printed only where a parse is refused.
    std::string why;
    auto m = parse_slot_message(kGood, why);
    ASSERT_TRUE(m) << why;
    EXPECT_EQ(m->seq, 4711u);
    // Milliseconds since 1970 in UTC: 20804 days and 29702 seconds give 1797495302 s, and the
    // fraction .117 supplies the last three digits.
    EXPECT_EQ(m->tsMs, INT64_C(1797495302117));
    EXPECT_EQ(m->slot, 1);
    EXPECT_EQ(m->facility, "Lathe 2");
    EXPECT_EQ(m->id, "0412A002");
    EXPECT_EQ(m->condition, 2);
    EXPECT_EQ(m->colour, "#00E000");
    // The lamp codes are off 0, on 1 and slow 2; a null lamp becomes -1 and keeps its place in the
    // five.
    EXPECT_EQ(m->lamps, (std::array<int, 5>{0, 0, 1, 2, -1}));
    EXPECT_EQ(m->battery, 3);
    EXPECT_EQ(m->changed.size(), 4u);
    // Unknowns as published: no id, battery null; a state has no "changed".
    std::string state = with("id", "null");
    // Cuts from the comma before "changed" and closes the object again, which leaves valid JSON
    // only because that key is the last.
    state = state.substr(0, state.find(",\"changed\"")) + "}";
    auto s = parse_slot_message(state, why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->id, "");
    EXPECT_TRUE(s->changed.empty());
    // -1 marks the unknown battery, so it stays distinct from a real level of 0.
    EXPECT_EQ(parse_slot_message(with("battery", "null"), why)->battery, -1);
    // A slot not yet heard from: its signal register's 99, as the controller publishes it after a start.
    auto fresh = parse_slot_message(with("signal", "99"), why);
    ASSERT_TRUE(fresh) << why;
    EXPECT_EQ(fresh->signal, 99);
}

// Each bad message is refused with a reason, never half taken.
TEST(PlantMessage, BadMessagesTable)
{
    struct Case {
        std::string payload;
        const char* reason;
    };
    // Reasons are compared in full, so a changed wording must be changed here too. An absent key
    // and one of the wrong type share a reason, while a whole number beyond its limits has its
    // own. The payload of 64 KiB and one byte is all blanks: it would also fail as JSON, so its
    // row shows that the size is tested first.
    const Case cases[] = {
        {"not json", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {"", "not JSON"},
        {std::string(64 * 1024 + 1, ' '), "payload over 64 KiB"},
        {with("slot", "16"), "\"slot\" out of range"},
        {with("slot", "-1"), "\"slot\" out of range"},
        {with("slot", "\"1\""), "\"slot\" missing or not a whole number"},
        {with("slot", "1.5"), "\"slot\" missing or not a whole number"},
        {with("seq", "-3"), "\"seq\" missing or not a whole number 0 or above"},
        {with("seq", ""), "\"seq\" missing or not a whole number 0 or above"},
        {with("ts", "\"yesterday\""), "\"ts\" not a UTC time"},
        {with("ts", "\"2026-13-17T08:15:02.117Z\""), "\"ts\" not a UTC time"},
        {with("condition", "256"), "\"condition\" out of range"},
        {with("facility", "7"), "\"facility\" missing or not a text"},
        {with("monitored", "1"), "\"monitored\" missing or not true/false"},
        {with("lamps", "[\"off\",\"off\",\"on\",\"slow\"]"), "\"lamps\" not five lamps"},
        {with("lamps", "[\"off\",\"off\",\"on\",\"slow\",\"dim\"]"), "a lamp not off, on, slow or fast"},
        {with("lamps", "[\"off\",\"off\",\"on\",\"slow\",2]"), "a lamp not a text"},
        {with("id", "\"0412A0\""), "\"id\" not 8 hex digits"},
        {with("signal", "4"), "\"signal\" out of range"},
        {with("signal", "98"), "\"signal\" out of range"},
        {with("signal", "100"), "\"signal\" out of range"},
        {with("battery", "\"full\""), "\"battery\" missing or not a whole number"},
        {with("changed", "\"condition\""), "\"changed\" not a list of keys"},
    };
    for (const Case& c : cases) {
        std::string why;
        // Only the first 80 characters go into a failure message, which keeps the oversized
        // payload out of the output.
        EXPECT_FALSE(parse_slot_message(c.payload, why)) << c.payload.substr(0, 80);
        EXPECT_EQ(why, c.reason) << c.payload.substr(0, 80);
    }
}

// The prefix is passed apart from the topic and must match whole levels: tw/plantx is refused
// although it begins with the same letters.
TEST(PlantMessage, Topics)
{
    struct Case {
        const char* topic;
        bool ok;
        Topic kind;
        const char* controller;
        int slot;
    };
    // A status topic has no slot level and yields -1. In the refused rows the kind, controller and
    // slot are fillers that are not compared. Slot 03 is refused although 3 is in range, so a slot
    // has just one spelling.
    const Case cases[] = {
        {"tw/plant/hall1/3/state", true, Topic::State, "hall1", 3},
        {"tw/plant/hall1/15/event", true, Topic::Event, "hall1", 15},
        {"tw/plant/hall1/status", true, Topic::Status, "hall1", -1},
        {"tw/plant/hall1/16/state", false, Topic::State, "", 0},
        {"tw/plant/hall1/03/state", false, Topic::State, "", 0},
        {"tw/plant/hall1/x/state", false, Topic::State, "", 0},
        {"tw/plant//3/state", false, Topic::State, "", 0},
        {"tw/plant/hall 1/3/state", false, Topic::State, "", 0},
        {"tw/plant/hall1/3/other", false, Topic::State, "", 0},
        {"tw/plantx/hall1/3/state", false, Topic::State, "", 0},
        {"tw/plant/a/b/3/state", false, Topic::State, "", 0},
    };
    for (const Case& c : cases) {
        std::string why;
        auto t = parse_topic("tw/plant", c.topic, why);
        // Stops the test on a mismatch, so past the next check t is known to hold a topic that was
        // meant to be accepted.
        ASSERT_EQ(static_cast<bool>(t), c.ok) << c.topic << ": " << why;
        if (!t)
            continue;
        EXPECT_EQ(t->kind, c.kind) << c.topic;
        EXPECT_EQ(t->controller, c.controller) << c.topic;
        EXPECT_EQ(t->slot, c.slot) << c.topic;
    }
}

TEST(PlantMessage, Status)
{
    std::string why;
    auto s = parse_status_message(
        R"({"online":true,"ts":"2026-12-17T08:15:03.000Z","version":"1.40","dongle":"x","queued":0,"dropped":0,)"
        R"("started":"2026-12-17T08:15:02.117Z","seq_start":20001})",
        why);
    ASSERT_TRUE(s) << why;
    EXPECT_TRUE(s->online);
    EXPECT_EQ(s->seqStart, 20001);
    EXPECT_EQ(s->started, "2026-12-17T08:15:02.117Z");
    // "online" alone is enough for a valid status; the other keys may be left out, and seqStart is
    // then -1.
    auto will = parse_status_message(R"({"online":false})", why);
    ASSERT_TRUE(will);
    EXPECT_FALSE(will->online);
    EXPECT_EQ(will->seqStart, -1);
    EXPECT_FALSE(parse_status_message(R"({"online":"yes"})", why));
    // -1 is refused as a sent value, so in a result it can only mean that the key was absent.
    EXPECT_FALSE(parse_status_message(R"({"online":true,"seq_start":-1})", why));
    EXPECT_FALSE(parse_status_message(R"({"online":true,"started":"soon"})", why));
}

// A jump past the last seq is a gap; a late event closes its place; a gap
// that ends right before the status's seq_start is a restart.
TEST(PlantSeq, GapsLossesAndRestarts)
{
    SeqBook b;
    // The first number taken sets the starting point: nothing before 10 counts as missing. The
    // result of take() tells whether the list of gaps changed.
    EXPECT_FALSE(b.take(10, 1));
    EXPECT_FALSE(b.take(11, 2));
    EXPECT_TRUE(b.take(15, 3));
    ASSERT_EQ(b.gaps.size(), 1u);
    EXPECT_EQ(b.gaps[0].kind, "loss");
    EXPECT_EQ(b.gaps[0].fromSeq, 12);
    EXPECT_EQ(b.gaps[0].toSeq, 14);
    // 13 lies inside 12..14, so the gap becomes 12..12 and 14..14; the two takes after it remove
    // one each.
    EXPECT_TRUE(b.take(13, 4));  // late: splits the gap
    ASSERT_EQ(b.gaps.size(), 2u);
    EXPECT_EQ(b.gaps[0].toSeq, 12);
    EXPECT_EQ(b.gaps[1].fromSeq, 14);
    EXPECT_TRUE(b.take(12, 5));
    EXPECT_TRUE(b.take(14, 6));
    EXPECT_TRUE(b.gaps.empty());
    // 14 is neither beyond the highest number, 15, nor in an open gap any more.
    EXPECT_FALSE(b.take(14, 7));  // a duplicate changes nothing
    // Restart: the status comes first, or after the first event of the new run.
    b.restart_at(10016);
    // The jump from 15 leaves the gap 16..10015. It ends right before the announced 10016, so it
    // is entered as a restart at once.
    EXPECT_TRUE(b.take(10016, 8));
    ASSERT_EQ(b.gaps.size(), 1u);
    EXPECT_EQ(b.gaps[0].kind, "restart");
    // No start at 20020 has been announced yet, so 10017..20019 is first booked as a loss. The
    // restart_at() that follows changes the kind of that same gap and leaves its range as it was.
    EXPECT_TRUE(b.take(20020, 9));
    EXPECT_EQ(b.gaps.back().kind, "loss");
    EXPECT_TRUE(b.restart_at(20020));
    EXPECT_EQ(b.gaps.back().kind, "restart");
    EXPECT_EQ(b.gaps.back().fromSeq, 10017);
}

TEST(PlantConfig, KeysDefaultsAndComplaints)
{
    // Each key appears once with a valid value, most of them different from the defaults tested
    // below, so a key that was ignored would show.
    PlantConfig c = parse_plant_config(
        "# plant\n"
        "host broker.plant.local\n"
        "port 8883\n"
        "cafile /etc/ca.crt\n"
        "topic_prefix tw/plant\n"
        "listen 0.0.0.0:8443\n"
        "certfile /etc/p.crt\n"
        "keyfile /etc/p.key\n"
        "users_file /etc/p.users\n"
        "keep_days 30\n"
        "planned 4,6\n"
        "shift 06:00,14:00,22:00\n"
        "client_id board-1\n");
    // complaints[0] is evaluated only when the check fails, and then the list has an entry.
    EXPECT_TRUE(c.complaints.empty()) << c.complaints[0];
    const PlantSettings& s = c.settings;
    EXPECT_EQ(s.broker.host, "broker.plant.local");
    EXPECT_EQ(s.broker.port, 8883);
    EXPECT_EQ(s.broker.topicPrefix, "tw/plant");
    EXPECT_EQ(s.listenHost, "0.0.0.0");
    EXPECT_EQ(s.listenPort, 8443);
    EXPECT_EQ(s.keepDays, 30);
    EXPECT_EQ(s.classes.planned, (std::vector<int>{4, 6}));
    // Shift starts are kept as minutes after midnight: 06:00 is 360, 14:00 is 840 and 22:00 is
    // 1320.
    EXPECT_EQ(s.shiftMinutes, (std::vector<int>{360, 840, 1320}));
    EXPECT_EQ(s.clientId, "board-1");

    // An empty text is a valid configuration and leaves each setting at its default.
    PlantSettings d = parse_plant_config("").settings;
    EXPECT_EQ(d.listenHost, "127.0.0.1");
    EXPECT_EQ(d.listenPort, 8080);
    EXPECT_EQ(d.keepDays, 400);
    EXPECT_EQ(d.clientId, "tidewarden-plant");
    EXPECT_EQ(d.broker.topicPrefix, "tidewarden");

    // Bad lines are named with their numbers, broker lines by the same parser as mqtt.conf.
    PlantConfig bad = parse_plant_config(
        "port 0\nlisten nowhere\nrunning 99\nplanned 4\nunplanned 4\n"
        "controller x\ntopic_prefix a/+\nkeep_days 0\n");
    std::vector<std::string> want = {"line 1: port: not a number 1..65535",
                                     "line 2: listen: not HOST:PORT",
                                     "line 3: running: 99 is a silent transmitter and always counts as no data",
                                     "line 6: unknown key 'controller'",
                                     "line 7: topic_prefix: levels must not be empty nor contain '+', '#' or blanks",
                                     "line 8: keep_days: not a number of days 1..36600",
                                     "condition 4 is given more than one class"};
    EXPECT_EQ(bad.complaints, want);
    EXPECT_TRUE(is_loopback("127.0.0.1"));
    EXPECT_TRUE(is_loopback("::1"));
    EXPECT_FALSE(is_loopback("0.0.0.0"));
    EXPECT_FALSE(is_loopback("192.168.1.5"));
}

TEST(PlantUsers, CryptHashesChecked)
{
    // crypt_r needs its work area zeroed before the first call, which the braces do. Its result
    // points into that area, so it is copied into a string.
    crypt_data data{};
    std::string hash = crypt_r("s3cret", "$6$abcdefgh$", &data);
    std::vector<std::string> complaints;
    Users u = parse_users("# users\nmanager:" + hash + "\nclear secret\nnohash\n", complaints);
    EXPECT_EQ(u.hashes.size(), 1u);
    EXPECT_EQ(complaints, (std::vector<std::string>{"line 3: not a user and a crypt(3) hash",
                                                    "line 4: not a user and a crypt(3) hash"}));
    EXPECT_TRUE(check_user(u, "manager", "s3cret"));
    // A trailing blank belongs to the password and is not trimmed away.
    EXPECT_FALSE(check_user(u, "manager", "s3cret "));
    EXPECT_FALSE(check_user(u, "manager", ""));
    EXPECT_FALSE(check_user(u, "clear", "secret"));
    EXPECT_FALSE(check_user(u, "nobody", "s3cret"));
}

TEST(PlantQuery, ParametersTable)
{
    struct Case {
        // A multimap, because a parameter may arrive twice and parse_query has to see both to
        // refuse them.
        std::multimap<std::string, std::string> params;
        const char* why;  // "" accepted
    };
    // Unknown names such as nocache are passed over. Dates are checked against the calendar, so 30
    // February fails although its form is right. The row from 2000-01-01 to 2026-12-07 spans 9837
    // days, well over the 3660 allowed. The slot of twenty nines does not fit in 64 bits and gets
    // the ordinary range message.
    const Case cases[] = {
        {{{"from", "2026-12-01"}, {"to", "2026-12-07"}, {"shift", "06:00,14:00"}}, ""},
        {{{"controller", "hall1"}, {"slot", "15"}, {"limit", "1000"}, {"before_seq", "42"}}, ""},
        {{{"nocache", "123"}}, ""},
        {{{"from", "2026-02-30"}}, "'from' is not a day YYYY-MM-DD"},
        {{{"to", "20261201"}}, "'to' is not a day YYYY-MM-DD"},
        {{{"date", ""}}, "'date' is not a day YYYY-MM-DD"},
        {{{"from", "2026-12-08"}, {"to", "2026-12-07"}}, "'from' lies after 'to'"},
        {{{"from", "2000-01-01"}, {"to", "2026-12-07"}}, "a period of more than 3660 days"},
        {{{"shift", "14:00,06:00"}}, "'shift' is not rising HH:MM times such as 06:00,14:00,22:00"},
        {{{"slot", "16"}}, "'slot' is not a slot 0..15"},
        {{{"slot", "-1"}}, "'slot' is not a slot 0..15"},
        {{{"slot", "99999999999999999999"}}, "'slot' is not a slot 0..15"},
        {{{"limit", "0"}}, "'limit' is not a number 1..1000"},
        {{{"before_seq", "x"}}, "'before_seq' is not a sequence number"},
        {{{"controller", "a/b"}}, "'controller' is not a controller's name"},
        {{{"controller", "a b"}}, "'controller' is not a controller's name"},
        {{{"slot", "1"}, {"slot", "2"}}, "'slot' given more than once"},
    };
    for (const Case& c : cases) {
        // A fresh query and reason for each row, so nothing is carried over from the one before.
        Query q;
        std::string why;
        bool ok = parse_query(c.params, q, why);
        EXPECT_EQ(ok, std::string(c.why).empty()) << why;
        // For accepted rows this also demands that the reason stays empty.
        EXPECT_EQ(why, c.why);
    }
    Query q;
    std::string why;
    // Must hold before the fields are read, since q.from is dereferenced below. No limit is given,
    // so the default of 100 shows.
    ASSERT_TRUE(parse_query({{"controller", "hall1"}, {"slot", "3"}, {"from", "2026-12-01"}}, q, why));
    EXPECT_EQ(q.controller, "hall1");
    EXPECT_EQ(q.slot, 3);
    EXPECT_EQ(q.limit, 100);
    EXPECT_EQ(*q.from, (report::Date{2026, 12, 1}));
}

}  // namespace
