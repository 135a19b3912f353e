// Streams that share a parser, and parsers that share a stream, when the
// streams are not all read element by element: index-addressed elements
// (several units in one element), clip-wrapped essence, and frame-wrapped
// units a writer put in one element. Every attached stream gets every unit,
// whatever else the parser or the stream's other parsers read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "demux/parser.h"
#include "api_sequence.h"
#include "engine_fixture.h"
#include "index/index_build.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

constexpr uint32_t picture_track = fb::mpeg_picture_track_number;
constexpr uint32_t sound_track = fb::wave_track_number;

// An OP1a file of a picture and a sound stream: `packages` content packages
// of a picture element of 60 + k bytes and a sound element of 48 bytes.
struct two_stream_file {
    std::vector<bytes> pictures, sounds;
    bytes data;

    explicit two_stream_file(uint32_t packages = 3) {
        fb::file_layout layout = fb::op1a_picture_and_sound();
        fb::set_clip_durations(layout, packages);
        layout.content_packages = 0;
        for (uint32_t k = 0; k < packages; ++k) {
            pictures.push_back(numbered_value(60 + k, uint8_t(2 * k + 1)));
            sounds.push_back(numbered_value(48, uint8_t(2 * k + 2)));
            layout.essence.push_back({fb::element_key(picture_track), pictures.back()});
            layout.essence.push_back({fb::element_key(sound_track), sounds.back()});
        }
        data = fb::build(layout);
    }
};

// A unit inside an element: the element's number among the stream's
// elements, the unit's offset in its value and its size.
struct place {
    std::size_t element, at, size;
};

// Rewrites the stream's index to the given units. The writer cannot lay out
// index-addressed or clip files of two streams, so the test gives the index
// after the open, as the open would have built it.
void index_units(instance& inst, stream_record& s, const bytes& data, uint32_t track, const std::vector<place>& units,
                 bool by_value_offset) {
    s.index.entries.clear();
    s.index.completed_count = 0;
    s.index.running_time = 0;
    for (const place& u : units) {
        index_entry e{};
        const uint64_t key = key_offset(data, fb::element_key(track), u.element);
        if (by_value_offset) {
            // Clip layout: the entry is the unit's first byte.
            const std::size_t value = std::size_t(key) + 16 + 1;
            e.offset = value + u.at;
        } else {
            e.offset = key;
            e.in_element_offset = uint32_t(u.at);
        }
        e.timestamp = -1;
        s.index.entries.push_back(e);
    }
    ASSERT_EQ(complete_stream_index(inst, s), result::ok);
}

std::vector<bytes> expected_units(const std::vector<bytes>& elements, const std::vector<place>& units) {
    std::vector<bytes> out;
    for (const place& u : units) {
        out.emplace_back(elements[u.element].begin() + long(u.at), elements[u.element].begin() + long(u.at + u.size));
    }
    return out;
}

// Two index-addressed streams (an XDCAM proxy's picture and sound) on one
// parser: each of them gets all of its units, in push and pull mode.
TEST(SharedParser, TwoIndexAddressedStreamsBothGetEveryUnit) {
    const two_stream_file file;
    // Two picture units in each picture element, three sound units in each
    // sound element; each last unit runs to its element's end.
    const std::vector<place> picture_units = {{0, 0, 25}, {0, 25, 35}, {1, 0, 30}, {1, 30, 31}, {2, 0, 62}};
    const std::vector<place> sound_units = {{0, 0, 16}, {0, 16, 16}, {0, 32, 16}, {1, 0, 48},
                                            {2, 0, 10}, {2, 10, 20}, {2, 30, 18}};
    for (uint32_t limit : {4096u, 7u}) {
        SCOPED_TRACE("chunk limit " + std::to_string(limit));
        opened_file f(file.data);
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        for (int32_t n : {0, 1}) f.inst().streams[std::size_t(n)]->xdcam_proxy = 1;
        index_units(f.inst(), *f.inst().streams[0], file.data, picture_track, picture_units, false);
        index_units(f.inst(), *f.inst().streams[1], file.data, sound_track, sound_units, false);

        recording_bufstream pictures(limit), sounds(limit);
        const uint32_t p = f.parser_for({{0, &pictures}, {1, &sounds}});
        EXPECT_EQ(f.push_to_end(p).back(), 0) << f.messages().all();
        EXPECT_EQ(pictures.units(), expected_units(file.pictures, picture_units));
        EXPECT_EQ(sounds.units(), expected_units(file.sounds, sound_units));
        // In file order: the second picture element's units come after the
        // first sound element's.
        ASSERT_FALSE(sounds.pieces.empty());
        EXPECT_EQ(sounds.pieces.front().info.value_offset, key_offset(file.data, fb::element_key(sound_track), 0) + 17);

        // From unit 3 of the picture stream again: both streams restart there.
        mxfdmux_seek_info seek{};
        seek.start_pos = 3;
        seek.seek_flags = MXFDMUX_SEEK_UNITS;
        ASSERT_EQ(mxfDemuxSetPositions(&f.inst(), p, &seek), 0) << f.messages().all();
        pictures.pieces.clear();
        sounds.pieces.clear();
        EXPECT_EQ(f.push_to_end(p).back(), 0);
        const auto all_pictures = expected_units(file.pictures, picture_units);
        const auto all_sounds = expected_units(file.sounds, sound_units);
        EXPECT_EQ(pictures.units(), std::vector<bytes>(all_pictures.begin() + 3, all_pictures.end()));
        EXPECT_EQ(sounds.units(), std::vector<bytes>(all_sounds.begin() + 3, all_sounds.end()));
        EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    }
}

// Sound read out of one element as a clip, beside frame-wrapped pictures on
// the same parser: the pictures' walk and the clip's units both go to the
// end, and the frame-wrapped stream does not use up the clip.
TEST(SharedParser, MixedLayoutsOnOneParser) {
    const two_stream_file file(4);
    // The sound units all lie in the second sound element.
    const std::vector<place> sound_units = {{1, 0, 12}, {1, 12, 12}, {1, 24, 12}, {1, 36, 12}};
    for (uint32_t limit : {4096u, 5u}) {
        for (bool sound_first : {false, true}) {
            SCOPED_TRACE("chunk limit " + std::to_string(limit) + (sound_first ? ", sound attached first" : ""));
            opened_file f(file.data);
            ASSERT_EQ(f.open_result, 0) << f.messages().all();
            stream_record& sound = *f.inst().streams[1];
            index_units(f.inst(), sound, file.data, sound_track, sound_units, true);
            const uint64_t clip_key = key_offset(file.data, fb::element_key(sound_track), 1);
            sound.clip_wrapped = 1;
            sound.clip_start = clip_key + 17;
            sound.clip_length = 48;

            recording_bufstream pictures(limit), sounds(limit);
            const uint32_t p = sound_first ? f.parser_for({{1, &sounds}, {0, &pictures}})
                                           : f.parser_for({{0, &pictures}, {1, &sounds}});
            EXPECT_EQ(f.push_to_end(p).back(), 0) << f.messages().all();
            EXPECT_EQ(pictures.units(), file.pictures);
            EXPECT_EQ(sounds.units(), expected_units(file.sounds, sound_units));
            EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
        }
    }
}

// Frame-wrapped pictures that a writer put in one element, with an index
// the open did not place (as one read from an index file is): a parser that
// meets the element reads it as a clip for itself; a second parser on the
// same stream, attached before, gets every unit too.
TEST(SharedStream, TwoParsersOnOneStreamReadAsAClip) {
    const bytes clip = numbered_value(1000, 7);
    const std::vector<uint64_t> starts = {0, 150, 370, 520, 790};
    fb::file_layout layout =
        one_track_layout(fb::track_kind::picture, picture_track, fb::picture(labels::mpeg_es_frame, 1),
                         elements_of(picture_track, {clip}));
    fb::set_clip_durations(layout, int64_t(starts.size()));
    const bytes data = fb::build(layout);
    std::vector<place> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? std::size_t(starts[k + 1]) : clip.size();
        units.push_back({0, std::size_t(starts[k]), end - std::size_t(starts[k])});
    }
    const std::vector<bytes> expected = expected_units({clip}, units);
    for (bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "pushed in turns" : "one parser after the other");
        opened_file f(data);
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        stream_record& s = *f.inst().streams[0];
        const uint64_t value = key_offset(data, fb::element_key(picture_track)) + 16 + length_field_size(clip.size());
        s.index.entries.clear();
        s.index.completed_count = 0;
        s.index.running_time = 0;
        for (uint64_t at : starts) {
            index_entry e{};
            e.offset = value + at;
            e.flags = 0x80;
            e.timestamp = -1;
            s.index.entries.push_back(e);
        }
        ASSERT_EQ(complete_stream_index(f.inst(), s), result::ok);
        s.clip_wrapped = 0;

        recording_bufstream a, b;
        const uint32_t pa = f.parser_for({{0, &a}});
        const uint32_t pb = f.parser_for({{0, &b}});
        if (interleaved) {
            for (int k = 0; k < 20; ++k) {
                mxfDemuxPush(&f.inst(), pa);
                mxfDemuxPush(&f.inst(), pb);
            }
        } else {
            EXPECT_EQ(f.push_to_end(pa).back(), 0);
            EXPECT_EQ(f.push_to_end(pb).back(), 0);
        }
        EXPECT_EQ(a.units(), expected);
        EXPECT_EQ(b.units(), expected);
        EXPECT_EQ(s.clip_wrapped, 0) << "the stream record stays as the open left it";
        EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    }
}

// Two parsers on one clip-wrapped stream read the clip apart.
TEST(SharedStream, TwoParsersOnOneClipWrappedStream) {
    const clip_wrapped_sound file;
    constexpr std::size_t unit = clip_wrapped_sound::unit;
    const bytes& clip = file.clip;
    opened_file f(file.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    ASSERT_TRUE(f.inst().streams[0]->clip_wrapped);
    std::vector<bytes> expected;
    for (std::size_t k = 0; k < 3; ++k)
        expected.emplace_back(clip.begin() + long(k * unit), clip.begin() + long((k + 1) * unit));

    recording_bufstream a, b;
    const uint32_t pa = f.parser_for({{0, &a}});
    const uint32_t pb = f.parser_for({{0, &b}});
    EXPECT_EQ(mxfDemuxPush(&f.inst(), pa), int32_t(unit));
    EXPECT_EQ(f.push_to_end(pb).back(), 0);
    EXPECT_EQ(f.push_to_end(pa).back(), 0);
    EXPECT_EQ(a.units(), expected);
    EXPECT_EQ(b.units(), expected);
}

// One parser position cannot serve two streams that ask for units in turn:
// the second pull-mode stream is refused with a message, the first goes on
// getting every unit, and each stream on a parser of its own gets its own.
TEST(SharedParser, ASecondPullModeStreamIsRefused) {
    const two_stream_file file;
    opened_file f(file.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream pictures(0), sounds(0);
    const uint32_t p = f.parser_for({{0, &pictures}});
    mxfdmux_stream_settings second{1, &sounds.bs};
    EXPECT_EQ(mxfDemuxAddStream(&f.inst(), p, &second), 1);
    EXPECT_EQ(f.messages().errors, std::vector<std::string>{"demux_mxf - Parser 1 already serves pull-mode stream 0: "
                                                            "stream 1 needs a parser of its own"});
    EXPECT_EQ(sounds.bs.info_call, recording_bufstream(0).bs.info_call) << "the refused bufstream is left as it was";
    EXPECT_EQ(pull_all(pictures.bs).units, file.pictures);

    const uint32_t q = f.parser_for({{1, &sounds}});
    EXPECT_NE(q, p);
    EXPECT_EQ(pull_all(sounds.bs).units, file.sounds);
}

// ---- Pull mode reads what it delivers ----

// The input in memory, read through external I/O that counts the bytes the
// library reads.
// A sound stream pulled through a parser of its own steps over the large
// picture elements between its units without reading them; the picture
// stream still gets every unit, and both get what a push delivers.
TEST(PullReads, AParserStepsOverTheElementsItDoesNotDeliver) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    constexpr uint32_t packages = 40;
    fb::set_clip_durations(layout, packages);
    layout.content_packages = 0;
    std::vector<bytes> pictures, sounds;
    for (uint32_t k = 0; k < packages; ++k) {
        pictures.push_back(numbered_value(100000 + 10 * k, uint8_t(k)));
        sounds.push_back(numbered_value(960, uint8_t(100 + k)));
        layout.essence.push_back({fb::element_key(picture_track), pictures.back()});
        layout.essence.push_back({fb::element_key(sound_track), sounds.back()});
    }
    const bytes data = fb::build(layout);
    const api_sequence::memory_file file{data.data(), data.size()};
    mxfdmux_external_io io = api_sequence::memory_io(file);
    mxfdmux_settings settings{};
    settings.external_io = &io;
    library_fixture fx(settings);
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, "input.mxf"), 0) << fx.messages.all();

    // Parsers with the default buffer of 1 MiB, which holds ten content
    // packages: the sound parser must not fill it with pictures.
    recording_bufstream sound_sink(0), picture_sink(0);
    mxfdmux_parser_settings defaults{};
    const uint32_t sound_parser = mxfDemuxNewParser(&fx.inst(), &defaults);
    mxfdmux_stream_settings sound{1, &sound_sink.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), sound_parser, &sound), 0) << fx.messages.all();
    file.bytes_read = 0;
    EXPECT_EQ(pull_all(sound_sink.bs).units, sounds);
    EXPECT_LT(file.bytes_read, data.size() / 4) << "the sound parser read the pictures";

    const uint32_t picture_parser = mxfDemuxNewParser(&fx.inst(), &defaults);
    mxfdmux_stream_settings picture{0, &picture_sink.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), picture_parser, &picture), 0) << fx.messages.all();
    EXPECT_EQ(pull_all(picture_sink.bs).units, pictures);
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

}  // namespace
}  // namespace mxf::test
