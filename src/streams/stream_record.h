// The per-stream state: one record per stream the header metadata yields,
// numbered from 0 in the order streams are appended to the instance's list.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory.h"
#include "essence/picture_scan.h"
#include "streams/index_records.h"
#include "klv/ul.h"
#include "metadata/local_set.h"
#include "vx_demux_mxf.h"

namespace mxf {

struct file_structure;
struct body_info;
struct package_record;

inline constexpr uint32_t decoder_info_capacity = 3072;

// One piece of a stream's essence, in play order.
struct essence_ref {
    uint32_t body_sid;
    uint64_t start_position;  // edit units
    uint64_t duration;        // edit units
    uint32_t track_number;
    package_record* package;
    uint32_t source_track_id;
    body_info* body;  // linked when streams are linked to bodies
};

struct stream_record {
    mxfdmux_stream_format_tt format;
    mxfdmux_audio_params audio_block;
    mxfdmux_video_params video_block;
    uint8_t decoder_info_buffer[decoder_info_capacity];
    mxfdmux_stream_info info;

    uint32_t essence_code;  // 1 to 60
    rational edit_rate;
    uint8_t clip_wrapped;
    uint64_t clip_start;
    uint64_t clip_length;
    uint32_t frame_size;
    uint32_t compression_id;
    uint32_t xdcam_proxy;
    int32_t proxy_field_rate;
    int32_t proxy_frame_duration;
    uint8_t wave_0b_audio;
    owned<record_list<essence_ref>> essence_refs;

    uint8_t is_video;
    uint8_t is_audio;
    uint8_t is_mpeg_audio;
    uint8_t is_anc;
    uint8_t is_vbi;
    // Data essence outside the library's tables (timed text, ISXD ...):
    // like ANC and VBI data it picks tracks of the data category.
    uint8_t is_other_data;

    int32_t audio_cadence[5];
    double samples_per_unit;
    uint8_t sample_rate_edit_rate;
    // Such a stream in a file without a frame rate, cut into units of 1/25 s
    // (open_all_essence): its last unit holds the samples that remain.
    uint8_t cut_into_units;
    int64_t duration_in_samples;
    // MPEG audio whose edit rate is its frame rate (sample rate / 1152, or
    // / 384 or / 576): the samples of one frame, else 0. Such a stream's
    // units are its frames, timed at the edit rate; duration_in_samples
    // holds its length.
    uint32_t mpeg_audio_frame_samples;
    int64_t unit_duration_27mhz;
    int64_t field_duration_27mhz;

    stream_index index;

    // Walk and scan state.
    uint8_t essence_found;
    uint32_t element_index;
    std::vector<uint64_t> element_offsets;
    uint32_t scan_state;
    // Long-GOP pictures indexed by scanning: the headers the open-time scan
    // read, for the elements of element_offsets from `pictures_from` on, and
    // the display order worked out over the units scanned so far.
    std::vector<picture_header> element_pictures;
    std::size_t pictures_from;
    std::unique_ptr<picture_scan> pictures;

    file_structure* file;
    uint8_t marked_for_scanning;
    // A parser reading this stream has met the footer partition (index
    // following while pushing).
    uint8_t footer_met;

    uint32_t decoder_info_size;
    const uint8_t* decoder_info;
    owned<mxfdmux_picture_descriptor> picture_descriptor;

    // The descriptor the stream was set up from (a descriptor_kind record of
    // the file's header metadata), for the stream's details.
    const void* descriptor;
    uint32_t descriptor_kind;
    const package_record* file_package;  // the package that holds the descriptor

    uint8_t colour_info_present;
    mxf_ul coding_equations;
    mxf_ul colour_primaries;
    mxf_ul transfer_characteristic;
};

}  // namespace mxf
