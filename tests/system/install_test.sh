#!/bin/sh
# Installs the build into a temporary prefix and checks that the programs, the
# scripts, the sample configuration and the service units are in place.
set -eu
build=$1
prefix=$(mktemp -d /tmp/twinstall.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/Tidewarden bin/dongleprobe bin/dirwatch bin/regbank bin/tidewarden-report bin/esp3dump \
         share/tidewarden/scripts/writeback_log.sh share/tidewarden/scripts/switch_OpeGraph.sh \
         share/tidewarden/scripts/switch_OpeGraph2.sh libexec/tidewarden/tidewarden-start; do
  [ -x "$prefix/$f" ] || { echo "missing or not executable: $f"; echo "0 passed, 1 failed"; exit 1; }
done
for f in share/tidewarden/sample-config/MngTransmitter.txt share/tidewarden/sample-config/01/StateAssignMng.txt \
         lib/systemd/system/tidewarden.service lib/systemd/system/regbank.service; do
  [ -f "$prefix/$f" ] || { echo "missing: $f"; echo "0 passed, 1 failed"; exit 1; }
done
grep -q '^Restart=on-failure' "$prefix/lib/systemd/system/tidewarden.service"
grep -q -- '-s 1' "$prefix/libexec/tidewarden/tidewarden-start"
echo "1 passed, 0 failed"
