#!/bin/sh
# Checks that every program given is linked fully static (no program
# interpreter, no shared library needed), so that each is one file that runs
# whatever libraries a controller has, and that none carries the C library's
# getaddrinfo (checked where the symbols are kept), whose NSS modules a static
# program would load: names resolve through resolve/ alone.
#   static_test.sh READELF PROGRAM...
set -eu
readelf=$1
shift
failed=0
for prog in "$@"; do
  name=$(basename "$prog")
  headers=$("$readelf" -lW "$prog") || { echo "$name: not an ELF program"; failed=$((failed + 1)); continue; }
  if printf '%s\n' "$headers" | grep -q 'INTERP'; then
    echo "$name: needs a program interpreter: $(printf '%s\n' "$headers" | grep -o 'interpreter: [^]]*')"
    failed=$((failed + 1))
  elif "$readelf" -dW "$prog" | grep -q '(NEEDED)'; then
    echo "$name: needs shared libraries: $("$readelf" -dW "$prog" | grep '(NEEDED)' | grep -o '\[.*\]' | tr '\n' ' ')"
    failed=$((failed + 1))
  elif "$readelf" -sW "$prog" | awk '$4 == "FUNC" && $7 != "UND" && $8 == "getaddrinfo"' | grep -q .; then
    echo "$name: links the C library's getaddrinfo"
    failed=$((failed + 1))
  fi
done
echo "$(($# - failed)) passed, $failed failed"
[ "$failed" = 0 ]
