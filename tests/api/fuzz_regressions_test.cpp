// The open fuzzer's sequence of exported calls (api_sequence.h) and its
// demultiplexing sweep (demux_host.h) over inputs served through the
// caller's external I/O: valid files whose outcome is known, damaged ones
// that must be refused or read cleanly, and, as byte arrays with what each
// broke, the inputs the fuzzer found faults with, so that a sanitizer build
// replays them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api_sequence.h"
#include "demux_host.h"
#include "klv_triplets.h"
#include "library_fixture.h"
#include "streams/mxf_file_builder.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;

bytes first_bytes(bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

fb::file_layout op2a_picture_and_sound() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.operational_pattern = labels::op_2a;
    return layout;
}

struct expected {
    int32_t open_result;
    uint32_t streams;   // streams the file information reports
    uint32_t attached;  // streams that attach to one parser, each alone and all together
};

// The outcome is the same for a finished file and for one that may grow.
void expect_sequence(const bytes& input, const expected& e) {
    for (const mxfdmux_settings& settings : {mxfdmux_settings{}, api_sequence::growing_file_settings()}) {
        captured_messages messages;
        const vx_callbacks_t callbacks = capturing_callbacks(messages);
        const api_sequence::outcome out = api_sequence::run(input.data(), input.size(), &callbacks, settings);
        SCOPED_TRACE(messages.all());
        EXPECT_EQ(out.open_result, e.open_result);
        EXPECT_EQ(out.stream_count, e.streams);
        EXPECT_EQ(out.streams_attached, e.attached);
        EXPECT_EQ(out.streams_attached_together, e.attached);
    }
}

struct sequence_case {
    const char* name;
    std::function<bytes()> input;
    expected outcome;
};

const sequence_case cases[] = {
    {"picture_and_sound", [] { return fb::build(fb::op1a_picture_and_sound()); }, {0, 2, 2}},
    {"sound_only", [] { return fb::build(fb::op1a_sound_only()); }, {0, 1, 1}},
    {"op_atom", [] { return fb::build(fb::op_atom(fb::picture(labels::mpeg_es_frame, 1))); }, {0, 1, 1}},
    // OP2a lets each stream's essence lie apart: attached together, the
    // second stream goes to a child parser.
    {"op2a_child_parser", [] { return fb::build(op2a_picture_and_sound()); }, {0, 2, 2}},
    {"not_mxf", [] { return bytes(100000, 'x'); }, {1, 0, 0}},  // past the start check's limit
    // Files that do not hold enough data yet.
    {"empty", [] { return bytes{}; }, {2, 0, 0}},
    {"header_partition_cut", [] { return first_bytes(fb::build(fb::op1a_sound_only()), 60); }, {2, 0, 0}},
};

void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.name; }

class ApiSequence : public ::testing::TestWithParam<sequence_case> {};

TEST_P(ApiSequence, OpensDescribesAttachesAndCloses) { expect_sequence(GetParam().input(), GetParam().outcome); }

INSTANTIATE_TEST_SUITE_P(Inputs, ApiSequence, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The demultiplexing sweep ------------------------------------------------------------

namespace dh = demux_host;

// Places in the sweep's lists of seek results (demux_host.h).
constexpr std::size_t seek_beyond_end = 5;
constexpr std::size_t seek_without_kind = 9;
constexpr std::size_t seek_negative = 10;
constexpr std::size_t seeks_in_a_sweep = 12;

mxfdmux_settings converting_growing_settings() {
    mxfdmux_settings settings = api_sequence::growing_file_settings();
    settings.convert_units = 1;
    return settings;
}

// Every file that opens is pushed and pulled to its end, unit for unit the
// same, without a fault of the delivery protocol; the seeks the library must
// refuse are refused.
void expect_sweep(const bytes& input, int32_t open_result) {
    for (const mxfdmux_settings& settings : {mxfdmux_settings{}, converting_growing_settings()}) {
        const dh::sweep_outcome out = dh::sweep(input.data(), input.size(), settings);
        SCOPED_TRACE(out.sent.all());
        EXPECT_EQ(out.open_result, open_result);
        EXPECT_EQ(out.faults, 0u) << out.first_fault;
        EXPECT_FALSE(out.bound_reached);
        if (open_result != 0) continue;
        EXPECT_TRUE(out.push_ended);
        EXPECT_TRUE(out.pull_ended);
        EXPECT_GT(out.units_pushed, 0u);
        EXPECT_EQ(out.units_pulled, out.units_pushed);
        for (const std::vector<int32_t>* seeks : {&out.push_seeks, &out.pull_seeks}) {
            ASSERT_EQ(seeks->size(), seeks_in_a_sweep);
            EXPECT_EQ((*seeks)[0], 0);
            // With convert_units, sound positions are sample numbers: unit count + 10 lies inside.
            if (!settings.convert_units) {
                EXPECT_EQ((*seeks)[seek_beyond_end], 2);
            }
            EXPECT_EQ((*seeks)[seek_without_kind], 1);
            EXPECT_EQ((*seeks)[seek_negative], 1);
        }
        for (int32_t r : out.null_record_seeks) EXPECT_EQ(r, 1);
    }
}

class DemuxSweep : public ::testing::TestWithParam<sequence_case> {};

TEST_P(DemuxSweep, PushesPullsAndSeeksCleanly) { expect_sweep(GetParam().input(), GetParam().outcome.open_result); }

INSTANTIATE_TEST_SUITE_P(Inputs, DemuxSweep, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Damaged essence -------------------------------------------------------------------------

bool is_element(const bytes& file, const klv_at& t, uint32_t track_number) {
    const ul key = fb::element_key(track_number);
    return std::equal(key.begin(), key.end(), file.begin() + std::ptrdiff_t(t.key));
}

// Four content packages of a picture and a sound element of 300 bytes each:
// every unit comes in pieces at the sweep's chunk limit.
bytes large_units() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.element_size = 300;
    layout.content_packages = 4;
    return fb::build(layout);
}

// The file cut 100 bytes into the value of its last picture element.
bytes cut_inside_a_unit() {
    bytes file = large_units();
    std::size_t cut = 0;
    for (const klv_at& t : klv_triplets(file)) {
        if (is_element(file, t, fb::mpeg_picture_track_number)) cut = t.value + 100;
    }
    return first_bytes(file, cut);
}

// The last picture element claims 65535 bytes, more than the file holds
// after it; the length keeps its size, so nothing else moves.
bytes element_beyond_the_file() {
    bytes file = large_units();
    std::size_t field = 0;
    for (const klv_at& t : klv_triplets(file)) {
        if (is_element(file, t, fb::mpeg_picture_track_number)) field = t.length_field;
    }
    // 300 is written as 82 01 2c.
    file[field + 1] = 0xff;
    file[field + 2] = 0xff;
    return file;
}

bytes zero_sized_units() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.element_size = 0;
    return fb::build(layout);
}

// Three frame-wrapped sound units of 33 bytes of KLV each, indexed by a
// segment after the essence with these stream offsets.
bytes indexed_sound(std::vector<uint64_t> offsets) {
    fb::file_layout layout = fb::op1a_sound_only();
    layout.content_packages = 3;
    index_table_segment segment;
    segment.index_duration = int64_t(offsets.size());
    for (uint64_t offset : offsets) {
        index_table_segment::index_entry e;
        e.flags = 0x80;
        e.stream_offset = offset;
        segment.index_entries.push_back(e);
    }
    layout.containers.front().index_sid = 1;
    layout.essence.push_back({keys::index_segment, segment.value()});
    return fb::build(layout);
}

struct damaged_case {
    const char* name;
    std::function<bytes()> input;
    int32_t open_result;
    // Complete units of the push to the end: the last content package's
    // picture element is cut or overruns the file, so it and the sound
    // element after it are not whole.
    uint64_t units_pushed;
};

const damaged_case damaged_cases[] = {
    {"large_units", large_units, 0, 8},
    {"cut_inside_a_unit", cut_inside_a_unit, 0, 6},
    {"element_beyond_the_file", element_beyond_the_file, 0, 6},
    {"zero_sized_units", zero_sized_units, 0, 200},
    {"indexed_sound",
     [] {
         return indexed_sound({0, 33, 66});
     },
     0, 3},
    {"index_offset_beyond_the_file",
     [] {
         return indexed_sound({0, 33, uint64_t(1) << 40});
     },
     0, 3},
    {"index_offsets_not_increasing",
     [] {
         return indexed_sound({0, 66, 33});
     },
     0, 3},
};

void PrintTo(const damaged_case& c, std::ostream* os) { *os << c.name; }

class DamagedEssence : public ::testing::TestWithParam<damaged_case> {};

// Pushed, pulled and sought without a fault of the delivery protocol and
// without reading outside the input (the sanitizer build checks that); the
// push ends where the data does.
TEST_P(DamagedEssence, IsReadUpToWhereItEnds) {
    const bytes input = GetParam().input();
    const dh::sweep_outcome out = dh::sweep(input.data(), input.size());
    SCOPED_TRACE(out.sent.all());
    EXPECT_EQ(out.open_result, GetParam().open_result);
    EXPECT_EQ(out.faults, 0u) << out.first_fault;
    EXPECT_FALSE(out.bound_reached);
    EXPECT_TRUE(out.push_ended);
    EXPECT_TRUE(out.pull_ended);
    EXPECT_EQ(out.units_pushed, GetParam().units_pushed);
    EXPECT_EQ(out.units_pulled, out.units_pushed);
}

INSTANTIATE_TEST_SUITE_P(Inputs, DamagedEssence, ::testing::ValuesIn(damaged_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A bufstream that takes one byte fewer than offered stops the parser for good.
TEST(DamagedDelivery, ShortPutBytesStopsTheParser) {
    const bytes input = large_units();
    dh::host h;
    ASSERT_EQ(h.open_bytes(input.data(), input.size()), 0);
    dh::options o;
    o.chunk_limit = 64;
    o.short_put_at = 3;
    ASSERT_TRUE(h.attach({}, o));
    const dh::run_result r = h.run(1000);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.last, -1);
    ASSERT_FALSE(h.sent().errors.empty());
    EXPECT_EQ(h.sent().errors.back(), "demux_mxf - send_downstream: Unable to copy 64 bytes to stream bufstream");
    EXPECT_EQ(mxfDemuxPush(h.demux(), h.parsers().front()), -1);
}

// ---- Inputs the fuzzer found faults with ---------------------------------------------------

// A CDCI picture stream whose index table segment gives a constant edit unit
// byte count (201216) and whose source clip claims 3460453363681013760 edit
// units. Opened as a growing file, the constant-rate index builder had no
// file-size ceiling and appended entries up to its cap of 195 million (about
// 9 GB): out of memory. The index of a growing file now ends where its data
// ends, as a finished file's does.
constexpr std::string_view growing_constant_rate_clip =
    "06 0e 2b 34 02 05 01 01 0d 01 02 01 01 02 04 00 83 00 00 78 00 01 00 02 00 00 00 01 00 00 af b4 "
    "1d 00 c0 60 01 00 00 00 f5 f7 64 b9 74 55 00 00 00 00 79 44 00 00 00 00 00 00 3f 74 00 00 00 00 "
    "00 00 00 06 f8 64 b9 74 55 00 00 00 00 00 00 00 00 00 00 00 06 0e 2b 34 04 01 01 02 0d 01 02 01 "
    "10 00 00 00 00 00 00 02 00 00 00 10 06 0e 2b 34 04 01 01 03 0d 01 03 01 02 7f 01 00 06 0e 2b 34 "
    "04 01 01 07 0d 01 03 01 02 0c 01 00 06 0e 2b 34 02 05 01 01 0d 01 02 01 01 05 01 00 00 06 0e 2b "
    "34 02 53 01 01 0d 01 01 01 01 01 37 00 81 a0 3c 0a 00 10 ad ab 44 24 2f 25 4d c7 92 ff 00 02 00 "
    "00 00 01 44 01 00 20 06 0a 2b 34 01 01 01 05 01 01 0d 00 13 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 01 44 05 00 08 00 00 00 00 00 00 00 00 44 04 00 08 00 00 00 00 00 00 00 00 44 "
    "03 00 38 00 00 00 03 00 00 00 10 ad ab 44 24 2f 25 4d c7 92 ff 00 09 00 00 00 03 ad ab 44 24 2f "
    "25 4d c7 92 ff 00 09 00 00 00 04 ad ab 44 24 2f 25 4d c7 92 ff 00 09 00 00 00 05 47 01 00 10 ad "
    "ab 44 24 2f 25 4d c7 92 ff 00 0e 00 00 00 00 06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 28 00 83 "
    "00 01 00 3c 0a 00 10 ad ab 44 24 2f 25 4d c7 92 ff 00 0e 00 00 00 00 30 06 00 04 00 00 00 02 30 "
    "01 00 08 00 00 00 19 00 00 00 01 30 04 00 10 06 0e 2b 34 04 01 01 0a 0d 01 03 01 02 11 01 00 32 "
    "03 00 04 00 00 07 80 32 02 00 04 00 00 04 40 32 05 00 04 00 00 07 80 32 04 00 04 00 00 04 38 32 "
    "06 00 04 00 00 00 00 32 07 00 04 00 00 00 00 32 09 00 04 00 00 07 80 32 08 00 04 00 00 04 38 32 "
    "0a 00 04 00 00 00 00 32 0b 00 04 00 00 00 00 33 01 00 04 00 00 00 08 33 02 00 04 00 00 00 02 33 "
    "08 00 04 00 00 00 01 33 03 00 01 00 33 07 00 02 00 00 33 04 00 04 00 00 00 10 33 05 00 04 00 00 "
    "00 eb 33 06 00 04 00 00 00 e1 32 0c 00 01 00 32 0d 00 10 00 00 00 02 00 00 00 04 00 00 00 2a 00 "
    "00 00 00 32 0e 00 08 00 00 00 10 00 00 00 09 32 01 00 10 06 0e 2b 34 04 01 01 0a 04 01 02 02 71 "
    "13 00 00 06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 3b 00 50 3c 0a 00 10 ad ab 44 24 2f 25 4d c7 "
    "92 ff 00 09 00 00 00 05 48 01 00 04 00 00 00 03 48 04 00 04 16 01 03 00 4b 01 00 08 00 00 00 19 "
    "00 00 00 01 4b 02 00 08 00 00 00 00 00 00 00 00 48 03 00 10 ad ab 44 24 2f 25 4d c7 92 ff 00 06 "
    "00 00 00 05 06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 0f 00 50 3c 0a 00 10 ad ab 44 24 2f 25 4d "
    "c7 92 ff 00 06 00 00 00 05 02 01 00 10 06 0e 2b 34 04 01 01 01 01 03 02 02 02 00 00 00 02 02 00 "
    "08 00 00 00 00 00 00 00 32 10 01 00 18 00 00 00 01 00 00 00 10 ad ab 44 24 2f 25 4d c7 92 ff 00 "
    "03 00 00 00 05 06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 11 00 6c 3c 0a 00 10 ad ab 44 24 2f 25 "
    "4d c7 92 ff 00 03 00 00 00 05 02 01 00 10 06 0e 2b 34 04 01 01 01 01 03 02 02 02 00 00 00 02 02 "
    "00 08 30 06 00 00 00 03 30 00 06 0e 2b 34 34 02 43 01 01 0d 00 00 00 4d 01 02 01 83 00 00 23 83 "
    "00 20 06 0a 34 01 01 01 05 00 13 00 00 00 00 00 00 00 00 16 02 02 00 08 00 00 00 00 00 02 00 04 "
    "65 00 06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 23 00 48 3c 0a 00 10 ad ab 44 24 2f 25 4d c7 92 "
    "ff 00 10 00 00 00 00 27 01 00 20 06 0a 2b 34 01 01 01 05 01 01 0d 00 13 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 01 3f 07 00 04 00 00 00 01 3f 06 00 04 00 00 00 02 06 0e 2b 34 02 "
    "53 01 01 0d 01 02 01 01 10 01 00 83 00 00 73 3c 0a 00 10 ad ab 44 24 2f 25 00 10 00 0c 00 08 00 "
    "00 00 00 3f 0d 00 08 00 00 00 00 00 00 00 00 3f 05 00 04 00 03 12 00 3f 06 00 04 00 00 00 02 3f "
    "07 00 04 00 00 00 01 3f 08 00 01 00 3f 09 00 1a 00 03 00 3f 0d 00 08 00 00 00 00 00 00 00 00 3f "
    "05 00 04 00 03 12 00 3f 06 00 04 00 00 00 02 3f 07 00 04 00 00 00 01 3f 00 00 01 3f 06 00 04 00 "
    "00 02 06 0e 2b 34 02 05 01 01 0d 01 02 01 01 03 04 00 83 00 00 88 00 01 00 03 00 00 02 00 00 00 "
    "00 00 00 00 2b 0a 00 00 00 00 00 00 00 00 00 00 00 00 00 00 2c 2a 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 06 0e 2b 34 04 01 01 01 0d 00 "
    "00 03 00 00 00 10 06 0e 2b 34 04 01 01 02 0d 01 03 01 02 04 60 01 06 0e 2b 34 04 01 01 01 0d 01 "
    "03 01 02 06 03 00 06 0e 2b 34 04 01 01 03 0d 01 03 01 02 7f 01 00 06 0e 2b 34 00 00 00 01 06 0e "
    "2b 34 02 05 01 01 0d 01 02 01 01 04 04 00 83 00 00 88 00 01 00 03 00 00 02 00 00 00 00 00 00 00 "
    "2c 2a 00 00 00 00 00 00 2b 0a 00 00 00 00 00 00 2c 2a 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "06 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 06 0e 2b 34 04 01 00 00 48 02 06 0e 34 01 "
    "01 01 02 00 02 05 01 03 0d 01 34 02 43 01 01 0d 01 03 01 04 01 02 01 83 00 00 83 00 20 06 0a 2b "
    "34 01 01 01 05 01 01 0d 00 13 00 00 00 00 00 00 00 00 00 00 79 44 00 00 00 3c";

// Its header partition declares 16244 bytes of header metadata and the file
// ends after 1326: as a growing file it holds too little data yet. With the
// count patched to what the file holds, the growing open goes on to the index.
TEST(FuzzRegressions, GrowingFileWithHugeConstantRateClip) {
    bytes input = hex_bytes(growing_constant_rate_clip);
    const api_sequence::outcome growing =
        api_sequence::run(input.data(), input.size(), nullptr, api_sequence::growing_file_settings());
    EXPECT_EQ(growing.open_result, 2);

    constexpr std::size_t header_byte_count_at = 20 + 32;  // key, 4-byte BER length, 32 bytes of the pack
    const uint64_t held = input.size() - 140;               // after the 140-byte partition pack
    for (int i = 0; i < 8; ++i) input[header_byte_count_at + i] = uint8_t(held >> (56 - 8 * i));
    expect_sequence(input, {0, 1, 1});
}

// A parser whose only attachment failed (the fuzzer's input: a stream whose
// source clip names a body the file lacks) has no stream and no file. The
// push took the closed file for the end of its data and returned 0; a push
// on a parser with nothing attached fails with -1, without a message.
TEST(FuzzRegressions, PushOnAParserWithNothingAttachedFails) {
    const bytes input = fb::build(fb::op1a_picture_and_sound());
    dh::host h;
    ASSERT_EQ(h.open_bytes(input.data(), input.size()), 0);
    mxfdmux_parser_settings settings{};
    const uint32_t parser = mxfDemuxNewParser(h.demux(), &settings);
    ASSERT_NE(parser, 0u);
    h.sent().errors.clear();
    EXPECT_EQ(mxfDemuxPush(h.demux(), parser), -1);
    EXPECT_TRUE(h.sent().errors.empty()) << h.sent().all();
}

// Seeking a parser with child parsers (OP2a, each stream on its own) took
// the smallest key offset with std::min over the packed record's field, a
// reference to a misaligned int64 (undefined behaviour the sanitizer build
// stops at); the op2a_child_parser case of DemuxSweep replays it.

}  // namespace
}  // namespace mxf::test
