// Index files that cannot be the media file's own (another file's, or one
// with changed bytes) are refused through the index_version_policy paths
// with their messages; the entries of a usable one keep the times and
// durations they were read with.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "demux/engine_fixture.h"
#include "streams/stream_record.h"
#include "support/index_file_writer.h"

namespace mxf::test {
namespace {

namespace fs = std::filesystem;
namespace ix = index_file;

bytes picture_and_sound(int64_t units) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, units);
    layout.element_size = 400;
    return fb::build(layout);
}

mxfdmux_settings settings_with(uint8_t index_mode, uint8_t policy = 0) {
    mxfdmux_settings s{};
    s.index_mode = index_mode;
    s.index_version_policy = policy;
    return s;
}

struct opened {
    opened(const fs::path& path, const mxfdmux_settings& settings) : fx(settings) {
        result = mxfDemuxOpen(&fx.inst(), nullptr, path.string().c_str());
    }
    library_fixture fx;
    int32_t result = -1;
};

using blocks = std::vector<std::vector<ix::entry>>;

blocks read_blocks(const bytes& file) {
    blocks out;
    std::size_t at = 0;
    while (at + ix::header_size <= file.size()) {
        uint64_t count = 0;
        for (int i = 7; i >= 0; --i) count = count << 8 | file[at + 28 + std::size_t(i)];
        at += ix::header_size;
        out.emplace_back();
        for (uint64_t k = 0; k < count; ++k, at += ix::entry_size) out.back().push_back(ix::entry_at(file.data() + at));
    }
    return out;
}

bytes write_blocks(const blocks& b) {
    bytes out;
    for (std::size_t s = 0; s < b.size(); ++s) ix::put_block(out, uint16_t(s), b[s]);
    return out;
}

class ExternalIndexChecks : public ::testing::Test {
protected:
    void SetUp() override {
        ix::write(mxf, picture_and_sound(20));
        opened o(mxf, settings_with(1));
        ASSERT_EQ(o.result, 0) << o.fx.messages.all();
        own = read_blocks(ix::read(idx));
        ASSERT_EQ(own.size(), 2u);
        ASSERT_EQ(own[0].size(), 20u);
    }
    temp_dir dir;
    fs::path mxf = dir.file("clip.mxf");
    fs::path idx = dir.file("clip.mxf.idx");
    blocks own;
};

constexpr char mismatch_prefix[] = "An external index file does not match the media file (";

TEST_F(ExternalIndexChecks, ForeignAndChangedFilesAreRefusedByThePolicy) {
    struct change_case {
        const char* name;
        std::function<void(blocks&)> change;
        const char* reason;
    };
    const change_case changes[] = {
        {"another file's index: more entries than the track has",
         [](blocks& b) {
             for (auto& s : b) s.push_back(s.back());
         },
         "an entry count beyond the track's duration"},
        {"an offset beyond the end of the file", [](blocks& b) { b[0][19].offset += 1 << 30; },
         "an offset beyond the end of the file"},
        {"offsets that decrease", [](blocks& b) { std::swap(b[1][3], b[1][4]); }, "offsets that decrease"},
        {"an offset inside an element", [](blocks& b) { b[0][10].offset += 7; },
         "an offset that is not an essence element"},
        {"a timestamp that goes back", [](blocks& b) { b[1][5].timestamp = b[1][4].timestamp; },
         "times that do not increase"},
        {"a negative duration", [](blocks& b) { b[1][2].duration = -5; }, "a negative time"},
        {"a Pos Table value that is not finite",
         [](blocks& b) {
             b[0][3].pos_table_denominator = 1;
             b[0][3].pos_table_value = std::numeric_limits<double>::quiet_NaN();
         },
         "a damaged Pos Table value"},
        {"a Pos Table value out of range",
         [](blocks& b) {
             b[0][3].pos_table_denominator = 1;
             b[0][3].pos_table_value = 1e300;
         },
         "a damaged Pos Table value"},
    };
    struct policy_case {
        uint8_t index_mode, policy;
        int32_t open_result;
        const char* ending;
        bool loaded_after;  // the open went on without the file
    };
    const policy_case policies[] = {
        {2, 0, 0, "index will not be used or updated", false},
        {2, 1, 1, "aborting", false},
        {1, 2, 0, "index will be automatically updated", false},
    };
    for (const change_case& c : changes) {
        for (const policy_case& p : policies) {
            SCOPED_TRACE(std::string(c.name) + ", policy " + std::to_string(p.policy));
            blocks b = own;
            c.change(b);
            ix::write(idx, write_blocks(b));
            opened o(mxf, settings_with(p.index_mode, p.policy));
            EXPECT_EQ(o.result, p.open_result) << o.fx.messages.all();
            ASSERT_FALSE(o.fx.messages.errors.empty());
            EXPECT_EQ(o.fx.messages.errors.front(), std::string(mismatch_prefix) + c.reason + "), " + p.ending);
            if (p.open_result == 0) {
                EXPECT_FALSE(o.fx.inst().index_loaded);
                // The indexes come from the MXF file: every unit where it lies.
                EXPECT_EQ(o.fx.inst().streams[0]->index.entries.size(), 20u);
            }
            if (p.index_mode == 1) {
                // Written anew: the file's own index again.
                const blocks rewritten = read_blocks(ix::read(idx));
                ASSERT_EQ(rewritten.size(), 2u);
                EXPECT_EQ(rewritten[0][10].offset, own[0][10].offset);
            }
        }
    }
}

// A file cut in the middle of its second block leaves a stream without
// entries: an open that then fails says so through error_message.
TEST_F(ExternalIndexChecks, ATruncatedFileFailsTheOpenWithAnError) {
    bytes file = ix::read(idx);
    file.resize(ix::header_size + own[0].size() * ix::entry_size + 10);
    ix::write(idx, file);
    opened o(mxf, settings_with(2));
    EXPECT_EQ(o.result, 1);
    ASSERT_FALSE(o.fx.messages.errors.empty()) << o.fx.messages.all();
}

// The times and durations an index file holds are the ones delivered.
TEST_F(ExternalIndexChecks, ReadTimesAndDurationsAreKept) {
    blocks b = own;
    for (auto& s : b) {
        for (ix::entry& e : s) {
            e.timestamp += 27000000;  // every unit a second later
            e.duration *= 2;
            e.timestamp += &e - s.data() > 0 ? (&e - s.data()) * (e.duration / 2) : 0;
        }
    }
    ix::write(idx, write_blocks(b));
    opened o(mxf, settings_with(2));
    ASSERT_EQ(o.result, 0) << o.fx.messages.all();
    EXPECT_TRUE(o.fx.inst().index_loaded);
    for (std::size_t s = 0; s < 2; ++s) {
        const std::vector<index_entry>& entries = o.fx.inst().streams[s]->index.entries;
        ASSERT_EQ(entries.size(), b[s].size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            EXPECT_EQ(entries[k].timestamp, b[s][k].timestamp) << s << " " << k;
            EXPECT_EQ(entries[k].duration, b[s][k].duration) << s << " " << k;
        }
    }
    // And pushing hands them downstream.
    recording_bufstream sink;
    mxfdmux_parser_settings ps{};
    const uint32_t parser = mxfDemuxNewParser(&o.fx.inst(), &ps);
    mxfdmux_stream_settings ss{1, &sink.bs};
    ASSERT_EQ(mxfDemuxAddStream(&o.fx.inst(), parser, &ss), 0);
    while (mxfDemuxPush(&o.fx.inst(), parser) > 0) {
    }
    ASSERT_EQ(sink.pieces.size(), 20u);
    EXPECT_EQ(sink.pieces[3].info.timestamp, b[1][3].timestamp);
    ASSERT_TRUE(sink.pieces[3].timing);
    EXPECT_EQ(sink.pieces[3].timing->end - sink.pieces[3].timing->start, b[1][3].duration);
}

// The writer never replaces a file of the open clip (an index file name
// that names the media file, under any name) nor an existing file that is
// not an index file; both are told, and the open goes on.
TEST_F(ExternalIndexChecks, TheWriterReplacesNeitherTheMediaFileNorOtherFiles) {
    const bytes media = ix::read(mxf);
    const fs::path other = dir.file("notes.txt");
    ix::write(other, bytes{'k', 'e', 'e', 'p'});
    const fs::path link = dir.file("link.mxf");
    fs::create_hard_link(mxf, link);
    struct target_case {
        fs::path name;
        const char* message;
    };
    const target_case targets[] = {
        {mxf, "The external index file is a file of the clip and is not written: "},
        {link, "The external index file is a file of the clip and is not written: "},
        {other, "An existing file that is not an external index file is not replaced: "},
    };
    for (const target_case& t : targets) {
        SCOPED_TRACE(t.name.string());
        const bytes before = ix::read(t.name);
        const std::string name = t.name.string();
        mxfdmux_settings s = settings_with(1);
        s.index_file_name = name.c_str();
        opened o(mxf, s);
        EXPECT_EQ(o.result, 0) << o.fx.messages.all();
        ASSERT_FALSE(o.fx.messages.errors.empty());
        EXPECT_EQ(o.fx.messages.errors.back(), t.message + name);
        EXPECT_EQ(ix::read(t.name), before);
        // Pushing to the end does not write it either.
        recording_bufstream sink;
        mxfdmux_parser_settings ps{};
        const uint32_t parser = mxfDemuxNewParser(&o.fx.inst(), &ps);
        mxfdmux_stream_settings ss{0, &sink.bs};
        ASSERT_EQ(mxfDemuxAddStream(&o.fx.inst(), parser, &ss), 0);
        while (mxfDemuxPush(&o.fx.inst(), parser) > 0) {
        }
        EXPECT_EQ(ix::read(t.name), before);
    }
    EXPECT_EQ(ix::read(mxf), media);
}

}  // namespace
}  // namespace mxf::test
