// What a stream of the open file becomes on a source pad: its caps, its
// codec name and its rates.
#pragma once

#include <gst/gst.h>

#include <cstdint>

#include "vx_demux_mxf.h"

namespace vxgst {

struct stream_description {
    GstCaps* caps = nullptr;  // null: the stream has no caps downstream elements know
    const char* codec = "";   // for the codec tag
    bool picture = false;
    bool sound = false;
    int rate_n = 0;  // pictures: frames a second; sound: samples a second (rate_d 1)
    int rate_d = 1;
    int sample_bytes = 0;  // sound: bytes of one sample of all channels (0: not raw)
    bool may_reorder = false;  // pictures whose coding may show them in another order than stored
};

// The caps and the rest for stream `info`/`format`. Raw sound is described
// as the library delivers it with its unit conversion on: little-endian,
// interleaved.
stream_description describe_stream(const mxfdmux_stream_info& info, const mxfdmux_stream_format_tt& format);

// The frame rate of a frame rate code; false for an unknown code.
bool frame_rate_of_code(uint32_t code, int& rate_n, int& rate_d);

// "HH:MM:SS:FF" (";" before the frames for drop-frame).
void format_timecode(const vx_time_code_t& tc, char (&text)[16]);

}  // namespace vxgst
