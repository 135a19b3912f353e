// MPEG-4 Visual headers (ISO/IEC 14496-2 clause 6.2): the video object
// planes of one element, as XDCAM proxy files carry several in one element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mxf {

struct vop_unit {
    std::size_t at;       // first byte of the unit in the element
    uint8_t coding_type;  // vop_coding_type: 0 I, 1 P, 2 B, 3 S
};

// One unit per VOP, each starting at the first header that precedes its
// VOP (a VOL or GOV header belongs to the VOP that follows it); the first
// unit starts at the element's first byte. An element without a VOP is one
// intra unit. `units` is cleared first.
void list_vop_units(const uint8_t* data, std::size_t size, std::vector<vop_unit>& units);

}  // namespace mxf
