// Building and completing stream indexes from records made in the test: a
// stream with its source clips, the bodies they lie in with their kept index
// table segments (raw entry bytes as a file carries them), and the file's
// partitions that map body offsets to file offsets.
#include "index/index_build.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/memory.h"
#include "demux/parser.h"
#include "index/index_lookup.h"
#include "index/stream_index.h"
#include "klv/partitions.h"
#include "library_fixture.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

// One raw index entry (SMPTE ST 377-1 clause 11.3): Temporal Offset,
// Key-Frame Offset, Flags, Stream Offset, Slice Offsets, Pos Table.
struct raw_entry {
    // The last two arguments default to empty, so a plain entry is written as four numbers. The
    // bytes of an entry then come to 11, plus 4 for each slice offset and 8 for each Pos Table
    // rational.
    raw_entry(int8_t to, int8_t kfo, uint8_t f, uint64_t offset, std::vector<uint32_t> slices = {},
              std::vector<std::pair<int32_t, int32_t>> pos = {})
        : temporal_offset(to),
          key_frame_offset(kfo),
          flags(f),
          stream_offset(offset),
          slice_offsets(std::move(slices)),
          pos_table(std::move(pos)) {}
    int8_t temporal_offset;
    int8_t key_frame_offset;
    uint8_t flags;
    uint64_t stream_offset;
    std::vector<uint32_t> slice_offsets;
    std::vector<std::pair<int32_t, int32_t>> pos_table;
};

// Field order is the order of the bytes on disk, so {-1, 0, 0x20} reads as Pos Table index -1,
// slice 0, Element Delta 0x20. An index of -1 marks an element stored out of presentation order; a
// positive one picks a Pos Table slot, counted from 1.
struct raw_delta {
    int8_t pos_table_index = 0;
    uint8_t slice = 0;
    uint32_t element_delta = 0;
};

// Packs the entries back to back with no array header. Nothing checks that entries carry equally
// many slice offsets and rationals; they must match the counts given to add_segment, or the stride
// in index_entry_length no longer fits the bytes.
bytes entry_bytes(const std::vector<raw_entry>& entries) {
    writer w;
    for (const raw_entry& e : entries) {
        w.u8(uint8_t(e.temporal_offset)).u8(uint8_t(e.key_frame_offset)).u8(e.flags).u64(e.stream_offset);
        for (uint32_t s : e.slice_offsets) w.u32(s);
        for (auto [num, den] : e.pos_table) w.u32(uint32_t(num)).u32(uint32_t(den));
    }
    return w.data();
}

// One entry takes 1 + 1 + 4 = 6 bytes, the length that set_deltas records beside these bytes.
bytes delta_bytes(const std::vector<raw_delta>& deltas) {
    writer w;
    for (const raw_delta& d : deltas) w.u8(uint8_t(d.pos_table_index)).u8(d.slice).u32(d.element_delta);
    return w.data();
}

// One second of the 27 MHz clock in which the index keeps timestamps and durations.
constexpr int64_t ticks = 27000000;
constexpr int64_t frame_25 = ticks / 25;  // 1080000

// Fixture with one file, one picture stream and one body, which a test completes with clips,
// partitions, delta entries and segments before it calls setup(). The records point at each other
// by raw address (stream to file, clip to body, body to its index), so whatever a test adds must
// stay alive while the index code runs.
class IndexBuild : public ::testing::Test {
protected:
    // The defaults describe a 25 fps picture stream with an unknown unit count and no clips. Tests
    // for sound, data or wrapped essence override fields afterwards, so they depend on these
    // values being set first.
    void SetUp() override {
        file = create_file_structure(fx.inst(), 0, "x");
        stream = make_record<stream_record>(fx.inst());
        ASSERT_TRUE(file && stream);
        // At 2^40 bytes the file size does not cut any unit off. Tests about the end of the file
        // put a small size here.
        file->file_size = 1ll << 40;
        stream->file = file.get();
        // Minus one means that the unit count is not known yet, which lets the builder or the
        // completion work it out. A count set by a test is kept instead.
        stream->index.unit_count = -1;
        stream->essence_code = stream->index.essence_code = 1;
        stream->is_video = 1;
        stream->unit_duration_27mhz = frame_25;
        body.body_sid = 1;
        body.index = &body_idx;
        parser = create_parser(fx.inst(), mxfdmux_parser_settings{});
        ASSERT_NE(parser, nullptr);
    }

    void TearDown() override {
        // Disarms an allocation failure that a test armed but did not use up, so that it cannot
        // hit the clean-up below or the next test.
        mxf::testing::fail_allocation(0);
        release_stream_index(stream->index);
        free_parser(fx.inst(), parser);
    }

    // Appends a source clip and creates the list on the first call, so a stream that got no clip
    // has a null list. The list owns its records by pointer, so the returned reference stays good
    // when more clips are added. A null body leaves body_sid at 0.
    essence_ref& add_clip(uint64_t duration, body_info* clip_body) {
        if (!stream->essence_refs) stream->essence_refs = make_record<record_list<essence_ref>>(fx.inst());
        owned<essence_ref> ref = make_record<essence_ref>(fx.inst());
        ref->duration = duration;
        ref->body = clip_body;
        ref->body_sid = clip_body ? clip_body->body_sid : 0;
        // In decimal this is 352388353, the track number that the warnings expected further down
        // name.
        ref->track_number = 0x15010501;
        stream->essence_refs->items.push_back(std::move(ref));
        return *stream->essence_refs->items.back();
    }

    // Adds the mapping for body offsets from body_offset on: a unit at body offset b lies at
    // essence_start + (b - body_offset) in the file. With body offset 1000000 at essence start
    // 2000000, a unit at 1200000 lies at 2200000.
    partition_info& add_partition(uint64_t this_partition, uint64_t body_offset, uint64_t essence_start,
                                  uint32_t body_sid = 1) {
        owned<partition_info> p = make_record<partition_info>(fx.inst());
        p->fields.this_partition = this_partition;
        p->fields.body_offset = body_offset;
        p->fields.body_sid = body_sid;
        p->essence_start = essence_start;
        // Taken before the push, so partitions number from 0 in the order they are added. The
        // separate partition_count below has to be raised together with the list.
        p->partition_number = uint32_t(file->partitions->items.size());
        file->partitions->items.push_back(std::move(p));
        ++file->partition_count;
        return *file->partitions->items.back();
    }

    // Replaces the delta entries of the body index. The position of an element's entry is that of
    // the entry matching element_offset_in_cp, plus the stream's element_index.
    void set_deltas(body_index& bi, const std::vector<raw_delta>& deltas) {
        bi.delta_entries = delta_bytes(deltas);
        bi.delta_entry_count = uint32_t(deltas.size());
        bi.delta_entry_length = 6;
    }

    // Builds a completely read segment from the given entries. The body index that lists it and
    // the body that owns it are passed separately: a test can park a segment in a spare body
    // index, where setup() does not find it, and hand it over later as if it had just been read.
    index_segment& add_segment(body_index& bi, body_info& owner, int64_t start, const std::vector<raw_entry>& entries,
                               uint8_t slices = 0, uint8_t pos_slots = 0) {
        owned<index_segment> seg = make_record<index_segment>(fx.inst());
        seg->start_position = start;
        // One unit per entry. Tests of constant-size units pass no entries and overwrite this
        // duration afterwards, since there the duration alone tells how many units the segment
        // covers.
        seg->duration = int64_t(entries.size());
        seg->slice_count = slices;
        seg->pos_table_count = pos_slots;
        // The stride between entries: with one slice and no Pos Table 11 + 4 = 15 bytes, with two
        // Pos Table slots and no slice 11 + 16 = 27.
        seg->index_entry_length = 11 + 4u * slices + 8u * pos_slots;
        seg->index_entries = entry_bytes(entries);
        seg->index_entry_count = uint32_t(entries.size());
        seg->entries_read = entries.size();
        seg->body_sid = owner.body_sid;
        seg->body = &owner;
        bi.segments.push_back(std::move(seg));
        return *bi.segments.back();
    }

    // Turns the stream into a sound stream whose unit lengths follow a cadence of five sample
    // counts. The fixed unit duration is cleared, so durations come from the sample counts and the
    // rate: 1602 samples at 48000 Hz are 1602 * 27000000 / 48000 = 901125 ticks.
    void make_sound(uint32_t rate, uint32_t bits, uint16_t channels, std::array<int32_t, 5> cadence) {
        stream->is_video = 0;
        stream->is_audio = 1;
        stream->unit_duration_27mhz = 0;
        stream->audio_block.samples_per_second = rate;
        stream->audio_block.bits_per_sample = bits;
        stream->audio_block.channels = channels;
        std::copy(cadence.begin(), cadence.end(), stream->audio_cadence);
        stream->samples_per_unit = cadence[0];
    }

    // Index entries are packed: their multi-byte fields are read out by value.
    struct unit_fields {
        uint64_t offset;
        uint32_t in_element_offset;
        int32_t pos_table_numerator;
        int32_t pos_table_denominator;
        double pos_table_value;
        int64_t timestamp;
        int64_t duration;
    };
    // Reads an entry together with its rational, which is kept beside the entries and not in them.
    // An index past the end throws and fails the test instead of reading stray memory.
    unit_fields unit(std::size_t i) const {
        const index_entry& e = stream->index.entries.at(i);
        const pos_table_entry pos = pos_table_of(stream->index, i);
        return {e.offset, e.in_element_offset, pos.numerator, pos.denominator, pos.value, e.timestamp, e.duration};
    }

    std::vector<uint64_t> offsets() const {
        std::vector<uint64_t> out;
        for (const index_entry& e : stream->index.entries) out.push_back(uint64_t{e.offset});
        return out;
    }
    std::vector<int64_t> timestamps() const {
        std::vector<int64_t> out;
        for (const index_entry& e : stream->index.entries) out.push_back(int64_t{e.timestamp});
        return out;
    }
    std::vector<uint32_t> in_element_offsets() const {
        std::vector<uint32_t> out;
        for (const index_entry& e : stream->index.entries) out.push_back(uint32_t{e.in_element_offset});
        return out;
    }

    // The format record is packed: its fields are read out by value.
    const uint8_t* entries_pointer() const { return stream->format.index_entries; }

    // The builder gets the parser's reader because some layouts can be told apart only from the
    // essence bytes. Tests that attach no file have to use a layout where the records are enough.
    result setup() { return setup_stream_index(fx.inst(), parser->reader, *stream); }

    // Declared first and therefore destroyed last, after the file and stream records that were
    // made through its instance.
    library_fixture fx;
    owned<file_structure> file{nullptr, record_deleter<file_structure>{}};
    owned<stream_record> stream{nullptr, record_deleter<stream_record>{}};
    body_info body{};
    body_index body_idx{};
    mxf_parser* parser = nullptr;
};

// ---- Choosing the mode ----------------------------------------------------------------

TEST_F(IndexBuild, ModeByEssenceWrappingAndBodies) {
    // One row per decision. Read together, the rows give the order of precedence: a sequential
    // preset on a stream with clips, then clip wrapping for certain essence codes, then index
    // entries, then a constant byte count. The proxy rows have neither entries nor a byte count.
    struct mode_case {
        const char* name;
        uint32_t code;
        bool clip_wrapped;
        bool proxy;
        bool entries;         // the body has index entries
        uint32_t byte_count;  // the body's constant edit unit byte count
        bool preset_sequential;
        bool with_clip;
        index_mode expected;
    };
    // The first row has index entries as well and still expects clip mode, which shows that clip
    // wrapping goes before the entries for that code. The MPEG-2 row shows the opposite limit:
    // being clip-wrapped is not enough, the essence code must be one that clip mode covers.
    const std::vector<mode_case> cases = {
        {"clip-wrapped DV", 18, true, false, true, 0, false, true, index_mode::clip},
        {"clip-wrapped D-10 in a system item mapping", 9, true, false, false, 0, false, true, index_mode::clip},
        {"clip-wrapped BWF", 42, true, false, false, 0, false, true, index_mode::clip},
        {"clip-wrapped MPEG-2 is not clip mode", 2, true, false, false, 1000, false, true, index_mode::constant},
        {"frame-wrapped DV with entries", 17, false, false, true, 0, false, true, index_mode::variable},
        {"entries before a byte count", 1, false, false, true, 1000, false, true, index_mode::variable},
        {"byte count only", 1, false, false, false, 1000, false, true, index_mode::constant},
        {"proxy picture", 48, false, true, false, 0, false, true, index_mode::proxy},
        {"proxy sound", 49, false, true, false, 0, false, true, index_mode::proxy},
        {"code 48 outside a proxy file", 48, false, false, false, 0, false, true, index_mode::none},
        {"sequential preset kept", 1, false, false, true, 0, true, true, index_mode::sequential},
        {"sequential preset without source clips", 1, false, false, false, 0, true, false, index_mode::none},
        {"nothing to go by", 1, false, false, false, 0, false, true, index_mode::none},
    };
    for (const mode_case& c : cases) {
        body_index bi{};
        body_info b{};
        b.body_sid = 1;
        b.index = &bi;
        bi.edit_unit_byte_count = c.byte_count;
        // A single all-zero entry is enough, as the choice asks whether entries exist and not what
        // they say.
        if (c.entries) add_segment(bi, b, 0, {{0, 0, 0, 0}});
        // The clips of the previous pass point at a body that has gone out of scope, so they are
        // dropped before a new one is added.
        stream->essence_refs.reset();
        if (c.with_clip) add_clip(10, &b);
        stream->essence_code = c.code;
        stream->clip_wrapped = c.clip_wrapped;
        stream->xdcam_proxy = c.proxy;
        // The mode is both input and result: a value left from an earlier choice could be taken
        // for a preset, so each row sets it again.
        stream->index.mode = c.preset_sequential ? index_mode::sequential : index_mode::none;
        EXPECT_EQ(choose_index_mode(*stream), c.expected) << c.name;
    }
}

// Within one body, entries go before a byte count. Here the body with entries comes second, so
// constant mode can only result if the choice stops at the first body it meets.
TEST_F(IndexBuild, FirstBodyInSourceClipOrderDecides) {
    body_index constant_bi{}, variable_bi{};
    body_info constant_body{}, variable_body{};
    constant_body.body_sid = 2, constant_body.index = &constant_bi;
    variable_body.body_sid = 3, variable_body.index = &variable_bi;
    constant_bi.edit_unit_byte_count = 500;
    add_segment(variable_bi, variable_body, 0, {{0, 0, 0, 0}});

    add_clip(10, nullptr);  // a clip without a body is passed over
    add_clip(10, &constant_body);
    add_clip(10, &variable_body);
    EXPECT_EQ(choose_index_mode(*stream), index_mode::constant);
}

// The body exists but has neither segments nor a byte count, which leaves no mode to choose. Setup
// then fails with an error, unlike the case of a known mode that yields no units, which is only a
// warning.
TEST_F(IndexBuild, NoModeFailsSetup) {
    add_clip(10, &body);
    stream->format.number = 3;
    EXPECT_EQ(setup(), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"demux_mxf - Stream 3, Can't detect index mode."});
}

// ---- Mode 1: index entries ------------------------------------------------------------

TEST_F(IndexBuild, VariableEntriesMapThroughTheirPartitions) {
    // Content package: system item, picture, sound in slice 1.
    body.element_offset_in_cp = 0x20;
    // The picture at 0x20 matches the second entry, so the sound, one element further, takes the
    // third: slice 1 with a delta of 0x10. Its offset in a unit is the unit's slice offset plus
    // 0x10.
    set_deltas(body_idx, {{0, 0, 0}, {-1, 0, 0x20}, {0, 1, 0x10}});
    add_partition(0, 0, 5000);
    // Body offsets from 1000000 on belong to this partition, so the four stream offsets below
    // split evenly: 0 and 500000 count from 5000, 1000000 and 1200000 from 2000000.
    add_partition(900000, 1000000, 2000000);
    // The slice offset in braces differs from unit to unit because the picture before the sound
    // varies in size. Unit 1 works out as 5000 + 500000 + 300 + 0x10.
    add_segment(body_idx, body, 0,
                {{0, 0, 0x80, 0, {400}},
                 {1, -1, 0x22, 500000, {300}},
                 {0, 0, 0x80, 1000000, {100}},
                 {-1, -1, 0x33, 1200000, {200}}},
                1);
    add_clip(4, &body);
    stream->format.number = 1;

    // The sound element: the delta entry after the picture's, in slice 1.
    stream->element_index = 1;
    // The sound's delta entry has Pos Table index 0, so the stream is not reordered even though
    // the picture entry beside it has -1.
    stream->is_video = 0;
    stream->is_audio = 1;
    stream->essence_code = 41;
    ASSERT_EQ(setup(), result::ok) << fx.messages.all();
    EXPECT_EQ(stream->index.mode, index_mode::variable);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{5000 + 400 + 0x10, 5000 + 500000 + 300 + 0x10, 2000000 + 100 + 0x10,
                                                2000000 + 200000 + 200 + 0x10}));
    // In this mode the field holds the slice offset, which the unit's offset above already
    // includes. It must not be added a second time.
    EXPECT_EQ(in_element_offsets(), (std::vector<uint32_t>{400, 300, 100, 200}));
    EXPECT_FALSE(stream->index.reordered);
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

// The second partition's essence lies before the first's: the entries come
// out of offset order partway, and the completion still sorts them.
TEST_F(IndexBuild, VariableEntriesOutOfFileOrderAreSorted) {
    set_deltas(body_idx, {{0, 0, 0}});
    add_partition(4000, 0, 5000);
    add_partition(9000, 1000, 100);
    // Body offsets 0 and 500 map to 5000 and 5500, 1000 and 1200 to 100 and 300. In entry order
    // that is 5000, 5500, 100, 300, which drops at the third unit.
    add_segment(body_idx, body, 0, {{0, 0, 0x80, 0}, {0, 0, 0x80, 500}, {0, 0, 0x80, 1000}, {0, 0, 0x80, 1200}});
    add_clip(4, &body);
    stream->is_video = 0;
    ASSERT_EQ(setup(), result::ok) << fx.messages.all();
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{100, 300, 5000, 5500}));
    EXPECT_TRUE(stream->index.resorted);
    // Times are handed out after the sort, so the unit lowest in the file gets 0 even though it
    // was the third entry.
    EXPECT_EQ(timestamps(), (std::vector<int64_t>{0, frame_25, 2 * frame_25, 3 * frame_25}));
}

TEST_F(IndexBuild, VariablePictureEntriesKeepTheirFieldsAndMarkReordering) {
    body.element_offset_in_cp = 0x20;
    // With element_index 0 the stream takes the second entry, whose index of -1 makes the index
    // reordered. The element lies 0x20 into each content package, hence 1000 + 32 for the first
    // unit.
    set_deltas(body_idx, {{0, 0, 0}, {-1, 0, 0x20}});
    add_partition(0, 0, 1000);
    add_segment(body_idx, body, 0, {{0, 0, 0x80, 0}, {1, -1, 0x22, 100}, {1, -2, 0x33, 200}, {-2, -3, 0x33, 300}});
    add_clip(4, &body);
    ASSERT_EQ(setup(), result::ok) << fx.messages.all();

    const auto& e = stream->index.entries;
    ASSERT_EQ(e.size(), 4u);
    EXPECT_TRUE(stream->index.reordered);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{1032, 1132, 1232, 1332}));
    EXPECT_EQ(e[1].temporal_offset, 1);
    EXPECT_EQ(e[3].key_frame_offset, -3);
    EXPECT_EQ(e[2].flags, 0x33);
    // MPEG-2: the two low bits of Flags give the picture type.
    EXPECT_EQ(e[0].frame_kind, 1);
    EXPECT_EQ(e[1].frame_kind, 2);
    EXPECT_EQ(e[2].frame_kind, 3);
}

// The delta entry asks for reordering with -1, but the stream carries ancillary data, so the flag
// has to stay off.
TEST_F(IndexBuild, ReorderingIsForPictureStreamsOnly) {
    set_deltas(body_idx, {{-1, 0, 0}});
    add_segment(body_idx, body, 0, {{0, 0, 0, 0}});
    add_clip(1, &body);
    stream->is_video = 0;
    stream->is_anc = 1;
    ASSERT_EQ(setup(), result::ok);
    EXPECT_FALSE(stream->index.reordered);
}

TEST_F(IndexBuild, StreamOffsetsMustIncreaseStrictly) {
    add_partition(0, 0, 1000);
    add_segment(body_idx, body, 0, {{0, 0, 0, 0}, {0, 0, 0, 100}, {0, 0, 0, 100}, {0, 0, 0, 200}});
    // The entry at 300 would be above the last kept offset of 100. It is still left out, because
    // the entry at 50 before it has already ended the segment: a segment is cut at its first
    // fault, not filtered.
    add_segment(body_idx, body, 4, {{0, 0, 0, 50}, {0, 0, 0, 300}});
    add_clip(6, &body);
    ASSERT_EQ(setup(), result::ok);
    // The repeated offset ends the first segment; the second starts below the
    // last kept offset and ends at once.
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{1000, 1100}));
}

TEST_F(IndexBuild, SegmentsPastTheIndexedRangeAreNotUsed) {
    add_partition(0, 0, 1000);
    add_segment(body_idx, body, 0, {{0, 0, 0, 0}, {0, 0, 0, 100}});
    // The flag takes out the flagged segment itself, not just those behind it, so its unit at 200
    // is missing from the result.
    add_segment(body_idx, body, 2, {{0, 0, 0, 200}}).ends_indexed_range = 1;
    add_clip(3, &body);
    ASSERT_EQ(setup(), result::ok);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{1000, 1100}));
    // Scanning resumes at the last unit that was indexed, not behind it, since the size of that
    // unit is not known from the tables.
    EXPECT_EQ(stream->index.scan_resume_offset, 1100u);
}

TEST_F(IndexBuild, PosTableSlotGivesRationalsAndDurations) {
    // Index 1 selects the first of the two slots. The second slot holds 0/1 throughout, so reading
    // the wrong one would show up as zeros.
    set_deltas(body_idx, {{1, 0, 0}});
    add_partition(0, 0, 1000);
    add_segment(body_idx, body, 0,
                {{0, 0, 0, 0, {}, {{1, 4}, {0, 1}}},
                 {0, 0, 0, 100, {}, {{-1, 8}, {0, 1}}},
                 {0, 0, 0, 200, {}, {{1, 0}, {0, 1}}}},
                0, 2);
    add_clip(3, &body);
    stream->unit_duration_27mhz = frame_25;
    ASSERT_EQ(setup(), result::ok);

    const auto& e = stream->index.entries;
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(unit(0).pos_table_numerator, 1);
    EXPECT_EQ(unit(0).pos_table_denominator, 4);
    EXPECT_DOUBLE_EQ(unit(0).pos_table_value, 0.25);
    EXPECT_DOUBLE_EQ(unit(1).pos_table_value, -0.125);
    // The numerator is 1 here; the zero denominator must give a value of 0 and not an infinity
    // that would spread into the durations.
    EXPECT_EQ(unit(2).pos_table_value, 0.0);  // denominator 0
    // Duration: unit duration - own value * 27e6 + next value * 27e6 (none for the last).
    EXPECT_EQ(unit(0).duration, frame_25 - 6750000 - 3375000);
    EXPECT_EQ(unit(1).duration, frame_25 + 3375000 + 0);
    EXPECT_EQ(unit(2).duration, frame_25);
    EXPECT_EQ(unit(1).timestamp, unit(0).duration);
}

// Delta entries exist but do not reach the element, and that fails the setup. With no delta
// entries at all, the stream is left to scanning instead.
TEST_F(IndexBuild, ElementPastTheDeltaEntriesFails) {
    body.element_offset_in_cp = 0x20;
    set_deltas(body_idx, {{0, 0, 0}, {0, 0, 0x20}, {0, 0, 0x40}});
    add_segment(body_idx, body, 0, {{0, 0, 0, 0}});
    add_clip(1, &body);
    stream->element_index = 2;  // position 1 + 2 is past the three entries
    stream->format.number = 4;
    EXPECT_EQ(setup(), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"demux_mxf - Unable to build index array for stream 4"});
}

// GStreamer writes a Delta Entry Array of 0 entries. The body's element list
// then gives each element's distance from the content package's start in
// the first content package, which holds for every unit only in a
// constant-size body, or for the element that starts the content package.
TEST_F(IndexBuild, WithoutDeltaEntriesTheElementListPlacesWhatStaysInPlace) {
    struct row {
        const char* name;
        bool variable;  // index entries, else a constant edit unit byte count
        uint32_t element_index;
        std::vector<uint64_t> offsets;
        bool left_to_scanning;
    };
    // The element starting the content package needs no table, as its distance is 0 in any unit.
    // The one 0x300 behind it can be placed only if what precedes it has the same size in every
    // unit, which a constant unit size of 0x1000 vouches for.
    const std::vector<row> rows = {
        {"variable size, the element starting the content package", true, 0, {1000, 1000 + 0x1000}, false},
        {"variable size, the element after it", true, 1, {}, true},
        {"constant size, the element after it", false, 1, {1000 + 0x300, 1000 + 0x1300}, false},
    };
    add_partition(0, 0, 1000);
    body.element_offsets = {0, 0x300};
    add_clip(2, &body);
    stream->is_video = 0;
    stream->is_audio = 1;
    stream->essence_code = 41;
    stream->format.number = 1;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fx.messages.clear();
        // The index itself is not released between rows. The empty result of the second row
        // therefore also shows that setup discards the units left by the first.
        body_idx.segments.clear();
        body_idx.edit_unit_byte_count = 0;
        if (r.variable) {
            add_segment(body_idx, body, 0, {{0, 0, 0x80, 0}, {0, 0, 0x22, 0x1000}});
            body_idx.delta_entry_count = 0;
            body_idx.delta_entry_length = 6;
        } else {
            body_idx.edit_unit_byte_count = 0x1000;
        }
        stream->element_index = r.element_index;
        // The previous row left its chosen mode here; clearing it makes the setup choose again.
        stream->index.mode = index_mode::none;
        // Both predicates are asked before setup() and need no index. For these rows they are each
        // other's opposite, and they foretell whether the setup finds units.
        EXPECT_EQ(tables_miss_stream(*stream), r.left_to_scanning);
        EXPECT_EQ(tables_index_stream(*stream), !r.left_to_scanning);
        ASSERT_EQ(setup(), result::ok) << fx.messages.all();
        EXPECT_EQ(offsets(), r.offsets);
        // Rather no unit than one where the element is not: the open scans for them.
        if (r.left_to_scanning) {
            EXPECT_EQ(fx.messages.warnings,
                      std::vector<std::string>{"demux_mxf - Stream 1, Unable to setup index for track 352388353"});
        }
    }
}

// The late-segment counterpart of the case above: the second element cannot be placed without
// delta entries. The call succeeds quietly and adds nothing, so that scanning can still supply the
// units.
TEST_F(IndexBuild, SegmentReadLaterWithoutDeltaEntriesLeavesOtherElementsToScanning) {
    add_partition(0, 0, 1000);
    body.element_offsets = {0, 0x300};
    add_clip(4, &body);
    stream->element_index = 1;
    body_index later_bi{};
    index_segment& later = add_segment(later_bi, body, 0, {{0, 0, 0, 0}, {0, 0, 0, 0x1000}});
    ASSERT_EQ(add_segment_to_stream_index(fx.inst(), *stream, later), result::ok);
    EXPECT_TRUE(stream->index.entries.empty());
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

TEST_F(IndexBuild, SegmentReadLaterExtendsTheIndexOnce) {
    add_partition(0, 0, 1000);
    add_segment(body_idx, body, 0, {{0, 0, 0, 0}, {0, 0, 0, 100}});
    add_clip(4, &body);
    ASSERT_EQ(setup(), result::ok);
    ASSERT_EQ(stream->index.entries.size(), 2u);

    // A growing file's next segment repeats the last unit indexed.
    body_index later_bi{};
    // The segment starts at position 1, which is already indexed with offset 100. Only the units
    // at 200 and 300 are new, so the index grows from two to four entries and not to five.
    index_segment& later = add_segment(later_bi, body, 1, {{0, 0, 0, 100}, {0, 0, 0, 200}, {0, 0, 0, 300}});
    ASSERT_EQ(add_segment_to_stream_index(fx.inst(), *stream, later), result::ok);
    // Adding the segment appends the units; the completion then gives them their times and brings
    // the compact copy and its count up to date.
    ASSERT_EQ(complete_stream_index(fx.inst(), *stream), result::ok);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{1000, 1100, 1200, 1300}));
    EXPECT_EQ(timestamps(), (std::vector<int64_t>{0, frame_25, 2 * frame_25, 3 * frame_25}));
    EXPECT_EQ(uint32_t{stream->format.index_entry_count}, 4u);
}

// One delta entry exists and the stream asks for the second, so the element cannot be placed. This
// is an error, whereas a segment without any delta entries is passed over in silence.
TEST_F(IndexBuild, SegmentReadLaterWithoutItsElementFails) {
    set_deltas(body_idx, {{0, 0, 0}});
    add_clip(4, &body);
    stream->element_index = 1;
    stream->format.number = 2;
    index_segment& later = add_segment(body_idx, body, 0, {{0, 0, 0, 100}});
    EXPECT_EQ(add_segment_to_stream_index(fx.inst(), *stream, later), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"demux_mxf - Unable to add index segment for stream 2"});
}

// ---- Mode 2: constant size ------------------------------------------------------------

TEST_F(IndexBuild, ConstantUnitsFromTheByteCountAndDelta) {
    body_idx.edit_unit_byte_count = 1000;
    set_deltas(body_idx, {{0, 0, 0}, {0, 0, 600}});
    add_partition(0, 0, 4000);
    // Unit 3 starts at body offset 3 * 1000 = 3000, exactly where this partition begins. It
    // therefore counts from 20000, and its element lies at 20000 + 600.
    add_partition(10000, 3000, 20000);  // units from body offset 3000 on lie in the second partition
    add_clip(5, &body);
    stream->element_index = 1;
    stream->essence_code = 11;  // D-10: every unit independently decodable
    ASSERT_EQ(setup(), result::ok) << fx.messages.all();
    EXPECT_EQ(stream->index.mode, index_mode::constant);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{4600, 5600, 6600, 20600, 21600}));
    for (const index_entry& e : stream->index.entries) {
        // There are no index entries to take a picture type from, so the essence code decides. The
        // flags and offsets stay 0 rather than being made up.
        EXPECT_EQ(e.frame_kind, 1);
        EXPECT_EQ(e.flags, 0);
        EXPECT_EQ(e.temporal_offset, 0);
    }
    EXPECT_EQ(timestamps(), (std::vector<int64_t>{0, frame_25, 2 * frame_25, 3 * frame_25, 4 * frame_25}));
}

// A clip duration of 0 counts as unknown. The two segments have no entries, just durations of 2
// and 3, whose sum gives the five units.
TEST_F(IndexBuild, ConstantUnitCountFromTheSegmentsWhenTheClipHasNone) {
    body_idx.edit_unit_byte_count = 100;
    index_segment& a = add_segment(body_idx, body, 0, {});
    a.duration = 2;
    index_segment& b = add_segment(body_idx, body, 2, {});
    b.duration = 3;
    add_partition(0, 0, 500);
    add_clip(0, &body);
    ASSERT_EQ(setup(), result::ok);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{500, 600, 700, 800, 900}));
}

TEST_F(IndexBuild, ConstantUnitsStopAtTheEndOfTheFile) {
    body_idx.edit_unit_byte_count = 100;
    add_partition(0, 0, 500);
    add_clip(1000000000, &body);
    // The units start at 500 and take 100 bytes each: the one at 700 ends exactly at 800 and is
    // kept, the next would start at 800 and is not.
    file->file_size = 800;
    ASSERT_EQ(setup(), result::ok);
    // A unit at the file size would have no bytes.
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{500, 600, 700}));
}

// Unit counts come from the file: a damaged one must not make the index
// reserve room for more units than the file's bytes can hold, however the
// count reaches the builder.
TEST_F(IndexBuild, ADamagedUnitCountReservesOnlyWhatTheFileHolds) {
    // 2^62 is a valid positive count, yet far more entries than memory could hold. If it reached a
    // reserve unchecked, the allocation would throw.
    constexpr int64_t huge = int64_t(1) << 62;
    struct count_case {
        const char* what;
        // Prepares the fixture for one path by which a count reaches the builder. It runs on a
        // freshly set up fixture and may rely on its defaults.
        std::function<void(int64_t count)> damage;
        std::vector<uint64_t> offsets;
    };
    const count_case cases[] = {
        {"constant size, the clip's duration",
         [this](int64_t count) {
             body_idx.edit_unit_byte_count = 100;
             add_partition(0, 0, 500);
             add_clip(uint64_t(count), &body);
         },
         {500, 600, 700}},
        {"constant size, a segment's duration",
         [this](int64_t count) {
             body_idx.edit_unit_byte_count = 100;
             add_segment(body_idx, body, 0, {}).duration = count;
             add_partition(0, 0, 500);
             add_clip(0, &body);
         },
         {500, 600, 700}},
        {"clip-wrapped pictures, the stream's unit count",
         [this](int64_t count) {
             stream->clip_wrapped = 1;
             stream->essence_code = 18;
             body.essence_offset = 500;
             body_idx.edit_unit_byte_count = 100;
             stream->index.unit_count = count;
             add_clip(uint64_t(count), &body);
         },
         {500, 600, 700}},
        {"clip-wrapped sound, the stream's unit count",
         [this](int64_t count) {
             // 50 samples of 2 bytes in one channel make units of 100 bytes, so the sound row
             // expects the same offsets as the others.
             make_sound(48000, 16, 1, {50, 50, 50, 50, 50});
             stream->clip_wrapped = 1;
             stream->essence_code = 42;
             body.essence_offset = 500;
             stream->index.unit_count = count;
             add_clip(uint64_t(count), &body);
         },
         {500, 600, 700}},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is rebuilt by hand for each row, so partitions, clips and index entries of
        // the previous row do not add up. The order matters: the old records go first, then the
        // body is blanked, and SetUp links it to its index again.
        TearDown();
        body = body_info{};
        body_idx = body_index{};
        SetUp();
        file->file_size = 800;
        c.damage(huge);
        ASSERT_EQ(setup(), result::ok) << fx.messages.all();
        EXPECT_EQ(offsets(), c.offsets);
        // Right offsets alone would not reveal an oversized reserve, so the capacity is checked
        // too. 800 bytes of file at 100 bytes per unit allow at most 8 entries, though just three
        // units fit behind offset 500.
        EXPECT_LE(stream->index.entries.capacity(), 8u);
    }
}

TEST_F(IndexBuild, AReserveStopsAtWhatTheFileHolds) {
    stream_index& index = stream->index;
    // The second argument is the number of units wanted, the third the most that the file can
    // hold; the smaller one wins.
    reserve_index_entries(index, uint64_t(1) << 62, 10);
    EXPECT_EQ(index.entries.capacity(), 10u);
    // Nothing is known of the file: nothing is reserved.
    release_stream_index(index);
    reserve_index_entries(index, uint64_t(1) << 62, 0);
    EXPECT_EQ(index.entries.capacity(), 0u);
    // Extended piece by piece, the index still grows geometrically.
    index.entries.resize(100);
    index.entries.shrink_to_fit();
    reserve_index_entries(index, 1, 1);
    // Reserving exactly one more would give 101 and copy the whole index for each small extension.
    // Growing by at least half, from 100 to 150, keeps many small additions cheap.
    EXPECT_GE(index.entries.capacity(), 150u);
}

// A constant-size element holds several sound units here. Units of one element share its offset
// and are told apart by their offset inside it; ten units over two elements make five in each.
TEST_F(IndexBuild, Wave0bElementsHoldSeveralUnits) {
    make_sound(48000, 24, 2, {1602, 1601, 1602, 1601, 1602});
    stream->wave_0b_audio = 1;
    stream->essence_code = 40;
    body_idx.edit_unit_byte_count = 50000;
    add_segment(body_idx, body, 0, {}).duration = 2;  // two elements
    add_partition(0, 0, 1000);
    add_clip(10, &body);
    ASSERT_EQ(setup(), result::ok) << fx.messages.all();

    const uint32_t f = 6;  // bytes per sample frame: 3 bytes, 2 channels
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{1000, 1000, 1000, 1000, 1000, 51000, 51000, 51000, 51000, 51000}));
    // Running sums of the cadence times 6 bytes: 1602, then 1602 + 1601 = 3203, then 4805 and
    // 6406. The second element starts again at 0.
    EXPECT_EQ(in_element_offsets(), (std::vector<uint32_t>{0, 1602 * f, 3203 * f, 4805 * f, 6406 * f, 0, 1602 * f,
                                                           3203 * f, 4805 * f, 6406 * f}));
    // The compact index shows where each unit lies.
    const uint8_t* third = stream->format.index_entries + 2 * 11;
    uint64_t shown = 0;
    for (int i = 0; i < 8; ++i) shown = shown << 8 | third[3 + i];
    // The compact copy has a single position field, so the element's offset and the offset within
    // it are added: 1000 + 3203 * 6 = 20218.
    EXPECT_EQ(shown, 1000u + 3203 * f);
}

// A clip duration of 2^62 over two elements: each element's units end
// where its 50000 bytes do, and the file's size ends the elements.
TEST_F(IndexBuild, Wave0bUnitsStopAtTheirElementsBytes) {
    make_sound(48000, 24, 2, {1602, 1601, 1602, 1601, 1602});
    stream->wave_0b_audio = 1;
    stream->essence_code = 40;
    body_idx.edit_unit_byte_count = 50000;
    add_segment(body_idx, body, 0, {}).duration = 2;
    add_partition(0, 0, 1000);
    add_clip(int64_t(1) << 62, &body);
    // The file ends exactly with the second element, so a third one has no bytes and the huge clip
    // duration stops there.
    file->file_size = 1000 + 2 * 50000;
    ASSERT_EQ(setup(), result::ok) << fx.messages.all();

    // Six units of about 9612 bytes fit each element; the second element's
    // units go on with the cadence where its first unit number falls.
    const uint32_t f = 6;
    const std::vector<uint32_t> in_element = in_element_offsets();
    // A sixth unit starts at 8008 * 6 = 48048, still below 50000, though it does not fit whole. A
    // seventh would start past the end. With ten units the element held five, as the clip's count
    // was what limited it there.
    ASSERT_EQ(in_element.size(), 12u);
    EXPECT_EQ(std::vector<uint32_t>(in_element.begin(), in_element.begin() + 6),
              (std::vector<uint32_t>{0, 1602 * f, 3203 * f, 4805 * f, 6406 * f, 8008 * f}));
    EXPECT_EQ(in_element[6], 0u);
    EXPECT_LT(in_element.back(), 50000u);
    EXPECT_EQ(offsets().front(), 1000u);
    EXPECT_EQ(offsets().back(), 51000u);
}

// The segment covers positions 0 to 3 and the index already has the first two, so two units are
// added. The clip's duration of 2 does not hold them back.
TEST_F(IndexBuild, ConstantSegmentReadLaterAddsTheUnitsBeyond) {
    body_idx.edit_unit_byte_count = 100;
    add_partition(0, 0, 500);
    add_clip(2, &body);
    ASSERT_EQ(setup(), result::ok);
    index_segment seg{};
    seg.body = &body;
    seg.edit_unit_byte_count = 100;
    seg.start_position = 0;
    seg.duration = 4;
    ASSERT_EQ(add_constant_segment_to_stream_index(fx.inst(), *stream, seg), result::ok);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{500, 600, 700, 800}));
}

// ---- One element holding every unit ---------------------------------------------------

// ffmpeg's OP-Atom writer labels its essence frame-wrapped but writes one
// element holding every unit, with a 9-byte BER length.
class HoldingElement : public IndexBuild {
protected:
    static constexpr uint64_t essence = 1000;
    // A unit inside the element cannot start before 1000 + 25 = 1025, where the value begins.
    static constexpr uint64_t header = 16 + 9;  // key and length field of each element

    // The file: zeros up to `essence`, then one element per value.
    void write_elements(const std::vector<bytes>& values) {
        writer w;
        w.raw(bytes(essence, 0));
        for (const bytes& v : values) w.klv(keys::essence_element(0x15, 1, 0x05, 1), v, ber_9_bytes);
        data.write(w.data());
        file->file_size = int64_t(w.size());
        ASSERT_EQ(attach_file(fx.inst(), parser->reader, data.name().c_str(), true), result::ok);
        ASSERT_EQ(open_file(fx.inst(), parser->reader), result::ok);
        // An arbitrary position that lets the test see whether setup puts the reader back after
        // looking at the element.
        set_position(fx.inst(), parser->reader, 7);
    }

    temp_file data;
};

TEST_F(HoldingElement, UnitsLieInTheElementFromItsValue) {
    struct row {
        const char* name;
        bool variable;                // index entries, else a constant edit unit byte count of 100
        std::vector<bytes> elements;  // their values
        std::vector<uint64_t> offsets;
    };
    const uint64_t value = essence + header;
    // The first two rows have a value of 400 bytes that covers all four units, so the offsets
    // start at the value. In the last row 75 bytes of value and 25 of header make exactly one edit
    // unit of 100, so the offsets stay at the keys.
    const std::vector<row> rows = {
        {"constant size, one element of four units",
         false,
         {bytes(400, 1)},
         {value, value + 100, value + 200, value + 300}},
        // Stream Offsets 0, 90, 200, 330: the units' sizes differ.
        {"variable size, one element of four units",
         true,
         {bytes(400, 1)},
         {value, value + 90, value + 200, value + 330}},
        // Elements of 75 bytes: each edit unit of 100 bytes is an element of its own.
        {"constant size, an element per unit",
         false,
         {bytes(75, 1), bytes(75, 2), bytes(75, 3), bytes(75, 4)},
         {essence, essence + 100, essence + 200, essence + 300}},
    };
    add_partition(0, 0, essence);
    body.essence_offset = essence;
    add_clip(4, &body);
    stream->essence_code = 2;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        release_stream_index(stream->index);
        body_idx.segments.clear();
        body_idx.edit_unit_byte_count = 0;
        if (r.variable) {
            // The last unit starts at 330 and its end is not in the table; the value of 400 bytes
            // has room for it.
            add_segment(body_idx, body, 0, {{0, 0, 0xc0, 0}, {0, 0, 0xc0, 90}, {0, 0, 0xc0, 200}, {0, 0, 0xc0, 330}});
        } else {
            body_idx.edit_unit_byte_count = 100;
        }
        write_elements(r.elements);
        ASSERT_EQ(setup(), result::ok) << fx.messages.all();
        EXPECT_EQ(offsets(), r.offsets);
        EXPECT_EQ(logical_position(parser->reader), 7);
        close_file(fx.inst(), parser->reader);
    }
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

// ffmpeg's OP-Atom PCM: one element, and an index table segment counting
// sample frames (an edit unit byte count of one sample frame).
TEST_F(HoldingElement, SoundCountedInSampleFramesTakesTheUnitsOfItsCadence) {
    // The byte count is 2 for 16-bit mono and 6 for 24-bit stereo. Taken as a unit size it would
    // make one unit of every sample frame; the index has to group them by the cadence instead.
    struct row {
        const char* name;
        uint32_t bits;
        uint16_t channels;
    };
    const std::vector<row> rows = {
        {"16-bit mono", 16, 1},
        {"24-bit stereo", 24, 2},
    };
    constexpr std::array<int32_t, 5> cadence = {1602, 1601, 1602, 1601, 1602};
    add_partition(0, 0, essence);
    body.essence_offset = essence;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        release_stream_index(stream->index);
        stream->essence_refs.reset();
        make_sound(48000, r.bits, r.channels, cadence);
        stream->essence_code = 41;
        const uint32_t frame = r.bits / 8 * r.channels;
        body_idx.edit_unit_byte_count = frame;
        // Three whole units and part of a fourth; the clip counts samples.
        const uint64_t samples = 1602 + 1601 + 1602 + 100;
        add_clip(samples, &body);
        write_elements({bytes(samples * frame, 0)});
        // The previous row worked out a count of 4 and left it in the stream, where it would pass
        // for a known count.
        stream->index.unit_count = -1;

        ASSERT_EQ(setup(), result::ok) << fx.messages.all();
        const uint64_t value = essence + header;
        EXPECT_EQ(offsets(),
                  (std::vector<uint64_t>{value, value + 1602 * frame, value + 3203 * frame, value + 4805 * frame}));
        EXPECT_EQ(stream->index.unit_count, 4);
        std::vector<int64_t> durations;
        for (const index_entry& e : stream->index.entries) durations.push_back(int64_t{e.duration});
        // The fourth unit holds 100 samples but gets the full duration of its place in the
        // cadence: 1601 samples are 900562.5 ticks, rounded up to 900563.
        EXPECT_EQ(durations, (std::vector<int64_t>{901125, 900563, 901125, 900563}));
        close_file(fx.inst(), parser->reader);
    }
}

// ---- Mode 5: after the open-time scan -------------------------------------------------

TEST_F(IndexBuild, ScannedIndexTakesTheUnitsOfTheIndexTablesFirst) {
    struct scanned_case {
        const char* name;
        bool entries;            // a segment indexes the first two units
        uint32_t byte_count;     // the body's constant edit unit byte count
        bool element_in_deltas;  // the delta entries hold the stream's element
        std::vector<uint64_t> offsets;
        std::vector<uint8_t> flags;
    };
    // Units of 100 bytes from 1000. The walk recorded the first element, the
    // scan the two past the end of what the index tables cover.
    const std::vector<uint64_t> recorded = {1000, 1200, 1300};
    const std::vector<scanned_case> cases = {
        {"index entries", true, 0, true, {1000, 1100, 1200, 1300}, {0x80, 0x22, 0, 0}},
        {"constant byte count", false, 100, true, {1000, 1100, 1200, 1300}, {0, 0, 0, 0}},
        {"no index data", false, 0, true, recorded, {0, 0, 0}},
        // Segments that cannot place the stream's units leave the scan's.
        {"element not in the delta entries", true, 0, false, recorded, {0, 0, 0}},
    };
    add_partition(0, 0, 1000);
    for (const scanned_case& c : cases) {
        SCOPED_TRACE(c.name);
        body_index bi{};
        body_info b{};
        b.body_sid = 1;
        b.index = &bi;
        bi.edit_unit_byte_count = c.byte_count;
        if (c.entries) add_segment(bi, b, 0, {{0, 0, 0x80, 0}, {1, -1, 0x22, 100}});
        set_deltas(bi, {{0, 0, 0}});
        // Element 1 lies past the single delta entry. In variable mode that fails the setup; here
        // the units of the scan remain, so it is not an error and gives no message.
        stream->element_index = c.element_in_deltas ? 0 : 1;
        stream->essence_refs.reset();
        add_clip(3, &b);
        release_stream_index(stream->index);
        // Set before setup() because the choice of mode keeps a sequential preset when the stream
        // has clips, even if index entries or a byte count would suggest another mode.
        stream->index.mode = index_mode::sequential;
        stream->element_offsets = recorded;

        ASSERT_EQ(setup(), result::ok);
        EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
        EXPECT_EQ(stream->index.mode, index_mode::sequential);
        EXPECT_EQ(offsets(), c.offsets);
        std::vector<uint8_t> flags;
        for (const index_entry& e : stream->index.entries) flags.push_back(e.flags);
        EXPECT_EQ(flags, c.flags);
    }
}

// ---- Mode 3: clip-wrapped -------------------------------------------------------------

TEST_F(IndexBuild, ClipUnitsFollowEachOther) {
    stream->clip_wrapped = 1;
    stream->essence_code = 18;
    body.essence_offset = 7000;
    body_idx.edit_unit_byte_count = 120000;
    stream->clip_length = 3 * 120000;
    stream->format.duration = 3;
    add_clip(3, &body);
    ASSERT_EQ(setup(), result::ok);
    EXPECT_EQ(stream->index.mode, index_mode::clip);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{7000, 127000, 247000}));
}

// MPEG audio timed by its frames gives its duration in units of the frame
// rate code; the index still counts frames.
TEST_F(IndexBuild, ConstantMpegAudioFramesAreCountedInFrames) {
    stream->clip_wrapped = 1;
    stream->essence_code = 47;
    stream->is_video = 0;
    stream->is_mpeg_audio = 1;
    stream->mpeg_audio_frame_samples = 1152;
    stream->duration_in_samples = 5 * 1152;
    stream->format.duration = 3;  // 5760 samples in units of 1920
    body.essence_offset = 7000;
    body_idx.edit_unit_byte_count = 576;
    stream->clip_length = 5 * 576;
    add_clip(5, &body);
    ASSERT_EQ(setup(), result::ok);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{7000, 7576, 8152, 8728, 9304}));
}

TEST_F(IndexBuild, ClipD10FirstUnitCarries512Bytes) {
    struct case_ {
        uint32_t first_unit_size;
        uint64_t clip_length;
        uint64_t second_offset;
    };
    // Every row has three units of 1000 bytes from 1000 on. A clip of 3512 bytes makes the first
    // unit 1512 long, so the second starts at 2512. A size of 1300 given by the body wins over the
    // 512 found from the length.
    const std::vector<case_> cases = {
        {0, 3 * 1000 + 512, 1000 + 1512},     // the clip is 512 bytes longer: the first unit has them
        {0, 3 * 1000 + 511, 1000 + 1000},     // not exactly 512: no correction
        {1300, 3 * 1000 + 512, 1000 + 1300},  // the body says
    };
    for (const case_& c : cases) {
        release_stream_index(stream->index);
        stream->essence_refs.reset();
        stream->clip_wrapped = 1;
        stream->essence_code = 9;
        stream->index.unit_count = 3;
        stream->clip_length = c.clip_length;
        body.essence_offset = 1000;
        body_idx.edit_unit_byte_count = 1000;
        body_idx.first_unit_size = c.first_unit_size;
        add_clip(3, &body);
        ASSERT_EQ(setup(), result::ok);
        ASSERT_EQ(stream->index.entries.size(), 3u);
        EXPECT_EQ(unit(1).offset, c.second_offset) << c.first_unit_size << " " << c.clip_length;
    }
}

// The clip length holds 3213 samples. Units of 1602 and 1601 use 3203 of them, and the remaining
// 10 open a third unit, so the count is 3 although both the clip and the format say 1000.
TEST_F(IndexBuild, ClipSoundUnitsByCadenceWithCountFromTheClipLength) {
    make_sound(48000, 16, 1, {1602, 1601, 1602, 1601, 1602});
    stream->clip_wrapped = 1;
    stream->essence_code = 42;
    body.essence_offset = 100;
    body_idx.edit_unit_byte_count = 2;  // a sample size: the count comes from the clip length
    stream->clip_length = (1602 + 1601 + 10) * 2;
    stream->format.duration = 1000;
    add_clip(1000, &body);
    ASSERT_EQ(setup(), result::ok);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{100, 100 + 3204, 100 + 3204 + 3202}));
    EXPECT_EQ(stream->index.unit_count, 3);
}

// ---- Mode 4: XDCAM proxy --------------------------------------------------------------

class ProxyIndex : public IndexBuild {
protected:
    void SetUp() override {
        IndexBuild::SetUp();
        stream->xdcam_proxy = 1;
        stream->essence_found = 1;
        stream->proxy_field_rate = 50;
        stream->proxy_frame_duration = frame_25;
        body.essence_offset = 10000;
        body.element_offsets = {0, 0x40};
        body_idx.edit_unit_byte_count = 4000;
        set_deltas(body_idx, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
        add_clip(120, &body);
    }
};

// Each row breaks one condition and leaves the others valid, so the message tells which check
// refused it. Both 5 and 7 delta entries are tried because the count has to be exactly six.
TEST_F(ProxyIndex, LayoutFaultsFailWithTheirMessages) {
    struct fault {
        const char* message;
        uint32_t byte_count;
        uint32_t delta_entries;
        uint32_t element_index;  // body.element_offsets has two
    };
    const std::vector<fault> faults = {
        {"demux_mxf - Invalid edit unit size for proxy file", 0, 6, 1},
        {"demux_mxf - Invalid number of delta entries for proxy file", 4000, 5, 1},
        {"demux_mxf - Invalid number of delta entries for proxy file", 4000, 7, 1},
        {"demux_mxf - Invalid parsed delta entries for proxy file", 4000, 6, 2},
    };
    stream->essence_code = 49;
    for (const fault& f : faults) {
        fx.messages.clear();
        body_idx.edit_unit_byte_count = f.byte_count;
        body_idx.delta_entry_count = f.delta_entries;
        // The body lists two element offsets, so index 1 is the last valid one and index 2 has
        // nothing to look up.
        stream->element_index = f.element_index;
        EXPECT_EQ(setup(), result::failure) << f.message;
        EXPECT_EQ(fx.messages.errors, std::vector<std::string>{f.message});
    }
}

// The layout is valid but the essence has not been found yet. That is not a fault: setup succeeds
// with an empty index and a warning.
TEST_F(ProxyIndex, NothingBeforeTheEssenceIsFound) {
    stream->essence_found = 0;
    stream->essence_code = 49;
    stream->format.number = 1;
    ASSERT_EQ(setup(), result::ok);
    EXPECT_TRUE(stream->index.entries.empty());
    EXPECT_EQ(fx.messages.warnings,
              std::vector<std::string>{"demux_mxf - Stream 1, Unable to setup index for track 352388353"});
}

// Unit n lies in element n / 50 at place n % 50. Unit 119 is thus in the third element, 8000 bytes
// after the first, at place 19 and 19 * 640 bytes in.
TEST_F(ProxyIndex, SoundUnitsAreLaidOutInTheirElements) {
    make_sound(8000, 16, 1, {320, 320, 320, 320, 320});
    stream->essence_code = 49;
    stream->element_index = 1;
    stream->index.unit_count = 120;  // 50 + 50 + 20 units in three elements
    ASSERT_EQ(setup(), result::ok) << fx.messages.all();
    const auto& e = stream->index.entries;
    ASSERT_EQ(e.size(), 120u);
    const uint64_t first = 10000 + 0x40;
    EXPECT_EQ(unit(0).offset, first);
    EXPECT_EQ(unit(1).in_element_offset, 640u);  // 320 samples of 2 bytes
    EXPECT_EQ(unit(49).in_element_offset, 49u * 640);
    EXPECT_EQ(unit(50).offset, first + 4000);
    EXPECT_EQ(unit(50).in_element_offset, 0u);
    EXPECT_EQ(unit(119).offset, first + 8000);
    EXPECT_EQ(unit(119).in_element_offset, 19u * 640);
    // The position to read from is the element's offset plus the offset inside it, so callers
    // cannot use the offset field by itself here.
    EXPECT_EQ(unit_position(stream->index, 51), first + 4000 + 640);
    // 320 samples at 8000 Hz last 320 * 27000000 / 8000 = 1080000 ticks, the same as one frame at
    // 25 fps.
    EXPECT_EQ(unit(1).timestamp, frame_25);
}

// MPEG-4 Visual bytes: start codes 00 00 01 xx, then a byte whose two top bits
// are the VOP coding type where xx is b6.
bytes vop(uint8_t coding_type) { return {0, 0, 1, 0xb6, uint8_t(coding_type << 6), 0x11, 0x22}; }
// Five bytes that carry no picture of their own, so they have to be counted to the VOP that
// follows them.
bytes header(uint8_t code) { return {0, 0, 1, code, 0x55}; }
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ProxyIndex, PictureElementsAreReadForTheirVops) {
    stream->essence_code = 48;
    stream->element_index = 0;
    stream->format.duration = 150;  // three elements of 50 units; the file holds two
    const ul key = keys::essence_element(0x15, 1, 0x05, 1);

    // Element 0: VOS and VOL headers, an I-VOP, a P-VOP, then a GOV header
    // with the next I-VOP. Element 1: no VOP at all.
    const bytes first = header(0xb0) + header(0x20) + vop(0) + vop(1) + header(0xb3) + vop(0);
    // Without a VOP the element still counts as one unit, at 14000 with an inner offset of 0.
    const bytes second = bytes(30, 0xaa);
    writer w;
    w.raw(bytes(10000, 0));
    w.klv(key, first);
    // Pads the file so that the second element starts at 14000, one edit unit of 4000 after the
    // first, where the index looks for it.
    w.raw(bytes(10000 + 4000 - w.size(), 0));
    w.klv(key, second);
    temp_file f;
    f.write(w.data());
    file->file_size = int64_t(w.size());
    ASSERT_EQ(attach_file(fx.inst(), parser->reader, f.name().c_str(), true), result::ok);
    ASSERT_EQ(open_file(fx.inst(), parser->reader), result::ok);
    set_position(fx.inst(), parser->reader, 123);

    ASSERT_EQ(setup(), result::ok) << fx.messages.all();
    const auto& e = stream->index.entries;
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{10000, 10000, 10000, 14000}));
    EXPECT_EQ(in_element_offsets(), (std::vector<uint32_t>{0, 17, 24, 0}));
    EXPECT_EQ(e[0].frame_kind, 1);
    EXPECT_EQ(e[1].frame_kind, 2);
    // The P-VOP is one unit after its I-VOP. The next I-VOP starts again at 0, which is also why
    // the search for a key frame from unit 1 ends at unit 2.
    EXPECT_EQ(e[1].key_frame_offset, -1);
    EXPECT_EQ(e[2].frame_kind, 1);
    EXPECT_EQ(e[2].key_frame_offset, 0);
    EXPECT_EQ(next_key_frame(stream->index, 1), 2);
    // The duration of 150 units promised more. The count follows what was found: three units in
    // the first element and one in the second.
    EXPECT_EQ(stream->index.unit_count, 4);
    // The parser is back where it was.
    EXPECT_EQ(logical_position(parser->reader), 123);
}

// ---- Completion -----------------------------------------------------------------------

class IndexCompletion : public IndexBuild {
protected:
    void add_entries(const std::vector<std::tuple<uint64_t, int8_t, int8_t>>& specs) {
        for (auto [offset, to, kfo] : specs) {
            index_entry e{};
            e.offset = offset;
            e.temporal_offset = to;
            e.key_frame_offset = kfo;
            // The flags repeat the low byte of the offset, which ties a compact entry to the unit
            // it was made from.
            e.flags = uint8_t(offset & 0xff);
            // A value that the completion does not assign to a timed unit, so an entry that was
            // passed over can be recognised.
            e.timestamp = -1;
            stream->index.entries.push_back(e);
        }
    }
    result complete() { return complete_stream_index(fx.inst(), *stream); }
};

TEST_F(IndexCompletion, LongGopTimestampsIncreaseInPresentationOrder) {
    // Stored I0 P3 B1 B2; the Temporal Offset of presentation slot i leads to
    // the stored unit shown there.
    stream->index.reordered = 1;
    // Slot 0 leads to unit 0, slot 1 to 1 + 1 = 2, slot 2 to 2 + 1 = 3 and slot 3 to 3 - 2 = 1.
    // Stored unit 1 is therefore shown last and gets 3 * d.
    add_entries({{100, 0, 0}, {200, 1, -1}, {300, 1, -2}, {400, -2, -3}});
    ASSERT_EQ(complete(), result::ok);
    const int64_t d = frame_25;
    EXPECT_EQ(timestamps(), (std::vector<int64_t>{0, 3 * d, d, 2 * d}));
    int64_t previous = -1;
    for (int64_t p = 0; p < 4; ++p) {
        const int64_t t = unit_timestamp(stream->index, stored_unit_of_presentation_unit(stream->index, p));
        EXPECT_GT(t, previous) << p;
        previous = t;
    }
    // The total is the last tick still inside the stream, one less than the sum of the durations.
    EXPECT_EQ(stream->index.total_time, 4 * d - 1);
    // The result is the stored unit, 2, and not the presentation slot, which would be 1.
    EXPECT_EQ(unit_at_time(stream->index, d + 5), 2);
}

TEST_F(IndexCompletion, SoundCadenceDurationsRoundToNearest) {
    make_sound(48000, 16, 2, {1602, 1601, 1602, 1601, 1602});
    add_entries({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}, {40, 0, 0}, {50, 0, 0}});
    ASSERT_EQ(complete(), result::ok);
    std::vector<int64_t> durations;
    for (const index_entry& e : stream->index.entries) durations.push_back(int64_t{e.duration});
    // 1602 * 27e6 / 48000 = 901125; 1601 * 27e6 / 48000 = 900562.5.
    EXPECT_EQ(durations, (std::vector<int64_t>{901125, 900563, 901125, 900563, 901125, 901125}));
    // Timestamps are sums of the rounded durations, so they have no gaps between units: 901125 +
    // 900563 = 1801688.
    EXPECT_EQ(timestamps(), (std::vector<int64_t>{0, 901125, 1801688, 2702813, 3603376, 4504501}));
}

TEST_F(IndexCompletion, OutOfOrderEntriesAreSortedAndNegated) {
    // The offsets in the entries point in storage order, and sorting turns their direction round,
    // which is why both come out with the opposite sign. The entry at 300 goes in with 1 and -2
    // and comes out with -1 and 2.
    add_entries({{300, 1, -2}, {100, 2, 0}, {200, -1, -1}});
    ASSERT_EQ(complete(), result::ok);
    EXPECT_TRUE(stream->index.resorted);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{100, 200, 300}));
    const auto& e = stream->index.entries;
    EXPECT_EQ(e[0].temporal_offset, -2);
    EXPECT_EQ(e[0].key_frame_offset, 0);
    EXPECT_EQ(e[1].temporal_offset, 1);
    EXPECT_EQ(e[1].key_frame_offset, 1);
    EXPECT_EQ(e[2].temporal_offset, -1);
    EXPECT_EQ(e[2].key_frame_offset, 2);
    // Resorted, not reordered: entry i takes the pair at i + its Temporal
    // Offset; positions outside the entries are passed over.
    const int64_t d = frame_25;
    // Entry 0 points to 0 - 2, outside the entries, and keeps its -1. Entry 1 takes the time of
    // slot 2, entry 2 that of slot 1.
    EXPECT_EQ(timestamps(), (std::vector<int64_t>{-1, 2 * d, d}));
}

// Sorting by offset takes each entry's Pos Table rational with it; an
// entry without one (past the end of the rationals) stays without.
TEST_F(IndexCompletion, SortedEntriesKeepTheirPosTableRationals) {
    add_entries({{300, 0, 0}, {100, 0, 0}, {200, 0, 0}, {50, 0, 0}});
    set_pos_table(stream->index, 0, {3, 4, 0.75});
    // The rationals now reach up to index 2, so the fourth entry, at offset 50, has none. It moves
    // to the front in the sort, where it must not pick up the 0.75 that stood there.
    set_pos_table(stream->index, 2, {1, 2, 0.5});
    ASSERT_EQ(complete(), result::ok);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{50, 100, 200, 300}));
    std::vector<double> values;
    for (std::size_t k = 0; k < 4; ++k) values.push_back(pos_table_of(stream->index, k).value);
    EXPECT_EQ(values, (std::vector<double>{0, 0, 0.5, 0.75}));
    EXPECT_EQ(pos_table_of(stream->index, 3).numerator, 3);
    EXPECT_EQ(pos_table_of(stream->index, 2).denominator, 2);
}

TEST_F(IndexCompletion, CompactIndexBytes) {
    stream->format.number = 0;
    add_entries({{0x0102030405060708ull, -1, -2}, {0x1122334455667788ull, 3, 0}});
    ASSERT_EQ(complete(), result::ok);
    ASSERT_EQ(uint32_t{stream->format.index_entry_count}, 2u);
    EXPECT_EQ(uint32_t{stream->format.index_entry_size}, 11u);
    ASSERT_EQ(entries_pointer(), stream->index.compact.get());
    const bytes got(stream->format.index_entries, stream->format.index_entries + 22);
    // The first three bytes are the two offsets as signed bytes, ff for -1 and fe for -2, and the
    // flags. The unit's offset follows with its highest byte first.
    EXPECT_EQ(hex_string(got), hex_string(hex_bytes("ff fe 08 01 02 03 04 05 06 07 08"
                                                    "03 00 88 11 22 33 44 55 66 77 88")));
}

TEST_F(IndexCompletion, CompactIndexOfProxyStreamsShowsPositions) {
    stream->xdcam_proxy = 1;
    add_entries({{0x1000, 0, 0}});
    stream->index.entries[0].in_element_offset = 0x234;
    ASSERT_EQ(complete(), result::ok);
    const bytes got(stream->format.index_entries + 3, stream->format.index_entries + 11);
    // 0x1000 for the element plus 0x234 inside it; the offset alone would point several units to
    // the same place.
    EXPECT_EQ(hex_string(got), "00 00 00 00 00 00 12 34");
}

TEST_F(IndexCompletion, LaterCompletionsTimeOnlyTheNewEntries) {
    add_entries({{0, 0, 0}, {10, 0, 0}});
    ASSERT_EQ(complete(), result::ok);
    const uint8_t* before = stream->index.compact.get();
    (void)before;
    // A changed time that survives the second completion proves that finished entries are not
    // timed again. The new ones go on from the running total, so they start at 2 * d regardless of
    // the 777.
    stream->index.entries[0].timestamp = 777;  // completed entries are left alone
    add_entries({{20, 0, 0}, {30, 0, 0}, {40, 0, 0}});
    ASSERT_EQ(complete(), result::ok);
    const int64_t d = frame_25;
    EXPECT_EQ(timestamps(), (std::vector<int64_t>{777, d, 2 * d, 3 * d, 4 * d}));
    EXPECT_EQ(uint32_t{stream->format.index_entry_count}, 5u);
    EXPECT_EQ(entries_pointer(), stream->index.compact.get());
    // The last byte of the fifth entry is the low byte of its offset, which shows that the grown
    // copy was filled to its end.
    EXPECT_EQ(stream->format.index_entries[4 * 11 + 10], 40);
    EXPECT_EQ(stream->index.completed_count, 5u);
    EXPECT_EQ(stream->index.total_time, 5 * d - 1);
}

TEST_F(IndexCompletion, NonPictureStreamsLoseTheirOffsetsAndUnitCountFollows) {
    stream->is_video = 0;
    stream->is_anc = 1;
    stream->format.origin_offset = 1;
    add_entries({{0, 2, -1}, {10, -1, -1}, {20, 0, 0}});
    ASSERT_EQ(complete(), result::ok);
    // Temporal and key-frame offsets have a meaning for pictures alone, so the completion clears
    // them for this stream, in the entries and in the compact copy.
    for (const index_entry& e : stream->index.entries) {
        EXPECT_EQ(e.temporal_offset, 0);
        EXPECT_EQ(e.key_frame_offset, 0);
    }
    // The compact copy shows them as the entries have them; the flags stay.
    const bytes compact(stream->format.index_entries, stream->format.index_entries + 3 * 11);
    EXPECT_EQ(hex_string(compact), hex_string(hex_bytes("00 00 00 00 00 00 00 00 00 00 00"
                                                        "00 00 0a 00 00 00 00 00 00 00 0a"
                                                        "00 00 14 00 00 00 00 00 00 00 14")));
    // The count was unknown, so it becomes the three entries less the origin offset of 1.
    EXPECT_EQ(stream->index.unit_count, 2);

    stream->index.unit_count = 9;  // a known count stays
    add_entries({{30, 0, 0}});
    ASSERT_EQ(complete(), result::ok);
    EXPECT_EQ(stream->index.unit_count, 9);
}

TEST_F(IndexCompletion, AllocationFailureOfTheCompactIndex) {
    add_entries({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}});
    // Makes the next allocation fail, once: the later completion succeeds without being told to.
    // The compact copy of four entries needs 4 * 11 = 44 bytes.
    mxf::testing::fail_allocation(1);
    EXPECT_EQ(complete(), result::failure);
    EXPECT_EQ(fx.messages.errors,
              (std::vector<std::string>{"demux_mxf - Unable to allocate 44 bytes for index entries data",
                                        "demux_mxf - Unable to copy indexes into the API structure"}));
    EXPECT_EQ(entries_pointer(), nullptr);

    // Growing a compact index that exists fails the same way and keeps the old one.
    fx.messages.clear();
    ASSERT_EQ(complete(), result::ok);
    // The failed completion timed nothing for good.
    EXPECT_EQ(timestamps(), (std::vector<int64_t>{0, frame_25, 2 * frame_25, 3 * frame_25}));
    EXPECT_EQ(stream->index.total_time, 4 * frame_25 - 1);
    const uint8_t* kept = stream->index.compact.get();
    add_entries({{40, 0, 0}});
    mxf::testing::fail_allocation(1);
    EXPECT_EQ(complete(), result::failure);
    EXPECT_EQ(fx.messages.errors.front(), "demux_mxf - Unable to allocate 55 bytes for index entries data");
    EXPECT_EQ(stream->index.compact.get(), kept);
    // The entry at 40 stays in the index, but the count handed out still matches the old copy of
    // four, so a reader does not run past its end.
    EXPECT_EQ(uint32_t{stream->format.index_entry_count}, 4u);
}

// The same failure seen from setup(): three units need 33 bytes, and the error of the completion
// is passed on instead of being reduced to a warning.
TEST_F(IndexBuild, SetupFailsWhenTheCompactIndexCannotBeHad) {
    body_idx.edit_unit_byte_count = 100;
    add_clip(3, &body);
    mxf::testing::fail_allocation(1);
    EXPECT_EQ(setup(), result::failure);
    EXPECT_EQ(fx.messages.errors,
              (std::vector<std::string>{"demux_mxf - Unable to allocate 33 bytes for index entries data",
                                        "demux_mxf - Unable to copy indexes into the API structure"}));
}

// The mode is known from the byte count, but there are no units to build. The compact copy is then
// not made at all and its pointer stays null.
TEST_F(IndexBuild, EmptyIndexIsOnlyWarnedAbout) {
    body_idx.edit_unit_byte_count = 100;
    add_clip(0, &body);  // no units: neither the clip nor the segments count any
    stream->format.number = 2;
    EXPECT_EQ(setup(), result::ok);
    EXPECT_EQ(fx.messages.warnings,
              std::vector<std::string>{"demux_mxf - Stream 2, Unable to setup index for track 352388353"});
    EXPECT_TRUE(fx.messages.errors.empty());
    EXPECT_EQ(entries_pointer(), nullptr);
}

TEST_F(IndexBuild, CompleteIndexIsNotHandedToTheScanner) {
    body_idx.edit_unit_byte_count = 100;
    add_partition(0, 0, 500);
    add_clip(3, &body);
    // A complete index leaves nothing for the scanner, so no position is given to resume at.
    // Without the flag it is the offset of the last unit, 500 + 2 * 100 = 700.
    stream->index.complete = 1;
    ASSERT_EQ(setup(), result::ok);
    EXPECT_EQ(stream->index.scan_resume_offset, 0u);
    stream->index.complete = 0;
    ASSERT_EQ(setup(), result::ok);
    EXPECT_EQ(stream->index.scan_resume_offset, 700u);
}

}  // namespace
}  // namespace mxf::test
