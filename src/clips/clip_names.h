// Names of the further files of an OP-Atom clip, built from the main file's
// name for the two folder layouts recorders write:
//
// - a P2 card: CONTENTS/VIDEO/CLIP01.MXF with CONTENTS/AUDIO/CLIP0100.MXF,
//   CLIP0101.MXF, ... (two-digit channel numbers after the video name);
// - sibling VIDEO and AUDIO folders: VIDEO/CLIPV001.MXF with
//   AUDIO/CLIPA001.MXF to CLIPD001.MXF (the fifth character tells the kind).
//
// Names are taken with either separator and built with the platform's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

// A name buffer holds this many characters, the terminating zero included.
inline constexpr std::size_t clip_name_capacity = 65536;

enum class clip_layout : uint8_t { p2_card = 1, video_audio_folders = 2 };

// Which file of the clip is wanted.
struct clip_file_wanted {
    bool source_is_video;  // the main file holds the picture stream
    bool build_video;      // the picture file is wanted
    uint32_t channel;      // else the audio file of this channel, from 0
};

// The name of the wanted file of `main`'s clip in the layout, into `buffer`
// (clip_name_capacity characters): ok, or failure when the name does not
// fit the layout or the buffer. `kept` (optional) receives the length of
// the leading part taken unchanged from `main`.
result build_clip_file_name(const std::string& main, char* buffer, clip_layout layout, const clip_file_wanted& wanted,
                            std::size_t* kept = nullptr);
result build_clip_file_name(const std::wstring& main, wchar_t* buffer, clip_layout layout,
                            const clip_file_wanted& wanted, std::size_t* kept = nullptr);

// The same from the instance's open file name (narrow or wide by its
// wide-name flag); the buffer is of that width.
result build_clip_file_name(const instance& inst, char* buffer, clip_layout layout, const clip_file_wanted& wanted,
                            std::size_t* kept = nullptr);
result build_clip_file_name(const instance& inst, wchar_t* buffer, clip_layout layout, const clip_file_wanted& wanted,
                            std::size_t* kept = nullptr);

// Recorders write upper-case names on file systems that ignore case; a card
// copied to one that does not may hold contents/audio/clip0100.mxf. When the
// name in `buffer` does not exist, each part after the first `kept`
// characters is replaced by the entry of its folder that differs from it in
// ASCII case only, where there is one. The buffer is left as it was when a
// part has no such entry.
void match_name_case(char* buffer, std::size_t kept);
void match_name_case(wchar_t* buffer, std::size_t kept);

}  // namespace mxf
