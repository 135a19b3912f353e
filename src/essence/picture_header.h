// What the headers at the start of one coded picture say about it: enough
// to place it in display order and to tell whether a decoder can start
// there. Filled by the parsers of each coding.
#pragma once

#include <cstdint>

namespace mxf {

enum class picture_type : uint8_t { unknown, intra, predicted, bidirectional };

struct picture_header {
    bool found = false;  // a picture (MPEG-2) or first slice (AVC, HEVC) header was read
    picture_type type = picture_type::unknown;
    // A sequence header (MPEG-2), a sequence parameter set (AVC) or a video
    // or sequence parameter set (HEVC) comes before the picture in the unit.
    bool sequence_header = false;
    // A decoder can start here: an IDR (AVC), an IRAP (HEVC), or an I
    // picture with a recovery point (AVC).
    bool random_access = false;
    // MPEG-2 GOP header before the picture, and its flags.
    bool gop_header = false;
    bool closed_gop = false;
    bool broken_link = false;
    // The display order starts again here: the count of a GOP (MPEG-2), an
    // IDR or a picture order count reset (AVC), an IRAP that starts a coded
    // video sequence (HEVC).
    bool order_restart = false;
    // The temporal reference (MPEG-2) or the picture order count (AVC,
    // HEVC): display order within the GOP or coded video sequence.
    int64_t order = 0;
};

}  // namespace mxf
