// What the robustness sweeps found, each as the smallest file that shows it,
// read through the public API as the sweeps read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "demux_host.h"
#include "robustness/klv_layout.h"
#include "streams/mxf_file_builder.h"

namespace mxf::test::robustness {
namespace {

namespace fb = file_builder;
namespace dh = demux_host;

mxfdmux_settings growing_file() {
    mxfdmux_settings settings{};
    settings.growing_files = 1;
    return settings;
}

// ---- A growing OP2a file cut inside its second content package ---------------------------

// OP2a gives the sound stream a child parser. Once the parser of the
// pictures met the end of the data, it kept every turn of a growing file
// (to scan on as the file grows) while the child still had a unit to give:
// each push returned 1, "call again", and never 0.
TEST(SweepRegressions, ChildParserOfAGrowingFileGetsItsTurnsAfterTheParserEnds) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.operational_pattern = labels::op_2a;
    layout.content_packages = 4;
    layout.element_size = 300;
    bytes file = fb::build(layout);
    const klv_layout triplets = walk(file);
    std::vector<std::size_t> pictures;
    for (const triplet& t : triplets.triplets) {
        if (t.kind == triplet_kind::essence && file[t.key + 12] == 0x15) pictures.push_back(t.key);
    }
    ASSERT_EQ(pictures.size(), 4u);
    file.resize(pictures[1] + 1);  // one byte of the second picture's key

    dh::host h(growing_file());
    ASSERT_EQ(h.open_bytes(file.data(), file.size()), 0) << h.sent().all();
    dh::options push;
    push.chunk_limit = 4096;
    ASSERT_TRUE(h.attach({}, push));
    ASSERT_EQ(h.parsers().size(), 1u);
    const dh::run_result r = h.run(200);
    EXPECT_FALSE(r.bound_reached) << "the push never reported the end";
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.last, 0);
    // The first content package, whole.
    for (const dh::stream_log& l : h.logs()) EXPECT_EQ(l.complete_units(), 1u) << "stream " << l.number;
    // Pushed again at the end of what the file holds now, it says so again.
    EXPECT_TRUE(h.run(10).ended);
}

// ---- ffmpeg's OP-Atom: every unit in one element --------------------------------------------

// An MPEG-2 sequence header and its extension (22 bytes, the decoder
// configuration), then a GOP header.
const bytes mpeg2_unit_start = hex_bytes(
    "00 00 01 b3 2d 02 40 33 ff ff e0 18 00 00 01 b5 14 8a 00 01 00 00 00 00 01 b8 00 08 00 40 00 00 01 00 00 0f "
    "ff f8");
constexpr uint16_t mpeg2_config_size = 22;

struct one_element_case {
    const char* name;
    // Variable unit sizes from the stream offsets, or a constant size.
    std::vector<uint64_t> stream_offsets;
    uint32_t edit_unit_byte_count;
    std::vector<uint64_t> unit_sizes;
};

void PrintTo(const one_element_case& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t element_size = 1000;

// One picture track whose units all lie in one frame-wrapped element, the
// index counting from the element's value; each unit starts with an MPEG-2
// sequence header.
bytes one_element_file(const one_element_case& c) {
    index_table_segment segment;
    segment.delta_entries = {{0, 0, 0}};
    std::vector<uint64_t> starts;
    if (c.edit_unit_byte_count) {
        segment.edit_unit_byte_count = c.edit_unit_byte_count;
        for (std::size_t k = 0; k < c.unit_sizes.size(); ++k) starts.push_back(k * c.edit_unit_byte_count);
    } else {
        segment.index_duration = int64_t(c.stream_offsets.size());
        for (uint64_t offset : c.stream_offsets) segment.index_entries.push_back({0, 0, 0x80, offset, {}, {}});
        starts = c.stream_offsets;
    }
    bytes element(element_size, 0x33);
    for (uint64_t start : starts)
        std::copy(mpeg2_unit_start.begin(), mpeg2_unit_start.end(), element.begin() + long(start));

    const int64_t units = int64_t(c.unit_sizes.size());
    fb::file_layout layout;
    layout.operational_pattern = labels::op_atom;
    layout.essence_containers = {labels::mpeg_es_frame};
    fb::package material{true, {}, std::nullopt};
    material.tracks.push_back(fb::essence_track(fb::track_kind::picture, 1, 0, {{units, 0, 1, 1}}));
    fb::package source{false, {}, fb::picture(labels::mpeg_es_frame, 1)};
    source.tracks.push_back(fb::essence_track(fb::track_kind::picture, 1, fb::mpeg_picture_track_number, {{units}}));
    layout.packages = {material, source};
    layout.containers = {{1, 1, 1}};
    layout.content_packages = 0;
    layout.essence.push_back({keys::index_segment, segment.value()});
    layout.essence.push_back({fb::element_key(fb::mpeg_picture_track_number), element});
    return fb::build(layout);
}

class UnitsInOneElement : public ::testing::TestWithParam<one_element_case> {};

// The push read the element as a clip only once it had met the element's
// key. A seek before the first push stood the reader inside the element's
// value, where no key is, and nothing was delivered; the probe at the end
// of the open seeks first, so the stream had no decoder configuration, and
// as a growing file the open gave 2 (not enough data) for a complete file.
TEST_P(UnitsInOneElement, AreReadBeforeTheFirstPush) {
    const one_element_case& c = GetParam();
    const bytes file = one_element_file(c);
    for (const mxfdmux_settings& settings : {mxfdmux_settings{}, growing_file()}) {
        SCOPED_TRACE(settings.growing_files ? "growing file" : "finished file");
        dh::host h(settings);
        ASSERT_EQ(h.open_bytes(file.data(), file.size()), 0) << h.sent().all();
        mxfdmux_stream_format_tt format{};
        ASSERT_EQ(mxfDemuxGetStreamFormat(h.demux(), &format, 0), 0);
        EXPECT_EQ(+format.decoder_config_length, mpeg2_config_size);

        for (dh::delivery mode : {dh::delivery::push, dh::delivery::pull}) {
            SCOPED_TRACE(mode == dh::delivery::push ? "push mode" : "pull mode");
            dh::options o;
            o.mode = mode;
            ASSERT_TRUE(h.attach({}, o));
            mxfdmux_seek_info seek{};
            seek.start_pos = 2;
            seek.seek_flags = MXFDMUX_SEEK_UNITS;
            ASSERT_EQ(h.set_positions(seek), 0) << h.sent().all();
            const dh::run_result r = h.run(100);
            EXPECT_TRUE(r.ended);
            std::vector<uint64_t> sizes;
            for (const dh::unit& u : h.logs().front().units) sizes.push_back(u.size);
            // From the third unit on; the first after the seek brings its
            // own sequence header, so nothing is inserted.
            EXPECT_EQ(sizes, std::vector<uint64_t>(c.unit_sizes.begin() + 2, c.unit_sizes.end()));
        }
    }
}

const one_element_case one_element_cases[] = {
    {"variable_size", {0, 150, 370, 520, 790}, 0, {150, 220, 150, 270, 210}},
    {"constant_size", {}, 200, {200, 200, 200, 200, 200}},
};

INSTANTIATE_TEST_SUITE_P(SweepRegressions, UnitsInOneElement, ::testing::ValuesIn(one_element_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mxf::test::robustness
