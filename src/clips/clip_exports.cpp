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
    const char* invalid_number;
};

constexpr export_messages narrow_messages{"mxfDemuxGetClipFileName",
                                          "mxfDemuxGetClipFileName - Invalid file_name parameter",
                                          "mxfDemuxGetClipFileName - The file was opened with a wide name",
                                          "mxfDemuxGetClipFileName - Invalid file number %u, the clip has %u files"};
constexpr export_messages wide_messages{"mxfDemuxGetClipFileNameW",
                                        "mxfDemuxGetClipFileNameW - Invalid file_name parameter",
                                        "mxfDemuxGetClipFileNameW - The file was opened with a narrow name",
                                        "mxfDemuxGetClipFileNameW - Invalid file number %u, the clip has %u files"};

template <class Char>
int32_t get_clip_file_name(mxfdmux_tt demux, uint32_t file_number, const Char** file_name, const export_messages& m) {
    export_frame frame(demux, m.name);
    if (!frame) return 1;
    if (!frame.check(file_name != nullptr, m.invalid_parameter)) return 1;
    *file_name = nullptr;
    if (!frame.require_open()) return 1;
    const instance& inst = frame.inst();
    if (!frame.check((inst.wide_name != 0) == (sizeof(Char) > 1), m.other_width)) return 1;
    const uint32_t count = uint32_t(inst.files.size());
    if (!frame.check(file_number < count, m.invalid_number, file_number, count)) return 1;
    const file_structure& file = *inst.files[file_number];
    if constexpr (sizeof(Char) == 1) {
        *file_name = file.file_name.get();
    } else {
        *file_name = file.file_name_w.get();
    }
    return *file_name ? 0 : 1;
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxGetClipFileName(mxfdmux_tt demux, uint32_t file_number, const char** file_name) {
    return guarded(1, [&] { return get_clip_file_name(demux, file_number, file_name, narrow_messages); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxGetClipFileNameW(mxfdmux_tt demux, uint32_t file_number,
                                                        const wchar_t** file_name) {
    return guarded(1, [&] { return get_clip_file_name(demux, file_number, file_name, wide_messages); });
}
