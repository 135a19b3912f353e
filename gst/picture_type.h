// Whether a picture can be decoded on its own, read from its bytes: for
// units the index does not describe (a growing file before its index).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxgst {

// MPEG-2 and MPEG-4 Visual: the first picture's coding type is I; AVC: the
// unit holds an IDR slice; HEVC: an IRAP picture. Other stream types hold
// only pictures that decode on their own.
bool picture_is_key(uint32_t stream_type, const uint8_t* data, std::size_t size);

}  // namespace vxgst
