// Operational pattern labels and essence container labels of a partition pack (SMPTE ST 377-1 clause 7.1),
// reduced to a pattern code and to per-container flags.
#pragma once

#include <cstdint>

#include "klv/key_kind.h"
#include "klv/ul.h"

namespace mxf {

enum op_code : uint8_t {
    op_unknown = 0,
    op_atom = 1,
    op_1a = 2,
    op_1b = 3,
    op_1c = 4,
    op_2a = 5,
    op_2b = 6,
    op_2c = 7,
    op_3a = 8,
    op_3b = 9,
    op_3c = 10,
    op_private = 11
};

// Returns op_unknown for a label matching no known pattern. `needs_reposition` is set for every pattern except
// op_1a and op_private: only there do all streams share one interleaved body that a single reader walks in order;
// elsewhere each stream's essence may lie apart and is read from its own position.
op_code identify_operational_pattern(const mxf_ul& label, bool& needs_reposition);

// One flag per recognised essence container kind, and the number of labels recognised so far. Both only grow
// while the labels of a file are classified.
struct essence_container_flags {
    bool ec_mpeg_es_video_frame = false;
    bool ec_mpeg_es_video_clip = false;
    bool ec_mpeg_es_audio_frame = false;
    bool ec_mpeg_es_audio_clip = false;
    bool ec_d10 = false;
    bool ec_dv_iec_525_frame = false;
    bool ec_dv_iec_625_frame = false;
    bool ec_dv_iec_525_clip = false;
    bool ec_dv_iec_625_clip = false;
    bool ec_dv_iec_frame = false;
    bool ec_dv_iec_clip = false;
    bool ec_dv25_525_frame = false;
    bool ec_dv25_625_frame = false;
    bool ec_dv25_525_clip = false;
    bool ec_dv25_625_clip = false;
    bool ec_dv50_525_frame = false;
    bool ec_dv50_625_frame = false;
    bool ec_dv50_525_clip = false;
    bool ec_dv50_625_clip = false;
    bool ec_dv100_60_frame = false;
    bool ec_dv100_60_clip = false;
    bool ec_dv100_61_frame = false;
    bool ec_dv100_61_clip = false;
    bool ec_dv100_62_frame = false;
    bool ec_dv100_62_clip = false;
    bool ec_dv100_63_frame = false;
    bool ec_dv100_63_clip = false;
    bool ec_dv_frame = false;
    bool ec_dv_clip = false;
    bool ec_mapping_0f_frame = false;
    bool ec_mapping_0f_clip = false;
    bool ec_mapping_10_frame = false;
    bool ec_mapping_10_clip = false;
    bool ec_jpeg2000_frame = false;
    bool ec_jpeg2000_clip = false;
    bool ec_vc3_frame = false;
    bool ec_vc3_clip = false;
    bool ec_bwf_frame = false;
    bool ec_bwf_clip = false;
    bool ec_aes3_frame = false;
    bool ec_aes3_clip = false;
    bool ec_audio_0b = false;
    bool ec_mapping_21 = false;
    bool ec_mapping_21_03 = false;
    bool ec_mapping_0104 = false;
    bool ec_mpeg_es_61_07 = false;
    bool ec_mapping_0a03 = false;
    bool ec_mapping_1c = false;
    bool ec_private_1 = false;
    bool ec_private_2 = false;
    // A label of the labels registry that none of the above names; only
    // instances that open all essence count it.
    bool ec_other = false;
    // Among those, the encrypted generic container (SMPTE ST 429-6, 02 0b).
    bool ec_encrypted = false;

    uint32_t recognised_count = 0;
};

// Sets at most one flag and counts the label when it is recognised; other labels are ignored.
void classify_essence_container(essence_container_flags& flags, const mxf_ul& label);
// For a label classify_essence_container did not count: any label of the
// labels registry (06 0e 2b 34 04 01 01, any version) sets ec_other and is
// counted; other bytes (an essence element key, say) are not.
void classify_other_essence_container(essence_container_flags& flags, const mxf_ul& label);

// For instances that open all essence, the essence element keys outside the
// generic container's: the elements of Dolby's private registry (ISXD, SMPTE
// RDD 47, and Atmos data: 06 0e 2b 34 01 02 01 vv 0e 09 ...) and the encrypted triplets of SMPTE ST 429-6 (06 0e 2b 34
// 02 04 01 vv 0d 01 03 01 02 7e 01 00), whose last four bytes stand for the
// track number. key_unknown for any other key.
key_kind classify_other_essence_key(const mxf_ul& key);

}  // namespace mxf
