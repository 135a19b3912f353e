// The files of the open clip for mxfdemux info: the main file, then the
// further files an OP-Atom clip was opened with (--open-external-files).
#include "info_files.h"

#include <cstdio>

namespace mxfdemux {

std::vector<std::string> clip_files(mxfdmux_tt demux) {
    std::vector<std::string> files;
    const char* name = nullptr;
    for (uint32_t i = 0; mxfDemuxGetClipFileName(demux, i, &name) == 0 && name; ++i) files.push_back(name);
    return files;
}

void print_files(mxfdmux_tt demux, info_output& out) {
    const std::vector<std::string> files = clip_files(demux);
    if (out.json) {
        out.j.begin_array("files");
        for (const std::string& f : files) out.j.string(nullptr, f);
        out.j.end_array();
        return;
    }
    // A file on its own is named on the first line already.
    if (files.size() < 2) return;
    std::printf("clip files: %zu\n", files.size());
    for (const std::string& f : files) std::printf("  %s\n", f.c_str());
}

}  // namespace mxfdemux
