// Seeds a plant store with DAYS days of MACHINES machines, each changing state
// at random moments, on average once a minute (bench/plant.sh, the figures of
// a week). The rows go through the store's own insert, as the intake writes
// them, at the rate of SQLite rather than of a publisher: a week of 1,000
// machines is ten million events, forty minutes through the broker from
// Python. The intake's own rate is the backlog part's measure.
//   plant_seed STORE MACHINES DAYS SEQS_JSON
// prints the number of events; SEQS_JSON gets each controller's last seq.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "tools/plant/plant.h"

namespace {

struct Condition {
    int number;
    const char* name;
    const char* colour;
    std::array<int, 5> lamps;
};
// The conditions and lamps of bench/plant_load.py.
const Condition kConditions[] = {
    {0, "Alarm", "#FF3000", {3, 0, 0, 0, 0}},        {2, "Running", "#00E000", {0, 0, 1, 0, 0}},
    {3, "Waiting", "#FFFF00", {0, 1, 0, 0, 0}},      {4, "Setup", "#20AAFF", {0, 2, 0, 0, 0}},
    {5, "Running slow", "#00E000", {0, 0, 2, 0, 0}},
};
const int kDrawn[] = {2, 2, 2, 5, 3, 0, 4};  // running three times as often as each other

const Condition& condition(int number)
{
    for (const Condition& c : kConditions)
        if (c.number == number)
            return c;
    return kConditions[0];
}

std::string controller_name(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "bench%03d", i);
    return name;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: plant_seed STORE MACHINES DAYS SEQS_JSON\n");
        return 2;
    }
    std::string why;
    auto store = plant::Store::open(argv[1], why);
    if (!store) {
        std::fprintf(stderr, "plant_seed: %s\n", why.c_str());
        return 1;
    }
    const int machines = std::atoi(argv[2]);
    const double days = std::atof(argv[3]);
    const int controllers = (machines + 15) / 16;
    const int64_t endMs = static_cast<int64_t>(std::time(nullptr)) * 1000;
    const int64_t startMs = endMs - static_cast<int64_t>(days * 86400 * 1000);
    std::mt19937_64 rng(7);
    std::exponential_distribution<double> gap(1.0 / 60.0);
    // Each machine's next change, earliest first: the events in time order, as the controllers send them.
    using Next = std::pair<int64_t, int>;
    std::priority_queue<Next, std::vector<Next>, std::greater<>> heads;
    for (int m = 0; m < machines; ++m)
        heads.emplace(startMs + static_cast<int64_t>(gap(rng) * 1000), m);
    std::vector<int64_t> seqs(static_cast<std::size_t>(controllers), 0);
    std::vector<int> last(static_cast<std::size_t>(machines), -1);
    store->begin();
    for (const Condition& c : kConditions)
        store->save_condition(c.number, c.name, c.colour);
    int64_t count = 0;
    while (!heads.empty()) {
        auto [t, m] = heads.top();
        heads.pop();
        if (t >= endMs)
            continue;
        int c = m / 16, slot = m % 16;
        int drawn;
        do
            drawn = kDrawn[rng() % std::size(kDrawn)];
        while (drawn == last[static_cast<std::size_t>(m)]);
        last[static_cast<std::size_t>(m)] = drawn;
        const Condition& cond = condition(drawn);
        plant::StoredEvent e;
        e.controller = controller_name(c);
        e.slot = slot;
        e.seq = ++seqs[static_cast<std::size_t>(c)];
        e.tsMs = t;
        e.condition = cond.number;
        e.facility = "Machine " + std::to_string(slot + 1);
        e.name = cond.name;
        e.colour = cond.colour;
        e.lamps = cond.lamps;
        e.signal = 3;
        e.battery = 3;
        e.changed = {"condition"};
        store->insert_event(e);
        if (++count % 50000 == 0) {
            store->commit();
            store->begin();
        }
        heads.emplace(t + static_cast<int64_t>(gap(rng) * 1000), m);
    }
    store->commit();
    std::ofstream seqsFile(argv[4]);
    seqsFile << "{";
    for (int c = 0; c < controllers; ++c)
        seqsFile << (c ? "," : "") << "\"" << controller_name(c) << "\":" << seqs[static_cast<std::size_t>(c)];
    seqsFile << "}\n";
    std::printf("%lld\n", static_cast<long long>(count));
    return 0;
}
