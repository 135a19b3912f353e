// mxfDemuxIsIndexVersionCompatible.
#include "api/export_frame.h"
#include "index/external_index.h"

using namespace mxf;

namespace {

// No open file is required, so a caller can ask before opening anything. The answer of
// index_version_compatible is passed on unchanged, while a refused handle or a null path gives 1.
int32_t check_index_version(mxfdmux_tt demux, const char* path) {
    export_frame frame(demux, "mxfDemuxIsIndexVersionCompatible");
    if (!frame) return 1;
    if (!frame.check(path != nullptr, "mxfDemuxIsIndexVersionCompatible - Invalid index filename parameter")) return 1;
    return index_version_compatible(frame.inst(), path);
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxIsIndexVersionCompatible(mxfdmux_tt demux, const char* path) {
    return guarded(1, [&] { return check_index_version(demux, path); });
}
