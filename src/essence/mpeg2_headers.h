// MPEG-2 video headers (ISO/IEC 13818-2 clause 6.2): the sequence header,
// the GOP header and the picture header at the start of a coded picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "essence/picture_header.h"

namespace mxf {

// Reads the headers before the first slice of the picture in `data`;
// nothing past `size` is read. `found` is false when the bytes end before
// the picture header does.
picture_header read_mpeg2_picture(const uint8_t* data, std::size_t size);

}  // namespace mxf
