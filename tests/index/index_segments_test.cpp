#include "index/index_segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/memory.h"
#include "demux/parser.h"
#include "klv/partitions.h"
#include "metadata/header_test_support.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

using segment = index_table_segment;

// Gives round numbers to trace: unit 50 starts at stream offset 50000.
constexpr uint64_t offset_per_unit = 1000;
constexpr uint64_t roomy_index = 1 << 20;  // an IndexByteCount no test segment overruns

// A segment of `duration` units from `start`, one entry per unit, unit k at
// Stream Offset 1000 k.
segment indexed_segment(int64_t start, int64_t duration, uint32_t body_sid = 1) {
    segment s;
    s.index_start_position = start;
    s.index_duration = duration;
    s.body_sid = body_sid;
    for (int64_t k = 0; k < duration; ++k) {
        segment::index_entry e;
        // The offset follows from the unit's number in the whole body, not in the segment, so
        // segments that overlap agree on the units they share.
        e.stream_offset = uint64_t(start + k) * offset_per_unit;
        s.index_entries.push_back(e);
    }
    return s;
}

// Carries no entries, since one unit size places every unit. The body SID stays at the segment's
// default, which the tests rely on to name body 1.
segment constant_segment(int64_t start, int64_t duration, uint32_t edit_unit_byte_count) {
    segment s;
    s.index_start_position = start;
    s.index_duration = duration;
    s.edit_unit_byte_count = edit_unit_byte_count;
    return s;
}

// The set of a segment with one item moved to the front.
bytes with_item_first(const segment& s, uint16_t tag) {
    // The rotation keeps the other items in their order. The tag has to be in the set: otherwise
    // `it` is the end and `it + 1` is not a valid iterator.
    local_set set = s.set();
    auto it = std::find_if(set.items.begin(), set.items.end(), [tag](const local_item& i) { return i.tag == tag; });
    std::rotate(set.items.begin(), it, it + 1);
    return set.value();
}

// Used to leave a field out altogether, which is not the same as writing it with the value 0. A
// tag that is not in the set changes nothing.
bytes without_item(const segment& s, uint16_t tag) {
    local_set set = s.set();
    set.items.erase(
        std::remove_if(set.items.begin(), set.items.end(), [tag](const local_item& i) { return i.tag == tag; }),
        set.items.end());
    return set.value();
}

// Each test starts from one body and one partition. Call write() before add() or read(), because
// they use the offsets and the parser it sets up.
class IndexSegments : public ::testing::Test {
protected:
    IndexSegments() {
        add_body(inst(), *file, 1);
        add_partition(1, 0, 0, roomy_index);
    }

    instance& inst() { return fx.inst(); }
    // Dereferences the lookup, so the body must have been added before. index() also needs the
    // body to have index data; tests that expect none compare body().index with nullptr instead.
    body_info& body(uint32_t sid = 1) { return *find_body(*file, sid); }
    body_index& index(uint32_t sid = 1) { return *body(sid).index; }
    // at() throws when fewer segments were kept than the test assumes, instead of reading past the
    // list.
    index_segment& kept(std::size_t i) { return *index().segments.at(i); }

    // The list owns each record through a pointer, so the returned reference stays valid when
    // later partitions make the list grow.
    partition_info& add_partition(uint32_t body_sid, uint64_t at, uint64_t body_offset, uint64_t index_bytes = 0,
                                  uint64_t essence_start = 0) {
        owned<partition_info> p = make_record<partition_info>(inst());
        p->fields.body_sid = body_sid;
        p->fields.this_partition = at;
        p->fields.body_offset = body_offset;
        p->fields.index_byte_count = index_bytes;
        p->essence_start = essence_start;
        // Taken before the push, so it equals the zero-based place of the partition in the list.
        // The separate partition_count is brought in line after it.
        p->partition_number = uint32_t(file->partitions->items.size());
        file->partitions->items.push_back(std::move(p));
        file->partition_count = uint32_t(file->partitions->items.size());
        return *file->partitions->items.back();
    }

    // The values as index table segment triplets one after another, with a
    // parser opened on them.
    void write(const std::vector<bytes>& values) {
        writer w;
        // Offsets of an earlier write belong to other data, so they go before the new ones are
        // collected. The fill after the loop keeps the last segment from being the end of the
        // data.
        at.clear();
        for (const bytes& v : values) at.push_back(w.klv(keys::index_segment, v));
        w.fill(64);
        parser = std::make_unique<parser_holder>(fx, w.data());
    }

    void write(const std::vector<segment>& segments) {
        std::vector<bytes> values;
        for (const segment& s : segments) values.push_back(s.value());
        write(values);
    }

    // The bytes of the value alone, without key and length field, as the two calls below take it.
    uint64_t value_length(std::size_t i) const { return at[i].end - at[i].value; }

    void position_at(std::size_t i) { set_position(inst(), parser->reader(), int64_t(at[i].value)); }

    // Called after every add and read, also when the segment is refused: whatever the outcome, the
    // reader must end at the next triplet or the walk through the file would lose its place.
    void expect_at_end(std::size_t i) {
        EXPECT_EQ(logical_position(parser->reader()), int64_t(at[i].end)) << "segment " << i;
    }

    result add(std::size_t i, uint32_t partition_index = 0, int64_t index_bytes_left = index_bytes_not_counted) {
        position_at(i);
        // A value that no test segment uses, so a test that checks body_sid sees what the call
        // wrote and not a leftover.
        body_sid = 0xffffffff;
        result r =
            add_index_segment(inst(), (*parser)->reader, *file, value_length(i), partition_index, body_sid, index_bytes_left);
        expect_at_end(i);
        return r;
    }

    // Parses a segment without putting it into the body's list. The result is empty when the
    // segment names a body that the file does not have.
    owned<index_segment> read(std::size_t i, uint32_t partition_index = 0) {
        position_at(i);
        owned<index_segment> s = read_index_segment(inst(), (*parser)->reader, *file, value_length(i), partition_index);
        expect_at_end(i);
        return s;
    }

    // Replaces the data written before, then adds the segments in the given order, each as found
    // in partition 0. It goes on after a refusal, so the results match the segments one to one.
    std::vector<result> add_all(const std::vector<segment>& segments) {
        write(segments);
        std::vector<result> results;
        for (std::size_t i = 0; i < segments.size(); ++i) results.push_back(add(i));
        return results;
    }

    // A stream of the file reading body `body_sid` for `duration` units.
    stream_record& add_stream(uint32_t body_sid, uint64_t duration) {
        owned<stream_record> s = make_record<stream_record>(inst());
        // Ties the stream to this file. Expected unit counts are drawn only from streams whose
        // file pointer matches.
        s->file = file.get();
        s->essence_refs = make_record<record_list<essence_ref>>(inst());
        add_ref(*s, body_sid, duration);
        // The instance's list holds plain pointers, so release() gives up ownership to it; keeping
        // the owned handle would free the record at the end of this function.
        inst().streams.push_back(s.release());
        return *inst().streams.back();
    }

    void add_ref(stream_record& s, uint32_t body_sid, uint64_t duration) {
        owned<essence_ref> ref = make_record<essence_ref>(inst());
        ref->body_sid = body_sid;
        ref->duration = duration;
        s.essence_refs->items.push_back(std::move(ref));
    }

    // Declared first because the file structure is built from its instance. Members are destroyed
    // in reverse, so parser and file are gone before the instance.
    library_fixture fx;
    structure_holder file{fx.inst()};
    std::unique_ptr<parser_holder> parser;
    std::vector<klv_offsets> at;
    uint32_t body_sid = 0;
};

constexpr const char* gap_warning =
    "demux_mxf - Inconsistent MXF index!\n Previous index segment ends at %lld, this index segment starts at %lld";
constexpr const char* zero_duration_warning = "demux_mxf - Inconsistent MXF index!\n Index Segment with duration of 0.";

// Fills in the same format that the warning is expected to use, so the text is spelled out in one
// place.
std::string gap_text(long long end, long long start) {
    char text[200];
    std::snprintf(text, sizeof text, gap_warning, end, start);
    return text;
}

// ---- Reading ----------------------------------------------------------------------

TEST_F(IndexSegments, ReadsEveryFieldAndOnlyTheEntriesItHolds) {
    segment s;
    s.index_edit_rate = {30000, 1001};
    s.index_start_position = 10;
    s.index_duration = 3;
    s.index_sid = 7;
    s.body_sid = 1;
    s.slice_count = 1;
    s.pos_table_count = 1;
    s.delta_entries = {{0, 0, 0}, {-1, 1, 4096}};
    // Each entry takes 1 + 1 + 1 + 8 bytes of fixed part, 4 for its slice and 8 for its pos table
    // entry, 23 in all. Entry 1 starts with temporal offset -1, the byte ff in the check below,
    // and has Stream Offset 0x1001.
    for (uint64_t k = 0; k < 3; ++k) s.index_entries.push_back({int8_t(-k), 2, 0x80, 0x1000 + k, {77}, {{1, 2}}});
    write(std::vector<segment>{s});

    owned<index_segment> got = read(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->edit_rate_numerator, 30000u);
    EXPECT_EQ(got->edit_rate_denominator, 1001u);
    EXPECT_EQ(got->start_position, 10);
    EXPECT_EQ(got->duration, 3);
    EXPECT_EQ(got->index_sid, 7u);
    EXPECT_EQ(got->body_sid, 1u);
    EXPECT_EQ(got->slice_count, 1);
    EXPECT_EQ(got->pos_table_count, 1);
    EXPECT_EQ(got->delta_entry_count, 2u);
    // One byte, one byte and four bytes per delta entry, so the two make the 12 bytes compared
    // next.
    EXPECT_EQ(got->delta_entry_length, 6u);
    EXPECT_EQ(got->delta_entries, hex_bytes("00 00 00 00 00 00  ff 01 00 00 10 00"));
    EXPECT_EQ(got->index_entry_length, 23u);
    EXPECT_EQ(got->entries_read, 3u);
    EXPECT_EQ(got->first_entry_read, 0u);
    EXPECT_EQ(got->index_entries.size(), 3u * 23);
    EXPECT_EQ(bytes(got->index_entries.begin() + 23, got->index_entries.begin() + 46),
              hex_bytes("ff 02 80 00 00 00 00 00 00 10 01 00 00 00 4d 00 00 00 01 00 00 00 02"));
    EXPECT_EQ(got->first_stream_offset, 0x1000u);
    EXPECT_EQ(got->last_stream_offset, 0x1002u);
    EXPECT_EQ(got->partition, file->partitions->items[0].get());
    EXPECT_EQ(got->body, &body());
    // The body takes the counts of the last segment read, kept or not.
    EXPECT_EQ(index().slice_count, 1);
    EXPECT_EQ(index().pos_table_count, 1);
    EXPECT_TRUE(index().segments.empty());
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

// An unknown SID and a missing one are handled alike, the missing one counting as 0. The warning
// for SID 5 appears twice because both add() and read() parse segment 0. No index data is created
// for the body that does exist.
TEST_F(IndexSegments, SegmentNamingNoBodyIsIgnoredWithItsWarning) {
    segment named = indexed_segment(0, 4, 5);
    segment unnamed = indexed_segment(0, 4);
    write({named.value(), without_item(unnamed, index_tags::body_sid)});

    EXPECT_EQ(add(0), result::unusable);
    EXPECT_EQ(body_sid, 5u);
    EXPECT_FALSE(read(0));
    EXPECT_EQ(add(1), result::unusable);
    EXPECT_EQ(body_sid, 0u);
    const std::string text = " for index table, the index table will not be used";
    EXPECT_EQ(fx.messages.warnings,
              (std::vector<std::string>{"demux_mxf - Unable to find body (body SID = 5)" + text,
                                        "demux_mxf - Unable to find body (body SID = 5)" + text,
                                        "demux_mxf - Unable to find body (body SID = 0)" + text}));
    EXPECT_EQ(body().index, nullptr);
}

TEST_F(IndexSegments, IndexEntryArrayBeforeTheStartPositionIsStillRead) {
    segment first = indexed_segment(0, 100);
    segment overlapping = indexed_segment(50, 100);
    write({first.value(), with_item_first(overlapping, index_tags::index_entry_array)});

    ASSERT_EQ(add(0), result::ok);
    // Read after the set, with the start position it needs to skip the
    // 50 entries the first segment indexed already.
    ASSERT_EQ(add(1), result::ok);
    // The first segment ends at 100 and this one starts at 50, so 100 - 50 = 50 entries are
    // skipped. The first one read is unit 100, at stream offset 100000.
    EXPECT_EQ(kept(1).first_entry_read, 50u);
    EXPECT_EQ(kept(1).entries_read, 50u);
    EXPECT_EQ(kept(1).first_stream_offset, 100 * offset_per_unit);
    EXPECT_EQ(kept(1).last_stream_offset, 149 * offset_per_unit);
}

// Entries can only be stored once it is clear which body they belong to, so an array that comes
// first has to wait. Unit 7, the last of eight, shows that it was read whole.
TEST_F(IndexSegments, EntryArrayBeforeTheBodySidIsReadWhenTheSetIsKnown) {
    segment s = indexed_segment(0, 8);
    write({with_item_first(s, index_tags::index_entry_array)});
    ASSERT_EQ(add(0), result::ok);
    EXPECT_EQ(kept(0).entries_read, 8u);
    EXPECT_EQ(kept(0).last_stream_offset, 7 * offset_per_unit);
}

// ---- Adding to the body ------------------------------------------------------------

TEST_F(IndexSegments, FooterRepeatingTheBodySegmentsAddsNothing) {
    // Plays the footer: body SID 0, as it holds no essence, with room for its own index. The
    // repeats are added under this partition, number 1.
    add_partition(0, 900000, 0, roomy_index);
    segment a = indexed_segment(0, 100), b = indexed_segment(100, 100);
    write(std::vector<segment>{a, b, a, b});
    EXPECT_EQ(add(0), result::ok);
    EXPECT_EQ(add(1), result::ok);
    EXPECT_EQ(add(2, 1), result::unusable);
    EXPECT_EQ(add(3, 1), result::unusable);
    EXPECT_EQ(index().segments.size(), 2u);
    EXPECT_EQ(index().running_total, 200);
    // The segment from the body partition stays in place; its repeat in the footer does not take
    // it over.
    EXPECT_EQ(kept(1).partition, file->partitions->items[0].get());
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

// The first segment covers units 0 to 99 and the next begins at 101. The hole is closed by
// counting unit 100 to the first: its duration becomes 101 with correction 1, while its data stays
// at 100 entries of 11 bytes.
TEST_F(IndexSegments, GapBetweenSegmentsStretchesThePreviousOne) {
    EXPECT_EQ(add_all({indexed_segment(0, 100), indexed_segment(101, 99)}),
              (std::vector<result>{result::ok, result::ok}));
    EXPECT_EQ(fx.messages.warnings, std::vector<std::string>{gap_text(100, 101)});
    EXPECT_EQ(kept(0).duration, 101);
    EXPECT_EQ(kept(0).correction, 1);
    // It cannot hold more entries than it read.
    EXPECT_EQ(kept(0).entries_read, 100u);
    EXPECT_EQ(kept(0).index_entries.size(), 100u * 11);
    // 100, changed by 101 - 0 - 99, then the second segment's 99.
    EXPECT_EQ(index().running_total, 201);
}

// Duration, entry count, entry bytes and last stream offset must shrink together: the cut to 50
// units leaves 50 * 11 bytes and makes unit 49, at 49000, the last. A correction of -50 records
// the change.
TEST_F(IndexSegments, OverlapCutsThePreviousSegment) {
    EXPECT_EQ(add_all({indexed_segment(0, 100), indexed_segment(50, 100)}),
              (std::vector<result>{result::ok, result::ok}));
    EXPECT_EQ(fx.messages.warnings, std::vector<std::string>{gap_text(100, 50)});
    EXPECT_EQ(kept(0).duration, 50);
    EXPECT_EQ(kept(0).correction, -50);
    EXPECT_EQ(kept(0).entries_read, 50u);
    EXPECT_EQ(kept(0).index_entries.size(), 50u * 11);
    EXPECT_EQ(kept(0).last_stream_offset, 49 * offset_per_unit);
    EXPECT_EQ(kept(1).first_entry_read, 50u);
    // 100, changed by 50 - 0 - 100, then the 50 entries read.
    EXPECT_EQ(index().running_total, 100);
}

// A start below that of the last kept segment is refused without a message, so an index that
// arrives backwards keeps what came first.
TEST_F(IndexSegments, SegmentsAreTakenInIncreasingStartOrderOnly) {
    EXPECT_EQ(add_all({indexed_segment(100, 100), indexed_segment(0, 100)}),
              (std::vector<result>{result::ok, result::unusable}));
    EXPECT_EQ(index().segments.size(), 1u);
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

// Covers a negative start and a negative duration. index() can be used afterwards: the body has
// index data by then, only no segment in it.
TEST_F(IndexSegments, NegativePositionsIndexNothing) {
    EXPECT_EQ(add_all({indexed_segment(-5, 10), constant_segment(0, -3, 512)}),
              (std::vector<result>{result::unusable, result::unusable}));
    EXPECT_TRUE(index().segments.empty());
}

// Duration 0 is accepted here because the byte count places unit n at n * 4096. With no units
// counted the running total stays 0, and still the index is complete.
TEST_F(IndexSegments, ConstantRateSegmentIsKept) {
    EXPECT_EQ(add_all({constant_segment(0, 0, 4096)}), std::vector<result>{result::ok});
    EXPECT_EQ(index().segments.size(), 1u);
    EXPECT_EQ(index().edit_unit_byte_count, 4096u);
    EXPECT_EQ(index().running_total, 0);
    // Constant-size units need no more segments.
    EXPECT_TRUE(body().index_complete);
    EXPECT_EQ(first_body_edit_unit_byte_count(*file), 4096u);
}

// The same kind of segment that is kept as the first one is refused after others. A byte count
// makes the difference in what follows: with one the index is declared complete and a warning is
// given, without one nothing changes.
TEST_F(IndexSegments, ZeroDurationSegmentAfterOthers) {
    struct zero_case {
        const char* name;
        uint32_t edit_unit_byte_count;
        std::vector<std::string> warnings;
        bool complete;
    };
    const zero_case cases[] = {
        {"without a byte count: dropped silently", 0, {}, false},
        {"with a byte count: the index ends", 512, {zero_duration_warning}, true},
    };
    for (const zero_case& c : cases) {
        SCOPED_TRACE(c.name);
        fx.messages.clear();
        clear_body_indexes(inst(), *file);
        EXPECT_EQ(add_all({indexed_segment(0, 100), constant_segment(100, 0, c.edit_unit_byte_count)}),
                  (std::vector<result>{result::ok, result::unusable}));
        EXPECT_EQ(fx.messages.warnings, c.warnings);
        EXPECT_EQ(bool(body().index_complete), c.complete);
        EXPECT_EQ(index().segments.size(), 1u);
    }
}

// Segment a brings none, so b's two entries are taken: 2 * 6 bytes, ending in 0x200. The three
// entries of c come too late and change nothing.
TEST_F(IndexSegments, BodyTakesTheDeltaEntriesOfItsFirstSegmentThatHasThem) {
    segment a = indexed_segment(0, 10), b = indexed_segment(10, 10), c = indexed_segment(20, 10);
    b.delta_entries = {{0, 0, 0}, {0, 0, 0x200}};
    c.delta_entries = {{0, 0, 0}, {0, 0, 0x300}, {0, 0, 0x400}};
    add_all({a, b, c});
    EXPECT_EQ(index().delta_entry_count, 2u);
    EXPECT_EQ(index().delta_entry_length, 6u);
    EXPECT_EQ(index().delta_entries, hex_bytes("00 00 00 00 00 00 00 00 00 00 02 00"));
}

// The second partition starts at body offset 20000, which is where unit 20 lies, so the second
// segment belongs to it. The link is made while adding, before any call to
// relate_segments_to_partitions.
TEST_F(IndexSegments, KeptSegmentIsRelatedToThePartitionHoldingItsEssence) {
    add_partition(1, 50000, 20 * offset_per_unit, roomy_index);
    add_all({indexed_segment(0, 20), indexed_segment(20, 20)});
    EXPECT_EQ(kept(0).essence_partition, file->partitions->items[0].get());
    EXPECT_EQ(kept(1).essence_partition, file->partitions->items[1].get());
}

// ---- Completeness -----------------------------------------------------------------

struct completeness_case {
    const char* name;
    uint16_t scan_limit;
    int64_t total;
    uint8_t pos_table_count;
    int64_t expected_min, expected_max, extra;
    int64_t index_bytes_left;  // counted for the partition the test passes
    uint32_t edit_unit_byte_count;
    bool complete;
};

// The rules apply in order. A scan limit must be exceeded, and while it is set the expected count
// is not looked at. With a pos table the smaller expected count decides, otherwise the larger plus
// the extra one: 100 + 10 needs 110. Without an expected count, a negative number of bytes left
// ends the index; 0 left does not. With nothing indexed, only constant-size units are complete.
constexpr completeness_case completeness_cases[] = {
    {"scan limit exceeded", 100, 101, 0, -1, -1, 0, 0, 0, true},
    {"scan limit reached only", 100, 100, 0, -1, -1, 0, 0, 0, false},
    {"scan limit decides before the expected count", 100, 100, 0, 50, 50, 0, 0, 0, false},
    {"pos table: smaller expected count reached", 0, 50, 1, 50, 100, 0, 0, 0, true},
    {"pos table: smaller expected count not reached", 0, 49, 1, 50, 100, 0, 0, 0, false},
    {"pos table without an expected count", 0, 49, 1, -1, -1, 0, -1, 0, false},
    {"expected count reached", 0, 100, 0, 80, 100, 0, 0, 0, true},
    {"expected count not reached", 0, 99, 0, 80, 100, 0, 0, 0, false},
    {"expected count plus the extra count not reached", 0, 109, 0, 100, 100, 10, 0, 0, false},
    {"expected count plus the extra count reached", 0, 110, 0, 100, 100, 10, 0, 0, true},
    {"no expected count: the partition's index overran", 0, 10, 0, -1, -1, 0, -1, 0, true},
    {"no expected count: the partition's index is used up exactly", 0, 10, 0, -1, -1, 0, 0, 0, false},
    {"nothing indexed, constant-size units", 0, 0, 0, -1, -1, 0, 0, 512, true},
    {"nothing indexed, variable-size units", 0, 0, 0, -1, -1, 0, -1, 0, false},
};

TEST_F(IndexSegments, CompletenessRules) {
    const partition_info* partition = file->partitions->items[0].get();
    for (const completeness_case& c : completeness_cases) {
        SCOPED_TRACE(c.name);
        clear_body_indexes(inst(), *file);
        inst().settings.scan_limit = c.scan_limit;
        // Creates fresh index data after the clearing above, so no case inherits a field. The test
        // then writes the state directly instead of reading segments.
        body_index& bi = *ensure_body_index(inst(), *file, body());
        bi.running_total = c.total;
        bi.pos_table_count = c.pos_table_count;
        bi.expected_units_min = c.expected_min;
        bi.expected_units_max = c.expected_max;
        bi.extra_units = c.extra;
        // The same partition is passed to the test below, which is what makes index_bytes_left
        // count.
        bi.index_bytes_partition = partition;
        bi.index_bytes_left = c.index_bytes_left;
        bi.edit_unit_byte_count = c.edit_unit_byte_count;
        EXPECT_EQ(test_body_index_complete(inst(), *file, body(), partition), c.complete);
        EXPECT_EQ(bool(body().index_complete), c.complete);
    }
}

// The state alone would end the index, as 10 units are indexed and the bytes are overrun. Passing
// another partition, or none, must ignore the count, because it describes the index of partition
// 0.
TEST_F(IndexSegments, OverrunIndexBytesCountOnlyForTheirOwnPartition) {
    const partition_info& other = add_partition(1, 50000, 0, roomy_index);
    body_index& bi = *ensure_body_index(inst(), *file, body());
    bi.running_total = 10;
    bi.index_bytes_partition = file->partitions->items[0].get();
    bi.index_bytes_left = -1;
    EXPECT_FALSE(test_body_index_complete(inst(), *file, body(), &other));
    EXPECT_FALSE(test_body_index_complete(inst(), *file, body(), nullptr));
    EXPECT_TRUE(test_body_index_complete(inst(), *file, body(), file->partitions->items[0].get()));
}

TEST_F(IndexSegments, ScanLimitCountsSoundTimedInSamplesInEditUnits) {
    stream_record& sound = add_stream(1, 0);
    sound.sample_rate_edit_rate = 1;
    // The body's total counts samples, while the limit of 25 is in edit units. The total is
    // divided by 1920 and rounded before the comparison, which asks for more than 25.
    sound.samples_per_unit = 1920;
    inst().settings.scan_limit = 25;
    body_index& bi = *ensure_body_index(inst(), *file, body());
    bi.running_total = 25 * 1920 + 959;  // 25.4995 units
    EXPECT_FALSE(test_body_index_complete(inst(), *file, body(), nullptr));
    bi.running_total = 25 * 1920 + 960;  // 25.5, rounded to 26
    EXPECT_TRUE(test_body_index_complete(inst(), *file, body(), nullptr));
}

TEST_F(IndexSegments, CompletenessIsTestedAfterEachKeptSegment) {
    // Expects 200 units, so the first hundred leave the index open and the second closes it.
    // Partition 0 has too much room to be overrun, so the count alone decides.
    add_stream(1, 200);
    write(std::vector<segment>{indexed_segment(0, 100), indexed_segment(100, 100)});
    ASSERT_EQ(add(0), result::ok);
    EXPECT_FALSE(body().index_complete);
    ASSERT_EQ(add(1), result::ok);
    EXPECT_TRUE(body().index_complete);
}

TEST_F(IndexSegments, IndexBytesOfThePartitionEndAnIndexWithoutExpectedCount) {
    struct bytes_case {
        const char* name;
        uint64_t index_byte_count;
        int64_t counted_by_caller;
        bool complete;
    };
    segment s = indexed_segment(0, 10);
    // A whole triplet: the 16-byte key, the BER length field and the value. This is what one
    // segment uses up of the partition's IndexByteCount.
    const uint64_t whole = 16 + ber_bytes(s.value().size()).size() + s.value().size();
    // In the first case exactly 0 bytes are left, which is not an overrun. With IndexByteCount 0
    // the segment drives the count below zero. In the last case the caller passes -1, which
    // overrules the count that would come to 0.
    const bytes_case cases[] = {
        {"the segment fills IndexByteCount", whole, index_bytes_not_counted, false},
        {"IndexByteCount 0", 0, index_bytes_not_counted, true},
        {"the caller's count is used", whole, -1, true},
    };
    for (const bytes_case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_body_indexes(inst(), *file);
        file->partitions->items[0]->fields.index_byte_count = c.index_byte_count;
        write(std::vector<segment>{s});
        ASSERT_EQ(add(0, 0, c.counted_by_caller), result::ok);
        EXPECT_EQ(bool(body().index_complete), c.complete);
    }
}

// ---- Expected unit counts ---------------------------------------------------------

TEST_F(IndexSegments, ExpectedUnitsComeFromTheEssenceReferencesOfTheFile) {
    add_body(inst(), *file, 2);
    add_body(inst(), *file, 3);
    stream_record& a = add_stream(1, 100);
    // Body 1 is referenced for 100 and 80 units, which gives it different maximum and minimum
    // counts. Body 2 has one reference, so its two are equal, and body 3 has none and gets -1.
    add_ref(a, 1, 80);
    stream_record& b = add_stream(2, 50);
    b.format.origin_offset = 7;
    a.format.origin_offset = 3;
    // A stream of another file counts for nothing.
    structure_holder other(inst());
    stream_record& foreign = add_stream(1, 999);
    // add_stream() tied it to this file; now its 999 units must not show up in body 1.
    foreign.file = other.get();

    EXPECT_EQ(record_expected_units(inst(), *file), result::ok);
    struct expected {
        uint32_t sid;
        int64_t max, min, extra;
    };
    // The extra count is the origin of the file's last stream, for the first body only.
    for (const expected& e : {expected{1, 100, 80, 7}, expected{2, 50, 50, 0}, expected{3, -1, -1, 0}}) {
        SCOPED_TRACE(e.sid);
        EXPECT_EQ(index(e.sid).expected_units_max, e.max);
        EXPECT_EQ(index(e.sid).expected_units_min, e.min);
        EXPECT_EQ(index(e.sid).extra_units, e.extra);
    }
    // Cleared index data comes back with its counts.
    clear_body_indexes(inst(), *file);
    EXPECT_EQ(ensure_body_index(inst(), *file, body(2))->expected_units_max, 50);
    // `other` is destroyed when this test ends, but the instance still lists the stream, which
    // would be left pointing to it.
    foreign.file = file.get();
}

// ---- Damaged segments -------------------------------------------------------------

TEST_F(IndexSegments, ItemLongerThanTheRestEndsTheSet) {
    segment s = indexed_segment(3, 10);
    local_set set = s.set();
    // The length reaches past the end of the set, so nothing can be taken from this item. The
    // fields read before it are still good and the segment is kept without entries.
    set.item(index_tags::index_entry_array).declared_length = 0xffff;
    write({set.value()});
    ASSERT_EQ(add(0), result::ok);
    EXPECT_EQ(kept(0).start_position, 3);
    EXPECT_EQ(kept(0).duration, 10);
    EXPECT_EQ(kept(0).entries_read, 0u);
    EXPECT_TRUE(kept(0).index_entries.empty());
}

TEST_F(IndexSegments, DamagedItemsReadAsZeroOrAreSkipped) {
    segment s = indexed_segment(3, 4);
    bytes trailing = s.value();
    trailing.insert(trailing.end(), {0x3f, 0x0c, 0x00});  // fewer than an item header
    local_set short_field = s.set();
    short_field.item(index_tags::index_start_position).value = hex_bytes("00 00 00 07");
    segment one = indexed_segment(0, 1);
    write({trailing, short_field.value()});

    // Stray bytes at the end of a set do not spoil the items before them, so all four entries
    // arrive.
    ASSERT_EQ(add(0), result::ok);
    EXPECT_EQ(kept(0).start_position, 3);
    EXPECT_EQ(kept(0).entries_read, 4u);
    owned<index_segment> got = read(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->start_position, 0);  // 4 bytes cannot make a Position
    // The item of the wrong size is passed over by its own length, so the other fields keep their
    // values.
    EXPECT_EQ(got->duration, 4);
}

TEST_F(IndexSegments, EntryCountsAreTrustedOnlyAsFarAsTheItemHoldsEntries) {
    segment few = indexed_segment(0, 10);
    // Three entries are present while the count says ten. The item's size wins, and unit 2 is the
    // last one read.
    few.index_entries.resize(3);
    few.index_count = 10;
    segment claims_millions = indexed_segment(0, 1);
    claims_millions.index_duration = 10'000'000;
    claims_millions.index_count = 10'000'000;
    claims_millions.delta_entries = {{0, 0, 0}};
    // A delta count that the item cannot hold gives no delta entries at all, not the one that is
    // there, whereas the entry array below yields its single real entry.
    claims_millions.delta_count = 10'000'000;
    write(std::vector<segment>{few, claims_millions});

    owned<index_segment> got = read(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->entries_read, 3u);
    EXPECT_EQ(got->last_stream_offset, 2 * offset_per_unit);

    // Watch the sizes the instance is asked for.
    static std::size_t largest;
    largest = 0;
    vx_malloc_fn saved = inst().callbacks.malloc;
    inst().callbacks.malloc = [](void* context, std::size_t size) {
        largest = std::max(largest, size);
        return library_malloc(context, size);
    };
    got = read(1);
    // Put back before the assertions, since a failing ASSERT leaves the test at once and the hook
    // would stay in place.
    inst().callbacks.malloc = saved;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->entries_read, 1u);
    EXPECT_EQ(got->delta_entry_count, 0u);
    EXPECT_TRUE(got->delta_entries.empty());
    // Ten million entries of 11 bytes would take 110 MB. A largest request below 4096 shows that
    // no claimed count reached an allocation.
    EXPECT_LT(largest, std::size_t(4096));
}

TEST_F(IndexSegments, SliceAndPosTableCountsFitTheEntryLength) {
    struct fit_case {
        const char* name;
        uint8_t slices, pos_entries;
        uint32_t entry_length;
        uint8_t fitted_slices, fitted_pos_entries;
    };
    // The fixed part takes 11 bytes, a slice 4 and a pos table entry 8. Slices are fitted first:
    // an entry of 19 bytes has 8 to spare, enough for two of the three slices and then no pos
    // entry. With 23, one slice leaves 8 bytes for one of two pos entries. With 27, 11 + 2 * 4 + 8
    // fits exactly.
    const fit_case cases[] = {
        {"nothing beyond the fixed part", 5, 3, 11, 0, 0},
        {"two of three slices", 3, 1, 19, 2, 0},
        {"slices and a pos table entry", 1, 2, 23, 1, 1},
        {"exact", 2, 1, 27, 2, 1},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.name);
        segment s = indexed_segment(0, 2);
        s.slice_count = c.slices;
        s.pos_table_count = c.pos_entries;
        s.index_entry_size = c.entry_length;
        write({s.set().value()});
        owned<index_segment> got = read(0);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->slice_count, c.fitted_slices);
        EXPECT_EQ(got->pos_table_count, c.fitted_pos_entries);
        EXPECT_EQ(index().slice_count, c.fitted_slices);
        // Entry lengths below what was written read the following bytes as
        // the next entry: only whole entries of the item are kept.
        EXPECT_LE(got->index_entries.size(), s.set().item(index_tags::index_entry_array).value.size() - 8);
    }
}

TEST_F(IndexSegments, EntriesTooShortForAStreamOffsetCannotBeParsed) {
    segment s = indexed_segment(0, 4);
    // One byte less than the 11 that end with the Stream Offset. This is a failure with an error,
    // not a mere refusal, and the body gets no index data.
    s.index_entry_size = 10;
    write(std::vector<segment>{s});
    EXPECT_EQ(add(0), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"demux_mxf - Unable to parse index segment"});
    EXPECT_EQ(body().index, nullptr);
}

TEST_F(IndexSegments, DeltaArrayWithoutEntriesGivesNone) {
    segment s = indexed_segment(0, 4);
    // The array item can be present and empty. It must leave both the segment and the body without
    // delta entries and not count as damage.
    s.delta_count = 0;
    write(std::vector<segment>{s});
    ASSERT_EQ(add(0), result::ok);
    EXPECT_EQ(kept(0).delta_entry_count, 0u);
    EXPECT_TRUE(kept(0).delta_entries.empty());
    EXPECT_TRUE(index().delta_entries.empty());
}

// Lets each allocation of one add() fail in turn. Every failure must give one error, leave the
// reader at the end of the segment and leave no segment or delta entry in the body.
TEST_F(IndexSegments, AllocationFailures) {
    struct failure_case {
        unsigned long allocation;  // counted from the start of the call
        const char* format;
        std::string text;
    };
    segment s = indexed_segment(0, 4);
    s.delta_entries = {{0, 0, 0}, {0, 1, 0x100}};
    // The texts are spelled out where the size follows from the data: two delta entries of 6 bytes
    // make 12, four index entries of 11 make 44. Where it depends on the size of a record the text
    // is empty and only the format is compared.
    const failure_case cases[] = {
        {1, "demux_mxf - Unable to parse index segment", "demux_mxf - Unable to parse index segment"},
        {2, "demux_mxf - Unable to allocate %zu bytes for delta entry array", ""},
        {3, "demux_mxf - Unable to allocate %ld bytes for delta data",
         "demux_mxf - Unable to allocate 12 bytes for delta data"},
        {4, "demux_mxf - Unable to allocate %zu bytes for index entry array", ""},
        {5, "demux_mxf - Unable to allocate %d bytes for index entries data",
         "demux_mxf - Unable to allocate 44 bytes for index entries data"},
        // The body's index data, once the segment is read.
        {6, "demux_mxf - Unable to allocate %zu bytes for body info", ""},
        // Taking the delta entries into the body.
        {7, "demux_mxf - Unable to allocate %zu bytes for delta entry array", ""},
        {8, "demux_mxf - Unable to allocate %d bytes for delta data",
         "demux_mxf - Unable to allocate 12 bytes for delta data"},
    };
    write(std::vector<segment>{s});
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.format);
        fx.messages.clear();
        // The body's index data is allocated only when missing. Without the clearing, allocation 6
        // would not happen in later rounds and the numbers would shift.
        clear_body_indexes(inst(), *file);
        mxf::testing::fail_allocation(c.allocation);
        EXPECT_EQ(add(0), result::failure);
        // Switches the failure off before the checks, which may allocate as well.
        mxf::testing::fail_allocation(0);
        EXPECT_EQ(fx.messages.error_formats, std::vector<std::string>{c.format});
        if (!c.text.empty() && !fx.messages.errors.empty()) {
            EXPECT_EQ(fx.messages.errors[0], c.text);
        }
        // Failures up to the sixth leave no index data at all; the later ones leave it in place
        // but empty.
        EXPECT_TRUE(!body().index || index().segments.empty());
        EXPECT_TRUE(!body().index || index().delta_entries.empty());
    }
    // The same segment goes in once the allocations succeed.
    fx.messages.clear();
    EXPECT_EQ(add(0), result::ok);
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

// ---- Stream offsets and partitions ------------------------------------------------

class SegmentPartitions : public IndexSegments {
protected:
    SegmentPartitions() {
        // The fixture's partition 0 becomes the header; body 1 lies in two
        // partitions, body 2 in none.
        file->partitions->items[0]->fields.body_sid = 0;
        // Body 1 is split at stream offset 50000. This partition lies at 1000 with its essence
        // from 1500, and the other one lies at 100000 without a known essence start. The partition
        // of body 3 between them must be skipped when body 1 is looked up.
        add_partition(1, 1000, 0, roomy_index, 1500);
        add_partition(3, 30000, 0);
        add_partition(1, 100000, 50 * offset_per_unit, roomy_index);
        add_partition(0, 200000, 0);
        add_body(inst(), *file, 2);
        // The limit against which the end of the indexed range is measured.
        file->file_size = 300000;
    }
    const partition_info* partition(std::size_t i) { return file->partitions->items[i].get(); }
};

TEST_F(SegmentPartitions, StreamOffsetsMapThroughThePartitionHoldingThem) {
    struct map_case {
        uint64_t stream_offset;
        std::size_t partition;
        uint64_t file_offset;
    };
    // Partition 1 knows where its essence starts; partition 3 does not yet,
    // so its own offset stands in.
    const map_case cases[] = {{0, 1, 1500}, {49000, 1, 50500}, {50000, 3, 100000}, {70000, 3, 120000}};
    // Carried from case to case. The stream offsets rise, so each search may start at the
    // partition found before, and the call moves the hint on when the next partition is reached.
    const partition_info* hint = nullptr;
    for (const map_case& c : cases) {
        SCOPED_TRACE(c.stream_offset);
        EXPECT_EQ(partition_holding(*file, 1, c.stream_offset), partition(c.partition));
        uint64_t file_offset = 0;
        ASSERT_TRUE(map_stream_offset(*file, 1, c.stream_offset, file_offset, &hint));
        EXPECT_EQ(file_offset, c.file_offset);
        EXPECT_EQ(hint, partition(c.partition));
    }
    // A hint past the offset is not used.
    EXPECT_EQ(partition_holding(*file, 1, 10, partition(3)), partition(1));
    uint64_t untouched = 5;
    // Body 2 has no partition. The output must keep its old value when the mapping fails.
    EXPECT_FALSE(map_stream_offset(*file, 2, 0, untouched));
    EXPECT_EQ(untouched, 5u);
    // SID 0 stands for no essence, so the partitions that carry it are not a match.
    EXPECT_EQ(partition_holding(*file, 0, 0), nullptr);
}

// Offset 0 lies 1000 below the body offset, and 100 - 1000 would be negative, so the result is 0.
// The largest offset moves by 100 - 1000 = -900 without wrapping on the way. In the last case the
// distance of 1000 does not fit above the essence start, and the result stays at the maximum.
TEST_F(SegmentPartitions, MappingSaturatesOnDamagedOffsets) {
    partition_info p{};
    p.essence_start = 100;
    p.fields.body_offset = 1000;
    EXPECT_EQ(file_offset_in_partition(p, 0), 0u);
    EXPECT_EQ(file_offset_in_partition(p, UINT64_MAX), UINT64_MAX - 900);
    p.essence_start = UINT64_MAX - 10;
    EXPECT_EQ(file_offset_in_partition(p, 2000), UINT64_MAX);
}

TEST_F(SegmentPartitions, SegmentsAreRelatedToTheirEssencePartitions) {
    // Units 0-99 at 1000 per unit: the first half in partition 1, the second
    // in partition 3; units 250 on would lie beyond the end of the file.
    add_all({indexed_segment(0, 50), indexed_segment(50, 50), indexed_segment(100, 150), indexed_segment(250, 10),
             indexed_segment(260, 10)});
    ASSERT_EQ(relate_segments_to_partitions(inst(), *file), result::ok);
    EXPECT_EQ(kept(0).essence_partition, partition(1));
    EXPECT_EQ(kept(1).essence_partition, partition(3));
    EXPECT_EQ(kept(3).essence_partition, partition(3));
    std::vector<int> ends;
    for (const auto& s : index().segments) ends.push_back(s->ends_indexed_range);
    // Unit 249 maps to 299000, still inside the file. Unit 250 maps to 100000 + (250000 - 50000) =
    // 300000, which is the file size, so the fourth segment is the first one outside and takes the
    // mark. The fifth lies outside too but is not marked.
    EXPECT_EQ(ends, (std::vector<int>{0, 0, 0, 1, 0}));
    EXPECT_TRUE(fx.messages.errors.empty());
}

TEST_F(SegmentPartitions, SegmentOfABodyWithoutPartitionsIsReported) {
    segment lost = indexed_segment(0, 10, 2);
    // Adding the segment of body 2 succeeds without an error; the single message below comes from
    // relating it.
    add_all({indexed_segment(0, 10), lost});
    ASSERT_TRUE(body(2).index);
    ASSERT_EQ(index(2).segments.size(), 1u);
    EXPECT_EQ(relate_segments_to_partitions(inst(), *file), result::failure);
    EXPECT_EQ(fx.messages.errors,
              std::vector<std::string>{"demux_mxf - Index segment points to the non existent partition"});
    EXPECT_EQ(index(2).segments[0]->essence_partition, nullptr);
    // With no partition to map its offsets, nothing from this segment on can be located, so the
    // indexed range of body 2 ends here.
    EXPECT_EQ(index(2).segments[0]->ends_indexed_range, 1);
    // The other body is related all the same.
    EXPECT_EQ(kept(0).essence_partition, partition(1));
}

}  // namespace
}  // namespace mxf::test
