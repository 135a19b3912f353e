// The picture headers of one stream read unit after unit in stored order:
// the parser of its coding (which carries parameter sets and order counts
// from unit to unit) and the display order worked out from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "essence/avc_headers.h"
#include "essence/hevc_headers.h"
#include "essence/picture_order.h"

namespace mxf {

class picture_scan {
public:
    explicit picture_scan(picture_coding coding) : coding_(coding), order_(coding) {}

    picture_coding coding() const { return coding_; }

    // The most bytes of a unit the headers are looked for in: parameter sets
    // and SEI messages can come before an AVC or HEVC slice.
    std::size_t header_window() const { return coding_ == picture_coding::mpeg2 ? 2048 : 16384; }

    // Reads the headers of the next unit from its first `size` bytes. When
    // they run past those bytes `found` stays false and no order count is
    // kept, so the caller may read again with more bytes.
    picture_header read(const uint8_t* data, std::size_t size);

    picture_order& order() { return order_; }

private:
    picture_coding coding_;
    avc_parser avc_;
    hevc_parser hevc_;
    picture_order order_;
};

}  // namespace mxf
