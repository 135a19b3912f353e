// Picture headers of MPEG-2, AVC and HEVC and the index entries scanning
// makes of them, on streams built bit by bit here.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "essence/avc_headers.h"
#include "essence/hevc_headers.h"
#include "essence/mpeg2_headers.h"
#include "essence/picture_order.h"
#include "essence/picture_scan.h"

namespace mxf {
namespace {

using bytes = std::vector<uint8_t>;

// Writes fields most significant bit first, exp-Golomb codes included.
class bit_writer {
public:
    void put(uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) bit(i >= 64 ? 0u : uint32_t(value >> i) & 1u);
    }
    void ue(uint32_t v) {
        const uint64_t code = uint64_t(v) + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        put(0, length);
        put(code, length + 1);
    }
    void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
    // rbsp_trailing_bits
    bytes finish() {
        bit(1);
        while (count_ % 8) bit(0);
        return out_;
    }

private:
    void bit(uint32_t b) {
        if (count_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= uint8_t(0x80 >> (count_ % 8));
        ++count_;
    }
    bytes out_;
    std::size_t count_ = 0;
};

// A NAL unit with a four-byte start code and emulation prevention.
void append_nal(bytes& stream, const bytes& header, const bytes& rbsp) {
    for (uint8_t b : {0, 0, 0, 1}) stream.push_back(b);
    stream.insert(stream.end(), header.begin(), header.end());
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            stream.push_back(3);
            zeros = 0;
        }
        stream.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

// ---- MPEG-2 -------------------------------------------------------------------------------------------------------

bytes mpeg2_unit(bool sequence, bool gop, bool closed, uint32_t temporal_reference, uint8_t coding_type) {
    bytes v;
    if (sequence) v.insert(v.end(), {0, 0, 1, 0xb3, 0x16, 0x00, 0xf0, 0x15, 0xff, 0xff, 0xe0, 0x18});
    if (gop) v.insert(v.end(), {0, 0, 1, 0xb8, 0x00, 0x08, 0x00, uint8_t(closed ? 0x40 : 0x00)});
    v.insert(v.end(), {0, 0, 1, 0x00, uint8_t(temporal_reference >> 2),
                       uint8_t((temporal_reference & 3) << 6 | coding_type << 3), 0xff, 0xf8});
    v.insert(v.end(), {0, 0, 1, 0x01, 0x12, 0x34});  // a slice
    return v;
}

struct expected_entry {
    int8_t temporal_offset;
    int8_t key_frame_offset;
    uint8_t flags;
};

std::vector<settled_unit> settle_all(picture_order& order) {
    order.finish();
    std::vector<settled_unit> units;
    while (order.has_settled()) units.push_back(order.take());
    return units;
}

void expect_entries(const std::vector<settled_unit>& units, const std::vector<expected_entry>& expected) {
    ASSERT_EQ(units.size(), expected.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        SCOPED_TRACE("entry " + std::to_string(k));
        EXPECT_EQ(units[k].position, k);
        EXPECT_EQ(int(units[k].temporal_offset), int(expected[k].temporal_offset));
        EXPECT_EQ(int(units[k].key_frame_offset), int(expected[k].key_frame_offset));
        EXPECT_EQ(int(units[k].flags), int(expected[k].flags));
    }
}

// GOPs of 6 with 2 B pictures, the second open, as ffmpeg writes them; its
// index tables give these entries.
TEST(Mpeg2Pictures, LongGopGivesTheEntriesOfTheWritersTable) {
    struct unit {
        bool sequence, gop;
        uint32_t tr;
        uint8_t type;
    };
    const unit stream[] = {{true, true, 0, 1},   {false, false, 3, 2}, {false, false, 1, 3}, {false, false, 2, 3},
                           {true, true, 2, 1},   {false, false, 0, 3}, {false, false, 1, 3}, {false, false, 5, 2},
                           {false, false, 3, 3}, {false, false, 4, 3}};
    picture_order order(picture_coding::mpeg2);
    for (std::size_t k = 0; k < std::size(stream); ++k) {
        const bytes v = mpeg2_unit(stream[k].sequence, stream[k].gop, false, stream[k].tr, stream[k].type);
        const picture_header h = read_mpeg2_picture(v.data(), v.size());
        ASSERT_TRUE(h.found);
        order.add(1000 * k, h);
    }
    expect_entries(settle_all(order), {{0, 0, 0xc0},
                                       {1, -1, 0x22},
                                       {1, -2, 0x33},
                                       {-2, -3, 0x33},
                                       {1, 0, 0x40},   // open GOP: its I picture is no random access point
                                       {1, -5, 0x33},  // B pictures before the GOP's first P need the GOP before
                                       {-2, -6, 0x33},
                                       {1, -3, 0x22},
                                       {1, -4, 0x33},
                                       {-2, -5, 0x33}});
}

TEST(Mpeg2Pictures, ClosedGopAndHeadersCutShort) {
    const bytes closed = mpeg2_unit(true, true, true, 2, 1);
    const picture_header h = read_mpeg2_picture(closed.data(), closed.size());
    EXPECT_TRUE(h.found && h.closed_gop && h.sequence_header && h.gop_header);
    EXPECT_EQ(h.order, 2);
    EXPECT_EQ(h.type, picture_type::intra);
    // Every prefix reads only what it holds; none before the picture header ends finds it.
    for (std::size_t size = 0; size < closed.size(); ++size) {
        const bytes prefix(closed.begin(), closed.begin() + std::ptrdiff_t(size));
        const picture_header p = read_mpeg2_picture(prefix.data(), prefix.size());
        if (size < 26) {
            EXPECT_FALSE(p.found) << size;
        }
    }
}

// ---- AVC ----------------------------------------------------------------------------------------------------------

// A Main-profile SPS (so no chroma or scaling fields) with the given order count type.
bytes avc_sps(uint32_t poc_type, const std::vector<int32_t>& ref_offsets = {}, int32_t non_ref_offset = 0) {
    bit_writer w;
    w.put(77, 8);  // profile_idc
    w.put(0, 8);
    w.put(30, 8);  // level_idc
    w.ue(0);       // seq_parameter_set_id
    w.ue(0);       // log2_max_frame_num_minus4
    w.ue(poc_type);
    if (poc_type == 0) {
        w.ue(2);  // log2_max_pic_order_cnt_lsb_minus4: 64
    } else if (poc_type == 1) {
        w.put(0, 1);  // delta_pic_order_always_zero_flag
        w.se(non_ref_offset);
        w.se(0);  // offset_for_top_to_bottom_field
        w.ue(uint32_t(ref_offsets.size()));
        for (int32_t o : ref_offsets) w.se(o);
    }
    w.ue(2);      // max_num_ref_frames
    w.put(0, 1);  // gaps
    w.ue(10);
    w.ue(8);
    w.put(1, 1);  // frame_mbs_only_flag
    w.put(0, 3);  // direct_8x8, cropping, vui
    return w.finish();
}

bytes avc_pps() {
    bit_writer w;
    w.ue(0);
    w.ue(0);
    w.put(0, 1);  // entropy_coding_mode_flag
    w.put(0, 1);  // bottom_field_pic_order_in_frame_present_flag
    w.ue(0);
    return w.finish();
}

// slice_type 0 P, 1 B, 2 I (+5: all slices of the picture have it).
bytes avc_slice(bool idr, uint32_t slice_type, uint32_t frame_num, uint32_t poc_type, uint32_t lsb, int32_t delta0) {
    bit_writer w;
    w.ue(0);  // first_mb_in_slice
    w.ue(slice_type + 5);
    w.ue(0);  // pic_parameter_set_id
    w.put(frame_num, 4);
    if (idr) w.ue(0);  // idr_pic_id
    if (poc_type == 0) w.put(lsb, 6);
    if (poc_type == 1) w.se(delta0);
    w.put(0x5a, 8);  // the rest of the slice
    return w.finish();
}

struct avc_picture {
    bool idr;
    bool reference;
    uint32_t slice_type;
    uint32_t frame_num;
    uint32_t lsb;
    int32_t delta0;
};

std::vector<int64_t> avc_orders(uint32_t poc_type, const std::vector<avc_picture>& pictures,
                                const std::vector<int32_t>& ref_offsets = {}, int32_t non_ref_offset = 0) {
    avc_parser parser;
    std::vector<int64_t> orders;
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        const avc_picture& p = pictures[k];
        bytes unit;
        if (k == 0) {
            append_nal(unit, {0x67}, avc_sps(poc_type, ref_offsets, non_ref_offset));
            append_nal(unit, {0x68}, avc_pps());
        }
        const uint8_t nal = uint8_t((p.reference ? 0x60 : 0x00) | (p.idr ? 5 : 1));
        append_nal(unit, {nal}, avc_slice(p.idr, p.slice_type, p.frame_num, poc_type, p.lsb, p.delta0));
        const picture_header h = parser.read_picture(unit.data(), unit.size());
        EXPECT_TRUE(h.found) << k;
        EXPECT_EQ(h.sequence_header, k == 0);
        EXPECT_EQ(h.random_access, p.idr);
        orders.push_back(h.order);
    }
    return orders;
}

TEST(AvcPictures, PictureOrderCountOfEachType) {
    // Type 0: I P B P P as x264 stores them, the 6-bit lsb wrapping past 63.
    EXPECT_EQ(avc_orders(0, {{true, true, 2, 0, 0, 0},
                             {false, true, 0, 1, 24, 0},
                             {false, false, 1, 2, 12, 0},
                             {false, true, 0, 2, 48, 0},
                             {false, true, 0, 3, 8, 0}}),
              (std::vector<int64_t>{0, 24, 12, 48, 72}));
    // Type 1: a cycle of one reference frame 2 apart; a non-reference picture
    // counts from the frame before it, 1 back.
    EXPECT_EQ(avc_orders(1,
                         {{true, true, 2, 0, 0, 0},
                          {false, true, 0, 1, 0, 0},
                          {false, false, 1, 2, 0, 0},
                          {false, true, 0, 2, 0, 0}},
                         {2}, -1),
              (std::vector<int64_t>{0, 2, 1, 4}));
    // Type 2: output order is decoding order.
    EXPECT_EQ(avc_orders(2, {{true, true, 2, 0, 0, 0},
                             {false, true, 0, 1, 0, 0},
                             {false, false, 0, 2, 0, 0},
                             {false, true, 0, 2, 0, 0},
                             {true, true, 2, 0, 0, 0}}),
              (std::vector<int64_t>{0, 2, 3, 4, 0}));
}

TEST(AvcPictures, ParameterSetsFoundOnlyInALaterUnitAreUsedFromThere) {
    avc_parser parser;
    bytes first;
    append_nal(first, {0x65}, avc_slice(true, 2, 0, 0, 0, 0));
    EXPECT_FALSE(parser.read_picture(first.data(), first.size()).found);  // no parameter sets yet
    bytes second;
    append_nal(second, {0x67}, avc_sps(0));
    append_nal(second, {0x68}, avc_pps());
    append_nal(second, {0x65}, avc_slice(true, 2, 0, 0, 0, 0));
    const picture_header h = parser.read_picture(second.data(), second.size());
    EXPECT_TRUE(h.found && h.random_access && h.sequence_header);
    // Cut anywhere, the unit is read only as far as it goes.
    for (std::size_t size = 0; size < second.size(); ++size) {
        avc_parser fresh;
        const bytes prefix(second.begin(), second.begin() + std::ptrdiff_t(size));
        fresh.read_picture(prefix.data(), prefix.size());
    }
}

TEST(AvcPictures, ReorderedStreamGetsTemporalOffsetsFromTheOrderCount) {
    picture_scan scan(picture_coding::avc);
    const std::vector<avc_picture> pictures = {{true, true, 2, 0, 0, 0},
                                               {false, true, 0, 1, 6, 0},
                                               {false, false, 1, 2, 2, 0},
                                               {false, false, 1, 2, 4, 0},
                                               {false, true, 0, 2, 12, 0}};
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        const avc_picture& p = pictures[k];
        bytes unit;
        if (k == 0) {
            append_nal(unit, {0x67}, avc_sps(0));
            append_nal(unit, {0x68}, avc_pps());
        }
        append_nal(unit, {uint8_t((p.reference ? 0x60 : 0) | (p.idr ? 5 : 1))},
                   avc_slice(p.idr, p.slice_type, p.frame_num, 0, p.lsb, 0));
        scan.order().add(100 * k, scan.read(unit.data(), unit.size()));
        // The P picture settles the B pictures stored before it, not itself.
        if (k == 4) {
            EXPECT_EQ(scan.order().waiting(), 1u);
        }
    }
    expect_entries(settle_all(scan.order()),
                   {{0, 0, 0xc4}, {1, -1, 0x26}, {1, -2, 0x33}, {-2, -3, 0x33}, {0, -4, 0x26}});
}

// ---- HEVC ---------------------------------------------------------------------------------------------------------

bytes hevc_sps() {
    bit_writer w;
    w.put(0, 4);   // sps_video_parameter_set_id
    w.put(0, 3);   // sps_max_sub_layers_minus1
    w.put(1, 1);   // temporal_id_nesting
    w.put(0, 96);  // profile_tier_level
    w.ue(0);       // sps_seq_parameter_set_id
    w.ue(1);       // chroma_format_idc
    w.ue(64);
    w.ue(64);
    w.put(0, 1);  // conformance_window_flag
    w.ue(0);
    w.ue(0);
    w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4: 256
    return w.finish();
}

bytes hevc_pps() {
    bit_writer w;
    w.ue(0);
    w.ue(0);
    w.put(0, 1);  // dependent_slice_segments_enabled_flag
    w.put(0, 1);  // output_flag_present_flag
    w.put(0, 3);  // num_extra_slice_header_bits
    return w.finish();
}

bytes hevc_slice(bool irap, bool idr, uint32_t slice_type, uint32_t lsb) {
    bit_writer w;
    w.put(1, 1);  // first_slice_segment_in_pic_flag
    if (irap) w.put(0, 1);
    w.ue(0);  // slice_pic_parameter_set_id
    w.ue(slice_type);
    if (!idr) w.put(lsb, 8);
    w.put(0xa5, 8);
    return w.finish();
}

TEST(HevcPictures, RandomAccessPointsAndOrderCount) {
    struct unit {
        uint8_t nal_type;
        uint32_t slice_type;  // 0 B, 1 P, 2 I
        uint32_t lsb;
    };
    // IDR, TRAIL_R P 4, TRAIL_N B 2, CRA (I, a random access point) 8, RASL B
    // 6, then TRAIL_R P 130, 200 and 20 (the 8-bit lsb wraps).
    const unit stream[] = {{19, 2, 0}, {1, 1, 4},   {0, 0, 2},   {21, 2, 8},
                           {8, 0, 6},  {1, 1, 130}, {1, 1, 200}, {1, 1, 20}};
    hevc_parser parser;
    std::vector<int64_t> orders;
    std::vector<bool> random_access;
    for (std::size_t k = 0; k < std::size(stream); ++k) {
        bytes v;
        if (k == 0) {
            append_nal(v, {0x42, 0x01}, hevc_sps());
            append_nal(v, {0x44, 0x01}, hevc_pps());
        }
        const bool irap = stream[k].nal_type >= 16 && stream[k].nal_type <= 23;
        append_nal(v, {uint8_t(stream[k].nal_type << 1), 0x01},
                   hevc_slice(irap, stream[k].nal_type == 19, stream[k].slice_type, stream[k].lsb));
        const picture_header h = parser.read_picture(v.data(), v.size());
        ASSERT_TRUE(h.found) << k;
        orders.push_back(h.order);
        random_access.push_back(h.random_access);
    }
    EXPECT_EQ(orders, (std::vector<int64_t>{0, 4, 2, 8, 6, 130, 200, 276}));
    EXPECT_EQ(random_access, (std::vector<bool>{true, false, false, true, false, false, false, false}));
}

}  // namespace
}  // namespace mxf
