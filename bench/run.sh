#!/usr/bin/env bash
# Whole-system benchmark: a Release build in out/bench, the dongle simulator
# feeding 16 lamp sensors' generic-profile telegrams to Tidewarden (16 monitored
# slots) at the serial line's rate (57600 baud) and then unpaced, our regbank
# server journaling every register write with its time; then the packet
# assembly and CRC micro-benchmark. Results: docs/benchmark.md.
#   bench/run.sh [LINE_ROUNDS [UNPACED_ROUNDS]]   (rounds of 32 telegrams; 100 and 200)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
line_rounds=${1:-100}
unpaced_rounds=${2:-200}
build="$here/out/bench"

if [ ! -f "$build/build.ninja" ]; then
  # -O2 as on the target; warnings are errors, as in every check of the project.
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DTW_BENCH=ON -DTW_TESTS=OFF -DTW_WERROR=ON >/dev/null
fi
echo "== building (Release) in $build"
ninja -C "$build" -j2 Tidewarden regbank donglesim esp3_bench >/dev/null

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# State log records in /tmp and on the SD card (below its header line).
count_records() {
  local tmp=0 sd=0
  [ -f "$1/tmp/StateLog.csv" ] && tmp=$(wc -l <"$1/tmp/StateLog.csv")
  [ -f "$1/mnt/mmc/csv/StateLog.csv" ] && sd=$(($(wc -l <"$1/mnt/mmc/csv/StateLog.csv") - 1))
  echo $((tmp + sd))
}

# One run: $1 name, $2 rounds, further arguments go to the simulator.
run_case() {
  local name=$1 rounds=$2
  shift 2
  local root="$build/run-$name"
  rm -rf "$root"
  mkdir -p "$root/tmp/addin" "$root/mnt/mmc/csv/StateLog" "$root/tmp/sigsd" "$root/dev"
  cp -r "$here/config/addin/file" "$root/tmp/addin/"
  cp "$here"/scripts/*.sh "$root/tmp/addin/"
  local f="$root/tmp/addin/file"
  : >"$f/OriginatorID.txt"
  : >"$f/MngTransmitter.txt"
  : >"$root/tpl.txt"
  for s in $(seq 0 15); do
    local id; id=$(printf '0412B0%02X' "$s")
    echo "$id" >>"$f/OriginatorID.txt"
    echo "$s,$s,Machine $((s + 1))" >>"$f/MngTransmitter.txt"
    local dir; dir=$(printf '%s/%02d' "$f" $((s + 1)))
    [ "$s" -eq 0 ] || { rm -rf "$dir"; cp -r "$f/01" "$dir"; }
  done
  # Worst case: every telegram ends a cycle (evaluate-now bit) and changes the
  # condition (lamp 3 lit = Running, dark = Stopped), lamp 3 and the signal
  # level. ERP1, 14 payload bytes: header, 25 samples of lamp 3, padding.
  local lit dark
  lit="BA$(printf 'F%.0s' $(seq 25))0"
  dark="BA$(printf '0%.0s' $(seq 26))"
  for variant in lit dark; do
    for s in $(seq 0 15); do
      if [ $variant = lit ]; then
        echo "erp1 B2 $lit $(printf '0412B0%02X' "$s") 30 60" >>"$root/tpl.txt"
      else
        echo "erp1 B2 $dark $(printf '0412B0%02X' "$s") 30 95" >>"$root/tpl.txt"
      fi
    done
  done
  export TIDEWARDEN_ROOT="$root"

  "$build/bin/regbank" serve --journal "$root/journal.txt" --journal-times >"$root/regbank.log" 2>&1 &
  local regbank_pid=$!
  pids+=("$regbank_pid")
  # The flood waits until the daemon's start-up register writes are done.
  { echo "wait-query"; echo "sleep 3000"; echo "repeat $rounds"; cat "$root/tpl.txt"; echo "end"; } >"$root/script.txt"
  "$build/bin/donglesim" --answer good --link "$root/dev/ttyUSB0" --script "$root/script.txt" \
    --times "$root/times.txt" "$@" >"$root/donglesim.log" 2>&1 &
  local sim_pid=$!
  pids+=("$sim_pid")
  for _ in $(seq 100); do
    [ -S "$root/tmp/regbank.sock" ] && [ -e "$root/dev/ttyUSB0" ] && break
    sleep 0.05
  done
  "$build/bin/Tidewarden" -i "$root/dev/ttyUSB0" -x "$build/bin/regbank" >"$root/tidewarden.log" 2>&1 &
  local tw_pid=$!
  pids+=("$tw_pid")

  # CPU from the moment the dongle answered, to the last telegram's records.
  for _ in $(seq 200); do [ -s "$f/RecvInfo.txt" ] && break; sleep 0.05; done
  local ticks0; ticks0=$(awk '{print $14 + $15}' "/proc/$tw_pid/stat")
  # The simulator stays until the daemon has read everything (a pty that is
  # closed drops what was not read yet); its times file tells what it wrote.
  local want=$((rounds * 32)) have=0 last=-1 still=0
  while [ "$(wc -l <"$root/times.txt" 2>/dev/null || echo 0)" -lt "$want" ]; do sleep 0.25; done
  while [ $still -lt 20 ]; do
    have=$(count_records "$root")
    [ "$have" -ge "$want" ] && break
    if [ "$have" -eq "$last" ]; then still=$((still + 1)); else still=0; fi
    last=$have
    sleep 0.25
  done
  sleep 0.5  # the last analysis writes its registers before its record
  local ticks1; ticks1=$(awk '{print $14 + $15}' "/proc/$tw_pid/stat")
  local hwm; hwm=$(awk '/VmHWM/ {print $2}' "/proc/$tw_pid/status")
  kill "$tw_pid" "$sim_pid" "$regbank_pid" 2>/dev/null || true
  wait "$tw_pid" "$regbank_pid" 2>/dev/null || true

  python3 - "$root" "$name" "$want" "$((ticks1 - ticks0))" "$(getconf CLK_TCK)" "$hwm" <<'PY'
import re, sys
root, name, want, ticks, tck, hwm = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
times = [float(l) for l in open(root + "/times.txt")]
records = open(root + "/tmp/StateLog.csv", errors="replace").read().count("\n")
try:
    records += max(0, open(root + "/mnt/mmc/csv/StateLog.csv", errors="replace").read().count("\n") - 1)
except FileNotFoundError:
    pass
t0 = times[0] if times else 0
signal = {308 + 10 * s: s for s in range(16)}
writes = {s: [] for s in range(16)}
last_write = t0
for line in open(root + "/journal.txt"):
    m = re.match(r"^(\d+\.\d+) -w (-?\d+) -t (\d+)$", line.strip())
    if not m:
        continue
    t, value, reg = float(m.group(1)), int(m.group(2)), int(m.group(3))
    if t < t0 or value == 99:
        continue  # start-up and reset values, not a telegram's
    last_write = max(last_write, t)
    if reg in signal:
        writes[signal[reg]].append(t)
lat = []
lost = 0
for s in range(16):
    sent = times[s::16]
    got = writes[s]
    lost += max(0, len(sent) - len(got))
    lat += [(w - t) * 1000.0 for t, w in zip(sent, got)]
lat.sort()
def pct(p):
    return lat[min(len(lat) - 1, int(p / 100.0 * len(lat)))] if lat else float("nan")
span = last_write - t0
print(f"[{name}] telegrams sent {len(times)} (expected {want}), state log records {records}, "
      f"signal register writes {sum(len(w) for w in writes.values())}, lost {lost + max(0, len(times) - records)}")
print(f"[{name}] sustained {len(times) / span:.0f} telegrams/s over {span:.1f} s "
      f"(offered {len(times) / max(1e-9, times[-1] - t0):.0f}/s)")
print(f"[{name}] latency last byte -> last register write: median {pct(50):.2f} ms, p99 {pct(99):.2f} ms, max {lat[-1]:.2f} ms")
print(f"[{name}] CPU {ticks / tck * 1000.0 / max(1, len(times)) * 1000.0:.1f} ms per 1000 telegrams, peak RSS (VmHWM) {hwm} KiB")
PY
  unset TIDEWARDEN_ROOT
}

echo "== line rate: 57600 baud, $((line_rounds * 32)) telegrams"
run_case line "$line_rounds" --baud 57600
echo "== unpaced: $((unpaced_rounds * 32)) telegrams"
run_case unpaced "$unpaced_rounds"
echo "== packet assembly and CRC"
"$build/bin/esp3_bench"
