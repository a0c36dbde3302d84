#!/usr/bin/env bash
# The daemon's peak resident memory (VmHWM), worst case, 16 slots: the worst-case
# telegrams of bench/run.sh at the serial line's rate, with publishing off and
# on (a mosquitto of the benchmark's own on a free loopback port), each in a
# run of its own, nothing else measured meanwhile. Besides the peak it lists
# what the resident pages are: the program, the C and C++ libraries, the
# publishing libraries (OpenSSL, SQLite, Paho), thread stacks, the allocator's
# heaps. Results: docs/benchmark.md, section "Memory".
#   bench/memory.sh [ROUNDS [BUILD]]   (20 rounds of 32 telegrams; out/bench, built first)
#   TW_BENCH_DAEMON=PATH measures that Tidewarden instead of BUILD's, for
#   example a static build as the controller runs it. Needs root (syslogsim).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-20}
build=${2:-$here/out/bench}
daemon=${TW_BENCH_DAEMON:-$build/bin/Tidewarden}
work=$(mktemp -d /tmp/twmemory.XXXXXX)

"$here/cmake/install-deps.sh" mosquitto mosquitto-clients
# A BUILD given is used as it is (its programs built before).
if [ -z "${2:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
      -DTW_BENCH=ON -DTW_TESTS=OFF -DTW_WERROR=ON >/dev/null
  fi
  ninja -C "$build" -j2 Tidewarden regbank donglesim syslogsim >/dev/null
fi
"$build/bin/syslogsim" --record /dev/null -- true || { echo "bench: no system log receiver"; exit 1; }

. "$here/bench/common.sh"
trap 'cleanup; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# What the resident pages of a process are, from its smaps.
breakdown() {
  python3 - "$1" <<'EOF'
import re, sys
groups = {}
name = perm = None
size = 0
for line in open(sys.argv[1]):
    m = re.match(r'^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$', line)
    if m:
        size = int(m.group(2), 16) - int(m.group(1), 16)
        perm, name = m.group(3), m.group(4).strip()
        continue
    if not line.startswith('Rss:'):
        continue
    kib = int(line.split()[1])
    base = name.rsplit('/', 1)[-1]
    if re.match(r'lib(crypto|ssl|sqlite3|paho|cares)|tidewarden-publish', base):
        key = 'publishing module and libraries (OpenSSL, SQLite, Paho, c-ares)'
    elif re.match(r'lib(c|m|stdc\+\+|gcc_s)\.so|ld-linux', base):
        key = 'C and C++ libraries, loader'
    elif name == '' and perm == 'rw-p' and size == 8 << 20:
        key = 'thread stacks (8 MiB each, mapped; what is touched counts)'
    elif name == '[heap]' or name == '':
        key = 'allocator heaps (the main heap, arenas of threads) and other anonymous'
    elif name.startswith('['):
        key = 'main stack, vdso'
    else:
        key = 'the program'
    groups[key] = groups.get(key, 0) + kib
for key, kib in sorted(groups.items(), key=lambda kv: -kv[1]):
    print('   %5d KiB  %s' % (kib, key))
EOF
}

run() {  # $1 off|on
  local root="$work/$1"
  make_root "$root"
  { echo "wait-query"; echo "sleep 3000"; sensors "$lit" 60; echo "sleep 2000"
    echo "repeat $rounds"; sensors "$blink" 95; sensors "$lit" 60; echo "end"; } >"$root/script.txt"
  if [ "$1" = on ]; then
    local port; port=$(free_port)
    mkdir -p "$root/broker" "$root/etc/tidewarden"
    { echo "listener $port 127.0.0.1"; echo "allow_anonymous true"
      if [ "$(id -u)" = 0 ]; then echo "user root"; fi; } >"$root/broker/mosquitto.conf"
    mosquitto -c "$root/broker/mosquitto.conf" >/dev/null 2>&1 &
    pids+=("$!")
    for _ in $(seq 100); do mosquitto_pub -h 127.0.0.1 -p "$port" -t bench/ready -n 2>/dev/null && break; sleep 0.05; done
    printf 'host 127.0.0.1\nport %s\ncontroller bench\n' "$port" >"$root/etc/tidewarden/mqtt.conf"
  fi
  TIDEWARDEN_ROOT="$root" "$build/bin/regbank" serve >"$root/regbank.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do [ -S "$root/tmp/regbank.sock" ] && break; sleep 0.05; done
  TIDEWARDEN_ROOT="$root" "$build/bin/donglesim" --answer good --link "$root/dev/ttyUSB0" \
    --script "$root/script.txt" --times "$root/times.txt" --baud 57600 >"$root/donglesim.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do [ -e "$root/dev/ttyUSB0" ] && break; sleep 0.05; done
  TIDEWARDEN_ROOT="$root" "$build/bin/syslogsim" --record "$root/syslog.txt" -- \
    "$daemon" -i "$root/dev/ttyUSB0" -x "$build/bin/regbank" >"$root/tidewarden.log" 2>&1 &
  local wrap=$!
  pids+=("$wrap")
  local tw=""
  for _ in $(seq 200); do tw=$(pgrep -P "$wrap" | head -1 || true); [ -n "$tw" ] && break; sleep 0.05; done
  # Every telegram written, then its last records: the signal register of each
  # slot's last telegram is written after its record.
  local want=$((16 + rounds * 32))
  while [ "$(wc -l <"$root/times.txt" 2>/dev/null || echo 0)" -lt "$want" ]; do sleep 0.2; done
  local records=0
  for _ in $(seq 300); do
    records=0
    for f in "$root/tmp/StateLog.csv" "$root/mnt/mmc/csv/StateLog.csv"; do
      [ -f "$f" ] && records=$((records + $(grep -c '^"2' "$f" || true)))
    done
    [ "$records" -ge "$want" ] && break
    sleep 0.1
  done
  echo "== publishing $1: $(awk '/VmHWM/ {printf "%.2f MiB (%d KiB)", $2 / 1024, $2}' "/proc/$tw/status")," \
    "$(awk '/Threads/ {print $2}' "/proc/$tw/status") threads, $records of $want records"
  cp "/proc/$tw/smaps" "$root/smaps"
  breakdown "$root/smaps"
  kill "$wrap" 2>/dev/null || true
  wait "$wrap" 2>/dev/null || true
}

echo "== $daemon, $rounds rounds of 32 worst-case telegrams at 57600 baud"
run off
run on
