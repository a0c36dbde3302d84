#!/usr/bin/env bash
# Benchmark of tidewarden-report: a year of operation graph files of 16
# machines (weekly backups as the switch scripts leave them, about a million
# lines), and the Release build of the report over it: wall time and peak RSS
# (/usr/bin/time -v) for the default week, a month and the whole year.
# Results: docs/benchmark.md.
#   bench/report_bench.sh [MINUTES_BETWEEN_CHANGES]   (per machine, 11 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-11}
build="$here/out/bench"
"$here/cmake/install-deps.sh" time tzdata

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DTW_BENCH=ON -DTW_TESTS=OFF >/dev/null
fi
echo "== building tidewarden-report (Release) in $build"
ninja -C "$build" -j2 tidewarden-report >/dev/null

root="$build/report-root"
rm -rf "$root"
mkdir -p "$root/mnt/mmc/csv/OpeGraph" "$root/mnt/mmc/csv/OpeGraph2" "$root/tmp/addin/file/01"
cp "$here/config/addin/file/ConditionName.txt" "$root/tmp/addin/file/"
cp "$here/config/addin/file/01/StateAssignMng.txt" "$root/tmp/addin/file/01/"

echo "== writing a year of records of 16 machines, a change every $minutes minutes per machine"
TZ=Europe/Berlin python3 - "$root/mnt/mmc/csv" "$minutes" <<'PY'
import datetime, os, random, sys
out, minutes = sys.argv[1], int(sys.argv[2])
random.seed(7)
names = ["Machine %d" % (s + 1) for s in range(16)]
groups = [[0, 1, 2], [3, 4, 5], [6, 7, 8], [9, 10, 11], [12, 13, 14], [15]]
# condition -> the five lamp codes that give it (lamp n coloured by entry n)
lamps = {0: (1, 0, 0, 0, 0), 2: (0, 0, 7, 0, 0), 3: (0, 4, 0, 0, 0), 4: (0, 5, 0, 0, 0),
         5: (0, 0, 8, 0, 0), 6: (0, 0, 0, 10, 0), 7: (0, 0, 0, 0, 13), 100: (0, 0, 0, 0, 0)}
weights = [(2, 50), (100, 15), (3, 10), (4, 8), (5, 7), (0, 5), (6, 3), (7, 2)]
conds = [c for c, w in weights for _ in range(w)]
start = datetime.datetime(2024, 1, 1)
end = datetime.datetime(2025, 1, 1)
# The changes of all machines in time order; local times as the daemon writes them.
events = []
for s in range(16):
    t = start + datetime.timedelta(seconds=random.randrange(minutes * 60))
    while t < end:
        events.append((t, s, random.choice(conds)))
        t += datetime.timedelta(seconds=random.randrange(60, 2 * minutes * 60))
events.sort()
state = [None] * 16
files = {}
def path(index, week):
    if week is None:
        return os.path.join(out, "OpeGraph.csv" if index == 0 else "OpeGraph2-%d.csv" % index)
    stamp = week.strftime("%y%m%d%H%M%S")
    return os.path.join(out, "OpeGraph" if index == 0 else "OpeGraph2",
                        ("OpeGraph_%s.csv" if index == 0 else "OpeGraph2-%d_%%s.csv" % index) % stamp)
def title(index):
    if index == 0:
        return "# __title_rec__," + ",".join(names)
    return "# __title_rec__," + ",".join("%s(%s)" % (names[s], k) for s in groups[index - 1]
                                          for k in ("1st", "2nd", "3rd", "4th", "5th"))
def record(t, index):
    stamp = t.strftime("%Y/%m/%d %H:%M:%S")
    if index == 0:
        return stamp + "," + ",".join("" if c is None else str(c) for c in state)
    vals = []
    for s in groups[index - 1]:
        vals += [str(v) for v in (lamps[state[s]] if state[s] is not None else (99,) * 5)]
    return stamp + "," + ",".join(vals)
week_end = start + datetime.timedelta(days=7 - start.weekday())  # the next Monday 00:00
handles = [None] * 7
lines = 0
def open_all(week):
    global lines
    for i in range(7):
        handles[i] = open(path(i, week), "w")
        handles[i].write("\ufeff" + title(i) + "\n")
        lines += 1
open_all(week_end)
for t, s, c in events:
    while t >= week_end:
        for h in handles:
            h.close()
        week_end += datetime.timedelta(days=7)
        open_all(week_end if week_end < end else None)
    if state[s] == c:
        continue
    state[s] = c
    handles[0].write(record(t, 0) + "\n")
    g = next(i for i, grp in enumerate(groups) if s in grp) + 1
    handles[g].write(record(t, g) + "\n")
    lines += 2
for h in handles:
    h.close()
print("%d lines" % lines)
PY
du -sh "$root/mnt/mmc/csv" | sed 's/^/   /'

measure() {  # name, label, arguments...
  local name=$1 label=$2; shift 2
  local log="$build/report-$name.time"
  ( cd "$build" && TZ=Europe/Berlin /usr/bin/time -v "$build/bin/tidewarden-report" --root "$root" \
      -o "$build/report-$name.html" "$@" >/dev/null 2>"$log" ) || true
  local wall cpu rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  cpu=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f s", u + s}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  printf '   %-30s wall %s, CPU %s, peak RSS %s KiB, page %s\n' "$label" "$wall" "$cpu" "$rss" \
    "$(du -h "$build/report-$name.html" | cut -f1)"
}
echo "== tidewarden-report"
measure week "default (the last 7 days)"
measure month "one month, shifts, CSV" --from 2024-06-01 --to 2024-06-30 --shift 06:00,14:00,22:00 \
  --csv "$build/report-month.csv"
measure year "the whole year, shifts, CSV" --from 2024-01-01 --to 2024-12-31 --shift 06:00,14:00,22:00 \
  --csv "$build/report-year.csv"
