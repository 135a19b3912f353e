// Index tables as some writers lay them out, opened through mxfDemuxOpen:
// every unit of every stream must be indexed at the place its essence lies.
//
// - GStreamer indexes a variable-size body with a Delta Entry Array of 0
//   entries: the Stream Offsets give the content packages (their picture
//   element), nothing gives the sound element that follows a picture of
//   changing size.
// - ffmpeg's OP-Atom writer labels its essence frame-wrapped but writes one
//   element holding every unit, counting the Stream Offsets from the
//   element's value; for PCM its segment counts sample frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "index/opened_indexes.h"
#include "library_fixture.h"
#include "streams/mxf_file_builder.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;

// The file offset of the n-th occurrence of `key` in the file.
uint64_t key_offset(const bytes& file, const ul& key, std::size_t n = 0) {
    auto at = file.begin();
    for (std::size_t i = 0;; ++i) {
        at = std::search(at, file.end(), key.begin(), key.end());
        if (at == file.end()) {
            ADD_FAILURE() << "no key " << hex_string(bytes(key.begin(), key.end())) << " #" << n;
            return 0;
        }
        if (i == n) return uint64_t(at - file.begin());
        ++at;
    }
}

// Opens the bytes; no error and no warning is expected.
std::vector<stream_units> open_and_read(const bytes& data) {
    temp_file file;
    file.write(data);
    library_fixture fx;
    if (mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()) != 0) {
        ADD_FAILURE() << "open failed: " << fx.messages.all();
        return {};
    }
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
    EXPECT_TRUE(fx.messages.warnings.empty()) << fx.messages.all();
    return opened_indexes(&fx.inst());
}

// ---- GStreamer: a variable-size index without delta entries ----------------------------------

constexpr uint32_t gst_packages = 6;
constexpr std::size_t sound_value_size = 16;

// Picture k has 20 + 12 k bytes: the sound element moves in each content package.
std::size_t picture_value_size(uint32_t k) { return 20 + 12 * k; }
// Key, one-byte length and value.
uint64_t triplet(std::size_t value_size) { return 16 + 1 + value_size; }

constexpr uint8_t gst_flags[gst_packages] = {0x80, 0x22, 0x22, 0x80, 0x22, 0x22};

bytes gstreamer_file(bool random_index_pack) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.random_index_pack = random_index_pack;
    fb::set_clip_durations(layout, gst_packages);
    layout.containers[0].index_sid = 1;
    layout.content_packages = 0;

    index_table_segment segment;
    segment.index_duration = gst_packages;
    segment.delta_count = 0;  // a Delta Entry Array of no entries
    uint64_t stream_offset = 0;
    for (uint32_t k = 0; k < gst_packages; ++k) {
        segment.index_entries.push_back({0, 0, gst_flags[k], stream_offset, {}, {}});
        stream_offset += triplet(picture_value_size(k)) + triplet(sound_value_size);
    }
    layout.essence.push_back({keys::index_segment, segment.value()});
    for (uint32_t k = 0; k < gst_packages; ++k) {
        layout.essence.push_back({fb::element_key(fb::mpeg_picture_track_number), bytes(picture_value_size(k), 0x11)});
        layout.essence.push_back({fb::element_key(fb::wave_track_number), bytes(sound_value_size, 0x22)});
    }
    return fb::build(layout);
}

TEST(WriterLayoutsOpen, ElementsAfterTheFirstOfAVariableSizeBodyWithoutDeltaEntriesAreScanned) {
    for (bool random_index_pack : {true, false}) {
        SCOPED_TRACE(random_index_pack ? "with a random index pack" : "without a random index pack");
        const bytes data = gstreamer_file(random_index_pack);
        const std::vector<stream_units> streams = open_and_read(data);
        ASSERT_EQ(streams.size(), 2u);
        std::vector<unit> pictures, sounds;
        for (uint32_t k = 0; k < gst_packages; ++k) {
            // The pictures take their flags from the segment, the sound units
            // are what scanning finds: each at its own key.
            pictures.push_back(
                {key_offset(data, fb::element_key(fb::mpeg_picture_track_number), k), 0, 0, gst_flags[k]});
            sounds.push_back({key_offset(data, fb::element_key(fb::wave_track_number), k), 0, 0, 0});
        }
        for (const stream_units& s : streams) EXPECT_EQ(s.units, s.picture ? pictures : sounds);
        EXPECT_NE(streams[0].picture, streams[1].picture);
    }
}

// ---- ffmpeg's OP-Atom: one element holding every unit ------------------------------------

// An OP-Atom file of one track whose essence is `element` (one element of
// the track's number), after an index table segment.
fb::file_layout op_atom_of(fb::track_kind kind, uint32_t track_number, fb::descriptor descriptor, rational edit_rate,
                           int64_t duration, const index_table_segment& segment, const bytes& element) {
    fb::file_layout layout;
    layout.operational_pattern = labels::op_atom;
    layout.essence_containers = {descriptor.essence_container};
    fb::package material{true, {}, std::nullopt};
    material.tracks.push_back(fb::timecode_track(1, 0));
    fb::track played = fb::essence_track(kind, 2, 0, {{duration, 0, 1, 1}});
    played.edit_rate = edit_rate;
    material.tracks.push_back(played);
    fb::package file{false, {}, std::move(descriptor)};
    fb::track stored = fb::essence_track(kind, 1, track_number, {{duration}});
    stored.edit_rate = edit_rate;
    file.tracks.push_back(stored);
    layout.packages = {material, file};
    layout.containers = {{1, 1, 1}};
    layout.content_packages = 0;
    layout.essence.push_back({keys::index_segment, segment.value()});
    layout.essence.push_back({fb::element_key(track_number), element});
    return layout;
}

TEST(WriterLayoutsOpen, UnitsOfOneElementHoldingThemAllLieInItsValue) {
    constexpr uint32_t frames = 5;
    constexpr uint32_t frame_size = 200;
    // Frames of changing size for the variable-size index.
    const std::vector<uint64_t> stream_offsets = {0, 150, 370, 520, 790};
    struct row {
        const char* name;
        bool variable;
    };
    for (const row& r : {row{"constant size", false}, row{"variable size", true}}) {
        SCOPED_TRACE(r.name);
        index_table_segment segment;
        segment.delta_entries = {{0, 0, 0}};
        uint64_t element_size = 0;
        if (r.variable) {
            segment.index_duration = frames;
            for (uint64_t offset : stream_offsets) segment.index_entries.push_back({0, 0, 0x80, offset, {}, {}});
            element_size = 1000;
        } else {
            segment.edit_unit_byte_count = frame_size;
            element_size = frames * frame_size;
        }
        const bytes data = fb::build(op_atom_of(fb::track_kind::picture, fb::mpeg_picture_track_number,
                                                fb::picture(labels::mpeg_es_frame, 1), {25, 1}, frames, segment,
                                                bytes(element_size, 0x33)));
        const std::vector<stream_units> streams = open_and_read(data);
        ASSERT_EQ(streams.size(), 1u);

        // Key and a three-byte length before the value.
        const uint64_t value = key_offset(data, fb::element_key(fb::mpeg_picture_track_number)) + 16 + 3;
        std::vector<unit> expected;
        for (uint32_t k = 0; k < frames; ++k) {
            expected.push_back(
                {value + (r.variable ? stream_offsets[k] : k * frame_size), 0, 0, uint8_t(r.variable ? 0x80 : 0)});
        }
        EXPECT_EQ(streams[0].units, expected);
    }
}

TEST(WriterLayoutsOpen, SoundIndexedInSampleFramesGetsTheUnitsOfItsCadence) {
    // Two bytes a sample frame; the segment counts sample frames at 48 kHz.
    constexpr uint32_t samples = 3 * 1920 + 500;
    fb::descriptor sound = fb::sound(labels::bwf_frame, 1);
    sound.channel_count = 1;
    sound.quantization_bits = 16;
    index_table_segment segment;
    segment.index_edit_rate = {48000, 1};
    segment.edit_unit_byte_count = 2;
    segment.delta_entries = {{0, 0, 0}};
    const bytes data = fb::build(op_atom_of(fb::track_kind::sound, fb::wave_track_number, sound, {48000, 1}, samples,
                                            segment, bytes(2 * samples, 0x44)));
    const std::vector<stream_units> streams = open_and_read(data);
    ASSERT_EQ(streams.size(), 1u);

    // 1920 samples a unit at the timecode's 25 frames a second, the last
    // unit cut short.
    const uint64_t value = key_offset(data, fb::element_key(fb::wave_track_number)) + 16 + 3;
    std::vector<unit> expected;
    for (uint64_t k = 0; k < 4; ++k) expected.push_back({value + k * 1920 * 2, 0, 0, 0});
    EXPECT_EQ(streams[0].units, expected);
    EXPECT_EQ(streams[0].indexed_unit_count, 4);
}

}  // namespace
}  // namespace mxf::test
