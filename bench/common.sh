# What the whole-system benchmarks share (sourced by run.sh, stall.sh and
# mqtt.sh, with $here the source tree and $build the Release build): the
# cleanup of their background processes, the worst-case lamp sensor
# telegrams and the root of 16 monitored slots they play them to.

pids=()
cleanup() {
  # A stopped process (a paused broker) must be continued to take its TERM.
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Lamp sensor telegrams, ERP1 with 14 payload bytes: header BA (evaluate now,
# one lamp per telegram, battery 3, lamp 3), its 25 samples, padding. Lamp 3
# lit is condition 2 "Running" in green, lamp 3 blinking slowly (lit 3, dark 5,
# lit 7, dark 5, lit 5) is condition 5 "Running slow" in yellow: make_root
# splits entry 3 of the sample state assignment into entries 3 and 4 for that.
# (A dark lamp cannot make a condition change here: an entry never matches the
# state "off", and "all lamps off" needs all five lamps, of which a sensor
# reporting one lamp leaves the others unknown.)
lit="BA$(printf 'F%.0s' $(seq 25))0"
blink="BAFFF00000FFFFFFF00000FFFFF0"
sensors() {  # one telegram of each of the 16 sensors: $1 payload, $2 dBm
  for s in $(seq 0 15); do echo "erp1 B2 $1 $(printf '0412B0%02X' "$s") 30 $2"; done
}

# A root with the sample configuration of slot 01 in all 16 slots.
make_root() {
  local root=$1
  rm -rf "$root"
  mkdir -p "$root/tmp/addin" "$root/mnt/mmc/csv/StateLog" "$root/tmp/sigsd" "$root/dev"
  cp -r "$here/config/addin/file" "$root/tmp/addin/"
  cp "$here"/scripts/*.sh "$root/tmp/addin/"
  local f="$root/tmp/addin/file"
  sed -i -e 's/^3,.*/3,#00E000,1,2,0,0,3/' -e 's/^4,.*/3,#FFFF00,2,5,0,0,4/' "$f/01/StateAssignMng.txt"
  : >"$f/OriginatorID.txt"
  : >"$f/MngTransmitter.txt"
  for s in $(seq 0 15); do
    printf '0412B0%02X\n' "$s" >>"$f/OriginatorID.txt"
    echo "$s,$s,Machine $((s + 1))" >>"$f/MngTransmitter.txt"
    local dir; dir=$(printf '%s/%02d' "$f" $((s + 1)))
    [ "$s" -eq 0 ] || { rm -rf "$dir"; cp -r "$f/01" "$dir"; }
  done
}
