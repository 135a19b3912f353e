// Arithmetic on values from a file never overflows. Every numeric field of
// the packs, sets and index table segments the sweep fixtures write is set,
// one occurrence at a time, to the extreme values of its width (0, 1, all
// ones, the sign bit alone, the largest signed value, and for 64-bit fields
// UINT32_MAX), and the file goes through the public API: open, every
// information export, each stream attached and detached, close. Each case
// must end with one of the open's results; the sanitizer build stops at any
// undefined behaviour on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "api/sweep_files.h"
#include "api_sequence.h"
#include "library_fixture.h"
#include "mxf_writer.h"
#include "streams/mxf_file_builder.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;

// ---- Where the fields lie in a file -------------------------------------------------

// A top-level triplet of the file: its key and where its value lies.
struct triplet {
    ul key;
    std::size_t value;
    std::size_t length;
};

std::vector<triplet> top_level_triplets(const bytes& file) {
    std::vector<triplet> out;
    std::size_t at = 0;
    while (at + 17 <= file.size()) {
        triplet t{};
        std::copy(file.begin() + long(at), file.begin() + long(at) + 16, t.key.begin());
        std::size_t p = at + 16;
        uint64_t length = file[p++];
        if (length & 0x80) {
            const std::size_t n = length & 0x7f;
            if (n > 8 || p + n > file.size()) break;
            length = 0;
            for (std::size_t i = 0; i < n; ++i) length = length << 8 | file[p++];
        }
        if (length > file.size() - p) break;
        t.value = p;
        t.length = std::size_t(length);
        out.push_back(t);
        at = p + t.length;
    }
    return out;
}

// The value of the first item with `tag` of the local set in `t`.
std::optional<triplet> local_item(const bytes& file, const triplet& t, uint16_t tag) {
    std::size_t at = t.value;
    const std::size_t end = t.value + t.length;
    while (at + 4 <= end) {
        const uint16_t item_tag = uint16_t(file[at] << 8 | file[at + 1]);
        const std::size_t length = std::size_t(file[at + 2] << 8 | file[at + 3]);
        if (at + 4 + length > end) break;
        if (item_tag == tag) return triplet{t.key, at + 4, length};
        at += 4 + length;
    }
    return std::nullopt;
}

// ---- The fields -----------------------------------------------------------------------

enum class holder {
    partition_pack,
    primer_pack,
    random_index_pack,
    preface,
    content_storage,
    essence_container_data,
    package,  // material and source
    timeline_track,
    sequence,
    source_clip,
    timecode_component,
    multiple_descriptor,
    picture_descriptor,
    sound_descriptor,
    index_segment,
};

bool holds(holder h, const ul& key) {
    const auto prefix_is = [&](const ul& of, std::size_t n) {
        return std::equal(of.begin(), of.begin() + long(n), key.begin());
    };
    const auto one_of = [&](std::initializer_list<ul> keys) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    switch (h) {
    case holder::partition_pack:
        return prefix_is(keys::header_partition, 13) && key[13] >= 0x02 && key[13] <= 0x04;
    case holder::primer_pack:
        return key == keys::primer_pack;
    case holder::random_index_pack:
        return key == keys::random_index_pack;
    case holder::preface:
        return key == keys::preface;
    case holder::content_storage:
        return key == keys::content_storage;
    case holder::essence_container_data:
        return key == keys::essence_container_data;
    case holder::package:
        return one_of({keys::material_package, keys::source_package});
    case holder::timeline_track:
        return key == keys::timeline_track;
    case holder::sequence:
        return key == keys::sequence;
    case holder::source_clip:
        return key == keys::source_clip;
    case holder::timecode_component:
        return key == keys::timecode_component;
    case holder::multiple_descriptor:
        return key == keys::multiple_descriptor;
    case holder::picture_descriptor:
        return one_of({keys::mpeg_video_descriptor, keys::cdci_descriptor, keys::rgba_descriptor,
                       keys::generic_picture_descriptor});
    case holder::sound_descriptor:
        return one_of({keys::wave_descriptor, keys::aes3_descriptor, keys::generic_sound_descriptor});
    case holder::index_segment:
        return key == keys::index_segment;
    }
    return false;
}

// A numeric field: in the value of a pack (tag 0) or of a local set's item,
// `offset` bytes in; `from_end` counts the offset back from the value's end.
struct field {
    const char* name;
    holder in;
    uint16_t tag;
    std::size_t offset;
    unsigned width;
    bool from_end = false;
};

// Batches and arrays begin with a 4-byte count and a 4-byte element size.
constexpr std::size_t batch_count_at = 0;
constexpr std::size_t batch_size_at = 4;
constexpr std::size_t first_element_at = 8;

const field fields[] = {
    // Partition packs (SMPTE ST 377-1 clause 7.1).
    {"MajorVersion", holder::partition_pack, 0, 0, 2},
    {"MinorVersion", holder::partition_pack, 0, 2, 2},
    {"KAGSize", holder::partition_pack, 0, 4, 4},
    {"ThisPartition", holder::partition_pack, 0, 8, 8},
    {"PreviousPartition", holder::partition_pack, 0, 16, 8},
    {"FooterPartition", holder::partition_pack, 0, 24, 8},
    {"HeaderByteCount", holder::partition_pack, 0, 32, 8},
    {"IndexByteCount", holder::partition_pack, 0, 40, 8},
    {"IndexSID", holder::partition_pack, 0, 48, 4},
    {"BodyOffset", holder::partition_pack, 0, 52, 8},
    {"BodySID", holder::partition_pack, 0, 60, 4},
    {"EssenceContainers count", holder::partition_pack, 0, 80 + batch_count_at, 4},
    {"EssenceContainers size", holder::partition_pack, 0, 80 + batch_size_at, 4},
    {"Primer count", holder::primer_pack, 0, batch_count_at, 4},
    {"Primer entry size", holder::primer_pack, 0, batch_size_at, 4},
    {"RIP BodySID", holder::random_index_pack, 0, 0, 4},
    {"RIP ByteOffset", holder::random_index_pack, 0, 4, 8},
    {"RIP last ByteOffset", holder::random_index_pack, 0, 12, 8, true},
    {"RIP overall length", holder::random_index_pack, 0, 4, 4, true},
    // Header metadata.
    {"Preface Version", holder::preface, 0x3b05, 0, 2},
    {"Preface LastModifiedDate", holder::preface, 0x3b02, 0, 8},
    {"Identifications count", holder::preface, 0x3b06, batch_count_at, 4},
    {"EssenceContainers count", holder::preface, 0x3b0a, batch_count_at, 4},
    {"Packages count", holder::content_storage, 0x1901, batch_count_at, 4},
    {"Packages size", holder::content_storage, 0x1901, batch_size_at, 4},
    {"EssenceContainerData count", holder::content_storage, 0x1902, batch_count_at, 4},
    {"ECD IndexSID", holder::essence_container_data, 0x3f06, 0, 4},
    {"ECD BodySID", holder::essence_container_data, 0x3f07, 0, 4},
    {"Tracks count", holder::package, 0x4403, batch_count_at, 4},
    {"Tracks size", holder::package, 0x4403, batch_size_at, 4},
    {"TrackID", holder::timeline_track, 0x4801, 0, 4},
    {"TrackNumber", holder::timeline_track, 0x4804, 0, 4},
    {"EditRate numerator", holder::timeline_track, 0x4b01, 0, 4},
    {"EditRate denominator", holder::timeline_track, 0x4b01, 4, 4},
    {"Origin", holder::timeline_track, 0x4b02, 0, 8},
    {"Sequence Duration", holder::sequence, 0x0202, 0, 8},
    {"StructuralComponents count", holder::sequence, 0x1001, batch_count_at, 4},
    {"StructuralComponents size", holder::sequence, 0x1001, batch_size_at, 4},
    {"StartPosition", holder::source_clip, 0x1201, 0, 8},
    {"Source clip Duration", holder::source_clip, 0x0202, 0, 8},
    {"SourceTrackID", holder::source_clip, 0x1102, 0, 4},
    {"Timecode Duration", holder::timecode_component, 0x0202, 0, 8},
    {"RoundedTimecodeBase", holder::timecode_component, 0x1502, 0, 2},
    {"StartTimecode", holder::timecode_component, 0x1501, 0, 8},
    {"DropFrame", holder::timecode_component, 0x1503, 0, 1},
    {"Multiple SampleRate numerator", holder::multiple_descriptor, 0x3001, 0, 4},
    {"Multiple SampleRate denominator", holder::multiple_descriptor, 0x3001, 4, 4},
    {"SubDescriptorUIDs count", holder::multiple_descriptor, 0x3f01, batch_count_at, 4},
    {"Picture LinkedTrackID", holder::picture_descriptor, 0x3006, 0, 4},
    {"Picture SampleRate numerator", holder::picture_descriptor, 0x3001, 0, 4},
    {"Picture SampleRate denominator", holder::picture_descriptor, 0x3001, 4, 4},
    {"FrameLayout", holder::picture_descriptor, 0x320c, 0, 1},
    {"StoredWidth", holder::picture_descriptor, 0x3203, 0, 4},
    {"StoredHeight", holder::picture_descriptor, 0x3202, 0, 4},
    {"Sound LinkedTrackID", holder::sound_descriptor, 0x3006, 0, 4},
    {"Sound SampleRate numerator", holder::sound_descriptor, 0x3001, 0, 4},
    {"Sound SampleRate denominator", holder::sound_descriptor, 0x3001, 4, 4},
    {"AudioSamplingRate numerator", holder::sound_descriptor, 0x3d03, 0, 4},
    {"AudioSamplingRate denominator", holder::sound_descriptor, 0x3d03, 4, 4},
    {"ChannelCount", holder::sound_descriptor, 0x3d07, 0, 4},
    {"QuantizationBits", holder::sound_descriptor, 0x3d01, 0, 4},
    {"BlockAlign", holder::sound_descriptor, 0x3d0a, 0, 2},
    {"AvgBps", holder::sound_descriptor, 0x3d09, 0, 4},
    // Index table segments (clause 11.2).
    {"IndexEditRate numerator", holder::index_segment, 0x3f0b, 0, 4},
    {"IndexEditRate denominator", holder::index_segment, 0x3f0b, 4, 4},
    {"IndexStartPosition", holder::index_segment, 0x3f0c, 0, 8},
    {"IndexDuration", holder::index_segment, 0x3f0d, 0, 8},
    {"EditUnitByteCount", holder::index_segment, 0x3f05, 0, 4},
    {"Segment IndexSID", holder::index_segment, 0x3f06, 0, 4},
    {"Segment BodySID", holder::index_segment, 0x3f07, 0, 4},
    {"SliceCount", holder::index_segment, 0x3f08, 0, 1},
    {"PosTableCount", holder::index_segment, 0x3f0e, 0, 1},
    {"Delta entry count", holder::index_segment, 0x3f09, batch_count_at, 4},
    {"Delta entry size", holder::index_segment, 0x3f09, batch_size_at, 4},
    {"PosTableIndex", holder::index_segment, 0x3f09, first_element_at, 1},
    {"Slice", holder::index_segment, 0x3f09, first_element_at + 1, 1},
    {"ElementDelta", holder::index_segment, 0x3f09, first_element_at + 2, 4},
    {"Last ElementDelta", holder::index_segment, 0x3f09, 4, 4, true},
    {"Index entry count", holder::index_segment, 0x3f0a, batch_count_at, 4},
    {"Index entry size", holder::index_segment, 0x3f0a, batch_size_at, 4},
    {"TemporalOffset", holder::index_segment, 0x3f0a, first_element_at, 1},
    {"KeyFrameOffset", holder::index_segment, 0x3f0a, first_element_at + 1, 1},
    {"Flags", holder::index_segment, 0x3f0a, first_element_at + 2, 1},
    {"StreamOffset", holder::index_segment, 0x3f0a, first_element_at + 3, 8},
    {"Last StreamOffset", holder::index_segment, 0x3f0a, 8, 8, true},
};

// The extremes of a field's width, big-endian.
std::vector<uint64_t> extremes(unsigned width) {
    const uint64_t all_ones = width == 8 ? UINT64_MAX : (uint64_t(1) << (8 * width)) - 1;
    const uint64_t sign_bit = uint64_t(1) << (8 * width - 1);
    std::vector<uint64_t> values = {0, 1, all_ones, sign_bit, sign_bit - 1};
    if (width == 8) values.push_back(UINT32_MAX);
    return values;
}

void put(bytes& file, std::size_t at, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) file[at + i] = uint8_t(value >> (8 * (width - 1 - i)));
}

// Where the field lies in each of its occurrences in the file.
std::vector<std::size_t> places(const bytes& file, const field& f) {
    std::vector<std::size_t> out;
    for (const triplet& t : top_level_triplets(file)) {
        if (!holds(f.in, t.key)) continue;
        std::optional<triplet> value = f.tag == 0 ? std::optional<triplet>(t) : local_item(file, t, f.tag);
        if (!value || value->length < f.offset + f.width) continue;
        out.push_back(f.from_end ? value->value + value->length - f.offset : value->value + f.offset);
    }
    return out;
}

std::string hex_of(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

struct sweep_count {
    unsigned long cases = 0;
    std::vector<bool> found = std::vector<bool>(std::size(fields));
};

void sweep_fixture(const sweep_files::fixture& fixture, sweep_count& count) {
    for (std::size_t row = 0; row < std::size(fields); ++row) {
        const field& f = fields[row];
        const std::vector<std::size_t> at = places(fixture.data, f);
        if (!at.empty()) count.found[row] = true;
        for (std::size_t occurrence = 0; occurrence < at.size(); ++occurrence) {
            for (uint64_t value : extremes(f.width)) {
                bytes file = fixture.data;
                put(file, at[occurrence], value, f.width);
                SCOPED_TRACE(std::string(fixture.name) + ": " + f.name + " #" + std::to_string(occurrence) + " = " +
                             hex_of(value));
                for (const mxfdmux_settings& settings : {mxfdmux_settings{}, api_sequence::growing_file_settings()}) {
                    const api_sequence::outcome out = api_sequence::run(file.data(), file.size(), nullptr, settings);
                    EXPECT_TRUE(out.open_result >= 0 && out.open_result <= 2) << out.open_result;
                    EXPECT_TRUE(out.open_result == 0 || out.stream_count == 0);
                }
                ++count.cases;
            }
        }
    }
}

TEST(ArithmeticSweep, ExtremeValuesInEveryNumericFieldOfTheFixtures) {
    sweep_count count;
    for (const sweep_files::fixture& fixture : sweep_files::fixtures()) sweep_fixture(fixture, count);
    // Every row names a field some fixture writes.
    for (std::size_t row = 0; row < std::size(fields); ++row) {
        EXPECT_TRUE(count.found[row]) << fields[row].name << " is in no fixture";
    }
    ::testing::Test::RecordProperty("cases", int(count.cases));
}

// ---- Findings -------------------------------------------------------------------------

// The origin offset of a stream is its track's Origin less its first source
// clip's StartPosition, when the clip starts at or before the origin. A
// StartPosition of INT64_MIN (a single damaged byte) made that difference
// overflow; a difference beyond the signed 64-bit range now leaves the
// offset unset, as for a clip that starts after its origin, and the file
// opens as usual.
TEST(ArithmeticFindings, OriginOffsetOfExtremeOriginsAndStartPositions) {
    struct row {
        int64_t origin;
        int64_t start_position;
        uint64_t origin_offset;
    };
    const row rows[] = {
        {0, 0, 0},
        {5, 2, 3},
        {2, 5, 0},  // starts after the origin
        {INT64_MAX, 0, uint64_t(INT64_MAX)},
        {-1, INT64_MIN, uint64_t(INT64_MAX)},
        {0, INT64_MIN, 0},
        {INT64_MAX, -1, 0},
        {INT64_MAX, INT64_MIN, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.origin) + " - " + std::to_string(r.start_position));
        fb::file_layout layout = fb::op1a_sound_only();
        fb::track& stored = layout.packages[1].tracks[0];
        stored.origin = r.origin;
        stored.clips[0].start_position = r.start_position;
        const bytes data = fb::build(layout);
        temp_file file;
        file.write(data);
        library_fixture fx;
        ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
        mxfdmux_stream_format_tt format{};
        ASSERT_EQ(mxfDemuxGetStreamFormat(&fx.inst(), &format, 0), 0);
        // Packed fields, read by value.
        const uint64_t origin_offset = format.origin_offset;
        const int64_t duration = format.duration;
        EXPECT_EQ(origin_offset, r.origin_offset);
        EXPECT_EQ(duration, 100);
        // The rest of the public sequence takes the file as well.
        const api_sequence::outcome out = api_sequence::run(data.data(), data.size());
        EXPECT_EQ(out.open_result, 0);
        EXPECT_EQ(out.streams_attached, 1u);
    }
}

// A stream's duration is the sum of its source clips' durations under OP-Atom,
// OP1b and OP1c; two clips of INT64_MAX units overflowed it. The sum now
// stops at INT64_MAX.
TEST(ArithmeticFindings, DurationsOfSeveralLongClipsSaturate) {
    constexpr int64_t longest = INT64_MAX;
    struct row {
        const char* name;
        ul operational_pattern;
    };
    const row rows[] = {{"OP-Atom", labels::op_atom}, {"OP1b", labels::op_1b}, {"OP1c", labels::op_1c}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fb::file_layout layout = fb::op1a_sound_only();
        layout.operational_pattern = r.operational_pattern;
        layout.content_packages = 4;
        // The material track plays the file track twice; the file track holds
        // two clips. Sequence durations are given: the builder would add the
        // clips' up too.
        for (fb::package& p : layout.packages) {
            fb::track& t = p.tracks[0];
            fb::clip c = t.clips[0];
            c.duration = longest;
            t.clips = {c, c};
            t.sequence_duration = longest;
        }
        const bytes data = fb::build(layout);
        temp_file file;
        file.write(data);
        library_fixture fx;
        ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
        mxfdmux_stream_format_tt format{};
        ASSERT_EQ(mxfDemuxGetStreamFormat(&fx.inst(), &format, 0), 0);
        const int64_t duration = format.duration;  // a packed field, read by value
        EXPECT_EQ(duration, longest);
        EXPECT_EQ(api_sequence::run(data.data(), data.size()).open_result, 0);
    }
}

}  // namespace
}  // namespace mxf::test
