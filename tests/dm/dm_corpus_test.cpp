// The DM exports over every corpus file the library opens: each track, each
// segment's arrays and each listed framework's value answer without failure.
// Skipped without the corpus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "library_fixture.h"

namespace mxf::test {
namespace {

TEST(dm_corpus, the_dm_exports_answer_for_every_file_that_opens) {
    if (!corpus::present()) GTEST_SKIP() << "no corpus at " << corpus::root();
    int opened = 0;
    for (const corpus::corpus_file& entry : corpus::files()) {
        if (entry.ours.open_result != 0) continue;
        SCOPED_TRACE(entry.name);
        library_fixture fx;
        const std::string path = (corpus::root() / entry.name).string();
        ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, path.c_str()), 0) << fx.messages.all();
        ++opened;
        mxfdmux_file_info info{};
        ASSERT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &info), 0);
        uint64_t ids = 0;
        for (uint32_t t = 0; t < info.dm_track_count; ++t) {
            mxfdmux_dm_track_info_tt track{};
            ASSERT_EQ(mxfDemuxGetDMTrackInfo(&fx.inst(), &track, t), 0) << fx.messages.all();
            for (uint32_t s = 0; s < track.segment_count; ++s) {
                for (uint32_t i = 0; i < track.segments[s].track_id_count; ++i) ids += track.segments[s].track_ids[i];
            }
        }
        (void)ids;
        ASSERT_EQ(mxfDemuxOpenDMParser(&fx.inst()), 0) << fx.messages.all();
        for (uint32_t f = 0; f < info.dm_framework_count; ++f) {
            mxfdmux_dm_framework_info_tt framework{};
            // A file of framework sets without DM segments lists none of them.
            if (mxfDemuxGetDMFrameworkInfo(&fx.inst(), &framework, nullptr, f) != 0) continue;
            std::vector<uint8_t> value(std::size_t(framework.length) + 1);
            EXPECT_EQ(mxfDemuxGetDMFrameworkData(&fx.inst(), framework.instance_uid, value.data(), framework.length), 0)
                << fx.messages.all();
        }
        EXPECT_EQ(mxfDemuxCloseDMParser(&fx.inst()), 0);
    }
    EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace mxf::test
