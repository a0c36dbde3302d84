# What bench/mqtt.sh and bench/mqtt_ab.sh share (sourced after common.sh,
# with $build the Release build, $results the key=value file and
# $line_rounds the rounds of 32 telegrams): a broker of the benchmark's own,
# one register exchange (the unit of cost) and one daemon case at the line's
# rate.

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

# Each thread of $1: its id, name and CPU ticks so far. Paho names its two
# threads (MQTTAsync_send, MQTTAsync_rcv); the daemon's own, the publishing
# thread among them, bear the program's name.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "${t##*/} $(tr ' ' _ <"$t/comm") $(sed 's/.*) //' "$t/stat" | awk '{print $12 + $13}')"
  done 2>/dev/null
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
  thread_ticks "$tw" >"$root/threads0.txt"
  sleep $((line_rounds * 32 * 34 * 10 / 57600 + 1))
  while [ "$(wc -l <"$root/times.txt" 2>/dev/null || echo 0)" -lt "$want" ]; do sleep 0.25; done
  sleep 1.5  # the last telegrams' register writes and events
  local ticks1; ticks1=$(awk '{print $14 + $15}' "/proc/$tw/stat")
  thread_ticks "$tw" >"$root/threads1.txt"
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
# The CPU split: Paho's two threads, and the daemon's own threads (the publishing one among them).
def thread_ticks(path):
    out = {}
    for line in open(path):
        tid, comm, t = line.split()
        out[tid] = (comm, int(t))
    return out
th0, th1 = thread_ticks(root + "/threads0.txt"), thread_ticks(root + "/threads1.txt")
paho = sum(t - th0.get(tid, (c, 0))[1] for tid, (c, t) in th1.items() if c.startswith("MQTTAsync"))
own = sum(t - th0.get(tid, (c, 0))[1] for tid, (c, t) in th1.items() if not c.startswith("MQTTAsync"))
out.update(paho_cpu_us=paho / tck * 1e6 / len(times), own_cpu_us=own / tck * 1e6 / len(times))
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
print(f"[{name}] {len(times)} telegrams, daemon CPU {out['cpu_us']:.0f} us per telegram "
      f"(Paho's threads {out['paho_cpu_us']:.0f}, the daemon's own {out['own_cpu_us']:.0f}); register writes "
      f"p50 {out['reg_p50_ms']:.2f} ms, p99 {out['reg_p99_ms']:.2f} ms"
      + (f"; {out['events']} events, last byte -> subscriber p50 {out['pub_p50_ms']:.1f} ms, "
         f"p99 {out['pub_p99_ms']:.1f} ms" if "events" in out else ""))
with open(results, "a") as r:
    for k, v in out.items():
        r.write(f"{name}.{k}={v}\n")
PY
}
