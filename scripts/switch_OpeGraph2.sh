#!/bin/sh
# Moves the operation graph group file OpeGraph2-N.csv (N 1 to 6) to a dated
# backup, so that the daemon begins a new file; switch_OpeGraph.sh beside this
# script does the work for both kinds of file.
case "$1" in
    [1-6]) ;;
    *) echo "usage: switch_OpeGraph2.sh N (N = 1..6)" >&2; exit 2 ;;
esac
exec "$(dirname "$0")/switch_OpeGraph.sh" "$1"
