// Start codes (00 00 01) of MPEG video and the NAL units of AVC and HEVC
// byte streams, found in a bounded run of bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mxf {

// The position of the next 00 00 01 at or after `from`, or `size` when there
// is none.
std::size_t find_start_code(const uint8_t* data, std::size_t size, std::size_t from);

// One NAL unit of a byte stream: where its header byte starts and where the
// unit ends (the next start code, trailing zero bytes excluded, or the end
// of the bytes).
struct nal_span {
    std::size_t begin;
    std::size_t end;
};

// Walks the NAL units of a byte stream.
class nal_walker {
public:
    nal_walker(const uint8_t* data, std::size_t size) : data_(data), size_(size) {
        next_ = find_start_code(data, size, 0);
    }
    // The next unit; false when there is none.
    bool next(nal_span& out);

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t next_;
};

// Copies the payload of a NAL unit into `out` (at most `capacity` bytes)
// without its emulation prevention bytes (00 00 03 becomes 00 00); returns
// the bytes written.
std::size_t unescape_nal(const uint8_t* data, std::size_t size, uint8_t* out, std::size_t capacity);

}  // namespace mxf
