// Seeking: the checks and messages of a seek, the reference stream, the
// range check with index growth, target and key units by unit number, time
// and offset (long-GOP pictures with temporal and key-frame offsets, sound
// counted in samples, units addressed inside shared elements), the stop
// limit with its B-picture rule, and where the parser, its children and
// their attached streams stand afterwards.
#include "demux/seek.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/export_frame.h"
#include "demux/parser.h"
#include "index/index_build.h"
#include "index/index_lookup.h"
#include "index/scanning.h"
#include "klv/labels.h"
#include "klv/partitions.h"
#include "library_fixture.h"
#include "streams/mxf_file_builder.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

using strings = std::vector<std::string>;

// One unit is 1,080,000 ticks. Completed index timestamps fall on multiples of this in display
// order, so the picture shown as number 9 carries 9,720,000 wherever it is stored.
constexpr int64_t frame = 27000000 / 25;  // 27 MHz ticks of a unit at 25 units per second
constexpr uint32_t picture_track = 0x15010501;
constexpr uint32_t sound_track = 0x16010101;
// With a 16-byte key and a one-byte length, a picture element takes 57 bytes and a sound element
// 41. A content package of body A is therefore 98 bytes, and unit k starts 98 * k bytes after the
// first picture key. The clip and shared-element tests count on the one-byte length, which holds
// only while the values stay below 128 bytes.
constexpr std::size_t picture_value_size = 40;
constexpr std::size_t sound_value_size = 24;
// Ties a stream to its body: add_stream puts one of these numbers in the stream's essence
// reference, and the constructor of seek_world registers the same number with the file. Streams of
// different bodies end up in separate child parsers once the pattern asks for repositioning.
constexpr uint32_t body_a = 1;
constexpr uint32_t body_b = 2;
// The first four bytes of a SMPTE universal label, shared by picture and sound keys alike. Finding
// them shows that the reader stands on a key, but not on which one; the offset check in expect_at
// settles that.
constexpr uint32_t essence_key_word = 0x060e2b34;

// A bufstream that only answers its chunk limit.
struct fake_bufstream {
    bufstream_tt bs{};
    static uint32_t chunk_limit(bufstream_tt*) { return 4096; }
    // The value-initialised record leaves its remaining members zero, which is enough for
    // attaching a stream and seeking, since these tests deliver no essence. The callback is a
    // static function because a plain function pointer can't carry an object.
    fake_bufstream() { bs.chunk_limit = chunk_limit; }
};

// Splits a track number into the last four bytes of an element key, highest byte first: 0x15010501
// becomes 15 01 05 01.
ul element_key(uint32_t track_number) {
    return keys::essence_element(uint8_t(track_number >> 24), uint8_t(track_number >> 16), uint8_t(track_number >> 8),
                                 uint8_t(track_number));
}

// Content packages of a picture and a sound element (body A), then a run of
// sound elements alone (body B); the key offsets of every element.
struct essence_file {
    temp_file file;
    std::vector<uint64_t> picture, sound, sound_b;
    uint64_t body_b_start = 0;
    uint64_t size = 0;

    // Writes the whole file in memory, noting the key offset of each element as it goes, and
    // stores it at the end. The offset vectors are the reference for both sides of a test: index
    // entries are filled from them and reader positions are compared with them.
    explicit essence_file(uint32_t units) {
        writer w;
        w.fill(64);
        for (uint32_t k = 0; k < units; ++k) {
            picture.push_back(w.klv(element_key(picture_track), bytes(picture_value_size, uint8_t(k))).key);
            sound.push_back(w.klv(element_key(sound_track), bytes(sound_value_size, uint8_t(k))).key);
        }
        w.fill(64);
        // Taken after the fill, so it equals sound_b[0], the first key of body B. All offsets of
        // body B are larger than those of body A, which the key offset tests with child parsers
        // rely on.
        body_b_start = w.size();
        for (uint32_t k = 0; k < units; ++k) {
            sound_b.push_back(w.klv(element_key(sound_track), bytes(sound_value_size, uint8_t(0x80 + k))).key);
        }
        w.fill(64);
        file.write(w.data());
        size = w.size();
    }
};

// One unit of a long-GOP picture stream as an index stores it.
struct gop_unit {
    // The helpers turn this into the index flags; it decides which units the stop rule steps over
    // and where a key frame search may halt.
    uint8_t kind;  // 1 I, 2 P, 3 B
    int8_t key_frame_offset;
    // Added to the presentation number of the slot, not to that of the unit stored in the same
    // entry. Slot 3 of closed_gop holds -2, so the picture shown as number 3 is the one stored at
    // 1, although the other fields of entry 3 describe a B picture.
    int8_t temporal_offset;  // of the presentation slot with this number
};

// A closed GOP in stored order, I0 P3 B1 B2 P6 B4 B5 (display numbers): the
// Temporal Offset of presentation slot i names the stored unit shown there.
const std::vector<gop_unit> closed_gop = {{1, 0, 0},  {2, -1, 1}, {3, -2, 1}, {3, -3, -2},
                                          {2, -4, 1}, {3, -5, 1}, {3, -6, -2}};
// An open GOP, I2 B0 B1 P5 B3 B4: its first B pictures are shown first.
const std::vector<gop_unit> open_gop = {{1, 0, 1}, {3, -1, 1}, {3, -2, -2}, {2, -3, 1}, {3, -4, 1}, {3, -5, -2}};

// An instance in the state an open leaves, with streams whose indexes the
// tests write: a picture and a sound stream interleaved in body A, and a
// sound stream alone in body B.
class seek_world : public ::testing::Test {
protected:
    // Three full closed GOPs, with key frames at 0, 7 and 14. Open GOPs of six units start at 0,
    // 6, 12 and 18; the last one is cut to I B B, whose temporal offsets still stay within the
    // index.
    static constexpr uint32_t units = 21;

    // Builds by hand what opening the file would leave: the open flag, the file name and size, a
    // file structure and two registered bodies. No metadata is parsed, so a test may shape its
    // streams and indexes as it likes before it makes a parser.
    seek_world() : essence(units) {
        instance& i = inst();
        i.file_open = 1;
        i.file_name = essence.file.name();
        i.file_size = int64_t(essence.size);
        owned<file_structure> f = create_file_structure(i, 0, essence.file.name().c_str());
        f->file_size = int64_t(essence.size);
        // The instance takes over the structure here; the fixture keeps a bare pointer for the
        // streams it adds later.
        i.files.push_back(f.release());
        file = i.files.back();
        add_body(i, *file, body_a);
        // The bodies start at their first element key and not at the fill before it.
        find_body(*file, body_a)->essence_offset = essence.picture[0];
        add_body(i, *file, body_b);
        find_body(*file, body_b)->essence_offset = essence.body_b_start;
        use_pattern(op_1a, false);
    }

    instance& inst() { return fx.inst(); }

    // The flag decides whether a stream of another body gets a child parser with a reader of its
    // own. It has to be set before the streams are attached, because attaching is what creates the
    // children.
    void use_pattern(op_code code, bool needs_reposition) {
        inst().operational_pattern = code;
        inst().op_needs_reposition = needs_reposition ? 1 : 0;
    }

    // Adds a stream whose number is its place in the instance's list, so the first stream of a
    // test is "Stream 0" in the messages. `element_index` is its place in the content package, and
    // a seek picks its reference stream by that rather than by order of attachment. The instance
    // owns the record; the returned reference stays good when further streams are added, because
    // the list holds pointers.
    stream_record& add_stream(uint32_t body_sid, uint32_t element_index) {
        owned<stream_record> s = make_record<stream_record>(inst());
        s->file = file;
        s->format.number = uint32_t(inst().streams.size());
        s->element_index = element_index;
        s->essence_found = 1;
        // Marks a stream that has no index yet. The helpers below fill the entries and complete
        // them; the tests for streams without an index leave it at this.
        s->index.unit_count = -1;
        s->essence_refs = make_record<record_list<essence_ref>>(inst());
        owned<essence_ref> ref = make_record<essence_ref>(inst());
        ref->body_sid = body_sid;
        s->essence_refs->items.push_back(std::move(ref));
        inst().streams.push_back(s.release());
        return *inst().streams.back();
    }

    // A long-GOP MPEG-2 picture stream of body A, indexed with `gop`
    // repeated, in stored order; reordered by its temporal offsets.
    stream_record& add_picture(const std::vector<gop_unit>& gop = closed_gop, uint32_t element_index = 0) {
        // Everything a seek asks of a picture stream is set before the index is completed, since
        // completion works out timestamps from the unit duration and the temporal offsets.
        stream_record& s = add_stream(body_a, element_index);
        s.is_video = 1;
        s.format.stream_type = 3;
        s.essence_code = s.index.essence_code = 1;
        s.unit_duration_27mhz = frame;
        // A size above zero is what makes a seek ask for the decoder configuration to be inserted
        // again. The contents don't matter here, only that there are some.
        s.decoder_info = s.decoder_info_buffer;
        s.decoder_info_size = 12;
        s.index.reordered = 1;
        s.index.mode = index_mode::variable;
        for (uint32_t k = 0; k < units; ++k) {
            // Repeats the pattern: with seven units, entry 10 takes the values of pattern entry 3,
            // a B picture whose key frame is stored at 10 - 3 = 7.
            const gop_unit& g = gop[k % gop.size()];
            index_entry e{};
            e.offset = essence.picture[k];
            e.frame_kind = g.kind;
            e.flags = g.kind == 1 ? 0x00 : g.kind == 2 ? 0x02 : 0x03;
            e.key_frame_offset = g.key_frame_offset;
            e.temporal_offset = g.temporal_offset;
            // Not known yet; complete_stream_index fills it in. For pictures it becomes the
            // display time, so the entry stored at 10 gets 9 * frame.
            e.timestamp = -1;
            s.index.entries.push_back(e);
        }
        complete(s);
        return s;
    }

    // A 48 kHz sound stream at 25 units per second, one unit per element;
    // `offsets` gives the element of each unit.
    stream_record& add_sound(uint32_t body_sid, const std::vector<uint64_t>& offsets, uint32_t element_index = 1) {
        // The sound is left unordered, so stored and presentation numbers are the same and each
        // unit can be a starting point. Passing no offsets gives a stream whose entries the test
        // adds itself.
        stream_record& s = add_stream(body_sid, element_index);
        s.is_audio = 1;
        s.format.stream_type = 201;
        s.essence_code = s.index.essence_code = 40;
        s.audio_block.samples_per_second = 48000;
        s.audio_block.channels = 2;
        s.audio_block.bits_per_sample = 24;
        // 48000 / 25 = 1920 samples in each unit, so the whole cadence is uniform and every sound
        // unit lasts exactly as long as a picture.
        std::fill(std::begin(s.audio_cadence), std::end(s.audio_cadence), 1920);
        s.samples_per_unit = 1920;
        s.index.mode = index_mode::variable;
        for (uint64_t offset : offsets) {
            index_entry e{};
            e.offset = offset;
            e.timestamp = -1;
            s.index.entries.push_back(e);
        }
        complete(s);
        return s;
    }

    // A separate void function because ASSERT_EQ returns from the function it is used in, which
    // add_picture and add_sound can't do as they return a reference. A failure here marks the test
    // as failed but does not stop it.
    void complete(stream_record& s) { ASSERT_EQ(complete_stream_index(inst(), s), result::ok); }

    uint32_t new_parser() {
        mxfdmux_parser_settings settings{};
        // More than the whole essence file holds, so a single fill of the window can reach the end
        // of the file. The tests on the stop limit need this when they compare the end of the
        // buffered data.
        settings.file_buffer_size = 4096;
        return mxfDemuxNewParser(&inst(), &settings);
    }
    void attach(uint32_t parser_number, const stream_record& s) {
        // The settings carry the bare address of `bs`. Each fake is allocated on its own so that
        // this address stays valid when the vector grows.
        bufstreams.push_back(std::make_unique<fake_bufstream>());
        mxfdmux_stream_settings settings{int32_t(s.format.number), &bufstreams.back()->bs};
        ASSERT_EQ(mxfDemuxAddStream(&inst(), parser_number, &settings), 0) << fx.messages.all();
    }
    // A parser reading the given streams, in this order of attachment.
    mxf_parser& parser_with(std::initializer_list<const stream_record*> streams) {
        const uint32_t number = new_parser();
        for (const stream_record* s : streams) attach(number, *s);
        return parser(number);
    }
    mxf_parser& parser(uint32_t number) {
        mxf_parser* p = find_parser_by_number(inst(), number);
        if (!p) throw std::runtime_error("no parser " + std::to_string(number));
        return *p;
    }
    // A child reads the same file through its own reader and has its own attached entries, so its
    // position is checked apart from that of its parent. The bounds-checked access throws if no
    // such child was made.
    mxf_parser& child_of(mxf_parser& p, std::size_t i = 0) { return *p.children->items.at(i)->parser; }

    int32_t seek(mxf_parser& p, mxfdmux_seek_info& info) {
        // Goes through the export, so the result is its number: 0 for success, 1 for a refusal or
        // an error, 2 for a position that is out of range.
        return mxfDemuxSetPositions(&inst(), p.parser_number, &info);
    }

    library_fixture fx;
    essence_file essence;
    file_structure* file = nullptr;
    std::vector<std::unique_ptr<fake_bufstream>> bufstreams;
};

// A stop position of 0, the default, sets no limit. The other inputs and the outputs start at
// zero.
mxfdmux_seek_info seek_record(uint32_t flags, int64_t start, int64_t stop = 0) {
    mxfdmux_seek_info info{};
    info.seek_flags = flags;
    info.start_pos = start;
    info.stop_pos = stop;
    return info;
}

// The reader stands at `offset` with the bytes of a key in its window.
void expect_at(const mxf_parser& p, uint64_t offset) {
    EXPECT_EQ(logical_position(p.reader), int64_t(offset));
    // The cast is needed because peek_bits takes a reader it may change, while the helper accepts
    // a const parser. Peeking checks that the key is readable from the window, not just that the
    // position was set.
    EXPECT_EQ(peek_bits(const_cast<file_reader&>(p.reader), 32), essence_key_word);
}

std::vector<uint64_t> unit_counters(const mxf_parser& p) {
    std::vector<uint64_t> counters;
    // In order of attachment, so the expected lists in the tests name the streams in the order
    // given to parser_with.
    for (const auto& e : p.attached) counters.push_back(e->unit_counter);
    return counters;
}

// ---- Checks and messages ----

using SeekChecks = seek_world;

TEST_F(SeekChecks, RefusedBeforeAnyStreamIsLookedAt) {
    // A stream without index or essence would say so if it were looked at.
    stream_record& s = add_stream(body_a, 0);
    // If the stream were examined first, its missing essence would add the message "Stream 0 no
    // units found", and the empty list of infos expected below would catch it.
    s.essence_found = 0;
    mxf_parser& p = parser_with({&s});
    struct {
        const char* name;
        uint32_t flags;
        int64_t start;
        bool sleeping;
        const char* error;
    } const cases[] = {
        {"sleeping", MXFDMUX_SEEK_UNITS, 0, true, "demux_mxf - Sleep mode is active"},
        {"output flags only", MXFDMUX_SEEK_RETURN_KEY_TIME, 0, false,
         "demux_mxf - Invalid combination of flags for seeking"},
        {"no flags", 0, 0, false, "demux_mxf - Invalid combination of flags for seeking"},
        {"negative start", MXFDMUX_SEEK_UNITS, -1, false, "demux_mxf - Invalid start_pos parameter"},
        {"negative start by offset", MXFDMUX_SEEK_BYTES, std::numeric_limits<int64_t>::min(), false,
         "demux_mxf - Invalid start_pos parameter"},
    };
    // Each case fails at one check only. The flags that merely ask for outputs do not name a unit
    // of position, so RETURN_KEY_TIME alone is refused just like 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx.messages.clear();
        p.sleeping = c.sleeping;
        mxfdmux_seek_info info = seek_record(c.flags, c.start);
        info.key_time = 11;
        EXPECT_EQ(seek(p, info), 1);
        p.sleeping = 0;
        EXPECT_EQ(fx.messages.errors, strings{c.error});
        EXPECT_TRUE(fx.messages.infos.empty()) << fx.messages.all();
        // The unary plus hands the macro a copied value instead of a reference to the member of
        // the record; the same form is used throughout for the fields of this record.
        EXPECT_EQ(+info.key_time, 11) << "nothing is cleared before the checks pass";
    }
}

TEST_F(SeekChecks, ParserWithoutStreamsFailsSilently) {
    // The parser is valid but has nothing attached, so there is no stream to refer a position to.
    // The call still has to report failure by its result.
    mxf_parser& p = parser(new_parser());
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, 0);
    EXPECT_EQ(seek(p, info), 1);
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

TEST_F(SeekChecks, Exports) {
    stream_record& s = add_sound(body_a, essence.sound, 0);
    mxf_parser& p = parser_with({&s});
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, 3);

    // Without an instance there is nothing to report through, so the result is the only sign of
    // failure.
    EXPECT_EQ(mxfDemuxSeek(nullptr, p.parser_number, 0), 1);
    EXPECT_EQ(mxfDemuxSetPositions(nullptr, p.parser_number, &info), 1);
    EXPECT_TRUE(fx.messages.all().empty());

    inst().file_open = 0;
    EXPECT_EQ(mxfDemuxSeek(&inst(), p.parser_number, 0), 1);
    // Both the closed file and the null record would be grounds for refusal; the message expected
    // below shows that the file is checked first.
    EXPECT_EQ(mxfDemuxSetPositions(&inst(), p.parser_number, nullptr), 1);
    inst().file_open = 1;
    // With the file open again, the null record is reported although parser 99 does not exist
    // either. Together with the calls before, this fixes the order: open file, record, parser
    // number.
    EXPECT_EQ(mxfDemuxSetPositions(&inst(), 99, nullptr), 1) << "the record is checked before the parser";
    EXPECT_EQ(mxfDemuxSeek(&inst(), 99, 0), 1);
    EXPECT_EQ(mxfDemuxSetPositions(&inst(), 99, &info), 1);
    EXPECT_EQ(fx.messages.errors,
              (strings{"mxfDemuxSeek - A file is not open", "mxfDemuxSetPositions - A file is not open",
                       "mxfDemuxSetPositions - Invalid mxfdmux_seek_info parameter",
                       "mxfDemuxSeek - Invalid parser number", "mxfDemuxSetPositions - Invalid parser number"}));
    fx.messages.clear();

    // mxfDemuxSeek seeks by byte offset.
    EXPECT_EQ(mxfDemuxSeek(&inst(), p.parser_number, int64_t(essence.sound[5]) - 3), 0);
    expect_at(p, essence.sound[5]);
    EXPECT_EQ(mxfDemuxSetPositions(&inst(), p.parser_number, &info), 0);
    expect_at(p, essence.sound[3]);
    EXPECT_EQ(+info.start_pos, 3);
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

TEST_F(SeekChecks, OutputsAreClearedAndWrittenOnlyWhenAsked) {
    stream_record& s = add_picture();
    mxf_parser& p = parser_with({&s});
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, 9);
    // Values no seek would return here. Without the output flags a successful seek has to
    // overwrite them with 0, so that a caller can't mistake old values for results.
    info.key_time = info.key_offset = info.key_unit = 77;
    info.reserved[0] = 0x5a;
    ASSERT_EQ(seek(p, info), 0);
    EXPECT_EQ(+info.key_time, 0);
    EXPECT_EQ(+info.key_offset, 0);
    EXPECT_EQ(+info.key_unit, 0);
    EXPECT_EQ(+info.start_pos, 9) << "the unit number found";
    // Clearing is limited to the output fields; the reserved bytes pass through untouched.
    EXPECT_EQ(info.reserved[0], 0x5a);

    // RETURN_TIMESTAMPS changes what `start_pos` means on return: it was unit number 9 after the
    // first seek and becomes 9 * frame here, though the input is still a unit number.
    info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_TIME | MXFDMUX_SEEK_RETURN_KEY_OFFSET |
                           MXFDMUX_SEEK_RETURN_KEY_UNIT | MXFDMUX_SEEK_RETURN_TIMESTAMPS,
                       9);
    ASSERT_EQ(seek(p, info), 0);
    // Presentation unit 9 is the B picture stored at 10; its GOP starts at 7.
    EXPECT_EQ(+info.key_unit, 7);
    EXPECT_EQ(+info.key_offset, int64_t(essence.picture[7]));
    EXPECT_EQ(+info.key_time, 7 * frame);
    EXPECT_EQ(+info.start_pos, 9 * frame) << "the target unit's timestamp";
}

// ---- Streams without an index ----

using SeekWithoutIndex = seek_world;

// With no index a seek can only go back to the start of the file. A completed stream does that for
// any position and says so; one still being scanned accepts position 0 silently and reports
// anything past its empty range.
TEST_F(SeekWithoutIndex, RewindsOrRefuses) {
    struct {
        const char* name;
        bool marked, essence_found;
        int64_t start;
        int result;
        strings infos;
    } const cases[] = {
        {"complete, position 0", false, true, 0, 0, {"demux_mxf - Can't seek stream 0. No index."}},
        {"complete, any position", false, true, 12345, 0, {"demux_mxf - Can't seek stream 0. No index."}},
        {"still scanned, position 0", true, false, 0, 0, {}},
        {"no essence found", false, false, 0, 1, {"demux_mxf - Stream 0 no units found"}},
        {"still scanned, beyond",
         true,
         true,
         5,
         2,
         {"demux_mxf - Stream 0, Seek position 5 is out of the index range 0."}},
    };
    stream_record& s = add_stream(body_a, 0);
    // A size without any data is enough here, as only the request to insert the configuration is
    // checked. The second stream keeps none, which gives the contrast checked at the end.
    s.decoder_info_size = 4;
    // Puts the stream of body B into a child parser, so that the rewind can be checked on both
    // levels. It must come before the parser is made.
    use_pattern(op_atom, true);
    stream_record& other = add_stream(body_b, 0);
    mxf_parser& p = parser_with({&s, &other});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx.messages.clear();
        s.marked_for_scanning = c.marked;
        s.essence_found = c.essence_found;
        // Leaves both parsers in the middle of a unit before each case, so a field that already
        // happens to be zero can't make the checks pass. The position is set last time round as
        // well, because a successful case moves the readers to 0.
        for (mxf_parser* q : {&p, &child_of(p)}) {
            set_position(inst(), q->reader, int64_t(essence.sound[4]));
            q->bytes_to_deliver = 9;
            q->attached[0]->unit_counter = 4;
            q->attached[0]->last_timestamp = 4;
            q->attached[0]->pending_bytes = 4;
            q->attached[0]->colorimetry_sent = 1;
            q->attached[0]->insert_decoder_config = 0;
        }
        p.last_turn = &child_of(p);
        mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_BYTES, c.start);
        EXPECT_EQ(seek(p, info), c.result);
        EXPECT_EQ(fx.messages.infos, c.infos);
        EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
        // The state after a refusal is not part of what this test fixes.
        if (c.result != 0) continue;
        for (mxf_parser* q : {&p, &child_of(p)}) {
            EXPECT_EQ(logical_position(q->reader), 0) << "the start of the file";
            EXPECT_EQ(q->bytes_to_deliver, 0);
            const parser_stream& e = *q->attached[0];
            EXPECT_EQ(e.unit_counter, 0u);
            EXPECT_EQ(e.last_timestamp, 0);
            EXPECT_EQ(e.pending_bytes, 0);
            EXPECT_EQ(e.colorimetry_sent, 0);
        }
        // Decoding starts afresh at the beginning of the file, so the configuration has to be sent
        // again, but only where there is one.
        EXPECT_EQ(p.attached[0]->insert_decoder_config, 1) << "a stream with a decoder configuration";
        EXPECT_EQ(child_of(p).attached[0]->insert_decoder_config, 0) << "a stream without one";
        EXPECT_EQ(p.last_turn, nullptr);
    }
}

// ---- The range check ----

using SeekRange = seek_world;

// Runs each unit of position at its limit, one past it and at the largest 64-bit value, where
// adding to the position would overflow. A position equal to the range is accepted and lands on
// the last unit; one beyond leaves `start_pos` as the caller gave it.
TEST_F(SeekRange, APositionEqualToTheRangeIsInRange) {
    stream_record& s = add_sound(body_a, essence.sound, 0);
    mxf_parser& p = parser_with({&s});
    const int64_t last_offset = int64_t(essence.sound.back());
    // The range by time is the last tick inside the last unit, 21 * 1,080,000 - 1 = 22,679,999,
    // and not the end of that unit.
    const int64_t total_time = units * frame - 1;
    const std::string far = std::to_string(std::numeric_limits<int64_t>::max());
    auto out_of_range = [](const std::string& position, int64_t range) {
        return "demux_mxf - Stream 0, Seek position " + position + " is out of the index range " +
               std::to_string(range) + ".";
    };
    struct {
        const char* name;
        uint32_t flags;
        int64_t start;
        int result;
        int64_t start_after;
        uint64_t at;  // where the parser stands afterwards
        std::string info;
    } const cases[] = {
        {"units: the count", MXFDMUX_SEEK_UNITS, units, 0, units - 1, essence.sound.back(), ""},
        {"units: past the count", MXFDMUX_SEEK_UNITS, units + 1, 2, units + 1, 0, out_of_range("22", units)},
        {"units: far out", MXFDMUX_SEEK_UNITS, std::numeric_limits<int64_t>::max(), 2,
         std::numeric_limits<int64_t>::max(), 0, out_of_range(far, units)},
        {"time: the total", MXFDMUX_SEEK_TIME, total_time, 0, (units - 1) * frame, essence.sound.back(), ""},
        {"time: past the total", MXFDMUX_SEEK_TIME, total_time + 1, 2, total_time + 1, 0,
         out_of_range(std::to_string(total_time + 1), total_time)},
        {"offset: the last unit's", MXFDMUX_SEEK_BYTES, last_offset, 0, last_offset, essence.sound.back(), ""},
        {"offset: past it", MXFDMUX_SEEK_BYTES, last_offset + 1, 2, last_offset + 1, 0,
         out_of_range(std::to_string(last_offset + 1), last_offset)},
        {"offset: far out", MXFDMUX_SEEK_BYTES, std::numeric_limits<int64_t>::max(), 2,
         std::numeric_limits<int64_t>::max(), 0, out_of_range(far, last_offset)},
        // Time wins over offset, offset over unit numbers.
        {"all three: time", MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_TIME | MXFDMUX_SEEK_BYTES, total_time, 0,
         (units - 1) * frame, essence.sound.back(), ""},
        {"units and offset: offset", MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_BYTES, units + 5, 0, int64_t(essence.sound[0]),
         essence.sound[0], ""},
    };
    // The parser is reused, so each success also shows that the refusals before it left it usable.
    // The last case reads 26 as a byte offset: it lies before the first sound key, so the first
    // unit is found and its offset returned.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx.messages.clear();
        mxfdmux_seek_info info = seek_record(c.flags, c.start);
        EXPECT_EQ(seek(p, info), c.result);
        EXPECT_EQ(fx.messages.infos, c.info.empty() ? strings{} : strings{c.info});
        EXPECT_EQ(+info.start_pos, c.start_after);
        EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
        if (c.result == 0) expect_at(p, c.at);
    }
}

TEST_F(SeekRange, EveryStreamOfTheParserAndOfItsChildren) {
    use_pattern(op_atom, true);
    stream_record& picture = add_picture();
    // Body B gets 15 units against the 21 of the picture, so 16 is within the range of the parent
    // but not of its child.
    const std::vector<uint64_t> shorter(essence.sound_b.begin(), essence.sound_b.begin() + 15);
    stream_record& sound = add_sound(body_b, shorter);
    mxf_parser& p = parser_with({&picture, &sound});
    ASSERT_TRUE(p.children);

    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, 16);
    EXPECT_EQ(seek(p, info), 2);
    // Checks of child streams word the message differently from those of the parser's own streams,
    // which tells which loop refused the position.
    EXPECT_EQ(fx.messages.infos, strings{"demux_mxf - Seek position 16 is out of the index range 15 for stream 1"});

    fx.messages.clear();
    info = seek_record(MXFDMUX_SEEK_UNITS, 25);
    EXPECT_EQ(seek(p, info), 2);
    EXPECT_EQ(fx.messages.infos, strings{"demux_mxf - Stream 0, Seek position 25 is out of the index range 21."})
        << "the parser's own streams first, and one message";
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

TEST_F(SeekRange, IndexStillGrowingIsCompletedFirst) {
    stream_record& s = add_sound(body_a, {}, 0);
    // The stream is set up as one whose index grows while the file is read, with a sequential
    // index. Both settings come before the first scanned unit is added.
    s.marked_for_scanning = 1;
    s.index.mode = index_mode::sequential;
    for (uint32_t k = 0; k < 10; ++k) add_scanned_unit(s.index, essence.sound[k], false);
    // Gives timestamps to the first ten units only. The eleven added next wait without one, which
    // is the state of a stream caught in the middle of scanning.
    complete(s);
    for (uint32_t k = 10; k < units; ++k) add_scanned_unit(s.index, essence.sound[k], false);
    ASSERT_EQ(s.index.timed_count, 10u);
    mxf_parser& p = parser_with({&s});

    // Unit 15 is past the 10 timed units but among the 21 known ones, so the seek has to complete
    // the waiting entries before it can judge the range.
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, 15);
    EXPECT_EQ(seek(p, info), 0) << fx.messages.all();
    EXPECT_EQ(s.index.timed_count, uint64_t(units)) << "the waiting entries were completed";
    EXPECT_EQ(s.index.entries[15].timestamp, 15 * frame);
    expect_at(p, essence.sound[15]);

    // Nothing more to complete and nothing to scan beyond the file's last unit.
    info = seek_record(MXFDMUX_SEEK_UNITS, units + 1);
    EXPECT_EQ(seek(p, info), 2);
    EXPECT_EQ(fx.messages.infos, strings{"demux_mxf - Stream 0, Seek position 22 is out of the index range 21."});
}

// ---- Target and key units of a long-GOP picture stream ----

using SeekLongGop = seek_world;

// A presentation number is first turned into a stored unit, and the key unit is then found from
// that. For 13 this gives 13 - 2 = 11, a P picture with offset -4, so reading starts at 7. The
// expected target shows in the timestamp returned as `start_pos`, the expected key in the
// position.
TEST_F(SeekLongGop, KeyUnitByUnitNumber) {
    stream_record& picture = add_picture();
    stream_record& sound = add_sound(body_a, essence.sound);
    mxf_parser& p = parser_with({&picture, &sound});
    // Stored units: 0 I, 1 P, 2 B, 3 B, 4 P, 5 B, 6 B, 7 I ... shown in the
    // order 0 2 3 1 5 6 4 | 7 9 10 8 12 13 11 | 14 ...
    struct {
        const char* name;
        int64_t start;
        bool next, previous;
        int64_t target;  // stored unit
        int64_t key;
    } const cases[] = {
        {"I picture", 7, false, false, 7, 7},
        {"B picture: its Key-Frame Offset", 9, false, false, 10, 7},
        {"P picture: its Key-Frame Offset", 13, false, false, 11, 7},
        {"first unit", 0, false, false, 0, 0},
        {"next key frame", 9, true, false, 10, 14},
        {"next key frame at the target", 14, true, false, 14, 14},
        {"previous key frame", 16, false, true, 14, 14},
        {"previous key frame from a key frame", 7, false, true, 7, 7},
        {"next wins over previous", 2, true, true, 3, 7},
        {"the count clamps to the last unit shown", units, false, false, 18, 14},
    };
    const uint32_t outputs = MXFDMUX_SEEK_RETURN_KEY_TIME | MXFDMUX_SEEK_RETURN_KEY_OFFSET |
                             MXFDMUX_SEEK_RETURN_KEY_UNIT | MXFDMUX_SEEK_RETURN_TIMESTAMPS;
    // The two key frame options treat the target differently: asking for the next key frame keeps
    // it, so start 9 still reports stored unit 10 while reading begins at 14. Asking for the
    // previous one moves it too, so start 16 reports unit 14 instead of 17.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS | outputs, c.start);
        info.next_key_frame = c.next;
        info.previous_key_frame = c.previous;
        ASSERT_EQ(seek(p, info), 0) << fx.messages.all();
        EXPECT_EQ(+info.key_unit, c.key);
        EXPECT_EQ(+info.key_offset, int64_t(essence.picture[std::size_t(c.key)]));
        EXPECT_EQ(+info.key_time, picture.index.entries[std::size_t(c.key)].timestamp);
        EXPECT_EQ(+info.start_pos, picture.index.entries[std::size_t(c.target)].timestamp);
        expect_at(p, essence.picture[std::size_t(c.key)]);
        // The sound has no key frames of its own to consider; it follows the picture to the same
        // unit number, so both start from one content package.
        EXPECT_EQ(unit_counters(p), (std::vector<uint64_t>{uint64_t(c.key), uint64_t(c.key)}));
    }
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

TEST_F(SeekLongGop, NoKeyFrameToGoTo) {
    stream_record& picture = add_picture();
    mxf_parser& p = parser_with({&picture});
    // Slot 15 is stored at 16, and the last key frame of the index is at 14. The position itself
    // is in range, which is why the result is 1 with an error and not 2.
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, 15);
    info.next_key_frame = 1;
    EXPECT_EQ(seek(p, info), 1) << "no key frame after the last GOP's start";
    EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - Stream 0, unable to get seek frame number."});
}

TEST_F(SeekLongGop, KeyFrameOffsetLeavingTheIndexGivesThePreviousKeyFrame) {
    stream_record& picture = add_picture();
    // An index that starts inside a GOP: unit 1 points 3 units before it; a
    // damaged one points past the end.
    picture.index.entries[1].key_frame_offset = -3;
    // Slot 19 is stored at 20, so this offset leads to 25, beyond the 21 entries. In the other
    // case slot 3 is stored at 1, and 1 - 3 is negative. Both must fall back to a search
    // backwards, giving 14 and 0.
    picture.index.entries[20].key_frame_offset = 5;
    mxf_parser& p = parser_with({&picture});
    struct {
        int64_t start, key;
    } const cases[] = {{3, 0}, {19, 14}};
    for (const auto& c : cases) {
        mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_UNIT, c.start);
        ASSERT_EQ(seek(p, info), 0) << fx.messages.all();
        EXPECT_EQ(+info.key_unit, c.key);
        expect_at(p, essence.picture[std::size_t(c.key)]);
    }
}

// GStreamer's writer stores the distance back to the key frame as a
// positive Key-Frame Offset: decoding cannot start after the target, so the
// previous key frame is where it starts.
TEST_F(SeekLongGop, PositiveKeyFrameOffsetGivesThePreviousKeyFrame) {
    stream_record& picture = add_picture();
    const int64_t start = 16;
    // Slot 16 is stored at 17, a B picture whose own offset was -3. It is looked up through the
    // index instead of being written as a number, so the test follows the pattern if that changes.
    const int64_t target = stored_unit_of_presentation_unit(picture.index, start);
    // Makes sure that the changed offset leads to a unit that exists. Otherwise the case would be
    // the same as an offset leaving the index, and would say nothing about the sign.
    ASSERT_LT(std::size_t(target + 1), picture.index.entries.size());
    ASSERT_NE(+picture.index.entries[std::size_t(target)].key_frame_offset, 0);
    // Points to unit 18, which exists but lies after the target. The fallback has to be taken
    // because of the sign alone, giving unit 14.
    picture.index.entries[std::size_t(target)].key_frame_offset = 1;
    const int64_t key = previous_key_frame(picture.index, target);
    ASSERT_GE(key, 0);
    mxf_parser& p = parser_with({&picture});
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_UNIT, start);
    ASSERT_EQ(seek(p, info), 0) << fx.messages.all();
    EXPECT_EQ(+info.key_unit, key);
    expect_at(p, essence.picture[std::size_t(key)]);
}

// Time selects by display order and goes through the temporal offsets; a byte offset selects by
// stored order directly. Both then go back to the key frame, while `start_pos` reports the target
// in the unit the caller used.
TEST_F(SeekLongGop, ByTimeAndByOffset) {
    stream_record& picture = add_picture();
    mxf_parser& p = parser_with({&picture});
    struct {
        const char* name;
        uint32_t flags;
        int64_t start;
        int64_t start_after;
        int64_t key;
    } const cases[] = {
        // Shown ninth: the B picture stored at 10.
        {"time inside a unit", MXFDMUX_SEEK_TIME, 9 * frame + 5, 9 * frame, 7},
        {"time at a unit's start", MXFDMUX_SEEK_TIME, 4 * frame - 1, 4 * frame, 0},
        {"offset inside a unit", MXFDMUX_SEEK_BYTES, int64_t(essence.picture[9]) + 1, int64_t(essence.picture[10]), 7},
        {"offset of a key", MXFDMUX_SEEK_BYTES, int64_t(essence.picture[14]), int64_t(essence.picture[14]), 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mxfdmux_seek_info info = seek_record(c.flags | MXFDMUX_SEEK_RETURN_KEY_UNIT, c.start);
        ASSERT_EQ(seek(p, info), 0) << fx.messages.all();
        EXPECT_EQ(+info.start_pos, c.start_after);
        EXPECT_EQ(+info.key_unit, c.key);
        expect_at(p, essence.picture[std::size_t(c.key)]);
    }
}

TEST_F(SeekLongGop, ReferenceIsTheStreamFirstInTheContentPackage) {
    // Attached sound first: the picture still decides, and the parser stands
    // at the start of the content package, before the sound element.
    stream_record& picture = add_picture();
    stream_record& sound = add_sound(body_a, essence.sound);
    mxf_parser& p = parser_with({&sound, &picture});
    // If the sound decided, unit 9 would be its own key unit and the parser would stop at
    // sound[9]. Getting 7 shows that `element_index` was followed and not the order of attachment.
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_UNIT, 9);
    ASSERT_EQ(seek(p, info), 0) << fx.messages.all();
    EXPECT_EQ(+info.key_unit, 7);
    expect_at(p, essence.picture[7]);
    EXPECT_EQ(unit_counters(p), (std::vector<uint64_t>{7, 7}));
}

// ---- The stop position ----

using SeekStop = seek_world;

TEST_F(SeekStop, EndLimitPastTheBPicturesOfTheStopUnit) {
    const int64_t far = std::numeric_limits<int64_t>::max();
    struct {
        const char* name;
        const std::vector<gop_unit>* gop;
        uint32_t flags;
        int64_t start, stop;
        int64_t limit_unit;  // -1: no limit
        int64_t stop_time;   // of the stop unit
    } const cases[] = {
        // Shown fifth: the B picture stored at 5, followed by the B at 6.
        {"closed GOP, B picture", &closed_gop, MXFDMUX_SEEK_UNITS, 0, 4, 7, 4 * frame},
        // Shown eleventh: the P picture stored at 8, before its B pictures.
        {"closed GOP, P picture", &closed_gop, MXFDMUX_SEEK_UNITS, 0, 10, 8, 10 * frame},
        {"closed GOP, I picture", &closed_gop, MXFDMUX_SEEK_UNITS, 0, 14, 14, 14 * frame},
        // The first unit shown is a B picture: the stop moves one unit on
        // first, then past the B pictures.
        {"open GOP, I picture", &open_gop, MXFDMUX_SEEK_UNITS, 0, 8, 9, 8 * frame},
        {"open GOP, P picture", &open_gop, MXFDMUX_SEEK_UNITS, 0, 11, 12, 11 * frame},
        {"by time", &closed_gop, MXFDMUX_SEEK_TIME, 0, 10 * frame + 3, 8, 10 * frame},
        // The B picture stored at 10, then the P at 11.
        {"by offset", &closed_gop, MXFDMUX_SEEK_BYTES, 0, int64_t(essence.picture[9]) + 1, 11, 9 * frame},
        {"stop before the key unit", &closed_gop, MXFDMUX_SEEK_UNITS, 16, 5, -1, 0},
        {"stop at the count", &closed_gop, MXFDMUX_SEEK_UNITS, 0, units, -1, 0},
        {"stop far out", &closed_gop, MXFDMUX_SEEK_UNITS, 0, far, -1, 0},
        {"stop far out by offset", &closed_gop, MXFDMUX_SEEK_BYTES, 0, far, -1, 0},
        {"negative stop", &closed_gop, MXFDMUX_SEEK_UNITS, 0, -4, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case adds a stream and a parser of its own, because the GOP pattern differs and the
        // index is built only once for a stream. Earlier ones stay in the instance without
        // influence on the new parser.
        stream_record& picture = add_picture(*c.gop);
        mxf_parser& p = parser_with({&picture});
        // Stands for the limit of an earlier seek. It has to be replaced or removed even when the
        // new stop position is ignored.
        p.reader.end_limit = 5;  // cleared by every seek
        mxfdmux_seek_info info = seek_record(c.flags | MXFDMUX_SEEK_RETURN_TIMESTAMPS, c.start, c.stop);
        ASSERT_EQ(seek(p, info), 0) << fx.messages.all();
        if (c.limit_unit < 0) {
            EXPECT_EQ(p.reader.end_limit, 0);
            EXPECT_EQ(+info.stop_pos, c.stop) << "left as it was";
            continue;
        }
        const int64_t limit = int64_t(essence.picture[std::size_t(c.limit_unit)]);
        EXPECT_EQ(p.reader.end_limit, limit);
        // The time of the stop unit itself, not of the unit at the limit: for stop 4 it is 4 *
        // frame, although the data ends at stored unit 7.
        EXPECT_EQ(+info.stop_pos, c.stop_time);
        // The reader holds the data up to the limit, and no more.
        expect_at(p, essence.picture[0]);
        EXPECT_EQ(p.reader.buffer->file_position + p.reader.data_end, limit);
        // A refill at the limit reports missing data and marks the end, so the parser treats the
        // limit like the end of the file.
        EXPECT_EQ(refill_buffer(inst(), p.reader), result::need_data);
        EXPECT_EQ(p.reader.end_of_data, 1u);
    }
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

TEST_F(SeekStop, BufferedBytesPastANewLimitAreDropped) {
    stream_record& picture = add_picture();
    mxf_parser& p = parser_with({&picture});
    // The whole file is buffered after the first seek.
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, 0);
    ASSERT_EQ(seek(p, info), 0);
    // The elements take 2919 bytes in all and the window 4096, so the first fill can hold
    // everything. This must be true for the test to mean anything, as otherwise there would be no
    // bytes past the limit to drop.
    ASSERT_EQ(p.reader.buffer->file_position + p.reader.data_end, int64_t(essence.size));
    // Stop 4 is stored at 5 and moves past the B pictures to 7. The start is already in the
    // window, so a seek that only moved the position would leave the later bytes readable.
    info = seek_record(MXFDMUX_SEEK_UNITS, 0, 4);
    ASSERT_EQ(seek(p, info), 0);
    EXPECT_EQ(p.reader.buffer->file_position + p.reader.data_end, int64_t(essence.picture[7]));
    // The next seek without a stop reads on to the end of the file.
    info = seek_record(MXFDMUX_SEEK_UNITS, 0);
    ASSERT_EQ(seek(p, info), 0);
    EXPECT_EQ(p.reader.end_limit, 0);
    // The window still ends at the old limit after this seek; the refill is what brings back the
    // rest, and it succeeds only because the limit was removed.
    EXPECT_EQ(refill_buffer(inst(), p.reader), result::ok);
    EXPECT_EQ(p.reader.buffer->file_position + p.reader.data_end, int64_t(essence.size));
}

// ---- Positioning ----

using SeekPositioning = seek_world;

TEST_F(SeekPositioning, ParserAndEntriesRestartAtTheUnit) {
    stream_record& picture = add_picture();
    stream_record& sound = add_sound(body_a, essence.sound);
    mxf_parser& p = parser_with({&picture, &sound});
    // A unit half delivered, at the end of the data, its system item read.
    p.bytes_to_deliver = 17;
    p.unit_header_pending = 1;
    p.system.present = 1;
    p.step_over = 3;
    p.reader.end_of_data = 1;
    p.last_turn = &p;
    p.stay = 1;
    for (auto& e : p.attached) {
        e->colorimetry_sent = 1;
        e->insert_decoder_config = 0;
        e->pending_bytes = 6;
    }
    // Slot 16 is stored at 17 and needs the key frame at 14, so all counters and times below are
    // those of unit 14 and not of the target.
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, 16);
    ASSERT_EQ(seek(p, info), 0);
    expect_at(p, essence.picture[14]);
    EXPECT_EQ(p.bytes_to_deliver, 0);
    EXPECT_EQ(p.unit_header_pending, 0);
    EXPECT_EQ(p.system.present, 0);
    EXPECT_EQ(p.step_over, 0u);
    EXPECT_EQ(p.reader.end_of_data, 0u);
    EXPECT_EQ(p.last_turn, nullptr);
    EXPECT_EQ(p.stay, 0);
    const parser_stream& v = *p.attached[0];
    const parser_stream& a = *p.attached[1];
    EXPECT_EQ(v.unit_counter, 14u);
    EXPECT_EQ(a.unit_counter, 14u);
    // The times restart from the key unit for both streams, so sound and picture stay aligned from
    // the first unit delivered.
    EXPECT_EQ(v.last_timestamp, 14 * frame);
    EXPECT_EQ(a.last_timestamp, 14 * frame);
    EXPECT_EQ(v.insert_decoder_config, 1) << "the picture stream has a decoder configuration";
    EXPECT_EQ(a.insert_decoder_config, 0);
    EXPECT_EQ(v.colorimetry_sent, 0);
    EXPECT_EQ(a.colorimetry_sent, 0);
}

TEST_F(SeekPositioning, ChildrenAtTheSameUnitOfTheirOwnStream) {
    use_pattern(op_atom, true);
    stream_record& picture = add_picture();
    stream_record& sound = add_sound(body_b, essence.sound_b);
    mxf_parser& p = parser_with({&picture, &sound});
    ASSERT_EQ(p.children->items.size(), 1u);
    mxf_parser& child = child_of(p);

    // Slot 12 is stored at 13, whose offset of -6 leads to 7. The child receives that key unit
    // number and looks it up in its own index, which puts it on the eighth element of body B.
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_OFFSET, 12);
    ASSERT_EQ(seek(p, info), 0) << fx.messages.all();
    expect_at(p, essence.picture[7]);
    expect_at(child, essence.sound_b[7]);
    EXPECT_EQ(unit_counters(p), std::vector<uint64_t>{7});
    EXPECT_EQ(unit_counters(child), std::vector<uint64_t>{7});
    EXPECT_EQ(+info.key_offset, int64_t(essence.picture[7])) << "the smaller of the two";

    // A child that starts earlier in the file gives the key offset.
    mxf_parser& q = parser_with({&sound, &picture});
    info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_OFFSET, 9);
    ASSERT_EQ(seek(q, info), 0) << fx.messages.all();
    expect_at(q, essence.sound_b[9]);
    // The reference sound needs no key frame, so the unit stays 9. The child goes to stored unit 9
    // as it is, with neither reordering nor a step back to a key frame, since only the reference
    // stream decides these.
    expect_at(child_of(q), essence.picture[9]);
    EXPECT_EQ(+info.key_offset, int64_t(essence.picture[9]));
}

TEST_F(SeekPositioning, ChildWithoutTheUnit) {
    use_pattern(op_atom, true);
    stream_record& picture = add_picture();
    const std::vector<uint64_t> shorter(essence.sound_b.begin(), essence.sound_b.begin() + 10);
    stream_record& sound = add_sound(body_b, shorter);
    // The sound lasts as long by time but has fewer units (longer ones).
    sound.index.total_time = picture.index.total_time;
    mxf_parser& p = parser_with({&picture, &sound});
    // Slot 17 is stored at 15, a P picture whose key frame is 14. The child has ten units, 0 to 9,
    // and so has no unit 14.
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_TIME, 17 * frame);
    EXPECT_EQ(seek(p, info), 2);
    EXPECT_EQ(fx.messages.infos, strings{"demux_mxf - Unable to seek child stream 1, out of range"});
}

TEST_F(SeekPositioning, ClipWrappedBytesLeftFollowThePosition) {
    // The picture elements of body A taken as the units of one clip.
    stream_record& s = add_sound(body_a, essence.picture, 0);
    s.clip_wrapped = 1;
    s.clip_start = essence.picture[0];
    s.clip_length = essence.sound.back() + 16 + 1 + sound_value_size - essence.picture[0];
    mxf_parser& p = parser_with({&s});
    const parser_stream& entry = *p.attached[0];
    ASSERT_EQ(entry.clip_remaining, int64_t(s.clip_length));
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, 6);
    ASSERT_EQ(seek(p, info), 0);
    EXPECT_EQ(entry.clip_remaining, int64_t(s.clip_start + s.clip_length - essence.picture[6]));
    info = seek_record(MXFDMUX_SEEK_UNITS, 0);
    ASSERT_EQ(seek(p, info), 0);
    EXPECT_EQ(entry.clip_remaining, int64_t(s.clip_length));
}

TEST_F(SeekPositioning, UnitsInsideASharedElement) {
    // Wave 0b sound: five units in each element; a unit's position is the
    // element's offset plus its offset inside the element.
    constexpr uint32_t unit_bytes = 4;
    stream_record& s = add_sound(body_a, {}, 0);
    s.wave_0b_audio = 1;
    for (uint32_t k = 0; k < 20; ++k) {
        index_entry e{};
        e.offset = essence.picture[k / 5];
        // The offset counts from the key, so the first unit begins after 16 key bytes and one
        // length byte. Five units of 4 bytes fit well inside the 40-byte value.
        e.in_element_offset = 17 + unit_bytes * (k % 5);
        e.timestamp = -1;
        s.index.entries.push_back(e);
    }
    complete(s);
    mxf_parser& p = parser_with({&s});
    // Unit 13: element 13 / 5 = 2, and place 13 % 5 = 3 within it, so the unit lies 17 + 12 = 29
    // bytes after the third picture key.
    const int64_t position = int64_t(essence.picture[2]) + 17 + 3 * unit_bytes;

    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_BYTES | MXFDMUX_SEEK_RETURN_KEY_OFFSET, position - 1);
    ASSERT_EQ(seek(p, info), 0) << fx.messages.all();
    EXPECT_EQ(+info.start_pos, position);
    EXPECT_EQ(+info.key_offset, position);
    // The reader has to stand on the key of the element so that it can be parsed; the way from
    // there to the unit is left to `skip_bytes`, 29 here. The reported offsets, in contrast, are
    // those of the unit itself.
    expect_at(p, essence.picture[2]);
    EXPECT_EQ(p.attached[0]->unit_counter, 13u);
    EXPECT_EQ(p.attached[0]->skip_bytes, 17 + 3 * unit_bytes);
    EXPECT_EQ(p.attached[0]->pending_bytes, 0);

    // The range is the last unit's position, not its element's offset.
    const int64_t last = int64_t(essence.picture[3]) + 17 + 4 * unit_bytes;
    info = seek_record(MXFDMUX_SEEK_BYTES, last);
    EXPECT_EQ(seek(p, info), 0);
    EXPECT_EQ(p.attached[0]->unit_counter, 19u);
    info = seek_record(MXFDMUX_SEEK_BYTES, last + 1);
    EXPECT_EQ(seek(p, info), 2);
}

TEST_F(SeekPositioning, UnitOffsetOutsideTheFileEndsTheData) {
    stream_record& s = add_sound(body_a, essence.sound, 0);
    // As a signed position this value would be -1, so it needs a check of its own; the next entry
    // is a plain offset past the end of the file. They are changed after completion, so the index
    // itself counts as complete.
    s.index.entries[4].offset = std::numeric_limits<uint64_t>::max();
    s.index.entries[5].offset = essence.size + 100;
    mxf_parser& p = parser_with({&s});
    for (int64_t unit : {4, 5}) {
        mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, unit);
        // The unit number is in range and only the stored offset is unusable. The result is that
        // of an unreachable position, and the reader is left at its end so that nothing is read
        // from a wrong place.
        EXPECT_EQ(seek(p, info), 2);
        EXPECT_EQ(p.reader.end_of_data, 1u);
    }
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, 6);
    EXPECT_EQ(seek(p, info), 0) << "a later seek repositions";
    expect_at(p, essence.sound[6]);
}

// Calls the steps a seek is made of directly, without the search for a key frame or the checks of
// the export. The unit number is a stored one here.
TEST_F(SeekPositioning, PositionAndRewindAsTheirOwnSteps) {
    stream_record& picture = add_picture();
    stream_record& sound = add_sound(body_a, essence.sound);
    mxf_parser& p = parser_with({&sound, &picture});
    uint64_t start = 0;
    ASSERT_EQ(position_parser_at_unit(inst(), p, 5, &start), result::ok) << "by the first stream";
    EXPECT_EQ(start, essence.sound[5]);
    expect_at(p, essence.sound[5]);
    // Naming a stream moves the parser to that stream's element of the unit. The picture precedes
    // the sound in the package, so the start is earlier than sound[6], while both counters still
    // become 6.
    ASSERT_EQ(position_parser_at_unit(inst(), p, picture, 6, &start), result::ok);
    expect_at(p, essence.picture[6]);
    EXPECT_EQ(unit_counters(p), (std::vector<uint64_t>{6, 6}));
    // One past the last unit and a negative number are refused before anything moves, which the
    // position after both calls confirms.
    EXPECT_EQ(position_parser_at_unit(inst(), p, units), result::need_data);
    EXPECT_EQ(position_parser_at_unit(inst(), p, -1), result::need_data);
    expect_at(p, essence.picture[6]);

    EXPECT_EQ(rewind_parser(inst(), p), result::ok);
    EXPECT_EQ(logical_position(p.reader), 0);
    EXPECT_EQ(unit_counters(p), (std::vector<uint64_t>{0, 0}));
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

// ---- Sound counted in samples ----

class SeekSamples : public seek_world {
protected:
    // With this setting, a sound stream that is the reference takes and returns sample numbers
    // where unit numbers stand otherwise.
    SeekSamples() { inst().settings.convert_units = 1; }

    // 48 kHz at 30000/1001 units per second: 1602, 1601, 1602, 1601, 1602
    // samples, 8008 in five units.
    stream_record& add_ntsc_sound(uint32_t element_index) {
        stream_record& s = add_stream(body_a, element_index);
        s.is_audio = 1;
        s.format.stream_type = 201;
        s.essence_code = s.index.essence_code = 40;
        s.audio_block.samples_per_second = 48000;
        const int32_t cadence[5] = {1602, 1601, 1602, 1601, 1602};
        std::copy(std::begin(cadence), std::end(cadence), std::begin(s.audio_cadence));
        // 1601.6 samples on average, which is why the cadence has to alternate: five units of
        // 1601.6 make exactly 8008.
        s.samples_per_unit = 48000.0 * 1001 / 30000;
        s.index.mode = index_mode::variable;
        for (uint64_t offset : essence.sound) {
            index_entry e{};
            e.offset = offset;
            e.timestamp = -1;
            s.index.entries.push_back(e);
        }
        complete(s);
        return s;
    }
};

TEST_F(SeekSamples, PositionsAreSampleNumbers) {
    stream_record& sound = add_ntsc_sound(0);
    // Placed second in the content package here, so the sound is the reference, whatever the order
    // of the elements in the file. The picture only follows by unit number and no key frame is
    // looked for.
    stream_record& picture = add_picture(closed_gop, 1);
    mxf_parser& p = parser_with({&sound, &picture});
    // Four cycles of 8008 for units 0 to 19, and 1602 samples for unit 20, which starts a new
    // cycle: 33,634 samples.
    const int64_t total = 4 * 8008 + 1602;  // 21 units
    struct {
        const char* name;
        int64_t sample;
        int64_t unit;
        int64_t first_sample;
        int64_t start_after;
    } const cases[] = {
        {"first sample", 0, 0, 0, 0},
        {"last sample of unit 0", 1601, 0, 0, 1601},
        {"inside unit 2", 1602 + 1601 + 10, 2, 3203, 3213},
        {"second cycle", 8008 + 1602, 6, 9610, 9610},
        {"the total: lowered to the last sample", total, 20, total - 1602, total - 1},
    };
    // The key unit and the start are both returned as samples but differ in meaning: for sample
    // 3213 the key is 3203, the first sample of unit 2, while the start keeps the exact sample
    // asked for. Sample 9610 is 8008 + 1602, the first of unit 6.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_UNIT, c.sample);
        ASSERT_EQ(seek(p, info), 0) << fx.messages.all();
        EXPECT_EQ(+info.key_unit, c.first_sample) << "the first sample of the unit";
        EXPECT_EQ(+info.start_pos, c.start_after);
        expect_at(p, essence.sound[std::size_t(c.unit)]);
        EXPECT_EQ(unit_counters(p), (std::vector<uint64_t>{uint64_t(c.unit), uint64_t(c.unit)}));
    }
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS, total + 1);
    EXPECT_EQ(seek(p, info), 2);
    EXPECT_EQ(fx.messages.infos, strings{"demux_mxf - Stream 0, Seek position " + std::to_string(total + 1) +
                                         " is out of the index range " + std::to_string(total) + "."});
}

TEST_F(SeekSamples, OnlyWhenTheSoundDecides) {
    stream_record& picture = add_picture(closed_gop, 0);
    stream_record& sound = add_ntsc_sound(1);
    mxf_parser& p = parser_with({&sound, &picture});
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_UNIT, 9);
    ASSERT_EQ(seek(p, info), 0) << fx.messages.all();
    // Position 9 is taken as a picture number and leads to key unit 7. Taken as sample 9 it would
    // have given unit 0.
    EXPECT_EQ(+info.key_unit, 7) << "picture unit numbers";

    // Without the conversion, sound positions are unit numbers.
    inst().settings.convert_units = 0;
    // The sound is alone in this parser and therefore the reference, so the setting is the only
    // thing that keeps 9 from being read as a sample of unit 0.
    mxf_parser& q = parser_with({&sound});
    info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_UNIT, 9);
    ASSERT_EQ(seek(q, info), 0) << fx.messages.all();
    EXPECT_EQ(+info.key_unit, 9);
    expect_at(q, essence.sound[9]);
}

// ---- Files opened through mxfDemuxOpen ----

namespace fb = file_builder;

// A file written by the builder, opened, with parsers made through the exports.
struct opened_file {
    // Declared before the library so that it is destroyed after it; the file outlives the instance
    // that has it open.
    temp_file file;
    library_fixture fx;
    std::vector<std::unique_ptr<fake_bufstream>> bufstreams;

    explicit opened_file(const bytes& data) {
        file.write(data);
        // A constructor can't use the fatal assertions, since they return a value from the
        // function. The failure is recorded and the test goes on, so the tests check the number of
        // streams before they use any.
        if (mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()) != 0) ADD_FAILURE() << fx.messages.all();
    }
    instance& inst() { return fx.inst(); }
    stream_record& stream(std::size_t n) { return *inst().streams.at(n); }
    // Takes stream numbers instead of records, because the order in which an open finds the
    // streams is not fixed by the test.
    mxf_parser& parser_with(std::initializer_list<int32_t> streams) {
        mxfdmux_parser_settings settings{};
        settings.file_buffer_size = 4096;
        const uint32_t number = mxfDemuxNewParser(&inst(), &settings);
        for (int32_t s : streams) {
            bufstreams.push_back(std::make_unique<fake_bufstream>());
            mxfdmux_stream_settings attach{s, &bufstreams.back()->bs};
            if (mxfDemuxAddStream(&inst(), number, &attach) != 0) ADD_FAILURE() << fx.messages.all();
        }
        return *find_parser_by_number(inst(), number);
    }
};

// The file offset of the n-th occurrence of `key`.
uint64_t key_offset(const bytes& file, const ul& key, std::size_t n) {
    auto at = file.begin();
    for (std::size_t i = 0;; ++i) {
        at = std::search(at, file.end(), key.begin(), key.end());
        if (at == file.end()) throw std::runtime_error("key not found");
        if (i == n) return uint64_t(at - file.begin());
        // Moves past the start of the match just found; without it the same occurrence would be
        // counted again.
        ++at;
    }
}

// Two closed GOPs, so there is a key frame at 0 and one at 7, and a seek can land in a GOP other
// than the first.
constexpr uint32_t gop_packages = 14;
constexpr std::size_t file_element_value = 16;
// 33 bytes for an element with its key and one-byte length, which makes a content package of two
// elements 66 bytes.
constexpr uint64_t file_element_size = 16 + 1 + file_element_value;

// An OP1a file of two closed GOPs of MPEG-2 pictures interleaved with sound,
// indexed by one segment whose delta entry marks the pictures as reordered.
bytes long_gop_file() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, gop_packages);
    layout.containers[0].index_sid = 1;
    // The packages are added by hand below, because they must match the index entries one by one.
    layout.content_packages = 0;
    index_table_segment segment;
    segment.index_duration = gop_packages;
    // The sound starts one element after the picture, 33 bytes into each content package.
    segment.delta_entries = {{-1, 0, 0}, {0, 0, uint32_t(file_element_size)}};
    for (uint32_t k = 0; k < gop_packages; ++k) {
        const gop_unit& g = closed_gop[k % closed_gop.size()];
        // Written in the form of the file format, which differs from the in-memory flags set in
        // add_picture. The open has to read the picture kinds from here.
        const uint8_t flags = g.kind == 1 ? 0xc0 : g.kind == 2 ? 0x22 : 0x33;
        segment.index_entries.push_back(
            {g.temporal_offset, g.key_frame_offset, flags, k * 2 * file_element_size, {}, {}});
    }
    layout.essence.push_back({keys::index_segment, segment.value()});
    for (uint32_t k = 0; k < gop_packages; ++k) {
        layout.essence.push_back({fb::element_key(fb::mpeg_picture_track_number), bytes(file_element_value, 0x11)});
        layout.essence.push_back({fb::element_key(fb::wave_track_number), bytes(file_element_value, 0x22)});
    }
    return fb::build(layout);
}

TEST(SeekOpenedFile, LongGopByUnitNumberAndByOffset) {
    const bytes data = long_gop_file();
    opened_file f(data);
    ASSERT_EQ(f.inst().streams.size(), 2u);
    // The tests don't depend on which of the two streams is listed first; with exactly two of them
    // the other number follows.
    const int32_t picture = f.stream(0).is_video ? 0 : 1;
    const int32_t sound = 1 - picture;
    ASSERT_TRUE(f.stream(picture).index.reordered);
    const ul picture_key = fb::element_key(fb::mpeg_picture_track_number);
    // Sound is attached first, so the picture can only decide by its place in the content package
    // as read from the file.
    mxf_parser& p = f.parser_with({sound, picture});

    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_UNIT |
                                             MXFDMUX_SEEK_RETURN_KEY_OFFSET | MXFDMUX_SEEK_RETURN_TIMESTAMPS,
                                         9);
    ASSERT_EQ(mxfDemuxSetPositions(&f.inst(), p.parser_number, &info), 0) << f.fx.messages.all();
    // Shown ninth: the B picture stored at 10, whose GOP starts at 7.
    EXPECT_EQ(+info.key_unit, 7);
    EXPECT_EQ(+info.key_offset, int64_t(key_offset(data, picture_key, 7)));
    EXPECT_EQ(+info.start_pos, 9 * frame);
    expect_at(p, key_offset(data, picture_key, 7));
    EXPECT_EQ(unit_counters(p), (std::vector<uint64_t>{7, 7}));

    // Inside the P picture stored at 11: the same GOP.
    ASSERT_EQ(mxfDemuxSeek(&f.inst(), p.parser_number, int64_t(key_offset(data, picture_key, 10)) + 1), 0);
    expect_at(p, key_offset(data, picture_key, 7));
    // Exactly on the key of the B picture stored at 2, whose offset of -2 leads to the first
    // picture of the file.
    ASSERT_EQ(mxfDemuxSeek(&f.inst(), p.parser_number, int64_t(key_offset(data, picture_key, 2))), 0);
    expect_at(p, key_offset(data, picture_key, 0));
    EXPECT_TRUE(f.fx.messages.errors.empty()) << f.fx.messages.all();
}

// A file whose streams are read apart, as in OP-Atom clips: a picture file
// package in body 1 and a shorter sound file package in body 2, ganged by
// one material package (OP1b).
bytes two_body_file(uint32_t picture_units, uint32_t sound_units) {
    // The lengths are separate so that the two bodies can differ in range. Neither body
    // interleaves the streams, so no single reader could deliver both in step.
    fb::file_layout layout;
    layout.operational_pattern = labels::op_1b;
    layout.essence_containers = {labels::mpeg_es_frame, labels::bwf_frame};
    fb::package material{true, {}, std::nullopt};
    material.tracks.push_back(fb::essence_track(fb::track_kind::picture, 1, 0, {{picture_units, 0, 1, 1}}));
    material.tracks.push_back(fb::essence_track(fb::track_kind::sound, 2, 0, {{sound_units, 0, 2, 1}}));
    fb::package pictures{false, {}, fb::picture(labels::mpeg_es_frame, 1)};
    pictures.tracks.push_back(
        fb::essence_track(fb::track_kind::picture, 1, fb::mpeg_picture_track_number, {{picture_units}}));
    fb::package sounds{false, {}, fb::sound(labels::bwf_frame, 1)};
    sounds.tracks.push_back(fb::essence_track(fb::track_kind::sound, 1, fb::wave_track_number, {{sound_units}}));
    layout.packages = {material, pictures, sounds};
    layout.containers = {{1, 1, 0}, {2, 2, 0}};
    return fb::build(layout);
}

TEST(SeekOpenedFile, ChildInTheOtherBodyAtTheSameUnit) {
    const bytes data = two_body_file(10, 6);
    opened_file f(data);
    ASSERT_EQ(f.inst().streams.size(), 2u);
    // Here the flag comes from opening the file, not from use_pattern. Without it no child would
    // be made and the rest of the test would have nothing to look at.
    ASSERT_TRUE(f.inst().op_needs_reposition);
    const int32_t picture = f.stream(0).is_video ? 0 : 1;
    const int32_t sound = 1 - picture;
    mxf_parser& p = f.parser_with({picture, sound});
    ASSERT_TRUE(p.children);
    mxf_parser& child = *p.children->items.at(0)->parser;
    const ul picture_key = fb::element_key(fb::mpeg_picture_track_number);
    const ul sound_key = fb::element_key(fb::wave_track_number);

    // The smaller of the two key offsets is returned, and the picture body comes first in the
    // file, so it is the picture's.
    mxfdmux_seek_info info = seek_record(MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_OFFSET, 4);
    ASSERT_EQ(mxfDemuxSetPositions(&f.inst(), p.parser_number, &info), 0) << f.fx.messages.all();
    expect_at(p, key_offset(data, picture_key, 4));
    expect_at(child, key_offset(data, sound_key, 4));
    EXPECT_EQ(unit_counters(child), std::vector<uint64_t>{4});
    EXPECT_EQ(+info.key_offset, int64_t(key_offset(data, picture_key, 4)));

    // Within the 10 picture units but past the 6 sound units, so the refusal has to come from the
    // child's stream.
    info = seek_record(MXFDMUX_SEEK_UNITS, 8);
    EXPECT_EQ(mxfDemuxSetPositions(&f.inst(), p.parser_number, &info), 2);
    // Only the last message is compared, because opening the file may have left others in the
    // list.
    EXPECT_EQ(f.fx.messages.infos.back(),
              "demux_mxf - Seek position 8 is out of the index range 6 for stream " + std::to_string(sound));
}

}  // namespace
}  // namespace mxf::test
