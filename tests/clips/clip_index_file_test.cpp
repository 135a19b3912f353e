// The index file of an OP-Atom clip opened as a whole: what an open writes
// is what the next open checks and reads, with the same stream numbering,
// whichever file of the clip is opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clip_fixture.h"

namespace mxf::test::clips {
namespace {

std::string two_digits(uint32_t c) { return (c < 10 ? "0" : "") + std::to_string(c); }

fs::path p2_name(const fs::path& root, uint32_t k) {
    if (k == 0) return root / "CONTENTS" / "VIDEO" / "CLIP01.MXF";
    return root / "CONTENTS" / "AUDIO" / ("CLIP01" + two_digits(k - 1) + ".MXF");
}

TEST(ClipIndexFile, AP2ClipOpenedTwiceWithMode1ThenWithMode2) {
    for (uint32_t opened : {0u, 2u}) {
        SCOPED_TRACE("file " + std::to_string(opened));
        temp_dir dir;
        const clip_plan plan{7, 2, 6};
        write_clip(plan, [&](uint32_t k) { return p2_name(dir.path(), k); });
        const fs::path main = p2_name(dir.path(), opened);
        const fs::path idx = main.string() + ".idx";
        int round = 0;
        for (uint8_t mode : {1, 1, 2}) {
            SCOPED_TRACE("index_mode " + std::to_string(mode) + ", open " + std::to_string(++round));
            mxfdmux_settings s = clip_settings();
            s.index_mode = mode;
            demux_host::host h(s);
            ASSERT_EQ(h.open(main.string()), 0) << h.sent().all();
            EXPECT_TRUE(fs::exists(idx));
            if (round == 1) h.sent() = {};  // the first open finds no index file yet
            if (round > 1) {
                // Neither a missing stream nor an index built again.
                EXPECT_TRUE(h.sent().errors.empty()) << h.sent().all();
                EXPECT_TRUE(h.sent().warnings.empty()) << h.sent().all();
                h.sent() = {};
            }
            expect_clip_streams(h, plan, all_files(2));
        }
    }
}

}  // namespace
}  // namespace mxf::test::clips
