// Every corpus file that opens keeps its indexes through an external index
// file: written by an open with index_mode 1, read back by a fresh instance
// with index_mode 2, entry for entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "streams/stream_record.h"
#include "support/library_fixture.h"

namespace mxf::test::corpus {
namespace {

// Opens each manifest file in two separate library instances, the first writing an index file and
// the second loading it, and compares what each held in memory. Every open copies its stream
// entries and position table values into plain vectors, so the comparison runs after both
// instances are gone. The index file on disk is the only state passed between the two opens, so
// the write must come first and the old file must be deleted before it.
struct indexed {
    int32_t open_result = -1;
    bool loaded = false;
    std::vector<std::vector<index_entry>> entries;
    std::vector<std::vector<pos_table_entry>> pos_tables;
    captured_messages messages;
};

indexed open_indexed(const fs::path& file, uint8_t index_mode, const std::string& index_name) {
    mxfdmux_settings s{};
    s.index_mode = index_mode;
    s.index_file_name = index_name.c_str();
    library_fixture fx(s);
    indexed out;
    out.open_result = mxfDemuxOpen(&fx.inst(), nullptr, file.string().c_str());
    out.loaded = fx.inst().index_loaded;
    for (const stream_record* stream : fx.inst().streams) {
        out.entries.push_back(stream->index.entries);
        std::vector<pos_table_entry> pos;
        // One value is looked up per entry, which keeps pos_tables[s][i] parallel to
        // entries[s][i]; the test indexes both with the same i.
        for (std::size_t k = 0; k < stream->index.entries.size(); ++k) pos.push_back(pos_table_of(stream->index, k));
        out.pos_tables.push_back(pos);
    }
    out.messages = fx.messages;
    return out;
}

bool same_entry(const index_entry& a, const index_entry& b) {
    return a.temporal_offset == b.temporal_offset && a.key_frame_offset == b.key_frame_offset && a.flags == b.flags &&
           a.offset == b.offset && a.in_element_offset == b.in_element_offset && a.frame_kind == b.frame_kind &&
           a.timestamp == b.timestamp && a.duration == b.duration;
}

TEST(CorpusExternalIndex, WrittenIndexesReadBackTheSame) {
    if (!present()) GTEST_SKIP() << "no corpus at " << root();
    temp_dir dir;
    int round_trips = 0;
    for (const std::string& name : manifest_files()) {
        SCOPED_TRACE(name);
        const std::string index_name = dir.file("corpus.idx").string();
        // The same name serves every corpus file, so a leftover index would satisfy the existence
        // check below.
        fs::remove(index_name);
        const indexed written = open_indexed(root() / name, 1, index_name);
        if (written.open_result != 0) continue;
        bool any_empty = false, any_entries = false;
        // The conditional yields the flag itself as the assignment target. Streams with 0 and 25
        // entries set both flags; no streams leaves both false, and then no index file may exist.
        for (const auto& e : written.entries) (e.empty() ? any_empty : any_entries) = true;
        ASSERT_EQ(fs::exists(index_name), any_entries) << written.messages.all();
        if (!any_entries) continue;
        {
            library_fixture fx;
            EXPECT_EQ(mxfDemuxIsIndexVersionCompatible(&fx.inst(), index_name.c_str()), 0);
        }

        const indexed read = open_indexed(root() / name, 2, index_name);
        if (any_empty) {
            // A stream without an index has no block: the file is not enough.
            EXPECT_EQ(read.open_result, 1);
            EXPECT_FALSE(read.messages.warnings.empty());
            continue;
        }
        ASSERT_EQ(read.open_result, 0) << read.messages.all();
        EXPECT_TRUE(read.loaded);
        ASSERT_EQ(read.entries.size(), written.entries.size());
        for (std::size_t s = 0; s < written.entries.size(); ++s) {
            const auto& a = written.entries[s];
            const auto& b = read.entries[s];
            // Equal sizes must be established first, because the loop bounds come from a alone.
            ASSERT_EQ(a.size(), b.size()) << "stream " << s;
            std::size_t differing = 0, first = 0;
            for (std::size_t i = 0; i < a.size(); ++i) {
                const pos_table_entry& pa = written.pos_tables[s][i];
                const pos_table_entry& pb = read.pos_tables[s][i];
                // The double is compared bit for bit, so 0.0 and -0.0 count as different while
                // identical NaNs match.
                const bool same_pos = pa.numerator == pb.numerator && pa.denominator == pb.denominator &&
                                      std::memcmp(&pa.value, &pb.value, sizeof(double)) == 0;
                // The increment runs only on a mismatch: differences at entries 3 and 7 give
                // differing 2 and first 3.
                if ((!same_entry(a[i], b[i]) || !same_pos) && differing++ == 0) first = i;
            }
            // The message is evaluated only on failure, so a[first] is not touched for an empty
            // stream.
            EXPECT_EQ(differing, 0u) << "stream " << s << ", first at entry " << first << ": offset " << a[first].offset
                                     << "/" << b[first].offset << ", timestamp " << a[first].timestamp << "/"
                                     << b[first].timestamp << ", duration " << a[first].duration << "/"
                                     << b[first].duration;
        }
        ++round_trips;
    }
    // Fails if every file was skipped or stopped at the partial index case.
    EXPECT_GT(round_trips, 0);
}

}  // namespace
}  // namespace mxf::test::corpus
