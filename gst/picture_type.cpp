#include "picture_type.h"

namespace vxgst {
namespace {

constexpr uint32_t mpeg2_video = 3;
constexpr uint32_t mpeg4_visual = 4;
constexpr uint32_t avc = 10;
constexpr uint32_t hevc = 13;

// The byte after the next start code (00 00 01) at or after `from`, or size.
std::size_t after_start_code(const uint8_t* data, std::size_t size, std::size_t from) {
    for (std::size_t i = from; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i + 3;
    }
    return size;
}

}  // namespace

bool picture_is_key(uint32_t stream_type, const uint8_t* data, std::size_t size) {
    if (stream_type != mpeg2_video && stream_type != mpeg4_visual && stream_type != avc && stream_type != hevc) {
        return true;
    }
    for (std::size_t at = after_start_code(data, size, 0); at < size; at = after_start_code(data, size, at)) {
        const uint8_t code = data[at];
        if (stream_type == mpeg2_video && code == 0x00) {
            // picture_header: temporal_reference (10 bits), picture_coding_type (3 bits): 1 I, 2 P, 3 B.
            if (at + 2 >= size) return true;
            return ((data[at + 2] >> 3) & 0x7) == 1;
        }
        if (stream_type == mpeg4_visual && code == 0xB6) {
            // VOP: vop_coding_type (2 bits): 0 I.
            if (at + 1 >= size) return true;
            return (data[at + 1] >> 6) == 0;
        }
        if (stream_type == avc) {
            const uint8_t nal_type = code & 0x1F;
            if (nal_type == 5) return true;
            if (nal_type == 1) return false;
        }
        if (stream_type == hevc) {
            const uint8_t nal_type = (code >> 1) & 0x3F;
            if (nal_type >= 16 && nal_type <= 23) return true;
            if (nal_type <= 9) return false;
        }
    }
    return true;
}

}  // namespace vxgst
