#!/usr/bin/env bash
# Publishing benchmark, every figure in one run (docs/benchmark.md, section
# "Publishing to MQTT"). A Release build in out/bench; a mosquitto of the
# benchmark's own (its configuration, a free loopback port, never the
# machine's service). Measured side by side:
#   - one register exchange, the unit of cost, before and after the daemon cases;
#   - the worst-case telegram at the serial line's rate (57600 baud), as in
#     bench/run.sh, with publishing off, on, and on with the broker stalled
#     (SIGSTOP): the daemon's CPU per telegram (all its threads, the publishing
#     one included), the register writes' latency (last byte at the pty to the
#     slot's last register write), and with publishing on the delay from the
#     last byte to a subscriber's receipt of the event (mosquitto_sub);
#   - Paho alone: an event-sized QoS 1 message at the line's rate from a process
#     that does nothing else, with its asynchronous and its synchronous client;
#   - a queue of an hour at the line's maximum built while the broker is away,
#     and the time from its return until a subscriber has every event;
#   - a fleet of controllers x 16 machines: the real publisher, one per
#     controller, fed by a synthetic source in one process, into one broker.
#   bench/mqtt.sh [LINE_ROUNDS [QUEUE_EVENTS [CONTROLLERS [FLEET_SECONDS]]]]
#   (defaults 50 rounds of 32 telegrams, 600000 events, 60 controllers, 20 s).
#   Needs root (syslogsim).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
line_rounds=${1:-50}
queue_events=${2:-600000}
controllers=${3:-60}
fleet_seconds=${4:-20}
build="$here/out/bench"

"$here/cmake/install-deps.sh" mosquitto mosquitto-clients libpaho-mqtt-dev libssl-dev libsqlite3-dev libc-ares-dev nlohmann-json3-dev
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DTW_BENCH=ON -DTW_TESTS=OFF -DTW_WERROR=ON >/dev/null
fi
echo "== building (Release) in $build"
ninja -C "$build" -j2 Tidewarden regbank donglesim syslogsim exchange_bench mqtt_bench mqtt_floor_async mqtt_floor_sync \
  >/dev/null
"$build/bin/syslogsim" --record /dev/null -- true || { echo "bench: no system log receiver"; exit 1; }

. "$here/bench/common.sh"
results="$build/mqtt-results.txt"
: >"$results"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
broker_conf() {  # $1 directory, $2 port: a generous broker of our own, persistent (the fleet's subscriber)
  mkdir -p "$1"
  { echo "listener $2 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence true"
    echo "persistence_location $1/"
    echo "max_inflight_messages 0"
    echo "max_queued_messages 10000000"
    echo "set_tcp_nodelay true"
    echo "log_dest file $1/mosquitto.log"
    if [ "$(id -u)" = 0 ]; then echo "user root"; fi
  } >"$1/mosquitto.conf"
}

start_broker() {  # $1 directory: a broker of our own on a free port; sets broker_port and broker_pid
  broker_port=$(free_port)
  broker_conf "$1" "$broker_port"
  mosquitto -c "$1/mosquitto.conf" >/dev/null 2>&1 &
  broker_pid=$!
  pids+=("$broker_pid")
  for _ in $(seq 100); do mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t bench/ready -n 2>/dev/null && break; sleep 0.05; done
}

exchange_cost() {  # $1 label
  local root="$build/mqtt-exchange"
  make_root "$root"
  TIDEWARDEN_ROOT="$root" "$build/bin/regbank" serve >"$root/regbank.log" 2>&1 &
  local rb=$!
  for _ in $(seq 100); do [ -S "$root/tmp/regbank.sock" ] && break; sleep 0.05; done
  local out; out=$(TIDEWARDEN_ROOT="$root" "$build/bin/exchange_bench" 1000)
  kill "$rb"; wait "$rb" 2>/dev/null || true
  echo "$1=$(echo "$out" | sed -n 's/^exchange_cpu_us=//p')" >>"$results"
}

# One daemon case at the line's rate: $1 name, $2 publishing (off, on, stalled).
run_case() {
  local name=$1 mode=$2 root="$build/mqtt-$1"
  make_root "$root"
  { echo "wait-query"; echo "sleep 3000"; sensors "$lit" 60; echo "sleep 3000"
    echo "repeat $line_rounds"; sensors "$blink" 95; sensors "$lit" 60; echo "end"; } >"$root/script.txt"
  local want=$((16 + line_rounds * 32)) port="" broker_pid="" sub_pid=""
  if [ "$mode" != off ]; then
    start_broker "$root/broker"
    port=$broker_port
    stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -t 'tidewarden/+/+/event' -F '%U %p' >"$root/received.txt" &
    sub_pid=$!
    pids+=("$sub_pid")
    mkdir -p "$root/etc/tidewarden"
    printf 'host 127.0.0.1\nport %s\ncontroller bench\n' "$port" >"$root/etc/tidewarden/mqtt.conf"
  fi
  TIDEWARDEN_ROOT="$root" "$build/bin/regbank" serve --journal "$root/journal.txt" --journal-times \
    >"$root/regbank.log" 2>&1 &
  local rb=$!
  pids+=("$rb")
  for _ in $(seq 100); do [ -S "$root/tmp/regbank.sock" ] && break; sleep 0.05; done
  TIDEWARDEN_ROOT="$root" "$build/bin/donglesim" --answer good --link "$root/dev/ttyUSB0" \
    --script "$root/script.txt" --times "$root/times.txt" --baud 57600 >"$root/donglesim.log" 2>&1 &
  local sim=$!
  pids+=("$sim")
  for _ in $(seq 100); do [ -e "$root/dev/ttyUSB0" ] && break; sleep 0.05; done
  TIDEWARDEN_ROOT="$root" "$build/bin/syslogsim" --record "$root/syslog.txt" -- \
    "$build/bin/Tidewarden" -i "$root/dev/ttyUSB0" -x "$build/bin/regbank" >"$root/tidewarden.log" 2>&1 &
  local wrap=$!
  pids+=("$wrap")
  local tw=""
  for _ in $(seq 200); do tw=$(pgrep -P "$wrap" -x Tidewarden || true); [ -n "$tw" ] && break; sleep 0.05; done
  # The warm-up telegrams' records (and, publishing, their events), then the measurement.
  while [ "$(wc -l <"$root/times.txt" 2>/dev/null || echo 0)" -lt 16 ]; do sleep 0.1; done
  sleep 2
  [ "$mode" = stalled ] && kill -STOP "$broker_pid"
  local ticks0; ticks0=$(awk '{print $14 + $15}' "/proc/$tw/stat")
  sleep $((line_rounds * 32 * 34 * 10 / 57600 + 1))
  while [ "$(wc -l <"$root/times.txt" 2>/dev/null || echo 0)" -lt "$want" ]; do sleep 0.25; done
  sleep 1.5  # the last telegrams' register writes and events
  local ticks1; ticks1=$(awk '{print $14 + $15}' "/proc/$tw/stat")
  [ "$mode" = stalled ] && kill -CONT "$broker_pid"
  kill "$wrap" "$sim" "$rb" 2>/dev/null || true
  wait "$wrap" "$rb" 2>/dev/null || true
  if [ -n "$broker_pid" ]; then sleep 0.5; kill "$sub_pid" "$broker_pid" 2>/dev/null || true; fi
  python3 - "$root" "$name" "$((ticks1 - ticks0))" "$(getconf CLK_TCK)" "$results" <<'PY'
import json, re, sys
root, name, ticks, tck, results = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
times = [float(l) for l in open(root + "/times.txt")][16:]  # without the warm-up
t0 = times[0]
signal = {308 + 10 * s: s for s in range(16)}
writes = {s: [] for s in range(16)}
for line in open(root + "/journal.txt"):
    m = re.match(r"^(\d+\.\d+) -w (-?\d+) -t (\d+)$", line.strip())
    if m and float(m.group(1)) >= t0 and int(m.group(2)) != 99 and int(m.group(3)) in signal:
        writes[signal[int(m.group(3))]].append(float(m.group(1)))
def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p / 100.0 * len(v)))] if v else float("nan")
reg = []
for s in range(16):
    reg += [(w - t) * 1000.0 for t, w in zip(times[s::16], writes[s])]
out = {"cpu_us": ticks / tck * 1e6 / len(times), "reg_p50_ms": pct(reg, 50), "reg_p99_ms": pct(reg, 99),
       "telegrams": len(times)}
try:
    # Each event's delay from the last byte of the slot's latest telegram written before the event's change.
    # The simulator's times are of the monotonic clock, the subscriber's and the event's of the real-time clock.
    import calendar, time
    offset = time.time() - time.monotonic()
    sent = {s: times[s::16] for s in range(16)}
    delays, events = [], 0
    for line in open(root + "/received.txt"):
        at, payload = line.split(" ", 1)
        e = json.loads(payload)
        ts = calendar.timegm(time.strptime(e["ts"][:19], "%Y-%m-%dT%H:%M:%S")) + int(e["ts"][20:23]) / 1000.0
        events += 1
        before = [t for t in sent[e["slot"]] if t <= ts - offset + 0.001]
        if before and before[-1] >= t0:
            delays.append((float(at) - offset - before[-1]) * 1000.0)
    out.update(pub_p50_ms=pct(delays, 50), pub_p99_ms=pct(delays, 99), events=events, matched=len(delays))
except FileNotFoundError:
    pass
print(f"[{name}] {len(times)} telegrams, daemon CPU {out['cpu_us']:.0f} us per telegram; register writes "
      f"p50 {out['reg_p50_ms']:.2f} ms, p99 {out['reg_p99_ms']:.2f} ms"
      + (f"; {out['events']} events, last byte -> subscriber p50 {out['pub_p50_ms']:.1f} ms, "
         f"p99 {out['pub_p99_ms']:.1f} ms" if "events" in out else ""))
with open(results, "a") as r:
    for k, v in out.items():
        r.write(f"{name}.{k}={v}\n")
PY
}

echo "== one register exchange (the unit)"
exchange_cost exchange.1
echo "== worst case at the line's rate, $((line_rounds * 32)) telegrams: publishing off, on, on with the broker stalled"
run_case off off
run_case on on
run_case stalled stalled
# Paho alone: an event-sized QoS 1 message every 5.9 ms (the line's rate), each
# acknowledged, from a process that does nothing else: what one message costs
# before any of our publisher's work, with the daemon's asynchronous client
# and with the synchronous one that has no threads of its own.
echo "== Paho alone: $((line_rounds * 32)) messages at the line's rate, asynchronous and synchronous client"
rm -rf "$build/mqtt-floor"
start_broker "$build/mqtt-floor/broker"
for client in async sync; do
  "$build/bin/mqtt_floor_$client" "$broker_port" $((line_rounds * 32)) 5903 |
    sed -n "s/^floor_cpu_us=/floor.$client=/p" | tee -a "$results"
done
kill "$broker_pid" 2>/dev/null || true
exchange_cost exchange.2
echo "== a queue of $queue_events events built while the broker is away, then its return"
qdir="$build/mqtt-queue"
rm -rf "$qdir"
qport=$(free_port)
broker_conf "$qdir/broker" "$qport"
"$build/bin/mqtt_bench" queue "$qdir/broker/mosquitto.conf" "$qport" "$qdir" "$queue_events" | tee -a "$results"
echo "== a fleet of $controllers controllers x 16 machines into one broker, $fleet_seconds s"
fdir="$build/mqtt-fleet"
rm -rf "$fdir"
fport=$(free_port)
broker_conf "$fdir/broker" "$fport"
"$build/bin/mqtt_bench" fleet "$fdir/broker/mosquitto.conf" "$fport" "$fdir" "$controllers" "$fleet_seconds" 16 |
  tee -a "$results"

python3 - "$results" <<'PY'
import sys
r = {}
for line in open(sys.argv[1]):
    if "=" in line:
        k, v = line.strip().split("=", 1)
        r[k] = float(v)
unit = (r["exchange.1"] + r["exchange.2"]) / 2
def goal(label, value, limit, text, at_most=True):
    met = value <= limit if at_most else value >= limit
    print(f"  {label}: {value:.2f} {text} (goal {'<=' if at_most else '>='} {limit} {text}): "
          + ("met" if met else "MISSED"))
print(f"== summary (one exchange: {unit:.1f} us of client CPU)")
goal("CPU per worst-case telegram, publishing on minus off", (r["on.cpu_us"] - r["off.cpu_us"]) / unit, 1.0,
     "exchange-costs")
for client in ("async", "sync"):
    if "floor." + client in r:
        print(f"  Paho's {client}hronous client alone, one QoS 1 message at the line's rate: "
              f"{r['floor.' + client]:.0f} us = {r['floor.' + client] / unit:.2f} exchange-costs")
goal("last byte -> subscriber at the line's rate, p99", r["on.pub_p99_ms"], 25, "ms")
goal("register writes p99, broker stalled / broker up", r["stalled.reg_p99_ms"] / r["on.reg_p99_ms"], 1.2, "x")
goal("queue delivered after the broker's return", r["queue.drain_s"], 120, "s")
print(f"  queue: {r['queue.received']:.0f} of {r['queue.events']:.0f} delivered, lost {r['queue.lost']:.0f}")
print(f"  fleet: {r['fleet.machines']:.0f} machines, {r['fleet.delivered_per_s']:.0f} events/s delivered, "
      f"p99 {r['fleet.p99_ms']:.0f} ms, lost {r['fleet.lost']:.0f}")
PY
