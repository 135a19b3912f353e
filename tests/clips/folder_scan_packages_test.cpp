// The folder scan names a file for the external reference of the file's
// first file package: channel files that also carry the tape source package
// their file package was taken from, after it, are each found for their own
// channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clip_fixture.h"

namespace mxf::test::clips {
namespace {

// File k of the clip with a second source package: the tape its essence
// came from, with a timecode track and a tape descriptor (a set this library
// does not read), which the file package's track references.
bytes with_tape_package(const clip_plan& plan, uint32_t k) {
    fb::file_layout layout = clip_file_layout(plan, k);
    fb::descriptor tape_descriptor;
    tape_descriptor.key = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 2e 00");
    fb::package tape{false, {}, tape_descriptor};
    fb::track timecode;
    timecode.kind = fb::track_kind::timecode;
    timecode.track_id = 1;
    tape.tracks.push_back(timecode);
    layout.packages.push_back(tape);
    layout.umid_numbers[2] = plan.material * 1000 + 900 + int(k);
    layout.packages[1].tracks.back().clips = {{plan.units, 0, 2, 1}};
    return fb::build(layout);
}

TEST(FolderScanPackages, EachFileGoesToItsFirstFilePackagesReference) {
    temp_dir dir;
    const clip_plan plan{7, 3, 6};
    for (uint32_t k = 0; k <= plan.channels; ++k) {
        const fs::path name = dir.path() / ("take_" + std::to_string(k) + ".mxf");
        write_bytes(name, k == 0 ? clip_file(plan, k) : with_tape_package(plan, k));
    }
    demux_host::host h(clip_settings());
    ASSERT_EQ(h.open((dir.path() / "take_0.mxf").string()), 0) << h.sent().all();
    // Each further file's tape package is a source package without a
    // descriptor this library reads: it gives no stream, and says so.
    EXPECT_EQ(h.sent().errors, std::vector<std::string>(plan.channels, "demux_mxf - Invalid descriptor\n"));
    h.sent().errors.clear();
    expect_clip_streams(h, plan, all_files(plan.channels));
}

}  // namespace
}  // namespace mxf::test::clips
