// mxfDemuxTranslateLocalTag: the UL a local tag stands for in the main
// file's primer pack.
#include <cstring>

#include "api/export_frame.h"
#include "klv/partitions.h"
#include "metadata/local_set.h"

using namespace mxf;

namespace {

int32_t translate_local_tag(mxfdmux_tt demux, uint16_t local_tag, uint8_t* identifier) {
    export_frame frame(demux, "mxfDemuxTranslateLocalTag");
    if (!frame) return 1;
    if (!frame.check(identifier != nullptr, "mxfDemuxTranslateLocalTag - Invalid identifier parameter",
                     unsigned(local_tag))) {
        return 1;
    }
    instance& inst = frame.inst();
    if (inst.files.empty() || !inst.files.front()) return 1;
    std::memset(identifier, 0, sizeof(mxf_ul));
    // The first entry with the tag answers; static and dynamic tags alike.
    const mxf_ul* ul = primer_lookup(*inst.files.front(), local_tag);
    if (!ul) return 1;
    std::memcpy(identifier, ul->bytes, sizeof(mxf_ul));
    return 0;
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxTranslateLocalTag(mxfdmux_tt demux, uint16_t local_tag, uint8_t* identifier) {
    return guarded(1, [&] { return translate_local_tag(demux, local_tag, identifier); });
}
