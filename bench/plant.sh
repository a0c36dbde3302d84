#!/usr/bin/env bash
# The plant board's benchmark, every figure in one run (docs/benchmark.md,
# section "The plant board"). A Release build in out/bench; for each part a
# mosquitto of the benchmark's own (its configuration, a free loopback port,
# never the machine's service) and a fresh root for tidewarden-plant, run under
# syslogsim. Measured side by side:
#   - intake of a backlog: BACKLOG events wait in the broker for the service's
#     persistent session and for one of mosquitto_sub; mosquitto_sub alone
#     receives them, then the service takes them into its store (from its
#     start until /api/controllers shows every controller's last seq);
#   - a plant of MACHINES machines changing state on average once a minute, 20
#     pages (readers of /api/stream) open for LIVE_SECONDS: broker to page
#     delays, the service's CPU and RSS;
#   - a SIGKILL of the service while one controller's events flow at 1,000 a
#     second, five times: what was lost, shown as a loss, and how long before
#     the kill the lost events were published;
#   - a week of those machines (about 10 million events for 1,000) written
#     into a store through its own insert (plant_seed), the service started
#     on it and its background pass of day summaries waited for, then
#     /api/kpi over one day and over the week: the first request of each
#     alone, then five times each.
#   bench/plant.sh [BACKLOG [MACHINES [LIVE_SECONDS [DAYS]]]]
#   (defaults 1000000 events, 1000 machines, 120 s, 7 days). Needs root (syslogsim).
#   PARTS="backlog kill live week" (the default) chooses the parts run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
backlog=${1:-1000000}
machines=${2:-1000}
live_seconds=${3:-120}
days=${4:-7}
parts=" ${PARTS:-backlog kill live week} "
build="$here/out/bench"
# The load generators use Debian's Python with its paho-mqtt, not another interpreter on the PATH.
py=/usr/bin/python3

"$here/cmake/install-deps.sh" mosquitto mosquitto-clients python3 python3-paho-mqtt curl libpaho-mqtt-dev libssl-dev \
  libsqlite3-dev nlohmann-json3-dev libcpp-httplib-dev
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DTW_BENCH=ON -DTW_TESTS=OFF -DTW_WERROR=ON >/dev/null
fi
if ! ninja -C "$build" -t query tidewarden-plant >/dev/null 2>&1; then
  echo "bench/plant.sh: tidewarden-plant is not part of this tree or build"
  exit 1
fi
echo "== building (Release) in $build"
ninja -C "$build" -j2 syslogsim tidewarden-plant plant_seed >/dev/null
"$build/bin/syslogsim" --record /dev/null -- true || { echo "bench: no system log receiver"; exit 1; }

. "$here/bench/common.sh"
work=$(mktemp -d /tmp/twplantbench.XXXXXX)
trap 'cleanup; rm -rf "$work"' EXIT

free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A broker of its own for each part: nothing retained or queued from the part before.
broker_pid=""
start_broker() {
  port=$(free_port)
  mkdir -p "$work/broker"
  { echo "listener $port 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence false"
    echo "log_dest none"
    # The backlog waits in full for the sessions that are away.
    echo "max_queued_messages 0"
    echo "max_inflight_messages 1000"
    if [ "$(id -u)" = 0 ]; then echo "user root"; fi
  } >"$work/broker/mosquitto.conf"
  mosquitto -c "$work/broker/mosquitto.conf" >/dev/null 2>&1 &
  broker_pid=$!
  pids+=("$broker_pid")
  for _ in $(seq 100); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -t bench/ready -n 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench/plant.sh: the broker did not start"; exit 1
}
stop_broker() {
  kill "$broker_pid" 2>/dev/null || true
  wait "$broker_pid" 2>/dev/null || true
}

# The service in a fresh root (its own store), on a free port.
plant_root=""
plant_pid=""
plant_wrapper=""
url=""
start_plant() {  # keep: reuse the current root
  if [ "${1:-}" != keep ]; then
    plant_root="$work/plant.$RANDOM$RANDOM"
    mkdir -p "$plant_root/etc/tidewarden" "$plant_root/var/lib/tidewarden"
  fi
  printf 'host 127.0.0.1\nport %s\nlisten 127.0.0.1:0\n' "$port" >"$plant_root/etc/tidewarden/plant.conf"
  rm -f "$plant_root/var/lib/tidewarden/plant.url"
  TIDEWARDEN_ROOT="$plant_root" "$build/bin/syslogsim" --record "$plant_root/syslog.txt" -- \
    "$build/bin/tidewarden-plant" >"$plant_root/plant.out" 2>&1 &
  plant_wrapper=$!
  pids+=("$plant_wrapper")
  for _ in $(seq 600); do
    [ -s "$plant_root/var/lib/tidewarden/plant.url" ] && break
    sleep 0.05
  done
  url=$(head -n 1 "$plant_root/var/lib/tidewarden/plant.url" 2>/dev/null || true)
  [ -n "$url" ] || { echo "bench/plant.sh: the service did not say where it listens"; cat "$plant_root/plant.out"; exit 1; }
  # The service itself, the child of the log receiver.
  plant_pid=$(cat /proc/"$plant_wrapper"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -m1 . || true)
  [ -n "$plant_pid" ] || plant_pid=$plant_wrapper
}
stop_plant() {
  kill "$plant_pid" 2>/dev/null || true
  wait "$plant_wrapper" 2>/dev/null || true
}

now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / (b - a) }'; }

if [[ $parts == *" backlog "* ]]; then
echo "== intake of a backlog of $backlog events (100 controllers x 16 slots)"
start_broker
# Both sessions exist before the backlog: the service's (its fixed client id,
# no clean start) and mosquitto_sub's (-c).
start_plant
mosquitto_pub -h 127.0.0.1 -p "$port" -r -q 1 -t tidewarden/bench-warmup/status -m '{"online":true}'
for _ in $(seq 600); do
  curl -sf "${url}api/controllers" | grep -q bench-warmup && break
  sleep 0.05
done
stop_plant
mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -c -i bench-sub -t 'tidewarden/+/+/event' -E
"$py" "$here/bench/plant_load.py" backlog 127.0.0.1 "$port" 100 "$backlog" "$work/seqs.json" >/dev/null
a=$(now)
mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -c -i bench-sub -t 'tidewarden/+/+/event' -C "$backlog" >/dev/null
b=$(now)
sub_rate=$(rate "$backlog" "$a" "$b")
a=$(now)
start_plant keep
"$py" "$here/bench/plant_load.py" wait "$url" "$work/seqs.json"
b=$(now)
plant_rate=$(rate "$backlog" "$a" "$b")
echo "  mosquitto_sub alone: $sub_rate events/s; tidewarden-plant into its store: $plant_rate events/s" \
  "($(awk -v p="$plant_rate" -v s="$sub_rate" 'BEGIN { printf "%.2f", p / s }') of it; goal at least 0.5)"
echo "  store: $(du -h "$plant_root/var/lib/tidewarden/plant.db" | cut -f1)"
stop_plant
stop_broker
fi

if [[ $parts == *" kill "* ]]; then
echo "== a SIGKILL while events flow: 1,000 events/s of one controller, the service killed after about 2 s, five times"
start_broker
start_plant
for i in 1 2 3 4 5; do
  "$py" "$here/bench/plant_load.py" flow 127.0.0.1 "$port" "benchkill$i" 1000 4 "$work/flow$i.json" &
  flow_pid=$!
  sleep 2
  killed=$(now)
  kill -KILL "$plant_pid"
  wait "$plant_wrapper" 2>/dev/null || true
  wait "$flow_pid"
  start_plant keep
  echo "  kill $i: $("$py" "$here/bench/plant_load.py" lost "$url" "benchkill$i" "$work/flow$i.json" "$killed")"
done
echo "  (goal: what a kill loses was taken in within its last 100 ms, each event shown as a loss)"
stop_plant
stop_broker
fi

if [[ $parts == *" live "* ]]; then
echo "== $machines machines changing state once a minute on average, 20 pages open, $live_seconds s"
start_broker
start_plant
"$py" "$here/bench/plant_load.py" live 127.0.0.1 "$port" "$url" "$machines" 20 "$live_seconds" "$plant_pid" |
  sed 's/^/  /'
echo "  (goals: p99 at most 250 ms, CPU at most 5 % of one core, RSS at most 200 MiB)"
stop_plant
stop_broker
fi

if [[ $parts == *" week "* ]]; then
echo "== a week of $machines machines ($days days, a change a minute each) seeded, then /api/kpi"
start_broker
plant_root="$work/plant.$RANDOM$RANDOM"
mkdir -p "$plant_root/etc/tidewarden" "$plant_root/var/lib/tidewarden"
a=$(now)
events=$("$build/bin/plant_seed" "$plant_root/var/lib/tidewarden/plant.db" "$machines" "$days" "$work/seqs.json")
b=$(now)
start_plant keep
echo "  $events events seeded through the store's insert, $(rate "$events" "$a" "$b") events/s;" \
  "store $(du -h "$plant_root/var/lib/tidewarden/plant.db" | cut -f1)"
today=$(date +%F)
first=$(date -d "$today - $days days" +%F)
yesterday=$(date -d "$today - 1 day" +%F)
kpi_time() {  # query: one request's time_total
  local t
  t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "${url}api/kpi?$1")
  [ "${t%% *}" = 200 ] || { echo "bench/plant.sh: /api/kpi?$1 answered ${t%% *}" >&2; exit 1; }
  echo "${t#* }"
}
kpi_times() {  # query
  local times=() t
  for _ in 1 2 3 4 5; do
    times+=("$(kpi_time "$1")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "median %.3f s, slowest %.3f s", v[3], v[5] }'
}
day="from=$yesterday&to=$yesterday"
week="from=$first&to=$yesterday"
# The service sums up the last days in the background soon after its start: wait for that pass.
for _ in $(seq 1200); do
  grep -q "day summaries: " "$plant_root/syslog.txt" 2>/dev/null && break
  sleep 0.5
done
echo "  the background pass after the start: $(grep -o 'day summaries: .*' "$plant_root/syslog.txt" | head -n 1)"
echo "  /api/kpi over one day ($yesterday), first request: $(kpi_time "$day") s"
echo "  /api/kpi over one day, then: $(kpi_times "$day") (goal at most 0.1 s)"
echo "  /api/kpi over the week ($first to $yesterday), first request: $(kpi_time "$week") s"
echo "  /api/kpi over the week, then: $(kpi_times "$week") (goal at most 1 s)"
echo "  /api/kpi over the week and today (to $today, the day in progress from its events):" \
  "$(kpi_times "from=$first&to=$today")"
echo "  service RSS $(awk '/^VmRSS/ { printf "%.1f MiB", $2 / 1024 }' /proc/"$plant_pid"/status)"
stop_plant
stop_broker
fi
