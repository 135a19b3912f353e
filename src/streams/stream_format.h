// Essence identification: the essence code of a descriptor's essence
// container, the stream type and categories that follow from it, the
// picture coding code and the colour code maps.
#pragma once

#include <cstdint>

#include "klv/ul.h"

namespace mxf {

struct file_structure;
struct stream_record;
struct essence_container_flags;

// Essence code 1 to 60 of a descriptor, 0 when the essence is not supported.
// `picture_coding` is null for descriptors that are not picture descriptors.
uint32_t identify_essence(file_structure& file, const mxf_ul& essence_container, uint32_t descriptor_kind,
                          const mxf_ul* picture_coding);
// The same from what it reads of a file: its essence container flags and its
// system-item mark, which intra AVC essence labelled clip-wrapped sets (the
// partition walk then looks for system items) and MPEG video descriptors read.
uint32_t identify_essence(const essence_container_flags& containers, uint8_t& system_item_mark,
                          const mxf_ul& essence_container, uint32_t descriptor_kind, const mxf_ul* picture_coding);

// Stream type, clip wrapping and category flags from the essence code;
// 1 when the stream type stays 0.
int set_stream_type(stream_record& stream);

uint32_t picture_coding_code(const file_structure& file, const mxf_ul& picture_essence_coding);
uint32_t picture_coding_code(const essence_container_flags& containers, const mxf_ul& picture_essence_coding);

// Code points of colour labels (ISO/IEC 23091-2), 2 (unspecified) for a label
// not in the map. The maps are built on first use, safely from any thread.
uint32_t colour_primaries_code(const mxf_ul& label);
uint32_t matrix_coefficients_code(const mxf_ul& label);
uint32_t transfer_characteristic_code(const mxf_ul& label);
// A null label throws std::invalid_argument: the colorimetry delivery reports
// that as a failed colorimetry record and goes on.
uint32_t colour_primaries_code(const mxf_ul* label);
uint32_t matrix_coefficients_code(const mxf_ul* label);
uint32_t transfer_characteristic_code(const mxf_ul* label);

}  // namespace mxf
