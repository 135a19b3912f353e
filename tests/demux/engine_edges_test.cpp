// Edges of the engine that a changed comparison would move: a clip unit
// whose next indexed unit lies no later, a stop at the key unit itself, an
// index-addressed unit at its element's very end, a pull request with a
// record of the wrong size, the child named in a failed wake's message, and
// size updates through external I/O without growing files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "demux/parser.h"
#include "demux/unit_records.h"
#include "api_sequence.h"
#include "engine_fixture.h"
#include "index/index_build.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

constexpr uint32_t picture_track = fb::mpeg_picture_track_number;
constexpr uint32_t sound_track = fb::wave_track_number;

void set_entries(instance& inst, stream_record& s, const std::vector<std::pair<uint64_t, uint32_t>>& places) {
    s.index.entries.clear();
    s.index.completed_count = 0;
    s.index.running_time = 0;
    for (const auto& [offset, inside] : places) {
        index_entry e{};
        e.offset = offset;
        e.in_element_offset = inside;
        e.flags = 0x80;
        e.timestamp = -1;
        s.index.entries.push_back(e);
    }
    ASSERT_EQ(complete_stream_index(inst, s), result::ok);
}

// A unit of a clip runs to the next indexed unit, or to the clip's end when
// the next one lies no later than itself.
TEST(EngineEdges, AClipUnitWhoseNextUnitIsNoLaterRunsToTheClipsEnd) {
    const clip_wrapped_sound file;
    const bytes& clip = file.clip;
    opened_file f(file.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    stream_record& s = *f.inst().streams[0];
    ASSERT_TRUE(s.clip_wrapped);
    const uint64_t start = s.clip_start;
    set_entries(f.inst(), s, {{start, 0}, {start + 100, 0}, {start + 100, 0}});
    recording_bufstream sink(0x10000);
    const uint32_t p = f.parser_for({{0, &sink}});
    EXPECT_EQ(f.push_to_end(p).back(), 0);
    const bytes rest(clip.begin() + 100, clip.end());
    EXPECT_EQ(sink.units(), (std::vector<bytes>{bytes(clip.begin(), clip.begin() + 100), rest, rest}));
}

// An OP1a file of `packages` content packages of a picture (40 + k bytes)
// and a sound element (48 bytes).
struct interleaved {
    std::vector<bytes> pictures, sounds;
    bytes data;
    explicit interleaved(uint32_t packages) {
        fb::file_layout layout = fb::op1a_picture_and_sound();
        fb::set_clip_durations(layout, packages);
        layout.content_packages = 0;
        for (uint32_t k = 0; k < packages; ++k) {
            pictures.push_back(numbered_value(40 + k, uint8_t(2 * k + 1)));
            sounds.push_back(numbered_value(48, uint8_t(2 * k + 2)));
            layout.essence.push_back({fb::element_key(picture_track), pictures.back()});
            layout.essence.push_back({fb::element_key(sound_track), sounds.back()});
        }
        data = fb::build(layout);
    }
};

// A stop at the key unit itself is no stop: delivery goes on to the end.
// A stop one unit later ends delivery there.
TEST(EngineEdges, AStopAtTheKeyUnitItselfIsNoStop) {
    const interleaved file(4);
    opened_file f(file.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream pictures, sounds;
    const uint32_t p = f.parser_for({{0, &pictures}, {1, &sounds}});
    for (int64_t stop : {1, 2}) {
        SCOPED_TRACE("stop at unit " + std::to_string(stop));
        mxfdmux_seek_info seek{};
        seek.start_pos = 1;
        seek.stop_pos = stop;
        seek.seek_flags = MXFDMUX_SEEK_UNITS;
        ASSERT_EQ(mxfDemuxSetPositions(&f.inst(), p, &seek), 0) << f.messages().all();
        pictures.pieces.clear();
        sounds.pieces.clear();
        EXPECT_EQ(f.push_to_end(p).back(), 0);
        const std::size_t last = stop == 1 ? 4 : 2;
        EXPECT_EQ(pictures.units(), std::vector<bytes>(file.pictures.begin() + 1, file.pictures.begin() + long(last)));
    }
}

// An index-addressed unit that starts at its element's very end is an
// empty unit: seeking to it is no failure, and the push ends there.
TEST(EngineEdges, AnIndexAddressedUnitAtItsElementsEndIsNoFailure) {
    const interleaved file(2);
    opened_file f(file.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    stream_record& s = *f.inst().streams[1];
    s.wave_0b_audio = 1;
    const uint64_t first = key_offset(file.data, fb::element_key(sound_track), 0);
    const uint64_t second = key_offset(file.data, fb::element_key(sound_track), 1);
    set_entries(f.inst(), s, {{first, 0}, {first, 24}, {first, 48}, {second, 0}});
    recording_bufstream sink;
    const uint32_t p = f.parser_for({{1, &sink}});
    mxfdmux_seek_info seek{};
    seek.start_pos = 2;
    seek.seek_flags = MXFDMUX_SEEK_UNITS;
    ASSERT_EQ(mxfDemuxSetPositions(&f.inst(), p, &seek), 0) << f.messages().all();
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), 0);
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    // One byte further is past the element: that fails.
    set_entries(f.inst(), s, {{first, 0}, {first, 24}, {first, 49}, {second, 0}});
    ASSERT_EQ(mxfDemuxSetPositions(&f.inst(), p, &seek), 0) << f.messages().all();
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
}

// A unit request's record must be exactly 82 bytes: any other size is
// answered 0 with the record untouched and no unit taken.
TEST(EngineEdges, AUnitRequestWithARecordOfAnotherSizeTakesNothing) {
    const interleaved file(2);
    opened_file f(file.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(0);
    f.parser_for({{1, &sink}});
    for (uint32_t size : {83u, 90u, 81u}) {
        SCOPED_TRACE("record of " + std::to_string(size) + " bytes");
        std::vector<uint8_t> record(size + 8, 0xab);
        EXPECT_EQ(sink.bs.info_call(&sink.bs, 0, unit_info_id, record.data(), size), 0u);
        EXPECT_EQ(record, std::vector<uint8_t>(size + 8, 0xab));
    }
    EXPECT_EQ(pull_all(sink.bs).units, file.sounds) << "no unit was taken";
}

// Each child of a failed wake is named by its place among its parent's
// children.
TEST(EngineEdges, AFailedWakeNamesTheChildThatFailed) {
    // OP2a: a picture body and two sound bodies, so that the second and
    // third streams attached get child parsers.
    fb::file_layout layout;
    layout.operational_pattern = labels::op_2a;
    layout.essence_containers = {labels::mpeg_es_frame, labels::bwf_frame};
    fb::package material{true, {}, std::nullopt};
    material.tracks.push_back(fb::timecode_track(1, 90000));
    material.tracks.push_back(fb::essence_track(fb::track_kind::picture, 2, 0, {{4, 0, 1, 1}}));
    material.tracks.push_back(fb::essence_track(fb::track_kind::sound, 3, 0, {{4, 0, 2, 1}}));
    material.tracks.push_back(fb::essence_track(fb::track_kind::sound, 4, 0, {{4, 0, 3, 1}}));
    fb::package picture_source{false, {}, fb::picture(labels::mpeg_es_frame, 1)};
    picture_source.tracks.push_back(fb::essence_track(fb::track_kind::picture, 1, picture_track, {{4}}));
    fb::package sound_a{false, {}, fb::sound(labels::bwf_frame, 1)};
    sound_a.tracks.push_back(fb::essence_track(fb::track_kind::sound, 1, sound_track, {{4}}));
    fb::package sound_b = sound_a;
    layout.packages = {material, picture_source, sound_a, sound_b};
    layout.containers = {{1, 1}, {2, 2}, {3, 3}};
    layout.element_size = 700;
    opened_file f(fb::build(layout));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    ASSERT_EQ(f.inst().streams.size(), 3u);
    recording_bufstream a(300), b(300), c(300);
    const uint32_t p = f.parser_for({{0, &a}, {1, &b}, {2, &c}}, 1024);
    ASSERT_EQ(f.parser(p).children->items.size(), 2u);
    ASSERT_GT(mxfDemuxPush(&f.inst(), p), 0);
    std::vector<std::string> named;
    for (unsigned long n = 1; n < 20; ++n) {
        ASSERT_EQ(mxfDemuxSleepParser(&f.inst(), p), 0);
        f.messages().clear();
        mxf::testing::fail_allocation(n);
        const int32_t woke = mxfDemuxWakeParser(&f.inst(), p);
        mxf::testing::fail_allocation(0);
        if (woke == 0) break;
        for (const std::string& e : f.messages().errors) {
            if (e.find("child parser") != std::string::npos) named.push_back(e.substr(0, e.find(" Unable")));
        }
        ASSERT_EQ(mxfDemuxWakeParser(&f.inst(), p), 0) << f.messages().all();
    }
    EXPECT_EQ(named, (std::vector<std::string>{"demux_mxf - wake_parser - child parser 0",
                                               "demux_mxf - wake_parser - child parser 1"}));
}

// ---- Sizes announced through external I/O ----

// Without growing files, a size the caller announces through
// mxfDemuxUpdateFilesize is taken all the same, a larger one and a smaller
// one: a push reads up to it.
TEST(EngineEdges, ExternalIoSizeUpdatesWithoutGrowingFiles) {
    const interleaved file(6);
    const api_sequence::memory_file input{file.data.data(), file.data.size()};
    mxfdmux_external_io io = api_sequence::memory_io(input);
    mxfdmux_settings settings{};
    settings.external_io = &io;
    library_fixture fx(settings);
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, "input.mxf"), 0) << fx.messages.all();
    recording_bufstream sounds;
    mxfdmux_parser_settings ps{};
    const uint32_t p = mxfDemuxNewParser(&fx.inst(), &ps);
    mxfdmux_stream_settings stream{1, &sounds.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), p, &stream), 0);

    // The file shrinks to the end of its second sound element.
    const uint64_t second = key_offset(file.data, fb::element_key(sound_track), 1) + 17 + 48;
    ASSERT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), p, second), 0) << fx.messages.all();
    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &info), 0);
    EXPECT_EQ(uint64_t{info.file_size}, second);
    int32_t r = 1;
    for (int i = 0; i < 20 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), p);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sounds.units(), std::vector<bytes>(file.sounds.begin(), file.sounds.begin() + 2));

    // It is whole again: the push goes on from there.
    ASSERT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), p, file.data.size()), 0) << fx.messages.all();
    r = 1;
    for (int i = 0; i < 20 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), p);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sounds.units(), file.sounds);
}

}  // namespace
}  // namespace mxf::test
