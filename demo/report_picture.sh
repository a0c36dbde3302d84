#!/usr/bin/env bash
# Makes docs/report.png, the README's picture of an operation report: the
# demo's week of history ending on a Friday at 10:30, reported at that moment
# (so the day in progress shows), rendered by headless Chromium. The history
# is deterministic, so the picture changes only when the report does.
#   demo/report_picture.sh [OUTPUT.png]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/docs/report.png}
end="2026-03-13 10:30:00"
"$here/cmake/install-deps.sh" libfaketime chromium python3
build="$here/out/host"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" tidewarden-report >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/tmp/addin"
cp -r "$here/config/addin/file" "$work/root/tmp/addin/"
TZ=Europe/Berlin python3 "$here/demo/history.py" --root "$work/root" --end "$end"
faketime=$(find /usr/lib -name libfaketime.so.1 -path '*faketime*' | head -1)
TZ=Europe/Berlin FAKETIME="@$end" LD_PRELOAD="$faketime" "$build/bin/tidewarden-report" --root "$work/root" \
  --shift 06:00,14:00,22:00 --planned 4 -o "$work/report.html" >/dev/null
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
  --user-data-dir="$work/profile" --window-size=1000,1500 --screenshot="$out" "file://$work/report.html" \
  >/dev/null 2>&1
echo "written: $out"
