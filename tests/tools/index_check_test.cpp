// The tool's external index commands: `index --index-mode 1` writes the
// index file, `--index-mode 2` reads it, `index-check` describes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tools/mxfdemux/commands.h"
#include "streams/mxf_file_builder.h"
#include "support/index_file_writer.h"
#include "support/mxf_writer.h"

namespace {

namespace fb = mxf::test::file_builder;
namespace ix = mxf::test::index_file;

// Runs a command line and returns what it printed on stdout; `status` gets its exit status.
std::string run(std::vector<std::string> words, int& status) {
    // Holds pointers into words, which therefore must not change before the command has finished.
    std::vector<const char*> argv{"mxfdemux"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    mxfdemux::command_line line;
    std::string error;
    if (!mxfdemux::parse_command_line(int(argv.size()), argv.data(), line, error)) {
        ADD_FAILURE() << error;
        // Parsing is done before the capture starts, so this early return leaves no capture open,
        // and -1 matches none of the statuses the tests expect.
        status = -1;
        return {};
    }
    testing::internal::CaptureStdout();
    if (line.command == "index-check") {
        status = mxfdemux::run_index_check(line);
    } else {
        // Anything that is not index-check is run as index, so this helper serves just these two
        // commands.
        status = mxfdemux::run_index(line);
    }
    return testing::internal::GetCapturedStdout();
}

TEST(IndexCheckCommand, WritesReadsAndDescribesTheIndexFile) {
    mxf::test::temp_dir dir;
    const auto mxf = dir.file("clip.mxf");
    // Written under a fixed name in a folder of its own, so the index file made next to it has a
    // predictable path.
    ix::write(mxf, fb::build(fb::op1a_picture_and_sound()));
    int status = -1;
    // Kept as the reference for the run in mode 2, which has to print exactly the same table.
    const std::string built = run({"--index-mode", "1", "index", "--csv", mxf.string()}, status);
    ASSERT_EQ(status, 0);
    // The default name adds .idx to the full file name and keeps the .mxf.
    const auto idx = dir.file("clip.mxf.idx");
    ASSERT_TRUE(std::filesystem::exists(idx));
    EXPECT_EQ(run({"--index-mode", "2", "index", "--csv", mxf.string()}, status), built);
    EXPECT_EQ(status, 0);

    // Block 1 starts where block 0 ends: a 56-byte header and 100 entries of 48 bytes make 4856.
    EXPECT_EQ(run({"index-check", idx.string()}, status),
              "compatible: yes (mxfDemuxIsIndexVersionCompatible 0)\n"
              "block 0 at 0: magic ok, version 0x0102, 100 entries, kind flags 0x20, stream 0\n"
              "block 1 at 4856: magic ok, version 0x0102, 100 entries, kind flags 0x20, stream 1\n");
    EXPECT_EQ(status, 0);

    // --index-file names it.
    const auto named = dir.file("named.idx");
    run({"--index-mode", "1", "--index-file", named.string(), "index", mxf.string()}, status);
    EXPECT_EQ(status, 0);
    // Equal content shows that the chosen name has no influence on what is written.
    EXPECT_EQ(ix::read(named), ix::read(idx));
}

// The first file joins three blocks of different kinds; the second has a wrong magic. Together
// they show which findings change the exit status: missing entries leave it at 0, an incompatible
// header makes it 1.
TEST(IndexCheckCommand, ChunkedAndDamagedFiles) {
    mxf::test::temp_dir dir;
    const auto idx = dir.file("chunked.idx");
    ix::bytes content;
    ix::put_chunk_header(content);
    // Follows the 56-byte chunk header, so it starts at 56. With its own header and two entries it
    // takes 56 + 2 * 48 = 152 bytes, which puts the next block at 208.
    ix::put_block(content, 1, std::vector<ix::entry>(2), ix::chunked);
    ix::header cut;
    // A header that announces 1000 entries with none behind it, which brings out the extra line
    // about the entries the file holds. Its differing version shows that each block's own number
    // is printed.
    cut.entry_count = 1000;
    cut.version = 0x0101;
    ix::put_header(content, cut);
    ix::write(idx, content);
    int status = -1;
    EXPECT_EQ(run({"index-check", idx.string()}, status),
              "compatible: yes (mxfDemuxIsIndexVersionCompatible 0)\n"
              "block 0 at 0: magic ok, version 0x0102, chunk header, kind flags 0x10, stream 0\n"
              "block 1 at 56: magic ok, version 0x0102, 2 entries, kind flags 0x10, stream 1\n"
              "block 2 at 208: magic ok, version 0x0101, 1000 entries, kind flags 0x20, stream 0\n"
              "block 2: the file holds only 0 of its entries\n");
    EXPECT_EQ(status, 0);

    ix::bytes wrong;
    ix::header h;
    h.magic = "NOT_AN_INDEX_HDR";
    h.entry_count = 5;
    ix::put_header(wrong, h);
    // Replaces the earlier content under the same path.
    ix::write(idx, wrong);
    // The header fields are still printed when the magic is wrong, but no line about missing
    // entries follows, although the file ends after the header.
    EXPECT_EQ(run({"index-check", idx.string()}, status),
              "compatible: no (mxfDemuxIsIndexVersionCompatible 1)\n"
              "block 0 at 0: magic wrong, version 0x0102, 5 entries, kind flags 0x20, stream 0\n");
    EXPECT_EQ(status, 1);
}

}  // namespace
