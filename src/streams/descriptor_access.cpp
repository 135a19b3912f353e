#include "streams/descriptor_access.h"

namespace mxf {

const picture_descriptor_record* picture_descriptor_of(const descriptor_ref& ref) {
    switch (ref.descriptor_kind) {
    case descriptor_generic_picture:
        return static_cast<const picture_descriptor_record*>(ref.descriptor);
    case descriptor_cdci:
        // The cast names the concrete record first; the return then converts it to its picture
        // base, which adjusts the address if needed.
        return static_cast<const cdci_descriptor_record*>(ref.descriptor);
    case descriptor_mpeg_video:
        return static_cast<const mpeg_descriptor_record*>(ref.descriptor);
    case descriptor_rgba:
        return static_cast<const rgba_descriptor_record*>(ref.descriptor);
    default:
        return nullptr;
    }
}

const sound_descriptor_record* sound_descriptor_of(const descriptor_ref& ref) {
    switch (ref.descriptor_kind) {
    case descriptor_generic_sound:
        return static_cast<const sound_descriptor_record*>(ref.descriptor);
    case descriptor_wave_audio:
        return static_cast<const wave_descriptor_record*>(ref.descriptor);
    case descriptor_aes3_audio:
        return static_cast<const aes3_descriptor_record*>(ref.descriptor);
    default:
        return nullptr;
    }
}

const file_descriptor_head* descriptor_head(const descriptor_ref& ref) {
    if (!ref.descriptor) return nullptr;
    if (const auto* p = picture_descriptor_of(ref)) return p;
    if (const auto* s = sound_descriptor_of(ref)) return s;
    switch (ref.descriptor_kind) {
    case descriptor_vbi_data:
    case descriptor_anc_data:
        return static_cast<const data_descriptor_record*>(ref.descriptor);
    case descriptor_multiple:
        return static_cast<const multiple_descriptor_record*>(ref.descriptor);
    case descriptor_other:
        return static_cast<const other_descriptor_record*>(ref.descriptor);
    default:
        return nullptr;
    }
}

}  // namespace mxf
