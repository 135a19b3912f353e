// mxfDemuxGetClipFileName and mxfDemuxGetClipFileNameW: the files of the
// open clip, for callers that show or check what an open read.
#include "api/export_frame.h"
#include "klv/partitions.h"

using namespace mxf;

namespace {

struct export_messages {
    const char* name;
    const char* invalid_parameter;
    const char* other_width;
};

constexpr export_messages narrow_messages{"mxfDemuxGetClipFileName",
                                          "mxfDemuxGetClipFileName - Invalid file_name parameter",
                                          "mxfDemuxGetClipFileName - The file was opened with a wide name"};
constexpr export_messages wide_messages{"mxfDemuxGetClipFileNameW",
                                        "mxfDemuxGetClipFileNameW - Invalid file_name parameter",
                                        "mxfDemuxGetClipFileNameW - The file was opened with a narrow name"};

template <class Char>
int32_t get_clip_file_name(mxfdmux_tt demux, uint32_t file_number, const Char** file_name, const export_messages& m) {
    export_frame frame(demux, m.name);
    if (!frame) return 1;
    if (!frame.check(file_name != nullptr, m.invalid_parameter)) return 1;
    *file_name = nullptr;
    if (!frame.require_open()) return 1;
    const instance& inst = frame.inst();
    if (!frame.check((inst.wide_name != 0) == (sizeof(Char) > 1), m.other_width)) return 1;
    // Beyond the last file the name is null: callers ask until they get one.
    if (file_number >= inst.files.size()) return 0;
    const file_structure& file = *inst.files[file_number];
    if constexpr (sizeof(Char) == 1) {
        *file_name = file.file_name.get();
    } else {
        *file_name = file.file_name_w.get();
    }
    return 0;
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxGetClipFileName(mxfdmux_tt demux, uint32_t file_number, const char** file_name) {
    return guarded(1, [&] { return get_clip_file_name(demux, file_number, file_name, narrow_messages); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxGetClipFileNameW(mxfdmux_tt demux, uint32_t file_number,
                                                        const wchar_t** file_name) {
    return guarded(1, [&] { return get_clip_file_name(demux, file_number, file_name, wide_messages); });
}
