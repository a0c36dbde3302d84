#!/usr/bin/env bash
# Whole-system benchmark of the cost of a telegram. A Release build in
# out/bench; Tidewarden with 16 monitored slots runs under syslogsim (its system
# log received at /dev/log, as on the controller, never the console), the dongle
# simulator plays 16 lamp sensors, our regbank server journals each register
# write with its time. Measured in one run:
#   - one register exchange, the unit of cost, before and after each case (the
#     machine's load drifts; each case is set against the exchanges around it),
#   - the worst-case telegram at the serial line's rate and unpaced,
#   - the six exchanges of a worst-case telegram alone, a round at each
#     telegram time of the line's rate: what its exchanges cost at that rate,
#   - a telegram that changes nothing, unpaced,
#   - the simulator alone, to show what it can offer,
#   - system calls per telegram of both kinds (strace -c -f), and without
#     tracing the count of all system calls and of futex calls of each case
#     (perf stat on the syscall trace points; left out where perf is missing).
#     Both in runs of their own: an enabled trace point slows every system
#     call of the daemon (by about 6 % of a worst-case telegram's CPU here),
#     so no counter is attached while the CPU is measured,
# then the packet assembly and CRC micro-benchmark. Results: docs/benchmark.md.
#   bench/run.sh [LINE_ROUNDS [UNPACED_ROUNDS [STRACE_ROUNDS]]]
#   (rounds of 32 telegrams: 100, 200 and 20). Needs root (syslogsim).
#   TW_BENCH_DAEMON=PATH runs that Tidewarden instead of this tree's, so that
#   a build of an earlier commit is measured the same way, in the same run;
#   TW_BENCH_EXCHANGE=PATH likewise runs that exchange_bench for the unit.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
line_rounds=${1:-100}
unpaced_rounds=${2:-200}
strace_rounds=${3:-20}
build="$here/out/bench"
daemon=${TW_BENCH_DAEMON:-$build/bin/Tidewarden}
exchange=${TW_BENCH_EXCHANGE:-$build/bin/exchange_bench}

"$here/cmake/install-deps.sh" strace
if [ ! -f "$build/build.ninja" ]; then
  # -O2 as on the target; warnings are errors, as in every check of the project.
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DTW_BENCH=ON -DTW_TESTS=OFF -DTW_WERROR=ON >/dev/null
fi
echo "== building (Release) in $build; the daemon measured: $daemon; the unit: $exchange"
ninja -C "$build" -j2 Tidewarden regbank donglesim syslogsim esp3_bench exchange_bench >/dev/null
if ! "$build/bin/syslogsim" --record /dev/null -- true; then
  echo "bench: no system log receiver; the daemon's log lines would go to the console"
  exit 1
fi

. "$here/bench/common.sh"

results="$build/results.txt"
: >"$results"

start_regbank() {  # $1 root
  TIDEWARDEN_ROOT="$1" "$build/bin/regbank" serve --journal "$1/journal.txt" --journal-times \
    >"$1/regbank.log" 2>&1 &
  regbank_pid=$!
  pids+=("$regbank_pid")
  for _ in $(seq 100); do [ -S "$1/tmp/regbank.sock" ] && break; sleep 0.05; done
}

# State log records in /tmp and on the SD card (below its header line).
count_records() {
  local tmp=0 sd=0
  [ -f "$1/tmp/StateLog.csv" ] && tmp=$(wc -l <"$1/tmp/StateLog.csv")
  [ -f "$1/mnt/mmc/csv/StateLog.csv" ] && sd=$(($(wc -l <"$1/mnt/mmc/csv/StateLog.csv") - 1))
  echo $((tmp + sd))
}

# The client-side CPU of one register exchange: $1 label, $2 the period of
# the rounds of six in microseconds (none: back to back, the unit).
exchange_cost() {
  local root="$build/run-exchange"
  make_root "$root"
  start_regbank "$root"
  local out; out=$(TIDEWARDEN_ROOT="$root" "$exchange" 1000 ${2:-})
  kill "$regbank_pid"; wait "$regbank_pid" 2>/dev/null || true
  if [ -n "${2:-}" ] && ! echo "$out" | grep -qx "period_us=$2"; then
    echo "[$1] $exchange cannot pace its rounds: left out"
    return
  fi
  echo "[$1] $(echo "$out" | sed -n 2p) over $(echo "$out" | sed -n '1s/^exchanges \([0-9]*\).*/\1/p') exchanges"
  echo "$1=$(echo "$out" | sed -n 's/^exchange_cpu_us=//p')" >>"$results"
}

# One run of the whole system: $1 name, $2 kind (worst: every telegram changes
# the condition, lamp 3 and the signal level; steady: nothing changes), $3
# rounds, $4 "strace" or "perf" to count system calls (else "no"), further arguments go to the
# simulator. A warm-up telegram per sensor comes first; CPU time and system
# calls are taken from after it to the last telegram's record.
run_case() {
  local name=$1 kind=$2 rounds=$3 trace=$4
  shift 4
  local root="$build/run-$name"
  make_root "$root"
  {
    echo "wait-query"
    echo "sleep 3000"  # the start-up register writes
    sensors "$lit" 60
    echo "sleep 3000"  # the warm-up's records, then the measurement starts
    echo "repeat $rounds"
    if [ "$kind" = worst ]; then sensors "$blink" 95; sensors "$lit" 60; else sensors "$lit" 60; sensors "$lit" 60; fi
    echo "end"
    # Nothing marks the end of unchanged telegrams: a last one per sensor
    # changes its signal level, whose register write ends the span.
    [ "$kind" = steady ] && sensors "$lit" 95
    true
  } >"$root/script.txt"
  local want=$((16 + rounds * 32))
  [ "$kind" = steady ] && want=$((want + 16))

  start_regbank "$root"
  TIDEWARDEN_ROOT="$root" "$build/bin/donglesim" --answer good --link "$root/dev/ttyUSB0" \
    --script "$root/script.txt" --times "$root/times.txt" "$@" >"$root/donglesim.log" 2>&1 &
  local sim_pid=$!
  pids+=("$sim_pid")
  for _ in $(seq 100); do [ -e "$root/dev/ttyUSB0" ] && break; sleep 0.05; done
  TIDEWARDEN_ROOT="$root" "$build/bin/syslogsim" --record "$root/syslog.txt" -- \
    "$daemon" -i "$root/dev/ttyUSB0" -x "$build/bin/regbank" >"$root/tidewarden.log" 2>&1 &
  local wrap_pid=$!
  pids+=("$wrap_pid")
  local tw_pid=""
  for _ in $(seq 200); do
    tw_pid=$(pgrep -P "$wrap_pid" -x Tidewarden || true)
    [ -n "$tw_pid" ] && break
    sleep 0.05
  done

  for _ in $(seq 400); do [ "$(count_records "$root")" -ge 16 ] && break; sleep 0.05; done
  sleep 0.3  # the last warm-up analysis writes its registers before its record
  local ticks0; ticks0=$(awk '{print $14 + $15}' "/proc/$tw_pid/stat")
  local server0; server0=$(awk '{print $14 + $15}' "/proc/$regbank_pid/stat")
  local strace_pid="" perf_pid=""
  if [ "$trace" = strace ]; then
    strace -c -f -p "$tw_pid" -o "$root/strace.txt" 2>/dev/null &
    strace_pid=$!
  elif [ "$trace" = perf ] && command -v perf >/dev/null; then
    # Counted in the kernel: far less slowed than by strace, but slowed all
    # the same, so never in a run whose CPU is measured.
    perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_futex -p "$tw_pid" -o "$root/perfstat.txt" \
      2>/dev/null &
    perf_pid=$!
  fi
  # Nothing polls while the flood runs (a poll starts processes, which would
  # show in the latency): the script's last pause and, at a line rate, the
  # flood's own duration are slept away first.
  local flood_s=0
  [ "${1:-}" = --baud ] && flood_s=$((rounds * 32 * 34 * 10 / $2))
  sleep $((2 + flood_s))
  # The simulator stays until the daemon has read everything (a pty that is
  # closed drops what was not read yet); its times file tells what it wrote.
  local have=0 last=-1 still=0
  while [ "$(wc -l <"$root/times.txt" 2>/dev/null || echo 0)" -lt "$want" ]; do sleep 0.25; done
  while [ $still -lt 40 ]; do
    have=$(count_records "$root")
    [ "$have" -ge "$want" ] && break
    if [ "$have" -eq "$last" ]; then still=$((still + 1)); else still=0; fi
    last=$have
    sleep 0.25
  done
  sleep 0.5  # the last analysis writes its registers before its record
  local ticks1; ticks1=$(awk '{print $14 + $15}' "/proc/$tw_pid/stat")
  local server1; server1=$(awk '{print $14 + $15}' "/proc/$regbank_pid/stat")
  local hwm; hwm=$(awk '/VmHWM/ {print $2}' "/proc/$tw_pid/status")
  for p in $strace_pid $perf_pid; do kill -INT "$p"; wait "$p" 2>/dev/null || true; done
  kill "$wrap_pid" "$sim_pid" "$regbank_pid" 2>/dev/null || true
  wait "$wrap_pid" "$regbank_pid" 2>/dev/null || true

  python3 - "$root" "$name" "$kind" "$((ticks1 - ticks0))" "$(getconf CLK_TCK)" "$hwm" "$results" \
    "$((server1 - server0))" <<'PY'
import os, re, sys
root, name, kind = sys.argv[1], sys.argv[2], sys.argv[3]
ticks, tck, hwm, results = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7]
server_ticks = int(sys.argv[8])
times = [float(l) for l in open(root + "/times.txt")][16:]  # without the warm-up
# A write-back may have moved records to the SD card, or be moving them.
records = 0
for path, header in ((root + "/tmp/StateLog.csv", 0), (root + "/mnt/mmc/csv/StateLog.csv", 1)):
    try:
        records += max(0, open(path, errors="replace").read().count("\n") - header)
    except FileNotFoundError:
        pass
records -= 16
t0 = times[0]
signal = {308 + 10 * s: s for s in range(16)}
writes = {s: [] for s in range(16)}
for line in open(root + "/journal.txt"):
    m = re.match(r"^(\d+\.\d+) -w (-?\d+) -t (\d+)$", line.strip())
    if not m:
        continue
    t, value, reg = float(m.group(1)), int(m.group(2)), int(m.group(3))
    if t >= t0 and value != 99 and reg in signal:
        writes[signal[reg]].append(t)
sent_total = len(times)
last_write = max([t0] + [w for ws in writes.values() for w in ws])
span = last_write - t0
out = {}
lost = max(0, sent_total - records)  # telegrams without a record
if kind == "worst":
    lat, unwritten = [], 0
    for s in range(16):
        sent, got = times[s::16], writes[s]
        unwritten += max(0, len(sent) - len(got))
        lat += [(w - t) * 1000.0 for t, w in zip(sent, got)]
    lost = max(lost, unwritten)  # or without their last register write
    lat.sort()
    pct = lambda p: lat[min(len(lat) - 1, int(p / 100.0 * len(lat)))] if lat else float("nan")
    out["p50_ms"], out["p99_ms"], out["max_ms"] = pct(50), pct(99), (lat[-1] if lat else float("nan"))
offered = sent_total / max(1e-9, times[-1] - t0)
cpu_us = ticks / tck * 1e6 / sent_total
print(f"[{name}] telegrams {sent_total} written, {records} state log records, lost {lost}")
print(f"[{name}] sustained {sent_total / span:.0f} telegrams/s over {span:.2f} s; the simulator wrote at {offered:.0f}/s")
if kind == "worst":
    print(f"[{name}] latency last byte -> last register write: median {out['p50_ms']:.2f} ms, "
          f"p99 {out['p99_ms']:.2f} ms, max {out['max_ms']:.2f} ms")
print(f"[{name}] daemon CPU {cpu_us:.0f} us per telegram ({ticks} ticks over {sent_total} telegrams), "
      f"peak RSS (VmHWM) {hwm} KiB")
print(f"[{name}] the regbank server's CPU meanwhile {server_ticks / tck * 1e6 / sent_total:.0f} us per telegram "
      f"({server_ticks} ticks; the other side of the exchanges, not counted as the daemon's)")
out.update(rate=sent_total / span, offered=offered, cpu_us=cpu_us, lost=lost)
strace_file = root + "/strace.txt"
if os.path.exists(strace_file):
    rows = []
    for line in open(strace_file):
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
            calls = int(f[3])
            errors = int(f[4]) if len(f) == 6 else 0
            rows.append((calls, errors, f[-1]))
    total = sum(r[0] for r in rows)
    rows.sort(reverse=True)
    parts = ", ".join(f"{n} {c / sent_total:.2f}" + (f" ({e / sent_total:.2f} failing)" if e else "")
                      for c, e, n in rows if c / sent_total >= 0.05)
    futex = sum(c for c, _, n in rows if n == "futex")
    print(f"[{name}] system calls per telegram {total / sent_total:.1f} ({(total - futex) / sent_total:.1f} "
          f"without futex, whose count follows contention and tracing): {parts}")
    out["syscalls"] = total / sent_total
perf_file = root + "/perfstat.txt"
if os.path.exists(perf_file):
    counts = {}
    for line in open(perf_file):
        f = line.strip().split(",")
        if len(f) >= 3 and f[0].isdigit():
            counts[f[2]] = int(f[0])
    if "raw_syscalls:sys_enter" in counts and "syscalls:sys_enter_futex" in counts:
        out["perf_syscalls"] = counts["raw_syscalls:sys_enter"] / sent_total
        out["perf_futex"] = counts["syscalls:sys_enter_futex"] / sent_total
        print(f"[{name}] system calls per telegram, untraced (perf stat): {out['perf_syscalls']:.1f}, "
              f"of them futex {out['perf_futex']:.2f}")
with open(results, "a") as r:
    for k, v in out.items():
        r.write(f"{name}.{k}={v}\n")
PY
}

# The simulator alone, unpaced, into a pty that a raw reader drains: what it
# can offer at most.
simulator_alone() {
  local root="$build/run-simulator"
  make_root "$root"
  # (A repeat right behind wait-query stops after its second round: the
  # simulator then waits for another query. A short sleep between avoids it.)
  { echo "wait-query"; echo "sleep 10"; echo "repeat $unpaced_rounds"; sensors "$blink" 95; sensors "$lit" 60; echo "end"; } \
    >"$root/script.txt"
  "$build/bin/donglesim" --answer good --link "$root/dev/ttyUSB0" --script "$root/script.txt" \
    --times "$root/times.txt" --exit-after-script >"$root/donglesim.log" 2>&1 &
  local sim_pid=$!
  pids+=("$sim_pid")
  for _ in $(seq 100); do [ -e "$root/dev/ttyUSB0" ] && break; sleep 0.05; done
  python3 - "$root/dev/ttyUSB0" "$sim_pid" <<'PY'
import os, sys, tty, select
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
os.write(fd, bytes.fromhex("5500010005700309"))  # the version query starts the script
while True:
    r, _, _ = select.select([fd], [], [], 2.0)
    if not r:
        break
    try:
        if not os.read(fd, 65536):
            break
    except OSError:
        break
PY
  wait "$sim_pid" 2>/dev/null || true
  python3 - "$root/times.txt" "$results" <<'PY'
import sys
times = [float(l) for l in open(sys.argv[1])]
rate = len(times) / max(1e-9, times[-1] - times[0])
print(f"[simulator alone] {len(times)} telegrams written unpaced into a pty drained by a raw reader: {rate:.0f}/s")
open(sys.argv[2], "a").write(f"simulator.offered={rate}\n")
PY
}

echo "== one register exchange (the unit)"
exchange_cost exchange.1
echo "== worst case at the line's rate: 57600 baud, $((line_rounds * 32)) telegrams"
run_case worst-line worst "$line_rounds" no --baud 57600
exchange_cost exchange.2
# The same six exchanges a round, a round every 5.9 ms (a 34-byte telegram
# at 57600 baud): what a worst-case telegram's exchanges cost at the line's
# rate before anything else the daemon does for it.
echo "== six exchanges a round, paced at the line's rate"
exchange_cost exchange.paced 5903
echo "== worst case unpaced: $((unpaced_rounds * 32)) telegrams"
run_case worst-unpaced worst "$unpaced_rounds" no
exchange_cost exchange.3
echo "== nothing changes, unpaced: $((unpaced_rounds * 32)) telegrams"
run_case steady-unpaced steady "$unpaced_rounds" no
exchange_cost exchange.4
echo "== the simulator alone"
simulator_alone
echo "== system calls per telegram (strace -c -f, unpaced, $((strace_rounds * 32)) telegrams)"
run_case strace-worst worst "$strace_rounds" strace
run_case strace-steady steady "$strace_rounds" strace
echo "== system calls per telegram, untraced (perf stat, $((strace_rounds * 32)) telegrams each)"
run_case perf-worst-line worst "$strace_rounds" perf --baud 57600
run_case perf-worst-unpaced worst "$strace_rounds" perf
run_case perf-steady-unpaced steady "$strace_rounds" perf

python3 - "$results" <<'PY'
import sys
r = {}
for line in open(sys.argv[1]):
    k, v = line.strip().split("=", 1)
    r[k] = float(v)
# Each case against the mean of the exchanges measured just before and after it.
unit = {case: (r[f"exchange.{i}"] + r[f"exchange.{i + 1}"]) / 2
        for i, case in enumerate(["worst-line", "worst-unpaced", "steady-unpaced"], start=1)}
line_max = 57600 / 10 / 34  # 34-byte telegrams, 10 bits per byte
def goal(label, value, limit, unit_text, at_most=True):
    met = value <= limit if at_most else value >= limit
    verdict = "met" if met else f"missed by {abs(value - limit):.2f} {unit_text}"
    print(f"  {label}: {value:.2f} {unit_text} (goal {'<=' if at_most else '>='} {limit} {unit_text}): {verdict}")
print("== summary (one exchange, client CPU: " + ", ".join(f"{r[f'exchange.{i}']:.1f}" for i in range(1, 5)) + " us)")
for case in unit:
    counted = "perf-" + case
    calls = (f"; system calls {r[counted + '.perf_syscalls']:.1f}, futex {r[counted + '.perf_futex']:.2f} (perf stat)"
             if counted + ".perf_syscalls" in r else "")
    print(f"  {case}: {r[case + '.cpu_us']:.0f} us per telegram = {r[case + '.cpu_us'] / unit[case]:.2f} "
          f"exchange-costs of {unit[case]:.1f} us{calls}")
goal("worst case unpaced, daemon CPU per telegram", r["worst-unpaced.cpu_us"] / unit["worst-unpaced"], 7.5,
     "exchange-costs")
if "exchange.paced" in r:
    print(f"  the six exchanges alone, paced at the line's rate: {6 * r['exchange.paced']:.0f} us per round = "
          f"{6 * r['exchange.paced'] / unit['worst-line']:.2f} exchange-costs (each {r['exchange.paced']:.1f} us)")
goal("worst case at line rate, daemon CPU per telegram", r["worst-line.cpu_us"] / unit["worst-line"], 8,
     "exchange-costs")
goal("nothing changed, daemon CPU per telegram", r["steady-unpaced.cpu_us"] / unit["steady-unpaced"], 3.5,
     "exchange-costs")
goal("worst case at line rate, p99 latency", r["worst-line.p99_ms"], 2.0, "ms")
goal("worst case unpaced, sustained rate", r["worst-unpaced.rate"] / line_max, 10, "x the line's maximum",
     at_most=False)
lost = r["worst-line.lost"] + r["worst-unpaced.lost"] + r["steady-unpaced.lost"]
print(f"  telegrams lost: {lost:.0f} (goal 0); the simulator alone offers {r['simulator.offered']:.0f}/s, "
      f"the line's maximum is {line_max:.0f}/s")
PY
echo "== packet assembly and CRC"
"$build/bin/esp3_bench"
