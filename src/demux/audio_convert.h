// Conversion of one sound element to linear PCM for callers that ask for
// converted units: the sample layouts of stream types 201 (BWF), 212
// (AES3), 240 (big-endian PCM), 213 (D-10 AES3) and 241 (A-law).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mxf {

// Whether sound of this stream type has a conversion; sound of other types
// (Dolby E, IAB, sound outside the tables...) is delivered as stored.
bool has_conversion(uint32_t stream_type);

// Bytes the conversion of an element value of n bytes writes. False for a
// stream type or sample size that cannot be converted.
bool converted_size(uint32_t stream_type, uint32_t bits_per_sample, uint32_t channels, std::size_t n,
                    std::size_t& size);

// Converts the n value bytes at `in` into `out`, which holds `capacity`
// bytes; `written` receives the converted size. False, with nothing
// written, for an unsupported stream type or sample size or a capacity
// below the converted size.
bool convert_audio(uint32_t stream_type, uint32_t bits_per_sample, uint32_t channels, const uint8_t* in, std::size_t n,
                   uint8_t* out, std::size_t capacity, std::size_t& written);

// ITU-T G.711 A-law expansion: the 16-bit linear value of each code.
int16_t alaw_to_linear(uint8_t code);

}  // namespace mxf
