#!/bin/sh
# Moves the operation graph main file OpeGraph.csv, or with an argument N (1 to 6)
# the group file OpeGraph2-N.csv, to a dated backup, so that the daemon begins a
# new file, and keeps the 8 backups of each that were made last.
ROOT=${TIDEWARDEN_ROOT:-}
CSV_DIR="$ROOT/mnt/mmc/csv"
KEEP=8
LC_ALL=C
export LC_ALL

# The stamps in the names say what the clock said, which may be weeks or years
# off (no time server, a clock reset at a power cut, set back or ahead), so the
# backups are pruned in the order they were made: .order in the backup
# directory lists their names, one per line, the one made first at the top.
# Backups it does not list (made before it was kept, put back by hand) count
# as made before every listed one, among themselves by stamp and number.

# Moves $1 to $2/$3_YYMMDDhhmmss.csv (a second backup within that second
# $3_YYMMDDhhmmss_2.csv, a third _3, and so on) and keeps the $4 made last there.
switch_graph_file() {
    file=$1 dir=$2 prefix=$3 keep=$4
    [ -f "$file" ] || [ -L "$file" ] || exit 0
    [ -d "$dir" ] || mkdir -p -m 0775 -- "$dir" || exit 1
    stamp=$(date +%y%m%d%H%M%S)
    # A later backup of the same stamp takes the number after the highest
    # there, so that the numbers of a stamp follow the order made.
    name="${prefix}_$stamp.csv"
    last=0
    [ -e "$dir/$name" ] || [ -L "$dir/$name" ] && last=1
    for f in "$dir/${prefix}_${stamp}_"[0-9]*.csv; do
        n=${f##*_}
        n=${n%.csv}
        case $n in *[!0-9]*) continue ;; esac
        [ ${#n} -le 6 ] && [ "$n" -gt "$last" ] && last=$n
    done
    [ "$last" -gt 0 ] && name="${prefix}_${stamp}_$((last + 1)).csv"
    mv -f -- "$file" "$dir/$name" || exit 1

    order="$dir/.order"
    nl='
'
    listed=""
    if [ -f "$order" ] && [ ! -L "$order" ]; then
        listed=$(grep -vFx -- "$name" "$order")
    fi
    # The other backups of this file, the one made first at the top; the one
    # just made is the newest whatever its name says, and is never pruned.
    others=$(
        for f in "$dir/${prefix}_"[0-9]*.csv; do
            n=${f##*/}
            [ -f "$f" ] && [ ! -L "$f" ] && [ "$n" != "$name" ] || continue
            case $n in *[!A-Za-z0-9_.-]*) continue ;; esac # not a name of ours
            case "$nl$listed$nl" in *"$nl$n$nl"*) continue ;; esac
            rest=${n#"${prefix}_"}
            rest=${rest%.csv}
            case $rest in
                *_*) printf '%s %s %s\n' "${rest%%_*}" "${rest#*_}" "$n" ;;
                *) printf '%s 0 %s\n' "$rest" "$n" ;;
            esac
        done | sort -k1,1 -k2,2n | cut -d' ' -f3
        printf '%s\n' "$listed" | while IFS= read -r n; do
            case $n in
                *[!A-Za-z0-9_.-]*) ;;
                "${prefix}_"[0-9]*.csv) [ -f "$dir/$n" ] && [ ! -L "$dir/$n" ] && printf '%s\n' "$n" ;;
            esac
        done
    )
    count=0
    for n in $others; do count=$((count + 1)); done
    surplus=$((count - (keep - 1)))
    if [ "$surplus" -gt 0 ]; then
        printf '%s\n' "$others" | head -n "$surplus" | while IFS= read -r n; do
            rm -f -- "$dir/$n"
        done
    fi

    # The list anew: the backups still there (of every file that keeps its
    # backups in this directory), then the one just made.
    tmp=$(mktemp "$dir/.order.XXXXXX") && chmod 0644 "$tmp" || exit 0
    {
        printf '%s\n' "$listed" | while IFS= read -r n; do
            case $n in
                "" | *[!A-Za-z0-9_.-]*) ;;
                *) [ -f "$dir/$n" ] && [ ! -L "$dir/$n" ] && printf '%s\n' "$n" ;;
            esac
        done
        printf '%s\n' "$name"
    } >"$tmp" && mv -f -- "$tmp" "$order" || rm -f -- "$tmp"
    exit 0
}

case "${1:-}" in
    "") switch_graph_file "$CSV_DIR/OpeGraph.csv" "$CSV_DIR/OpeGraph" OpeGraph "$KEEP" ;;
    [1-6]) switch_graph_file "$CSV_DIR/OpeGraph2-$1.csv" "$CSV_DIR/OpeGraph2" "OpeGraph2-$1" "$KEEP" ;;
    *) echo "usage: switch_OpeGraph.sh [N] (N = 1..6)" >&2; exit 2 ;;
esac
