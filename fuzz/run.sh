#!/usr/bin/env bash
# Builds the fuzz configuration (clang 14, libFuzzer, ASan+UBSan) in out/fuzz
# and runs every fuzz target from its seed corpus in fuzz/corpus/<name>.
#   fuzz/run.sh short            each target ~20 s (test.sh, CI)
#   fuzz/run.sh long [SECONDS]   each target SECONDS (default 600)
#   fuzz/run.sh build            only build
# Findings land in out/fuzz/artifacts/; what a run learned stays in
# out/fuzz/corpus/<name> for the next run (never committed).
# Targets run side by side, as many as there are cores (FUZZ_JOBS overrides).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)
mode=${1:-short}
case $mode in
  short) seconds=20 ;;
  long) seconds=${2:-600} ;;
  build) seconds=0 ;;
  *) echo "usage: fuzz/run.sh short | long [SECONDS] | build" >&2; exit 2 ;;
esac

out="$here/out/fuzz"
echo "== fuzz: build"
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DTW_FUZZ=ON -DTW_TESTS=OFF -DTW_WERROR=ON >/dev/null
# The targets and what they link; that every product source compiles with
# clang is clang-tidy's part (test.sh), so the programs are not linked here.
ninja -C "$out" -j"$(nproc)" fuzz/all >/dev/null
[ "$mode" = build ] && exit 0

# The stream target starts a thread per telegram: keep its inputs to a few
# telegrams so that it runs hundreds of inputs a second.
max_len() {
  case $1 in
    fuzz_stream) echo 512 ;;
    *) echo 4096 ;;
  esac
}

mkdir -p "$out/artifacts" "$out/logs"
targets=()
for bin in "$out"/bin/fuzz_*; do targets+=("$(basename "$bin")"); done

run_one() {  # target
  local t=$1 name=${1#fuzz_}
  local work="$out/corpus/$name" log="$out/logs/$1.log"
  mkdir -p "$work"
  # -close_fd_mask=3: the daemon's own lines would drown libFuzzer's;
  # findings are still reported.
  if "$out/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$(max_len "$t")" -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$name-" "$work" "$here/fuzz/corpus/$name" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "ok   $t (${runs:-?} inputs in ${seconds} s)"
  else
    echo "FAIL $t: see $log"
    grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -5 | sed 's/^/     /'
    return 1
  fi
}

echo "== fuzz: ${#targets[@]} targets, ${seconds} s each"
jobs=${FUZZ_JOBS:-$(nproc)}
passed=0 failed=0
status_dir=$(mktemp -d)
trap 'rm -rf "$status_dir"' EXIT
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  ( if run_one "$t"; then touch "$status_dir/$t.ok"; fi ) &
done
wait
for t in "${targets[@]}"; do
  if [ -e "$status_dir/$t.ok" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
