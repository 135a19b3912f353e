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

namespace {

void print_json_string(const std::string& s) {
    std::printf("\"");
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            std::printf("\\%c", c);
        } else if (c < 0x20) {
            std::printf("\\u%04x", c);
        } else {
            std::printf("%c", c);
        }
    }
    std::printf("\"");
}

}  // namespace

void print_files_text(mxfdmux_tt demux) {
    const std::vector<std::string> files = clip_files(demux);
    // A file on its own is named on the first line already.
    if (files.size() < 2) return;
    std::printf("clip files: %zu\n", files.size());
    for (const std::string& f : files) std::printf("  %s\n", f.c_str());
}

void print_files_json(mxfdmux_tt demux) {
    std::printf(", \"files\": [");
    const std::vector<std::string> files = clip_files(demux);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) std::printf(", ");
        print_json_string(files[i]);
    }
    std::printf("]");
}

}  // namespace mxfdemux
