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

// Stream type, clip wrapping and categories of an essence code from
// identify_other_essence; 1 for any other code.
int set_other_stream_type(stream_record& stream);

}  // namespace mxf
