// The folder scan takes only OP-Atom files of the clip's material package:
// an OP1a file that carries the clip's material package and one of its file
// packages is passed over, wherever the folder lists it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "clip_fixture.h"

namespace mxf::test::clips {
namespace {

// The same bytes with every OP-Atom label made OP1a's.
bytes as_op1a(bytes file) {
    const ul atom = labels::op_atom, op1a = labels::op_1a;
    for (auto at = file.begin(); (at = std::search(at, file.end(), atom.begin(), atom.end())) != file.end();) {
        std::copy(op1a.begin(), op1a.end(), at);
        at += 16;
    }
    return file;
}

TEST(FolderScanDecoys, AnOp1aFileWithTheClipsPackagesIsPassedOver) {
    const clip_plan plan{7, 2, 6};
    // The decoys hold channel 0's file package, with fewer units; under
    // many names, so that the folder lists some of them after the real file.
    const clip_plan shorter{7, 2, 4};
    temp_dir dir;
    write_clip(plan, [&](uint32_t k) { return dir.path() / ("take_" + std::to_string(k) + ".mxf"); });
    const bytes decoy = as_op1a(clip_file(shorter, 1));
    for (char c = 'a'; c <= 'z'; ++c) write_bytes(dir.path() / (std::string(1, c) + "_decoy.mxf"), decoy);
    demux_host::host h(clip_settings());
    ASSERT_EQ(h.open((dir.path() / "take_0.mxf").string()), 0) << h.sent().all();
    expect_clip_streams(h, plan, all_files(2));
}

}  // namespace
}  // namespace mxf::test::clips
