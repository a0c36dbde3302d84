#!/usr/bin/env bash
# Stall benchmark: does any telegram wait for the SD card? A `sync` on the
# daemon's PATH that takes 2 s (a stand-in that sleeps, then syncs) makes
# every state log write-back slow, as a controller's SD card can be. The
# dongle simulator plays 16 lamp sensors at the serial line's rate (57600
# baud), every telegram a change (the worst case of bench/run.sh), across
# several write-backs; the daemon's clock runs ten times as fast
# (libfaketime), so its minute's write-back comes every 6 s. Measured, as
# bench/run.sh measures (the simulator's times of each telegram's last byte,
# regbank's journal with times, syslogsim's received system log):
#   - from a telegram's last byte to the start of its analysis (its "start
#     analyze thread" line) and to its last register write (the signal level):
#     median, p99 and the longest;
#   - telegrams lost (no record, or no register write).
#   bench/stall.sh [ROUNDS [SYNC_SECONDS]]   (rounds of 32 telegrams: 200; 2 s)
#   TW_BENCH_DAEMON=PATH measures that Tidewarden instead of this tree's (the
#   landed tree's, for the figure before). Needs root (syslogsim).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-200}
sync_s=${2:-2}
build="$here/out/bench"
daemon=${TW_BENCH_DAEMON:-$build/bin/Tidewarden}

faketime=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1 || true)
if [ -z "$faketime" ]; then
  "$here/cmake/install-deps.sh" libfaketime
  faketime=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1)
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DTW_BENCH=ON -DTW_TESTS=OFF -DTW_WERROR=ON >/dev/null
fi
echo "== building (Release) in $build; the daemon measured: $daemon"
ninja -C "$build" -j2 Tidewarden regbank donglesim syslogsim >/dev/null

. "$here/bench/common.sh"

root="$build/run-stall"
make_root "$root"
mkdir -p "$root/bin"
chmod 0755 "$root" "$root/tmp" "$root/tmp/addin"
# The slow card: the stand-in's sleep runs on the real clock.
real_sync=$(command -v sync)
printf '#!/bin/sh\nLD_PRELOAD= sleep %s\nexec %s "$@"\n' "$sync_s" "$real_sync" >"$root/bin/sync"
chmod 0755 "$root/bin/sync"

{
  echo "wait-query"
  echo "sleep 3000"
  sensors "$lit" 60
  echo "sleep 3000"
  echo "repeat $rounds"
  sensors "$blink" 95
  sensors "$lit" 60
  echo "end"
} >"$root/script.txt"
want=$((16 + rounds * 32))

TIDEWARDEN_ROOT="$root" "$build/bin/regbank" serve --journal "$root/journal.txt" --journal-times \
  >"$root/regbank.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$root/tmp/regbank.sock" ] && break; sleep 0.05; done
TIDEWARDEN_ROOT="$root" "$build/bin/donglesim" --answer good --link "$root/dev/ttyUSB0" --baud 57600 \
  --script "$root/script.txt" --times "$root/times.txt" >"$root/donglesim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$root/dev/ttyUSB0" ] && break; sleep 0.05; done
# The clocks of the journal and the simulator (monotonic) beside the system
# log's (local time of day).
offset=$(python3 -c 'import time; print(time.time() - time.monotonic())')
TIDEWARDEN_ROOT="$root" PATH="$root/bin:$PATH" "$build/bin/syslogsim" --record "$root/syslog.txt" -- \
  env LD_PRELOAD="$faketime" FAKETIME="+0 x10" \
  "$daemon" -i "$root/dev/ttyUSB0" -x "$build/bin/regbank" >"$root/tidewarden.log" 2>&1 &
pids+=($!)

echo "== $((rounds * 32)) telegrams at 57600 baud, a sync of ${sync_s} s at every write-back"
while [ "$(wc -l <"$root/times.txt" 2>/dev/null || echo 0)" -lt "$want" ]; do sleep 0.5; done
sleep 3  # the last analyses and their register writes
# Records are counted while no write-back script runs (during one they stand
# both on the card and in /tmp, and new ones wait in the daemon's memory).
for _ in $(seq 100); do pgrep -f "$root/tmp/addin/writeback_log.sh" >/dev/null || break; sleep 0.1; done
records=0
[ -f "$root/tmp/StateLog.csv" ] && records=$(wc -l <"$root/tmp/StateLog.csv")
sd="$root/mnt/mmc/csv/StateLog.csv"
[ -f "$sd" ] && records=$((records + $(wc -l <"$sd") - 1))

python3 - "$root" "$offset" "$records" <<'PY'
import datetime, re, sys
root, offset, records = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
times = [float(l) for l in open(root + "/times.txt")][16:]  # without the warm-up
t0 = times[0]
# Analysis starts, on the monotonic clock (the system log shows the local time
# of day to the millisecond).
today = datetime.date.today()
starts = []
for line in open(root + "/syslog.txt", errors="replace"):
    m = re.match(r"^(\d\d):(\d\d):(\d\d)\.(\d{3}) \S+ \S+: start analyze thread", line)
    if not m:
        continue
    h, mi, s, ms = (int(g) for g in m.groups())
    wall = datetime.datetime.combine(today, datetime.time(h, mi, s, ms * 1000)).timestamp()
    starts.append(wall - offset)
starts = [t for t in starts if t >= t0 - 0.002][: len(times)]
signal = {308 + 10 * s: s for s in range(16)}
writes = {s: [] for s in range(16)}
for line in open(root + "/journal.txt"):
    m = re.match(r"^(\d+\.\d+) -w (-?\d+) -t (\d+)$", line.strip())
    if m and float(m.group(1)) >= t0 and int(m.group(2)) != 99 and int(m.group(3)) in signal:
        writes[signal[int(m.group(3))]].append(float(m.group(1)))
to_write, unwritten = [], 0
for s in range(16):
    sent = times[s::16]
    unwritten += max(0, len(sent) - len(writes[s]))
    to_write += [(w - t) * 1000.0 for t, w in zip(sent, writes[s])]
to_start = [(a - t) * 1000.0 for t, a in zip(times, starts)]
records -= 16
writebacks = open(root + "/tidewarden.log", errors="replace").read().count("writeback log ")
def figures(name, lat):
    lat = sorted(lat)
    if not lat:
        print(f"  {name}: no data")
        return
    pct = lambda p: lat[min(len(lat) - 1, int(p / 100.0 * len(lat)))]
    print(f"  {name}: median {pct(50):.2f} ms, p99 {pct(99):.2f} ms, max {lat[-1]:.2f} ms")
print(f"  telegrams {len(times)} over {times[-1] - t0:.1f} s, write-backs {writebacks}, state log records {records}, "
      f"analyses seen {len(starts)}, without a register write {unwritten}")
figures("last byte -> start of its analysis", to_start)
figures("last byte -> its last register write", to_write)
lost = max(0, len(times) - records, unwritten, len(times) - len(starts))
print(f"  telegrams lost: {lost}")
PY
