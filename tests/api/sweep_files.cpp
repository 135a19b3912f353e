#include "api/sweep_files.h"

#include <filesystem>

#include "streams/mxf_file_builder.h"

namespace mxf::test::sweep_files {

namespace {

namespace fb = file_builder;

constexpr uint32_t content_packages = 6;  // of the small fixtures
constexpr std::size_t element_value_size = 16;
// Key, one-byte length and value.
constexpr uint64_t element_size = 16 + 1 + element_value_size;

// Picture and sound interleaved in the header partition's body, indexed by
// one segment (a delta entry per element, an index entry per content
// package) in front of the essence.
bytes indexed_op1a(uint32_t packages) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, packages);
    layout.containers[0].index_sid = 1;
    layout.content_packages = 0;
    index_table_segment segment;
    segment.index_duration = packages;
    segment.delta_entries = {{0, 0, 0}, {0, 0, uint32_t(element_size)}};
    for (uint32_t k = 0; k < packages; ++k) {
        const bool key_frame = k % 3 == 0;
        segment.index_entries.push_back(
            {0, int8_t(key_frame ? 0 : -int(k % 3)), uint8_t(key_frame ? 0xc0 : 0x22), k * 2 * element_size, {}, {}});
    }
    layout.essence.push_back({keys::index_segment, segment.value()});
    for (uint32_t k = 0; k < packages; ++k) {
        layout.essence.push_back({fb::element_key(fb::mpeg_picture_track_number), bytes(element_value_size, 0x11)});
        layout.essence.push_back({fb::element_key(fb::wave_track_number), bytes(element_value_size, 0x22)});
    }
    return fb::build(layout);
}

bytes scanned_op1a() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, content_packages);
    return fb::build(layout);
}

// Three units of 1920 samples, two channels of 24 bits, in one element.
bytes clip_wrapped_sound() {
    fb::file_layout layout = fb::op1a_sound_only(labels::bwf_clip);
    layout.packages[1].tracks[0].track_number = fb::wave_clip_track_number;
    fb::set_clip_durations(layout, 3);
    layout.content_packages = 1;
    layout.element_size = 3 * 1920 * 6;
    return fb::build(layout);
}

bytes op_atom_picture() { return fb::build(fb::op_atom(fb::picture(labels::mpeg_es_frame, 1))); }

}  // namespace

std::vector<fixture> fixtures() {
    return {
        {"op1a_indexed", indexed_op1a(content_packages)},
        // Enough units for the open to leave the entries to the first parser.
        {"op1a_indexed_long", indexed_op1a(1100)},
        {"op1a_scanned", scanned_op1a()},
        {"op1a_clip_wrapped", clip_wrapped_sound()},
        {"op_atom", op_atom_picture()},
    };
}

std::vector<std::string> corpus_files() {
    const std::filesystem::path root(VX_CORPUS_DIR);
    // OP-Atom JPEG 2000, OP1a sound and picture of one unit each, OP-Atom
    // PCM, OP1a MPEG-2 with MPEG audio (GStreamer) and AVC with PCM
    // (ffmpeg), and a file whose stream has no edit rate (refused).
    const char* const names[] = {
        "real/libdcp/dcp_test1__video.mxf",
        "real/regxmllib/audio2.mxf",
        "real/regxmllib/video2.mxf",
        "gen/opatom_s16_1ch_audio_2997.mxf",
        "gen/gst_mpeg2_576p25_mp2.mxf",
        "gen/op1a_h264main_576p25_s16_2ch.mxf",
        "real/exiftool/MXF.mxf",
    };
    std::vector<std::string> out;
    for (const char* name : names) {
        const std::filesystem::path path = root / name;
        if (std::filesystem::exists(path)) out.push_back(path.string());
    }
    return out;
}

}  // namespace mxf::test::sweep_files
