#!/usr/bin/env bash
# Publishing's cost before and after a change, side by side in one session
# (docs/benchmark.md, "Publishing to MQTT"): two Release builds with
# bench/mqtt.sh's programs (the older commit's tree built in one, this one in
# the other), their cases alternated REPEATS times so that the shared
# machine's load falls on both alike:
#   - one register exchange, the unit of cost, before each side's cases;
#   - the daemon's worst case at the line's rate with publishing off and on
#     (bench/mqtt.sh's cases): CPU per telegram, the delay from the last byte
#     to a subscriber's receipt;
#   - mqtt_bench line: the real publisher alone, fed the same worst case at the
#     line's rate, its process's CPU per event;
#   - Paho alone (mqtt_floor_async of the second build), once per round.
#   bench/mqtt_ab.sh BEFORE_BUILD AFTER_BUILD [LINE_ROUNDS [REPEATS]]
#   (defaults 50 rounds of 32 telegrams, 3 repeats). Needs root (syslogsim).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
line_rounds=${3:-50}
repeats=${4:-3}
for b in "$before" "$after"; do
  for p in Tidewarden regbank donglesim syslogsim exchange_bench mqtt_bench mqtt_floor_async; do
    [ -x "$b/bin/$p" ] || { echo "bench: $b/bin/$p missing (build bench/mqtt.sh's targets first)"; exit 1; }
  done
done
. "$here/bench/common.sh"
results="$after/mqtt-ab-results.txt"
: >"$results"
build=$after
. "$here/bench/mqtt_cases.sh"

line_case() {  # $1 name: the publisher alone at the line's rate
  local dir="$build/mqtt-line" port
  rm -rf "$dir"
  port=$(free_port)
  broker_conf "$dir/broker" "$port"
  "$build/bin/mqtt_bench" line "$dir/broker/mosquitto.conf" "$port" "$dir" $((line_rounds * 32)) 5903 |
    sed -n "s/^line\./$1./p" >>"$results"
}

for r in $(seq "$repeats"); do
  for side in before after; do
    build=${!side}
    echo "== round $r, $side ($build)"
    exchange_cost "$side.$r.exchange"
    run_case "$side.$r.off" off
    run_case "$side.$r.on" on
    line_case "$side.$r.line"
  done
  build=$after
  rm -rf "$build/mqtt-floor"
  start_broker "$build/mqtt-floor/broker"
  "$build/bin/mqtt_floor_async" "$broker_port" $((line_rounds * 32)) 5903 |
    sed -n "s/^floor_cpu_us=/floor.$r=/p" >>"$results"
  kill "$broker_pid" 2>/dev/null || true
done

python3 - "$results" "$repeats" <<'PY'
import statistics, sys
r = {}
for line in open(sys.argv[1]):
    if "=" in line:
        k, v = line.strip().split("=", 1)
        r[k] = float(v)
n = int(sys.argv[2])
unit = statistics.median(r[f"{s}.{i}.exchange"] for s in ("before", "after") for i in range(1, n + 1))
floor = [r[f"floor.{i}"] for i in range(1, n + 1)]
print(f"== one exchange: median {unit:.1f} us; Paho alone per message: " + " / ".join(f"{f:.0f}" for f in floor) + " us")
for side in ("before", "after"):
    on_off = [r[f"{side}.{i}.on.cpu_us"] - r[f"{side}.{i}.off.cpu_us"] for i in range(1, n + 1)]
    line = [r[f"{side}.{i}.line.cpu_us"] for i in range(1, n + 1)]
    p99 = [r[f"{side}.{i}.on.pub_p99_ms"] for i in range(1, n + 1)]
    print(f"[{side}] daemon CPU per telegram off / on (us): "
          + ", ".join(f"{r[f'{side}.{i}.off.cpu_us']:.0f} / {r[f'{side}.{i}.on.cpu_us']:.0f}" for i in range(1, n + 1)))
    print(f"[{side}]   on minus off: " + ", ".join(f"{d:.0f}" for d in on_off)
          + f" us; median {statistics.median(on_off):.0f} us = {statistics.median(on_off) / unit:.2f} exchange-costs")
    own = [r[f"{side}.{i}.on.own_cpu_us"] - r[f"{side}.{i}.off.own_cpu_us"] for i in range(1, n + 1)]
    paho = [r[f"{side}.{i}.on.paho_cpu_us"] for i in range(1, n + 1)]
    print(f"[{side}]   of it Paho's threads: " + ", ".join(f"{v:.0f}" for v in paho)
          + " us; the daemon's own threads, on minus off: " + ", ".join(f"{v:.0f}" for v in own)
          + f" us; median {statistics.median(own):.0f} us = {statistics.median(own) / unit:.2f} exchange-costs")
    print(f"[{side}]   last byte -> subscriber p99: " + ", ".join(f"{p:.1f}" for p in p99) + " ms")
    print(f"[{side}] publisher alone per event (us): " + ", ".join(f"{v:.0f}" for v in line)
          + f"; minus Paho alone's message (same round): "
          + ", ".join(f"{v - f:.0f}" for v, f in zip(line, floor))
          + f"; median {statistics.median(v - f for v, f in zip(line, floor)) / unit:.2f} exchange-costs")
PY
