#include "essence/hevc_headers.h"

#include <algorithm>

#include "essence/bit_reader.h"
#include "essence/start_codes.h"

namespace mxf {

namespace {

// NAL unit types (H.265 table 7-1).
constexpr uint8_t nal_radl_n = 6;
constexpr uint8_t nal_rasl_r = 9;
constexpr uint8_t nal_bla_w_lp = 16;
constexpr uint8_t nal_idr_w_radl = 19;
constexpr uint8_t nal_idr_n_lp = 20;
constexpr uint8_t nal_cra = 21;
constexpr uint8_t last_irap = 23;
constexpr uint8_t last_vcl = 31;
constexpr uint8_t nal_vps = 32;
constexpr uint8_t nal_sps = 33;
constexpr uint8_t nal_pps = 34;

constexpr std::size_t parameter_set_bytes = 512;
constexpr std::size_t slice_header_bytes = 64;

// profile_tier_level (clause 7.3.3) with its profile present.
void skip_profile_tier_level(bit_reader& br, uint32_t max_sub_layers_minus1) {
    br.skip(88);  // general profile space, tier, idc, compatibility and constraint flags
    br.skip(8);   // general_level_idc
    bool profile_present[8] = {};
    bool level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = br.bit() != 0;
        level_present[i] = br.bit() != 0;
    }
    if (max_sub_layers_minus1 > 0) {
        for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.skip(2);
    }
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) br.skip(88);
        if (level_present[i]) br.skip(8);
    }
}

bool is_irap(uint8_t type) { return type >= nal_bla_w_lp && type <= last_irap; }

}  // namespace

bool hevc_parser::read_sps(const uint8_t* rbsp, std::size_t size) {
    bit_reader br(rbsp, size);
    br.skip(4);  // sps_video_parameter_set_id
    const uint32_t max_sub_layers_minus1 = br.bits(3);
    if (max_sub_layers_minus1 > 6) return false;
    br.skip(1);  // sps_temporal_id_nesting_flag
    skip_profile_tier_level(br, max_sub_layers_minus1);
    const uint32_t id = br.ue();
    if (id >= sps_.size()) return false;
    sps s;
    const uint32_t chroma_format = br.ue();
    if (chroma_format == 3) s.separate_colour_plane = br.bit() != 0;
    br.ue();  // pic_width_in_luma_samples
    br.ue();  // pic_height_in_luma_samples
    if (br.bit()) {
        for (int i = 0; i < 4; ++i) br.ue();  // conformance window offsets
    }
    br.ue();  // bit_depth_luma_minus8
    br.ue();  // bit_depth_chroma_minus8
    s.log2_max_poc_lsb = br.ue() + 4;
    if (br.overrun || s.log2_max_poc_lsb > 16) return false;
    s.valid = true;
    sps_[id] = s;
    return true;
}

bool hevc_parser::read_pps(const uint8_t* rbsp, std::size_t size) {
    bit_reader br(rbsp, size);
    const uint32_t id = br.ue();
    const uint32_t sps_id = br.ue();
    if (id >= pps_.size() || sps_id >= sps_.size()) return false;
    pps p;
    p.sps_id = sps_id;
    p.dependent_slice_segments = br.bit() != 0;
    p.output_flag_present = br.bit() != 0;
    p.extra_slice_header_bits = br.bits(3);
    if (br.overrun) return false;
    p.valid = true;
    pps_[id] = p;
    return true;
}

bool hevc_parser::read_slice(const uint8_t* rbsp, std::size_t size, uint8_t type, uint8_t temporal_id,
                             picture_header& header) {
    bit_reader br(rbsp, size);
    if (!br.bit()) return false;    // not the first slice segment of the picture
    if (is_irap(type)) br.skip(1);  // no_output_of_prior_pics_flag
    const uint32_t pps_id = br.ue();
    if (br.overrun || pps_id >= pps_.size() || !pps_[pps_id].valid) return false;
    const pps& p = pps_[pps_id];
    const sps& s = sps_[p.sps_id];
    if (!s.valid) return false;
    br.skip(p.extra_slice_header_bits);
    const uint32_t slice_type = br.ue();
    if (p.output_flag_present) br.skip(1);
    if (s.separate_colour_plane) br.skip(2);
    const bool idr = type == nal_idr_w_radl || type == nal_idr_n_lp;
    int64_t lsb = 0;
    if (!idr) lsb = br.bits(int(s.log2_max_poc_lsb));
    if (br.overrun) return false;
    header.type = slice_type == 2   ? picture_type::intra
                  : slice_type == 1 ? picture_type::predicted
                                    : picture_type::bidirectional;

    // Clause 8.3.1: an IRAP that starts a coded video sequence (an IDR, a
    // BLA, or a CRA first in the stream) counts from 0.
    const bool restart = idr || (type >= nal_bla_w_lp && type < nal_idr_w_radl) || (type == nal_cra && first_picture_);
    const int64_t max_lsb = int64_t(1) << s.log2_max_poc_lsb;
    int64_t msb = 0;
    if (!restart) {
        const int64_t prev_lsb = prev_tid0_poc_ & (max_lsb - 1);
        const int64_t prev_msb = prev_tid0_poc_ - prev_lsb;
        msb = prev_msb;
        if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
            msb = prev_msb + max_lsb;
        } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
            msb = prev_msb - max_lsb;
        }
    }
    const int64_t poc = msb + lsb;
    // Sub-layer non-reference pictures (even types below 16), RADL and RASL
    // pictures do not carry the count on.
    const bool sub_layer_non_reference = type < nal_bla_w_lp && type % 2 == 0;
    if (temporal_id == 0 && !(type >= nal_radl_n && type <= nal_rasl_r) && !sub_layer_non_reference)
        prev_tid0_poc_ = poc;
    first_picture_ = false;
    header.order = poc;
    header.order_restart = restart;
    header.random_access = is_irap(type);
    header.found = true;
    return true;
}

picture_header hevc_parser::read_picture(const uint8_t* data, std::size_t size) {
    picture_header header;
    nal_walker walker(data, size);
    nal_span nal;
    while (walker.next(nal)) {
        if (nal.end < nal.begin + 2) continue;
        const uint8_t type = (data[nal.begin] >> 1) & 0x3f;
        const uint8_t temporal_id = static_cast<uint8_t>((data[nal.begin + 1] & 7) - 1);
        const bool slice = type <= last_vcl;
        if (!slice && type != nal_vps && type != nal_sps && type != nal_pps) continue;
        const uint8_t* payload = data + nal.begin + 2;
        const std::size_t length = nal.end - nal.begin - 2;
        const std::size_t wanted = slice ? slice_header_bytes : std::min(length, parameter_set_bytes);
        rbsp_.resize(std::max(rbsp_.size(), wanted));
        const std::size_t got = unescape_nal(payload, length, rbsp_.data(), wanted);
        if (type == nal_vps || type == nal_sps) header.sequence_header = true;
        if (type == nal_sps) {
            read_sps(rbsp_.data(), got);
        } else if (type == nal_pps) {
            read_pps(rbsp_.data(), got);
        } else if (slice) {
            // Reserved VCL types carry no picture this parser can place.
            if (type > last_irap || (type > nal_rasl_r && type < nal_bla_w_lp)) return header;
            read_slice(rbsp_.data(), got, type, temporal_id, header);
            return header;
        }
    }
    return header;
}

}  // namespace mxf
