#!/bin/sh
# Appends the state log records of /tmp/StateLog.csv to the state log on the
# SD card, in their order, flushes them to the card and only then removes the
# file, so that no record is lost (a power cut included) or handed over twice.
#
#   writeback_log.sh
#
# The daemon runs it without arguments and adds no record to the file while
# it runs. By hand, run it only while the daemon is stopped.
ROOT=${TIDEWARDEN_ROOT:-}
TMP_LOG="$ROOT/tmp/StateLog.csv"
SD_LOG="$ROOT/mnt/mmc/csv/StateLog.csv"

# /tmp is world-writable: a link there could hand any file to the SD log.
if [ -L "$TMP_LOG" ]; then
    echo "writeback_log.sh: $TMP_LOG is a symbolic link, left alone" >&2
    exit 1
fi
[ -f "$TMP_LOG" ] || exit 0
if [ -L "$SD_LOG" ]; then
    echo "writeback_log.sh: $SD_LOG is a symbolic link, left alone" >&2
    exit 1
fi

# Whatever goes wrong before the records are on the card, the SD log is cut
# back to its old size and the temporary file stays: no half record remains
# and the next write-back does not repeat records. The cut is made in place:
# a full card has no room for a copy.
size=0
[ -f "$SD_LOG" ] && size=$(($(wc -c < "$SD_LOG")))
cut_back() {
    trap '' TERM INT
    if [ -f "$SD_LOG" ]; then
        truncate -s "$size" -- "$SD_LOG" 2>/dev/null ||
            dd if=/dev/null of="$SD_LOG" bs=1 seek="$size" 2>/dev/null
    fi
    echo "writeback_log.sh: $1; $SD_LOG cut back, records kept in $TMP_LOG" >&2
    exit "$2"
}

# A stop (TERM to the service's processes) or a terminal (INT) may end the
# append halfway: the records stay in their file, which the daemon writes back
# again at its stop or next start, after the SD log has been cut back.
trap 'cut_back "stopped" 143' TERM
trap 'cut_back "interrupted" 130' INT
cat -- "$TMP_LOG" >> "$SD_LOG" || cut_back "cannot append to $SD_LOG" 1
# The records stand in the page cache until they are flushed: the temporary
# file goes only once they are on the card.
sync -- "$SD_LOG" || cut_back "cannot flush $SD_LOG to the card" 1
# From here a stop no longer undoes the append.
trap '' TERM INT
rm -f -- "$TMP_LOG"
exit 0
