#!/bin/sh
# A live recording with B pictures: ffmpeg writes an MXF file in real time
# (-re) to a pipe into FILE, long-GOP pictures with two B pictures between
# anchors and a PCM sound track, while `mxfdemux --growing packets` follows
# FILE. The units the follower gives must be the finished file's: every
# column of `packets --csv --md5` (offsets, size, timestamp, duration, record
# flags, MD5 of the bytes).
#
# Two recorders: MPEG-2 video, and H.264 from libx264 when ffmpeg has it.
# ffmpeg's writer gives the B pictures of H.264 Temporal Offset 0 in its
# index tables (stored order), while the follower, which has no tables
# until the footer, orders them by their picture order count: the H.264
# follower is compared column by column with the finished file without its
# timestamps, and with all of them with the finished file whose index table
# segments are turned into fill items (read by scanning, as the follower did).
#
# usage: ffmpeg_recorder.sh MXFDEMUX
# Exit status 77 (skipped) when ffmpeg is not installed.
set -u
tool=$1
if ! command -v ffmpeg > /dev/null 2>&1; then
    echo "ffmpeg not found: the live recorder test is skipped (install the Debian package ffmpeg)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# Seconds recorded. The follower waits up to the parse time-out whenever it
# is ahead of the recorder: generous, so that a loaded machine that holds
# ffmpeg back does not end the follow early. The open waits for the header.
seconds=3
parse_timeout=6000
open_timeout=10000

# Index table segment key and a fill item key (both 16 bytes).
segment='\x06\x0e\x2b\x34\x02\x53\x01\x01\x0d\x01\x02\x01\x01\x10\x01\x00'
fill='\x06\x0e\x2b\x34\x01\x01\x01\x02\x03\x01\x02\x10\x01\x00\x00\x00'

# record NAME VIDEO-OPTIONS...: records NAME.mxf live and follows it into
# NAME.live.csv; 1 when the recorder failed.
record() {
    name=$1; shift
    file=$work/$name.mxf
    : > "$file"
    ffmpeg -nostdin -hide_banner -loglevel error -re \
        -f lavfi -i "testsrc=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
        -t "$seconds" "$@" -c:a pcm_s16le -f mxf pipe:1 > "$file" 2> "$work/$name.ffmpeg.err" &
    recorder=$!
    "$tool" --growing --open-timeout "$open_timeout" --parse-timeout "$parse_timeout" \
        packets --csv --md5 "$file" > "$work/$name.live.csv" 2> "$work/$name.live.err"
    follower=$?
    wait "$recorder"
    status=$?
    if [ "$status" -ne 0 ]; then
        echo "$name: ffmpeg failed (exit status $status):"
        cat "$work/$name.ffmpeg.err"
        return 1
    fi
    if [ "$follower" -ne 0 ]; then
        echo "$name: mxfdemux --growing packets failed (exit status $follower):"
        cat "$work/$name.live.err"
        failed=1
    fi
    "$tool" packets --csv --md5 "$file" > "$work/$name.csv" || { echo "$name: packets of the finished file failed"; failed=1; }
    units=$(($(wc -l < "$work/$name.csv") - 1))
    echo "$name: $units units in the finished file ($(wc -c < "$file") bytes)"
    [ "$units" -gt $((seconds * 25)) ] || { echo "$name: too few units"; failed=1; }
    return 0
}

# untimed CSV: the columns of `packets --csv` but the unit's time
# (timestamp in ticks, pts_time in seconds), found by their names.
untimed() {
    awk -F, -v OFS=, 'NR == 1 { for (i = 1; i <= NF; i++) drop[i] = ($i == "timestamp" || $i == "pts_time") }
        { line = ""; for (i = 1; i <= NF; i++) if (!drop[i]) line = line (line == "" ? "" : OFS) $i; print line }' "$1"
}

# same NAME WHAT A B: the two files are equal, or a diff is shown.
same() {
    if cmp -s "$3" "$4"; then
        echo "$1: the follower gives $2"
    else
        echo "$1: the follower does not give $2:"
        diff "$3" "$4" | head -20
        failed=1
    fi
}

if record mpeg2 -c:v mpeg2video -g 12 -bf 2; then
    same mpeg2 "every unit of the finished file" "$work/mpeg2.csv" "$work/mpeg2.live.csv"
else
    failed=1
fi

if ! ffmpeg -hide_banner -encoders 2> /dev/null | grep -q libx264; then
    echo "h264: ffmpeg has no libx264 encoder: the H.264 recorder is not tried"
elif record h264 -c:v libx264 -pix_fmt yuv420p -g 12 -bf 2; then
    perl -0777 -pe "s/$segment/$fill/g" "$work/h264.mxf" > "$work/h264.fill.mxf"
    "$tool" packets --csv --md5 "$work/h264.fill.mxf" > "$work/h264.fill.csv"
    same h264 "every unit of the finished file read without its index tables" \
        "$work/h264.fill.csv" "$work/h264.live.csv"
    untimed "$work/h264.csv" > "$work/h264.untimed.csv"
    untimed "$work/h264.live.csv" > "$work/h264.live.untimed.csv"
    same h264 "the finished file's units but for the timestamps of B pictures" \
        "$work/h264.untimed.csv" "$work/h264.live.untimed.csv"
    # The follower's B pictures are not in stored order: the tables' order
    # is not what it gives.
    if cmp -s "$work/h264.csv" "$work/h264.live.csv"; then
        echo "h264: the finished file's index tables now agree with the pictures' order (the test can compare all columns)"
    fi
else
    failed=1
fi
exit $failed
