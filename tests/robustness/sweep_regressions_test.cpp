// What the robustness sweeps found, each as the smallest file that shows it,
// read through the public API as the sweeps read it.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mxf::test::robustness
