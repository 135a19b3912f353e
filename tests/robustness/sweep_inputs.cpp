#include "robustness/sweep_inputs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "conformance/corpus_support.h"
#include "robustness/klv_layout.h"
#include "streams/mxf_file_builder.h"

namespace mxf::test::robustness {

namespace fb = file_builder;

namespace {

bytes read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Fixtures ------------------------------------------------------------------------------

constexpr uint32_t packages = 12;
constexpr uint32_t gop_size = 4;
// A picture larger than the push chunk limit, so that it arrives in pieces.
constexpr std::size_t picture_size = 4500;
constexpr std::size_t sound_size = 960;

// An MPEG-2 sequence header, its extension, a GOP header and a picture
// start code: what the probe at open and the seek's configuration check
// look for at the start of a picture.
const bytes mpeg2_unit_start = hex_bytes(
    "00 00 01 b3 2d 02 40 33 ff ff e0 18 00 00 01 b5 14 8a 00 01 00 00 00 00 01 b8 00 08 00 40 00 00 01 00 00 0f "
    "ff f8");

bytes picture_unit() {
    bytes unit(picture_size, 0x11);
    std::copy(mpeg2_unit_start.begin(), mpeg2_unit_start.end(), unit.begin());
    return unit;
}

uint64_t triplet_size(std::size_t value_size) { return 16 + ber_bytes(value_size).size() + value_size; }

void set_durations(fb::file_layout& layout, int64_t units) { fb::set_clip_durations(layout, units); }

// OP1a picture and sound in content packages, in GOPs of an I picture and
// three P pictures, indexed by a segment before the essence (or, without
// it, by scanning).
bytes op1a_interleaved(bool with_index) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    set_durations(layout, packages);
    layout.content_packages = 0;
    if (with_index) {
        layout.containers[0].index_sid = 1;
        index_table_segment segment;
        segment.index_duration = packages;
        segment.delta_entries = {{0, 0, 0}, {0, 0, uint32_t(triplet_size(picture_size))}};
        const uint64_t package_size = triplet_size(picture_size) + triplet_size(sound_size);
        for (uint32_t k = 0; k < packages; ++k) {
            const uint32_t in_gop = k % gop_size;
            segment.index_entries.push_back(
                {0, int8_t(-int(in_gop)), uint8_t(in_gop == 0 ? 0xc0 : 0x22), k * package_size, {}, {}});
        }
        layout.essence.push_back({keys::index_segment, segment.value()});
    }
    for (uint32_t k = 0; k < packages; ++k) {
        layout.essence.push_back({fb::element_key(fb::mpeg_picture_track_number), picture_unit()});
        layout.essence.push_back({fb::element_key(fb::wave_track_number), bytes(sound_size, uint8_t(k))});
    }
    return fb::build(layout);
}

// One clip-wrapped wave element of three units of 1920 samples (2 channels
// of 24 bits).
bytes op1a_clip_wrapped() {
    fb::file_layout layout = fb::op1a_sound_only(labels::bwf_clip);
    set_durations(layout, 3);
    layout.packages[1].tracks[0].track_number = fb::wave_clip_track_number;
    layout.content_packages = 1;
    layout.element_size = 3 * 1920 * 6;
    return fb::build(layout);
}

bytes op_atom_pictures() {
    fb::file_layout layout = fb::op_atom(fb::picture(labels::mpeg_es_frame, 1));
    set_durations(layout, packages);
    layout.content_packages = 0;
    for (uint32_t k = 0; k < packages; ++k)
        layout.essence.push_back({fb::element_key(fb::mpeg_picture_track_number), picture_unit()});
    return fb::build(layout);
}

// OP2a lets each stream's essence lie apart: attached together, the sound
// stream goes to a child parser.
bytes op2a_child_parser() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.operational_pattern = labels::op_2a;
    set_durations(layout, packages);
    layout.content_packages = 0;
    for (uint32_t k = 0; k < packages; ++k) {
        layout.essence.push_back({fb::element_key(fb::mpeg_picture_track_number), picture_unit()});
        layout.essence.push_back({fb::element_key(fb::wave_track_number), bytes(sound_size, uint8_t(k))});
    }
    return fb::build(layout);
}

// ---- Files from elsewhere ------------------------------------------------------------------

// The sample that ships with the project: ffmpeg's OP1a of MPEG-2 long GOP
// and 16-bit PCM (samples/make_sample.sh).
bytes shipped_sample() {
    return read_whole(std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "samples" /
                      "sample.mxf");
}

}  // namespace

bytes corpus_file(const std::string& path) { return read_whole(corpus::root() / path); }

const std::vector<sweep_input>& sweep_inputs() {
    static const std::vector<sweep_input> inputs = {
        {"op1a_indexed", [] { return op1a_interleaved(true); }, 400},
        {"op1a_scanned", [] { return op1a_interleaved(false); }, 300},
        {"op1a_clip_wrapped", op1a_clip_wrapped, 300},
        {"op_atom", op_atom_pictures, 300},
        {"op2a_child_parser", op2a_child_parser, 300},
        {"sample_mpeg2_long_gop_pcm", shipped_sample, 250},
        // D-10 with AES3 sound (bmx).
        {"corpus_d10", [] { return corpus_file("real/bmx/sample.mxf"); }, 150},
        // DV25 in an OP-Atom file (ffmpeg).
        {"corpus_dv_op_atom", [] { return corpus_file("gen/opatom_dv25_576i25_video.mxf"); }, 20},
        // AVC with PCM (ffmpeg).
        {"corpus_avc", [] { return corpus_file("gen/op1a_h264main_576p25_s16_2ch.mxf"); }, 80},
        // JPEG 2000 in a DCP's OP-Atom picture file.
        {"corpus_jpeg2000", [] { return corpus_file("real/libdcp/video.mxf"); }, 300},
        // OP-Atom sound in one element (ffmpeg).
        {"corpus_op_atom_sound", [] { return corpus_file("gen/opatom_s16_1ch_audio_2997.mxf"); }, 150},
        // IMF clip-wrapped audio.
        {"corpus_imf_clip_audio", [] { return corpus_file("real/photon/TearsOfSteel_4k_Test_Master_Audio_002.mxf"); },
         150},
    };
    return inputs;
}

}  // namespace mxf::test::robustness
