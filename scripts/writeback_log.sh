#!/bin/sh
# Appends the daemon's temporary state log records to the state log on the SD
# card, in their order, and then removes the temporary file, so that no record
# is lost or handed over twice. The daemon holds its state log lock while this
# runs, so no record is added meanwhile.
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

# Keep the temporary file unless every record reached the SD log; on a failed
# append (a full card takes part of it), cut the SD log back to its old size so
# that no half record stays and the next attempt does not repeat records. The
# cut is made in place: a full card has no room for a copy.
size=0
[ -f "$SD_LOG" ] && size=$(($(wc -c < "$SD_LOG")))
if ! cat -- "$TMP_LOG" >> "$SD_LOG"; then
    if [ -f "$SD_LOG" ]; then
        truncate -s "$size" -- "$SD_LOG" 2>/dev/null ||
            dd if=/dev/null of="$SD_LOG" bs=1 seek="$size" 2>/dev/null
    fi
    echo "writeback_log.sh: cannot append to $SD_LOG" >&2
    exit 1
fi
rm -f -- "$TMP_LOG"
exit 0
