// The names of a clip's further files in the two folder layouts.
#include "clips/clip_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace mxf {
namespace {

struct name_case {
    const char* main;
    clip_layout layout;
    clip_file_wanted wanted;
    const char* kept;   // the leading part taken from `main`; null: the layout gives no name
    const char* added;  // what the layout adds, written with '/' for the platform's separator
};

// `added` with the platform's separator.
template <class Char>
std::basic_string<Char> native(const char* added) {
    std::basic_string<Char> out;
    for (const char* p = added; *p; ++p) out.push_back(*p == '/' ? Char(platform::separator) : Char(*p));
    return out;
}

std::string built(const std::string& main, clip_layout layout, const clip_file_wanted& wanted, std::size_t& kept) {
    std::vector<char> buffer(clip_name_capacity, '?');
    if (build_clip_file_name(main, buffer.data(), layout, wanted, &kept) != result::ok) return "(none)";
    return buffer.data();
}

TEST(ClipNames, BothLayouts) {
    const clip_layout p2 = clip_layout::p2_card, folders = clip_layout::video_audio_folders;
    const name_case cases[] = {
        {"/r/CONTENTS/VIDEO/CLIP01.MXF", p2, {true, false, 0}, "/r", "/CONTENTS/AUDIO/CLIP0100.MXF"},
        {"/r/CONTENTS/VIDEO/CLIP01.MXF", p2, {true, false, 3}, "/r", "/CONTENTS/AUDIO/CLIP0103.MXF"},
        {"/r/CONTENTS/VIDEO/CLIP01.MXF", p2, {true, false, 11}, "/r", "/CONTENTS/AUDIO/CLIP0111.MXF"},
        {"/r/CONTENTS/AUDIO/CLIP0102.MXF", p2, {false, true, 0}, "/r", "/CONTENTS/VIDEO/CLIP01.MXF"},
        {"/r/CONTENTS/AUDIO/CLIP0102.MXF", p2, {false, false, 0}, "/r", "/CONTENTS/AUDIO/CLIP0100.MXF"},
        {"/r/contents/video/clip01.mxf", p2, {true, false, 1}, "/r", "/CONTENTS/AUDIO/clip0101.MXF"},
        // The part taken from the main name is kept as it is (an open has already
        // normalised it).
        {"C:\\r\\CONTENTS\\VIDEO\\CLIP01.MXF", p2, {true, false, 0}, "C:\\r", "/CONTENTS/AUDIO/CLIP0100.MXF"},
        {"/r/Contents/Video/CLIP01.MXF", p2, {true, false, 0}, nullptr, nullptr},  // only two spellings are known
        {"/r/CONTENTS/VIDEO/CLIP01.MOV", p2, {true, false, 0}, nullptr, nullptr},
        {"/r/CONTENTS/VIDEO/C.MXF", p2, {false, true, 0}, nullptr, nullptr},  // no base name left
        {"/r/CONTENTS/VIDEO/CLIP01.MXF", p2, {true, false, 100}, nullptr, nullptr},
        {"/r.MXF/CONTENTS/VIDEO/CLIP01.MXF", p2, {true, false, 0}, "/r.MXF", "/CONTENTS/AUDIO/CLIP0100.MXF"},
        {"/r/VIDEO/CLIPV001.MXF", folders, {true, false, 0}, "/r", "/AUDIO/CLIPA001.MXF"},
        {"/r/VIDEO/CLIPV001.MXF", folders, {true, false, 3}, "/r", "/AUDIO/CLIPD001.MXF"},
        {"/r/VIDEO/CLIPV001.MXF", folders, {true, false, 4}, "/r", "/AUDIO/CLIP001.MXF"},
        {"/r/AUDIO/CLIPB001.MXF", folders, {false, true, 0}, "/r", "/VIDEO/CLIPV001.MXF"},
        {"/r/audio/clipb001.mxf", folders, {false, false, 2}, "/r", "/AUDIO/clipC001.MXF"},
        {"/r/CONTENTS/VIDEO/CLIPV001.MXF", folders, {true, false, 0}, nullptr, nullptr},  // a P2 card
        {"/r/VIDEO/V01.MXF", folders, {true, false, 0}, nullptr, nullptr},                // too short a base name
        // Base names of other lengths than eight: the letter goes fourth from
        // the end, and a picture name takes the three characters from the sixth.
        {"/r/VIDEO/ABCDEFV001.MXF", folders, {true, false, 1}, "/r", "/AUDIO/ABCDEFB001.MXF"},
        {"/r/AUDIO/ABCDEFB001.MXF", folders, {false, true, 0}, "/r", "/VIDEO/ABCDEFVFB0.MXF"},
        {"/r/AUDIO/ABCB001.MXF", folders, {false, true, 0}, "/r", "/VIDEO/ABCV01.MXF"},
        {"/r/CLIPS/CLIPV001.MXF", folders, {true, false, 0}, nullptr, nullptr},
    };
    for (const name_case& c : cases) {
        std::size_t kept = 0;
        const std::string name = built(c.main, c.layout, c.wanted, kept);
        if (!c.kept) {
            EXPECT_EQ(name, "(none)") << c.main;
            continue;
        }
        EXPECT_EQ(name, c.kept + native<char>(c.added)) << c.main;
        EXPECT_EQ(kept, std::strlen(c.kept)) << c.main;
    }
}

// A wide name keeps the CONTENTS folder of the main name.
TEST(ClipNames, WideNames) {
    std::vector<wchar_t> buffer(clip_name_capacity);
    ASSERT_EQ(build_clip_file_name(std::wstring(L"/r/カード/CONTENTS/VIDEO/CLIP01.MXF"), buffer.data(),
                                   clip_layout::p2_card, {true, false, 1234}),
              result::ok);
    EXPECT_EQ(std::wstring(buffer.data()), L"/r/カード/CONTENTS" + native<wchar_t>("/AUDIO/CLIP011234.MXF"));
    EXPECT_EQ(build_clip_file_name(std::wstring(L"/r/CONTENTS/VIDEO/CLIP01.MXF"), buffer.data(), clip_layout::p2_card,
                                   {true, false, 10000}),
              result::failure);
    ASSERT_EQ(build_clip_file_name(std::wstring(L"/r/AUDIO/ÉTÉSA001.MXF"), buffer.data(),
                                   clip_layout::video_audio_folders, {false, true, 0}),
              result::ok);
    EXPECT_EQ(std::wstring(buffer.data()), L"/r" + native<wchar_t>("/VIDEO/") + L"ÉTÉSV001.MXF");
}

// A built name must leave room for the terminating zero of its buffer; the
// buffer is not written past its end, nor at all when the name is too long.
TEST(ClipNames, NamesAtTheBufferLimit) {
    const std::string tail = "/CONTENTS/VIDEO/CLIP01.MXF";
    for (std::size_t main_length : {clip_name_capacity - 3, clip_name_capacity - 2, clip_name_capacity - 1}) {
        const std::string main = std::string(main_length - tail.size(), 'd') + tail;
        std::vector<char> buffer(clip_name_capacity + 8, '?');
        // The audio name is two characters longer than the main one.
        const result r = build_clip_file_name(main, buffer.data(), clip_layout::p2_card, {true, false, 0});
        if (main_length + 2 <= clip_name_capacity - 1) {
            ASSERT_EQ(r, result::ok) << main_length;
            EXPECT_EQ(std::string(buffer.data()).size(), main_length + 2);
        } else {
            EXPECT_EQ(r, result::failure) << main_length;
            EXPECT_EQ(buffer[0], '?');
        }
        for (std::size_t i = clip_name_capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '?');
    }
}

}  // namespace
}  // namespace mxf
