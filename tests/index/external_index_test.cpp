// External index files: what an open with `index_mode` 1 writes is what a
// later open with `index_mode` 2 reads; damaged and foreign files give their
// messages and leave the indexes to the MXF file; the writer leaves nothing
// behind when it fails; a recorder's chunked file is followed as it grows.
#include "index/external_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demux/engine_fixture.h"
#include "demux/external_follow.h"
#include "demux/parser.h"
#include "demux/push.h"
#include "index/opened_indexes.h"
#include "streams/stream_record.h"
#include "support/index_file_writer.h"

namespace mxf::test {
namespace {

namespace fs = std::filesystem;
namespace ix = index_file;

// A picture and a sound track of `units` content packages.
bytes picture_and_sound(int64_t units = 100) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    for (auto& package : layout.packages) {
        for (auto& track : package.tracks) {
            // Each clip of each track gets the same duration, so the picture and the sound
            // describe the same number of content packages and a range of units taken from one
            // stream's index fits the other's.
            for (auto& clip : track.clips) clip.duration = units;
        }
    }
    return fb::build(layout);
}

// Fields not named here stay zero: no index file name, and growing files off. Tests that need
// either set it on the returned value. An `index_mode` of 0 gives an open that works from the MXF
// file alone, which the tests use to obtain reference entries.
mxfdmux_settings settings_with(uint8_t index_mode, uint8_t policy = 0) {
    mxfdmux_settings s{};
    s.index_mode = index_mode;
    s.index_version_policy = policy;
    return s;
}

// An instance with `path` opened through mxfDemuxOpen.
struct opened {
    // The settings go to the fixture before the open is called, because the open itself decides
    // whether to read or write the index file.
    explicit opened(const fs::path& path, const mxfdmux_settings& settings) : fx(settings) {
        result = mxfDemuxOpen(&fx.inst(), nullptr, path.string().c_str());
    }
    instance& inst() { return fx.inst(); }
    captured_messages& messages() { return fx.messages; }
    // `at` throws for a stream number out of range, so a wrong number ends the test with an
    // exception instead of reading past the vector.
    const std::vector<index_entry>& entries(std::size_t stream) { return inst().streams.at(stream)->index.entries; }

    library_fixture fx;
    // Starts at -1, a value none of the tests expects, so a result can't pass for one that the
    // open returned.
    int32_t result = -1;
};

// Compares field by field over what an entry itself holds. Pos Table rationals live outside the
// entry and are not covered; the test for them reads them separately.
bool same_entry(const index_entry& a, const index_entry& b) {
    return a.temporal_offset == b.temporal_offset && a.key_frame_offset == b.key_frame_offset && a.flags == b.flags &&
           a.offset == b.offset && a.in_element_offset == b.in_element_offset && a.frame_kind == b.frame_kind &&
           a.timestamp == b.timestamp && a.duration == b.duration;
}

void expect_same_entries(const std::vector<index_entry>& a, const std::vector<index_entry>& b) {
    // The size check must come first, since the loop indexes `b` by the size of `a`. A fatal
    // assertion leaves just this helper: the calling test goes on after it, with the failure
    // recorded.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(same_entry(a[i], b[i])) << "entry " << i << ": offset " << a[i].offset << " / " << b[i].offset
                                            << ", timestamp " << a[i].timestamp << " / " << b[i].timestamp;
    }
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted to make the list
    // comparable. Tests compare the complete list, which is how a temporary file left behind would
    // show up.
    std::sort(names.begin(), names.end());
    return names;
}

// Searching backwards from position 0 allows a match at the very start only, so a long text is not
// scanned when the prefix is absent.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

int32_t compatible(const fs::path& path, captured_messages* messages = nullptr) {
    library_fixture fx;
    const int32_t r = mxfDemuxIsIndexVersionCompatible(&fx.inst(), path.string().c_str());
    // The instance ends with this function, so its messages have to be copied out. They replace
    // whatever the caller's object held.
    if (messages) *messages = fx.messages;
    return r;
}

// ---- Round trip ---------------------------------------------------------------------------------------------------

class ExternalIndex : public ::testing::Test {
protected:
    void SetUp() override { ix::write(mxf, picture_and_sound()); }
    // The indexes the MXF file gives, written to the index file by an open with index_mode 1.
    std::vector<std::vector<index_entry>> write_index() {
        // Relies on there being no index file yet: with one present, `index_mode` 1 would load it
        // and leave it alone. The expectation on `index_loaded` below guards this. The checks are
        // EXPECT since a fatal assertion can't be used in a function that returns a value.
        opened o(mxf, settings_with(1));
        EXPECT_EQ(o.result, 0) << o.messages().all();
        EXPECT_FALSE(o.inst().index_loaded);
        std::vector<std::vector<index_entry>> all;
        // Copied, because the streams belong to the instance that is closed on return.
        for (const stream_record* s : o.inst().streams) all.push_back(s->index.entries);
        return all;
    }

    // Declared before the two paths on purpose: members are initialised in order of declaration,
    // and both paths are made from this folder.
    temp_dir dir;
    fs::path mxf = dir.file("clip.mxf");
    fs::path idx = dir.file("clip.mxf.idx");
};

TEST_F(ExternalIndex, WrittenIndexIsReadBackEntryForEntry) {
    const auto built = write_index();
    ASSERT_EQ(built.size(), 2u);
    // The complete list shows that the temporary file the writer works on was renamed and not left
    // beside the result.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mxf", "clip.mxf.idx"}));
    EXPECT_EQ(compatible(idx), 0);
    // One linear block per stream: header, then 48 bytes per entry.
    const bytes file = ix::read(idx);
    EXPECT_EQ(file.size(), 2 * ix::header_size + (built[0].size() + built[1].size()) * ix::entry_size);
    // The first entry starts right behind the first header with no padding, so entry k of the
    // first block lies at the header size plus k times 48 bytes.
    EXPECT_EQ(ix::entry_at(file.data() + ix::header_size).offset, uint64_t{built[0][0].offset});

    // An existing, usable file is read in both modes; the modes differ only when it is missing or
    // refused. Mode 1 then builds the index from the MXF file, while mode 2 usually fails the
    // open.
    for (uint8_t mode : {1, 2}) {
        SCOPED_TRACE(int(mode));
        opened o(mxf, settings_with(mode));
        ASSERT_EQ(o.result, 0) << o.messages().all();
        EXPECT_TRUE(o.inst().index_loaded);
        // Both request flags are cleared once the file is loaded, so nothing later reads it a
        // second time or writes over it.
        EXPECT_FALSE(o.inst().index_read);
        EXPECT_FALSE(o.inst().index_write);
        EXPECT_TRUE(o.messages().errors.empty()) << o.messages().all();
        for (std::size_t s = 0; s < built.size(); ++s) {
            expect_same_entries(o.entries(s), built[s]);
            EXPECT_TRUE(o.inst().streams[s]->index.externally_loaded);
        }
        // The caller sees the same compact index.
        EXPECT_EQ(opened_indexes(&o.inst())[0].units.size(), built[0].size());
    }
}

// Pos Table rationals travel beside the entries: an index file's are read
// as they stand (a rational of denominator 0 too) and written back as read.
TEST_F(ExternalIndex, PosTableRationalsAreReadAndWrittenAsTheyStand) {
    const auto built = write_index();
    std::vector<ix::entry> picture = ix::entries_of(built[0]);
    ASSERT_GE(picture.size(), 4u);
    picture[0].pos_table_numerator = 1;
    picture[0].pos_table_denominator = 4;
    picture[0].pos_table_value = 0.25;
    picture[2].pos_table_numerator = -1;
    picture[2].pos_table_denominator = 8;
    picture[2].pos_table_value = -0.125;
    picture[3].pos_table_numerator = 3;  // no denominator: no value either
    bytes file;
    ix::put_block(file, 0, picture);
    ix::put_block(file, 1, ix::entries_of(built[1]));
    ix::write(idx, file);

    opened o(mxf, settings_with(2));
    ASSERT_EQ(o.result, 0) << o.messages().all();
    ASSERT_TRUE(o.inst().index_loaded);
    const stream_index& index = o.inst().streams[0]->index;
    ASSERT_EQ(index.entries.size(), picture.size());
    EXPECT_EQ(index.has_pos_table, 1);
    for (std::size_t k = 0; k < picture.size(); ++k) {
        SCOPED_TRACE(k);
        const pos_table_entry pos = pos_table_of(index, k);
        EXPECT_EQ(pos.numerator, picture[k].pos_table_numerator);
        EXPECT_EQ(pos.denominator, picture[k].pos_table_denominator);
        EXPECT_EQ(pos.value, picture[k].pos_table_value);
    }
    EXPECT_EQ(o.inst().streams[1]->index.has_pos_table, 0);
    EXPECT_TRUE(o.inst().streams[1]->index.pos_table.empty());

    // Written again from the loaded index, the rationals stand where they were read.
    const fs::path again = dir.file("again.idx");
    const std::string again_name = again.string();
    o.inst().settings.index_file_name = again_name.c_str();
    o.inst().index_write = true;
    file_reader reader{};
    ASSERT_EQ(write_external_index(o.inst(), reader), 0) << o.messages().all();
    const bytes written = ix::read(again);
    ASSERT_GE(written.size(), ix::header_size + picture.size() * ix::entry_size);
    for (std::size_t k = 0; k < picture.size(); ++k) {
        SCOPED_TRACE(k);
        const ix::entry e = ix::entry_at(written.data() + ix::header_size + k * ix::entry_size);
        EXPECT_EQ(e.pos_table_numerator, picture[k].pos_table_numerator);
        EXPECT_EQ(e.pos_table_denominator, picture[k].pos_table_denominator);
        EXPECT_EQ(e.pos_table_value, picture[k].pos_table_value);
        EXPECT_EQ(e.offset, picture[k].offset);
    }
}

// The check at open clears the read and write flags for the file it read;
// an instance that opens file after file reads each one's index file.
TEST_F(ExternalIndex, EachFileAnInstanceOpensReadsItsOwnIndexFile) {
    const auto built = write_index();
    const fs::path second = dir.file("second.mxf");
    ix::write(second, picture_and_sound(40));
    // One instance serves all four opens, which is the point here: flags cleared by the first open
    // must be set again from the settings for the next one.
    library_fixture fx(settings_with(1));
    for (int round = 0; round < 2; ++round) {
        for (const fs::path& path : {mxf, second}) {
            SCOPED_TRACE(path.string() + " round " + std::to_string(round));
            ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, path.string().c_str()), 0) << fx.messages.all();
            // The second file's index is written in the first round and
            // read in the second; the first file's is read in both.
            EXPECT_EQ(fx.inst().index_loaded, path == mxf || round == 1);
            // The close ends the use of one file but not of the instance, whose settings stay in
            // force for the next round.
            mxfDemuxClose(&fx.inst());
        }
    }
    // The suffix is added to the full file name and does not replace its extension: "second.mxf"
    // gives "second.mxf.idx".
    EXPECT_TRUE(fs::exists(dir.file("second.mxf.idx")));
}

TEST_F(ExternalIndex, IndexFileNameSettingAndWideNames) {
    const fs::path named = dir.file("elsewhere.idx");
    const std::string name = named.string();
    mxfdmux_settings s = settings_with(1);
    // `name` is declared outside the inner scopes because `s` keeps its pointer and is used again
    // at the end of the test.
    s.index_file_name = name.c_str();
    {
        library_fixture fx(s);
        const std::wstring wide = mxf.wstring();
        ASSERT_EQ(mxfDemuxOpenW(&fx.inst(), nullptr, wide.c_str()), 0) << fx.messages.all();
    }
    EXPECT_TRUE(fs::exists(named));
    // The name setting replaces the derived name: nothing may be written beside the MXF file as
    // well.
    EXPECT_FALSE(fs::exists(idx));
    // Without the setting, a wide name gets ".idx" too.
    {
        library_fixture fx(settings_with(1));
        const std::wstring wide = mxf.wstring();
        ASSERT_EQ(mxfDemuxOpenW(&fx.inst(), nullptr, wide.c_str()), 0) << fx.messages.all();
    }
    EXPECT_TRUE(fs::exists(idx));
    // `s` still names the file written first. An open in mode 2 fails when its index file is
    // missing, so this also shows that the named file was looked for where it was written.
    s.index_mode = 2;
    opened o(mxf, s);
    EXPECT_EQ(o.result, 0) << o.messages().all();
    EXPECT_TRUE(o.inst().index_loaded);
}

// A KLV walk that reaches the end of the data writes the index again only
// when entries came since the last write: here the open wrote them all.
TEST_F(ExternalIndex, WalkThatEndsWithoutNewEntriesWritesNothing) {
    library_fixture fx(settings_with(1));
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, mxf.string().c_str()), 0) << fx.messages.all();
    const bytes first = ix::read(idx);
    ASSERT_FALSE(first.empty());
    fs::remove(idx);

    recording_bufstream sink;
    mxfdmux_parser_settings ps{};
    const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
    mxfdmux_stream_settings ss{0, &sink.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &ss), 0);
    int32_t r = 1;
    for (int i = 0; i < 1000 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
    EXPECT_EQ(r, 0) << fx.messages.all();
    // The walk added no entry to what the open wrote: nothing is written.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mxf"}));
}

// ---- Damaged and foreign index files -------------------------------------------------------------------------------

struct damaged_case {
    const char* name;
    // A function and not ready bytes, because the damage is applied around entries that are known
    // only once the MXF file has been indexed.
    std::function<bytes(const std::vector<std::vector<index_entry>>&)> content;
    uint8_t index_mode;
    uint8_t policy;
    // 0 is a usable open, even when the index file was refused and the MXF file's own index is
    // used; 1 is a failed one.
    int32_t open_result;
    const char* error;    // the first error, or null for none
    const char* warning;  // the first warning, or null for none
    bool index_loaded;
    bool rewritten;  // the open wrote the index file again
};

bytes two_blocks(const std::vector<std::vector<index_entry>>& built, ix::header first) {
    bytes out;
    first.entry_count = built[0].size();
    ix::put_header(out, first);
    for (const ix::entry& e : ix::entries_of(built[0])) ix::put_entry(out, e);
    ix::put_block(out, 1, ix::entries_of(built[1]));
    return out;
}

ix::header with_version(uint32_t v) {
    ix::header h;
    // The high byte is the major version and the low byte the minor one: 0x0101 is 257 and 0x0201
    // is 513, the numbers found in the messages. The supported 258 is 0x0102, and 0x0103 has the
    // same major version and is still read.
    h.version = v;
    return h;
}
ix::header with_kind(uint32_t k) {
    ix::header h;
    // Leaves the version at its default, so a refusal comes from the kind alone. The message is
    // nevertheless the one about versions and then reads 258 on both sides.
    h.kind = k;
    return h;
}

constexpr const char* version_257_ignored =
    "An external header has an incorrect version, the current version of demux_mxf supports only version 258 but "
    "the external index file has version 257, index will not be used or updated";
// One message covers two faults, a magic that does not match and an entry count of 0.
constexpr const char* empty_or_wrong = "An external header is empty or has an incorrect header";

TEST_F(ExternalIndex, DamagedFilesGiveTheirMessagesAndResults) {
    const auto built = write_index();
    ASSERT_EQ(built.size(), 2u);
    const damaged_case cases[] = {
        {"wrong magic",
         [](const auto& b) {
             ix::header h;
             h.magic = "VXIDX_INDX_HDRIX";
             return two_blocks(b, h);
         },
         2, 0, 1, empty_or_wrong, nullptr, false, false},
        // A file that does not begin with the magic may be anything: it is
        // not replaced.
        {"wrong magic, index built but not written over the file",
         [](const auto& b) {
             ix::header h;
             h.magic = "XXIDX_INDX_HDRID";
             return two_blocks(b, h);
         },
         1, 0, 0, empty_or_wrong, nullptr, false, false},
        {"wrong magic in a later block, index rebuilt",
         [](const auto& b) {
             bytes out = two_blocks(b, ix::header{});
             out[ix::header_size + b[0].size() * ix::entry_size] = 'X';
             return out;
         },
         1, 0, 0, empty_or_wrong, nullptr, false, true},
        {"entry count 0",
         [](const auto&) {
             bytes out;
             ix::put_block(out, 0, {});
             return out;
         },
         2, 0, 1, empty_or_wrong, nullptr, false, false},
        {"version 0x0101, policy 0", [](const auto& b) { return two_blocks(b, with_version(0x0101)); }, 1, 0, 0,
         version_257_ignored, nullptr, false, false},
        {"version 0x0101, policy 1", [](const auto& b) { return two_blocks(b, with_version(0x0101)); }, 1, 1, 1,
         "An external header has an incorrect version, the current version of demux_mxf supports only version 258 "
         "but the external index file has version 257, aborting",
         nullptr, false, false},
        {"version 0x0201, policy 7", [](const auto& b) { return two_blocks(b, with_version(0x0201)); }, 2, 7, 0,
         "An external header has an incorrect version, the current version of demux_mxf supports only version 258 "
         "but the external index file has version 513, index will be automatically updated",
         nullptr, false, true},
        {"later minor version 0x0103 is read", [](const auto& b) { return two_blocks(b, with_version(0x0103)); }, 2, 0,
         0, nullptr, nullptr, true, false},
        {"kind flags 0", [](const auto& b) { return two_blocks(b, with_kind(0)); }, 2, 0, 0,
         "An external header has an incorrect version, the current version of demux_mxf supports only version 258 "
         "but the external index file has version 258, index will not be used or updated",
         nullptr, false, false},
        {"kind flags 0x30", [](const auto& b) { return two_blocks(b, with_kind(0x30)); }, 2, 0, 0,
         "An external header has an incorrect version, the current version of demux_mxf supports only version 258 "
         "but the external index file has version 258, index will not be used or updated",
         nullptr, false, false},
        {"entry count 2^63",
         [](const auto& b) {
             bytes out;
             ix::header h;
             h.entry_count = uint64_t(1) << 63;
             ix::put_header(out, h);
             for (const ix::entry& e : ix::entries_of(b[0])) ix::put_entry(out, e);
             return out;
         },
         2, 0, 1, "An external index does not contain a data for stream 0",
         "An external index does not contain a data for stream 0", false, false},
        {"entry count all bits but one, no entries",
         [](const auto&) {
             bytes out;
             ix::header h;
             h.entry_count = ~uint64_t(0) - 1;
             ix::put_header(out, h);
             return out;
         },
         2, 0, 1, "An external index is empty", nullptr, false, false},
        {"a stream the file lacks",
         [](const auto& b) {
             bytes out;
             ix::put_block(out, 0, ix::entries_of(b[0]));
             ix::put_block(out, 7, ix::entries_of(b[1]));
             return out;
         },
         2, 0, 1, "An external index does not contain a data for a requested stream", nullptr, false, false},
        {"only some of the streams",
         [](const auto& b) {
             bytes out;
             ix::put_block(out, 0, ix::entries_of(b[0]));
             return out;
         },
         2, 0, 1, "An external index does not contain a data for stream 1",
         "An external index does not contain a data for stream 1", false, false},
        {"only some of the streams, index rebuilt",
         [](const auto& b) {
             bytes out;
             ix::put_block(out, 1, ix::entries_of(b[1]));
             return out;
         },
         1, 0, 0, nullptr, "An external index does not contain a data for stream 0", false, true},
    };
    for (const damaged_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes content = c.content(built);
        ix::write(idx, content);
        opened o(mxf, settings_with(c.index_mode, c.policy));
        EXPECT_EQ(o.result, c.open_result) << o.messages().all();
        if (c.error) {
            ASSERT_FALSE(o.messages().errors.empty());
            EXPECT_EQ(o.messages().errors.front(), c.error);
        } else {
            EXPECT_TRUE(o.messages().errors.empty()) << o.messages().all();
        }
        if (c.warning) {
            ASSERT_FALSE(o.messages().warnings.empty());
            EXPECT_EQ(o.messages().warnings.front(), c.warning);
        }
        if (o.result != 0) continue;
        EXPECT_EQ(o.inst().index_loaded, c.index_loaded);
        // Whatever the file held, the indexes are those of the MXF file.
        for (std::size_t s = 0; s < built.size(); ++s) expect_same_entries(o.entries(s), built[s]);
        if (c.rewritten) {
            EXPECT_EQ(compatible(idx), 0);
            EXPECT_NE(ix::read(idx), content);
        } else {
            EXPECT_EQ(ix::read(idx), content);
        }
    }
}

// Cut anywhere, a file is refused with a message and the open with
// index_mode 2 fails; nothing is read past the end (the sanitizer build).
TEST_F(ExternalIndex, TruncatedFilesAreRefused) {
    write_index();
    const bytes whole = ix::read(idx);
    // The first 120 sizes are tried one by one, to cut at each place in the header and into the
    // first entries. After that steps of 37 do: 37 and 48 have no common factor, so the cuts keep
    // moving through the positions inside an entry. The whole file is never among the sizes.
    for (std::size_t size = 0; size < whole.size(); size += (size < 120 ? 1 : 37)) {
        SCOPED_TRACE(size);
        ix::write(idx, bytes(whole.begin(), whole.begin() + std::ptrdiff_t(size)));
        opened o(mxf, settings_with(2));
        EXPECT_EQ(o.result, 1);
        // Either kind of message will do, since it depends on where the cut falls: a short header
        // is an error, while a stream left without its data is a warning.
        EXPECT_FALSE(o.messages().errors.empty() && o.messages().warnings.empty());
    }
}

// Every byte of the first header set to 0x00 and to 0xff: each open ends
// with a result and its message, and an index loaded is the file's own.
TEST_F(ExternalIndex, EveryHeaderByteDamaged) {
    const auto built = write_index();
    const bytes whole = ix::read(idx);
    for (std::size_t at = 0; at < ix::header_size; ++at) {
        for (uint8_t value : {uint8_t(0x00), uint8_t(0xff)}) {
            SCOPED_TRACE(std::to_string(at) + " = " + std::to_string(value));
            bytes damaged = whole;
            // A byte that already has this value would give an undamaged file, which says nothing
            // here.
            if (damaged[at] == value) continue;
            damaged[at] = value;
            ix::write(idx, damaged);
            opened o(mxf, settings_with(2));
            // Both outcomes are allowed, because not every byte of the header is checked. What is
            // ruled out is a silent failure and a successful open with wrong entries.
            if (o.result == 0) {
                // Reserved bytes and higher version bits are not looked at;
                // an incompatible version leaves the indexes to the MXF file.
                if (!o.inst().index_loaded) {
                    EXPECT_FALSE(o.messages().errors.empty());
                }
                for (std::size_t s = 0; s < built.size(); ++s) expect_same_entries(o.entries(s), built[s]);
            } else {
                EXPECT_FALSE(o.messages().errors.empty() && o.messages().warnings.empty());
            }
        }
    }
}

// A count read from the file never decides how much is allocated: the
// room reserved is what the rest of the file can fill.
TEST_F(ExternalIndex, HugeEntryCountsReserveOnlyWhatTheFileHolds) {
    const auto built = write_index();
    for (uint64_t count : {uint64_t(1) << 63, ~uint64_t(0) - 1, uint64_t(1) << 40}) {
        SCOPED_TRACE(count);
        bytes content;
        ix::header h;
        h.entry_count = count;
        ix::put_header(content, h);
        for (const ix::entry& e : ix::entries_of(built[0])) ix::put_entry(content, e);
        ix::write(idx, content);

        opened o(mxf, settings_with(0));
        ASSERT_EQ(o.result, 0);
        for (stream_record* s : o.inst().streams) std::vector<index_entry>().swap(s->index.entries);
        external_index_reading state{};
        uint32_t version = 0;
        const std::string name = mxf.string();
        EXPECT_EQ(read_external_index(o.inst(), name.c_str(), nullptr, state, version), external_read::failure);
        EXPECT_LE(o.inst().streams[0]->index.entries.capacity(), built[0].size());
        EXPECT_TRUE(o.inst().streams[0]->index.entries.empty());
        EXPECT_EQ(state.consumed, 0u);
        EXPECT_EQ(o.messages().warnings,
                  std::vector<std::string>{"An external index does not contain a data for stream 0"});
    }
}

TEST_F(ExternalIndex, VersionCompatibilityOfAFile) {
    write_index();
    const bytes good = ix::read(idx);
    struct row {
        const char* name;
        bytes content;
        int32_t answer;
        const char* error;
    };
    // The answer comes from the first header alone, so rows can do without entries. For the same
    // reason this check accepts files that a real open would refuse for missing data.
    auto header_only = [](ix::header h) {
        bytes b;
        ix::put_header(b, h);
        return b;
    };
    ix::header wrong_magic;
    wrong_magic.magic = "VXIDX_INDX_HDRIE";
    // The headers below get a count of 1 so that a count of 0 is not what decides the answer.
    // `empty` keeps its default count for exactly that purpose.
    wrong_magic.entry_count = 1;
    ix::header empty;
    ix::header v0101 = with_version(0x0101);
    v0101.entry_count = 1;
    ix::header k30 = with_kind(0x30);
    k30.entry_count = 1;
    ix::header chunk;
    // A file written by a recorder starts with a chunk header: this special count, with the
    // chunked kind, marks it in place of a number of entries. It must pass as compatible.
    chunk.entry_count = ix::chunk_header;
    chunk.kind = ix::chunked;
    const row rows[] = {
        {"written by the library", good, 0, nullptr},
        {"a chunk header first", header_only(chunk), 0, nullptr},
        {"version 0x0101", header_only(v0101), 1, nullptr},
        {"kind flags 0x30", header_only(k30), 1, nullptr},
        {"wrong magic", header_only(wrong_magic), 1, empty_or_wrong},
        {"entry count 0", header_only(empty), 1, empty_or_wrong},
        {"55 bytes", bytes(good.begin(), good.begin() + 55), 1, "Failed to read a header from an external index file"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ix::write(idx, r.content);
        captured_messages m;
        EXPECT_EQ(compatible(idx, &m), r.answer);
        // Compares the complete list, so a row without an error demands silence. An incompatible
        // version or kind is answered with 1 and no message here, unlike at open, where it is
        // reported.
        EXPECT_EQ(m.errors, r.error ? std::vector<std::string>{r.error} : std::vector<std::string>{});
    }

    captured_messages m;
    EXPECT_EQ(compatible(dir.file("missing.idx"), &m), 1);
    // 2 is ENOENT, the error for a file that does not exist.
    EXPECT_EQ(m.errors, std::vector<std::string>{"Failed to open an external index file for reading: " +
                                                 dir.file("missing.idx").string() + " errno: 2"});
    library_fixture fx;
    EXPECT_EQ(mxfDemuxIsIndexVersionCompatible(&fx.inst(), nullptr), 1);
    EXPECT_EQ(fx.messages.errors,
              std::vector<std::string>{"mxfDemuxIsIndexVersionCompatible - Invalid index filename parameter"});
    // Without an instance there is nowhere to send a message, so only the result can be checked.
    EXPECT_EQ(mxfDemuxIsIndexVersionCompatible(nullptr, idx.string().c_str()), 1);
}

TEST_F(ExternalIndex, MissingIndexFile) {
    // index_mode 1 builds and writes it; index_mode 2 cannot open without it.
    {
        opened o(mxf, settings_with(2));
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.messages().errors, std::vector<std::string>{"Failed to open an external index file for reading: " +
                                                                idx.string() + " errno: 2"});
    }
    // A growing file's index may come later: the open is tried again.
    mxfdmux_settings s = settings_with(2);
    // This setting turns the result from 1, a failure, into 2, which tells the caller to try again
    // later.
    s.growing_files = 1;
    opened o(mxf, s);
    EXPECT_EQ(o.result, 2) << o.messages().all();
}

// ---- Writer failures ------------------------------------------------------------------------------------------------

TEST_F(ExternalIndex, TemporaryFileThatCannotBeCreatedLeavesNothing) {
    const fs::path missing_folder = dir.file("missing") / "clip.idx";
    const fs::path under_file = mxf / "clip.idx";
    for (const fs::path& target : {missing_folder, under_file}) {
        SCOPED_TRACE(target.string());
        const std::string name = target.string();
        mxfdmux_settings s = settings_with(1);
        s.index_file_name = name.c_str();
        opened o(mxf, s);
        EXPECT_EQ(o.result, 0) << o.messages().all();
        ASSERT_EQ(o.messages().errors.size(), 2u) << o.messages().all();
        // Reading found no file; a missing folder (or a file for one) does
        // not clear by waiting: the first name failed and no other was tried.
        EXPECT_TRUE(starts_with(o.messages().errors[1],
                                "Failed to open a temporary external index file for writing: " + name + ".1."))
            << o.messages().errors[1];
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mxf"}));
        // The streams are indexed from the MXF file all the same.
        EXPECT_FALSE(o.entries(0).empty());
    }
}

TEST_F(ExternalIndex, FailedRenameLeavesWhatWasThere) {
    // An index name that is a folder: the temporary file is written beside
    // it, and the rename over the folder fails.
    const fs::path folder = dir.file("taken.idx");
    fs::create_directory(folder);
    // Gives the folder some content, so the test can show that the failed rename did not touch or
    // clear it.
    ix::write(folder / "inside", bytes{1, 2, 3});
    const std::string name = folder.string();
    mxfdmux_settings s = settings_with(1);
    s.index_file_name = name.c_str();
    opened o(mxf, s);
    EXPECT_EQ(o.result, 0) << o.messages().all();
    ASSERT_FALSE(o.messages().errors.empty());
    // The last message is looked at because the attempt to read the index comes first and may have
    // reported an error of its own.
    EXPECT_EQ(o.messages().errors.back(), "Failed to rename a temporary index file to: " + name);
    // The temporary file had been written in full by the time the rename failed, so its absence
    // shows that the writer removes it on this path too.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip.mxf", "taken.idx"}));
    EXPECT_EQ(ix::read(folder / "inside"), (bytes{1, 2, 3}));
}

TEST_F(ExternalIndex, ReadOnlyFolder) {
    const fs::path folder = dir.file("locked");
    fs::create_directory(folder);
    // Without the write bit the folder can be listed and entered, but no file can be created in
    // it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    {
        // Permission bits do not bind every user, root among them. Creating a file is the direct
        // way to find out; when it works, the test has nothing to show and is skipped.
        std::ofstream probe(folder / "probe");
        if (probe) {
            probe.close();
            fs::remove(folder / "probe");
            // Restored before skipping, as the macro returns at once and the temporary folder
            // still has to be removed afterwards.
            fs::permissions(folder, fs::perms::owner_all);
            GTEST_SKIP() << "permissions do not stop this user from writing";
        }
    }
    const std::string name = (folder / "clip.idx").string();
    mxfdmux_settings s = settings_with(1);
    s.index_file_name = name.c_str();
    opened o(mxf, s);
    // Restored straight after the open and before the checks, so that the folder can be inspected
    // and cleaned up whatever their outcome.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(o.result, 0) << o.messages().all();
    EXPECT_TRUE(fs::is_empty(folder));
}

// ---- A recorder's chunked index while the file grows
// ------------------------------------------------------------------

class ChunkedIndex : public ExternalIndex {
protected:
    static constexpr int64_t units = 300;
    void SetUp() override {
        ix::write(mxf, picture_and_sound(units));
        opened o(mxf, settings_with(0));
        ASSERT_EQ(o.result, 0) << o.messages().all();
        for (const stream_record* s : o.inst().streams) truth.push_back(s->index.entries);
        ASSERT_EQ(truth.size(), 2u);
        ASSERT_EQ(truth[0].size(), std::size_t(units));
    }
    // A chunk: a chunk header, then a block of units [from, to) of every stream.
    bytes chunk(std::size_t from, std::size_t to) const {
        bytes out;
        ix::put_chunk_header(out);
        for (uint16_t s = 0; s < truth.size(); ++s) {
            std::vector<index_entry> part(truth[s].begin() + std::ptrdiff_t(from),
                                          truth[s].begin() + std::ptrdiff_t(to));
            ix::put_block(out, s, ix::entries_of(part), ix::chunked);
        }
        return out;
    }
    mxfdmux_settings growing() const {
        mxfdmux_settings s = settings_with(2);
        s.growing_files = 1;
        return s;
    }
    // A parser of its own with the sound stream attached to `sink`.
    static mxf_parser* attach_sound(opened& o, recording_bufstream& sink) {
        mxfdmux_parser_settings ps{};
        const uint32_t number = mxfDemuxNewParser(&o.inst(), &ps);
        mxfdmux_stream_settings ss{1, &sink.bs};
        if (number == 0 || mxfDemuxAddStream(&o.inst(), number, &ss) != 0) return nullptr;
        return find_parser_by_number(o.inst(), number);
    }
    std::vector<std::vector<index_entry>> truth;
};

TEST_F(ChunkedIndex, FollowedWhileTheRecorderWrites) {
    // Too few entries yet: the open waits for more.
    ix::write(idx, chunk(0, 100));
    {
        opened o(mxf, growing());
        EXPECT_EQ(o.result, 2) << o.messages().all();
        EXPECT_EQ(o.messages().warnings.front(), "An external index does not contain a data for stream 0");
    }

    ix::write(idx, chunk(0, 150));
    opened o(mxf, growing());
    ASSERT_EQ(o.result, 0) << o.messages().all();
    ASSERT_TRUE(o.inst().index_loaded);
    for (std::size_t s = 0; s < 2; ++s) {
        const stream_index& index = o.inst().streams[s]->index;
        EXPECT_EQ(index.entries.size(), 150u);
        EXPECT_TRUE(index.externally_loaded);
        EXPECT_FALSE(index.complete);
        EXPECT_EQ(uint64_t{index.entries.back().offset}, uint64_t{truth[s][149].offset});
    }
    EXPECT_TRUE(o.inst().streams[0]->index.reordered);

    // The picture stream keeps 128 units behind the end of the index.
    recording_bufstream picture;
    mxfdmux_parser_settings ps{};
    const uint32_t number = mxfDemuxNewParser(&o.inst(), &ps);
    mxfdmux_stream_settings ss{0, &picture.bs};
    ASSERT_EQ(mxfDemuxAddStream(&o.inst(), number, &ss), 0);
    int32_t r = 1;
    for (int i = 0; i < 1000 && r > 0; ++i) r = mxfDemuxPush(&o.inst(), number);
    EXPECT_EQ(r, 0) << o.messages().all();
    EXPECT_EQ(picture.units().size(), 150u - 128u);

    mxf_parser& parser = *find_parser_by_number(o.inst(), number);
    bool go_on = true;
    // The recorder adds a chunk.
    ix::write(idx, chunk(150, 250), true);
    ASSERT_EQ(follow_external_index(o.inst(), parser, go_on), result::ok) << o.messages().all();
    EXPECT_FALSE(go_on);
    for (std::size_t s = 0; s < 2; ++s) {
        std::vector<index_entry> expected(truth[s].begin(), truth[s].begin() + 250);
        if (s == 0) expect_same_entries(o.entries(s), expected);
        EXPECT_EQ(o.entries(s).size(), 250u);
    }
    EXPECT_EQ(parser.furthest_position, int64_t(truth[0][249].offset));
    const uint64_t consumed = parser.external_index.consumed;
    EXPECT_EQ(consumed, ix::read(idx).size());

    // It adds another and closes the file with a chunk header: final.
    // Extending the index (a seek, a size update) reads what was added too.
    bytes last = chunk(250, units);
    ix::write(idx, last, true);
    ASSERT_EQ(extend_index(o.inst(), parser, int64_t(truth[0][299].offset)), result::ok) << o.messages().all();
    EXPECT_EQ(o.entries(0).size(), std::size_t(units));
    // As after following: the end of the parser's own stream's index, so
    // that none of its units is passed over.
    EXPECT_EQ(parser.furthest_position, int64_t(truth[0][299].offset));

    // The file ends with a chunk header: final.
    last.clear();
    ix::put_chunk_header(last);
    ix::write(idx, last, true);
    ASSERT_EQ(follow_external_index(o.inst(), parser, go_on), result::ok) << o.messages().all();
    EXPECT_TRUE(go_on);
    for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_TRUE(o.inst().streams[s]->index.complete);
        if (s == 0) expect_same_entries(o.entries(s), truth[s]);
        EXPECT_EQ(o.entries(s).size(), std::size_t(units));
    }
    EXPECT_TRUE(o.messages().warnings.empty()) << o.messages().all();
    // Final indexes are not read again.
    fs::remove(idx);
    EXPECT_EQ(follow_external_index(o.inst(), parser, go_on), result::ok);
    EXPECT_TRUE(go_on);
}

// The MXF file and its chunked index grow together: the open reads the
// first chunk of a file without its footer yet, pushing stays 128 units
// behind the index, and each chunk the recorder adds lets it go further.
TEST_F(ChunkedIndex, MxfFileAndIndexGrowTogether) {
    const bytes whole = ix::read(mxf);
    // Unit 200 is where the next unit would start, so the shortened file holds units 0 to 199 in
    // full. The index knows 150 of them, so the essence is ahead of the index, as it is while
    // recording.
    const std::size_t cut = std::size_t(truth[0][200].offset);
    ix::write(mxf, bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut)));
    ix::write(idx, chunk(0, 150));
    opened o(mxf, growing());
    ASSERT_EQ(o.result, 0) << o.messages().all();
    ASSERT_TRUE(o.inst().index_loaded);

    recording_bufstream picture;
    mxfdmux_parser_settings ps{};
    const uint32_t number = mxfDemuxNewParser(&o.inst(), &ps);
    mxfdmux_stream_settings ss{0, &picture.bs};
    ASSERT_EQ(mxfDemuxAddStream(&o.inst(), number, &ss), 0);
    auto push_to_end = [&] {
        int32_t r = 1;
        // Stops at the first result that is not positive. The sink keeps what earlier calls gave
        // it, so the unit counts below are totals and not the yield of one call.
        for (int i = 0; i < 2000 && r > 0; ++i) r = mxfDemuxPush(&o.inst(), number);
        return r;
    };
    EXPECT_EQ(push_to_end(), 0) << o.messages().all();
    EXPECT_EQ(picture.units().size(), 150u - 128u);

    // The recorder writes the rest of the essence and two more chunks.
    ix::write(mxf, bytes(whole.begin() + std::ptrdiff_t(cut), whole.end()), true);
    // The essence was added first and its index after it, so at no time does the index point to
    // units that the MXF file does not hold.
    ix::write(idx, chunk(150, 250), true);
    mxf_parser& parser = *find_parser_by_number(o.inst(), number);
    bool go_on = true;
    ASSERT_EQ(follow_external_index(o.inst(), parser, go_on), result::ok) << o.messages().all();
    EXPECT_FALSE(go_on);
    EXPECT_EQ(o.entries(0).size(), 250u);
    EXPECT_EQ(push_to_end(), 0) << o.messages().all();
    // 250 - 128 = 122 in total, 100 more than before: as many as the new chunk added.
    EXPECT_EQ(picture.units().size(), 250u - 128u);

    bytes last = chunk(250, units);
    // The last chunk and the closing header arrive in one write, so a single read has to take the
    // entries and notice the end as well.
    ix::put_chunk_header(last);
    ix::write(idx, last, true);
    ASSERT_EQ(follow_external_index(o.inst(), parser, go_on), result::ok) << o.messages().all();
    EXPECT_TRUE(go_on);
    EXPECT_EQ(push_to_end(), 0) << o.messages().all();
    // Once the index is final there is nothing left to wait for, and the 128 units kept back until
    // now come out too.
    EXPECT_EQ(picture.units().size(), std::size_t(units));
    expect_same_entries(o.entries(0), truth[0]);
}

TEST_F(ChunkedIndex, ReplacedByALinearIndex) {
    ix::write(idx, chunk(0, 150));
    opened o(mxf, growing());
    ASSERT_EQ(o.result, 0) << o.messages().all();
    recording_bufstream sound;
    mxf_parser* attached = attach_sound(o, sound);
    ASSERT_NE(attached, nullptr);
    mxf_parser& parser = *attached;
    bool go_on = true;
    ix::write(idx, chunk(150, 200), true);
    ASSERT_EQ(follow_external_index(o.inst(), parser, go_on), result::ok) << o.messages().all();
    const uint64_t consumed = parser.external_index.consumed;
    ASSERT_GT(consumed, 0u);

    // The recording ended and the demultiplexer of another host wrote its linear index.
    bytes linear;
    ix::put_block(linear, 0, ix::entries_of(truth[0]));
    ix::put_block(linear, 1, ix::entries_of(truth[1]));
    ix::write(idx, linear);
    ASSERT_EQ(follow_external_index(o.inst(), parser, go_on), result::ok) << o.messages().all();
    EXPECT_EQ(o.messages().warnings,
              std::vector<std::string>{"Index was read up to " + std::to_string(consumed) +
                                       " (muxer's chunked Index) but then was replaced by Demuxer's linear index"});
    EXPECT_TRUE(go_on);
    expect_same_entries(o.entries(1), truth[1]);
    EXPECT_EQ(o.entries(0).size(), std::size_t(units));
}

TEST_F(ChunkedIndex, BrokenChunkRestartsFromTheStart) {
    ix::write(idx, chunk(0, 150));
    opened o(mxf, growing());
    ASSERT_EQ(o.result, 0) << o.messages().all();
    recording_bufstream sound;
    mxf_parser* attached = attach_sound(o, sound);
    ASSERT_NE(attached, nullptr);
    mxf_parser& parser = *attached;
    bool go_on = true;
    // Nothing was added since the open, which is not an error: the call succeeds and the position
    // stays at the end of the file.
    ASSERT_EQ(follow_external_index(o.inst(), parser, go_on), result::ok) << o.messages().all();
    const uint64_t consumed = parser.external_index.consumed;
    ASSERT_EQ(consumed, ix::read(idx).size());

    // The recorder started its file again with larger blocks: where the
    // next header was expected, entries lie.
    ix::write(idx, chunk(0, 280));
    // The old position is behind 300 entries, the new second block starts behind 280. With the
    // same headers before both, the reader lands 20 entries, or 960 bytes, inside the sound block
    // and finds no header there.
    ASSERT_EQ(follow_external_index(o.inst(), parser, go_on), result::ok) << o.messages().all();
    EXPECT_EQ(o.messages().warnings,
              std::vector<std::string>{"Index becomes broken during reading at offset " + std::to_string(consumed) +
                                       ". Restart index reading from the begining."});
    // The restart replaces what was loaded: 280 entries, not 150 + 280.
    EXPECT_EQ(o.entries(1).size(), 280u);
    EXPECT_EQ(o.entries(0).size(), 280u);
    EXPECT_EQ(parser.external_index.consumed, ix::read(idx).size());

    // Started again and shorter than what was read of it.
    const uint64_t longer = parser.external_index.consumed;
    // Now the remembered position lies beyond the end of the file. That is treated like a broken
    // header, and not as a file that has nothing new yet.
    ix::write(idx, chunk(0, 160));
    // Cleared because the next check compares the complete list of warnings, which still holds the
    // one from the first restart.
    o.messages().clear();
    ASSERT_EQ(follow_external_index(o.inst(), parser, go_on), result::ok) << o.messages().all();
    EXPECT_EQ(o.messages().warnings,
              std::vector<std::string>{"Index becomes broken during reading at offset " + std::to_string(longer) +
                                       ". Restart index reading from the begining."});
    // Fewer entries than before are accepted, so a restart may also make the index shorter.
    EXPECT_EQ(o.entries(1).size(), 160u);

    // Broken from the very start, the file is refused.
    ix::write(idx, bytes(ix::header_size, 0));
    o.messages().clear();
    // Puts the reader back at the start of the file. A bad header there leaves no earlier point to
    // restart from, so the call fails with an error where the cases above recovered with a
    // warning.
    parser.external_index = external_index_reading{};
    EXPECT_EQ(follow_external_index(o.inst(), parser, go_on), result::failure);
    EXPECT_EQ(o.messages().errors, std::vector<std::string>{empty_or_wrong});
}

}  // namespace
}  // namespace mxf::test
