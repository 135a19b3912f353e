// Stream discovery over whole files opened through mxfDemuxOpen: the walks
// of each operational pattern, descriptors that yield no stream, XDCAM proxy
// rates, clip-wrapped essence, and the essence references of each variant,
// with their allocation failures.
#include "streams/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demux/parser.h"
#include "klv/partitions.h"
#include "library_fixture.h"
#include "metadata/store.h"
#include "mxf_file_builder.h"
#include "streams/essence_refs.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;
using strings = std::vector<std::string>;

// The two stream_type values the tests expect in a format record, one for MPEG-2 picture and one
// for PCM sound.
constexpr uint32_t stream_type_mpeg2 = 3;
constexpr uint32_t stream_type_pcm = 201;

// A file built from a description, opened through the export.
class Discovery : public ::testing::Test {
protected:
    // Builds the layout in memory, writes it to the temporary file and opens it by name in the
    // fixture's own instance. The result is the export's raw value: 0 for success, 1 in the tests
    // here where no stream is found. The bytes stay in content after the call.
    int32_t open(const fb::file_layout& layout) {
        content = fb::build(layout);
        file.write(content);
        return mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str());
    }

    const std::vector<stream_record*>& streams() { return fx.inst().streams; }
    // Only valid once an open has left a file in the instance, since at(0) throws on an empty
    // list. structural() goes through this and needs the file's metadata as well.
    file_structure& main_file() { return *fx.inst().files.at(0); }
    structural_store& structural() { return main_file().metadata->structural; }

    library_fixture fx;
    temp_file file;
    bytes content;
};

// A file package track per sub-descriptor, each played by a material track.
fb::file_layout op1a_with_tracks(std::vector<fb::track> file_tracks, fb::descriptor d) {
    // The material package plays every file track from position 0 for 100 units. Its TrackIDs are
    // the file's plus 10, so file tracks 1, 2 and 3 are played by material tracks 11, 12 and 13,
    // and a lookup that confuses the two packages cannot match by accident.
    fb::file_layout layout;
    layout.essence_containers = {labels::mpeg_es_frame, labels::bwf_frame};
    fb::package material{true, {}, std::nullopt};
    for (const fb::track& t : file_tracks) {
        // The clip's values are duration, start position, index of the source package in
        // layout.packages, and source TrackID. Index 1 is the file package, so the order of the
        // packages set below must stay material first, file second.
        material.tracks.push_back(fb::essence_track(t.kind, t.track_id + 10, 0, {{100, 0, 1, t.track_id}}));
    }
    // file_tracks is moved from here, so the loop that derives the material tracks has to come
    // before this line.
    layout.packages = {material, {false, std::move(file_tracks), std::move(d)}};
    layout.containers = {{1}};
    return layout;
}

// ---- No stream at all ---------------------------------------------------------------------

TEST_F(Discovery, NoWalkWithoutSupportedEssenceContainers) {
    // The open has already discovered the streams once. They are released below so that
    // discover_streams can be called directly on an instance with an empty list, while the file's
    // metadata stays loaded.
    ASSERT_EQ(open(fb::op1a_picture_and_sound()), 0) << fx.messages.all();
    // The file's descriptors are all there; only its container count is gone.
    release_all_streams(fx.inst());
    // With a count of zero the walk has to stop before it reaches the descriptors, which are
    // intact and would otherwise yield two streams.
    main_file().containers.recognised_count = 0;
    auto parser = std::make_unique<mxf_parser>();
    EXPECT_EQ(discover_streams(fx.inst(), parser->reader, main_file()), result::failure);
    EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - No supported streams found\n"});
    EXPECT_TRUE(streams().empty());

    // Putting the count back is enough for the same call on the same file to succeed, which shows
    // that the refused walk left nothing behind in the instance or the file.
    main_file().containers.recognised_count = 2;
    fx.messages.clear();
    EXPECT_EQ(discover_streams(fx.inst(), parser->reader, main_file()), result::ok);
    EXPECT_EQ(streams().size(), 2u);
    EXPECT_EQ(fx.messages.all(), "");
}

// Each of the two sub-descriptors is reported and skipped separately. Only when the walk ends with
// no stream does discovery fail, and the open then adds its own message and returns 1.
TEST_F(Discovery, DescriptorsOfUnsupportedEssenceFailTheOpen) {
    // The partition pack names a known container; the descriptors name none.
    const ul unknown = labels::generic_container(0x7f, 0x01, 0x00);
    fb::file_layout layout =
        op1a_with_tracks({fb::essence_track(fb::track_kind::picture, 1, fb::mpeg_picture_track_number, {{100}}),
                          fb::essence_track(fb::track_kind::sound, 2, fb::wave_track_number, {{100}})},
                         fb::multiple({fb::picture(unknown, 1), fb::sound(unknown, 2)}));
    EXPECT_EQ(open(layout), 1);
    EXPECT_EQ(fx.messages.errors,
              (strings{"demux_mxf - Unknown stream essence\n", "demux_mxf - Unknown stream essence\n",
                       "demux_mxf - No supported streams found\n", "demux_mxf - Unknown file type!"}));
    EXPECT_TRUE(streams().empty());
}

// ---- Walks by operational pattern -----------------------------------------------------------

TEST_F(Discovery, MultipleDescriptorStreamsFollowTheSubDescriptorOrder) {
    // The tracks are listed sound, sound, picture; the sub-descriptors name
    // the picture first.
    fb::file_layout layout =
        op1a_with_tracks({fb::essence_track(fb::track_kind::sound, 1, 0x16010101, {{100}}),
                          fb::essence_track(fb::track_kind::sound, 2, 0x16010102, {{100}}),
                          fb::essence_track(fb::track_kind::picture, 3, fb::mpeg_picture_track_number, {{100}})},
                         fb::multiple({fb::picture(labels::mpeg_es_frame, 3), fb::sound(labels::bwf_frame, 1),
                                       fb::sound(labels::bwf_frame, 2)}));
    // TrackIDs and sub-descriptor positions differ on purpose: the picture is track 3 but the
    // first sub-descriptor. If the walk followed the tracks, stream 0 would be the sound of track
    // 1.
    ASSERT_EQ(open(layout), 0) << fx.messages.all();
    ASSERT_EQ(streams().size(), 3u);

    struct expected {
        uint32_t stream_type;
        uint32_t track_id;
        uint32_t track_number;
    };
    const expected rows[] = {
        {stream_type_mpeg2, 3, fb::mpeg_picture_track_number},
        {stream_type_pcm, 1, 0x16010101},
        {stream_type_pcm, 2, 0x16010102},
    };
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const stream_record& s = *streams()[i];
        // The unary plus hands the macro a copy of the value instead of a reference to the
        // record's member. The tests do this for the fields of format and info.
        EXPECT_EQ(+s.format.number, i);
        EXPECT_EQ(+s.info.stream_number, i);
        EXPECT_EQ(+s.format.stream_type, rows[i].stream_type);
        // The order key is the TrackID of the file package track, here 3, 1 and 2 for streams 0, 1
        // and 2, so it need not rise with the stream number.
        EXPECT_EQ(+s.format.order_key, rows[i].track_id);
        ASSERT_TRUE(s.essence_refs);
        ASSERT_EQ(s.essence_refs->items.size(), 1u);
        EXPECT_EQ(s.essence_refs->items[0]->track_number, rows[i].track_number);
        EXPECT_EQ(s.essence_refs->items[0]->body_sid, 1u);
        // Linked to the body of the Essence Container Data.
        EXPECT_EQ(s.essence_refs->items[0]->body, find_body(main_file(), 1));
    }
    EXPECT_EQ(fx.inst().video_stream_count, 1u);
    EXPECT_EQ(fx.inst().audio_stream_count, 2u);
}

// Two durations are kept apart: the stream's comes from the material clip, 60, while the essence
// reference still describes the whole file package clip, 100.
TEST_F(Discovery, MaterialClipGivesTheDurationPlayedInOp1a) {
    fb::file_layout layout = fb::op1a_sound_only();
    layout.packages[0].tracks[0].clips[0].duration = 60;  // of the 100 units of the file package
    ASSERT_EQ(open(layout), 0) << fx.messages.all();
    ASSERT_EQ(streams().size(), 1u);
    EXPECT_EQ(+streams()[0]->format.duration, 60);
    EXPECT_EQ(streams()[0]->essence_refs->items[0]->duration, 100u);
}

TEST_F(Discovery, JpegSubDescriptorOfOpAtomYieldsNoStream) {
    ASSERT_EQ(open(fb::op_atom(fb::multiple({fb::picture(labels::mpeg_es_frame, 1), fb::jpeg2000_sub_descriptor(),
                                             fb::sound(labels::bwf_frame, 2)}))),
              0)
        << fx.messages.all();
    // The JPEG 2000 sub-descriptor in the middle is reported as an error, yet the open succeeds.
    // Skipping it uses up no number, so the sound that is third in the list becomes stream 1.
    EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - Invalid descriptor\n"});
    ASSERT_EQ(streams().size(), 2u);
    EXPECT_EQ(+streams()[0]->format.stream_type, stream_type_mpeg2);
    EXPECT_EQ(+streams()[1]->format.stream_type, stream_type_pcm);
    EXPECT_EQ(+streams()[1]->format.number, 1u);
    // OP-Atom takes the track by its data definition.
    EXPECT_EQ(streams()[1]->essence_refs->items[0]->track_number, fb::wave_track_number);
}

// Every row has two material sound tracks. When both play track 1 of package 1 they share one
// stream; when the second plays package 2, which is a copy of the first with a body of its own,
// there are two.
TEST_F(Discovery, MaterialTracksOfTheSameFilePackageTrackGiveOneStream) {
    struct row {
        const char* what;
        ul pattern;
        bool second_track_elsewhere;  // the second material track plays another file package
        std::size_t streams;
    };
    const row rows[] = {
        {"OP2a", labels::op_2a, false, 1},
        {"OP3a", labels::op_3a, false, 1},
        {"OP2b", labels::op_2b, false, 1},
        {"OP3b", labels::op_3b, false, 1},
        {"OP2a, two file packages", labels::op_2a, true, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fb::file_layout layout;
        layout.operational_pattern = r.pattern;
        layout.essence_containers = {labels::bwf_frame};
        fb::package material{true, {}, std::nullopt};
        material.tracks.push_back(fb::essence_track(fb::track_kind::sound, 1, 0, {{100, 0, 1, 1}}));
        material.tracks.push_back(
            fb::essence_track(fb::track_kind::sound, 2, 0, {{100, 0, r.second_track_elsewhere ? 2 : 1, 1}}));
        fb::track file_track = fb::essence_track(fb::track_kind::sound, 1, fb::wave_track_number, {{100}});
        // The file track now has three lengths to choose from: its clip and the material clip say
        // 100, its sequence says 80. The checks below expect 100 for the stream and 80 for the
        // essence reference.
        file_track.sequence_duration = 80;  // shorter than the material clips
        fb::package first{false, {file_track}, fb::sound(labels::bwf_frame, 1)};
        fb::package second = first;
        layout.packages = {material, first, second};
        // Each entry pairs a package index with a BodySID, so the essence of packages 1 and 2 lies
        // in bodies 1 and 2.
        layout.containers = {{1, 1}, {2, 2}};

        // Each row opens its file in an instance of its own, so streams and messages of an earlier
        // row cannot be counted in a later one.
        library_fixture local;
        temp_file f;
        f.write(fb::build(layout));
        ASSERT_EQ(mxfDemuxOpen(&local.inst(), nullptr, f.name().c_str()), 0) << local.messages.all();
        ASSERT_EQ(local.inst().streams.size(), r.streams);
        const stream_record& s = *local.inst().streams[0];
        EXPECT_EQ(+s.format.duration, 100);
        ASSERT_EQ(s.essence_refs->items.size(), 1u);
        // A piece of the generalised patterns ends with the file track's sequence.
        EXPECT_EQ(s.essence_refs->items[0]->duration, 80u);
        EXPECT_EQ(s.essence_refs->items[0]->source_track_id, 1u);
        EXPECT_EQ(local.messages.all(), "");
    }
}

// The file track's clips of 100, 50 and 25 units add up to the 175 that the single material clip
// plays. They are expected as one essence reference over the whole length, not as one per clip.
TEST_F(Discovery, Op1bTrackOfThreeClipsIsOnePiece) {
    fb::file_layout layout;
    layout.operational_pattern = labels::op_1b;
    layout.essence_containers = {labels::bwf_frame};
    fb::package material{true, {}, std::nullopt};
    material.tracks.push_back(fb::essence_track(fb::track_kind::sound, 1, 0, {{175, 0, 1, 1}}));
    fb::track file_track =
        fb::essence_track(fb::track_kind::sound, 1, fb::wave_track_number, {{100, 4}, {50, 0}, {25, 0}});
    file_track.origin = 10;
    layout.packages = {material, {false, {file_track}, fb::sound(labels::bwf_frame, 1)}};
    layout.containers = {{1, 3}};
    ASSERT_EQ(open(layout), 0) << fx.messages.all();

    ASSERT_EQ(streams().size(), 1u);
    const stream_record& s = *streams()[0];
    EXPECT_EQ(+s.format.duration, 175);
    EXPECT_EQ(+s.format.origin_offset, 6u);  // Origin 10 less the first clip's StartPosition 4
    ASSERT_EQ(s.essence_refs->items.size(), 1u);
    const essence_ref& piece = *s.essence_refs->items[0];
    EXPECT_EQ(piece.duration, 175u);
    // The first clip's StartPosition of 4 shows only in the stream's origin_offset; the piece
    // itself starts at 0.
    EXPECT_EQ(piece.start_position, 0u);
    EXPECT_EQ(piece.body_sid, 3u);
    // Compared by address: the reference has to point at the very record the metadata store holds.
    EXPECT_EQ(piece.package, structural().file_packages->items[0].get());
    EXPECT_EQ(piece.source_track_id, 1u);
    EXPECT_EQ(piece.track_number, fb::wave_track_number);
}

// ---- Streams dropped at set-up --------------------------------------------------------------

TEST_F(Discovery, XdcamProxyRates) {
    // The expected field rate is twice the sample rate, rounded to a whole number: 24000/1001
    // doubled is about 47.95, giving 48. The frame duration is 27,000,000 divided by the sample
    // rate: 27,000,000 * 1001 / 24000 = 1,126,125, and 27,000,000 / 25 = 1,080,000.
    struct row {
        rational sample_rate;
        int32_t field_rate;  // 0: the stream is dropped
        int32_t frame_duration;
    };
    const row rows[] = {
        {{24000, 1001}, 48, 1126125}, {{30, 1}, 0, 0},        {{25, 1}, 50, 1080000},
        {{30000, 1001}, 60, 900900},  {{50, 1}, 100, 540000}, {{60000, 1001}, 120, 450450},
    };
    // One proxy sound stream per rate, after a proxy picture stream.
    std::vector<fb::track> tracks = {fb::essence_track(fb::track_kind::picture, 1, 0x15010501, {{100}})};
    fb::descriptor proxy_picture = fb::picture(fb::mpeg_es_61_07, 1);
    proxy_picture.picture_coding = fb::mpeg4_coding;
    std::vector<fb::descriptor> subs = {proxy_picture};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // TrackID 1 belongs to the picture, so the sounds take 2 to 7. Adding the TrackID to the
        // track number keeps each number distinct as well, from 0x16010102 to 0x16010107.
        uint32_t id = uint32_t(i + 2);
        tracks.push_back(fb::essence_track(fb::track_kind::sound, id, 0x16010100 + id, {{100}}));
        fb::descriptor d = fb::sound(fb::proxy_sound, id);
        d.sample_rate = rows[i].sample_rate;
        subs.push_back(d);
    }

    // The proxy essence container in the partition pack marks the writer.
    for (bool proxy_writer : {true, false}) {
        SCOPED_TRACE(proxy_writer);
        fb::file_layout layout = op1a_with_tracks(tracks, fb::multiple(subs));
        layout.essence_containers = {fb::proxy_sound};
        if (proxy_writer) layout.essence_containers.push_back(fb::mpeg_es_61_07);

        library_fixture local;
        temp_file f;
        f.write(fb::build(layout));
        ASSERT_EQ(mxfDemuxOpen(&local.inst(), nullptr, f.name().c_str()), 0) << local.messages.all();
        const auto& list = local.inst().streams;
        // Without the marker the same tracks and descriptors are ordinary sound: all six rates are
        // accepted, 30/1 included, which with the picture makes seven streams, none flagged as
        // proxy.
        if (!proxy_writer) {
            EXPECT_EQ(list.size(), 1 + std::size(rows));
            for (const stream_record* s : list) EXPECT_EQ(s->xdcam_proxy, 0u);
            EXPECT_EQ(local.messages.all(), "");
            continue;
        }
        // The finished text and the format string are checked separately, so a host that looks at
        // the unexpanded format still finds the wording it expects.
        EXPECT_EQ(local.messages.errors, strings{"demux_mxf - Unsupported frame rate 30/1 in XDCAM proxy file"});
        EXPECT_EQ(local.messages.error_formats,
                  strings{"demux_mxf - Unsupported frame rate %d/%d in XDCAM proxy file"});
        // One picture and six sounds, less the one dropped for 30/1, leave six streams. That this
        // equals the number of rows is a coincidence of the one picture and the one dropped rate.
        ASSERT_EQ(list.size(), std::size(rows));
        EXPECT_EQ(list[0]->proxy_field_rate, 50);  // the picture's SampleRate, 25/1
        // Counts the surviving streams, starting after the picture at 0. It advances only for rows
        // that are kept, so the check on the numbers also proves that the dropped 30/1 stream
        // leaves no gap: 25/1 is stream 2.
        std::size_t n = 1;
        for (const row& r : rows) {
            if (r.field_rate == 0) continue;
            SCOPED_TRACE(n);
            const stream_record& s = *list[n];
            EXPECT_EQ(+s.format.number, n);
            EXPECT_EQ(+s.info.stream_number, n);
            EXPECT_EQ(s.xdcam_proxy, 1u);
            EXPECT_EQ(s.proxy_field_rate, r.field_rate);
            EXPECT_EQ(s.proxy_frame_duration, r.frame_duration);
            ++n;
        }
    }
}

// The descriptor's label promises clip wrapping in every row; what varies is the element found in
// the body. An element of the frame-wrapped kind is refused just like a missing one, even though
// its key agrees with the track number.
TEST_F(Discovery, ClipWrappedEssenceNeedsItsElement) {
    struct row {
        const char* what;
        uint32_t track_number;  // also the last bytes of the element's key
        uint32_t elements;
        bool opens;
    };
    const row rows[] = {
        {"clip-wrapped wave element", fb::wave_clip_track_number, 1, true},
        {"frame-wrapped wave element", fb::wave_track_number, 1, false},
        {"no essence element", fb::wave_clip_track_number, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fb::file_layout layout = fb::op1a_sound_only(labels::bwf_clip);
        layout.packages[1].tracks[0].track_number = r.track_number;
        // Zero content packages gives a body without any essence element, as the last row needs.
        layout.content_packages = r.elements;
        layout.element_size = 1000;
        library_fixture local;
        temp_file f;
        bytes built = fb::build(layout);
        f.write(built);
        int32_t opened = mxfDemuxOpen(&local.inst(), nullptr, f.name().c_str());
        if (!r.opens) {
            EXPECT_EQ(opened, 1);
            // The failed set-up drops the file's only stream, so the messages follow the failure
            // outwards: the clip container, then discovery, then the open.
            EXPECT_EQ(local.messages.errors,
                      (strings{"demux_mxf - Unable to setup clip container info, file is corrupted\n",
                               "demux_mxf - No supported streams found\n", "demux_mxf - Unknown file type!"}));
            continue;
        }
        ASSERT_EQ(opened, 0) << local.messages.all();
        ASSERT_EQ(local.inst().streams.size(), 1u);
        const stream_record& s = *local.inst().streams[0];
        EXPECT_EQ(s.clip_wrapped, 1u);
        // The value follows the key and a 3-byte length.
        const ul key = fb::element_key(r.track_number);
        auto at = std::search(built.begin(), built.end(), key.begin(), key.end());
        // The expected offset is taken from the built bytes, not from the library. The element's
        // 1000 bytes are 0x3E8, which needs the long-form length 0x82 0x03 0xE8; with a key at
        // offset 5000 the value would begin at 5019.
        EXPECT_EQ(s.clip_start, uint64_t(at - built.begin()) + 16 + 3);
        EXPECT_EQ(s.clip_length, 1000u);
        // Clip wrapping is recorded on the body as well as on the stream.
        EXPECT_EQ(find_body(*local.inst().files[0], 1)->clip_wrapped, 1u);
    }
}

// ---- Essence references: allocation failures -------------------------------------------------

TEST_F(Discovery, CollectingEssenceRefsReportsAllocationFailures) {
    // One file serves every variant: the file package's picture track 1 is
    // found by its category, by its TrackID, through the Essence Container
    // Data and through the material package's clip.
    ASSERT_EQ(open(fb::op1a_picture_and_sound()), 0) << fx.messages.all();
    package_record* package = structural().file_packages->items[0].get();

    struct row {
        const char* what;
        essence_ref_variant variant;
        const char* list_message;
    };
    const row rows[] = {
        {"A", essence_ref_variant::atom, "demux_mxf - Unable to allocate vector for source clips"},
        {"B", essence_ref_variant::single_item, "Unable to allocate vector for source clips"},
        {"C", essence_ref_variant::ganged, "demux_mxf - Unable to allocate vector for source clips"},
        {"D", essence_ref_variant::alternate, "demux_mxf - Unable to allocate vector for source clips"},
        {"E", essence_ref_variant::generalised, "demux_mxf - Unable to allocate vector for source clips"},
    };
    // The message contains the record's size, so it is built with sizeof and keeps matching when
    // essence_ref changes or the platform differs.
    const std::string entry_message =
        "demux_mxf - Unable to allocate " + std::to_string(sizeof(essence_ref)) + " bytes for source clip";
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The list is the first allocation, the entry the second.
        for (unsigned long failing : {0ul, 1ul, 2ul}) {
            SCOPED_TRACE(failing);
            // Made before the failure is armed, so that its own allocation is not counted. Each
            // case needs a new stream, because a successful collection leaves its list in the
            // record.
            owned<stream_record> stream = make_record<stream_record>(fx.inst());
            ASSERT_TRUE(stream);
            // The stream has not been through set-up, so the picture category that one variant
            // searches by must be set by hand.
            stream->is_video = 1;
            // A new reader for each case starts with read_error clear; one that had seen a failure
            // would carry the flag into the next case.
            auto parser = std::make_unique<mxf_parser>();
            fx.messages.clear();
            // The argument says which allocation from now on fails, counted from 1; 0 arms
            // nothing, so the first pass is the control that must succeed.
            mxf::testing::fail_allocation(failing);
            result got = collect_essence_refs(r.variant, fx.inst(), parser->reader, main_file(), *stream, package, 1);
            // Disarmed before the checks, so that a failure which was never reached cannot hit a
            // later allocation.
            mxf::testing::fail_allocation(0);
            if (failing == 0) {
                EXPECT_EQ(got, result::ok);
                ASSERT_TRUE(stream->essence_refs);
                EXPECT_EQ(stream->essence_refs->items.size(), 1u);
                EXPECT_EQ(stream->essence_refs->items[0]->track_number, fb::mpeg_picture_track_number);
                EXPECT_EQ(parser->reader.read_error, 0u);
                EXPECT_EQ(fx.messages.all(), "");
                continue;
            }
            EXPECT_EQ(got, result::failure);
            // A failed allocation is reported twice over, in the result and in the reader's
            // read_error flag, for the list and the entry alike.
            EXPECT_EQ(parser->reader.read_error, 1u);
            EXPECT_EQ(fx.messages.errors, strings{failing == 1 ? std::string(r.list_message) : entry_message});
        }
    }
}

TEST_F(Discovery, SetupFailureAfterTheStreamWasListedRemovesIt) {
    // A stream record allocation failure: nothing is listed, the walk goes on.
    ASSERT_EQ(open(fb::op1a_picture_and_sound()), 0) << fx.messages.all();
    // Starts from an empty list, so that what setup_stream adds or removes can be seen directly.
    release_all_streams(fx.inst());
    fx.messages.clear();
    package_record* package = structural().file_packages->items[0].get();
    // The cast holds only because this file's package has a multiple descriptor; its first
    // sub-descriptor is the picture's.
    const descriptor_ref* picture = static_cast<const multiple_descriptor_record*>(package->descriptor->descriptor)
                                        ->subdescriptor_refs->items[0]
                                        .get();
    auto parser = std::make_unique<mxf_parser>();

    mxf::testing::fail_allocation(1);
    EXPECT_EQ(setup_stream(fx.inst(), parser->reader, package, picture), result::failure);
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - Unable to allocate " + std::to_string(sizeof(stream_record)) +
                                          " bytes for stream info"});
    EXPECT_TRUE(streams().empty());

    // The essence references' list: the stream is listed, then removed.
    fx.messages.clear();
    // Arming starts the count afresh: the stream record is now the first allocation and succeeds,
    // and the list of essence references is the second.
    mxf::testing::fail_allocation(2);
    EXPECT_EQ(setup_stream(fx.inst(), parser->reader, package, picture), result::failure);
    mxf::testing::fail_allocation(0);
    // The inner message is the one without the prefix, as in variant B's row above; setup_stream
    // then adds its own.
    EXPECT_EQ(fx.messages.errors, (strings{"Unable to allocate vector for source clips",
                                           "demux_mxf - Unable to setup stream source clips\n"}));
    // The failed stream must be gone from the instance's list, or the host would be offered a
    // stream without essence references.
    EXPECT_TRUE(streams().empty());

    fx.messages.clear();
    // The same arguments succeed once memory is available, and the stream gets number 0: neither
    // failed attempt has used up a number.
    EXPECT_EQ(setup_stream(fx.inst(), parser->reader, package, picture), result::ok);
    ASSERT_EQ(streams().size(), 1u);
    EXPECT_EQ(+streams()[0]->format.number, 0u);
}

}  // namespace
}  // namespace mxf::test
