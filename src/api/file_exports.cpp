// mxfDemuxOpen, mxfDemuxOpenW and mxfDemuxClose.
#include <cwchar>

#include "api/close.h"
#include "api/export_frame.h"
#include "api/open.h"

namespace mxf {
namespace {

// The count is in characters of the given type, without the terminator. A narrow name of 65535
// characters plus its terminator just fills the 65536 characters of
// external_essence_ref::file_name.
constexpr std::size_t longest_file_name = 65535;

template <class Char>
int32_t open_export(mxfdmux_tt demux, const Char* name, const char* const (&messages)[4]) {
    export_frame frame(demux, messages[3]);
    if (!frame || frame.refused_in_callback() || !name) return 1;
    instance& inst = frame.inst();
    if (!frame.check(!inst.file_open, messages[0])) return 1;
    std::size_t length = std::char_traits<Char>::length(name);
    if (!frame.check(length != 0, messages[1])) return 1;
    if (!frame.check(length <= longest_file_name, messages[2])) return 1;
    inst.wide_name = sizeof(Char) == 1 ? 0 : 1;
    if constexpr (sizeof(Char) == 1) {
        return to_int(open_instance_file(inst, name, nullptr));
    } else {
        return to_int(open_instance_file(inst, nullptr, name));
    }
}

constexpr const char* open_messages[4] = {
    "mxfDemuxOpen - A file is already open",
    "mxfDemuxOpen - Invalid filename parameter",
    "mxfDemuxOpen - Unable to handle filename length",
    "mxfDemuxOpen",
};
constexpr const char* open_w_messages[4] = {
    "mxfDemuxOpenW - A file is already open",
    "mxfDemuxOpenW - Invalid filename parameter",
    "mxfDemuxOpenW - Unable to handle filename length",
    "mxfDemuxOpenW",
};

}  // namespace
}  // namespace mxf

using namespace mxf;

// An open that ends by an exception has released what it built through the
// close sequence, like any failed open.
extern "C" MXFDMUX_API int32_t mxfDemuxOpen(mxfdmux_tt demux, void*, const char* file_name) {
    return guarded(1, [&] { return open_export(demux, file_name, open_messages); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxOpenW(mxfdmux_tt demux, void*, const wchar_t* file_name) {
    return guarded(1, [&] { return open_export(demux, file_name, open_w_messages); });
}

extern "C" MXFDMUX_API void mxfDemuxClose(mxfdmux_tt demux) {
    guarded([&] {
        export_frame frame(demux, "mxfDemuxClose");
        if (!frame || frame.refused_in_callback()) return;
        close_instance(*demux);
    });
}
