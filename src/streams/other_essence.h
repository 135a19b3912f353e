// Essence outside the library's tables, for instances that open all
// essence: its essence codes (above 60), stream types and categories. Its
// elements are delivered as stored.
#pragma once

#include <cstdint>

#include "klv/ul.h"

namespace mxf {

struct stream_record;

inline constexpr uint32_t first_other_essence_code = 61;

// The essence code of a descriptor whose essence container the tables of
// identify_essence do not know, from its label or else its descriptor kind;
// never 0. `encrypted` is set for the encrypted generic container (SMPTE
// ST 429-6), whose descriptor describes the essence before encryption.
uint32_t identify_other_essence(const mxf_ul& essence_container, uint32_t descriptor_kind, bool& encrypted);

bool is_other_essence(uint32_t essence_code);

// The label is one of the labels registry (06 0e 2b 34 04 01 01, any version).
bool is_registry_label(const mxf_ul& label);

// Picture coding codes of uncompressed pictures (SMPTE ST 384), which have no
// PictureEssenceCoding of their own: from the descriptor's kind and depth.
inline constexpr uint32_t coding_uncompressed_yuv = 0x900;    // CDCI, 8 bits (UYVY and the like)
inline constexpr uint32_t coding_uncompressed_v210 = 0x901;   // CDCI, 10 bits 4:2:2
inline constexpr uint32_t coding_uncompressed_rgb = 0x902;    // RGBA
inline constexpr uint32_t coding_uncompressed_other = 0x903;  // CDCI of another or no stated depth
uint32_t uncompressed_coding(uint32_t descriptor_kind, uint32_t component_depth);
inline constexpr uint32_t uncompressed_essence_code = 61;

// Stream type, clip wrapping and categories of an essence code from
// identify_other_essence; 1 for any other code.
int set_other_stream_type(stream_record& stream);

}  // namespace mxf
