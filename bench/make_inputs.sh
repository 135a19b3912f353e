#!/bin/sh
# Recipe of the benchmark inputs (Debian 12's ffmpeg 5.1): OP1a MPEG-2 long
# GOP 320x240 at 25 fps with stereo 16-bit PCM, indexed by ffmpeg's index
# table segments. The benchmark makes an unindexed copy of each itself.
#   short.mxf   10 seconds     (250 edit units)
#   long.mxf    20 minutes   (30000 edit units)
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
