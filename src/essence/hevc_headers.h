// HEVC headers (ITU-T H.265 clauses 7.3 and 8.3.1): the NAL unit types of
// random access points, what the picture order count needs of the sequence
// and picture parameter sets, and the first slice segment header of each
// picture. One parser reads one stream's pictures in stored order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "essence/picture_header.h"

namespace mxf {

class hevc_parser {
public:
    picture_header read_picture(const uint8_t* data, std::size_t size);

    struct sps {
        bool valid = false;
        bool separate_colour_plane = false;
        uint32_t log2_max_poc_lsb = 4;
    };
    struct pps {
        bool valid = false;
        uint32_t sps_id = 0;
        bool dependent_slice_segments = false;
        bool output_flag_present = false;
        uint32_t extra_slice_header_bits = 0;
    };

private:
    bool read_sps(const uint8_t* rbsp, std::size_t size);
    bool read_pps(const uint8_t* rbsp, std::size_t size);
    bool read_slice(const uint8_t* rbsp, std::size_t size, uint8_t type, uint8_t temporal_id, picture_header& header);

    std::array<sps, 16> sps_{};
    std::array<pps, 64> pps_{};
    std::vector<uint8_t> rbsp_;
    int64_t prev_tid0_poc_ = 0;
    bool first_picture_ = true;
};

}  // namespace mxf
