// A most-significant-bit-first reader over the bytes of one header, bounded
// by them: reading past the end gives zeros and sets `overrun`, so a parser
// checks once at the end instead of at every field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mxf {

class bit_reader {
public:
    bit_reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | bit();
        return v;
    }
    uint32_t bit() {
        if (position_ >= size_ * 8) {
            overrun = true;
            return 0;
        }
        const uint32_t b = (data_[position_ / 8] >> (7 - position_ % 8)) & 1u;
        ++position_;
        return b;
    }
    void skip(std::size_t n) {
        if (n > size_ * 8 - position_) {
            position_ = size_ * 8;
            overrun = true;
            return;
        }
        position_ += n;
    }
    // Exp-Golomb codes (ISO/IEC 14496-10 clause 9.1). A code of more than
    // 31 leading zeros cannot be a valid value here: it is taken as damage.
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (overrun || ++zeros > 31) {
                overrun = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + bits(zeros));
    }
    int32_t se() {
        const uint32_t k = ue();
        const int64_t magnitude = (int64_t(k) + 1) / 2;
        return static_cast<int32_t>(k & 1 ? magnitude : -magnitude);
    }
    std::size_t position() const { return position_; }
    std::size_t size_bits() const { return size_ * 8; }

    bool overrun = false;

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

}  // namespace mxf
