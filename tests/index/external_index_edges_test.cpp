// Edges of reading external index files: the version's bytes above the
// major and minor numbers are not part of them, and a recorder's chunked
// index is followed from its 128th unit of every stream on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "demux/engine_fixture.h"
#include "streams/stream_record.h"
#include "support/index_file_writer.h"

namespace mxf::test {
namespace {

namespace ix = index_file;

TEST(ExternalIndexEdges, OnlyTheLowTwoBytesOfTheVersionCount) {
    temp_dir dir;
    const auto path = dir.file("v.idx");
    struct version_case {
        uint32_t version;
        int32_t compatible;
    };
    const version_case cases[] = {{0x0102, 0}, {0x0109, 0}, {0xffff0102u, 0}, {0x00010103, 0},
                                  {0x0101, 1}, {0x0201, 1}, {0xffff0101u, 1}, {0x00010202, 1}};
    for (const version_case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        bytes out;
        ix::header h;
        h.version = c.version;
        h.entry_count = 1;
        ix::put_header(out, h);
        out.resize(out.size() + ix::entry_size, 0);
        ix::write(path, out);
        library_fixture fx;
        EXPECT_EQ(mxfDemuxIsIndexVersionCompatible(&fx.inst(), path.string().c_str()), c.compatible)
            << fx.messages.all();
    }
}

// A growing file whose recorder has written fewer than 128 units of a
// stream to its chunked index is not opened yet; at 128 it is.
TEST(ExternalIndexEdges, AChunkedIndexIsFollowedFromItsHundredAndTwentyEighthUnit) {
    temp_dir dir;
    const auto mxf = dir.file("clip.mxf"), idx = dir.file("clip.mxf.idx");
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, 200);
    ix::write(mxf, fb::build(layout));
    const std::vector<std::vector<index_entry>> truth = built_indexes(mxf);
    ASSERT_EQ(truth.size(), 2u);
    mxfdmux_settings settings{};
    settings.index_mode = 2;
    settings.growing_files = 1;
    for (std::size_t units : {127u, 128u}) {
        SCOPED_TRACE(std::to_string(units) + " units");
        bytes chunk;
        ix::put_chunk_header(chunk);
        ix::put_block(chunk, 0, ix::entries_of(truth[0], 0, 200), ix::chunked);
        ix::put_block(chunk, 1, ix::entries_of(truth[1], 0, units), ix::chunked);
        ix::write(idx, chunk);
        library_fixture fx(settings);
        const int32_t r = mxfDemuxOpen(&fx.inst(), nullptr, mxf.string().c_str());
        if (units < 128) {
            EXPECT_EQ(r, 2) << fx.messages.all();
            ASSERT_FALSE(fx.messages.warnings.empty());
            EXPECT_EQ(fx.messages.warnings.front(), "An external index does not contain a data for stream 1");
        } else {
            EXPECT_EQ(r, 0) << fx.messages.all();
            EXPECT_EQ(fx.inst().streams[1]->index.entries.size(), units);
        }
    }
}

}  // namespace
}  // namespace mxf::test
