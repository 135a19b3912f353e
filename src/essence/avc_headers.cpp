#include "essence/avc_headers.h"

#include <algorithm>

#include "core/arith.h"
#include "essence/bit_reader.h"
#include "essence/start_codes.h"

namespace mxf {

namespace {

enum nal_type : uint8_t {
    nal_slice = 1,
    nal_idr_slice = 5,
    nal_sei = 6,
    nal_sps = 7,
    nal_pps = 8,
};
constexpr uint32_t sei_recovery_point = 6;

// The most of a NAL unit each header needs: a sequence parameter set with
// scaling lists stays far below this; a slice header's fields up to the
// picture order count take a few dozen bytes.
constexpr std::size_t parameter_set_bytes = 1024;
constexpr std::size_t slice_header_bytes = 64;

// Profiles whose sequence parameter sets carry chroma format and scaling lists.
bool high_profile(uint32_t profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

void skip_scaling_list(bit_reader& br, int size) {
    int32_t last = 8;
    int32_t next = 8;
    for (int j = 0; j < size && !br.overrun; ++j) {
        if (next != 0) {
            const int32_t delta = br.se();
            next = ((last + delta) % 256 + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// The SEI messages of one NAL unit hold a recovery point.
bool has_recovery_point(const uint8_t* rbsp, std::size_t size) {
    std::size_t at = 0;
    while (at < size && rbsp[at] != 0x80) {
        uint32_t type = 0;
        while (at < size && rbsp[at] == 0xff) type += rbsp[at++];
        if (at >= size) return false;
        type += rbsp[at++];
        uint64_t length = 0;
        while (at < size && rbsp[at] == 0xff) length += rbsp[at++];
        if (at >= size) return false;
        length += rbsp[at++];
        if (type == sei_recovery_point) return true;
        if (length > size - at) return false;
        at += static_cast<std::size_t>(length);
    }
    return false;
}

}  // namespace

bool avc_parser::read_sps(const uint8_t* rbsp, std::size_t size) {
    bit_reader br(rbsp, size);
    const uint32_t profile = br.bits(8);
    br.skip(16);  // constraint flags, level_idc
    const uint32_t id = br.ue();
    if (id >= sps_.size()) return false;
    sps s;
    if (high_profile(profile)) {
        const uint32_t chroma_format = br.ue();
        if (chroma_format == 3) s.separate_colour_plane = br.bit() != 0;
        br.ue();     // bit_depth_luma_minus8
        br.ue();     // bit_depth_chroma_minus8
        br.skip(1);  // qpprime_y_zero_transform_bypass_flag
        if (br.bit()) {
            const int lists = chroma_format != 3 ? 8 : 12;
            for (int i = 0; i < lists && !br.overrun; ++i) {
                if (br.bit()) skip_scaling_list(br, i < 6 ? 16 : 64);
            }
        }
    }
    s.log2_max_frame_num = br.ue() + 4;
    s.pic_order_cnt_type = br.ue();
    if (s.log2_max_frame_num > 16 || s.pic_order_cnt_type > 2) return false;
    if (s.pic_order_cnt_type == 0) {
        s.log2_max_poc_lsb = br.ue() + 4;
        if (s.log2_max_poc_lsb > 16) return false;
    } else if (s.pic_order_cnt_type == 1) {
        s.delta_pic_order_always_zero = br.bit() != 0;
        s.offset_for_non_ref_pic = br.se();
        s.offset_for_top_to_bottom_field = br.se();
        const uint32_t cycle = br.ue();
        if (cycle > 255) return false;
        s.offset_for_ref_frame.resize(cycle);
        for (int32_t& offset : s.offset_for_ref_frame) offset = br.se();
    }
    br.ue();     // max_num_ref_frames
    br.skip(1);  // gaps_in_frame_num_value_allowed_flag
    br.ue();     // pic_width_in_mbs_minus1
    br.ue();     // pic_height_in_map_units_minus1
    s.frame_mbs_only = br.bit() != 0;
    if (br.overrun) return false;
    s.valid = true;
    sps_[id] = std::move(s);
    return true;
}

bool avc_parser::read_pps(const uint8_t* rbsp, std::size_t size) {
    bit_reader br(rbsp, size);
    const uint32_t id = br.ue();
    const uint32_t sps_id = br.ue();
    if (id >= pps_.size() || sps_id >= sps_.size()) return false;
    br.skip(1);  // entropy_coding_mode_flag
    pps p;
    p.sps_id = sps_id;
    p.bottom_field_pic_order_in_frame_present = br.bit() != 0;
    if (br.overrun) return false;
    p.valid = true;
    pps_[id] = p;
    return true;
}

bool avc_parser::read_slice(const uint8_t* rbsp, std::size_t size, uint8_t nal_byte, picture_header& header) {
    const bool idr = (nal_byte & 0x1f) == nal_idr_slice;
    const bool reference = (nal_byte & 0x60) != 0;
    bit_reader br(rbsp, size);
    br.ue();  // first_mb_in_slice
    const uint32_t slice_type = br.ue() % 5;
    const uint32_t pps_id = br.ue();
    if (br.overrun || pps_id >= pps_.size() || !pps_[pps_id].valid) return false;
    const pps& p = pps_[pps_id];
    const sps& s = sps_[p.sps_id];
    if (!s.valid) return false;
    switch (slice_type) {
    case 0:  // P
    case 3:  // SP
        header.type = picture_type::predicted;
        break;
    case 1:
        header.type = picture_type::bidirectional;
        break;
    default:  // I, SI
        header.type = picture_type::intra;
        break;
    }
    if (s.separate_colour_plane) br.skip(2);
    const int64_t frame_num = br.bits(int(s.log2_max_frame_num));
    bool field = false;
    bool bottom = false;
    if (!s.frame_mbs_only) {
        field = br.bit() != 0;
        if (field) bottom = br.bit() != 0;
    }
    if (idr) br.ue();  // idr_pic_id
    int64_t lsb = 0;
    int64_t delta_bottom = 0;
    int64_t delta[2] = {0, 0};
    if (s.pic_order_cnt_type == 0) {
        lsb = br.bits(int(s.log2_max_poc_lsb));
        if (p.bottom_field_pic_order_in_frame_present && !field) delta_bottom = br.se();
    } else if (s.pic_order_cnt_type == 1 && !s.delta_pic_order_always_zero) {
        delta[0] = br.se();
        if (p.bottom_field_pic_order_in_frame_present && !field) delta[1] = br.se();
    }
    if (br.overrun) return false;

    // Clause 8.2.1: the order count of the picture (a frame's is the smaller
    // of its fields' counts).
    const int64_t max_frame_num = int64_t(1) << s.log2_max_frame_num;
    int64_t top = 0;
    int64_t bot = 0;
    if (s.pic_order_cnt_type == 0) {
        if (idr) prev_poc_msb_ = prev_poc_lsb_ = 0;
        const int64_t max_lsb = int64_t(1) << s.log2_max_poc_lsb;
        int64_t msb = prev_poc_msb_;
        if (lsb < prev_poc_lsb_ && prev_poc_lsb_ - lsb >= max_lsb / 2) {
            msb = add_saturated(prev_poc_msb_, max_lsb);
        } else if (lsb > prev_poc_lsb_ && lsb - prev_poc_lsb_ > max_lsb / 2) {
            msb = sub_saturated(prev_poc_msb_, max_lsb);
        }
        top = add_saturated(msb, lsb);
        bot = field ? top : add_saturated(top, delta_bottom);
        if (reference) {
            prev_poc_msb_ = msb;
            prev_poc_lsb_ = lsb;
        }
    } else {
        int64_t frame_num_offset = 0;
        if (!idr) {
            frame_num_offset = prev_frame_num_ > frame_num ? add_saturated(prev_frame_num_offset_, max_frame_num)
                                                           : prev_frame_num_offset_;
        }
        if (s.pic_order_cnt_type == 1) {
            const int64_t cycle = int64_t(s.offset_for_ref_frame.size());
            int64_t abs_frame_num = cycle != 0 ? add_saturated(frame_num_offset, frame_num) : 0;
            if (!reference && abs_frame_num > 0) --abs_frame_num;
            int64_t expected = 0;
            if (abs_frame_num > 0) {
                int64_t per_cycle = 0;
                for (int32_t offset : s.offset_for_ref_frame) per_cycle += offset;
                const int64_t cycles = (abs_frame_num - 1) / cycle;
                const int64_t in_cycle = (abs_frame_num - 1) % cycle;
                expected = mul_saturated(cycles, per_cycle);
                for (int64_t i = 0; i <= in_cycle; ++i)
                    expected = add_saturated<int64_t>(expected, s.offset_for_ref_frame[std::size_t(i)]);
            }
            if (!reference) expected = add_saturated<int64_t>(expected, s.offset_for_non_ref_pic);
            top = add_saturated(expected, delta[0]);
            bot = field ? add_saturated<int64_t>(expected, s.offset_for_top_to_bottom_field) + delta[0]
                        : add_saturated<int64_t>(top, s.offset_for_top_to_bottom_field) + delta[1];
        } else {
            const int64_t count = idr ? 0 : mul_saturated<int64_t>(2, add_saturated(frame_num_offset, frame_num));
            top = bot = reference || idr ? count : count - 1;
        }
        prev_frame_num_offset_ = frame_num_offset;
        prev_frame_num_ = frame_num;
    }
    header.order = field ? (bottom ? bot : top) : std::min(top, bot);
    header.order_restart = idr;
    header.found = true;
    return true;
}

picture_header avc_parser::read_picture(const uint8_t* data, std::size_t size) {
    picture_header header;
    bool recovery = false;
    nal_walker walker(data, size);
    nal_span nal;
    while (walker.next(nal)) {
        if (nal.end <= nal.begin) continue;
        const uint8_t nal_byte = data[nal.begin];
        const uint8_t type = nal_byte & 0x1f;
        const uint8_t* payload = data + nal.begin + 1;
        const std::size_t length = nal.end - nal.begin - 1;
        const std::size_t wanted =
            type == nal_slice || type == nal_idr_slice ? slice_header_bytes : std::min(length, parameter_set_bytes);
        if (type != nal_slice && type != nal_idr_slice && type != nal_sei && type != nal_sps && type != nal_pps)
            continue;
        rbsp_.resize(std::max(rbsp_.size(), wanted));
        const std::size_t got = unescape_nal(payload, length, rbsp_.data(), wanted);
        switch (type) {
        case nal_sps:
            header.sequence_header = true;
            read_sps(rbsp_.data(), got);
            break;
        case nal_pps:
            read_pps(rbsp_.data(), got);
            break;
        case nal_sei:
            recovery = recovery || has_recovery_point(rbsp_.data(), got);
            break;
        default:
            if (read_slice(rbsp_.data(), got, nal_byte, header)) {
                header.random_access = type == nal_idr_slice || (recovery && header.type == picture_type::intra);
            }
            return header;
        }
    }
    return header;
}

}  // namespace mxf
