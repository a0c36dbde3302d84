// The HTTP side, by cpp-httplib: the pages built into the program, the JSON
// API, the live stream (Server-Sent Events), the CSV, sign-in and HTTPS.
// Everything here only reads: nothing on the page or the API reaches a controller.
#include "tools/plant/plant.h"

#include <atomic>
#include <chrono>
#include <set>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <syslog.h>

#include "tools/report/report.h"

namespace plant {
namespace {

using json = nlohmann::ordered_json;

// Counted from the last ping and not from the last event, so a busy stream carries pings too.
constexpr int kPingSeconds = 15;
// A stream keeps its thread for as long as the page stays open, so with 64 pages open further
// requests wait until one of them closes.
constexpr std::size_t kThreads = 64;  // each open page holds one for its stream

// Wall clock time, as the times of the events are, so that the two can be compared.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A time of 0 stands for "not known" and becomes null instead of a date in 1970.
json iso_or_null(int64_t ms)
{
    return ms != 0 ? json(format_utc_ms(ms)) : json(nullptr);
}

// The place in the array says which lamp it is, so a state without a text becomes null and is not
// left out.
json lamps_json(const std::array<int, 5>& lamps)
{
    json a = json::array();
    for (int l : lamps) {
        const char* t = lamp_text(l);
        a.push_back(t != nullptr ? json(t) : json(nullptr));
    }
    return a;
}

// Whether a machine is online is a matter of its controller and not held in its own state, so the
// caller looks it up and passes it in. A negative battery or an empty id becomes null.
json machine_json(const MachineState& m, bool online)
{
    json j;
    j["controller"] = m.controller;
    j["slot"] = m.slot;
    j["facility"] = m.facility;
    j["condition"] = m.condition;
    j["name"] = m.name;
    j["colour"] = m.colour;
    j["lamps"] = lamps_json(m.lamps);
    j["signal"] = m.signal;
    j["battery"] = m.battery >= 0 ? json(m.battery) : json(nullptr);
    j["since"] = iso_or_null(m.sinceMs);
    j["online"] = online;
    j["silent"] = is_silent(m);
    j["silent_since"] = is_silent(m) ? iso_or_null(m.silentSinceMs) : json(nullptr);
    j["monitored"] = m.monitored;
    j["id"] = m.id.empty() ? json(nullptr) : json(m.id);
    return j;
}

json controller_json(const ControllerState& c)
{
    json j;
    j["controller"] = c.controller;
    j["online"] = c.online;
    j["since"] = iso_or_null(c.sinceMs);
    j["started"] = c.started.empty() ? json(nullptr) : json(c.started);
    j["seq_start"] = c.seqStart >= 0 ? json(c.seqStart) : json(nullptr);
    j["last_seq"] = c.lastSeq >= 0 ? json(c.lastSeq) : json(nullptr);
    json gaps = json::array();
    for (const Gap& g : c.gaps)
        gaps.push_back(
            json{{"kind", g.kind}, {"from_seq", g.fromSeq}, {"to_seq", g.toSeq}, {"ts", format_utc_ms(g.tsMs)}});
    j["gaps"] = gaps;
    j["bad_messages"] = c.badMessages;
    return j;
}

// Adds the figures to an object the caller has begun; the keys keep their order, so the caller's
// own come first. The report functions return a negative number where there is no value, which
// becomes null here. Availability comes in tenths: 873 is sent as 87.3.
void figures_into(json& j, const report::Figures& f)
{
    int a = report::availability_tenths(f);
    int64_t mttr = report::mttr_seconds(f), mtbf = report::mtbf_seconds(f);
    j["running_s"] = f.running;
    j["planned_s"] = f.planned;
    j["unplanned_s"] = f.unplanned;
    j["nodata_s"] = f.nodata;
    j["availability"] = a >= 0 ? json(a / 10.0) : json(nullptr);
    j["stops"] = f.stops;
    j["mttr_s"] = mttr >= 0 ? json(mttr) : json(nullptr);
    j["mtbf_s"] = mtbf >= 0 ? json(mtbf) : json(nullptr);
}

// Text that is not valid UTF-8 gets replacement characters; by default the library would throw.
// The output has no line breaks, which the live stream relies on, as it puts each object on one
// "data:" line.
std::string dump(const json& j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A base64 text (of an Authorization header) decoded; nullopt when it is not base64.
std::optional<std::string> base64_decode(std::string_view in)
{
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++pad;
            continue;
        } else
            return std::nullopt;
        if (pad > 0)
            return std::nullopt;
        // Six bits come in per character and a byte goes out once eight are there. "TWE=": T and W
        // make 12 bits, giving 'M' with 4 left; E makes 10, giving 'a' with 2 left, which are
        // dropped. Old bits stay in acc above those still needed; the shift and the mask cut them
        // off.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace

// What the handlers share. They run on the server's threads and hold a pointer to this object, so
// it must outlive the server's run. bind() fills in https, signInRefused and users before the
// server listens; after that they are only read. Calls to the store are made under o.storeMutex,
// calls to the board alone are not.
struct Http::Impl {
    HttpOptions o;
    std::unique_ptr<httplib::Server> server;
    bool https = false;
    bool signInRefused = false;
    Users users;
    // Atomic because stop() sets it while the streams on other threads read it.
    std::atomic<bool> stopping{false};

    void say(int priority, const std::string& text)
    {
        if (o.log)
            o.log(priority, text);
    }

    // Fills in the whole answer; the handler has to return after it, or it would overwrite the
    // error.
    void error(httplib::Response& res, int status, const std::string& why)
    {
        res.status = status;
        res.set_content(dump(json{{"error", why}}), "application/json");
    }

    // On false the 400 is already written and the caller just returns.
    bool query(const httplib::Request& req, httplib::Response& res, Query& q)
    {
        std::string why;
        if (!parse_query(req.params, q, why)) {
            error(res, 400, why);
            return false;
        }
        return true;
    }

    std::map<std::string, bool> online_by_controller()
    {
        std::map<std::string, bool> on;
        for (const ControllerState& c : o.board->controllers())
            on[c.controller] = c.online;
        return on;
    }

    // The period of from..to (local days, to inclusive), the last 7 days by default.
    void period(const Query& q, report::Date& from, report::Date& to)
    {
        report::Date today = report::LocalClock::from_epoch(now_ms() / 1000).date;
        // Each end has its own default. With only "to" given, say 10 March, the period starts on 4
        // March: seven days, both ends counted. With only "from" given it runs up to today.
        to = q.to ? *q.to : today;
        from = q.from ? *q.from : report::add_days(to, -6);
    }

    FigureOptions figure_options(const Query& q)
    {
        // The haveShift flag decides, not whether the list is empty, so a request can override the
        // configured shifts with none.
        return FigureOptions{o.settings.classes, q.haveShift ? q.shiftMinutes : o.settings.shiftMinutes};
    }

    // Every machine's figures over the period a request asks for (the API's
    // and the CSV's); false when its query was refused (answered then).
    bool kpi_rows(const httplib::Request& req, httplib::Response& res, report::Date& from, report::Date& to,
                  std::vector<Kpi>& rows)
    {
        Query q;
        if (!query(req, res, q))
            return false;
        period(q, from, to);
        // Held for the whole calculation: plant_kpi may write missing day summaries in a
        // transaction on the same store.
        std::lock_guard<std::mutex> l(*o.storeMutex);
        rows = plant_kpi(*o.store, *o.board, figure_options(q), from, to, now_ms());
        return true;
    }

    void serve_page(const char* name, httplib::Response& res)
    {
        const std::string* p = page(name);
        if (p == nullptr) {
            res.status = 404;
            res.set_content("this page is not built into the program\n", "text/plain");
            return;
        }
        res.set_content(*p, "text/html; charset=utf-8");
    }

    // Runs before the routing of each request. Unhandled lets the request go on to its route,
    // Handled ends it with the answer written here. Without a users file there is no sign-in at
    // all.
    httplib::Server::HandlerResponse sign_in(const httplib::Request& req, httplib::Response& res)
    {
        if (o.settings.usersFile.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        // Comes before the header is looked at, and answers without WWW-Authenticate, so that a
        // browser does not ask for a password that would then cross the network in the clear.
        if (signInRefused) {
            error(res, 403, "sign-in refused: this service listens beyond loopback without HTTPS");
            return httplib::Server::HandlerResponse::Handled;
        }
        std::string auth = req.get_header_value("Authorization");
        if (auth.rfind("Basic ", 0) == 0) {
            auto pair = base64_decode(auth.substr(6));
            // Split at the first colon, so a password may contain colons itself: "ann:a:b" is user
            // "ann" with password "a:b". Text that is not base64 or has no colon leaves npos, and
            // the check below stops before it touches the pair.
            std::size_t colon = pair ? pair->find(':') : std::string::npos;
            bool ok = colon != std::string::npos && check_user(users, pair->substr(0, colon), pair->substr(colon + 1));
            // Overwrites the decoded password before its memory is released, and only after the
            // check has used it. A plain memset could be dropped by the compiler, since nothing
            // reads the text again.
            if (pair)
                explicit_bzero(pair->data(), pair->size());
            if (ok)
                return httplib::Server::HandlerResponse::Unhandled;
        }
        // A missing header, another scheme, a malformed text and a wrong password all end here
        // with the same answer. The WWW-Authenticate header is what makes a browser ask for name
        // and password.
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"tidewarden-plant\", charset=\"UTF-8\"");
        res.set_content(dump(json{{"error", "sign-in needed"}}), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    }

    void routes();
};

// Needs the server to exist, so bind() calls it after making one and before listening.
void Http::Impl::routes()
{
    httplib::Server& s = *server;
    s.Get("/", [this](const httplib::Request&, httplib::Response& res) { serve_page("board.html", res); });
    // The controller and slot in the path are not looked at here: the same page is served for
    // every machine.
    s.Get(R"(/machine/([^/]+)/(\d{1,2}))",
          [this](const httplib::Request&, httplib::Response& res) { serve_page("machine.html", res); });
    s.Get("/report", [this](const httplib::Request&, httplib::Response& res) { serve_page("report.html", res); });

    s.Get("/api/machines", [this](const httplib::Request&, httplib::Response& res) {
        auto on = online_by_controller();
        json a = json::array();
        // A controller missing from the map is added by the [] as false, so its machines show as
        // offline.
        for (const MachineState& m : o.board->machines())
            a.push_back(machine_json(m, on[m.controller]));
        res.set_content(dump(a), "application/json");
    });
    s.Get("/api/controllers", [this](const httplib::Request&, httplib::Response& res) {
        json a = json::array();
        for (const ControllerState& c : o.board->controllers())
            a.push_back(controller_json(c));
        res.set_content(dump(a), "application/json");
    });
    s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
        Query q;
        if (!query(req, res, q))
            return;
        report::LocalClock clock;
        int64_t from = q.from ? clock.day_start(*q.from) * 1000 : 0;
        // The end is the start of the day after "to", found by the calendar and not by adding 24
        // hours, so days of 23 or 25 hours come out right. Without dates the range is open on both
        // sides.
        int64_t to = q.to ? clock.day_start(report::add_days(*q.to, 1)) * 1000 : INT64_MAX;
        std::vector<StoredEvent> events;
        {
            // Only the reading needs the store; the JSON is built after the lock is released.
            std::lock_guard<std::mutex> l(*o.storeMutex);
            events = o.store->events(q.controller, q.slot, from, to, q.beforeSeq, q.limit);
        }
        json a = json::array();
        for (const StoredEvent& e : events)
            a.push_back(json{{"controller", e.controller},
                             {"slot", e.slot},
                             {"seq", e.seq},
                             {"ts", format_utc_ms(e.tsMs)},
                             {"condition", e.condition},
                             {"name", e.name},
                             {"colour", e.colour},
                             {"lamps", lamps_json(e.lamps)},
                             {"changed", e.changed}});
        json j;
        j["events"] = a;
        // A full page means there may be more, so its last seq is given as the place to go on
        // from. With a limit of 50, 50 events give a seq and 49 give null. When exactly 50 exist,
        // the next page is simply empty.
        j["next_before_seq"] =
            static_cast<int>(events.size()) == q.limit && !events.empty() ? json(events.back().seq) : json(nullptr);
        res.set_content(dump(j), "application/json");
    });
    s.Get("/api/kpi", [this](const httplib::Request& req, httplib::Response& res) {
        report::Date from, to;
        std::vector<Kpi> rows;
        if (!kpi_rows(req, res, from, to, rows))
            return;
        json a = json::array();
        for (const Kpi& k : rows) {
            json j;
            j["controller"] = k.controller;
            // Slot -1 marks a machine known only from imported history, whose facility no slot
            // carries.
            j["slot"] = k.slot >= 0 ? json(k.slot) : json(nullptr);
            j["facility"] = k.facility;
            figures_into(j, k.figures);
            a.push_back(j);
        }
        res.set_content(dump(a), "application/json");
    });
    s.Get("/report.csv", [this](const httplib::Request& req, httplib::Response& res) {
        report::Date from, to;
        std::vector<Kpi> rows;
        if (!kpi_rows(req, res, from, to, rows))
            return;
        // Set only once the query was accepted, so an error is not offered as a download. The name
        // carries the dates really used, defaults included.
        res.set_header("Content-Disposition", "attachment; filename=\"plant-" + report::date_text(from) + "-" +
                                                  report::date_text(to) + ".csv\"");
        res.set_content(kpi_csv(rows), "text/csv; charset=utf-8");
    });
    s.Get("/api/pareto", [this](const httplib::Request& req, httplib::Response& res) {
        Query q;
        if (!query(req, res, q))
            return;
        report::Date from, to;
        period(q, from, to);
        std::vector<ParetoItem> items;
        {
            std::lock_guard<std::mutex> l(*o.storeMutex);
            items = plant_pareto(*o.store, *o.board, figure_options(q), from, to, now_ms());
        }
        json a = json::array();
        for (const ParetoItem& p : items)
            a.push_back(
                json{{"condition", p.condition}, {"name", p.name}, {"colour", p.colour}, {"seconds", p.seconds}});
        res.set_content(dump(a), "application/json");
    });
    s.Get("/api/day", [this](const httplib::Request& req, httplib::Response& res) {
        Query q;
        if (!query(req, res, q))
            return;
        // The query parser accepts a request without these, as other paths do not need them, so
        // they are checked here.
        if (q.controller.empty() || q.slot < 0 || !q.date) {
            error(res, 400, "'controller', 'slot' and 'date' are needed");
            return;
        }
        auto m = o.board->machine(q.controller, q.slot);
        report::LocalClock clock;
        int64_t start = clock.day_start(*q.date) * 1000;
        // A past day ends at the next midnight, today ends now. For a day still to come, max()
        // yields its start, so start and end are equal and the day has no segments.
        int64_t end = std::min(clock.day_start(report::add_days(*q.date, 1)) * 1000, std::max(start, now_ms()));
        json j;
        // Held to the end of the handler, so that the segments and the figures come from the same
        // state of the store.
        std::lock_guard<std::mutex> l(*o.storeMutex);
        std::vector<StoredEvent> line = o.store->timeline(q.controller, q.slot, start, end);
        // A machine that is no longer on the board still has its day if the store has events for
        // it; its facility is then taken from the latest of these.
        if (!m && line.empty()) {
            error(res, 404, "no such machine");
            return;
        }
        std::string facility = m ? m->facility : line.back().facility;
        report::Legend legend = o.store->legend();
        report::Classes classes = report::make_classes(legend, o.settings.classes);
        json segs = json::array();
        // Name and colour are passed in because they have two sources: live events carry their
        // own, imported history takes them from the legend. The class comes from the condition in
        // both cases.
        auto segment = [&](int64_t a, int64_t b, int condition, const std::string& name, const std::string& colour,
                           const std::array<int, 5>& lamps) {
            segs.push_back(json{{"from", format_utc_ms(a)},
                                {"to", format_utc_ms(b)},
                                {"condition", condition},
                                {"name", name},
                                {"colour", colour},
                                {"class", report::class_name(classes(condition))},
                                {"lamps", lamps_json(lamps)}});
        };
        // Before the first live event the imported history holds, as in the figures:
        // each stretch of a condition cut where one of its lamps changed.
        int64_t liveStart = line.empty() ? end : std::max(line.front().tsMs, start);
        if (liveStart > start) {
            // The history counts in whole seconds, so the end is rounded up: a first live event at
            // 10:00:00.400 asks for history up to 10:00:01. The clamping below then cuts the last
            // stretch back to 10:00:00.400.
            int64_t from = start / 1000, to = (std::min(liveStart, end) + 999) / 1000;
            std::vector<LampSegment> lamps = o.store->lamp_history(q.controller, facility, from, to);
            for (const HistorySegment& h : o.store->history(q.controller, facility, from, to)) {
                int64_t a = std::max(h.start * 1000, start), b = std::min(h.end * 1000, liveStart);
                // A set keeps the cuts in order and drops doubles. A stretch of 0 to 60 s with a
                // lamp segment from 20 to 40 s gets the cuts 0, 20, 40 and 60, hence three pieces.
                // If a equals b there is a single cut and no piece.
                std::set<int64_t> cuts{a, b};
                for (const LampSegment& l : lamps)
                    for (int64_t t : {l.start * 1000, l.end * 1000})
                        if (t > a && t < b)
                            cuts.insert(t);
                auto name = legend.names.find(h.condition);
                for (auto c = cuts.begin(); std::next(c) != cuts.end(); ++c) {
                    // -1 remains for a lamp the history says nothing about at this time. No lamp
                    // changes between two neighbouring cuts, so testing the start of the piece is
                    // enough. A segment includes its start but not its end, so at a change the new
                    // state counts.
                    std::array<int, 5> state{-1, -1, -1, -1, -1};
                    for (const LampSegment& l : lamps)
                        if (l.lamp >= 0 && l.lamp < 5 && l.start * 1000 <= *c && *c < l.end * 1000)
                            state[static_cast<std::size_t>(l.lamp)] = l.state;
                    segment(*c, *std::next(c), h.condition,
                            name != legend.names.end() ? name->second : std::to_string(h.condition),
                            report::condition_color(legend, h.condition), state);
                }
            }
        }
        for (std::size_t i = 0; i < line.size(); ++i) {
            int64_t a = std::max(line[i].tsMs, start);
            // An event holds until the next one, the last until the end of the day. The first may
            // date from before the day and is cut to its start. Of two events in the same
            // millisecond the first has no length and is skipped.
            int64_t b = i + 1 < line.size() ? line[i + 1].tsMs : end;
            if (b <= a)
                continue;
            segment(a, b, line[i].condition, line[i].name, line[i].colour, line[i].lamps);
        }
        j["date"] = report::date_text(*q.date);
        j["start"] = format_utc_ms(start);
        j["end"] = format_utc_ms(end);
        j["segments"] = segs;
        json f;
        // Worked out from the time line and not from the day summaries. machine_day applies no
        // shifts, so the figures cover the same full day as the segments.
        figures_into(f, machine_day(*o.store, FigureOptions{o.settings.classes, o.settings.shiftMinutes}, q.controller,
                                    q.slot, facility, *q.date, now_ms()));
        j["figures"] = f;
        res.set_content(dump(j), "application/json");
    });
    s.Get("/api/machine", [this](const httplib::Request& req, httplib::Response& res) {
        Query q;
        if (!query(req, res, q))
            return;
        if (q.controller.empty() || q.slot < 0) {
            error(res, 400, "'controller' and 'slot' are needed");
            return;
        }
        auto m = o.board->machine(q.controller, q.slot);
        // Unlike /api/day this needs the machine on the board, because its present state is part
        // of the answer.
        if (!m) {
            error(res, 404, "no such machine");
            return;
        }
        auto on = online_by_controller();
        json days = json::array();
        report::Date today = report::LocalClock::from_epoch(now_ms() / 1000).date;
        {
            std::lock_guard<std::mutex> l(*o.storeMutex);
            // Today comes first, then the six days before it. The lock is held across all seven.
            for (int d = 0; d < 7; ++d) {
                report::Date day = report::add_days(today, -d);
                json j;
                j["date"] = report::date_text(day);
                figures_into(j, machine_day(*o.store, FigureOptions{o.settings.classes, o.settings.shiftMinutes},
                                            q.controller, q.slot, m->facility, day, now_ms()));
                days.push_back(j);
            }
        }
        res.set_content(dump(json{{"machine", machine_json(*m, on[m->controller])}, {"days", days}}),
                        "application/json");
    });
    s.Get("/api/stream", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        // The library calls the provider again and again until it returns false. The captured
        // variables are the memory of this one stream and last from call to call, which is why the
        // lambda is mutable.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, version = uint64_t{0}, first = true, lastPing = now_ms(),
             sentOnline = std::map<std::string, bool>()](std::size_t, httplib::DataSink& sink) mutable {
                if (stopping)
                    return false;
                auto send = [&](const std::string& text) { return sink.write(text.data(), text.size()); };
                std::string out;
                if (first) {
                    // The snapshot first: a page that reconnects catches up with it.
                    first = false;
                    // Read before the snapshot is taken: a change made in between is then reported
                    // once more by the next wait. Read afterwards, it could be missed.
                    version = o.board->version();
                    auto on = online_by_controller();
                    for (const MachineState& m : o.board->machines())
                        out += "event: machine\ndata: " + dump(machine_json(m, on[m.controller])) + "\n\n";
                    for (const ControllerState& c : o.board->controllers()) {
                        out += "event: controller\ndata: " + dump(controller_json(c)) + "\n\n";
                        sentOnline[c.controller] = c.online;
                    }
                    // Tells the page that the snapshot is complete.
                    out += "event: ready\ndata: {}\n\n";
                    return send(out);
                }
                std::vector<std::string> keys;
                // The version returned is where the next wait starts, so changes made while this
                // round is being sent are not passed over. The stopping flag is tested again below
                // because stop() may come during the wait.
                version = o.board->wait_changes(version, 1000, keys);
                if (stopping)
                    return false;
                // Only what changed is looked up: each page's stream wakes for every change of a
                // plant of a thousand machines.
                for (const std::string& key : keys) {
                    // A key starting with "c:" names a controller, any other a machine as
                    // controller and slot with a slash between them.
                    if (key.rfind("c:", 0) == 0) {
                        std::optional<ControllerState> c = o.board->controller(key.substr(2));
                        if (!c)
                            continue;
                        out += "event: controller\ndata: " + dump(controller_json(*c)) + "\n\n";
                        // Its machines' "online" follows the controller's: sent again when that
                        // changed, not with each of its events (their seq moves the controller too).
                        auto sent = sentOnline.find(c->controller);
                        if (sent != sentOnline.end() && sent->second == c->online)
                            continue;
                        // A controller that was not in the snapshot has no entry yet and comes
                        // through here too, so its machines are sent with it.
                        sentOnline[c->controller] = c->online;
                        for (const MachineState& m : o.board->machines())
                            if (m.controller == c->controller)
                                out += "event: machine\ndata: " + dump(machine_json(m, c->online)) + "\n\n";
                        continue;
                    }
                    // The last slash is the one before the slot, so a controller's name may
                    // contain slashes: after the two-character prefix, "north/west/12" is
                    // controller "north/west", slot 12.
                    std::size_t slash = key.rfind('/');
                    auto m = o.board->machine(key.substr(2, slash - 2), std::stoi(key.substr(slash + 1)));
                    if (!m)
                        continue;
                    std::optional<ControllerState> c = o.board->controller(m->controller);
                    out += "event: machine\ndata: " + dump(machine_json(*m, c && c->online)) + "\n\n";
                }
                if (now_ms() - lastPing >= int64_t{kPingSeconds} * 1000) {
                    // A line starting with a colon is a comment in the event stream format and
                    // raises no event in the page. It gives a quiet stream something to write, so
                    // that a broken connection is noticed.
                    out += ": ping\n\n";
                    lastPing = now_ms();
                }
                // With nothing to send, the connection is still tested: false ends the stream of a
                // page that has gone and frees its thread.
                if (out.empty())
                    return sink.is_writable();
                return send(out);
            });
    });
}

Http::Http(HttpOptions options) : impl_(std::make_unique<Impl>())
{
    impl_->o = std::move(options);
}

// Only asks the server to stop and waits for no thread, so run() must have returned before the
// object is destroyed.
Http::~Http()
{
    stop();
}

// Makes the server, sets it up and takes the port, but serves nothing until run(). On false, why
// holds the reason; url is set only on success.
bool Http::bind(std::string& url, std::string& why)
{
    Impl& i = *impl_;
    const PlantSettings& s = i.o.settings;
    i.https = !s.certfile.empty() && !s.keyfile.empty();
    if (i.https) {
        auto ssl = std::make_unique<httplib::SSLServer>(s.certfile.c_str(), s.keyfile.c_str());
        if (!ssl->is_valid()) {
            why = "cannot use certfile " + s.certfile + " and keyfile " + s.keyfile;
            return false;
        }
        i.server = std::move(ssl);
    } else {
        // Just one of the two files is an error, so that a half-made HTTPS setup does not quietly
        // serve plain HTTP.
        if (!s.certfile.empty() || !s.keyfile.empty()) {
            why = "HTTPS needs both certfile and keyfile";
            return false;
        }
        i.server = std::make_unique<httplib::Server>();
    }
    if (!s.usersFile.empty()) {
        // This does not make bind() fail: the service starts, and sign_in() answers each request
        // with 403. The users file is not read in this case.
        if (!is_loopback(s.listenHost) && !i.https) {
            i.signInRefused = true;
            i.say(LOG_ERR, "sign-in refused: listen " + s.listenHost +
                               " is beyond loopback without HTTPS, passwords would cross the network in the clear; "
                               "set certfile and keyfile (every request is answered 403)");
        } else {
            std::string complaint;
            // complaint has two uses: with false it is the reason to give up, with true and not
            // empty it is only a warning for the log.
            if (!read_users_file(s.usersFile, i.users, complaint)) {
                why = complaint;
                return false;
            }
            if (!complaint.empty())
                i.say(LOG_WARNING, complaint);
        }
    }
    httplib::Server& srv = *i.server;
    // The library takes ownership of the pool and deletes it, hence the bare new.
    srv.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // The library's limits bound what a client may send: a request line and
    // headers of 8 KiB each (compiled in), no body (every path is a GET), and
    // 5 s for a request to arrive whole.
    srv.set_payload_max_length(0);
    srv.set_read_timeout(5, 0);
    srv.set_write_timeout(5, 0);
    // An idle connection holds a thread as well, so it is dropped after 5 s without a new request.
    srv.set_keep_alive_timeout(5);
    srv.set_pre_routing_handler(
        [&i](const httplib::Request& req, httplib::Response& res) { return i.sign_in(req, res); });
    i.routes();
    int port = s.listenPort;
    // With port 0 the system picks a free port, and the url below carries the one it picked. A
    // failure of either way of binding ends as a port that is not positive.
    if (port == 0)
        port = srv.bind_to_any_port(s.listenHost);
    else if (!srv.bind_to_port(s.listenHost, port))
        port = -1;
    if (port <= 0) {
        why = "cannot listen on " + s.listenHost + ":" + std::to_string(s.listenPort);
        return false;
    }
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" becomes
    // "[::1]".
    std::string host = s.listenHost.find(':') != std::string::npos ? "[" + s.listenHost + "]" : s.listenHost;
    url = std::string(i.https ? "https" : "http") + "://" + host + ":" + std::to_string(port) + "/";
    return true;
}

// Blocks until stop() is called, serving on the port that bind() took. Returns at once if bind()
// got no server made.
void Http::run()
{
    if (impl_->server)
        impl_->server->listen_after_bind();
}

void Http::stop()
{
    // The flag comes first: the server waits for its threads when it stops, and an open stream
    // gives up its thread only once it sees the flag.
    impl_->stopping = true;
    if (impl_->server)
        impl_->server->stop();
}

}  // namespace plant
