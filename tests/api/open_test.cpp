// mxfDemuxOpen, mxfDemuxOpenW and mxfDemuxClose: the argument checks in
// their order, the normalised file name, files that are not MXF or not yet
// long enough, growing files, the header metadata an open falls back to, and
// an instance reused for one file after another.
#include "api/open.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "klv/partitions.h"
#include "klv_triplets.h"
#include "library_fixture.h"
#include "metadata/store.h"
#include "platform/platform.h"
#include "streams/mxf_file_builder.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;

using strings = std::vector<std::string>;

std::wstring widen(const std::string& s) { return platform::from_utf8(s.c_str()); }

// `name` with every '/' made the platform's separator: what the library opens.
std::string native(std::string name) {
    for (char& c : name)
        if (c == '/') c = platform::separator;
    return name;
}

// A valid file of one sound stream, written to a temporary file.
class valid_file {
public:
    explicit valid_file(const fb::file_layout& layout = fb::op1a_sound_only()) { file_.write(fb::build(layout)); }
    std::string name() const { return file_.name(); }

private:
    temp_file file_;
};

// The fixture text of `size` bytes: no MXF key anywhere.
bytes text_of_size(std::size_t size) {
    const std::string line = "This is a text file, not an MXF file.\n";
    bytes out;
    while (out.size() < size) out.push_back(uint8_t(line[out.size() % line.size()]));
    return out;
}

// ---- Argument checks --------------------------------------------------------------------

template <class Char>
struct export_of;
template <>
struct export_of<char> {
    static int32_t open(mxfdmux_tt demux, const char* name) { return mxfDemuxOpen(demux, nullptr, name); }
    static std::basic_string<char> name(const std::string& s) { return s; }
    static constexpr const char* prefix = "mxfDemuxOpen - ";
};
template <>
struct export_of<wchar_t> {
    static int32_t open(mxfdmux_tt demux, const wchar_t* name) { return mxfDemuxOpenW(demux, nullptr, name); }
    static std::basic_string<wchar_t> name(const std::string& s) { return widen(s); }
    static constexpr const char* prefix = "mxfDemuxOpenW - ";
};

template <class Char>
class OpenArguments : public ::testing::Test {};
using name_widths = ::testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(OpenArguments, name_widths);

TYPED_TEST(OpenArguments, NullInstanceOrNameFailsSilently) {
    using open = export_of<TypeParam>;
    valid_file file;
    EXPECT_EQ(open::open(nullptr, open::name(file.name()).c_str()), 1);

    library_fixture fx;
    EXPECT_EQ(open::open(&fx.inst(), nullptr), 1);
    // The null name is checked before the open file.
    ASSERT_EQ(open::open(&fx.inst(), open::name(file.name()).c_str()), 0) << fx.messages.all();
    EXPECT_EQ(open::open(&fx.inst(), nullptr), 1);
    EXPECT_EQ(fx.messages.all(), "");
}

TYPED_TEST(OpenArguments, ChecksComeInOrderWithTheirMessages) {
    using open = export_of<TypeParam>;
    const std::string prefix = open::prefix;
    const std::string too_long(65536, 'a');
    valid_file file;

    struct row {
        const char* what;
        bool file_already_open;
        std::string name;
        strings errors;
    };
    const row rows[] = {
        {"a file is open", true, file.name(), {prefix + "A file is already open"}},
        {"the open file before the empty name", true, "", {prefix + "A file is already open"}},
        {"the open file before the length", true, too_long, {prefix + "A file is already open"}},
        {"an empty name", false, "", {prefix + "Invalid filename parameter"}},
        {"65536 characters", false, too_long, {prefix + "Unable to handle filename length"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        library_fixture fx;
        if (r.file_already_open) {
            ASSERT_EQ(open::open(&fx.inst(), open::name(file.name()).c_str()), 0) << fx.messages.all();
        }
        EXPECT_EQ(open::open(&fx.inst(), open::name(r.name).c_str()), 1);
        EXPECT_EQ(fx.messages.errors, r.errors);
        // A refused open leaves an open file as it was.
        EXPECT_EQ(fx.inst().file_open, r.file_already_open ? 1u : 0u);
        EXPECT_EQ(fx.inst().streams.size(), r.file_already_open ? 1u : 0u);
    }
}

TYPED_TEST(OpenArguments, NameOf65535CharactersPassesTheChecks) {
    using open = export_of<TypeParam>;
    library_fixture fx;
    // No such file: the open gets as far as learning the file's size.
    EXPECT_EQ(open::open(&fx.inst(), open::name(std::string(65535, 'a')).c_str()), 2);
    for (const std::string& e : fx.messages.errors) EXPECT_EQ(e.find(open::prefix), std::string::npos) << e;
    EXPECT_EQ(fx.messages.infos, strings{"demux_mxf - File does not yet exist or no data in file!"});
}

// ---- File names ---------------------------------------------------------------------------

// The expected names are written with '/' for the platform's separator.
TEST(NormaliseFileName, SeparatorsBecomeThePlatformsAndDoublesAreDropped) {
    struct row {
        std::string name, expected;
    };
    const row rows[] = {
        {"C://media\\\\clip.mxf", "C:/media/clip.mxf"},
        {"\\\\server//share/a.mxf", "\\\\server/share/a.mxf"},  // a network share keeps its two backslashes
        {"\\\\\\server\\a.mxf", "\\\\server/a.mxf"},            // a third separator is a doubled one
        {"//server/share", "/server/share"},                    // only backslashes open a share
        {"\\tmp\\a.mxf", "/tmp/a.mxf"},
        {"a/\\/b", "a/b"},
        {"folder///", "folder/"},
        {"\\\\", "\\\\"},
        {"\\", "/"},
        {"clip.mxf", "clip.mxf"},
        {"", ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(normalise_file_name(r.name), native(r.expected)) << r.name;
        EXPECT_EQ(normalise_file_name(widen(r.name)), widen(native(r.expected))) << r.name;
    }
}

TEST(OpenFileName, TheNormalisedNameIsOpenedAndRecorded) {
    valid_file file;
    std::string name;
    // The same file named with backslashes and doubled separators.
    std::string written;
    for (char c : file.name()) {
        written += platform::is_separator(c) ? std::string("\\/") : std::string(1, c);
        name += platform::is_separator(c) ? platform::separator : c;
    }
    ASSERT_NE(written, file.name());

    library_fixture fx;
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, written.c_str()), 0) << fx.messages.all();
    EXPECT_EQ(fx.inst().file_name, name);
    mxfDemuxClose(&fx.inst());

    ASSERT_EQ(mxfDemuxOpenW(&fx.inst(), nullptr, widen(written).c_str()), 0) << fx.messages.all();
    EXPECT_EQ(fx.inst().file_name_w, widen(name));
}

TEST(OpenFileName, NarrowOpenAfterAWideOneIsNarrow) {
    valid_file file;
    library_fixture fx;
    ASSERT_EQ(mxfDemuxOpenW(&fx.inst(), nullptr, widen(file.name()).c_str()), 0) << fx.messages.all();
    EXPECT_EQ(fx.inst().wide_name, 1u);
    mxfDemuxClose(&fx.inst());
    // Close leaves the flag alone; the next open sets it afresh.
    EXPECT_EQ(fx.inst().wide_name, 1u);

    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
    EXPECT_EQ(fx.inst().wide_name, 0u);
    EXPECT_EQ(fx.inst().file_name, file.name());
    EXPECT_TRUE(fx.inst().file_name_w.empty());
    mxfdmux_file_info info{};
    EXPECT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &info), 0);
    EXPECT_EQ(+info.stream_count, 1u);
}

// ---- Files that are not MXF, or not yet ----------------------------------------------------

// What a failed open leaves behind: nothing but its messages.
void expect_closed(const instance& inst) {
    EXPECT_EQ(inst.file_open, 0u);
    EXPECT_TRUE(inst.files.empty());
    EXPECT_TRUE(inst.streams.empty());
    EXPECT_TRUE(inst.parsers.empty());
    EXPECT_TRUE(inst.file_name.empty());
    EXPECT_EQ(inst.file_size, 0);
    EXPECT_EQ(inst.operational_pattern, 0);
}

TEST(OpenUnusableFiles, ResultsAndMessages) {
    struct row {
        const char* what;
        std::optional<std::size_t> text_size;  // none: no file at all
        int32_t result;
        strings errors;
        strings infos;
        bool growing = false;
    };
    const row rows[] = {
        // The start check looks for the header partition no further than 65556 bytes.
        {"text of 100000 bytes", 100000, 1, {"demux_mxf - Unknown file type!"}, {}},
        // A complete file read to its end without a header partition key will
        // never become MXF; a growing one may still.
        {"text of 1000 bytes", 1000, 1, {"demux_mxf - Unknown file type!"}, {}},
        {"text of 15 bytes", 15, 1, {"demux_mxf - Unknown file type!"}, {}},
        {"text of 1000 bytes, growing",
         1000,
         2,
         {"demux_mxf - File open timed out, growing_files_open_timeout = 0"},
         {"demux_mxf - Not enough data to validate MXF file!"},
         true},
        {"an empty file", 0, 2, {}, {"demux_mxf - Not enough data in file!"}},
        {"no file",
         std::nullopt,
         2,
         {"demux_mxf - File not found: "},
         {"demux_mxf - File does not yet exist or no data in file!"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_file file;
        std::string name = file.name();
        strings errors = r.errors;
        if (r.text_size) {
            file.write(text_of_size(*r.text_size));
        } else {
            name += ".missing";
            errors[0] += name;
        }
        mxfdmux_settings settings{};
        settings.growing_files = r.growing ? 1 : 0;
        library_fixture fx(settings);
        EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, name.c_str()), r.result);
        EXPECT_EQ(fx.messages.errors, errors);
        EXPECT_EQ(fx.messages.infos, r.infos);
        expect_closed(fx.inst());

        // The same instance then opens a valid file.
        fx.messages.clear();
        valid_file valid;
        EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, valid.name().c_str()), 0) << fx.messages.all();
        EXPECT_EQ(fx.messages.all(), "");
        EXPECT_EQ(fx.inst().file_open, 1u);
    }
}

// Essence container data naming a package the file does not hold: the
// check of the header metadata refuses the file, which is left closed.
TEST(OpenUnusableFiles, BrokenMetadataReferenceLeavesTheInstanceReusable) {
    fb::file_layout broken = fb::op1a_sound_only();
    broken.containers[0].package = 7;  // no such package
    temp_file file;
    file.write(fb::build(broken));
    library_fixture fx;
    EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 1);
    EXPECT_EQ(fx.messages.errors,
              (strings{"demux_mxf - Unable to find referenced file package for essence container data",
                       "demux_mxf - Unknown file type!"}));
    expect_closed(fx.inst());

    fx.messages.clear();
    valid_file valid;
    EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, valid.name().c_str()), 0) << fx.messages.all();
    EXPECT_EQ(fx.messages.all(), "");
}

TEST(OpenUnusableFiles, MissingFileByAWideName) {
    temp_file file;
    library_fixture fx;
    EXPECT_EQ(mxfDemuxOpenW(&fx.inst(), nullptr, widen(file.name() + ".missing").c_str()), 2);
    EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - File not found"});
    EXPECT_EQ(fx.messages.infos, strings{"demux_mxf - File does not yet exist or no data in file!"});
    expect_closed(fx.inst());
}

TEST(OpenUnusableFiles, HeaderWithoutMetadataAndNothingElseToRead) {
    fb::file_layout layout = fb::op1a_sound_only();
    layout.metadata_in_footer = true;
    layout.random_index_pack = false;  // the footer's metadata cannot be found
    temp_file file;
    file.write(fb::build(layout));

    library_fixture fx;
    EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 1);
    EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - Unknown file type!"});
    expect_closed(fx.inst());
}

// ---- Where the header metadata comes from ----------------------------------------------------

TEST(OpenHeaderMetadata, FooterMetadataWhenTheHeaderHasNone) {
    // Clip-wrapped sound: the essence element after the header partition's
    // primer pack is found and recorded before the footer's metadata is read.
    fb::file_layout layout = fb::op1a_sound_only(labels::bwf_clip);
    layout.metadata_in_footer = true;
    layout.packages[1].tracks[0].track_number = fb::wave_clip_track_number;
    layout.content_packages = 1;
    layout.element_size = 960;
    temp_file file;
    file.write(fb::build(layout));

    library_fixture fx;
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
    ASSERT_EQ(fx.inst().streams.size(), 1u);
    const stream_record& stream = *fx.inst().streams[0];
    EXPECT_EQ(stream.clip_length, 960u);
    // The element's value ends where the footer partition begins.
    EXPECT_EQ(stream.clip_start + stream.clip_length, fx.inst().files[0]->partitions->items[1]->fields.this_partition);
    EXPECT_FALSE(fx.inst().accept_incomplete_header);
}

TEST(OpenHeaderMetadata, OpenIncompleteHeaderIsReadWhenNothingBetterIsThere) {
    struct row {
        const char* what;
        bool random_index_pack;
    };
    // With a RIP the footer is tried first; it has no metadata here.
    for (const row& r : {row{"without RIP", false}, row{"with RIP, footer without metadata", true}}) {
        SCOPED_TRACE(r.what);
        fb::file_layout layout = fb::op1a_sound_only();
        layout.header_status = partition_status::open_incomplete;
        layout.random_index_pack = r.random_index_pack;
        temp_file file;
        file.write(fb::build(layout));

        library_fixture fx;
        ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
        EXPECT_EQ(fx.inst().streams.size(), 1u);
        EXPECT_TRUE(fx.inst().accept_incomplete_header);
        // Close keeps the flag for the next open of the instance.
        mxfDemuxClose(&fx.inst());
        EXPECT_TRUE(fx.inst().accept_incomplete_header);
    }
}

// ---- Reuse and growing files -------------------------------------------------------------------

TEST(OpenAndClose, TheSameInstanceOpensFiftyTimes) {
    valid_file file(fb::op1a_picture_and_sound());
    library_fixture fx;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << i << ": " << fx.messages.all();
        ASSERT_EQ(fx.inst().streams.size(), 2u);
        mxfDemuxClose(&fx.inst());
        expect_closed(fx.inst());
    }
    EXPECT_EQ(fx.messages.all(), "");
    mxfDemuxClose(&fx.inst());  // closing a closed instance changes nothing
    mxfDemuxClose(nullptr);
}

TEST(OpenGrowingFile, EmptyFileIsRetriedUntilTheTimeout) {
    struct row {
        uint32_t timeout_ms;
        std::size_t attempts;  // at 0, 100, 200 ... ms of waiting, while below the timeout
    };
    for (const row& r : {row{0, 1}, row{100, 2}, row{250, 4}}) {
        SCOPED_TRACE(r.timeout_ms);
        temp_file file;
        mxfdmux_settings settings{};
        settings.growing_files = 1;
        settings.growing_files_open_timeout = r.timeout_ms;
        library_fixture fx(settings);
        EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 2);
        EXPECT_EQ(fx.messages.infos, strings(r.attempts, "demux_mxf - Not enough data in file!"));
        EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - File open timed out, growing_files_open_timeout = " +
                                              std::to_string(r.timeout_ms)});
        EXPECT_EQ(fx.messages.error_formats,
                  strings{"demux_mxf - File open timed out, growing_files_open_timeout = %u"});
        expect_closed(fx.inst());
    }
}

// External I/O over an empty file that counts its opens.
struct empty_external_file {
    int opens = 0;
    static int32_t open(void* context, const char*, void** handle) {
        ++static_cast<empty_external_file*>(context)->opens;
        *handle = context;
        return 0;
    }
    static int32_t seek(void*, void*, uint64_t) { return 0; }
    static int32_t read(void*, void*, void*, uint32_t) { return 0; }
    static void close(void*, void** handle) { *handle = nullptr; }
};

TEST(OpenGrowingFile, ExternalIoIsNotWaitedFor) {
    empty_external_file file;
    mxfdmux_external_io io{};
    io.open = empty_external_file::open;
    io.seek = empty_external_file::seek;
    io.read = empty_external_file::read;
    io.close = empty_external_file::close;
    io.io_context = &file;
    mxfdmux_settings settings{};
    settings.external_io = &io;
    settings.growing_files = 1;
    settings.growing_files_open_timeout = 250;
    library_fixture fx(settings);
    EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, "clip.mxf"), 2);
    EXPECT_EQ(file.opens, 1);
    EXPECT_EQ(fx.messages.infos, strings{"demux_mxf - Not enough data in file!"});
    EXPECT_TRUE(fx.messages.errors.empty());
    expect_closed(fx.inst());
}

// A recorder that has written only some of the header metadata: the sets
// read so far are not the file's, so the open waits for the rest instead of
// reporting that no supported streams were found.
TEST(OpenGrowingFile, AFileEndingInsideItsHeaderMetadataIsWaitedFor) {
    const bytes whole = fb::build(fb::op1a_picture_and_sound());
    const std::vector<klv_at> triplets = klv_triplets(whole);
    ASSERT_GT(triplets.size(), 4u);
    // After the partition pack, the primer pack and one set.
    const std::size_t cut = std::size_t(triplets[2].value + triplets[2].length);
    temp_file file;
    file.write(bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut)));
    mxfdmux_settings settings{};
    settings.growing_files = 1;
    {
        library_fixture fx(settings);
        EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 2) << fx.messages.all();
        EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - File open timed out, growing_files_open_timeout = 0"});
        expect_closed(fx.inst());
    }
    file.write(whole);
    library_fixture fx(settings);
    EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
    EXPECT_EQ(fx.inst().streams.size(), 2u);
}

TEST(OpenGrowingFile, WithoutGrowingFilesAShortFileIsNotWaitedFor) {
    temp_file file;
    mxfdmux_settings settings{};
    settings.growing_files_open_timeout = 250;
    library_fixture fx(settings);
    EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 2);
    EXPECT_EQ(fx.messages.infos, strings{"demux_mxf - Not enough data in file!"});
    EXPECT_TRUE(fx.messages.errors.empty());
}

}  // namespace
}  // namespace mxf::test
