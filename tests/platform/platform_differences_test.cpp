// What differs between Windows and POSIX and shows to callers, pinned on
// both (doc/platforms.md): the separator of the names the library builds, the
// width of wchar_t in byte counts, binary file access, UTF-8 narrow names, and
// files that a recorder keeps open, appends to and replaces while they are read.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/open.h"
#include "mxf_writer.h"
#include "platform/platform.h"

namespace mxf::test {
namespace {

namespace fs = std::filesystem;
using namespace mxf::platform;

std::string read_descriptor(int fd) {
    std::string out;
    char buf[64];
    for (int64_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    return out;
}

std::string read_whole(const std::string& name) {
    std::ifstream in(fs::u8path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Names ----

TEST(PlatformDifferences, BuiltNamesUseThePlatformsSeparator) {
#if defined(_WIN32)
    EXPECT_EQ(separator, '\\');
#else
    EXPECT_EQ(separator, '/');
#endif
    // Both separators are taken on input, and the open records the platform's.
    const std::string expected = std::string("C:") + separator + "media" + separator + "clip.mxf";
    EXPECT_EQ(normalise_file_name(std::string("C://media\\\\clip.mxf")), expected);
    EXPECT_EQ(normalise_file_name(std::string("C:\\media/clip.mxf")), expected);
}

TEST(PlatformDifferences, WideCharactersAreUtf16OnWindowsAndUtf32Elsewhere) {
#if defined(_WIN32)
    EXPECT_EQ(sizeof(wchar_t), 2u);
    // A character beyond the Basic Multilingual Plane takes a surrogate pair.
    EXPECT_EQ(from_utf8("\xf0\x9f\x8e\xac"), std::wstring({wchar_t(0xD83C), wchar_t(0xDFAC)}));
#else
    EXPECT_EQ(sizeof(wchar_t), 4u);
    EXPECT_EQ(from_utf8("\xf0\x9f\x8e\xac").size(), 1u);
#endif
    EXPECT_EQ(to_utf8(from_utf8("\xf0\x9f\x8e\xac").c_str()), "\xf0\x9f\x8e\xac");
}

TEST(PlatformDifferences, NarrowNamesAreUtf8) {
    // Not the Windows ANSI code page: the same name opens through both calls.
    temp_dir dir;
    const std::string utf8_name = "\xe6\x97\xa5\xe6\x9c\xac caf\xc3\xa9.mxf";
    std::ofstream(dir.file(utf8_name), std::ios::binary) << "abc";
    const std::string narrow = dir.path().u8string() + separator + utf8_name;

    int64_t size = -1;
    ASSERT_TRUE(file_size(narrow.c_str(), size));
    EXPECT_EQ(size, 3);
    int error = -1;
    int fd = open_read(narrow.c_str(), error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(read_descriptor(fd), "abc");
    close(fd);

    std::vector<dir_entry> entries;
    ASSERT_TRUE(list_directory(dir.path().u8string().c_str(), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, utf8_name);
}

TEST(PlatformDifferences, NamesLongerThanWindowsMaxPathWork) {
    // 260 characters is the limit of plain Windows names; a file name of its
    // own may have 255 on both platforms.
    temp_dir dir;
    const std::string leaf = std::string(240, 'n') + ".mxf";
    const std::string name = dir.path().u8string() + separator + leaf;
    ASSERT_GT(name.size(), 260u);

    int error = -1;
    int fd = create_exclusive(name.c_str(), error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_TRUE(write_all(fd, "long", 4));
    close(fd);

    int64_t size = -1;
    EXPECT_TRUE(file_size(name.c_str(), size));
    EXPECT_EQ(size, 4);
    EXPECT_TRUE(file_size(from_utf8(name.c_str()).c_str(), size));
    fd = open_read(from_utf8(name.c_str()).c_str(), error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(read_descriptor(fd), "long");
    close(fd);
    std::vector<dir_entry> entries;
    ASSERT_TRUE(list_directory(dir.path().u8string().c_str(), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, leaf);
    EXPECT_TRUE(remove_file(name.c_str()));
}

TEST(PlatformDifferences, NamesBeyondTheSystemsLimitAreRefused) {
    // More than the 32767 characters Windows takes in any form, and more
    // than PATH_MAX: nothing is opened, whatever a cut name would name.
    const std::string name(40000, 'a');
    int64_t size = -1;
    EXPECT_FALSE(file_size(name.c_str(), size));
    EXPECT_FALSE(file_size(from_utf8(name.c_str()).c_str(), size));
    int error = 0;
    EXPECT_EQ(open_read(name.c_str(), error), -1);
    EXPECT_EQ(error, ENAMETOOLONG);
    error = 0;
    EXPECT_EQ(create_exclusive(name.c_str(), error), -1);
    EXPECT_EQ(error, ENAMETOOLONG);
}

// ---- Binary access ----

// Bytes a text-mode file would change on Windows: CR LF pairs, a lone LF,
// and Ctrl-Z, which ends a text file there.
const std::string text_mode_bytes = std::string("a\r\nb\nc\x1a", 7) + std::string("d\r", 2) + std::string(1, '\0');

TEST(PlatformDifferences, FilesAreReadAndWrittenInBinaryMode) {
    temp_dir dir;
    const std::string name = dir.file("binary.idx").string();
    int error = -1;
    int fd = create_exclusive(name.c_str(), error);
    ASSERT_GE(fd, 0) << error;
    ASSERT_TRUE(write_all(fd, text_mode_bytes.data(), text_mode_bytes.size()));
    close(fd);

    int64_t size = -1;
    ASSERT_TRUE(file_size(name.c_str(), size));
    EXPECT_EQ(size, int64_t(text_mode_bytes.size()));

    fd = open_read(name.c_str(), error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(read_descriptor(fd), text_mode_bytes);
    EXPECT_EQ(seek(fd, 6), 6);
    EXPECT_EQ(read_descriptor(fd), text_mode_bytes.substr(6));
    close(fd);

    buffered_file* f = open_buffered_read(name.c_str(), error);
    ASSERT_NE(f, nullptr) << error;
    std::string buffered(64, '\0');
    buffered.resize(read_buffered(f, buffered.data(), buffered.size()));
    EXPECT_EQ(buffered, text_mode_bytes);
    close_buffered(f);
}

// ---- Files a recorder holds ----

TEST(PlatformDifferences, AFileOpenForWritingIsReadAndItsSizeFollowsItsGrowth) {
    temp_file file;
    std::ofstream writer(file.path(), std::ios::binary | std::ios::app);
    writer << "first" << std::flush;

    int error = -1;
    int fd = open_read(file.name().c_str(), error);
    ASSERT_GE(fd, 0) << "a file being written stays readable: " << error;
    EXPECT_EQ(read_descriptor(fd), "first");

    writer << "+more" << std::flush;
    int64_t size = -1;
    ASSERT_TRUE(file_size(file.name().c_str(), size));
    EXPECT_EQ(size, 10) << "the size of the file as written now";
    ASSERT_TRUE(file_size(from_utf8(file.name().c_str()).c_str(), size));
    EXPECT_EQ(size, 10);
    EXPECT_EQ(read_descriptor(fd), "+more");
    close(fd);
}

// A recorder renames its new index file over the one being read. POSIX
// replaces the name at once; Windows may refuse while a reader holds the
// target (Wine and older Windows do, whatever the sharing), which is why the
// index writer retries its rename. The reader keeps the file it opened.
TEST(PlatformDifferences, AFileBeingReadCanBeReplacedOnceReadersAllowIt) {
    temp_dir dir;
    const std::string target = dir.file("clip.idx").string();
    const std::string staged = dir.file("clip.idx.1").string();
    std::ofstream(target, std::ios::binary) << "old";
    std::ofstream(staged, std::ios::binary) << "new";

    int error = -1;
    int fd = open_read(target.c_str(), error);
    ASSERT_GE(fd, 0) << error;
    buffered_file* f = open_buffered_read(target.c_str(), error);
    ASSERT_NE(f, nullptr) << error;
    const bool replaced_while_open = replace_rename(staged.c_str(), target.c_str());
#if !defined(_WIN32)
    EXPECT_TRUE(replaced_while_open);
#endif
    char buf[3] = {};
    EXPECT_EQ(read_buffered(f, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "old");
    EXPECT_EQ(read_descriptor(fd), "old");
    close_buffered(f);
    close(fd);

    if (!replaced_while_open) {
        EXPECT_EQ(read_whole(target), "old") << "a refused rename leaves the previous file";
        ASSERT_TRUE(replace_rename(staged.c_str(), target.c_str())) << "once the readers are gone";
    }
    EXPECT_EQ(read_whole(target), "new");
    EXPECT_FALSE(fs::exists(staged));
}

TEST(PlatformDifferences, AFileBeingReadCanBeRemoved) {
    temp_file file;
    file.write({'x'});
    int error = -1;
    int fd = open_read(file.name().c_str(), error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_TRUE(remove_file(file.name().c_str()));
    EXPECT_EQ(read_descriptor(fd), "x");
    close(fd);
    EXPECT_FALSE(fs::exists(file.path()));
}

}  // namespace
}  // namespace mxf::test
