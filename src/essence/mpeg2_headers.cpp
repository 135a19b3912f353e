#include "essence/mpeg2_headers.h"

#include "essence/start_codes.h"

namespace mxf {

namespace {

constexpr uint8_t picture_start_code = 0x00;
constexpr uint8_t sequence_header_code = 0xb3;
constexpr uint8_t group_start_code = 0xb8;
// Slice start codes run from 01 to AF: the picture's data, no header follows.
constexpr uint8_t last_slice_start_code = 0xaf;

}  // namespace

picture_header read_mpeg2_picture(const uint8_t* data, std::size_t size) {
    picture_header header;
    for (std::size_t at = find_start_code(data, size, 0); at + 3 < size; at = find_start_code(data, size, at + 4)) {
        const uint8_t code = data[at + 3];
        const uint8_t* p = data + at + 4;
        const std::size_t left = size - at - 4;
        if (code == sequence_header_code) {
            header.sequence_header = true;
        } else if (code == group_start_code) {
            // time_code (25 bits), closed_gop, broken_link.
            if (left < 4) return header;
            header.gop_header = true;
            header.closed_gop = (p[3] & 0x40) != 0;
            header.broken_link = (p[3] & 0x20) != 0;
            header.order_restart = true;
        } else if (code == picture_start_code) {
            // temporal_reference (10 bits), picture_coding_type (3 bits).
            if (left < 2) return header;
            header.order = int64_t(p[0]) << 2 | p[1] >> 6;
            switch ((p[1] >> 3) & 7) {
            case 1:
                header.type = picture_type::intra;
                break;
            case 2:
                header.type = picture_type::predicted;
                break;
            case 3:
                header.type = picture_type::bidirectional;
                break;
            default:
                header.type = picture_type::unknown;
                break;
            }
            header.found = true;
            return header;
        } else if (code >= 0x01 && code <= last_slice_start_code) {
            return header;
        }
    }
    return header;
}

}  // namespace mxf
