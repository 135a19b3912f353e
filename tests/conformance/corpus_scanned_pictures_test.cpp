// Long-GOP pictures of the shared corpus indexed by scanning.
//
// Every corpus file that opens and whose first picture stream has P or B
// pictures is read three ways: as it is, with its index table segments
// turned into fill items of the same size (every offset stays), and cut
// just before its footer partition (where ffmpeg's writer puts its index).
// The two copies have no index tables for the pictures, so the library
// scans them; they must give the file's own answers: each entry's Temporal
// Offset, Key-Frame Offset and Flags, every unit of every stream delivered
// with the same bytes, timestamp, duration and record flags, and seeks to
// the previous key frame starting at the same units.
//
// Writers differ in how they fill their tables; where a file's tables say
// something other than what its pictures say, the difference is a row of
// `known_differences` with its reason. A row that no file needs fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "demux_host.h"
#include "mxf_writer.h"

namespace mxf::test {
namespace {

using namespace corpus;
using namespace demux_host;
using bytes = std::vector<uint8_t>;

enum class field { temporal_offsets, key_frame_offsets, flags, timestamps, key_frame_seeks };
constexpr const char* field_names[] = {"Temporal Offsets", "Key-Frame Offsets", "Flags", "timestamps",
                                       "key-frame seeks"};

struct known_difference {
    const char* files;
    field what;
    const char* reason;
};

constexpr char gstreamer_tables[] =
    "GStreamer's writer counts Key-Frame Offsets forward (1, 2, ... after each I picture, where SMPTE ST 377-1 "
    "and ffmpeg count back to the key frame: -1, -2, ...), and gives I pictures 0x80 without the sequence header "
    "bit 0x40 and P pictures 0x20 without the picture type bits; the scanned entries follow ffmpeg's tables (the "
    "seeks land on the same units: the frame kinds agree)";
constexpr char ffmpeg_avc_order[] =
    "ffmpeg's writer gives the B pictures of AVC Temporal Offset 0 (stored order, which ffprobe then shows as "
    "presentation order); the scanned index orders the pictures by their picture order count";

const known_difference known_differences[] = {
    {"gen/gst_mpeg2*", field::key_frame_offsets, gstreamer_tables},
    {"gen/gst_mpeg2*", field::flags, gstreamer_tables},
    {"gen/op1a_h264high_720p25_s24_2ch.mxf", field::temporal_offsets, ffmpeg_avc_order},
    {"gen/op1a_h264high_720p25_s24_2ch.mxf", field::timestamps, ffmpeg_avc_order},
};

// Copies above this size are not made, to keep the test quick.
constexpr uintmax_t max_copy_size = 50u << 20;

bytes read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Calls `visit(key offset, value offset, length)` for each top-level KLV
// triplet up to the first bytes that are not one; stops when it returns false.
template <class Visit>
void walk_triplets(const bytes& content, Visit visit) {
    size_t at = 0;
    while (at + 17 <= content.size() && content[at] == 0x06 && content[at + 1] == 0x0e && content[at + 2] == 0x2b &&
           content[at + 3] == 0x34) {
        const uint8_t first = content[at + 16];
        size_t length_size = 1;
        uint64_t length = first;
        if (first >= 0x80) {
            const size_t count = first & 0x7f;
            if (count == 0 || count > 8 || at + 17 + count > content.size()) return;
            length = 0;
            for (size_t i = 0; i < count; ++i) length = length << 8 | content[at + 17 + i];
            length_size += count;
        }
        const size_t value = at + 16 + length_size;
        if (length > content.size() - value) return;
        if (!visit(at, value, length)) return;
        at = value + size_t(length);
    }
}

bool key_is(const bytes& content, size_t at, const ul& key, size_t compared = 16) {
    return std::equal(key.begin(), key.begin() + std::ptrdiff_t(compared), content.begin() + std::ptrdiff_t(at));
}

bytes with_segments_as_fill(bytes content) {
    bool replaced = false;
    walk_triplets(content, [&](size_t at, size_t, uint64_t) {
        if (key_is(content, at, keys::index_segment)) {
            std::copy(keys::fill_v2.begin(), keys::fill_v2.end(), content.begin() + std::ptrdiff_t(at));
            replaced = true;
        }
        return true;
    });
    return replaced ? content : bytes{};
}

// The bytes before the footer partition pack (its key up to the status byte).
bytes cut_before_footer(const bytes& content) {
    size_t footer = 0;
    walk_triplets(content, [&](size_t at, size_t, uint64_t) {
        if (key_is(content, at, keys::partition(partition_kind::footer), 14)) {
            footer = at;
            return false;
        }
        return true;
    });
    return footer ? bytes(content.begin(), content.begin() + std::ptrdiff_t(footer)) : bytes{};
}

struct entry {
    int8_t temporal_offset;
    int8_t key_frame_offset;
    uint8_t flags;
};

// What the comparison reads of one way of opening a file.
struct reading {
    int32_t open_result = -1;
    int32_t picture = -1;  // stream number of the first picture stream
    std::vector<entry> entries;
    std::vector<stream_log> logs;
    std::vector<int64_t> seek_starts;  // key offset of the first unit after each seek of `seek_units`
    std::string messages;
};

// Units the previous-key-frame seeks go to: the 15th unit (the one in the
// issue) and every 7th.
std::vector<int64_t> seek_units(size_t count) {
    std::vector<int64_t> units;
    for (size_t n = 14; n < count; n += 7) units.push_back(int64_t(n));
    return units;
}

reading read_file(const bytes* data, const fs::path& path) {
    reading r;
    host h;
    r.open_result = data ? h.open_bytes(data->data(), data->size()) : h.open(path.string());
    if (r.open_result != 0) return r;
    for (uint32_t i = 0; i < h.stream_count() && r.picture < 0; ++i) {
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(h.demux(), &format, int32_t(i)) != 0) continue;
        const uint32_t type = h.stream_type(int32_t(i));
        if (type == 0 || type >= 200) continue;
        r.picture = int32_t(i);
        for (uint32_t e = 0; e < format.index_entry_count; ++e) {
            const uint8_t* p = format.index_entries + size_t(e) * format.index_entry_size;
            r.entries.push_back({int8_t(p[0]), int8_t(p[1]), p[2]});
        }
    }
    options o;
    o.digests = true;
    if (!h.attach({}, o)) return r;
    h.run(1u << 20);
    r.logs = h.logs();
    if (r.picture >= 0 && h.attach({r.picture}, o)) {
        for (int64_t unit : seek_units(r.entries.size())) {
            mxfdmux_seek_info seek{};
            seek.start_pos = unit;
            seek.seek_flags = MXFDMUX_SEEK_UNITS;
            seek.previous_key_frame = 1;
            int64_t start = -1;
            if (h.set_positions(seek) == 0) {
                h.run(64, {r.picture, 1});
                const stream_log* log = h.log_of(r.picture);
                if (log && !log->units.empty()) start = int64_t(log->units.front().key_offset);
            }
            r.seek_starts.push_back(start);
        }
    }
    r.messages = h.sent().all();
    return r;
}

bool long_gop(const reading& r) {
    return std::any_of(r.entries.begin(), r.entries.end(), [](const entry& e) { return (e.flags & 0x30) != 0; });
}

class CorpusScannedPictures : public ::testing::Test {
protected:
    void SetUp() override {
        if (!present()) GTEST_SKIP() << "no corpus at " << root();
    }
};

TEST_F(CorpusScannedPictures, CopiesWithoutIndexTablesGiveTheIndexedAnswers) {
    std::set<size_t> used;
    int compared = 0;
    for (const corpus_file& f : files()) {
        if (f.ours.open_result != 0 || f.ours.pictures.empty()) continue;
        const fs::path file = root() / f.name;
        std::error_code error;
        if (fs::file_size(file, error) > max_copy_size || error) continue;
        const reading indexed = read_file(nullptr, file);
        if (indexed.open_result != 0 || !long_gop(indexed)) continue;
        const bytes content = read_all(file);
        const bytes filled = with_segments_as_fill(content);
        const bytes cut = cut_before_footer(content);
        for (const auto& [way, copy] : {std::pair<const char*, const bytes*>{"index segments as fill", &filled},
                                        std::pair<const char*, const bytes*>{"cut before the footer", &cut}}) {
            if (copy->empty()) continue;
            SCOPED_TRACE(f.name + ", " + way);
            const reading scanned = read_file(copy, {});
            ASSERT_EQ(scanned.open_result, 0) << scanned.messages;
            ++compared;
            // Which fields differ, each compared over the whole file.
            std::set<field> differs;
            ASSERT_EQ(scanned.picture, indexed.picture);
            ASSERT_EQ(scanned.entries.size(), indexed.entries.size());
            for (size_t k = 0; k < indexed.entries.size(); ++k) {
                const entry& a = indexed.entries[k];
                const entry& b = scanned.entries[k];
                if (a.temporal_offset != b.temporal_offset) differs.insert(field::temporal_offsets);
                if (a.key_frame_offset != b.key_frame_offset) differs.insert(field::key_frame_offsets);
                if (a.flags != b.flags) differs.insert(field::flags);
            }
            ASSERT_EQ(scanned.logs.size(), indexed.logs.size());
            for (size_t s = 0; s < indexed.logs.size(); ++s) {
                const auto& a = indexed.logs[s].units;
                const auto& b = scanned.logs[s].units;
                ASSERT_EQ(a.size(), b.size()) << "stream " << s;
                for (size_t u = 0; u < a.size(); ++u) {
                    // Bytes and record flags never depend on the index tables.
                    EXPECT_EQ(b[u].md5, a[u].md5) << "stream " << s << " unit " << u;
                    EXPECT_EQ(b[u].key_offset, a[u].key_offset) << "stream " << s << " unit " << u;
                    EXPECT_EQ(b[u].flags, a[u].flags) << "stream " << s << " unit " << u;
                    if (b[u].timestamp != a[u].timestamp || b[u].duration != a[u].duration)
                        differs.insert(field::timestamps);
                }
            }
            if (scanned.seek_starts != indexed.seek_starts) differs.insert(field::key_frame_seeks);
            for (field d : differs) {
                bool known = false;
                for (size_t row = 0; row < std::size(known_differences); ++row) {
                    if (known_differences[row].what == d && matches(known_differences[row].files, f.name.c_str())) {
                        used.insert(row);
                        known = true;
                    }
                }
                EXPECT_TRUE(known) << field_names[size_t(d)] << " differ from the indexed file's";
            }
        }
    }
    EXPECT_GT(compared, 0);
    RecordProperty("copies_compared", compared);
    for (size_t row = 0; row < std::size(known_differences); ++row) {
        EXPECT_TRUE(used.count(row)) << "no file needs the row for " << known_differences[row].files << " ("
                                     << field_names[size_t(known_differences[row].what)] << ")";
    }
}

}  // namespace
}  // namespace mxf::test
