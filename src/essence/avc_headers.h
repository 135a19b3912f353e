// AVC headers (ISO/IEC 14496-10 clauses 7.3 and 8.2.1): the sequence and
// picture parameter sets, the recovery point SEI and the first slice header
// of each picture, and the picture order count they give. The parameter
// sets and the order count carry over from picture to picture, so one
// parser reads one stream's pictures in stored order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "essence/picture_header.h"

namespace mxf {

class avc_parser {
public:
    // Reads the NAL units of one access unit up to its first slice header.
    // Nothing past `size` is read.
    picture_header read_picture(const uint8_t* data, std::size_t size);

    // What the picture order count needs of a sequence parameter set.
    struct sps {
        bool valid = false;
        bool separate_colour_plane = false;
        bool frame_mbs_only = true;
        bool delta_pic_order_always_zero = false;
        uint32_t log2_max_frame_num = 4;
        uint32_t pic_order_cnt_type = 0;
        uint32_t log2_max_poc_lsb = 4;
        int32_t offset_for_non_ref_pic = 0;
        int32_t offset_for_top_to_bottom_field = 0;
        std::vector<int32_t> offset_for_ref_frame;
    };
    struct pps {
        bool valid = false;
        uint32_t sps_id = 0;
        bool bottom_field_pic_order_in_frame_present = false;
    };

private:
    bool read_sps(const uint8_t* rbsp, std::size_t size);
    bool read_pps(const uint8_t* rbsp, std::size_t size);
    bool read_slice(const uint8_t* rbsp, std::size_t size, uint8_t nal_byte, picture_header& header);

    std::array<sps, 32> sps_{};
    std::array<pps, 256> pps_{};
    std::vector<uint8_t> rbsp_;

    // Order count state carried from the previous (reference) picture.
    int64_t prev_poc_msb_ = 0;
    int64_t prev_poc_lsb_ = 0;
    int64_t prev_frame_num_offset_ = 0;
    int64_t prev_frame_num_ = 0;
};

}  // namespace mxf
