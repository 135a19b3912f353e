// Downstream delivery: units in pieces of the bufstream's chunk limit with
// their records, offsets and timestamps; zero-sized units, units larger
// than the parser's buffer and files that end inside a unit; bufstreams
// that take fewer bytes than offered; pull mode through the library's info
// handler; colorimetry; the decoder configuration after a seek; the sample
// layout of sound units, D-10 AES3 element headers and converted sound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "demux/pull_handler.h"
#include "engine_fixture.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

constexpr uint32_t picture_track = fb::mpeg_picture_track_number;

// Three long-GOP MPEG-2 pictures stored I0 P2 B1 (display numbers) and
// indexed with their temporal offsets: stored order is not presentation
// order, so each timestamp can only come from the index.
struct gop_file {
    std::vector<bytes> values = {numbered_value(2500, 1), numbered_value(700, 2), numbered_value(1000, 3)};
    bytes data;

    gop_file() {
        index_table_segment segment;
        segment.index_duration = 3;
        segment.delta_entries = {{-1, 0, 0}};  // reordered by temporal offset
        uint64_t stream_offset = 0;
        const int8_t temporal[] = {0, 1, -1};
        const int8_t key_frame[] = {0, -1, -2};
        const uint8_t flags[] = {0x80, 0x22, 0x33};
        for (std::size_t k = 0; k < values.size(); ++k) {
            segment.index_entries.push_back({temporal[k], key_frame[k], flags[k], stream_offset, {}, {}});
            stream_offset += 16 + length_field_size(values[k].size()) + values[k].size();
        }
        data = fb::build(one_track_layout(fb::track_kind::picture, picture_track, fb::picture(labels::mpeg_es_frame, 1),
                                          elements_of(picture_track, values), segment));
    }
    uint64_t key(std::size_t k) const { return key_offset(data, fb::element_key(picture_track), k); }
    uint64_t value(std::size_t k) const { return key(k) + 16 + length_field_size(values[k].size()); }
};

TEST(Delivery, UnitsArriveInPiecesOfTheChunkLimitWithTheirRecords) {
    gop_file g;
    opened_file f(g.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(1000);
    const uint32_t p = f.parser_for({{0, &sink}});
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{1000, 1000, 500, 700, 1000, 0}));
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    EXPECT_EQ(sink.units(), g.values);

    // unit, piece size, flags
    struct expected_piece {
        std::size_t unit;
        uint32_t size;
        uint32_t flags;
    };
    const expected_piece expected[] = {{0, 1000, 0x1}, {0, 1000, 0x0}, {0, 500, 0x4}, {1, 700, 0x5}, {2, 1000, 0x5}};
    const int64_t timestamps[] = {0, 2 * ticks_per_frame, ticks_per_frame};
    ASSERT_EQ(sink.pieces.size(), std::size(expected));
    for (std::size_t i = 0; i < sink.pieces.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        const received_piece& piece = sink.pieces[i];
        const expected_piece& e = expected[i];
        EXPECT_EQ(piece.data.size(), e.size);
        EXPECT_EQ(piece.info.piece_size, e.size);
        EXPECT_EQ(piece.info.flags, e.flags);
        EXPECT_EQ(piece.info.address, 0u) << "push mode";
        EXPECT_EQ(piece.info.key_offset, g.key(e.unit));
        EXPECT_EQ(piece.info.value_offset, g.value(e.unit));
        EXPECT_EQ(piece.info.timestamp, timestamps[e.unit]);
        const bool first = e.flags & unit_flag_first_piece;
        ASSERT_EQ(piece.timing.has_value(), first);
        ASSERT_EQ(piece.timecode.has_value(), first);
        if (!first) continue;
        EXPECT_EQ(piece.timing->start, timestamps[e.unit]);
        EXPECT_EQ(piece.timing->end, timestamps[e.unit] + ticks_per_frame);
        EXPECT_EQ(piece.timing->value_length, g.values[e.unit].size());
        EXPECT_EQ(piece.timing->start_valid, 1);
        // 01:00:00:00 at 25 frames a second, plus the unit number.
        EXPECT_EQ(piece.timecode->hours, 1u);
        EXPECT_EQ(piece.timecode->frames, uint32_t(e.unit));
    }
    // The colorimetry once, before the first unit; each piece closed by its
    // unit information record.
    ASSERT_FALSE(sink.info_ids.empty());
    EXPECT_EQ(sink.info_ids.front(), colorimetry_info_id);
    EXPECT_EQ(std::count(sink.info_ids.begin(), sink.info_ids.end(), colorimetry_info_id), 1);
    EXPECT_EQ(sink.info_ids.back(), unit_info_id);
    EXPECT_TRUE(sink.pending.empty());
}

// A bufstream that takes one byte fewer than offered stops the parser for
// good, whether it fails on a unit's first piece or a later one.
TEST(Delivery, ABufstreamThatTakesFewerBytesStopsTheParserForGood) {
    for (std::size_t failing_piece : {0u, 1u, 3u}) {
        SCOPED_TRACE("failing piece " + std::to_string(failing_piece));
        gop_file g;
        opened_file f(g.data);
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        recording_bufstream sink(1000);
        const uint32_t p = f.parser_for({{0, &sink}});
        const int32_t sizes[] = {1000, 1000, 500, 700};
        for (std::size_t i = 0; i < failing_piece; ++i) ASSERT_EQ(mxfDemuxPush(&f.inst(), p), sizes[i]);
        sink.short_by = 1;
        EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
        EXPECT_EQ(f.messages().errors,
                  std::vector<std::string>{"demux_mxf - send_downstream: Unable to copy " +
                                           std::to_string(sizes[failing_piece]) + " bytes to stream bufstream"});
        sink.short_by = 0;
        const std::size_t offered = sink.offered.size();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
        EXPECT_EQ(sink.offered.size(), offered) << "nothing more is offered";
        EXPECT_EQ(f.messages().errors.size(), 1u) << "reported once";
        EXPECT_EQ(sink.pieces.size(), failing_piece) << "the failed piece has no unit information record";
    }
}

// ---- Pull mode ----

TEST(PullMode, AttachingInstallsTheLibrarysHandler) {
    gop_file g;
    opened_file f(g.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(0), pushed(4096);
    const auto own_info_call = pushed.bs.info_call;
    const uint32_t p = f.parser_for({{0, &sink}});
    f.parser_for({{0, &pushed}});
    EXPECT_EQ(sink.bs.info_call, &pull_info_handler);
    EXPECT_EQ(pushed.bs.info_call, own_info_call) << "push mode keeps the bufstream's own";
    ASSERT_EQ(f.parser(p).attached.size(), 1u);
    EXPECT_EQ(sink.bs.info_context, f.parser(p).attached.front().get());
    // Pushed all the same, the stream's units are handed out one per push:
    // the records of a piece are not sent into the library's own handler,
    // which would run a read step inside the read step and lose the units
    // it took.
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{2500, 700, 1000, 0}));
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
}

// Requests deliver the units one after the other; each address holds the
// piece's bytes until the next request. A unit larger than the buffer comes
// in pieces of what the buffer holds.
TEST(PullMode, RequestsDeliverEveryUnitAndThenTheEnd) {
    for (uint32_t buffer_size : {0u, 1024u}) {
        SCOPED_TRACE("buffer " + std::to_string(buffer_size));
        gop_file g;
        opened_file f(g.data);
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        recording_bufstream sink(0);
        f.parser_for({{0, &sink}}, buffer_size);

        std::vector<bytes> units;
        std::vector<piece_info> firsts;
        std::size_t pieces = 0;
        bool open = false;
        for (int i = 0; i < 20; ++i) {
            pulled u = pull(sink.bs);
            ASSERT_EQ(u.result, 0u);
            if (u.info.end_of_stream) break;
            ASSERT_EQ(bool(u.info.flags & unit_flag_first_piece), !open);
            if (!open) {
                units.emplace_back();
                firsts.push_back(u.info);
            }
            EXPECT_NE(u.info.address, 0u);
            ++pieces;
            units.back().insert(units.back().end(), u.data.begin(), u.data.end());
            open = !(u.info.flags & unit_flag_complete);
        }
        EXPECT_EQ(units, g.values);
        EXPECT_GT(pieces, buffer_size ? 4u : 2u) << "the 2,500-byte unit does not fit the buffer";
        ASSERT_EQ(firsts.size(), 3u);
        const int64_t timestamps[] = {0, 2 * ticks_per_frame, ticks_per_frame};
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(firsts[k].key_offset, g.key(k));
            EXPECT_EQ(firsts[k].value_offset, g.value(k));
            EXPECT_EQ(firsts[k].timestamp, timestamps[k]);
        }
        EXPECT_TRUE(sink.info_ids.empty()) << "a request's records go to the caller's record only";

        // The end, again and again: the record cleared but for its end byte.
        for (int i = 0; i < 2; ++i) {
            unit_info_record record;
            std::memset(&record, 0xab, sizeof record);
            EXPECT_EQ(sink.bs.info_call(&sink.bs, 0, unit_info_id, &record, sizeof record), 0u);
            uint8_t expected[sizeof record] = {};
            expected[73] = 1;
            EXPECT_EQ(std::memcmp(&record, expected, sizeof record), 0);
        }
        EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    }
}

TEST(PullMode, TheHandlerAnswersTimingAndColorimetryAndRefusesTheRest) {
    gop_file g;
    opened_file f(g.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(0);
    f.parser_for({{0, &sink}});
    bufstream_tt& bs = sink.bs;

    // A unit request of the wrong size does nothing.
    uint8_t short_record[82];
    std::memset(short_record, 0x5a, sizeof short_record);
    EXPECT_EQ(bs.info_call(&bs, 0, unit_info_id, short_record, 80), 0u);
    for (uint8_t b : short_record) ASSERT_EQ(b, 0x5a);

    pulled first = pull(bs);
    ASSERT_EQ(first.result, 0u);
    EXPECT_EQ(first.info.key_offset, g.key(0)) << "the request of size 80 took no unit";
    while (!(first.info.flags & unit_flag_complete)) first = pull(bs);
    pulled second = pull(bs);
    ASSERT_EQ(second.info.flags, 0x5u);

    uint8_t timing_bytes[sizeof(timing_record)];
    std::memset(timing_bytes, 0xee, sizeof timing_bytes);
    EXPECT_EQ(bs.info_call(&bs, 0, timing_info_id, timing_bytes, sizeof timing_bytes), 0u);
    const timing_info timing = unpacked_timing(timing_bytes);
    EXPECT_EQ(timing.start, 2 * ticks_per_frame);
    EXPECT_EQ(timing.end, 3 * ticks_per_frame);
    EXPECT_EQ(timing.value_length, 700u);
    EXPECT_EQ(timing.start_valid, 1);
    EXPECT_TRUE(timing.rest_zero);

    // Colour labels that map to primaries 5, transfer 8, matrix 6.
    stream_record& s = *f.inst().streams[0];
    uint8_t colour_bytes[sizeof(colorimetry_record)];
    std::memset(colour_bytes, 0x11, sizeof colour_bytes);
    EXPECT_EQ(bs.info_call(&bs, 0, colorimetry_request_id, colour_bytes, sizeof colour_bytes), info_not_served)
        << "no colour information";
    s.colour_info_present = 1;
    s.colour_primaries = mxf_ul{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x06, 0x04, 0x01, 0x01, 0x01, 0x03, 0x02}};
    s.transfer_characteristic =
        mxf_ul{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x06, 0x04, 0x01, 0x01, 0x01, 0x01, 0x06}};
    s.coding_equations = mxf_ul{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x02, 0x01}};
    EXPECT_EQ(bs.info_call(&bs, 0, colorimetry_request_id, colour_bytes, sizeof colour_bytes), 0u);
    const colour_codes colours = unpacked_colours(colour_bytes);
    EXPECT_EQ(colours.colour_primaries, 5u);
    EXPECT_EQ(colours.transfer_characteristic, 8u);
    EXPECT_EQ(colours.matrix_coefficients, 6u);
    EXPECT_EQ(colour_bytes[4], 0x11) << "only the three codes are written";
    EXPECT_EQ(colour_bytes[44], 0x11);

    struct refused {
        uint32_t id;
        uint32_t size;
        bool null_record;
    };
    for (const refused& r :
         {refused{timing_info_id, 71, false}, refused{timing_info_id, 72, true},
          refused{colorimetry_request_id, 151, false}, refused{colorimetry_request_id, 152, true},
          refused{unit_info_id, 82, true}, refused{colorimetry_info_id, 152, false}, refused{0x12345, 82, false}}) {
        SCOPED_TRACE(std::to_string(r.id) + " size " + std::to_string(r.size));
        uint8_t record[200] = {};
        EXPECT_EQ(bs.info_call(&bs, 0, r.id, r.null_record ? nullptr : record, r.size), info_not_served);
    }
    EXPECT_EQ(pull(bs).info.key_offset, g.key(2)) << "refused requests take no unit";
}

// Stream type 14 is delivered from the buffer whole: the buffer grows to a
// unit larger than itself, and a pull-mode unit comes in one piece.
TEST(PullMode, AWholeUnitStreamGetsEachUnitInOnePiece) {
    const ul whole_unit_container = labels::generic_container(0x1c, 0x01, 0x00);
    const std::vector<bytes> values = {numbered_value(3000, 1), numbered_value(5000, 2), numbered_value(100, 3)};
    opened_file f(fb::build(one_track_layout(fb::track_kind::picture, picture_track,
                                             fb::picture(whole_unit_container, 1, keys::cdci_descriptor),
                                             elements_of(picture_track, values))));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    const uint32_t type = f.format(0).stream_type;
    ASSERT_EQ(type, 14u);
    recording_bufstream puller(0);
    f.parser_for({{0, &puller}}, 1024);
    for (const bytes& v : values) {
        pulled u = pull(puller.bs);
        ASSERT_EQ(u.result, 0u);
        EXPECT_EQ(u.info.flags, 0x5u);
        EXPECT_EQ(u.data, v);
    }
    EXPECT_EQ(pull(puller.bs).info.end_of_stream, 1);

    recording_bufstream sink(0x10000);
    const uint32_t p = f.parser_for({{0, &sink}}, 1024);
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{3000, 5000, 100, 0}));
    EXPECT_EQ(sink.units(), values);
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
}

// A request whose offset argument is not 0 rebuilds the stored timing
// record from the unit's record.
TEST(PullMode, ARequestWithAnOffsetRebuildsTheStoredTiming) {
    gop_file g;
    opened_file f(g.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(0);
    f.parser_for({{0, &sink}});
    pulled u = pull(sink.bs, 1);
    ASSERT_EQ(u.info.flags & unit_flag_first_piece, unit_flag_first_piece);
    uint8_t timing_bytes[sizeof(timing_record)];
    ASSERT_EQ(sink.bs.info_call(&sink.bs, 0, timing_info_id, timing_bytes, sizeof timing_bytes), 0u);
    const timing_info timing = unpacked_timing(timing_bytes);
    EXPECT_EQ(timing.start, 0);
    EXPECT_EQ(timing.end, ticks_per_frame);
    EXPECT_EQ(timing.value_length, 2500u);
    EXPECT_EQ(timing.start_valid, 1);
}

// The colorimetry record goes before the first unit of each attachment of
// a picture stream and again after each seek; never in pull mode, never for
// sound.
TEST(Delivery, ColorimetryOncePerAttachmentAndSeek) {
    gop_file g;
    opened_file f(g.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    stream_record& s = *f.inst().streams[0];
    s.colour_info_present = 1;
    s.colour_primaries = mxf_ul{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x06, 0x04, 0x01, 0x01, 0x01, 0x03, 0x02}};
    recording_bufstream sink;
    const uint32_t p = f.parser_for({{0, &sink}});
    ASSERT_EQ(mxfDemuxPush(&f.inst(), p), 2500);
    ASSERT_EQ(mxfDemuxPush(&f.inst(), p), 700);
    ASSERT_EQ(sink.colorimetry.size(), 1u);
    EXPECT_EQ(sink.colorimetry[0].colour_primaries, 5u);
    EXPECT_EQ(sink.colorimetry[0].transfer_characteristic, 2u) << "no label: unspecified";
    EXPECT_EQ(sink.colorimetry[0].matrix_coefficients, 2u);
    EXPECT_EQ(sink.info_ids.front(), colorimetry_info_id);
    mxfdmux_seek_info seek{};
    seek.seek_flags = MXFDMUX_SEEK_UNITS;
    ASSERT_EQ(mxfDemuxSetPositions(&f.inst(), p, &seek), 0) << f.messages().all();
    ASSERT_EQ(mxfDemuxPush(&f.inst(), p), 2500);
    EXPECT_EQ(sink.colorimetry.size(), 2u);

    recording_bufstream puller(0);
    f.parser_for({{0, &puller}});
    EXPECT_EQ(pull(puller.bs).result, 0u);
    EXPECT_TRUE(puller.info_ids.empty());
}

// ---- The decoder configuration after a seek ----

// MPEG-2 I pictures: the first starts with a sequence header and its
// extension (the configuration probing stores), the others with a picture
// header only (temporal reference 0, picture_coding_type 1).
const bytes sequence_header = hex_bytes("00 00 01 b3 16 00 f0 15 ff ff e0 18 00 00 01 b5 14 8a 00 01 00 00");

bytes mpeg2_picture(std::size_t size, uint8_t unit, bool with_sequence_header) {
    bytes v = with_sequence_header ? sequence_header : bytes{};
    const bytes start = hex_bytes("00 00 01 00 00 08");
    v.insert(v.end(), start.begin(), start.end());
    const bytes rest = numbered_value(size - v.size(), unit);
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

struct mpeg2_file {
    std::vector<bytes> values = {mpeg2_picture(400, 1, true), mpeg2_picture(2500, 2, false),
                                 mpeg2_picture(300, 3, false)};
    bytes data = fb::build(one_track_layout(fb::track_kind::picture, picture_track,
                                            fb::picture(labels::mpeg_es_frame, 1), elements_of(picture_track, values)));
};

template <class T>
T copy_of(T v) {
    return v;
}

bytes with_config(const bytes& unit) {
    bytes b = sequence_header;
    b.insert(b.end(), unit.begin(), unit.end());
    return b;
}

void seek_to_unit(opened_file& f, uint32_t parser, int64_t unit) {
    mxfdmux_seek_info seek{};
    seek.start_pos = unit;
    seek.seek_flags = MXFDMUX_SEEK_UNITS;
    ASSERT_EQ(mxfDemuxSetPositions(&f.inst(), parser, &seek), 0) << f.messages().all();
}

TEST(DecoderConfiguration, TheFirstUnitAfterASeekStartsWithOne) {
    struct seek_case {
        int64_t unit;
        uint32_t chunk_limit;
        std::vector<int32_t> pushes;
    };
    const int32_t config = int32_t(sequence_header.size());
    const seek_case cases[] = {
        {0, 4096, {400, 2500, 300, 0}},  // unit 0 brings its own
        {1, 4096, {config + 2500, 300, 0}},
        {2, 4096, {config + 300, 0}},
        {1, 1000, {config + 1000, 1000, 500, 300, 0}},  // the configuration goes with the first piece only
    };
    for (const seek_case& c : cases) {
        SCOPED_TRACE("unit " + std::to_string(c.unit) + ", chunk limit " + std::to_string(c.chunk_limit));
        mpeg2_file m;
        opened_file f(m.data);
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        recording_bufstream sink(c.chunk_limit);
        const uint32_t p = f.parser_for({{0, &sink}});
        seek_to_unit(f, p, c.unit);
        EXPECT_EQ(f.push_to_end(p), c.pushes);
        std::vector<bytes> expected(m.values.begin() + c.unit, m.values.end());
        if (c.unit > 0) expected[0] = with_config(expected[0]);
        EXPECT_EQ(sink.units(), expected);
        ASSERT_FALSE(sink.pieces.empty());
        EXPECT_EQ(sink.pieces[0].info.piece_size, uint32_t(c.pushes[0]));
        EXPECT_EQ(sink.pieces[0].info.timestamp, c.unit * ticks_per_frame);
        EXPECT_EQ(sink.pieces[0].timing->value_length, m.values[std::size_t(c.unit)].size());
        uint32_t complete = 0;
        for (const received_piece& piece : sink.pieces) complete += (piece.info.flags & unit_flag_complete) ? 1 : 0;
        EXPECT_EQ(complete, expected.size()) << "an inserted configuration does not cut a unit short";

        // A second seek inserts it again.
        seek_to_unit(f, p, 2);
        sink.pieces.clear();
        EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{config + 300, 0}));
        EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    }
}

TEST(DecoderConfiguration, PullModeInsertsItThroughTheDcBuffer) {
    for (int64_t unit : {0, 1, 2}) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        mpeg2_file m;
        opened_file f(m.data);
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        recording_bufstream sink(0);
        const uint32_t p = f.parser_for({{0, &sink}});
        seek_to_unit(f, p, unit);
        pulled first = pull(sink.bs);
        ASSERT_EQ(first.result, 0u);
        EXPECT_EQ(first.info.flags, 0x5u);
        EXPECT_EQ(first.data, unit ? with_config(m.values[std::size_t(unit)]) : m.values[0]);
        EXPECT_EQ(first.info.address == uint64_t(uintptr_t(f.parser(p).attached.front()->dc_buffer.get())), unit != 0)
            << "the configuration and the unit lie together in the dc buffer";
        if (unit < 2) {
            EXPECT_EQ(pull(sink.bs).data, m.values[std::size_t(unit) + 1]) << "the next unit goes without";
        }
    }
}

// ---- Sound as it stands ----

constexpr uint32_t sound_track = fb::wave_track_number;
// Big-endian PCM (SMPTE ST 382 mapping 01 04 01 00).
const ul big_endian_pcm = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 03 01 01 04 01 00");
const ul d10_sound = labels::generic_container(0x01, 0x01, 0x01);

struct sound_record_case {
    const char* name;
    ul essence_container;
    ul descriptor_key;
    uint32_t bits;
    uint32_t channels;
    int32_t rate;
    uint32_t flags;  // besides 0x1 and 0x4
    bool rate_byte;  // the type carries the 96 kHz byte
};

void PrintTo(const sound_record_case& c, std::ostream* os) { *os << c.name; }

class SoundRecords : public ::testing::TestWithParam<sound_record_case> {};

// Every piece of a sound unit tells its sample layout.
TEST_P(SoundRecords, EveryPieceCarriesTheSampleLayout) {
    const sound_record_case& c = GetParam();
    fb::descriptor d = fb::sound(c.essence_container, 1, c.descriptor_key);
    d.quantization_bits = c.bits;
    d.channel_count = c.channels;
    d.audio_sampling_rate = {c.rate, 1};
    const std::vector<bytes> values = {numbered_value(120, 1), numbered_value(120, 2)};
    opened_file f(fb::build(one_track_layout(fb::track_kind::sound, sound_track, d, elements_of(sound_track, values))));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(50);
    const uint32_t p = f.parser_for({{0, &sink}});
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{50, 50, 20, 50, 50, 20, 0}));
    EXPECT_EQ(sink.units(), values);
    ASSERT_EQ(sink.pieces.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        const piece_info& info = sink.pieces[i].info;
        const uint32_t position = i % 3 == 0 ? unit_flag_first_piece : i % 3 == 2 ? unit_flag_complete : 0;
        EXPECT_EQ(info.flags, c.flags | position);
        EXPECT_EQ(info.unit_header[0], c.bits);
        EXPECT_EQ(info.unit_header[1], c.channels);
        EXPECT_EQ(info.unit_header[2], c.rate_byte && c.rate == 96000 ? 1 : 0);
        EXPECT_EQ(info.value_length, 120u);
        EXPECT_EQ(info.header_captured, 0);
    }
}

const sound_record_case sound_record_cases[] = {
    {"bwf_48k", labels::bwf_frame, keys::wave_descriptor, 24, 2, 48000, unit_flag_pcm, true},
    {"bwf_96k", labels::bwf_frame, keys::wave_descriptor, 16, 1, 96000, unit_flag_pcm, true},
    {"aes3_mono", labels::aes3_frame, keys::aes3_descriptor, 24, 1, 48000, unit_flag_aes3_mono, true},
    {"aes3_multichannel_96k", labels::aes3_frame, keys::aes3_descriptor, 24, 4, 96000, unit_flag_aes3_multichannel,
     true},
    {"big_endian_pcm", big_endian_pcm, keys::wave_descriptor, 16, 2, 96000, unit_flag_big_endian_pcm, true},
    {"a_law", fb::proxy_sound, keys::wave_descriptor, 8, 1, 96000, unit_flag_alaw, false},
};

INSTANTIATE_TEST_SUITE_P(Delivery, SoundRecords, ::testing::ValuesIn(sound_record_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// D-10 AES3 units go out without their 4 header bytes, which the first
// piece's record carries, unless the caller keeps them in the unit.
TEST(D10Aes3, TheElementHeaderGoesIntoTheFirstPiecesRecord) {
    const bytes header = hex_bytes("a1 b2 c3 d4");
    bytes value = header;
    const bytes samples = numbered_value(32 * 4, 9);
    value.insert(value.end(), samples.begin(), samples.end());
    fb::descriptor d = fb::sound(labels::d10_625_50, 1, keys::aes3_descriptor);
    d.channel_count = 4;
    const bytes data =
        fb::build(one_track_layout(fb::track_kind::sound, sound_track, d, elements_of(sound_track, {value, value})));
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "captured");
        mxfdmux_settings settings{};
        settings.keep_unit_header = keep ? 1 : 0;
        opened_file f(data, settings);
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        recording_bufstream sink(50);
        const uint32_t p = f.parser_for({{0, &sink}});
        const std::vector<int32_t> pushes =
            keep ? std::vector<int32_t>{50, 50, 32, 50, 50, 32, 0} : std::vector<int32_t>{50, 50, 28, 50, 50, 28, 0};
        EXPECT_EQ(f.push_to_end(p), pushes);
        EXPECT_EQ(sink.units(), (std::vector<bytes>(2, keep ? value : samples)));
        ASSERT_EQ(sink.pieces.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE("piece " + std::to_string(i));
            const piece_info& info = sink.pieces[i].info;
            const bool first = i % 3 == 0;
            EXPECT_EQ(info.flags & unit_flag_d10_aes3, unit_flag_d10_aes3);
            EXPECT_EQ(bool(info.flags & unit_flag_complete), i % 3 == 2);
            const bool captured = first && !keep;
            EXPECT_EQ(info.header_captured, captured ? 4 : 0);
            EXPECT_EQ(bytes(info.unit_header, info.unit_header + 4), captured ? header : bytes(4, 0));
            EXPECT_EQ(info.value_length, first ? (keep ? 132u : 128u) : 0u);
        }
        EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    }
}

// Every VC-3 frame starts with its frame header (its first 640 bytes), so
// after a seek a frame goes out as it stands, however small the pieces it
// is delivered in.
TEST(DecoderConfiguration, AVc3FrameBringsItsOwnHeaderInAnyPieceSize) {
    const ul vc3_coding = ul_hex("06 0e 2b 34 04 01 01 0a 04 01 02 02 71 01 00 00");
    // An RGBA descriptor: the configuration probing finds is the one
    // inserted (a CDCI descriptor's would be its DecoderSpecificInformation).
    fb::descriptor d = fb::picture(labels::vc3_frame, 1, keys::rgba_descriptor);
    d.picture_coding = vc3_coding;
    // The last unit is too short to hold a frame header: it gets the stored
    // one, the first 640 bytes of the first unit.
    const std::vector<bytes> values = {numbered_value(1000, 1), numbered_value(1000, 2), numbered_value(300, 3)};
    bytes short_with_header(values[0].begin(), values[0].begin() + 640);
    short_with_header.insert(short_with_header.end(), values[2].begin(), values[2].end());
    const bytes data =
        fb::build(one_track_layout(fb::track_kind::picture, picture_track, d, elements_of(picture_track, values)));
    for (uint32_t limit : {4096u, 500u, 0u}) {
        for (uint32_t buffer : {0u, 512u}) {
            SCOPED_TRACE("chunk limit " + std::to_string(limit) + ", buffer " + std::to_string(buffer));
            opened_file f(data);
            ASSERT_EQ(f.open_result, 0) << f.messages().all();
            ASSERT_EQ(copy_of(f.format(0).decoder_config_length), 640u);
            recording_bufstream sink(limit);
            const uint32_t p = f.parser_for({{0, &sink}}, buffer);
            seek_to_unit(f, p, 1);
            auto delivered = [&] {
                if (!limit) return pull_all(sink.bs).units;
                sink.pieces.clear();
                EXPECT_EQ(f.push_to_end(p).back(), 0);
                return sink.units();
            };
            EXPECT_EQ(delivered(), (std::vector<bytes>{values[1], values[2]}));
            seek_to_unit(f, p, 2);
            EXPECT_EQ(delivered(), std::vector<bytes>{short_with_header});
        }
    }
}

// ---- Converted sound ----

struct conversion_case {
    const char* name;
    ul essence_container;
    ul descriptor_key;
    uint32_t bits;
    uint32_t channels;
    uint32_t stream_type;
    bytes value;
    bytes converted;
};

void PrintTo(const conversion_case& c, std::ostream* os) { *os << c.name; }

// D-10 AES3: 4 header bytes, then per sample 8 channel words of 4 bytes.
bytes d10_value() {
    bytes v = hex_bytes("a1 b2 c3 d4");
    bytes words[8] = {hex_bytes("12 34 56 78"), hex_bytes("f0 0f f0 0f")};
    for (int c = 2; c < 8; ++c) words[c] = hex_bytes("ff ff ff ff");
    for (int sample = 0; sample < 2; ++sample) {
        for (const bytes& w : words) v.insert(v.end(), w.begin(), w.end());
    }
    return v;
}

const conversion_case conversion_cases[] = {
    {"big_endian_24_bit", big_endian_pcm, keys::wave_descriptor, 24, 2, 240,
     hex_bytes("01 02 03 04 05 06 07 08 09 0a 0b 0c"), hex_bytes("03 02 01 06 05 04 09 08 07 0c 0b 0a")},
    {"big_endian_16_bit", big_endian_pcm, keys::wave_descriptor, 16, 1, 240, hex_bytes("01 02 03 04"),
     hex_bytes("02 01 04 03")},
    {"bwf_unchanged", labels::bwf_frame, keys::wave_descriptor, 24, 1, 201, hex_bytes("01 02 03 04 05 06"),
     hex_bytes("01 02 03 04 05 06")},
    // G.711: D5 is +8, 55 is -8, 2A is -32256 and AA +32256, low byte first.
    {"a_law", fb::proxy_sound, keys::wave_descriptor, 8, 1, 241, hex_bytes("d5 55 2a aa"),
     hex_bytes("08 00 f8 ff 00 82 00 7e")},
    // Words 12 34 56 78 and f0 0f f0 0f regathered to 41 63 85 and ff 00 ff;
    // the channels beyond the stream's two are left out.
    {"d10_aes3_24_bit", d10_sound, keys::aes3_descriptor, 24, 2, 213, d10_value(),
     hex_bytes("41 63 85 ff 00 ff 41 63 85 ff 00 ff")},
    {"d10_aes3_16_bit", d10_sound, keys::aes3_descriptor, 16, 2, 213, d10_value(),
     hex_bytes("63 85 00 ff 63 85 00 ff")},
};

class ConvertedSound : public ::testing::TestWithParam<conversion_case> {
protected:
    bytes file_bytes() const {
        const conversion_case& c = GetParam();
        fb::descriptor d = fb::sound(c.essence_container, 1, c.descriptor_key);
        d.quantization_bits = c.bits;
        d.channel_count = c.channels;
        return fb::build(
            one_track_layout(fb::track_kind::sound, sound_track, d, elements_of(sound_track, {c.value, c.value})));
    }
    static mxfdmux_settings converting() {
        mxfdmux_settings s{};
        s.convert_units = 1;
        return s;
    }
};

TEST_P(ConvertedSound, ArrivesInOnePieceFlaggedAsConverted) {
    const conversion_case& c = GetParam();
    const bytes data = file_bytes();
    opened_file f(data, converting());
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    const uint32_t type = f.format(0).stream_type;
    ASSERT_EQ(type, c.stream_type);
    recording_bufstream sink(4);  // the chunk limit does not cut a converted unit
    const uint32_t p = f.parser_for({{0, &sink}});
    const int32_t length = int32_t(c.value.size());
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{length, length, 0}));
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    ASSERT_EQ(sink.pieces.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE("unit " + std::to_string(k));
        const received_piece& piece = sink.pieces[k];
        EXPECT_EQ(piece.data, c.converted);
        EXPECT_EQ(piece.info.flags, 0x1005u);
        EXPECT_EQ(piece.info.piece_size, c.converted.size());
        const uint64_t key = key_offset(data, fb::element_key(sound_track), k);
        EXPECT_EQ(piece.info.key_offset, key);
        EXPECT_EQ(piece.info.value_offset, key + 16 + length_field_size(c.value.size()));
        EXPECT_EQ(piece.info.timestamp, int64_t(k) * ticks_per_frame);
        ASSERT_TRUE(piece.timing.has_value());
        EXPECT_EQ(piece.timing->start, int64_t(k) * ticks_per_frame);
        EXPECT_TRUE(piece.timecode.has_value());
    }
    EXPECT_EQ(sink.offered.size(), 2u) << "one put_bytes per unit";
}

TEST_P(ConvertedSound, PullModeHandsOutTheConvertedBytes) {
    const conversion_case& c = GetParam();
    opened_file f(file_bytes(), converting());
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(0);
    f.parser_for({{0, &sink}});
    for (int k = 0; k < 2; ++k) {
        pulled u = pull(sink.bs);
        ASSERT_EQ(u.result, 0u);
        EXPECT_EQ(u.info.flags, 0x1005u);
        EXPECT_EQ(u.data, c.converted);
    }
    EXPECT_EQ(pull(sink.bs).info.end_of_stream, 1);
    EXPECT_TRUE(sink.offered.empty());
}

// A pull-mode stream that is pushed is still in pull mode: its converted
// bytes are handed out, not put.
TEST_P(ConvertedSound, APushedPullModeStreamIsNotPut) {
    const conversion_case& c = GetParam();
    opened_file f(file_bytes(), converting());
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(0);
    const uint32_t p = f.parser_for({{0, &sink}});
    const int32_t length = int32_t(c.value.size());
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{length, length, 0}));
    EXPECT_TRUE(sink.offered.empty());
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
}

TEST_P(ConvertedSound, ABufstreamThatTakesFewerBytesStopsTheParser) {
    const conversion_case& c = GetParam();
    opened_file f(file_bytes(), converting());
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(4096);
    sink.short_by = 1;
    const uint32_t p = f.parser_for({{0, &sink}});
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
    EXPECT_EQ(f.messages().errors,
              std::vector<std::string>{"demux_mxf - Unable to copy " + std::to_string(c.converted.size()) +
                                       " bytes to stream bufstream"});
}

INSTANTIATE_TEST_SUITE_P(Delivery, ConvertedSound, ::testing::ValuesIn(conversion_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A picture stream of frame-wrapped units of the given sizes, numbered.
struct sized_units_file {
    std::vector<bytes> values;
    bytes data;

    explicit sized_units_file(const std::vector<std::size_t>& sizes) {
        for (std::size_t k = 0; k < sizes.size(); ++k) values.push_back(numbered_value(sizes[k], uint8_t(k + 1)));
        fb::file_layout layout =
            one_track_layout(fb::track_kind::picture, picture_track, fb::picture(labels::mpeg_es_frame, 1),
                             elements_of(picture_track, values));
        layout.random_index_pack = false;
        data = fb::build(layout);
    }
    uint64_t value(std::size_t k) const {
        return key_offset(data, fb::element_key(picture_track), k) + 16 + length_field_size(values[k].size());
    }
};

struct layout_case {
    const char* name;
    std::vector<std::size_t> sizes;
    uint32_t chunk_limit;
    uint32_t buffer_size;
    // The file ends this many bytes into the last unit's value (none: the
    // file is whole); with `declared`, the last element's length says this
    // many bytes while the file ends after `cut`.
    std::optional<std::size_t> cut;
    std::optional<uint64_t> declared;
    std::vector<int32_t> pushes;
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class UnitLayouts : public ::testing::TestWithParam<layout_case> {};

TEST_P(UnitLayouts, EveryByteOfTheFileArrivesAndNothingElse) {
    const layout_case& c = GetParam();
    sized_units_file u(c.sizes);
    bytes data = u.data;
    std::vector<bytes> expected_units = u.values;
    const std::size_t last = c.sizes.size() - 1;
    if (c.cut) {
        const uint64_t value = u.value(last);
        if (c.declared) {
            // Rewrite the length field (4 bytes, 0x83 form, for these sizes).
            const uint64_t length_at = value - length_field_size(u.values[last].size());
            ASSERT_EQ(data[length_at], 0x82);
            data[length_at + 1] = uint8_t(*c.declared >> 8);
            data[length_at + 2] = uint8_t(*c.declared);
        }
        data.resize(value + *c.cut);
        // An element that the file does not hold whole is the end of the
        // data, as it is for a file still being written: nothing of it goes
        // out, and nothing beyond the file is read.
        expected_units.pop_back();
    }
    opened_file f(data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(c.chunk_limit);
    const uint32_t p = f.parser_for({{0, &sink}}, c.buffer_size);
    EXPECT_EQ(f.push_to_end(p), c.pushes);
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), 0) << "the end stays the end";
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    EXPECT_EQ(sink.units(), expected_units);
    ASSERT_EQ(sink.pieces.size(), expected_units.size());
    for (std::size_t k = 0; k < expected_units.size(); ++k) {
        SCOPED_TRACE("unit " + std::to_string(k));
        EXPECT_EQ(sink.pieces[k].info.piece_size, expected_units[k].size());
        EXPECT_EQ(sink.pieces[k].info.flags, 0x5u);
        EXPECT_EQ(sink.pieces[k].info.value_offset, u.value(k));
    }
}

const layout_case layout_cases[] = {
    // A zero-sized unit is a unit: its records go out, no byte does.
    {"zero_sized_unit", {300, 0, 200}, 4096, 0, std::nullopt, std::nullopt, {300, 1, 200, 0}},
    // The buffer is refilled under the unit: it arrives whole, in one push.
    {"unit_larger_than_the_buffer", {100, 3000, 100}, 4096, 256, std::nullopt, std::nullopt, {100, 3000, 100, 0}},
    {"file_cut_inside_a_unit", {300, 700}, 4096, 0, 500, std::nullopt, {300, 0}},
    {"file_cut_inside_a_unit_small_buffer", {300, 2000}, 4096, 256, 1500, std::nullopt, {300, 0}},
    // The last element claims more bytes than the file holds.
    {"element_length_beyond_the_file", {300, 700}, 4096, 0, 700, 0x2000, {300, 0}},
};

INSTANTIATE_TEST_SUITE_P(Delivery, UnitLayouts, ::testing::ValuesIn(layout_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mxf::test
