// The information records callers read: stream information, file
// information and the start timecode.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"
#include "vx_demux_mxf.h"

namespace mxf {

struct file_structure;
struct stream_record;

uint32_t stream_kind_of(uint32_t stream_type);
// Fills the stream's `info` from its type and parameters.
void fill_stream_info(stream_record& stream);

// The file information, worked out afresh at each open.
result complete_file_info(instance& inst, file_structure& main_file);
// The file kind code of the open file, from its writer flavours and, for
// D-10 files, from the edit unit byte count of the main file's first body.
uint32_t file_kind_code(const instance& inst, const file_structure& main_file, uint32_t edit_unit_byte_count);
// The smallest duration of all streams.
int64_t smallest_duration(const instance& inst);
bool any_stream_scanning(const instance& inst);

// The start timecode plus `offset` units, as hours to frames; 1 when the
// file has no timecode.
result timecode_from_count(const instance& inst, vx_time_code_t& tc, uint8_t frame_rate_code, uint32_t offset);

}  // namespace mxf
