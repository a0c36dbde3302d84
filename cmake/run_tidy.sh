#!/usr/bin/env bash
# Runs clang-tidy with the checks in .clang-tidy over the product and tool
# sources (not tests, fuzz targets or benchmarks), two files at a time, with
# the compile commands of the given build; fails on any finding.
#   cmake/run_tidy.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: run_tidy.sh <build dir>}" && pwd)
[ -f "$build/compile_commands.json" ] || { echo "run_tidy: no compile_commands.json in $build" >&2; exit 2; }
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

# The sources the build compiles, minus tests/, fuzz/ and bench/.
mapfile -t files < <(python3 - "$build/compile_commands.json" "$here" <<'PY'
import json, os, sys
root = sys.argv[2] + "/"
seen = set()
for e in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    rel = f[len(root):] if f.startswith(root) else None
    if rel is None or rel.split("/")[0] in ("tests", "fuzz", "bench", "out") or f in seen:
        continue
    seen.add(f)
    print(f)
PY
)
[ ${#files[@]} -gt 0 ] || { echo "run_tidy: no sources found" >&2; exit 2; }

log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$SECONDS
# Each clang-tidy prints its findings; -quiet drops the "N warnings generated"
# chatter, and a finding is an error (WarningsAsErrors), so xargs fails.
if ! printf '%s\0' "${files[@]}" |
     xargs -0 -n 1 -P 2 "$tidy" -p "$build" --quiet >"$log" 2>&1; then
  grep -E 'error:|warning:|note:|^ ' "$log" >&2 || cat "$log" >&2
  echo "run_tidy: findings in the sources above" >&2
  exit 1
fi
echo "run_tidy: ${#files[@]} files clean in $((SECONDS - start)) s"
