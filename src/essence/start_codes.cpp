#include "essence/start_codes.h"

#include <cstring>

namespace mxf {

std::size_t find_start_code(const uint8_t* data, std::size_t size, std::size_t from) {
    std::size_t i = from;
    while (size >= 3 && i + 2 < size) {
        // Skip ahead to the next zero byte: most bytes are not.
        const void* zero = std::memchr(data + i, 0, size - 2 - i);
        if (!zero) return size;
        i = static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - data);
        if (data[i + 1] == 0 && data[i + 2] == 1) return i;
        ++i;
    }
    return size;
}

bool nal_walker::next(nal_span& out) {
    if (next_ >= size_) return false;
    const std::size_t begin = next_ + 3;
    const std::size_t following = find_start_code(data_, size_, begin);
    std::size_t end = following;
    // A four-byte start code (00 00 00 01) leaves a zero before the next three.
    while (end > begin && following < size_ && data_[end - 1] == 0) --end;
    next_ = following;
    out = {begin, end};
    return true;
}

std::size_t unescape_nal(const uint8_t* data, std::size_t size, uint8_t* out, std::size_t capacity) {
    std::size_t written = 0;
    int zeros = 0;
    for (std::size_t i = 0; i < size && written < capacity; ++i) {
        const uint8_t b = data[i];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out[written++] = b;
    }
    return written;
}

}  // namespace mxf
