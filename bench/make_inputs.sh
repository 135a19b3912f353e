#!/bin/sh
# Recipe of the benchmark inputs (Debian 12's ffmpeg 5.1), written into the
# folder given as the first argument (default: inputs). Keep them outside
# the repository: the demultiplexing inputs are large (about 0.8 and 1.4 GB).
#
# open_bench: OP1a MPEG-2 long GOP 320x240 at 25 fps with stereo 16-bit PCM,
# indexed by ffmpeg's index table segments. The benchmark makes an unindexed
# copy of each itself.
#   short.mxf   10 seconds     (250 edit units)
#   long.mxf    20 minutes   (30000 edit units)
#
# demux_bench: OP1a, testsrc pictures encoded without motion search (the
# content does not matter, the layout does), GOP 12 with 2 B-frames.
#   large_units.mxf  2 minutes of 1080i50 MPEG-2 4:2:2 at 50 Mb/s (about
#                    250 KB a frame) with 4 mono 24-bit PCM tracks
#   small_units.mxf  1 hour of 576i25 MPEG-2 at 5 Mb/s with stereo 16-bit
#                    PCM (90000 edit units)
#
# open_bench, the opens of large files: small_units.mxf (1 hour with index
# tables), and the file below, of which the benchmark makes an unindexed copy
# to be opened by scanning, as it does of large_units.mxf.
#   sd_half_hour.mxf 30 minutes of small_units.mxf's kind (about 715 MB,
#                    45000 edit units of 25 KB pictures and 3.8 KB sound)
set -e
out=${1:-inputs}
mkdir -p "$out"
make_one() {
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t "$2" -ac 2 -c:v mpeg2video -b:v 200k -g 12 -c:a pcm_s16le -f mxf "$out/$1"
}
[ -f "$out/short.mxf" ] || make_one short.mxf 10
[ -f "$out/long.mxf" ] || make_one long.mxf 1200

[ -f "$out/large_units.mxf" ] || ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 120 \
  -map 0:v -map 1:a -map 1:a -map 1:a -map 1:a -ac 1 \
  -c:v mpeg2video -pix_fmt yuv422p -flags +ildct+ilme -top 1 \
  -b:v 50M -minrate 50M -maxrate 50M -bufsize 17825792 -g 12 -bf 2 -motion_est zero -threads 4 \
  -c:a pcm_s24le -f mxf "$out/large_units.mxf"
[ -f "$out/small_units.mxf" ] || ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3600 \
  -ac 2 -c:v mpeg2video -flags +ildct+ilme -top 1 -b:v 5M -g 12 -bf 2 -motion_est zero -threads 4 \
  -c:a pcm_s16le -f mxf "$out/small_units.mxf"
[ -f "$out/sd_half_hour.mxf" ] || ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1800 \
  -ac 2 -c:v mpeg2video -flags +ildct+ilme -top 1 -b:v 5M -g 12 -bf 2 -motion_est zero -threads 3 \
  -c:a pcm_s16le -f mxf "$out/sd_half_hour.mxf"
