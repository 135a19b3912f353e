// Stream indexes of the shared corpus, compared with ffprobe's packets and
// with what scanning the essence finds.
//
// For every file that opens, the index of each picture and sound stream is
// compared with ffprobe's packets of the matching stream (NAME.packets.csv;
// streams matched by kind and order as the stream comparison matches them):
// the number of entries, each entry's file offset against the packet's
// `pos` in file order, and for pictures the key frames (Key-Frame Offset 0
// and frame kind 1) against the packets flagged K. Offsets are compared only
// when the counts agree, key frames only when the offsets do.
//
// A copy of each file that has index table segments, with every top-level
// segment turned into a fill item of the same size (so that every offset
// stays), must give each stream the same index by scanning.
//
// ffprobe is a peer, not the truth. Differences that the MXF or the
// library's documented behaviour explains are rows of `known_differences`;
// faults of the library found here and not fixed yet are rows of
// `open_faults`. Any other difference fails, and so does a row that no file
// needs any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "mxf_writer.h"

namespace mxf::test {
namespace {

using namespace corpus;

// ---- Tables ----------------------------------------------------------------------------------------------------

enum class field {
    entries,          // index entries against ffprobe's packets of the stream
    offsets,          // entry offsets against packet positions, in file order
    key_frames,       // picture entries with Key-Frame Offset 0 and frame kind 1 against K packets
    scanned_entries,  // entries of the copy without index segments against the file's own
    scanned_offsets,
};

constexpr const char* field_names[] = {"entries", "offsets", "key frames", "scanned entries", "scanned offsets"};
static_assert(std::size(field_names) == size_t(field::scanned_offsets) + 1, "a name for every field");

const char* name_of(field f) { return field_names[size_t(f)]; }

enum class relation {
    differs,         // any other value
    fewer,           // ours is the smaller count
    more,            // ours is the larger count
    shifted,         // every offset of ours is theirs plus `shift`
    all_but_first,   // the first offsets agree, every later one differs
    all_key_frames,  // every one of our entries is a key frame, theirs among them
};

struct known_difference {
    const char* files;  // pattern over the manifest path, '*' for any run of characters
    field what;
    relation how;
    const char* reason;
    int64_t shift = 0;  // for relation::shifted
};

constexpr char stereoscopic[] =
    "stereoscopic JPEG 2000: every edit unit holds a left and a right picture element of the same track number "
    "(15 01 08 01); the index table has one entry per edit unit, at the left element, and ffprobe a packet per "
    "element";
constexpr char clip_sound_in_frames[] =
    "clip-wrapped wave PCM (essence container 0d 01 03 01 02 06 02 00, one element) on a track of EditRate "
    "48000/1: the library's units follow the sample cadence of the frame rate of the file's video-rate tracks "
    "(2002 samples at 24000/1001, 801 801 800 801 801 at 60000/1001), ffprobe cuts the clip into packets of "
    "1920 samples";
constexpr char opatom_one_element[] =
    "ffmpeg's OP-Atom writer labels the essence frame-wrapped but writes one element holding every unit; "
    "without the index table segment that spaces the units, scanning finds that one element";
constexpr char opatom_sound_in_samples[] =
    "ffmpeg's OP-Atom writer labels the PCM frame-wrapped (0d 01 03 01 02 06 01 00) but writes one element of "
    "every sample, and its index table segment counts samples (IndexEditRate 48000/1, EditUnitByteCount 2, "
    "track EditRate 48000/1): the library's units follow the sample cadence of the file's timecode rate "
    "(1602 1601 1602 1601 1602 samples at 30000/1001, 60 units), ffprobe cuts the element into packets of 1920 "
    "samples (51)";

constexpr known_difference known_differences[] = {
    // Against ffprobe.
    {"real/mxf-reader/3D.mxf", field::entries, relation::fewer, stereoscopic},
    {"real/mxf-reader/HFR_3D.mxf", field::entries, relation::fewer, stereoscopic},
    {"real/libdcp/dcp_test2__video.mxf", field::entries, relation::fewer, stereoscopic},
    {"real/regxmllib/indirect.mxf", field::entries, relation::fewer,
     "clip-wrapped VC-3 (essence code 36): the file's only segment is a variable-size one of IndexDuration 1 "
     "(2 entries) for a track of 750 units, so the open scans the essence, which gives the clip-wrapped element "
     "one unit, at the first byte of its value; ffprobe takes the segment's 2 entries"},
    {"real/regmxflib/AUDIO_*.mxf", field::entries, relation::fewer, clip_sound_in_frames},
    {"real/photon/TearsOfSteel_4k_Test_Master_Audio_002.mxf", field::entries, relation::fewer, clip_sound_in_frames},
    {"real/photon/AUDIO_*.mxf", field::entries, relation::differs, clip_sound_in_frames},
    {"real/photon/MERIDIAN_Netflix_Photon_161006_ENG-51_00.mxf", field::entries, relation::more, clip_sound_in_frames},
    {"gen/opatom_s16_1ch_audio_2997.mxf", field::entries, relation::more, opatom_sound_in_samples},
    {"gen/op1a_mpeg2lg_576p25_s16_2x2ch.mxf", field::offsets, relation::shifted,
     "ffmpeg's delta entry array places the second sound element 7680 bytes into slice 1 (the value length of the "
     "first one); it lies 8192 bytes in, after the first's key and length (20 bytes) and a fill item of 492 bytes. "
     "The library follows the index table",
     -512},

    // Scanning the copy without index table segments, against the file's own index.
    {"real/mxf-reader/3D.mxf", field::scanned_entries, relation::more,
     "stereoscopic JPEG 2000: scanning appends every element of the track, left and right, where the index "
     "table has one entry per edit unit"},
    {"real/mxf-reader/HFR_3D.mxf", field::scanned_entries, relation::more,
     "stereoscopic JPEG 2000: scanning appends every element of the track, left and right"},
    {"real/libdcp/dcp_test2__video.mxf", field::scanned_entries, relation::more,
     "stereoscopic JPEG 2000: scanning appends every element of the track, left and right"},
    {"real/photon/TearsOfSteel_4k_Test_Master_Audio_002.mxf", field::scanned_entries, relation::fewer,
     "clip-wrapped PCM found by scanning is cut into units of the constant unit size (2002 samples of 6 bytes), "
     "as many as the clip length holds whole: the last 1198 samples are no unit, where the clip mode of the "
     "indexed file counts the partial last unit"},
    {"real/photon/AUDIO_b285d8f3-0294-4207-8ea8-4f0b72314213.mxf", field::scanned_entries, relation::fewer,
     "clip-wrapped PCM at a cadence of 801 801 800 801 801 samples has no constant unit size: scanning leaves the "
     "clip one unit, where the clip mode of the indexed file follows the cadence"},
    {"real/photon/MERIDIAN_Netflix_Photon_161006_ENG-51_00.mxf", field::scanned_entries, relation::fewer,
     "clip-wrapped PCM at a cadence of 801 801 800 801 801 samples has no constant unit size: scanning leaves the "
     "clip one unit"},
    {"gen/opatom_*.mxf", field::scanned_entries, relation::fewer, opatom_one_element},
    {"gen/op1a_mpeg2lg_576p25_s16_2x2ch.mxf", field::scanned_offsets, relation::shifted,
     "scanning finds the second sound element where it is, 512 bytes after the place the file's delta entry "
     "array gives it (7680 instead of 8192 into slice 1)",
     512},
};

// Faults of the library these comparisons found; each row goes when its
// fault is fixed (the test then reports it as no longer seen). None is
// open at present.
constexpr std::array<known_difference, 0> open_faults{};

// Both tables, walked alike.
struct rows {
    const known_difference* first;
    size_t count;
    const known_difference* begin() const { return first; }
    const known_difference* end() const { return first + count; }
};
constexpr rows tables[] = {{known_differences, std::size(known_differences)}, {open_faults.data(), open_faults.size()}};

// ---- What ffprobe read ---------------------------------------------------------------------------------------

// ---- Comparing -------------------------------------------------------------------------------------------------

bool is_key_frame(const index_unit& u) { return u.key_frame_offset == 0 && u.frame_kind == 1; }

// Both sides of one comparison, for the relations to test.
struct sides {
    int64_t ours = 0, theirs = 0;         // counts
    std::vector<int64_t> offset_changes;  // ours minus theirs, entry by entry, when counts agree
    bool all_ours_key = false, theirs_within_ours = false;
};

bool explains(const known_difference& row, const sides& s) {
    switch (row.how) {
    case relation::differs:
        return true;
    case relation::fewer:
        return s.ours < s.theirs;
    case relation::more:
        return s.ours > s.theirs;
    case relation::shifted:
        for (int64_t change : s.offset_changes) {
            if (change != row.shift) return false;
        }
        return !s.offset_changes.empty();
    case relation::all_but_first:
        for (size_t i = 0; i < s.offset_changes.size(); ++i) {
            if ((s.offset_changes[i] == 0) != (i == 0)) return false;
        }
        return s.offset_changes.size() > 1;
    case relation::all_key_frames:
        return s.all_ours_key && s.theirs_within_ours;
    }
    return false;
}

using usage = std::map<const known_difference*, int>;

const known_difference* row_for(const std::string& file, field what) {
    for (const rows& table : tables) {
        for (const known_difference& row : table) {
            if (row.what == what && matches(row.files, file.c_str())) return &row;
        }
    }
    return nullptr;
}

void report(const std::string& file, field what, const sides& s, const std::string& detail, usage& used) {
    const known_difference* row = row_for(file, what);
    if (!row) {
        ADD_FAILURE() << name_of(what) << ": " << detail;
        return;
    }
    EXPECT_TRUE(explains(*row, s)) << name_of(what) << ": " << detail
                                   << " does not fit the known difference: " << row->reason;
    used[row]++;
}

// Positions to compare our entries with: ffprobe's packets, or the index of the file itself.
struct reference {
    const char* name;  // in messages
    std::vector<int64_t> offsets;
    std::vector<bool> keys;  // empty when key frames are not compared
};

void compare_index(const std::string& file, const std::vector<index_unit>& ours, const reference& theirs, field entries,
                   field offsets, usage& used) {
    // Completion sorts an index by offset: file order, each unit once.
    for (size_t i = 1; i < ours.size(); ++i) {
        if (ours[i].offset <= ours[i - 1].offset) {
            ADD_FAILURE() << "entry " << i << " at " << ours[i].offset << " does not follow entry " << i - 1 << " at "
                          << ours[i - 1].offset;
            break;
        }
    }
    sides s;
    s.ours = int64_t(ours.size());
    s.theirs = int64_t(theirs.offsets.size());
    if (s.ours != s.theirs) {
        report(file, entries, s, "ours " + std::to_string(s.ours) + ", " + theirs.name + " " + std::to_string(s.theirs),
               used);
        return;
    }
    std::string first;
    int differing = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const int64_t change = int64_t(ours[i].offset) - theirs.offsets[i];
        s.offset_changes.push_back(change);
        if (change == 0) continue;
        if (differing++ == 0) {
            first = "entry " + std::to_string(i) + ": ours " + std::to_string(ours[i].offset) + ", " + theirs.name +
                    " " + std::to_string(theirs.offsets[i]);
        }
    }
    if (differing != 0) {
        report(file, offsets, s,
               first + " (" + std::to_string(differing) + " of " + std::to_string(s.ours) + " differ)", used);
        return;
    }
    if (theirs.keys.empty()) return;

    s.all_ours_key = true;
    s.theirs_within_ours = true;
    std::string keys_first;
    int key_differences = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const bool key = is_key_frame(ours[i]);
        s.all_ours_key = s.all_ours_key && key;
        if (theirs.keys[i] && !key) s.theirs_within_ours = false;
        if (key == theirs.keys[i]) continue;
        if (key_differences++ == 0) {
            keys_first = "entry " + std::to_string(i) + " at " + std::to_string(ours[i].offset) + ": ours " +
                         (key ? "key" : "not key") + ", ffprobe " + (theirs.keys[i] ? "K" : "not K");
        }
    }
    if (key_differences != 0) {
        report(file, field::key_frames, s,
               keys_first + " (" + std::to_string(key_differences) + " of " + std::to_string(s.ours) + " differ)",
               used);
    }
}

reference from_packets(const std::vector<packet>& packets, bool with_keys) {
    reference r{"ffprobe", {}, {}};
    for (const packet& p : packets) {
        r.offsets.push_back(p.pos);
        if (with_keys) r.keys.push_back(p.key);
    }
    return r;
}

reference from_index(const std::vector<index_unit>& index) {
    reference r{"indexed", {}, {}};
    for (const index_unit& u : index) r.offsets.push_back(int64_t(u.offset));
    return r;
}

void expect_rows_used(const usage& used, std::initializer_list<field> fields) {
    for (const rows& table : tables) {
        for (const known_difference& row : table) {
            bool ours = false;
            for (field f : fields) ours = ours || row.what == f;
            if (ours && used.count(&row) == 0) {
                ADD_FAILURE() << "the known difference (" << row.files << ", " << name_of(row.what)
                              << ") is no longer seen";
            }
        }
    }
}

class CorpusIndex : public ::testing::Test {
protected:
    void SetUp() override {
        if (!present()) GTEST_SKIP() << "no corpus at " << root();
    }
};

// ---- Against ffprobe -------------------------------------------------------------------------------------------

TEST_F(CorpusIndex, StreamIndexesMatchFfprobePackets) {
    usage used;
    int compared = 0;
    for (const corpus_file& f : files()) {
        if (f.ours.open_result != 0 || !f.theirs.opened) continue;
        SCOPED_TRACE(f.name);
        const auto packets = read_packets(base_of(root() / f.name) + ".packets.csv");
        const std::vector<packet> none;
        auto packets_of = [&](int32_t stream) -> const std::vector<packet>& {
            const auto found = packets.find(stream);
            return found == packets.end() ? none : found->second;
        };
        for (size_t k = 0; k < f.ours.pictures.size() && k < f.theirs.pictures.size(); ++k) {
            SCOPED_TRACE("picture stream " + std::to_string(k));
            const reference theirs = from_packets(packets_of(f.theirs.pictures[k].stream), true);
            compare_index(f.name, f.ours.pictures[k].index, theirs, field::entries, field::offsets, used);
            ++compared;
        }
        for (size_t k = 0; k < f.ours.sounds.size() && k < f.theirs.sounds.size(); ++k) {
            SCOPED_TRACE("sound stream " + std::to_string(k));
            const reference theirs = from_packets(packets_of(f.theirs.sounds[k].stream), false);
            compare_index(f.name, f.ours.sounds[k].index, theirs, field::entries, field::offsets, used);
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
    RecordProperty("streams_compared", compared);
    expect_rows_used(used, {field::entries, field::offsets, field::key_frames});
}

// ---- Scanning without index table segments -------------------------------------------------------------------

// Copies above this size are not made, to keep the test quick.
constexpr uintmax_t max_copy_size = 50u << 20;

constexpr uint8_t klv_key_prefix[] = {0x06, 0x0e, 0x2b, 0x34};

// The file with each top-level index table segment's key replaced by a fill
// key; empty when the file has no segment. The walk ends at the first bytes
// that are not a KLV triplet.
bytes without_index_segments(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool replaced = false;
    size_t at = 0;
    while (at + 17 <= content.size() &&
           std::equal(std::begin(klv_key_prefix), std::end(klv_key_prefix), content.begin() + std::ptrdiff_t(at))) {
        // BER length (SMPTE ST 336): short form below 0x80, else a count of length bytes.
        const uint8_t first = content[at + 16];
        size_t length_size = 1;
        uint64_t length = first;
        if (first >= 0x80) {
            const size_t count = first & 0x7f;
            if (count == 0 || count > 8 || at + 17 + count > content.size()) break;
            length = 0;
            for (size_t i = 0; i < count; ++i) length = length << 8 | content[at + 17 + i];
            length_size += count;
        }
        const size_t value = at + 16 + length_size;
        if (length > content.size() - value) break;
        if (std::equal(keys::index_segment.begin(), keys::index_segment.end(), content.begin() + std::ptrdiff_t(at))) {
            std::copy(keys::fill_v2.begin(), keys::fill_v2.end(), content.begin() + std::ptrdiff_t(at));
            replaced = true;
        }
        at = value + size_t(length);
    }
    return replaced ? content : bytes{};
}

TEST_F(CorpusIndex, ScanningWithoutIndexSegmentsFindsTheSameUnits) {
    usage used;
    int copies = 0;
    for (const corpus_file& f : files()) {
        if (f.ours.open_result != 0) continue;
        const fs::path file = root() / f.name;
        std::error_code error;
        if (fs::file_size(file, error) > max_copy_size || error) continue;
        const bytes copy = without_index_segments(file);
        if (copy.empty()) continue;
        SCOPED_TRACE(f.name + " without its index table segments");
        temp_file scanned_file;
        scanned_file.write(copy);
        const our_view scanned = open_with_library(scanned_file.path());
        ++copies;
        EXPECT_TRUE(scanned.consistent);
        if (scanned.open_result != 0 || scanned.pictures.size() != f.ours.pictures.size() ||
            scanned.sounds.size() != f.ours.sounds.size()) {
            ADD_FAILURE() << "open " << scanned.open_result << " with " << scanned.pictures.size() << " picture and "
                          << scanned.sounds.size() << " sound streams; the file has " << f.ours.pictures.size()
                          << " and " << f.ours.sounds.size();
            continue;
        }
        for (size_t k = 0; k < scanned.pictures.size(); ++k) {
            SCOPED_TRACE("picture stream " + std::to_string(k));
            compare_index(f.name, scanned.pictures[k].index, from_index(f.ours.pictures[k].index),
                          field::scanned_entries, field::scanned_offsets, used);
        }
        for (size_t k = 0; k < scanned.sounds.size(); ++k) {
            SCOPED_TRACE("sound stream " + std::to_string(k));
            compare_index(f.name, scanned.sounds[k].index, from_index(f.ours.sounds[k].index), field::scanned_entries,
                          field::scanned_offsets, used);
        }
    }
    EXPECT_GT(copies, 0);
    RecordProperty("copies_scanned", copies);
    expect_rows_used(used, {field::scanned_entries, field::scanned_offsets});
}

}  // namespace
}  // namespace mxf::test
