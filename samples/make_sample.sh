#!/bin/sh
# Recreates samples/sample.mxf with Debian 12's ffmpeg (5.1): one second of
# OP1a MPEG-2 long-GOP 320x240 at 25 fps with 16-bit stereo PCM at 48 kHz.
set -e
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=1000:sample_rate=48000 \
  -t 1 -ac 2 -c:v mpeg2video -b:v 800k -g 12 -c:a pcm_s16le \
  -timecode 10:00:00:00 -f mxf sample.mxf
