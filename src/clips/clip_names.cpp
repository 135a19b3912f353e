/*
 * Builds the name of another clip file from the main file's name and fits its spelling to the
 * folders on disk. build_name copies the main name, lets the layout's builder cut it back to a
 * folder prefix and append new folders, base name and extension, and fills the buffer only if the
 * result fits. match_name_case is meant to run next on that buffer with the same `kept` length; it
 * looks up each later part in its folder. Templates serve both character widths, and no state is
 * held between calls.
 */
#include "clips/clip_names.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/platform.h"

namespace mxf {

namespace {

// One constant serves both widths: std::string and std::wstring use the same largest std::size_t
// value.
constexpr std::size_t npos = std::string::npos;

// Patterns are written with '\' for a folder separator, which matches
// either separator in a name.
template <class Char>
bool matches_at(const std::basic_string<Char>& name, std::size_t at, const char* pattern) {
    const std::size_t length = std::strlen(pattern);
    // The position is tested first, so that the subtraction cannot wrap around.
    if (at > name.size() || name.size() - at < length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const Char c = name[at + i];
        if (pattern[i] == '\\' ? !platform::is_separator(c) : c != Char(pattern[i])) return false;
    }
    return true;
}

template <class Char>
std::size_t find_first(const std::basic_string<Char>& name, const char* pattern, std::size_t from = 0) {
    // Starting at or beyond the end finds nothing. Letters are compared exactly, which is why
    // callers pass both spellings.
    for (std::size_t at = from; at < name.size(); ++at) {
        if (matches_at(name, at, pattern)) return at;
    }
    return npos;
}

template <class Char>
std::size_t find_last(const std::basic_string<Char>& name, const char* pattern) {
    // The test comes before the decrement, so index 0 is still visited and an empty name ends at
    // once without wrapping.
    for (std::size_t at = name.size(); at-- > 0;) {
        if (matches_at(name, at, pattern)) return at;
    }
    return npos;
}

// The upper-case spelling, else the lower-case one.
template <class Char>
std::size_t find_last_either(const std::basic_string<Char>& name, const char* upper, const char* lower) {
    // An upper-case match wins even when a lower-case one stands later in the name; mixed
    // spellings are not found.
    std::size_t at = find_last(name, upper);
    return at != npos ? at : find_last(name, lower);
}

// Turns a pattern into name text, with the platform's separator in place of each '\'.
template <class Char>
std::basic_string<Char> widen(const char* text) {
    std::basic_string<Char> out;
    for (const char* p = text; *p; ++p) out.push_back(*p == '\\' ? Char(platform::separator) : Char(*p));
    return out;
}

template <class Char>
std::size_t last_separator(const std::basic_string<Char>& name) {
    for (std::size_t at = name.size(); at-- > 0;) {
        if (platform::is_separator(name[at])) return at;
    }
    return npos;
}

// Cuts `name` before the extension of its last part and gives that part's
// base name. The extension is looked for in the last part only, so that a
// folder named like an MXF file does not cut the name short.
template <class Char>
bool split_base_name(std::basic_string<Char>& name, std::basic_string<Char>& base) {
    // For "/a.MXF/b.mxf" the last part starts at 7 and its dot is at 8, which leaves "/a.MXF/b" as
    // the name and "b" as the base. On failure both strings are unchanged.
    const std::size_t part = last_separator(name) == npos ? 0 : last_separator(name) + 1;
    std::size_t dot = find_first(name, ".MXF", part);
    if (dot == npos) dot = find_first(name, ".mxf", part);
    if (dot == npos) return false;
    name.resize(dot);
    base = name.substr(part);
    return true;
}

template <class Char>
void append_decimal(std::basic_string<Char>& name, uint32_t value) {
    // Ten digits hold the largest uint32_t, 4294967295. They are produced lowest first and
    // appended in reverse; the do loop gives 0 its one digit.
    Char digits[10];
    int count = 0;
    do {
        digits[count++] = Char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) name.push_back(digits[--count]);
}

// With '/' as separator, the narrow name "/card/CONTENTS/AUDIO/0001AB00.MXF" asked for its picture
// file loses "00" and becomes "/card/CONTENTS/VIDEO/0001AB.MXF", with `kept` 5 for "/card". From
// that picture file, channel 3 gives "/card/CONTENTS/AUDIO/0001AB03.MXF".
template <class Char>
bool build_p2_name(std::basic_string<Char>& name, const clip_file_wanted& wanted, std::size_t& kept) {
    constexpr bool wide = sizeof(Char) > 1;
    std::basic_string<Char> base;
    if (!split_base_name(name, base)) return false;
    // A narrow name is taken from the card's root and gets the whole
    // CONTENTS path; a wide one keeps the CONTENTS folder of the main name.
    std::size_t folder;
    if (wide) {
        folder = wanted.source_is_video ? find_last_either(name, "\\VIDEO", "\\video")
                                        : find_last_either(name, "\\AUDIO", "\\audio");
    } else {
        folder = wanted.source_is_video ? find_last_either(name, "\\CONTENTS\\VIDEO", "\\contents\\video")
                                        : find_last_either(name, "\\CONTENTS\\AUDIO", "\\contents\\audio");
    }
    if (folder == npos) return false;
    name.resize(folder);
    kept = folder;
    // The picture file's name is the audio file's without its two-digit channel.
    const bool trim_channel = wanted.build_video || !wanted.source_is_video;
    // At least one character must remain once the channel digits are gone.
    if (trim_channel && base.size() <= 2) return false;
    if (trim_channel) base.resize(base.size() - 2);
    if (wanted.build_video) {
        name += widen<Char>(wide ? "\\VIDEO\\" : "\\CONTENTS\\VIDEO\\");
        name += base;
    } else {
        if (wanted.channel > (wide ? 9999u : 99u)) return false;
        name += widen<Char>(wide ? "\\AUDIO\\" : "\\CONTENTS\\AUDIO\\");
        name += base;
        // Pads to two digits: 3 becomes "03", 12 stays "12".
        if (wanted.channel < 10) name.push_back(Char('0'));
        append_decimal(name, wanted.channel);
    }
    name += widen<Char>(".MXF");
    return true;
}

// With '/' as separator, "/x/VIDEO/CLIPV001.MXF" asked for channel 1 keeps "/x", takes the head
// "CLIP", adds the letter B and the last three characters, and gives "/x/AUDIO/CLIPB001.MXF".
template <class Char>
bool build_folders_name(std::basic_string<Char>& name, const clip_file_wanted& wanted, std::size_t& kept) {
    for (const char* p2 : {"\\CONTENTS\\VIDEO", "\\contents\\video", "\\CONTENTS\\AUDIO", "\\contents\\audio"}) {
        // A name with such a card path is refused here and left to the P2 layout, although its
        // inner folder would fit this one too.
        if (find_first(name, p2) != npos) return false;
    }
    std::basic_string<Char> base;
    if (!split_base_name(name, base)) return false;
    const std::size_t folder = wanted.source_is_video ? find_last_either(name, "\\VIDEO", "\\video")
                                                      : find_last_either(name, "\\AUDIO", "\\audio");
    if (folder == npos) return false;
    name.resize(folder);
    kept = folder;
    // The kind letter stands fourth from the end of the base name.
    if (base.size() < 4) return false;
    const std::basic_string<Char> head = base.substr(0, base.size() - 4);
    if (wanted.build_video) {
        name += widen<Char>("\\VIDEO\\");
        name += head;
        name.push_back(Char('V'));
        // substr throws when it starts beyond the end, so the start is limited to the size; a base
        // of four characters adds nothing here.
        name += base.substr(std::min<std::size_t>(5, base.size()), 3);
    } else {
        name += widen<Char>("\\AUDIO\\");
        name += head;
        // Four audio files have letters; a fifth has none.
        if (wanted.channel < 4) name.push_back(Char('A' + wanted.channel));
        name += base.substr(base.size() - 3);
    }
    name += widen<Char>(".MXF");
    return true;
}

template <class Char>
result build_name(const std::basic_string<Char>& main, Char* buffer, clip_layout layout, const clip_file_wanted& wanted,
                  std::size_t* kept) {
    // On each failure the buffer and `kept` are left untouched, so callers must look at the result
    // before using them.
    if (!buffer) return result::failure;
    // The builders edit their argument in place and may give up halfway, hence the copy.
    std::basic_string<Char> name = main;
    std::size_t kept_length = 0;
    bool built = false;
    if (layout == clip_layout::p2_card) built = build_p2_name(name, wanted, kept_length);
    if (layout == clip_layout::video_audio_folders) built = build_folders_name(name, wanted, kept_length);
    // The last character of the buffer is always the terminating zero.
    if (!built || name.size() >= clip_name_capacity) return result::failure;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = Char(0);
    if (kept) *kept = kept_length;
    return result::ok;
}

// Folds A to Z only, independent of the locale; other characters must match exactly.
template <class Char>
Char fold_ascii(Char c) {
    return c >= Char('A') && c <= Char('Z') ? Char(c - 'A' + 'a') : c;
}

template <class Char>
bool equal_ignoring_ascii_case(const std::basic_string<Char>& a, const std::basic_string<Char>& b) {
    // The sizes are compared first because std::equal would otherwise read beyond the end of a
    // shorter `b`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](Char x, Char y) { return fold_ascii(x) == fold_ascii(y); });
}

// The size is only needed for the call; its success is what tells that the name exists.
bool name_exists(const char* name) {
    int64_t size = 0;
    return platform::file_size(name, size);
}
bool name_exists(const wchar_t* name) {
    int64_t size = 0;
    return platform::file_size(name, size);
}

template <class Char, class Entry>
bool listed_spelling(const std::basic_string<Char>& folder, std::basic_string<Char>& part) {
    std::vector<Entry> entries;
    if (!platform::list_directory(folder.c_str(), entries)) return false;
    bool found = false;
    std::basic_string<Char> best;
    for (const Entry& e : entries) {
        // An exact match ends the search at once, even after other spellings were seen. Without
        // one, "VIDEO" with "video" and "Video" listed becomes "Video", as 'V' sorts before 'v'.
        if (e.name == part) return true;
        // Of several spellings the lowest, whatever order the folder lists them in.
        if (equal_ignoring_ascii_case(e.name, part) && (!found || e.name < best)) {
            best = e.name;
            found = true;
        }
    }
    if (found) part = best;
    return found;
}

// Walks the parts after the first `kept` characters and replaces each by its listed spelling. The
// prefix comes from the main file's name and is not looked up.
template <class Char, class Entry>
void match_case(Char* buffer, std::size_t kept) {
    // A name that already exists is left as it is, which also spares the folder listings.
    if (!buffer || name_exists(buffer)) return;
    const std::basic_string<Char> name = buffer;
    if (kept > name.size()) return;
    std::basic_string<Char> built = name.substr(0, kept);
    std::size_t at = kept;
    while (at < name.size()) {
        if (platform::is_separator(name[at])) {
            // Separators are copied one by one, so the result keeps the length of the original.
            built.push_back(name[at++]);
            continue;
        }
        std::size_t end = at;
        while (end < name.size() && !platform::is_separator(name[end])) ++end;
        std::basic_string<Char> part = name.substr(at, end - at);
        // With nothing in front of the part, the current folder is listed.
        std::basic_string<Char> folder = built.empty() ? widen<Char>(".") : built;
        // One part without a match ends the work with the buffer unchanged, so no half-adapted
        // name is left behind.
        if (!listed_spelling<Char, Entry>(folder, part)) return;
        // The corrected part becomes folder text for the next round: once "CONTENTS" was found as
        // "contents", the next listing is made in "contents".
        built += part;
        at = end;
    }
    // Same length: only the case of ASCII letters changed.
    std::copy(built.begin(), built.end(), buffer);
}

}  // namespace

// Takes the main name directly, so no width has to be checked against an instance.
result build_clip_file_name(const std::string& main, char* buffer, clip_layout layout, const clip_file_wanted& wanted,
                            std::size_t* kept) {
    return build_name(main, buffer, layout, wanted, kept);
}

result build_clip_file_name(const std::wstring& main, wchar_t* buffer, clip_layout layout,
                            const clip_file_wanted& wanted, std::size_t* kept) {
    return build_name(main, buffer, layout, wanted, kept);
}

result build_clip_file_name(const instance& inst, char* buffer, clip_layout layout, const clip_file_wanted& wanted,
                            std::size_t* kept) {
    // The buffer's width must be that of the instance's name; the other overload refuses the
    // opposite case.
    if (inst.wide_name) return result::failure;
    return build_name(inst.file_name, buffer, layout, wanted, kept);
}

result build_clip_file_name(const instance& inst, wchar_t* buffer, clip_layout layout, const clip_file_wanted& wanted,
                            std::size_t* kept) {
    if (!inst.wide_name) return result::failure;
    return build_name(inst.file_name_w, buffer, layout, wanted, kept);
}

// Entries are listed in the width of the buffer, so names can be compared without conversion.
void match_name_case(char* buffer, std::size_t kept) { match_case<char, platform::dir_entry>(buffer, kept); }
void match_name_case(wchar_t* buffer, std::size_t kept) { match_case<wchar_t, platform::dir_entry_w>(buffer, kept); }

}  // namespace mxf
