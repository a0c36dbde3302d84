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

. "$here/bench/mqtt_cases.sh"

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
