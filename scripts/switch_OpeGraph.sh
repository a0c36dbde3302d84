#!/bin/sh
# Moves the operation graph main file OpeGraph.csv, or with an argument N (1 to 6)
# the group file OpeGraph2-N.csv, to a dated backup, so that the daemon begins a
# new file, and keeps the newest 8 backups of each.
ROOT=${TIDEWARDEN_ROOT:-}
CSV_DIR="$ROOT/mnt/mmc/csv"
KEEP=8
LC_ALL=C
export LC_ALL

# Moves $1 to $2/$3_YYMMDDhhmmss.csv and keeps the newest $4 backups there.
switch_graph_file() {
    file=$1 dir=$2 prefix=$3 keep=$4
    [ -f "$file" ] || [ -L "$file" ] || exit 0
    [ -d "$dir" ] || mkdir -p -m 0775 -- "$dir" || exit 1
    stamp=$(date +%y%m%d%H%M%S)
    target="$dir/${prefix}_$stamp.csv"
    i=1
    while [ -e "$target" ] || [ -L "$target" ]; do
        target="$dir/${prefix}_${stamp}_$i.csv"
        i=$((i + 1))
    done
    mv -f -- "$file" "$target" || exit 1
    # The names sort by time (byte order); the oldest come first. The file
    # just moved is never pruned, wherever the clock put its name (behind
    # every backup after a power cut, in the repeated daylight-saving hour):
    # the others are, oldest first, down to keep - 1 beside it.
    set -- "$dir/${prefix}_"[0-9]*.csv
    [ -e "$1" ] || exit 0
    others=$(($# - 1))
    for old in "$@"; do
        [ "$others" -ge "$keep" ] || break
        [ "$old" = "$target" ] && continue
        if [ -f "$old" ] && [ ! -L "$old" ]; then
            rm -f -- "$old"
        fi
        others=$((others - 1))
    done
    exit 0
}

case "${1:-}" in
    "") switch_graph_file "$CSV_DIR/OpeGraph.csv" "$CSV_DIR/OpeGraph" OpeGraph "$KEEP" ;;
    [1-6]) switch_graph_file "$CSV_DIR/OpeGraph2-$1.csv" "$CSV_DIR/OpeGraph2" "OpeGraph2-$1" "$KEEP" ;;
    *) echo "usage: switch_OpeGraph.sh [N] (N = 1..6)" >&2; exit 2 ;;
esac
