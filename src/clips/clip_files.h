// Finding the further files of an OP-Atom clip: preparing a parser for a
// file named by a folder layout, and the scan of the main file's folder for
// files of the same material package.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"
#include "clips/clip_names.h"
#include "metadata/local_set.h"

namespace mxf {

struct mxf_parser;

// What a way of finding a further file gave: a parser ready to read it, or
// none, with `missing` set when a name was found but no such file exists.
struct clip_lookup {
    mxf_parser* parser = nullptr;
    bool missing = false;
};

// A parser with the library's own file access on the file named in `name`
// (zero-terminated, of the instance's name width); none after a failure to
// create it or to attach the file.
clip_lookup prepare_clip_parser(instance& inst, const char* name);
clip_lookup prepare_clip_parser(instance& inst, const wchar_t* name);

// The name of the wanted file in the layout, into `buffer`, and a parser
// for it; none when the layout does not fit the main file's name or names
// the main file itself.
clip_lookup open_clip_file(instance& inst, char* buffer, clip_layout layout, const clip_file_wanted& wanted);
clip_lookup open_clip_file(instance& inst, wchar_t* buffer, clip_layout layout, const clip_file_wanted& wanted);

// Reads each MXF file of the main file's folder far enough to see its
// material package; a file of `material` gives its name to the external
// essence reference of its file package. Only the folder itself is listed.
// ok, or failure when the name buffers cannot be allocated or a wide name
// has no folder.
result locate_clip_files(instance& inst, const umid& material);

// One candidate of the folder scan; ok when it belongs to the clip.
result probe_clip_file(instance& inst, const char* candidate, const umid& material);
result probe_clip_file(instance& inst, const wchar_t* candidate, const umid& material);

// The name equals the main file's, character by character.
bool is_main_file_name(const instance& inst, const char* name);
bool is_main_file_name(const instance& inst, const wchar_t* name);

}  // namespace mxf
