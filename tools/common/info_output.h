// Where mxfdemux info prints: text on stdout, or the members of one JSON
// object. The sections after the streams (each a function given the instance
// and this) print through it in the form asked for.
#pragma once

#include "json_writer.h"

namespace mxfdemux {

struct info_output {
    bool json = false;
    // Open on the top-level object while sections print; a section adds its
    // members under a key of its own.
    json_writer j;
    // The start timecode is drop-frame: durations are counted the same way.
    bool drop_frame = false;
};

}  // namespace mxfdemux
