#!/usr/bin/env bash
# Runs the whole system in a demo root under out/demo: our regbank server, the
# dongle simulator playing a scenario of seven lamp sensors, a local MQTT broker
# (Debian's mosquitto on a free loopback port with its own configuration, never
# the machine's service), and Tidewarden with the sample configuration under
# syslogsim (its system log, as on the controller; needs root), publishing to
# that broker; a second controller beside it (its own root under hall2/, its own
# regbank, dongle simulator and Tidewarden); and the plant board,
# tidewarden-plant, reading that broker with the week of history imported.
# Shows a live view of the register table and of what arrived at the broker
# meanwhile, and where to open the board.
#   demo.sh            about four minutes, including a transmitter falling silent
#   demo.sh --fast     about forty seconds
#   demo.sh --forever  until Ctrl-C
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=normal
case "${1:-}" in
  --fast) mode=fast ;;
  --forever) mode=forever ;;
  "") ;;
  *) echo "usage: demo.sh [--fast|--forever]"; exit 1 ;;
esac

"$here/cmake/install-deps.sh" cmake ninja-build g++ libgtest-dev python3 libpaho-mqtt-dev libssl-dev libsqlite3-dev libc-ares-dev \
  nlohmann-json3-dev mosquitto mosquitto-clients
build="$here/out/host"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
echo "== building Tidewarden, regbank, the dongle simulator, the system log receiver and the report"
ninja -C "$build" Tidewarden regbank donglesim syslogsim tidewarden-report >/dev/null
# The plant board is a program of its own, left out of static builds; the demo
# runs without it where this tree or build has none.
plant=0
if ninja -C "$build" -t query tidewarden-plant >/dev/null 2>&1; then
  echo "== building the plant board"
  ninja -C "$build" tidewarden-plant >/dev/null && plant=1
fi
[ $plant = 1 ] || echo "== (tidewarden-plant is not part of this build: the demo runs without the plant board)"
# Without a receiver the daemon's log lines would go to the machine's console.
"$build/bin/syslogsim" --record /dev/null -- true || { echo "demo: the daemon needs syslogsim's system log"; exit 1; }

root="$here/out/demo"
rm -rf "$root"
mkdir -p "$root/tmp/addin" "$root/mnt/mmc/csv/StateLog" "$root/tmp/sigsd" "$root/dev" "$root/mails"
cp -r "$here/config/addin/file" "$root/tmp/addin/"
cp "$here"/scripts/*.sh "$root/tmp/addin/"
export TIDEWARDEN_ROOT="$root"
# A week of the machines' history first, so that the report at the end has
# something to show; the daemon's own records follow on from it.
python3 "$here/demo/history.py" --root "$root"
# The second controller: its own root with the sample configuration and a week of its own.
root2="$root/hall2"
mkdir -p "$root2/tmp/addin" "$root2/mnt/mmc/csv/StateLog" "$root2/tmp/sigsd" "$root2/dev" "$root2/etc/tidewarden"
cp -r "$here/config/addin/file" "$root2/tmp/addin/"
cp "$here"/scripts/*.sh "$root2/tmp/addin/"
python3 "$here/demo/history.py" --root "$root2"
# The plant board starts with both weeks in its store (importing twice changes nothing).
if [ $plant = 1 ]; then
  mkdir -p "$root/var/lib/tidewarden"
  for c in demo:"$root" hall2:"$root2"; do
    "$build/bin/syslogsim" --record "$root/plant-import-${c%%:*}.txt" -- \
      "$build/bin/tidewarden-plant" --import "${c%%:*}" "${c#*:}" >>"$root/plant-import.log" 2>&1 ||
      echo "== (tidewarden-plant could not import ${c%%:*}'s week: see $root/plant-import.log)"
  done
fi

case $mode in
  fast) rounds=8; period=4; seconds=40 ;;
  normal) rounds=24; period=10; seconds=250 ;;
  forever) rounds=24; period=10; seconds=0 ;;
esac
python3 "$here/demo/scenario.py" --rounds $rounds --period $period $([ $mode = forever ] && echo --forever) \
  > "$root/scenario.txt"
python3 "$here/demo/scenario.py" --second --rounds $rounds --period $period $([ $mode = forever ] && echo --forever) \
  > "$root2/scenario.txt"

pids=()
# Stopped in the reverse order of their start: the plant board and the
# controllers still have their broker while they end.
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The plant's broker, here a local one: its own configuration and port; a
# subscriber to tidewarden/# records what arrives (retain flag, topic, payload).
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$root/broker" "$root/etc/tidewarden"
{ echo "listener $port 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence false"
  echo "log_dest file $root/broker/mosquitto.log"
  if [ "$(id -u)" = 0 ]; then echo "user root"; fi  # else it drops to its own user
} >"$root/broker/mosquitto.conf"
mosquitto -c "$root/broker/mosquitto.conf" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -t demo/ready -n 2>/dev/null && break
  sleep 0.1
done
mosquitto_sub -h 127.0.0.1 -p "$port" -t 'tidewarden/#' -q 1 -F '%r %t %p' >"$root/mqtt.txt" 2>/dev/null &
pids+=($!)
printf 'host 127.0.0.1\nport %s\ncontroller demo\n' "$port" >"$root/etc/tidewarden/mqtt.conf"
printf 'host 127.0.0.1\nport %s\ncontroller hall2\n' "$port" >"$root2/etc/tidewarden/mqtt.conf"

"$build/bin/regbank" serve --journal "$root/regbank-journal.txt" >"$root/regbank.log" 2>&1 &
pids+=($!)
"$build/bin/donglesim" --answer good --link "$root/dev/ttyUSB0" --script "$root/scenario.txt" \
  >"$root/donglesim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [ -S "$root/tmp/regbank.sock" ] && [ -e "$root/dev/ttyUSB0" ] && break
  sleep 0.1
done

# The log lines also go to tidewarden.log (mirror), among the daemon's output.
TIDEWARDEN_LOG_STDERR=1 "$build/bin/syslogsim" --record "$root/syslog.txt" -- \
  "$build/bin/Tidewarden" -i "$root/dev/ttyUSB0" -x "$build/bin/regbank" >"$root/tidewarden.log" 2>&1 &
pids+=($!)

# The second controller, with everything of its own under its root.
TIDEWARDEN_ROOT="$root2" "$build/bin/regbank" serve >"$root2/regbank.log" 2>&1 &
pids+=($!)
TIDEWARDEN_ROOT="$root2" "$build/bin/donglesim" --answer good --link "$root2/dev/ttyUSB0" \
  --script "$root2/scenario.txt" >"$root2/donglesim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [ -S "$root2/tmp/regbank.sock" ] && [ -e "$root2/dev/ttyUSB0" ] && break
  sleep 0.1
done
TIDEWARDEN_ROOT="$root2" TIDEWARDEN_LOG_STDERR=1 "$build/bin/syslogsim" --record "$root2/syslog.txt" -- \
  "$build/bin/Tidewarden" -i "$root2/dev/ttyUSB0" -x "$build/bin/regbank" >"$root2/tidewarden.log" 2>&1 &
pids+=($!)

# The plant board on the same broker, on any free port of this machine's
# loopback; it writes the address it got into plant.url.
board=""
if [ $plant = 1 ]; then
  printf 'host 127.0.0.1\nport %s\nlisten 127.0.0.1:0\n' "$port" >"$root/etc/tidewarden/plant.conf"
  rm -f "$root/var/lib/tidewarden/plant.url"
  "$build/bin/syslogsim" --record "$root/plant-syslog.txt" -- "$build/bin/tidewarden-plant" \
    >"$root/plant.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$root/var/lib/tidewarden/plant.url" ] && break
    sleep 0.1
  done
  board=$(head -n 1 "$root/var/lib/tidewarden/plant.url" 2>/dev/null || true)
  if [ -n "$board" ]; then
    echo "== the plant board: open $board in a browser (the report: ${board}report)"
  else
    echo "== (tidewarden-plant did not say where it listens: see $root/plant.log and $root/plant-syslog.txt)"
  fi
fi

# The configuration side assigns the newly learned sensor to slot 7 while running.
( sleep $((period * 3 + 3))
  sed -i 's/^6,9999$/6,6,Welder 7/' "$root/tmp/addin/file/MngTransmitter.txt"
  echo "$(date +%T) configuration: slot 7 assigned to the new sensor (Welder 7)" >>"$root/events.txt"
) &
pids+=($!)

python3 "$here/demo/view.py" --root "$root" --mails "$root/mails" --seconds "$seconds" \
  --mqtt "$root/mqtt.txt" --broker "127.0.0.1:$port" --board "${board:-}"

echo
echo "== where to look"
echo "  register writes, in order:   $root/regbank-journal.txt"
echo "  alert mails taken over:      $root/mails/ ($(ls "$root/mails" | wc -l) mails)"
echo "  state log (SD card):         $root/mnt/mmc/csv/StateLog.csv (written back every 60 s)"
echo "  state log (not yet on SD):   $root/tmp/StateLog.csv"
echo "  operation graph files:       $root/mnt/mmc/csv/OpeGraph*.csv"
echo "  dongle identification:       $root/tmp/addin/file/RecvInfo.txt"
echo "  learned transmitters:        $root/tmp/addin/file/OriginatorID.txt"
echo "  daemon output and log:       $root/tidewarden.log"
echo "  system log lines:            $root/syslog.txt"
echo "  what arrived at the broker:  $root/mqtt.txt"
echo "  the second controller:       $root2/ (its own logs and SD card)"
if [ -n "$board" ]; then
  echo "  the plant board (while the demo ran): $board"
  echo "  the plant's store and log:   $root/var/lib/tidewarden/plant.db, $root/plant-syslog.txt"
fi
[ $mode = fast ] && echo "  (a silent transmitter is withdrawn 180 s after its last telegram: run without --fast to see it)"

# The operation report of the week: the history and this run (setups counted as planned).
echo
echo "== operation report"
status=0
"$build/bin/tidewarden-report" --root "$root" --shift 06:00,14:00,22:00 --planned 4 \
  -o "$root/report.html" --csv "$root/report.csv" --kpi-csv "$root/kpi.csv" >/dev/null || status=$?
if [ -f "$root/report.html" ]; then
  echo "  open in a browser:           $root/report.html"
  echo "  the same table as CSV:       $root/report.csv"
  echo "  key figures per machine:     $root/kpi.csv"
fi
[ $status = 0 ] || echo "  (tidewarden-report ended with status $status, see its message above)"
for m in "$root"/mails/*; do [ -f "$m" ] && { echo; echo "--- $(basename "$m")"; cat "$m"; }; done
exit 0
