// Typed access to the descriptor a descriptor_ref points at.
#pragma once

#include "metadata/descriptor_records.h"
#include "metadata/structural_records.h"

namespace mxf {

// The file descriptor head of a picture, sound or data descriptor (kinds 1
// to 4, 6 to 8, 10 and 11; also a multiple descriptor, 9); null otherwise.
const file_descriptor_head* descriptor_head(const descriptor_ref& ref);
// The picture descriptor of kinds 1 to 4, else null.
const picture_descriptor_record* picture_descriptor_of(const descriptor_ref& ref);
// The sound descriptor of kinds 6 to 8, else null.
const sound_descriptor_record* sound_descriptor_of(const descriptor_ref& ref);

}  // namespace mxf
