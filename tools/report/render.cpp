// The report as one self-contained HTML page (inline SVG and CSS, no script,
// no outside resource) and as a CSV table for spreadsheets.
#include "tools/report/report.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

namespace report {
namespace {

// The colours of the group files' colour indexes 0..3 as the state
// assignment names them; index 4 ("any other colour") gets one of our own.
constexpr const char* kLampColors[5] = {"#FF3000", "#FFFF00", "#00E000", "#20AAFF", "#A070D0"};
// Runs parallel to kLampColors: the same index must mean the same colour in both.
constexpr const char* kLampColorNames[5] = {"red", "yellow", "green", "blue", "other colour"};
// For condition 100, all lamps off, when the legend has no colour for it.
constexpr const char* kAllOffColor = "#D0D0D0";
// Readable on white and in print, told apart by people with a red-green weakness.
constexpr const char* kPalette[12] = {"#4E79A7", "#F28E2B", "#76B7B2", "#59A14F", "#EDC948", "#B07AA1",
                                      "#FF9DA7", "#9C755F", "#E15759", "#8CD17D", "#499894", "#D37295"};
// Indexed by the result of weekday_of, so 0 has to be Sunday there.
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The bar of a day: the condition on top, the five lamps under it (SVG units).
constexpr int kBarHeight = 28;
// Leaves a gap of 3 units under the condition bar.
constexpr int kStripTop = 31;
// From the top of one strip to the top of the next: 5 units of lamp and 1 of gap.
constexpr int kStripPitch = 6;
constexpr int kStripHeight = 5;
// Just holds the last strip: 31 + 4 * 6 + 5 = 60. A change to the strips needs a new sum here, or
// the fifth lamp is cut off or leaves a margin.
constexpr int kRowHeight = 60;

// A named condition reads as its number and name, an unnamed one as "condition 4". The name is raw
// text from the legend, so callers put the result through escape_html before it goes into the
// page.
std::string condition_label(const Legend& legend, int condition)
{
    if (condition == kNoData)
        return "no data";
    auto it = legend.names.find(condition);
    if (it != legend.names.end() && !it->second.empty())
        return std::to_string(condition) + " " + it->second;
    return "condition " + std::to_string(condition);
}

// One decimal at most, with a trailing ".0" cut off: 12.0 gives "12" and 12.5 stays. A page holds
// very many coordinates, so the two characters count.
std::string units(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string s = text;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
        s.resize(s.size() - 2);
    return s;
}

// Rounds to the nearest minute, half a minute upwards: 89 s gives 0:01 and 90 s gives 0:02. Hours
// run on past 24. Cells are rounded one by one, so the times of a row need not add up to its
// length.
std::string hours_text(int64_t seconds)
{
    int64_t minutes = (seconds + 30) / 60;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes / 60),
                  static_cast<long long>(minutes % 60));
    return text;
}

// Takes tenths as a whole number, so 125 becomes "12.5" with a point in any locale. Callers sort
// out negative values, which stand for "no figure", beforehand.
std::string tenths_text(int tenths)
{
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// A shift ends where the next one starts, and the last one wraps round to the first: with starts
// at 06:00, 14:00 and 22:00, shift 2 reads 22:00–06:00. Must not be called without shift times, as
// the remainder is taken by their number.
std::string shift_label(const Period& p, int shift)
{
    auto hm = [](int minutes) {
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
        return std::string(text);
    };
    std::size_t n = p.shiftMinutes.size();
    std::size_t i = static_cast<std::size_t>(shift);
    return hm(p.shiftMinutes[i]) + "\u2013" + hm(p.shiftMinutes[(i + 1) % n]);
}

// Fills and patterns of the page, shared by all its inline SVG pictures.
class Paints {
public:
    // Numbers the distinct colours of the blinking conditions from 0 up. emplace leaves an
    // existing entry alone, so two conditions of one colour share a pattern and the numbers have
    // no gaps.
    explicit Paints(const Legend& legend) : legend_(legend)
    {
        for (const auto& [c, blinking] : legend.blinking)
            if (blinking)
                stripes_.emplace(condition_color(legend, c), stripes_.size());
    }
    // Gives the value of a fill attribute: the plain colour, or a reference to the striped pattern
    // for a blinking condition. The lookup with at finds its entry because the constructor went
    // through the same legend with the same colour function; the legend must not change in
    // between.
    std::string condition(int c) const
    {
        std::string color = condition_color(legend_, c);
        auto b = legend_.blinking.find(c);
        if (b == legend_.blinking.end() || !b->second)
            return color;
        return "url(#cb" + std::to_string(stripes_.at(color)) + ")";
    }
    // Turns a recorded lamp code into a fill: white for a lamp that is off or a code that cannot
    // be decoded, the plain colour for state 1, and the slow ("s") or fast ("f") pattern of that
    // colour for the others. The names have to match those made in defs.
    static std::string lamp(int code)
    {
        std::optional<LampCode> lc = decode_lamp_code(code);
        if (!lc || lc->state == 0)
            return "#FFFFFF";
        if (lc->state == 1)
            return kLampColors[lc->color];
        return "url(#l" + std::to_string(lc->color) + (lc->state == 2 ? "s" : "f") + ")";
    }
    // The definitions behind each url(#...) fill: "nd" is the hatching for no data, "l" patterns
    // are for lamps and "cb" patterns for conditions. write_html puts them out once, and the
    // pictures of the page refer to them by name.
    std::string defs() const
    {
        std::string s =
            "<pattern id=\"nd\" patternUnits=\"userSpaceOnUse\" width=\"8\" height=\"8\">"
            "<rect width=\"8\" height=\"8\" fill=\"#F3F3F3\"/><path d=\"M0 8L8 0\" "
            "stroke=\"#BBBBBB\" stroke-width=\"1.5\"/></pattern>";
        for (int c = 0; c < 5; ++c)
            for (int fast = 0; fast < 2; ++fast) {
                // Lamp patterns are upright bars: slow blinking is 10 units of colour in every 16,
                // fast blinking 3 in every 6. In a day's picture a unit across is one minute, so
                // the bars are a texture and do not show single flashes.
                int period = fast ? 6 : 16, lit = fast ? 3 : 10;
                s += "<pattern id=\"l" + std::to_string(c) + (fast ? "f" : "s") +
                     "\" patternUnits=\"userSpaceOnUse\" width=\"" + std::to_string(period) +
                     "\" height=\"10\"><rect width=\"" + std::to_string(period) +
                     "\" height=\"10\" fill=\"#FFFFFF\"/><rect width=\"" + std::to_string(lit) +
                     "\" height=\"10\" fill=\"" + kLampColors[c] + "\"/></pattern>";
            }
        // Conditions get level stripes, 4 units of colour in every 7, which sets them apart from
        // the upright bars of the lamps. The number is the one that condition() refers to.
        for (const auto& [color, id] : stripes_)
            s += "<pattern id=\"cb" + std::to_string(id) +
                 "\" patternUnits=\"userSpaceOnUse\" width=\"10\" height=\"7\"><rect width=\"10\" height=\"7\" "
                 "fill=\"#FFFFFF\"/><rect width=\"10\" height=\"4\" fill=\"" +
                 escape_html(color) + "\"/></pattern>";
        return s;
    }

private:
    // Only a reference, so the legend has to outlive this object.
    const Legend& legend_;
    // Colour to pattern number.
    std::map<std::string, std::size_t> stripes_;
};

// Rectangles of the segments that overlap [a, b), x in minutes from a.
void draw_segments(std::ostream& out, const std::vector<Segment>& segments, int64_t a, int64_t b, int y, int height,
                   const std::function<std::string(int)>& fill)
{
    // Finds the first segment that ends after a, so one that began earlier and reaches into the
    // span is included, while one that ends exactly at a is not. The binary search needs the
    // segments in time order without overlaps.
    auto it =
        std::upper_bound(segments.begin(), segments.end(), a, [](int64_t t, const Segment& s) { return t < s.end; });
    for (; it != segments.end() && it->start < b; ++it) {
        // Tenths of a minute: narrower slivers would not show and only swell the page.
        int64_t x1 = (std::max(it->start, a) - a + 3) / 6, x2 = (std::min(it->end, b) - a + 3) / 6;
        // Both edges are rounded the same way from a, so neighbouring segments still meet without
        // a gap. 90 s becomes 15 tenths, or 1.5 units; a segment from second 1 to second 2 gets 0
        // for both edges and is left out.
        if (x2 <= x1)
            continue;
        out << "<rect x=\"" << units(static_cast<double>(x1) / 10) << "\" y=\"" << y << "\" width=\""
            << units(static_cast<double>(x2 - x1) / 10) << "\" height=\"" << height << "\" fill=\"" << fill(it->value)
            << "\"/>";
    }
}

// The values that take up any time in at least one of the spans, in rising order. No data is taken
// out and put back at the end, wherever its number would sort.
std::vector<int> values_of(const std::vector<Seconds>& spans)
{
    std::set<int> seen;
    for (const Seconds& s : spans)
        for (const auto& [value, seconds] : s)
            if (seconds > 0)
                seen.insert(value);
    std::vector<int> values;
    for (int v : seen)
        if (v != kNoData)
            values.push_back(v);
    if (seen.count(kNoData))
        values.push_back(kNoData);  // no data last
    return values;
}

// One utilisation table: a row per span, hours and percent per value.
void write_table(std::ostream& out, const Period& p, const std::vector<Span>& spans, const std::vector<Seconds>& acc,
                 bool shifts, const Legend& legend)
{
    // Collected over all spans, so that each row has the same columns, even for a condition that
    // occurs on one day only.
    std::vector<int> values = values_of(acc);
    out << "<div class=\"scroll\"><table><thead><tr><th>" << (shifts ? "Shift" : "Day") << "</th>";
    for (int v : values)
        out << "<th>" << escape_html(condition_label(legend, v)) << "</th>";
    out << "<th>length</th></tr></thead><tbody>\n";
    // acc runs parallel to spans: entry i holds the seconds of span i.
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Span& s = spans[i];
        out << "<tr><td>" << kWeekdays[weekday_of(s.date)] << " " << date_text(s.date);
        if (shifts)
            out << " " << shift_label(p, s.shift);
        out << "</td>";
        // Filled in the order of values, zeros included, because the percentages come back by
        // position.
        std::vector<int64_t> seconds;
        for (int v : values) {
            auto it = acc[i].find(v);
            seconds.push_back(it == acc[i].end() ? 0 : it->second);
        }
        // Shares of the whole row are rounded together, against the length of the span, so that
        // the printed tenths add up to the rounded total.
        std::vector<int> tenths = tenths_of_percent(seconds, s.end - s.start);
        for (std::size_t k = 0; k < values.size(); ++k) {
            // An empty cell means no time at all; a very short time still shows as 0:00.
            if (seconds[k] == 0)
                out << "<td></td>";
            else
                out << "<td>" << hours_text(seconds[k]) << "<small>" << tenths_text(tenths[k]) << " %</small></td>";
        }
        out << "<td>" << hours_text(s.end - s.start) << "</td></tr>\n";
    }
    out << "</tbody></table></div>\n";
}

// To the second and without rounding, unlike hours_text: 3725 gives 1:02:05.
std::string duration_text(int64_t seconds)
{
    char text[40];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// A negative availability means that there is none to give, and the cell stays empty instead of
// showing 0 %.
std::string availability_text(const Figures& f)
{
    int a = availability_tenths(f);
    return a < 0 ? "" : tenths_text(a) + " %";
}

// Negative stands for "no such figure" in the mean times, as it does in the availability.
std::string optional_duration(int64_t seconds)
{
    return seconds < 0 ? "" : duration_text(seconds);
}

// Local time, with the date to the second for the start of a stop and the end of the report, or
// only hours and minutes beside a day's bar.
std::string clock_text(int64_t epoch, bool withDate)
{
    LocalTime t = LocalClock::from_epoch(epoch);
    char text[48];
    if (withDate)
        std::snprintf(text, sizeof text, "%s %02d:%02d:%02d", date_text(t.date).c_str(), t.hour, t.minute, t.second);
    else
        std::snprintf(text, sizeof text, "%02d:%02d", t.hour, t.minute);
    return text;
}

// The availability bar of a summary row; its length is the availability.
constexpr const char* kAvailabilityColor = "#2A6F3F";
constexpr const char* kTrackColor = "#E6E6E6";

// A Pareto chart: unplanned time by condition, largest first; each bar's
// length is its share of all unplanned time, the dark mark the cumulative share.
void write_pareto(std::ostream& out, const Seconds& unplanned, const Legend& legend, const char* label)
{
    // Pairs of seconds and condition, with the time first because the chart is sorted by it.
    std::vector<std::pair<int64_t, int>> items;
    int64_t total = 0;
    for (const auto& [v, seconds] : unplanned)
        if (seconds > 0) {
            items.emplace_back(seconds, v);
            total += seconds;
        }
    // From here on total is above 0, so the divisions below hold.
    if (items.empty()) {
        out << "<p class=\"meta\">No unplanned time.</p>\n";
        return;
    }
    // A stable sort, so that conditions with equal times keep the order they were collected in and
    // the page comes out the same each time.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<int64_t> seconds;
    seconds.reserve(items.size());
    for (const auto& it : items)
        seconds.push_back(it.first);
    // The parts make up the whole total here, so the tenths add up to exactly 1000 and the last
    // cumulative figure reads 100.0 %.
    std::vector<int> tenths = tenths_of_percent(seconds, total);
    out << "<div class=\"pareto\" aria-label=\"" << label << "\">";
    int64_t cumulative = 0;
    // Adds up the rounded tenths as printed, so that a reader who sums the column gets the same
    // figures.
    int cumulativeTenths = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        cumulative += items[i].first;
        cumulativeTenths += tenths[i];
        // Thousandths of the total, which are also the units of the 1000-wide picture. Times of
        // 600, 300 and 100 s give widths of 600, 300 and 100 and marks at 600, 900 and 1000. The
        // mark is 4 wide and is drawn to end at its value, but never to start left of 0.
        int64_t width = items[i].first * 1000 / total, mark = cumulative * 1000 / total;
        out << "<div class=\"pr\"><span>" << escape_html(condition_label(legend, items[i].second)) << "</span><span>"
            << duration_text(items[i].first) << " \u00b7 " << tenths_text(tenths[i]) << " % \u00b7 cumulative "
            << tenths_text(cumulativeTenths) << " %</span><svg viewBox=\"0 0 1000 10\" preserveAspectRatio=\"none\">"
            << "<rect width=\"1000\" height=\"10\" fill=\"" << kTrackColor << "\"/><rect width=\"" << width
            << "\" height=\"10\" fill=\"" << escape_html(condition_color(legend, items[i].second))
            << "\" stroke=\"#555555\" stroke-width=\"1\" vector-effect=\"non-scaling-stroke\"/><rect x=\""
            << std::max<int64_t>(0, mark - 4) << "\" width=\"4\" height=\"10\" fill=\"#1A1A1A\"/>"
            << "</svg></div>";
    }
    out << "</div>\n";
}

// Cells in the order of the headings: running, planned, unplanned, no data, availability, stops,
// MTTR, MTBF. The plant summary passes false because it has drawn the availability, with its bar,
// ahead of them.
void figure_cells(std::ostream& out, const Figures& f, bool availability = true)
{
    out << "<td>" << hours_text(f.running) << "</td><td>" << hours_text(f.planned) << "</td><td>"
        << hours_text(f.unplanned) << "</td><td>" << hours_text(f.nodata) << "</td>";
    if (availability)
        out << "<td>" << availability_text(f) << "</td>";
    out << "<td>" << f.stops << "</td><td>" << optional_duration(mttr_seconds(f)) << "</td><td>"
        << optional_duration(mtbf_seconds(f)) << "</td>";
}

// Goes with figure_cells and its availability column; a change of the order there has to be made
// here and in kSummaryHeads as well.
const char* kFigureHeads =
    "<th>running</th><th>planned</th><th>unplanned</th><th>no data</th><th>availability</th><th>stops</th>"
    "<th>MTTR</th><th>MTBF</th>";
// The first two columns are written by write_html itself, the rest by figure_cells without
// availability.
const char* kSummaryHeads =
    "<th>Machine</th><th>availability</th><th>running</th><th>planned</th><th>unplanned</th><th>no data</th>"
    "<th>stops</th><th>MTTR</th><th>MTBF</th>";

// Key figures per day or per shift.
void write_figure_table(std::ostream& out, const Period& p, const std::vector<Span>& spans,
                        const std::vector<Figures>& figures, bool shifts)
{
    out << "<div class=\"scroll\"><table><thead><tr><th>" << (shifts ? "Shift" : "Day") << "</th>" << kFigureHeads
        << "</tr></thead><tbody>\n";
    // figures runs parallel to spans, one entry for each day or shift.
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Span& s = spans[i];
        out << "<tr><td>" << kWeekdays[weekday_of(s.date)] << " " << date_text(s.date);
        if (shifts)
            out << " " << shift_label(p, s.shift);
        out << "</td>";
        figure_cells(out, figures[i]);
        out << "</tr>\n";
    }
    out << "</tbody></table></div>\n";
}

// The hour scale and the days use the same .row grid with its fixed first column, which keeps the
// hours above the bars. Scale labels are centred on their position, except the first and the last,
// which stay inside the edges. The print rules keep a section on one page where possible, ask the
// browser to keep the colours, and show wide tables without a scroll box.
const char* kStyle = R"(:root{color-scheme:light}
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans","Liberation Sans",Arial,sans-serif;
color:#1A1A1A;background:#FFFFFF;margin:0 auto;max-width:72rem;padding:.75rem;line-height:1.35}
h1{font-size:1.35rem;margin:0 0 .3rem}
h2{font-size:1.1rem;margin:1.6rem 0 .4rem;padding-bottom:.15rem;border-bottom:2px solid #333333}
h3{font-size:.95rem;margin:.8rem 0 .3rem}
.meta{color:#3A3A3A;font-size:.85rem;margin:.1rem 0}
.legend{display:flex;flex-wrap:wrap;gap:.2rem .9rem;margin:.3rem 0;padding:0;list-style:none;font-size:.85rem}
.legend li{display:flex;align-items:center;gap:.3rem}
.legend svg{width:1.6rem;height:.8rem;border:1px solid #555555}
.days{margin:.4rem 0}
.row{display:grid;grid-template-columns:5.6rem 1fr;gap:.4rem;align-items:center;margin:.2rem 0}
.row .d{font-size:.75rem;line-height:1.15;white-space:nowrap}
.row svg{display:block;width:100%;height:4.2rem;outline:1px solid #888888}
.axis{position:relative;height:1rem;font-size:.7rem;color:#3A3A3A}
.axis span{position:absolute;transform:translateX(-50%)}
.axis span:first-child{transform:none}.axis span:last-child{transform:translateX(-100%)}
.scroll{overflow-x:auto}
table{border-collapse:collapse;font-size:.8rem;font-variant-numeric:tabular-nums;margin:.3rem 0}
th,td{border:1px solid #B0B0B0;padding:.15rem .35rem;text-align:right;vertical-align:top}
th{background:#EEEEEE;font-weight:600}
td:first-child,th:first-child{text-align:left;white-space:nowrap}
td small{display:block;color:#3A3A3A;white-space:nowrap}
.pareto{margin:.3rem 0;max-width:40rem}
.pr{display:flex;flex-wrap:wrap;justify-content:space-between;gap:0 .6rem;font-size:.8rem;margin:.25rem 0}
.pr svg{display:block;width:100%;height:.8rem;flex-basis:100%}
td.av{min-width:5rem;width:8rem}
td.av svg{display:block;width:100%;height:.7rem;margin-top:.1rem}
@media print{body{max-width:none;padding:0}section{break-inside:avoid-page}
*{-webkit-print-color-adjust:exact;print-color-adjust:exact}.scroll{overflow:visible}}
)";

}  // namespace

// The legend's own colour comes first, then grey for condition 100, then the palette by remainder:
// 14 % 12 is 2, so conditions 2 and 14 look alike when neither has a colour of its own. The cast
// to unsigned keeps the index within the palette for a negative number as well.
std::string condition_color(const Legend& legend, int condition)
{
    auto it = legend.colors.find(condition);
    if (it != legend.colors.end())
        return it->second;
    if (condition == 100)
        return kAllOffColor;
    return kPalette[static_cast<unsigned>(condition) % 12];
}

// Both kinds of quotes are replaced too, so the result fits inside a quoted attribute as well as
// between tags.
std::string escape_html(std::string_view text)
{
    // Names come from files: markup characters become entities, control
    // characters and bytes that are not UTF-8 become U+FFFD.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '&':
            out += "&amp;";
            ++i;
            continue;
        case '<':
            out += "&lt;";
            ++i;
            continue;
        case '>':
            out += "&gt;";
            ++i;
            continue;
        case '"':
            out += "&quot;";
            ++i;
            continue;
        case '\'':
            out += "&#39;";
            ++i;
            continue;
        default: break;
        }
        // Tab and newline count as control characters here as well, so a name stays on one line.
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                out += "\xEF\xBF\xBD";
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence (no overlong forms, no surrogates).
        std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        // The length is tested before any following byte is read, so a sequence cut off at the end
        // of the text does not lead past it. n is 0 for a byte that cannot begin a sequence, such
        // as a lone continuation byte.
        bool good = n > 0 && i + n <= text.size();
        for (std::size_t k = 1; good && k < n; ++k)
            good = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // After E0, a second byte below A0 would be an overlong form of a shorter sequence; after
        // ED, one from A0 up would be a surrogate.
        if (good && n == 3) {
            unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            good = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        // After F0, a second byte below 90 would be overlong; after F4, one from 90 up would lie
        // beyond U+10FFFF.
        if (good && n == 4) {
            unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            good = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (good) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Only one byte is given up, and the next is looked at afresh: E2 followed by "("
            // gives U+FFFD and then the bracket, so no readable character is swallowed.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string csv_field(std::string_view text)
{
    // A spreadsheet runs a cell that begins so as a formula (=cmd|calc);
    // the apostrophe makes it text, as spreadsheet programs expect.
    std::string cell;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos)
        cell = "'";
    cell.append(text);
    // Tested after the apostrophe is in place, so that it ends up inside the quotes: =1,2 becomes
    // "'=1,2".
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    // Quotes within the field are doubled, as CSV readers expect: a"b becomes "a""b".
    std::string out = "\"";
    for (char c : cell) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Rounds shares so that they add up to the rounded share of their sum. Each is cut down to whole
// tenths first, then the missing tenths go to those with the largest remainders. Three times 1 s
// of 3 s gives 333 each, 999 in all; the target is 1000, so the result is 334, 333, 333. A total
// of 0 or less gives zeros.
std::vector<int> tenths_of_percent(const std::vector<int64_t>& seconds, int64_t total)
{
    std::vector<int> tenths(seconds.size(), 0);
    if (total <= 0)
        return tenths;
    int64_t sum = 0, given = 0;
    std::vector<std::pair<int64_t, std::size_t>> rest;  // remainder, index
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        sum += seconds[i];
        tenths[i] = static_cast<int>(seconds[i] * 1000 / total);
        given += tenths[i];
        rest.emplace_back(seconds[i] * 1000 % total, i);
    }
    // The share of the sum in tenths, rounded to the nearest by adding half the total. It is below
    // 1000 when the seconds do not fill the total.
    int64_t target = (sum * 1000 + total / 2) / total;
    // Equal remainders keep their order, so the extra tenth goes to the earlier value.
    std::stable_sort(rest.begin(), rest.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (std::size_t k = 0; given < target && k < rest.size(); ++k, ++given)
        ++tenths[rest[k].second];
    return tenths;
}

void write_csv(std::ostream& out, const Period& period, const std::vector<Machine>& machines, const Legend& legend)
{
    out << "date,facility,condition,name,seconds,percent\n";
    // Rows come by day, then machine, then condition, with no data last; conditions without any
    // time that day get no row.
    for (std::size_t d = 0; d < period.days.size(); ++d) {
        const Span& day = period.days[d];
        for (const Machine& m : machines) {
            // One day only, so each value found has its entry in the same map and the at below
            // cannot fail.
            std::vector<int> values = values_of({m.days[d]});
            std::vector<int64_t> seconds;
            seconds.reserve(values.size());
            for (int v : values)
                seconds.push_back(m.days[d].at(v));
            // Measured against the part of the day that the report covers, so a day still in
            // progress is not counted as 24 hours.
            std::vector<int> tenths = tenths_of_percent(seconds, day.end - day.start);
            for (std::size_t k = 0; k < values.size(); ++k) {
                int v = values[k];
                auto name = legend.names.find(v);
                // No data leaves both the condition and the name empty; a condition without a name
                // leaves only the name empty.
                out << date_text(day.date) << ',' << csv_field(m.name) << ',' << (v == kNoData ? "" : std::to_string(v))
                    << ',' << (v == kNoData || name == legend.names.end() ? "" : csv_field(name->second)) << ','
                    << seconds[k] << ',' << tenths_text(tenths[k]) << '\n';
            }
        }
    }
}

// f must hold one entry per machine in the same order; only the totals are read, so entries made
// without figures per day will do. Times are plain seconds, and a figure that does not exist gives
// an empty field, which a spreadsheet does not mistake for 0.
void write_kpi_csv(std::ostream& out, const std::vector<Machine>& machines, const std::vector<MachineFigures>& f)
{
    out << "facility,running_s,planned_s,unplanned_s,nodata_s,availability,stops,mttr_s,mtbf_s\n";
    for (std::size_t i = 0; i < machines.size(); ++i) {
        const Figures& t = f[i].total;
        int a = availability_tenths(t);
        int64_t mttr = mttr_seconds(t), mtbf = mtbf_seconds(t);
        out << csv_field(machines[i].name) << ',' << t.running << ',' << t.planned << ',' << t.unplanned << ','
            << t.nodata << ',' << (a < 0 ? "" : tenths_text(a)) << ',' << t.stops << ','
            << (mttr < 0 ? "" : std::to_string(mttr)) << ',' << (mtbf < 0 ? "" : std::to_string(mtbf)) << '\n';
    }
}

void write_html(std::ostream& out, const Period& period, const std::vector<Machine>& machines, const Legend& legend,
                const ReportInfo& info)
{
    // Built before any output, since the definitions and each fill of the page have to come from
    // the same numbering.
    Paints paints(legend);
    Classes classes = make_classes(legend, info.classOptions);
    // Needed for all machines before the first section, because the plant summary ranks and adds
    // them up.
    std::vector<MachineFigures> figures;
    figures.reserve(machines.size());
    for (const Machine& m : machines)
        figures.push_back(machine_figures(period, m, classes, info.minStop, false));  // per day: in each section
    std::string title = "Operation report " + date_text(period.from) + " to " + date_text(period.to);
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>"
        << title << "</title>\n<style>" << kStyle << "</style></head><body>\n";
    out << "<h1>" << title << "</h1>\n<p class=\"meta\">Made " << escape_html(info.generated) << " from "
        << info.files.size() << " operation graph files, " << info.records << " records";
    if (info.damaged > 0)
        out << ", " << info.damaged << " damaged lines skipped";
    out << ". Times are local time as the records were written.";
    if (!info.unreadable.empty()) {
        out << " <strong>Could not be read:";
        for (const std::string& f : info.unreadable)
            out << " " << escape_html(f);
        out << ".</strong>";
    }
    // until lies before end when the last day was not over yet at the time of the report.
    if (period.until < period.end)
        out << " The period ends at " << clock_text(period.until, true)
            << ", when the report was made: the day in progress counts up to then.";
    out << "</p>\n";

    // The lamp legend, once for the page.
    std::string lampLegend = "<ul class=\"legend\" aria-label=\"lamps\">";
    // A small sample picture that takes any fill, a plain colour as well as a url(#...) pattern.
    auto swatch = [](const std::string& fill) {
        return "<svg viewBox=\"0 0 32 10\" preserveAspectRatio=\"none\"><rect width=\"32\" height=\"10\" fill=\"" +
               fill + "\"/></svg>";
    };
    for (int c = 0; c < 5; ++c)
        lampLegend += "<li>" + swatch(kLampColors[c]) + "lamp " + kLampColorNames[c] + " on</li>";
    // The blinking samples go through Paints::lamp, so that they look just like the strips they
    // explain.
    lampLegend += "<li>" + swatch(Paints::lamp(5)) + "slow blinking</li><li>" + swatch(Paints::lamp(6)) +
                  "fast blinking</li><li>" + swatch("#FFFFFF") + "off</li><li>" + swatch("url(#nd)") +
                  "no data</li></ul>\n";

    // Takes up no room on the page and comes before the first picture that uses a pattern.
    out << "<svg width=\"0\" height=\"0\" style=\"position:absolute\" aria-hidden=\"true\"><defs>" << paints.defs()
        << "</defs></svg>\n";

    // The plant first: a row per machine, worst availability first, and where the time went.
    Seconds plantUnplanned;
    // The same condition is added up over all machines, whatever each one's share.
    for (const MachineFigures& f : figures)
        for (const auto& [v, seconds] : f.unplanned)
            plantUnplanned[v] += seconds;
    out << "<section>\n<h2>Plant summary</h2>\n";
    if (!machines.empty()) {
        out << "<div class=\"scroll\"><table class=\"summary\"><thead><tr>" << kSummaryHeads
            << "</tr></thead><tbody>\n";
        // summary_order gives indexes, so the name and the figures of a machine stay together
        // while the list itself keeps its order for the sections below.
        for (std::size_t i : summary_order(machines, figures)) {
            const Figures& t = figures[i].total;
            // Tenths of a percent are also the units of the 1000-wide bar: 87.5 % is 875 and
            // becomes the width as it is. At 0, or without a figure, only the track is drawn.
            int a = availability_tenths(t);
            out << "<tr><td>" << escape_html(machines[i].name) << "</td><td class=\"av\">" << availability_text(t)
                << "<svg viewBox=\"0 0 1000 10\" "
                << "preserveAspectRatio=\"none\" aria-hidden=\"true\"><rect width=\"1000\" height=\"10\" fill=\""
                << kTrackColor << "\"/>";
            if (a > 0)
                out << "<rect width=\"" << a << "\" height=\"10\" fill=\"" << kAvailabilityColor << "\"/>";
            out << "</svg></td>";
            figure_cells(out, t, false);
            out << "</tr>\n";
        }
        out << "</tbody></table></div>\n";
    }
    out << "<h3>Unplanned time by condition, all machines</h3>\n";
    write_pareto(out, plantUnplanned, legend, "unplanned time by condition, all machines");
    out << "<p class=\"meta\">Availability = running / (period \u2212 planned \u2212 no data). A stop is a run of "
           "unplanned time, in one condition or several";
    if (info.minStop > 0)
        out << ", of at least " << info.minStop << " s";
    out << "; MTTR = time of the stops / stops, MTBF = running time / stops.</p>\n";
    // Which rule gave each condition of the period its class.
    std::set<int> seen;
    for (const Machine& m : machines)
        for (int v : values_of(m.days))
            seen.insert(v);
    out << "<h3>Classes of the conditions</h3>\n<div class=\"scroll\"><table><thead><tr><th>Condition</th>"
           "<th>class</th><th>by</th></tr></thead><tbody>\n";
    // No data has no class to look up, so it is passed over here and gets its own row at the end.
    for (int v : seen)
        if (v != kNoData)
            out << "<tr><td>" << escape_html(condition_label(legend, v)) << "</td><td>" << class_name(classes(v))
                << "</td><td>" << escape_html(rule_text(classes, legend, v)) << "</td></tr>\n";
    if (seen.count(kNoData) != 0)
        out << "<tr><td>no data</td><td>no data</td><td>no record</td></tr>\n";
    out << "</tbody></table></div>\n</section>\n";

    out << lampLegend;
    if (machines.empty())
        out << "<p>No machine has records in this period.</p>\n";
    for (std::size_t mi = 0; mi < machines.size(); ++mi) {
        const Machine& m = machines[mi];
        // Worked out again, this time with the figures per day and shift that the tables of this
        // section print; they are dropped at the end of the turn instead of being held for all
        // machines.
        const MachineFigures mf = machine_figures(period, m, classes, info.minStop);
        std::ostream& s = out;
        s << "<section>\n<h2>" << escape_html(m.name) << "</h2>\n<ul class=\"legend\" aria-label=\"conditions\">";
        // Only conditions that take up time in the period appear in the machine's legend.
        for (int v : values_of(m.days))
            s << "<li>" << swatch(v == kNoData ? "url(#nd)" : paints.condition(v))
              << escape_html(condition_label(legend, v)) << "</li>";
        s << "</ul>\n<div class=\"days\"><div class=\"row\"><div></div><div class=\"axis\"><span style=\"left:0\">0"
             "</span><span style=\"left:25%\">6</span><span style=\"left:50%\">12</span><span style=\"left:75%\">18"
             "</span><span style=\"left:100%\">24</span></div></div>\n";
        for (const Span& day : period.days) {
            // length is the whole calendar day, known the part up to the end of the report. The
            // two differ only on a day that is not over.
            int64_t length = day.whole - day.start, known = day.end - day.start;
            s << "<div class=\"row\"><div class=\"d\">" << kWeekdays[weekday_of(day.date)] << "<br>"
              << date_text(day.date);
            // A day on which the clocks change has 23 or 25 hours, which is said beside the bar.
            if (length != 86400)
                s << "<br>" << length / 3600 << " h";
            if (day.end < day.whole)
                s << "<br>to " << clock_text(day.end, false);
            // The picture is as wide as the day has minutes, 1440 for 24 hours and 1380 for 23,
            // and is stretched to the width of the page. The hatching is laid down first and as
            // far as known, so gaps between the segments show as no data, while the time still to
            // come stays blank.
            s << "</div><svg viewBox=\"0 0 " << units(static_cast<double>(length) / 60) << " " << kRowHeight
              << "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"" << escape_html(m.name) << " "
              << date_text(day.date) << "\"><rect width=\"" << units(static_cast<double>(known) / 60) << "\" height=\""
              << kBarHeight << "\" fill=\"url(#nd)\"/>";
            // Starts at the same day.start as the picture, so a segment's minutes are its x
            // coordinates.
            draw_segments(s, m.condition, day.start, day.end, 0, kBarHeight,
                          [&](int v) { return paints.condition(v); });
            // The strips lie at 31, 37, 43, 49 and 55. Each gets a grey ground first, which shows
            // wherever no lamp state is recorded; a lamp that is off is drawn white over it.
            for (int k = 0; k < 5; ++k) {
                int y = kStripTop + k * kStripPitch;
                s << "<rect y=\"" << y << "\" width=\"" << units(static_cast<double>(known) / 60) << "\" height=\""
                  << kStripHeight << "\" fill=\"#E4E4E4\"/>";
                draw_segments(s, m.lamps[static_cast<std::size_t>(k)], day.start, day.end, y, kStripHeight,
                              [](int v) { return Paints::lamp(v); });
            }
            // Drawn after the bars, so that the white lines lie on top of them. The picture is
            // stretched unevenly, and non-scaling-stroke keeps the lines at an even thickness.
            s << "<path d=\"";
            for (int64_t t : day.ticks)
                s << "M" << units(static_cast<double>(t - day.start) / 60) << " 0V" << kRowHeight;
            s << "\" stroke=\"#FFFFFF\" stroke-width=\"1\" vector-effect=\"non-scaling-stroke\"/>";
            if (day.end < day.whole)
                // The moment the report was made: the bar ends here.
                s << "<path d=\"M" << units(static_cast<double>(known) / 60) << " 0V" << kRowHeight
                  << "\" stroke=\"#1A1A1A\" stroke-width=\"2\" vector-effect=\"non-scaling-stroke\"/>";
            s << "</svg></div>\n";
        }
        s << "</div>\n<h3>Availability and stops</h3>\n<div class=\"scroll\"><table><thead><tr><th>Period</th>"
          << kFigureHeads << "</tr></thead><tbody><tr><td>" << date_text(period.from) << " to " << date_text(period.to)
          << "</td>";
        figure_cells(s, mf.total);
        s << "</tr></tbody></table></div>\n";
        // This machine's time only; its bars are shares of its own unplanned time and cannot be
        // compared with those of the plant chart.
        write_pareto(s, mf.unplanned, legend, "unplanned time by condition");
        // Left out altogether for a machine without a stop to list.
        if (!mf.longest.empty()) {
            s << "<h3>Longest stops</h3>\n<div class=\"scroll\"><table><thead><tr><th>Start</th><th>duration</th>"
                 "<th>condition</th></tr></thead><tbody>\n";
            for (const Stop& st : mf.longest)
                s << "<tr><td>" << clock_text(st.start, true) << "</td><td>" << duration_text(st.seconds) << "</td><td>"
                  << escape_html(condition_label(legend, st.condition)) << "</td></tr>\n";
            s << "</tbody></table></div>\n";
        }
        s << "<h3>Utilisation per day (hours and percent of the day)</h3>\n";
        write_table(s, period, period.days, m.days, false, legend);
        s << "<h3>Availability and stops per day</h3>\n";
        write_figure_table(s, period, period.days, mf.days, false);
        // Without shift times there are no shift spans, and shift_label could not be called.
        if (!period.shifts.empty()) {
            s << "<h3>Utilisation per shift</h3>\n";
            write_table(s, period, period.shifts, m.shifts, true, legend);
            s << "<h3>Availability and stops per shift</h3>\n";
            write_figure_table(s, period, period.shifts, mf.shifts, true);
        }
        s << "</section>\n";
    }
    // The files that were read, in the order of reading; those that could not be read are named at
    // the top of the page.
    out << "<p class=\"meta\">Files: ";
    for (std::size_t i = 0; i < info.files.size(); ++i)
        out << (i ? ", " : "") << escape_html(info.files[i]);
    out << "</p>\n</body></html>\n";
}

}  // namespace report
