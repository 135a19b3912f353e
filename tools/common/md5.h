// MD5 message digest (RFC 1321), used by the tool to fingerprint delivered units
// and by the tests to compare them with ffmpeg's framemd5 output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vx_md5 {

class md5 {
public:
    md5();
    void update(const void* data, std::size_t size);
    // The 32 lowercase hex characters of the digest; finishes the computation, so call once.
    std::string hex_digest();

private:
    void transform(const std::uint8_t* block);

    std::array<std::uint32_t, 4> state_;
    std::array<std::uint8_t, 64> buffer_;
    std::uint64_t length_ = 0;  // bytes hashed so far
};

}  // namespace vx_md5
