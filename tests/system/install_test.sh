#!/bin/sh
# Checks an installation: the programs, each with a manual page that renders
# without warnings, the scripts, the sample configuration and the service units.
#   install_test.sh BUILD                 installs BUILD into a temporary prefix
#   install_test.sh --staged DIR PREFIX   a tree installed with DESTDIR=DIR for PREFIX
#                                         (the service files must name PREFIX)
set -eu
fail() { echo "$1"; echo "0 passed, 1 failed"; exit 1; }
if [ "${1:-}" = --staged ]; then
  [ $# = 3 ] || fail "usage: install_test.sh --staged DIR PREFIX"
  configured=$3
  root=$2$3
  [ -d "$root" ] || fail "nothing installed at $root"
else
  configured=""
  root=$(mktemp -d /tmp/twinstall.XXXXXX)
  trap 'rm -rf "$root"' EXIT
  cmake --install "$1" --prefix "$root" >/dev/null
fi

for f in bin/Tidewarden bin/dongleprobe bin/dirwatch bin/regbank bin/tidewarden-report bin/esp3dump \
         share/tidewarden/scripts/writeback_log.sh share/tidewarden/scripts/switch_OpeGraph.sh \
         share/tidewarden/scripts/switch_OpeGraph2.sh libexec/tidewarden/tidewarden-start; do
  [ -x "$root/$f" ] || fail "missing or not executable: $f"
done
for f in share/tidewarden/sample-config/MngTransmitter.txt share/tidewarden/sample-config/01/StateAssignMng.txt \
         lib/systemd/system/tidewarden.service lib/systemd/system/regbank.service; do
  [ -f "$root/$f" ] || fail "missing: $f"
done
grep -q '^Restart=on-failure' "$root/lib/systemd/system/tidewarden.service" || fail "tidewarden.service: no restart"
# A daemon linked with shared libraries loads its publishing module (beside
# the programs, under the library folder) only once mqtt.conf names a broker:
# the program itself needs none of the publishing's libraries.
if ldd "$root/bin/Tidewarden" >/dev/null 2>&1; then
  [ -n "$(find "$root" -path '*/tidewarden/tidewarden-publish.so' -type f)" ] ||
    fail "missing: the publishing module lib/tidewarden/tidewarden-publish.so"
  if readelf -d "$root/bin/Tidewarden" | grep NEEDED | grep -Eq 'paho|libssl|libcrypto|sqlite|cares'; then
    fail "Tidewarden needs the publishing's libraries at start"
  fi
fi
grep -q -- '-s 1' "$root/libexec/tidewarden/tidewarden-start" || fail "tidewarden-start: no -s 1"
if [ -n "$configured" ]; then
  grep -qx "ExecStart=$configured/libexec/tidewarden/tidewarden-start" "$root/lib/systemd/system/tidewarden.service" ||
    fail "tidewarden.service does not start $configured/libexec/tidewarden/tidewarden-start"
  grep -qx "ExecStart=$configured/bin/regbank serve" "$root/lib/systemd/system/regbank.service" ||
    fail "regbank.service does not start $configured/bin/regbank"
  grep -q "\"$configured/bin/Tidewarden\"" "$root/libexec/tidewarden/tidewarden-start" ||
    fail "tidewarden-start does not run $configured/bin/Tidewarden"
  # The units as the service manager reads them, in a root holding the staged
  # tree and the system's own units (the targets they name).
  command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (Debian package systemd)"
  vroot=$(mktemp -d /tmp/twunits.XXXXXX)
  cp -a "$2/." "$vroot/"
  mkdir -p "$vroot/usr/lib/systemd"
  cp -a /usr/lib/systemd/system "$vroot/usr/lib/systemd/"
  units="$vroot$configured/lib/systemd/system"
  if ! verified=$(systemd-analyze --root="$vroot" verify "$units/regbank.service" "$units/tidewarden.service" 2>&1); then
    rm -rf "$vroot"
    fail "systemd-analyze verify: $verified"
  fi
  rm -rf "$vroot"
  [ -z "$verified" ] || fail "systemd-analyze verify: $verified"
fi
# The daemon's start-up writes need the register table: regbank tells when its
# socket accepts, and the daemon starts after it.
grep -qx 'Type=notify' "$root/lib/systemd/system/regbank.service" || fail "regbank.service: not Type=notify"
grep -Eq '^After=.*regbank[.]service' "$root/lib/systemd/system/tidewarden.service" ||
  fail "tidewarden.service: not ordered after regbank.service"

# The plant's board, where it is built (never in the controller's build), runs as a service of its own.
if [ -x "$root/bin/tidewarden-plant" ]; then
  unit=$root/lib/systemd/system/tidewarden-plant.service
  [ -f "$unit" ] || fail "missing: lib/systemd/system/tidewarden-plant.service"
  grep -q '^Restart=on-failure' "$unit" || fail "tidewarden-plant.service: no restart"
  grep -q '^ExecStart=.*/bin/tidewarden-plant$' "$unit" || fail "tidewarden-plant.service: does not start tidewarden-plant"
fi

# Manual pages: one per installed program, each rendering without a warning
# (groff -ww) and with the sections an operator looks for.
command -v groff >/dev/null || fail "groff is missing (Debian package groff-base)"
man1=$root/share/man/man1
for prog in "$root"/bin/*; do
  name=$(basename "$prog")
  [ -f "$man1/$name.1" ] || fail "no manual page for $name: share/man/man1/$name.1"
done
pages=0
for page in "$man1"/*.1; do
  [ -f "$page" ] || fail "no manual pages in share/man/man1"
  name=$(basename "$page" .1)
  warnings=$(groff -man -ww -Tutf8 "$page" 2>&1 >/dev/null) || fail "$name.1: groff failed: $warnings"
  [ -z "$warnings" ] || fail "$name.1 renders with warnings: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS"; do
    grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" || fail "$name.1: no section $section"
  done
  grep -Eq '^\.SH "?EXAMPLES?"?$' "$page" || fail "$name.1: no section EXAMPLES"
  sed -n '/^\.SH "\{0,1\}NAME/{n;p;q;}' "$page" | grep -q "^$name \\\\- " ||
    fail "$name.1: the NAME line does not begin with '$name \\- '"
  pages=$((pages + 1))
done
echo "$pages manual pages render cleanly"
echo "1 passed, 0 failed"
