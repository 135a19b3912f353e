// Parser sleep: a sleeping parser holds no open file and no buffered bytes,
// refuses pushes and seeks, and after waking goes on exactly where it
// stood, in the middle of a unit, of a clip, and with child parsers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/memory.h"
#include "demux/parser.h"
#include "engine_fixture.h"
#include "live_recording.h"

namespace mxf::test {
namespace {

using strings = std::vector<std::string>;

constexpr uint32_t sound_unit_size = 1920 * 2;  // a 25 Hz unit of 48 kHz mono 16-bit sound

// A clip-wrapped sound file: one element holds `units` units of constant size.
bytes clip_wrapped_file(uint32_t units) {
    index_table_segment segment;
    segment.delta_entries = {{0, 0, 0}};
    segment.edit_unit_byte_count = sound_unit_size;
    segment.index_duration = units;
    fb::descriptor d = fb::sound(labels::bwf_clip, 1);
    d.channel_count = 1;
    d.quantization_bits = 16;
    bytes clip(std::size_t(units) * sound_unit_size);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = uint8_t(i * 13 + (i >> 9));
    fb::file_layout layout = one_track_layout(fb::track_kind::sound, fb::wave_clip_track_number, d,
                                              elements_of(fb::wave_clip_track_number, {clip}), segment);
    fb::set_clip_durations(layout, units);
    return fb::build(layout);
}

// OP-Atom with a picture and a sound stream in one body: the second stream
// attached gets a child parser.
bytes op_atom_file(int64_t units) {
    fb::file_layout layout =
        fb::op_atom(fb::multiple({fb::picture(labels::mpeg_es_frame, 1), fb::sound(labels::bwf_frame, 2)}));
    fb::set_clip_durations(layout, units);
    layout.element_size = 700;
    return fb::build(layout);
}

struct sleep_case {
    const char* name;
    std::function<bytes()> file;
    std::vector<int32_t> streams;
    uint32_t chunk_limit;  // small: units go out in pieces, so sleeps fall inside units
    uint32_t buffer_size;  // small: sleeps fall with part of the file buffered
};

void PrintTo(const sleep_case& c, std::ostream* os) { *os << c.name; }

class SleepAndWake : public ::testing::TestWithParam<sleep_case> {};

struct run {
    std::vector<std::unique_ptr<recording_bufstream>> sinks;
    uint32_t parser = 0;
};

run attach_all(opened_file& f, const sleep_case& c) {
    run r;
    r.parser = f.new_parser(c.buffer_size);
    for (int32_t s : c.streams) {
        r.sinks.push_back(std::make_unique<recording_bufstream>(c.chunk_limit));
        f.attach(r.parser, s, *r.sinks.back());
    }
    return r;
}

// The parser and its children, each with its reader.
std::vector<mxf_parser*> group(mxf_parser& p) {
    std::vector<mxf_parser*> out{&p};
    if (p.children) {
        for (const auto& child : p.children->items) out.push_back(child->parser);
    }
    return out;
}

TEST_P(SleepAndWake, TheParserGoesOnWhereItStood) {
    const sleep_case& c = GetParam();
    opened_file f(c.file());
    ASSERT_EQ(f.open_result, 0) << f.messages().all();

    run awake = attach_all(f, c);
    const std::vector<int32_t> awake_results = f.push_to_end(awake.parser, 10000);
    ASSERT_EQ(awake_results.back(), 0);

    run sleepy = attach_all(f, c);
    mxf_parser& parser = f.parser(sleepy.parser);
    if (c.streams.size() > 1) {
        ASSERT_TRUE(parser.children && !parser.children->items.empty());
    }
    std::vector<int32_t> results;
    for (int i = 0; i < 10000; ++i) {
        results.push_back(mxfDemuxPush(&f.inst(), sleepy.parser));
        if (results.back() <= 0) break;
        // Twice asleep, once awake; on every other push the parser also
        // sleeps twice in a row, which changes nothing.
        ASSERT_EQ(mxfDemuxSleepParser(&f.inst(), sleepy.parser), 0);
        if (i % 2) {
            ASSERT_EQ(mxfDemuxSleepParser(&f.inst(), sleepy.parser), 0);
        }
        for (mxf_parser* p : group(parser)) {
            EXPECT_FALSE(p->reader.file_open);
            EXPECT_EQ(p->reader.buffer->data.get(), nullptr);
        }
        f.messages().clear();
        EXPECT_EQ(mxfDemuxPush(&f.inst(), sleepy.parser), -1);
        EXPECT_EQ(mxfDemuxSeek(&f.inst(), sleepy.parser, 0), 1);
        EXPECT_EQ(f.messages().errors, strings(2, "demux_mxf - Sleep mode is active"));
        f.messages().clear();
        ASSERT_EQ(mxfDemuxWakeParser(&f.inst(), sleepy.parser), 0) << f.messages().all();
        for (mxf_parser* p : group(parser)) {
            EXPECT_TRUE(p->reader.file_open);
            EXPECT_FALSE(p->sleeping);
        }
    }
    EXPECT_EQ(results, awake_results);
    ASSERT_EQ(sleepy.sinks.size(), awake.sinks.size());
    for (std::size_t s = 0; s < sleepy.sinks.size(); ++s) {
        SCOPED_TRACE("stream " + std::to_string(c.streams[s]));
        EXPECT_FALSE(awake.sinks[s]->units().empty());
        EXPECT_EQ(sleepy.sinks[s]->units(), awake.sinks[s]->units());
        ASSERT_EQ(sleepy.sinks[s]->pieces.size(), awake.sinks[s]->pieces.size());
        for (std::size_t k = 0; k < sleepy.sinks[s]->pieces.size(); ++k) {
            EXPECT_EQ(sleepy.sinks[s]->pieces[k].info.timestamp, awake.sinks[s]->pieces[k].info.timestamp) << k;
            EXPECT_EQ(sleepy.sinks[s]->pieces[k].info.value_offset, awake.sinks[s]->pieces[k].info.value_offset) << k;
        }
    }
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
}

const sleep_case sleep_cases[] = {
    {"frame_wrapped_inside_units", [] { return record_live({}).whole; }, {0}, 20, 64},
    {"clip_wrapped", [] { return clip_wrapped_file(5); }, {0}, 1000, 1500},
    {"with_a_child_parser", [] { return op_atom_file(4); }, {0, 1}, 300, 512},
};

INSTANTIATE_TEST_SUITE_P(Parsers, SleepAndWake, ::testing::ValuesIn(sleep_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SleepAndWake, ExportsCheckTheFileAndTheParser) {
    EXPECT_EQ(mxfDemuxSleepParser(nullptr, 1), 1);
    EXPECT_EQ(mxfDemuxWakeParser(nullptr, 1), 1);
    {
        library_fixture fx;
        EXPECT_EQ(mxfDemuxSleepParser(&fx.inst(), 1), 1);
        EXPECT_EQ(mxfDemuxWakeParser(&fx.inst(), 1), 1);
        EXPECT_EQ(fx.messages.errors,
                  (strings{"mxfDemuxSleepParser - A file is not open", "mxfDemuxWakeParser - A file is not open"}));
    }
    opened_file f(record_live({}).whole);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    EXPECT_EQ(mxfDemuxSleepParser(&f.inst(), 7), 1);
    EXPECT_EQ(mxfDemuxWakeParser(&f.inst(), 7), 1);
    EXPECT_EQ(f.messages().errors,
              (strings{"mxfDemuxSleepParser - Invalid parser number", "mxfDemuxWakeParser - Invalid parser number"}));
}

TEST(SleepAndWake, WakingAParserNeverAsleepChangesNothing) {
    opened_file f(record_live({}).whole);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(20);
    const uint32_t p = f.parser_for({{0, &sink}});
    ASSERT_GT(mxfDemuxPush(&f.inst(), p), 0);
    const file_reader& reader = f.parser(p).reader;
    const uint8_t* data = reader.buffer->data.get();
    const int descriptor = reader.descriptor;
    const int64_t position = reader.position, read_offset = reader.read_offset;
    EXPECT_EQ(mxfDemuxWakeParser(&f.inst(), p), 0);
    EXPECT_EQ(reader.buffer->data.get(), data);
    EXPECT_EQ(reader.descriptor, descriptor);
    EXPECT_EQ(reader.position, position);
    EXPECT_EQ(reader.read_offset, read_offset);
    EXPECT_TRUE(f.messages().all().empty()) << f.messages().all();
}

// A parser that sleeps while its file is gone cannot wake; once the same
// file is back under its name it can, and goes on. The file is moved away
// and back rather than removed and written again: a new file would be
// another file (see the replaced case), even where the file system happens
// to hand it the freed inode.
TEST(SleepAndWake, AFileThatCannotBeReopenedKeepsTheParserAsleep) {
    const bytes data = record_live({}).whole;
    opened_file f(data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(20);
    const uint32_t p = f.parser_for({{0, &sink}}, 64);
    ASSERT_GT(mxfDemuxPush(&f.inst(), p), 0);
    ASSERT_EQ(mxfDemuxSleepParser(&f.inst(), p), 0);
    std::filesystem::path away = f.file.path();
    away += ".away";
    std::filesystem::rename(f.file.path(), away);
    EXPECT_EQ(mxfDemuxWakeParser(&f.inst(), p), 1);
    ASSERT_EQ(f.messages().errors.size(), 1u);
    EXPECT_EQ(f.messages().errors[0].rfind("demux_mxf - Unable to open file ", 0), 0u) << f.messages().errors[0];
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
    std::filesystem::rename(away, f.file.path());
    EXPECT_EQ(mxfDemuxWakeParser(&f.inst(), p), 0) << f.messages().all();
    EXPECT_EQ(f.push_to_end(p).back(), 0);
    EXPECT_EQ(sink.units().size(), std::size_t(recording_shape{}.bodies * recording_shape{}.units_per_body));
}

// A wake that fails on any of its allocations, the parent's buffer or a
// child's, leaves the whole group asleep: no file open, no buffer held,
// every parser flagged asleep. A later wake goes on where the group stood.
TEST(SleepAndWake, AWakeThatFailsPartWayLeavesTheGroupAsleep) {
    const bytes data = op_atom_file(6);
    opened_file f(data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream pictures(300), sounds(300);
    const uint32_t p = f.parser_for({{0, &pictures}, {1, &sounds}}, 1024);
    ASSERT_GT(mxfDemuxPush(&f.inst(), p), 0);
    ASSERT_GT(mxfDemuxPush(&f.inst(), p), 0);
    mxf_parser& parent = f.parser(p);
    ASSERT_TRUE(parent.children && parent.children->items.size() == 1u);
    bool child_failed = false;
    for (unsigned long n = 1; n < 20; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        ASSERT_EQ(mxfDemuxSleepParser(&f.inst(), p), 0);
        f.messages().clear();
        mxf::testing::fail_allocation(n);
        const int32_t woke = mxfDemuxWakeParser(&f.inst(), p);
        mxf::testing::fail_allocation(0);
        if (woke == 0) break;
        EXPECT_EQ(woke, 1);
        for (mxf_parser* q : group(parent)) {
            EXPECT_TRUE(q->sleeping) << "parser " << q->parser_number;
            EXPECT_FALSE(q->reader.file_open) << "parser " << q->parser_number;
            EXPECT_FALSE(q->reader.buffer && q->reader.buffer->data) << "parser " << q->parser_number;
        }
        for (const std::string& e : f.messages().errors) {
            if (e.rfind("demux_mxf - wake_parser - child parser 0 ", 0) == 0) child_failed = true;
        }
        EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
        EXPECT_EQ(mxfDemuxWakeParser(&f.inst(), p), 0) << f.messages().all();
    }
    EXPECT_TRUE(child_failed) << "a child's buffer failed in one of the wakes";
    EXPECT_EQ(f.push_to_end(p).back(), 0) << f.messages().all();
    EXPECT_EQ(pictures.units().size(), 6u);
    EXPECT_EQ(sounds.units().size(), 6u);
}

}  // namespace
}  // namespace mxf::test
