// The operating system layer: name conversion, descriptor reads, writing
// with an atomic replace, folder listing.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mxf_writer.h"

namespace mxf::test {
namespace {

namespace fs = std::filesystem;
using namespace mxf::platform;

// Opened in binary so that line ends and Ctrl-Z come back unchanged on Windows. A file that cannot
// be opened yields an empty string, the same as an empty file, so callers compare against contents
// that are not empty.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Names ----

struct utf8_case {
    const char* what;
    std::wstring wide;
    std::string utf8;
};

// A row holds on either width of wchar_t: the compiler turns \U0001F3AC into two units where
// wchar_t is 16 bits and into one where it is 32. When adding rows, mind that a \x escape takes in
// every hex digit after it. "\xa9.mxf" ends at the dot, but "\xa9e" would be read as one number.
const utf8_case utf8_cases[] = {
    {"ASCII", L"clip/A001.mxf", "clip/A001.mxf"},
    {"two-byte sequence", L"caf\u00e9", "caf\xc3\xa9"},
    {"three-byte sequences", L"\u65e5\u672c.mxf", "\xe6\x97\xa5\xe6\x9c\xac.mxf"},
    {"four-byte sequence", L"\U0001F3AC", "\xf0\x9f\x8e\xac"},
    {"highest code point", L"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
    {"empty", L"", ""},
};

TEST(PlatformNames, Utf8BothWays) {
    for (const auto& c : utf8_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_utf8(c.wide.c_str()), c.utf8);
        EXPECT_EQ(from_utf8(c.utf8.c_str()), c.wide);
    }
}

#if defined(_WIN32)
TEST(PlatformNames, MalformedUtf8BecomesReplacementCharacters) {
    // A lone continuation byte, a lead byte without its continuation, a cut sequence at the end.
    EXPECT_EQ(from_utf8("a\x80z"), L"a\uFFFDz");
    EXPECT_EQ(from_utf8("a\xc3z"), L"a\uFFFDz");
    EXPECT_EQ(from_utf8("a\xe6\x97"), L"a\uFFFD");
}
#else
// POSIX names are bytes: those outside UTF-8 sequences (a Latin-1 name, a
// lone continuation byte, a cut sequence, an overlong form) come back as
// they were, so two such names never become one.
TEST(PlatformNames, BytesOutsideUtf8SurviveTheRoundTrip) {
    for (const char* name : {"caf\xe9.mxf", "a\x80z", "a\xc3z", "a\xe6\x97", "\xc0\xaf", "caf\xef\xbf\xbd.mxf"}) {
        SCOPED_TRACE(name);
        const std::wstring wide = from_utf8(name);
        EXPECT_EQ(to_utf8(wide.c_str()), name);
    }
    EXPECT_NE(from_utf8("caf\xe9.mxf"), from_utf8("caf\xe8.mxf"));
    EXPECT_NE(from_utf8("caf\xe9.mxf"), from_utf8("caf\xef\xbf\xbd.mxf"));
}
#endif

TEST(PlatformNames, NullNamesAreEmpty) {
    EXPECT_EQ(to_utf8(nullptr), "");
    EXPECT_EQ(from_utf8(nullptr), L"");
}

TEST(PlatformNames, BothSeparators) {
    EXPECT_TRUE(is_separator('/'));
    EXPECT_TRUE(is_separator('\\'));
    EXPECT_TRUE(is_separator(L'\\'));
    EXPECT_FALSE(is_separator(':'));
}

// ---- Reading by descriptor ----

TEST(PlatformRead, SizeOpenReadSeekClose) {
    temp_file file;
    // The value of each byte is its offset, so the first byte of a read tells where the descriptor
    // stood.
    file.write(hex_bytes("00 01 02 03 04 05 06 07 08 09"));
    int64_t size = -1;
    ASSERT_TRUE(file_size(file.name().c_str(), size));
    EXPECT_EQ(size, 10);

    // Starts at -1 so that the check for 0 shows that a successful open sets the error too.
    int error = -1;
    int fd = open_read(file.name().c_str(), error);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(error, 0);
    uint8_t buf[16] = {};
    EXPECT_EQ(read(fd, buf, 4), 4);
    EXPECT_EQ(buf[3], 3);
    EXPECT_EQ(seek(fd, 8), 8);
    // From offset 8 only two of the ten bytes are left, so a request for 16 returns the short
    // count 2 and not a failure.
    EXPECT_EQ(read(fd, buf, 16), 2);
    EXPECT_EQ(buf[0], 8);
    EXPECT_EQ(buf[1], 9);
    EXPECT_EQ(read(fd, buf, 16), 0) << "0 at the end";
    // Having reached the end does not stick: a seek back makes the descriptor readable again.
    EXPECT_EQ(seek(fd, 2), 2);
    EXPECT_EQ(read(fd, buf, 1), 1);
    EXPECT_EQ(buf[0], 2);
    close(fd);
    close(-1);  // harmless
}

TEST(PlatformRead, SeekBeyondFourGigabytes) {
    temp_file file;
    int error = 0;
    int fd = open_read(file.name().c_str(), error);
    ASSERT_GE(fd, 0);
    // Widened before the shift, since 5 << 30 overflows a 32-bit int. The offset is 5368709120;
    // cut to 32 bits it would come back as 1073741824. The file needs no such size, because
    // seeking past the end is allowed.
    const int64_t far = int64_t(5) << 30;
    EXPECT_EQ(seek(fd, far), far);
    close(fd);
}

// A view of the file's first bytes, which stays readable after the
// descriptor is closed; what cannot be mapped is refused, not half done.
TEST(PlatformRead, MapReadOnlyViewsTheFilesBytes) {
    temp_file file;
    bytes contents(3 * 4096 + 17);
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i * 7 + i / 4096);
    file.write(contents);
    int error = 0;
    int fd = open_read(file.name().c_str(), error);
    ASSERT_GE(fd, 0);
    mapped_view view;
    ASSERT_TRUE(map_read_only(fd, int64_t(contents.size()), view));
    close(fd);
    ASSERT_NE(view.bytes, nullptr);
    EXPECT_EQ(view.size, contents.size());
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), view.bytes));
    unmap(view);
    EXPECT_EQ(view.bytes, nullptr);
    EXPECT_EQ(view.size, 0u);
    unmap(view);  // harmless

    fd = open_read(file.name().c_str(), error);
    ASSERT_GE(fd, 0);
    const int64_t refused[] = {0, -1, int64_t(1) << 50};
    for (int64_t size : refused) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(map_read_only(fd, size, view));
        EXPECT_EQ(view.bytes, nullptr);
    }
    close(fd);
    EXPECT_FALSE(map_read_only(-1, 16, view));
    EXPECT_EQ(view.bytes, nullptr);
}

TEST(PlatformRead, WideNameWithNonAsciiCharactersOpensTheSameFile) {
    temp_dir dir;
    const std::string utf8_name = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.mxf";
    const fs::path path = dir.path() / fs::u8path(utf8_name);
    std::ofstream(path, std::ios::binary) << "abcdef";

    // The file was created through std::filesystem and is opened here through a converted folder
    // and a wide literal. A character converted wrongly would name another file and the size query
    // would fail.
    const std::wstring wide = from_utf8(dir.path().string().c_str()) + L"/caf\u00e9 \u65e5\u672c.mxf";
    int64_t size = -1;
    ASSERT_TRUE(file_size(wide.c_str(), size));
    EXPECT_EQ(size, 6);
    int error = -1;
    int fd = open_read(wide.c_str(), error);
    ASSERT_GE(fd, 0) << error;
    char buf[6] = {};
    EXPECT_EQ(read(fd, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    close(fd);
}

TEST(PlatformRead, MissingFiles) {
    temp_dir dir;
    const std::string missing = dir.file("missing.mxf").string();
    int64_t size = 42;
    EXPECT_FALSE(file_size(missing.c_str(), size));
    EXPECT_FALSE(file_size(from_utf8(missing.c_str()).c_str(), size));
    // The cast selects the narrow overload; a bare nullptr would fit the wide one equally well.
    EXPECT_FALSE(file_size(static_cast<const char*>(nullptr), size));
    int error = 0;
    EXPECT_EQ(open_read(missing.c_str(), error), -1);
    EXPECT_EQ(error, ENOENT);
    // Zeroed again so that the ENOENT below cannot be left over from the narrow call.
    error = 0;
    EXPECT_EQ(open_read(from_utf8(missing.c_str()).c_str(), error), -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(open_read(static_cast<const char*>(nullptr), error), -1);
    EXPECT_NE(error, 0);
    EXPECT_EQ(open_buffered_read(missing.c_str(), error), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(remove_file(missing.c_str()));
}

TEST(PlatformRead, BufferedReadSeekAndRemove) {
    temp_dir dir;
    const fs::path path = dir.file("index.idx");
    std::ofstream(path, std::ios::binary) << "0123456789";
    int error = -1;
    buffered_file* f = open_buffered_read(path.string().c_str(), error);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(error, 0);
    char buf[8] = {};
    EXPECT_EQ(read_buffered(f, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_TRUE(seek_buffered(f, 7));
    // Offset 7 leaves "789", so a request for 8 gives 3.
    EXPECT_EQ(read_buffered(f, buf, 8), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
    close_buffered(f);
    close_buffered(nullptr);
    EXPECT_TRUE(remove_file(path.string().c_str()));
    EXPECT_FALSE(fs::exists(path));
}

// ---- Writing ----

TEST(PlatformWrite, CreateExclusiveFailsWhenTheFileExists) {
    temp_dir dir;
    const std::string name = dir.file("new.idx").string();
    int error = -1;
    int fd = create_exclusive(name.c_str(), error);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(write_all(fd, "hello", 5));
    close(fd);

    // The error still holds 0 from the first call, so EEXIST must come from this one.
    EXPECT_EQ(create_exclusive(name.c_str(), error), -1);
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(read_whole(name), "hello") << "the existing file is left alone";
}

TEST(PlatformWrite, ReplaceRenameReplacesTheTarget) {
    temp_dir dir;
    const std::string target = dir.file("clip.idx").string();
    const std::string staged = dir.file("clip.idx.tmp").string();
    std::ofstream(target, std::ios::binary) << "old contents, longer than the new";

    int error = 0;
    int fd = create_exclusive(staged.c_str(), error);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> big(100000);
    // 7 is odd, so each run of 256 bytes holds every byte value once, CR, LF and Ctrl-Z among
    // them. A write in text mode or a lost block would change the result.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    EXPECT_TRUE(write_all(fd, big.data(), big.size()));
    // Closed before the rename, which Windows may refuse for a file that is still open.
    close(fd);

    ASSERT_TRUE(replace_rename(staged.c_str(), target.c_str()));
    EXPECT_FALSE(fs::exists(staged));
    const std::string now = read_whole(target);
    EXPECT_EQ(now, std::string(big.begin(), big.end()));

    EXPECT_FALSE(replace_rename(staged.c_str(), target.c_str())) << "the source is gone";
    // A failed rename must leave the target as it was, here at 100000 bytes.
    EXPECT_EQ(read_whole(target).size(), big.size());
}

// The writer's flush and rename say why they failed, and only the errors
// that can clear by waiting are retried by the index writer.
TEST(PlatformWrite, FlushRenameAndWhichErrorsMayClear) {
    temp_dir dir;
    const std::string target = dir.file("clip.idx").string();
    const std::string staged = dir.file("clip.idx.1").string();
    int error = 0;
    int fd = create_exclusive(staged.c_str(), error);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(write_all(fd, "abc", 3));
    EXPECT_TRUE(flush_to_disk(fd));
    close(fd);
    EXPECT_FALSE(flush_to_disk(fd));
    EXPECT_TRUE(replace_rename(staged.c_str(), target.c_str(), error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read_whole(target), "abc");
    EXPECT_FALSE(replace_rename(staged.c_str(), target.c_str(), error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(error_may_clear(error));
    EXPECT_EQ(create_exclusive((dir.file("missing") / "x").string().c_str(), error), -1);
    EXPECT_FALSE(error_may_clear(error));
    EXPECT_EQ(create_exclusive(target.c_str(), error), -1);
    EXPECT_TRUE(error_may_clear(error));  // a name another writer took: the next name may be free
    EXPECT_TRUE(error_may_clear(EBUSY));
    EXPECT_FALSE(error_may_clear(EACCES));
}

// What a name leads to, learnt without opening it.
TEST(PlatformNames, IdentifyTellsFilesFoldersAndSameFiles) {
    temp_dir dir;
    const std::string a = dir.file("a.mxf").string();
    std::ofstream(a, std::ios::binary) << "12345";
    const file_identity file = identify(a.c_str());
    EXPECT_EQ(file.kind, file_kind::regular);
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(identify(dir.path().string().c_str()).kind, file_kind::folder);
    EXPECT_EQ(identify(dir.file("none").string().c_str()).kind, file_kind::missing);
    EXPECT_TRUE(same_file(file, identify(from_utf8(a.c_str()).c_str())));
    int error = 0;
    const int fd = open_read(a.c_str(), error);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(same_file(file, identify(fd)));
    close(fd);
    const std::string b = dir.file("b.mxf").string();
    std::ofstream(b, std::ios::binary) << "12345";
    EXPECT_FALSE(same_file(file, identify(b.c_str())));
    EXPECT_FALSE(same_file(file_identity{}, file_identity{}));
}

TEST(PlatformWrite, WriteAllFailsOnAClosedDescriptor) {
    temp_dir dir;
    int error = 0;
    int fd = create_exclusive(dir.file("x").string().c_str(), error);
    ASSERT_GE(fd, 0);
    close(fd);
    // Nothing may be opened between the close and this write: the system could hand out the same
    // number again and the write would succeed.
    EXPECT_FALSE(write_all(fd, "x", 1));
}

// ---- Folders ----

TEST(PlatformFolders, ListsEntriesWithoutDotsAndTellsFolders) {
    temp_dir dir;
    std::ofstream(dir.file("A001.MXF")) << "x";
    std::ofstream(dir.file("caf\xc3\xa9.mxf")) << "x";
    fs::create_directory(dir.file("CONTENTS"));

    for (std::string folder : {dir.path().string(), dir.path().string() + "/"}) {
        SCOPED_TRACE(folder);
        // The stale entry shows that a listing replaces what the vector held; appending would give
        // four entries.
        std::vector<dir_entry> entries{{"stale", false}};
        ASSERT_TRUE(list_directory(folder.c_str(), entries));
        // The order of a listing is up to the file system. By byte value 'A' comes before 'C' and
        // 'C' before 'c', which fixes the indexes below.
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].name, "A001.MXF");
        EXPECT_FALSE(entries[0].is_directory);
        EXPECT_EQ(entries[1].name, "CONTENTS");
        EXPECT_TRUE(entries[1].is_directory);
        EXPECT_EQ(entries[2].name, "caf\xc3\xa9.mxf");
    }
}

TEST(PlatformFolders, MissingFolderFails) {
    temp_dir dir;
    std::vector<dir_entry> entries{{"stale", false}};
    EXPECT_FALSE(list_directory(dir.file("nothing").string().c_str(), entries));
    // The vector is cleared on failure as well, so a caller never sees entries of an earlier
    // folder.
    EXPECT_TRUE(entries.empty());
    // No cast is needed here: the element type of the vector selects the narrow overload.
    EXPECT_FALSE(list_directory(nullptr, entries));
}

// ---- Wide names ----

// Every call that takes a name takes a wide one too, with characters beyond
// the Basic Multilingual Plane (a surrogate pair where wchar_t is 16 bits)
// and in names longer than Windows' plain limit of 260 characters.
TEST(PlatformWide, EveryCallTakesWideNames) {
    // The long leaf is 248 bytes in UTF-8 (240 + 4 + 4), and 252 with ".tmp", which stays under
    // the 255 that common file systems allow for one name. Lengthen it with care.
    const std::wstring leaves[] = {L"caf\u00e9 \U0001F3AC.idx", std::wstring(240, L'w') + L"\U0001F3AC.idx"};
    for (const std::wstring& leaf : leaves) {
        SCOPED_TRACE(to_utf8(leaf.c_str()).size());
        temp_dir dir;
        const std::wstring folder = from_utf8(dir.path().u8string().c_str());
        const std::wstring name = folder + wchar_t(separator) + leaf;
        const std::wstring staged = name + L".tmp";

        int error = -1;
        int fd = create_exclusive(staged.c_str(), error);
        ASSERT_GE(fd, 0) << error;
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(write_all(fd, "wide", 4));
        close(fd);
        EXPECT_EQ(create_exclusive(staged.c_str(), error), -1);
        EXPECT_EQ(error, EEXIST);

        // The target is created through its UTF-8 name and replaced through the wide one. If the
        // two named different files, the listing below would find three entries instead of two.
        std::ofstream(dir.path() / fs::u8path(to_utf8(leaf.c_str())), std::ios::binary) << "old";
        ASSERT_TRUE(replace_rename(staged.c_str(), name.c_str()));
        EXPECT_FALSE(replace_rename(staged.c_str(), name.c_str())) << "the source is gone";

        buffered_file* f = open_buffered_read(name.c_str(), error);
        ASSERT_NE(f, nullptr) << error;
        char buf[8] = {};
        EXPECT_EQ(read_buffered(f, buf, sizeof buf), 4u);
        EXPECT_EQ(std::string(buf, 4), "wide");
        close_buffered(f);

        fs::create_directory(dir.path() / "AUDIO");
        for (const std::wstring& listed : {folder, folder + wchar_t(separator)}) {
            std::vector<dir_entry_w> entries{{L"stale", false}};
            ASSERT_TRUE(list_directory(listed.c_str(), entries));
            std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[0].name, L"AUDIO");
            EXPECT_TRUE(entries[0].is_directory);
            // Compared inside EXPECT_TRUE so that a failure prints the name as UTF-8.
            EXPECT_TRUE(entries[1].name == leaf) << to_utf8(entries[1].name.c_str());
            EXPECT_FALSE(entries[1].is_directory);
        }

        EXPECT_TRUE(remove_file(name.c_str()));
        EXPECT_FALSE(remove_file(name.c_str()));
        EXPECT_EQ(open_buffered_read(name.c_str(), error), nullptr);
        EXPECT_EQ(error, ENOENT);
        std::vector<dir_entry_w> entries;
        EXPECT_FALSE(list_directory((folder + L"/missing").c_str(), entries));
        EXPECT_FALSE(list_directory(static_cast<const wchar_t*>(nullptr), entries));
    }
}

}  // namespace
}  // namespace mxf::test
