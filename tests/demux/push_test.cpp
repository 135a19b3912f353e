// The push loop: the results of mxfDemuxPush, every unit of the attached
// streams in file order, how essence elements are matched to streams, the
// turns of a parser and its child parsers, clip-wrapped essence located by
// the index, and indexes extended while pushing.
#include "demux/push.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "index/index_build.h"
#include "klv/partitions.h"
#include "metadata/store.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

using strings = std::vector<std::string>;

constexpr uint32_t picture_track = fb::mpeg_picture_track_number;
constexpr uint32_t sound_track = fb::wave_track_number;

// An OP1a file of a picture and a sound stream (with a timecode track):
// `packages` content packages of a picture of 40 + k bytes and a sound
// element of 24 bytes, every value numbered.
struct interleaved_file {
    std::vector<bytes> pictures, sounds;
    bytes data;

    explicit interleaved_file(uint32_t packages = 3, std::vector<fb::essence_element> between = {}) {
        fb::file_layout layout = fb::op1a_picture_and_sound();
        fb::set_clip_durations(layout, packages);
        layout.content_packages = 0;
        for (uint32_t k = 0; k < packages; ++k) {
            pictures.push_back(numbered_value(40 + k, uint8_t(2 * k + 1)));
            sounds.push_back(numbered_value(24, uint8_t(2 * k + 2)));
            layout.essence.push_back({fb::element_key(picture_track), pictures.back()});
            // What a walk passes over between the elements of a package.
            for (const fb::essence_element& e : between) layout.essence.push_back(e);
            layout.essence.push_back({fb::element_key(sound_track), sounds.back()});
        }
        data = fb::build(layout);
    }
};

// ---- Results ----

TEST(PushResults, ChecksComeFirst) {
    EXPECT_EQ(mxfDemuxPush(nullptr, 1), -1);

    library_fixture closed;
    EXPECT_EQ(mxfDemuxPush(&closed.inst(), 1), -1);
    EXPECT_EQ(closed.messages.errors, strings{"mxfDemuxPush - A file is not open"});

    interleaved_file i;
    opened_file f(i.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    const uint32_t empty = f.new_parser();
    for (uint32_t number : {0u, empty + 1, 0xFFFFFFFFu}) {
        f.messages().clear();
        EXPECT_EQ(mxfDemuxPush(&f.inst(), number), -1);
        EXPECT_EQ(f.messages().errors, strings{"mxfDemuxPush - Invalid parser number"});
    }
    // A parser with nothing attached has nothing to push, and says nothing.
    f.messages().clear();
    EXPECT_EQ(mxfDemuxPush(&f.inst(), empty), -1);
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
}

TEST(PushResults, ByteCountsThenTheEndForGood) {
    interleaved_file i;
    opened_file f(i.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream pictures, sounds;
    const uint32_t p = f.parser_for({{0, &pictures}, {1, &sounds}});
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{40, 24, 41, 24, 42, 24, 0}));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(mxfDemuxPush(&f.inst(), p), 0);
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();

    // Detached, the parser has nothing again; attached anew, it starts over.
    mxfdmux_stream_settings picture{0, &pictures.bs}, sound{1, &sounds.bs};
    ASSERT_EQ(mxfDemuxRemoveStream(&f.inst(), p, &picture), 0);
    ASSERT_EQ(mxfDemuxRemoveStream(&f.inst(), p, &sound), 0);
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
    f.attach(p, 1, sounds);
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{24, 24, 24, 0}));
}

TEST(PushResults, ASleepingParserIsRefused) {
    interleaved_file i;
    opened_file f(i.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sounds;
    const uint32_t p = f.parser_for({{1, &sounds}});
    ASSERT_EQ(mxfDemuxPush(&f.inst(), p), 24);
    f.parser(p).sleeping = 1;
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
    EXPECT_EQ(f.messages().errors, strings{"demux_mxf - Sleep mode is active"});
    f.parser(p).sleeping = 0;
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{24, 24, 0})) << "nothing was lost";
}

// ---- Every unit, in order ----

TEST(PushOrder, EveryUnitOfEveryAttachedStreamArrivesWholeInFileOrder) {
    // Fill, a system item of no use here, and a dark element between the
    // elements of each content package.
    const std::vector<fb::essence_element> between = {
        {keys::fill, bytes(20, 0)},
        {ul_hex("06 0e 2b 34 01 01 01 01 0f 01 02 03 04 05 06 07"), bytes(33, 0x77)},
    };
    interleaved_file i(4, between);
    struct attach_case {
        const char* name;
        bool picture, sound;
    };
    for (const attach_case& c : {attach_case{"both", true, true}, attach_case{"picture only", true, false},
                                 attach_case{"sound only", false, true}}) {
        SCOPED_TRACE(c.name);
        opened_file f(i.data);
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        recording_bufstream pictures(16), sounds(4096);
        const uint32_t p = f.new_parser();
        if (c.picture) f.attach(p, 0, pictures);
        if (c.sound) f.attach(p, 1, sounds);
        const std::vector<int32_t> results = f.push_to_end(p);
        EXPECT_EQ(results.back(), 0);
        EXPECT_EQ(pictures.units(), c.picture ? i.pictures : std::vector<bytes>{});
        EXPECT_EQ(sounds.units(), c.sound ? i.sounds : std::vector<bytes>{});
        for (std::size_t k = 0; k < sounds.pieces.size(); ++k) {
            EXPECT_EQ(sounds.pieces[k].info.key_offset, key_offset(i.data, fb::element_key(sound_track), k));
            EXPECT_EQ(sounds.pieces[k].info.timestamp, int64_t(k) * ticks_per_frame);
        }
        EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    }
}

// A system item before each content package: the units' timecodes come
// from its user date/time stamp (SMPTE ST 385), not from the start timecode.
TEST(PushOrder, UnitTimecodesComeFromTheSystemItem) {
    fb::file_layout layout = fb::op1a_sound_only();
    fb::set_clip_durations(layout, 3);
    layout.content_packages = 0;
    for (uint8_t k = 0; k < 3; ++k) {
        // Bitmap, rate, type, channel handle, continuity count, label, the
        // creation stamp, then the user stamp: an SMPTE 12M time address
        // 10:2k:3k:0k, frames first.
        bytes pack = hex_bytes("7f 06 00 00 00 00 00");
        pack.resize(7 + 16 + 17, 0);
        const bytes user = {0x81, uint8_t(k), uint8_t(0x30 + k), uint8_t(0x20 + k), 0x10};
        pack.insert(pack.end(), user.begin(), user.end());
        pack.resize(7 + 16 + 17 + 17, 0);
        layout.essence.push_back({keys::system_item_1, pack});
        layout.essence.push_back({fb::element_key(sound_track), numbered_value(24, k)});
    }
    opened_file f(fb::build(layout));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sounds;
    const uint32_t p = f.parser_for({{0, &sounds}});
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{24, 24, 24, 0}));
    ASSERT_EQ(sounds.pieces.size(), 3u);
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("unit " + std::to_string(k));
        ASSERT_TRUE(sounds.pieces[k].timecode.has_value());
        const timecode_info& tc = *sounds.pieces[k].timecode;
        EXPECT_EQ(tc.hours, 10u);
        EXPECT_EQ(tc.minutes, 20 + k);
        EXPECT_EQ(tc.seconds, 30 + k);
        EXPECT_EQ(tc.frames, k);
    }
}

TEST(PushOrder, TwoParsersReadTheSameFileApart) {
    interleaved_file i;
    opened_file f(i.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream pictures, sounds;
    const uint32_t a = f.parser_for({{0, &pictures}});
    const uint32_t b = f.parser_for({{1, &sounds}});
    EXPECT_EQ(mxfDemuxPush(&f.inst(), b), 24);
    EXPECT_EQ(f.push_to_end(a), (std::vector<int32_t>{40, 41, 42, 0}));
    EXPECT_EQ(f.push_to_end(b), (std::vector<int32_t>{24, 24, 0}));
    EXPECT_EQ(pictures.units(), i.pictures);
    EXPECT_EQ(sounds.units(), i.sounds);
}

// ---- Matching elements to streams ----

// An OP1a file with one essence track per entry of `track_numbers` (0x15...
// pictures, 0x16... sound), all in one content package per edit unit;
// after the first package come `extra` elements, each of its own track
// number with a numbered value.
struct matching_file {
    std::vector<uint32_t> track_numbers;
    std::vector<bytes> first_package;
    std::vector<bytes> extra_values;
    bytes data;

    matching_file(std::vector<uint32_t> tracks, const std::vector<uint32_t>& extra) : track_numbers(std::move(tracks)) {
        fb::file_layout layout;
        layout.essence_containers = {labels::mpeg_es_frame, labels::bwf_frame};
        fb::package material{true, {}, std::nullopt};
        material.tracks.push_back(fb::timecode_track(1, 90000));
        std::vector<fb::descriptor> subs;
        fb::package source{false, {}, std::nullopt};
        const int64_t units = 1 + int64_t(extra.size());
        for (uint32_t i = 0; i < track_numbers.size(); ++i) {
            const bool picture = track_numbers[i] >> 24 == 0x15;
            const fb::track_kind kind = picture ? fb::track_kind::picture : fb::track_kind::sound;
            material.tracks.push_back(fb::essence_track(kind, 2 + i, 0, {{units, 0, 1, 1 + i}}));
            source.tracks.push_back(fb::essence_track(kind, 1 + i, track_numbers[i], {{units}}));
            subs.push_back(picture ? fb::picture(labels::mpeg_es_frame, 1 + i) : fb::sound(labels::bwf_frame, 1 + i));
        }
        source.essence_descriptor = fb::multiple(subs);
        layout.packages = {material, source};
        layout.containers = {{1}};
        layout.content_packages = 0;
        for (uint32_t i = 0; i < track_numbers.size(); ++i) {
            first_package.push_back(numbered_value(20 + i, uint8_t(i)));
            layout.essence.push_back({fb::element_key(track_numbers[i]), first_package.back()});
        }
        for (std::size_t k = 0; k < extra.size(); ++k) {
            extra_values.push_back(numbered_value(30 + k, uint8_t(100 + k)));
            layout.essence.push_back({fb::element_key(extra[k]), extra_values.back()});
        }
        data = fb::build(layout);
    }
};

struct matching_case {
    const char* name;
    std::vector<uint32_t> tracks;
    bool writer_flavour_4;
    // Track numbers of the elements after the first content package, and
    // the stream each one goes to (-1: none).
    std::vector<uint32_t> elements;
    std::vector<int> streams;
};

void PrintTo(const matching_case& c, std::ostream* os) { *os << c.name; }

class ElementMatching : public ::testing::TestWithParam<matching_case> {};

TEST_P(ElementMatching, ElementsGoToTheirStreamsOrNowhere) {
    const matching_case& c = GetParam();
    matching_file m(c.tracks, c.elements);
    opened_file f(m.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    f.inst().files.front()->metadata->structural.writer_flavours.writer_flavour_4 = c.writer_flavour_4 ? 1 : 0;
    std::vector<std::unique_ptr<recording_bufstream>> sinks;
    const uint32_t p = f.new_parser();
    for (std::size_t s = 0; s < c.tracks.size(); ++s) {
        sinks.push_back(std::make_unique<recording_bufstream>());
        f.attach(p, int32_t(s), *sinks.back());
    }
    EXPECT_EQ(f.push_to_end(p).back(), 0);
    for (std::size_t s = 0; s < c.tracks.size(); ++s) {
        SCOPED_TRACE("stream " + std::to_string(s));
        std::vector<bytes> expected = {m.first_package[s]};
        for (std::size_t k = 0; k < c.elements.size(); ++k) {
            if (c.streams[k] == int(s)) expected.push_back(m.extra_values[k]);
        }
        EXPECT_EQ(sinks[s]->units(), expected);
    }
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
}

constexpr uint32_t picture_2 = 0x15010502;

const matching_case matching_cases[] = {
    {"exact", {picture_track, sound_track}, false, {sound_track, picture_track}, {1, 0}},
    // A data element, and a picture and a sound element of numbers no
    // track has: with one picture and one sound stream, those are theirs.
    {"fallback_by_item_type",
     {picture_track, sound_track},
     false,
     {0x17010101, 0x15010599, 0x18010201, 0x05010101, 0x06010101, 0x16010299},
     {-1, 0, 0, 0, 1, 1}},
    // Two picture streams: a picture element that matches neither is
    // nobody's.
    {"no_fallback_with_two_pictures",
     {picture_track, picture_2, sound_track},
     false,
     {0x15010503, 0x1501ff02, picture_2, 0x16010105},
     {-1, -1, 1, 2}},
    // Writer flavour 4 numbers its elements with any third byte.
    {"writer_flavour_4_ignores_byte_3",
     {picture_track, picture_2, sound_track},
     true,
     {0x15010503, 0x1501ff02, 0x15017701, 0x16018801, 0x1601ff05},
     {-1, 1, 0, 2, 2}},
};

INSTANTIATE_TEST_SUITE_P(Push, ElementMatching, ::testing::ValuesIn(matching_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Essence located by the index ----

// 48 kHz, one channel of 16 bits at 25 units a second: 1920 samples of 2
// bytes a unit.
constexpr std::size_t sound_unit_size = 3840;

struct clip_case {
    const char* name;
    ul essence_container;
    uint32_t track_number;
    std::size_t clip_size;
    // The index: a constant unit size over `indexed` units, or variable
    // stream offsets.
    uint32_t edit_unit_byte_count;
    int64_t indexed;
    std::vector<uint64_t> stream_offsets;
    std::vector<std::size_t> units;  // the sizes delivered, in order
};

void PrintTo(const clip_case& c, std::ostream* os) { *os << c.name; }

class IndexedUnits : public ::testing::TestWithParam<clip_case> {};

// One element holds every unit; each indexed unit is delivered on its own
// push, and nothing beyond the element.
TEST_P(IndexedUnits, EachIndexedUnitArrivesOnItsOwn) {
    const clip_case& c = GetParam();
    index_table_segment segment;
    segment.delta_entries = {{0, 0, 0}};
    if (c.edit_unit_byte_count) {
        segment.edit_unit_byte_count = c.edit_unit_byte_count;
        segment.index_duration = c.indexed;
    } else {
        segment.index_duration = int64_t(c.stream_offsets.size());
        for (uint64_t offset : c.stream_offsets) segment.index_entries.push_back({0, 0, 0x80, offset, {}, {}});
    }
    const bool sound = c.track_number >> 24 == 0x16;
    fb::descriptor d = sound ? fb::sound(c.essence_container, 1) : fb::picture(c.essence_container, 1);
    d.channel_count = 1;
    d.quantization_bits = 16;
    bytes clip(c.clip_size);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = uint8_t(i * 13 + (i >> 9));
    fb::file_layout layout = one_track_layout(sound ? fb::track_kind::sound : fb::track_kind::picture, c.track_number,
                                              d, elements_of(c.track_number, {clip}), segment);
    // The tracks are as long as the units delivered.
    fb::set_clip_durations(layout, int64_t(c.units.size()));
    const bytes data = fb::build(layout);
    opened_file f(data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();

    const uint64_t key = key_offset(data, fb::element_key(c.track_number));
    const uint64_t value = key + 16 + length_field_size(clip.size());
    std::vector<bytes> expected;
    std::vector<uint64_t> starts;
    for (std::size_t k = 0, at = 0; k < c.units.size(); at += c.units[k++]) {
        expected.emplace_back(clip.begin() + long(at), clip.begin() + long(at + c.units[k]));
        starts.push_back(value + at);
    }

    for (uint32_t limit : {0x10000u, 1000u}) {
        SCOPED_TRACE("chunk limit " + std::to_string(limit));
        recording_bufstream sink(limit);
        const uint32_t p = f.parser_for({{0, &sink}});
        std::vector<int32_t> pushes = f.push_to_end(p);
        if (limit > clip.size()) {
            std::vector<int32_t> expected_pushes(c.units.begin(), c.units.end());
            expected_pushes.push_back(0);
            EXPECT_EQ(pushes, expected_pushes);
        }
        EXPECT_EQ(pushes.back(), 0);
        EXPECT_EQ(sink.units(), expected);
        std::size_t unit = 0;
        for (const received_piece& piece : sink.pieces) {
            if (!(piece.info.flags & unit_flag_first_piece)) continue;
            SCOPED_TRACE("unit " + std::to_string(unit));
            ASSERT_LT(unit, starts.size());
            EXPECT_EQ(piece.info.key_offset, value) << "the clip's value";
            EXPECT_EQ(piece.info.value_offset, starts[unit]);
            EXPECT_EQ(piece.info.timestamp, int64_t(unit) * ticks_per_frame);
            ++unit;
        }

        // From the second unit again.
        mxfdmux_seek_info seek{};
        seek.start_pos = 1;
        seek.seek_flags = MXFDMUX_SEEK_UNITS;
        ASSERT_EQ(mxfDemuxSetPositions(&f.inst(), p, &seek), 0) << f.messages().all();
        sink.pieces.clear();
        EXPECT_EQ(f.push_to_end(p).back(), 0);
        EXPECT_EQ(sink.units(), std::vector<bytes>(expected.begin() + 1, expected.end()));
        EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
        mxfDemuxFreeParser(&f.inst(), p);
    }

    recording_bufstream puller(0);
    f.parser_for({{0, &puller}}, 1024);
    const pulled_units pulled = pull_all(puller.bs);
    EXPECT_EQ(pulled.units, expected) << "pull mode";
    for (std::size_t k = 0; k < pulled.firsts.size() && k < starts.size(); ++k) {
        EXPECT_EQ(pulled.firsts[k].value_offset, starts[k]);
    }
}

const clip_case indexed_cases[] = {
    {"clip_wrapped_sound",
     labels::bwf_clip,
     fb::wave_clip_track_number,
     3 * sound_unit_size,
     uint32_t(sound_unit_size),
     3,
     {},
     {sound_unit_size, sound_unit_size, sound_unit_size}},
    // The index claims more units than the clip holds: the last one ends
    // with the clip.
    {"clip_shorter_than_its_index",
     labels::bwf_clip,
     fb::wave_clip_track_number,
     2 * sound_unit_size + 1000,
     uint32_t(sound_unit_size),
     10,
     {},
     {sound_unit_size, sound_unit_size, 1000}},
    // ffmpeg's OP-Atom writer: frame-wrapped pictures in one element, the
    // index counting from the element's value.
    {"frame_wrapped_in_one_element",
     labels::mpeg_es_frame,
     picture_track,
     1000,
     0,
     0,
     {0, 150, 370, 520, 790},
     {150, 220, 150, 270, 210}},
};

INSTANTIATE_TEST_SUITE_P(Push, IndexedUnits, ::testing::ValuesIn(indexed_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// JPEG 2000 units lie where the index says: an element of the stream met
// elsewhere is passed over for the indexed one.
TEST(IndexedUnits, AJpeg2000ElementOutsideTheIndexIsPassedOver) {
    const std::vector<bytes> values = {numbered_value(100, 1), numbered_value(120, 2), numbered_value(90, 3)};
    const bytes stray = numbered_value(50, 9);
    const bytes fill_value(20, 0);
    auto triplet = [](const bytes& v) { return uint64_t(16 + length_field_size(v.size()) + v.size()); };
    index_table_segment segment;
    segment.delta_entries = {{0, 0, 0}};
    segment.index_duration = 3;
    const uint64_t offsets[] = {0, triplet(values[0]) + triplet(stray) + triplet(fill_value),
                                triplet(values[0]) + triplet(stray) + triplet(fill_value) + triplet(values[1])};
    for (uint64_t offset : offsets) segment.index_entries.push_back({0, 0, 0x80, offset, {}, {}});
    std::vector<fb::essence_element> elements = {{fb::element_key(picture_track), values[0]},
                                                 {fb::element_key(picture_track), stray},
                                                 {keys::fill, fill_value},
                                                 {fb::element_key(picture_track), values[1]},
                                                 {fb::element_key(picture_track), values[2]}};
    fb::file_layout layout =
        one_track_layout(fb::track_kind::picture, picture_track,
                         fb::picture(labels::jpeg2000_frame, 1, keys::rgba_descriptor), elements, segment);
    fb::set_clip_durations(layout, 3);
    opened_file f(fb::build(layout));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    const uint32_t type = f.format(0).stream_type;
    ASSERT_EQ(type, 25u);
    recording_bufstream sink;
    const uint32_t p = f.parser_for({{0, &sink}});
    EXPECT_EQ(f.push_to_end(p).back(), 0);
    EXPECT_EQ(sink.units(), values);
    for (std::size_t k = 0; k < sink.pieces.size(); ++k) {
        EXPECT_EQ(sink.pieces[k].info.timestamp, int64_t(k) * ticks_per_frame);
    }
}

// Sound written several units to an element (writer flavour 7's AES3 0b
// elements): the index gives each unit's element and its place inside it.
// The writer cannot make such a file, so the index is rewritten after the
// open.
TEST(IndexedUnits, UnitsInsideSharedElementsArriveOneByOne) {
    const std::vector<bytes> elements = {numbered_value(96, 1), numbered_value(100, 2)};
    const bytes data = fb::build(one_track_layout(fb::track_kind::sound, sound_track, fb::sound(labels::bwf_frame, 1),
                                                  elements_of(sound_track, elements)));
    // Units 0 and 1 in the first element, 2 and 3 in the second, whose last
    // unit runs to the element's end.
    struct place {
        std::size_t element, at, size;
    };
    const place units[] = {{0, 0, 48}, {0, 48, 48}, {1, 0, 40}, {1, 40, 60}};
    for (uint32_t limit : {4096u, 30u}) {
        SCOPED_TRACE("chunk limit " + std::to_string(limit));
        opened_file f(data);
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        stream_record& s = *f.inst().streams[0];
        s.wave_0b_audio = 1;
        s.index.entries.clear();
        s.index.completed_count = 0;
        s.index.running_time = 0;
        for (const place& u : units) {
            index_entry e{};
            e.offset = key_offset(data, fb::element_key(sound_track), u.element);
            e.in_element_offset = uint32_t(u.at);
            e.timestamp = -1;
            s.index.entries.push_back(e);
        }
        ASSERT_EQ(complete_stream_index(f.inst(), s), result::ok);

        recording_bufstream sink(limit);
        const uint32_t p = f.parser_for({{0, &sink}});
        std::vector<bytes> expected;
        for (const place& u : units) {
            expected.emplace_back(elements[u.element].begin() + long(u.at),
                                  elements[u.element].begin() + long(u.at + u.size));
        }
        EXPECT_EQ(f.push_to_end(p).back(), 0);
        EXPECT_EQ(sink.units(), expected);
        std::size_t k = 0;
        for (const received_piece& piece : sink.pieces) {
            if (!(piece.info.flags & unit_flag_first_piece) || k >= std::size(units)) continue;
            const uint64_t key = key_offset(data, fb::element_key(sound_track), units[k].element);
            EXPECT_EQ(piece.info.key_offset, key);
            EXPECT_EQ(piece.info.value_offset,
                      key + 16 + length_field_size(elements[units[k].element].size()) + units[k].at);
            ++k;
        }

        // A seek into the middle of an element starts at the unit's place.
        for (int64_t unit : {1, 3}) {
            mxfdmux_seek_info seek{};
            seek.start_pos = unit;
            seek.seek_flags = MXFDMUX_SEEK_UNITS;
            ASSERT_EQ(mxfDemuxSetPositions(&f.inst(), p, &seek), 0) << f.messages().all();
            sink.pieces.clear();
            EXPECT_EQ(f.push_to_end(p).back(), 0);
            EXPECT_EQ(sink.units(), std::vector<bytes>(expected.begin() + unit, expected.end()));
        }
        EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    }
}

// ---- A parser and its child parsers ----

// An OP2a file whose picture stream lies in body 1 and whose sound stream
// lies in body 2, each element 16 bytes.
bytes two_body_file(int64_t pictures, int64_t sounds) {
    fb::file_layout layout;
    layout.operational_pattern = labels::op_2a;
    layout.essence_containers = {labels::mpeg_es_frame, labels::bwf_frame};
    fb::package material{true, {}, std::nullopt};
    material.tracks.push_back(fb::timecode_track(1, 90000));
    material.tracks.push_back(fb::essence_track(fb::track_kind::picture, 2, 0, {{pictures, 0, 1, 1}}));
    material.tracks.push_back(fb::essence_track(fb::track_kind::sound, 3, 0, {{sounds, 0, 2, 1}}));
    fb::package picture_source{false, {}, fb::picture(labels::mpeg_es_frame, 1)};
    picture_source.tracks.push_back(fb::essence_track(fb::track_kind::picture, 1, picture_track, {{pictures}}));
    fb::package sound_source{false, {}, fb::sound(labels::bwf_frame, 1)};
    sound_source.tracks.push_back(fb::essence_track(fb::track_kind::sound, 1, sound_track, {{sounds}}));
    layout.packages = {material, picture_source, sound_source};
    layout.containers = {{1, 1}, {2, 2}};
    return fb::build(layout);
}

// OP-Atom with both streams interleaved in one body.
bytes one_body_file(int64_t units) {
    fb::file_layout layout =
        fb::op_atom(fb::multiple({fb::picture(labels::mpeg_es_frame, 1), fb::sound(labels::bwf_frame, 2)}));
    fb::set_clip_durations(layout, units);
    return fb::build(layout);
}

struct rotation_case {
    const char* name;
    std::function<bytes()> file;
    // The turns: p a piece of a picture, s a piece of sound, . a push that
    // delivered nothing (result 1), | the end (result 0).
    std::string turns;
};

void PrintTo(const rotation_case& c, std::ostream* os) { *os << c.name; }

class ChildParsers : public ::testing::TestWithParam<rotation_case> {};

// The picture stream's sink takes 6 bytes a push, so each picture takes
// three pushes, during which its parser keeps the turn.
TEST_P(ChildParsers, TurnsAlternateAndEndTogether) {
    const rotation_case& c = GetParam();
    opened_file f(c.file());
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream pictures(6), sounds;
    const uint32_t p = f.parser_for({{0, &pictures}, {1, &sounds}});
    ASSERT_TRUE(f.parser(p).children);
    ASSERT_EQ(f.parser(p).children->items.size(), 1u) << "the sound stream is read by a child";
    std::string turns;
    for (int i = 0; i < 40 && (turns.empty() || turns.back() != '|'); ++i) {
        const std::size_t before_p = pictures.pieces.size(), before_s = sounds.pieces.size();
        const int32_t r = mxfDemuxPush(&f.inst(), p);
        const bool picture = pictures.pieces.size() > before_p, sound = sounds.pieces.size() > before_s;
        ASSERT_GE(r, 0) << f.messages().all();
        ASSERT_FALSE(picture && sound);
        turns += picture ? 'p' : sound ? 's' : r == 1 ? '.' : r == 0 ? '|' : '?';
    }
    EXPECT_EQ(turns, c.turns);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mxfDemuxPush(&f.inst(), p), 0);
    // The writer fills the elements of content package k with k.
    for (const recording_bufstream* sink : {&pictures, &sounds}) {
        const std::vector<bytes> units = sink->units();
        const char kind = sink == &pictures ? 'p' : 's';
        EXPECT_EQ(units.size() * (kind == 'p' ? 3 : 1), std::size_t(std::count(turns.begin(), turns.end(), kind)));
        for (std::size_t k = 0; k < units.size(); ++k) EXPECT_EQ(units[k], bytes(16, uint8_t(k)));
    }
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
}

// Its own stream detached, the parser's turns go to its child alone.
TEST(ChildParser, ReadsOnWhenItsParentHasNoStreamLeft) {
    opened_file f(two_body_file(2, 3));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream pictures, sounds;
    const uint32_t p = f.parser_for({{0, &pictures}, {1, &sounds}});
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), 16);
    mxfdmux_stream_settings picture{0, &pictures.bs};
    ASSERT_EQ(mxfDemuxRemoveStream(&f.inst(), p, &picture), 0) << f.messages().all();
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{16, 16, 16, 0}));
    EXPECT_EQ(pictures.units().size(), 1u);
    EXPECT_EQ(sounds.units().size(), 3u);
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
}

// Pull mode: each stream asks for its own units, through the parser that
// reads it; the other parsers of the rotation are not read for it, and the
// end of its parser's data is the end of its stream.
TEST(ChildParser, PullModeStreamsEachGetEveryUnit) {
    struct order {
        const char* name;
        std::function<int(int)> asking;  // the stream that asks at request i
    };
    const order orders[] = {{"alternately, the parent's stream first", [](int i) { return i % 2; }},
                            {"alternately, the child's stream first", [](int i) { return 1 - i % 2; }},
                            {"the parent's stream to its end first", [](int i) { return i < 10 ? 0 : 1; }},
                            {"the child's stream to its end first", [](int i) { return i < 10 ? 1 : 0; }}};
    for (const order& o : orders) {
        SCOPED_TRACE(o.name);
        opened_file f(two_body_file(3, 4));
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        recording_bufstream pictures(0), sounds(0);
        const uint32_t p = f.parser_for({{0, &pictures}, {1, &sounds}});
        ASSERT_TRUE(f.parser(p).children);
        std::vector<bytes> got[2];
        int ends[2] = {0, 0};
        for (int i = 0; i < 20; ++i) {
            const int s = o.asking(i);
            pulled u = pull((s == 0 ? pictures : sounds).bs);
            ASSERT_EQ(u.result, 0u);
            if (u.info.end_of_stream) {
                ++ends[s];
                continue;
            }
            ASSERT_EQ(ends[s], 0) << "a unit after the end";
            ASSERT_NE(u.info.flags & unit_flag_first_piece, 0u) << "each unit in one piece, none empty";
            got[s].push_back(u.data);
        }
        EXPECT_GT(ends[0], 0);
        EXPECT_GT(ends[1], 0);
        EXPECT_EQ(got[0].size(), 3u);
        EXPECT_EQ(got[1].size(), 4u);
        for (const auto& units : got) {
            for (std::size_t k = 0; k < units.size(); ++k) EXPECT_EQ(units[k], bytes(16, uint8_t(k)));
        }
        EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    }
}

const rotation_case rotation_cases[] = {
    {"op_atom_one_body", [] { return one_body_file(3); }, "pppspppsppps.|"},
    {"two_bodies", [] { return two_body_file(2, 2); }, "pppsppps.|"},
    // The parser's stream ends first: its child goes on alone.
    {"parent_ends_first", [] { return two_body_file(2, 4); }, "pppsppps.s.s.|"},
    {"child_ends_first", [] { return two_body_file(4, 2); }, "pppspppsppp.ppp.|"},
};

INSTANTIATE_TEST_SUITE_P(Push, ChildParsers, ::testing::ValuesIn(rotation_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Growing files ----

// A file still being written: the end of its data is not the end for good.
// Pushed again after it grew, the parser goes on with the new units.
TEST(GrowingFile, PushingGoesOnWhenTheFileGrows) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, 6);
    layout.random_index_pack = false;
    bytes whole = fb::build(layout);
    const bytes start(whole.begin(), whole.begin() + long(key_offset(whole, fb::element_key(picture_track), 2)));

    mxfdmux_settings growing{};
    growing.growing_files = 1;
    opened_file f(start, growing);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream pictures, sounds;
    const uint32_t p = f.parser_for({{0, &pictures}, {1, &sounds}});
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{16, 16, 16, 16, 0}));
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), 0);
    f.file.append(bytes(whole.begin() + long(start.size()), whole.end()));
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{16, 16, 16, 16, 16, 16, 16, 16, 0}));
    for (const recording_bufstream* sink : {&pictures, &sounds}) {
        const std::vector<bytes> units = sink->units();
        ASSERT_EQ(units.size(), 6u);
        for (std::size_t k = 0; k < units.size(); ++k) EXPECT_EQ(units[k], bytes(16, uint8_t(k)));
    }
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
}

TEST(GrowingFile, AFileThatDoesNotGrowEndsThePushAfterTheTimeout) {
    fb::file_layout layout = fb::op1a_sound_only();
    fb::set_clip_durations(layout, 2);
    bytes whole = fb::build(layout);
    whole.resize(key_offset(whole, keys::footer_partition));
    mxfdmux_settings growing{};
    growing.growing_files = 1;
    growing.growing_files_parse_timeout = 100;
    opened_file f(whole, growing);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sounds;
    const uint32_t p = f.parser_for({{0, &sounds}});
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{16, 16, 0}));
    EXPECT_EQ(f.messages().infos, strings{"demux_mxf - parse stopped due to growing_files_parse_timeout=100"});
}

// ---- Indexes completed again ----

// Fields of packed records, by value.
template <class T>
T copy(T v) {
    return v;
}

void expect_same_index(const stream_record& got, const stream_record& want) {
    const stream_index& a = got.index;
    const stream_index& b = want.index;
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (std::size_t k = 0; k < a.entries.size(); ++k) {
        SCOPED_TRACE("entry " + std::to_string(k));
        const index_entry& x = a.entries[k];
        const index_entry& y = b.entries[k];
        EXPECT_EQ(copy(x.temporal_offset), copy(y.temporal_offset)) << "temporal_offset";
        EXPECT_EQ(copy(x.key_frame_offset), copy(y.key_frame_offset)) << "key_frame_offset";
        EXPECT_EQ(copy(x.flags), copy(y.flags)) << "flags";
        EXPECT_EQ(copy(x.offset), copy(y.offset)) << "offset";
        EXPECT_EQ(copy(x.in_element_offset), copy(y.in_element_offset)) << "in_element_offset";
        const pos_table_entry px = pos_table_of(a, k);
        const pos_table_entry py = pos_table_of(b, k);
        EXPECT_EQ(px.numerator, py.numerator) << "pos_table numerator";
        EXPECT_EQ(px.denominator, py.denominator) << "pos_table denominator";
        EXPECT_EQ(px.value, py.value) << "pos_table value";
        EXPECT_EQ(copy(x.frame_kind), copy(y.frame_kind)) << "frame_kind";
        EXPECT_EQ(copy(x.timestamp), copy(y.timestamp)) << "timestamp";
        EXPECT_EQ(copy(x.duration), copy(y.duration)) << "duration";
    }
    EXPECT_EQ(a.timed_count, b.timed_count);
    EXPECT_EQ(a.completed_count, b.completed_count);
    EXPECT_EQ(a.running_time, b.running_time);
    EXPECT_EQ(a.total_time, b.total_time);
    EXPECT_EQ(a.unit_count, b.unit_count);
    ASSERT_EQ(copy(got.format.index_entry_count), copy(want.format.index_entry_count));
    const std::size_t compact = std::size_t(got.format.index_entry_count) * compact_entry_size;
    EXPECT_EQ(bytes(got.format.index_entries, got.format.index_entries + compact),
              bytes(want.format.index_entries, want.format.index_entries + compact));
}

// A growing file at 30000/1001 units a second (sound in the 1602/1601
// cadence), its footer not yet written, indexed by scanning: the index
// scanned as the file grows, completed after each scan, ends as the index
// scanned and completed once.
TEST(IndexCompletedAgain, AScannedIndexExtendedAsTheFileGrowsIsTheIndexScannedOnce) {
    constexpr int64_t units = 8;
    fb::file_layout layout = fb::op1a_picture_and_sound();
    for (fb::package& p : layout.packages) {
        for (fb::track& t : p.tracks) {
            t.edit_rate = {30000, 1001};
            t.timecode_base = 30;
            for (fb::clip& c : t.clips) c.duration = units;
        }
    }
    layout.packages[1].essence_descriptor->sub_descriptors[0].sample_rate = {30000, 1001};
    layout.random_index_pack = false;
    bytes whole = fb::build(layout);
    whole.resize(key_offset(whole, keys::footer_partition));

    mxfdmux_settings growing{};
    growing.growing_files = 1;
    opened_file once(whole, growing);
    ASSERT_EQ(once.open_result, 0) << once.messages().all();
    recording_bufstream a, b;
    const uint32_t p_once = once.parser_for({{0, &a}, {1, &b}});
    ASSERT_TRUE(once.inst().streams[0]->marked_for_scanning);

    auto extend = [](opened_file& f, uint32_t parser) {
        // Scanning goes on from where the index ends.
        const stream_index& index = f.inst().streams[0]->index;
        const int64_t last = index.entries.empty() ? 0 : int64_t(index.entries.back().offset);
        ASSERT_EQ(extend_index(f.inst(), f.parser(parser), last), result::ok) << f.messages().all();
    };
    extend(once, p_once);
    ASSERT_EQ(once.inst().streams[1]->index.entries.size(), std::size_t(units));

    for (std::size_t cut : {1u, 3u, 6u}) {
        SCOPED_TRACE("grown after " + std::to_string(cut) + " units");
        const bytes start(whole.begin(), whole.begin() + long(key_offset(whole, fb::element_key(picture_track), cut)));
        opened_file twice(start, growing);
        ASSERT_EQ(twice.open_result, 0) << twice.messages().all();
        const uint32_t p = twice.parser_for({{0, &a}, {1, &b}});
        extend(twice, p);
        ASSERT_EQ(twice.inst().streams[1]->index.completed_count, cut);
        twice.file.write(whole);
        twice.parser(p).reader.file_size = int64_t(whole.size());
        extend(twice, p);
        for (std::size_t s = 0; s < 2; ++s) {
            SCOPED_TRACE("stream " + std::to_string(s));
            expect_same_index(*twice.inst().streams[s], *once.inst().streams[s]);
        }
    }
}

// A reordered index completed in two parts, split inside a GOP as index
// segments read while a growing file is pushed split it: the units whose
// presentation slots lie on the other side of the split are timed as when
// the index is completed at once.
TEST(IndexCompletedAgain, AReorderedIndexCompletedInTwoPartsIsTheIndexCompletedOnce) {
    library_fixture fx;
    // A closed GOP in stored order, I0 P3 B1 B2 P6 B4 B5 (display numbers).
    struct unit {
        int8_t temporal_offset, key_frame_offset;
        uint8_t kind;
    };
    const unit gop[] = {{0, 0, 1}, {1, -1, 2}, {1, -2, 3}, {-2, -3, 3}, {1, -4, 2}, {1, -5, 3}, {-2, -6, 3}};
    auto completed = [&](std::size_t split) {
        owned<stream_record> s = make_record<stream_record>(fx.inst());
        s->is_video = 1;
        s->unit_duration_27mhz = ticks_per_frame;
        s->index.reordered = 1;
        s->index.mode = index_mode::variable;
        s->index.unit_count = -1;
        for (std::size_t k = 0; k < std::size(gop); ++k) {
            if (k == split) {
                // As a segment read while following extends the index.
                s->index.unit_count = int64_t(s->index.entries.size());
                EXPECT_EQ(complete_stream_index(fx.inst(), *s), result::ok);
            }
            index_entry e{};
            e.offset = 1000 + 100 * k;
            e.temporal_offset = gop[k].temporal_offset;
            e.key_frame_offset = gop[k].key_frame_offset;
            e.frame_kind = gop[k].kind;
            e.timestamp = -1;
            s->index.entries.push_back(e);
        }
        s->index.unit_count = int64_t(s->index.entries.size());
        EXPECT_EQ(complete_stream_index(fx.inst(), *s), result::ok);
        return s;
    };
    const owned<stream_record> once = completed(0);
    for (std::size_t split = 1; split < std::size(gop); ++split) {
        SCOPED_TRACE("completed first up to " + std::to_string(split));
        expect_same_index(*completed(split), *once);
    }
}

}  // namespace
}  // namespace mxf::test
