// Names of the codes the library reports in its public records: operational
// pattern, file kind, stream kind and type, picture coding, frame rate code,
// frame layout and field dominance, DM track kind and DM scheme. Each code has one table of {code, name}
// rows in code_names.cpp; the functions below only look a code up in it.
#pragma once

#include <cstdint>

namespace mxfdemux {

struct code_name {
    uint32_t code;
    const char* name;
};

// A table of names and the name of a code it does not list.
struct code_table {
    const code_name* rows;
    uint32_t count;
    const char* unlisted;
};

// The name of `code` in `table`; null when the table does not list it.
const char* find_name(const code_table& table, uint32_t code);
// The same, with the table's name for codes it does not list.
const char* name_of(const code_table& table, uint32_t code);

extern const code_table operational_pattern_names;  // mxfdmux_file_info.operational_pattern
extern const code_table file_kind_names;            // mxfdmux_file_info.file_kind
extern const code_table stream_kind_names;          // mxfdmux_stream_info.stream_kind
extern const code_table stream_type_names;          // mxfdmux_stream_format_tt.stream_type
extern const code_table picture_coding_names;       // picture_coding
extern const code_table frame_rate_names;           // frame_rate_code, e.g. "29.97"
extern const code_table frame_layout_names;         // frame_layout (FrameLayout, SMPTE ST 377-1)
extern const code_table field_dominance_names;      // field_dominance
extern const code_table dm_track_kind_names;        // mxfdmux_dm_track_info_tt.track_kind
extern const code_table dm_scheme_names;            // scheme_code of DM segments and frameworks
// ISO/IEC 23091-2 code points of mxfdmux_stream_details, named as ffprobe names them.
extern const code_table colour_primaries_names;         // colour_primaries
extern const code_table transfer_characteristic_names;  // transfer_characteristic
extern const code_table matrix_coefficients_names;      // matrix_coefficients

// The rate of a frame rate code as a fraction, with the rounded frame count
// of one second that timecodes at that rate use; false for a code without
// a rate (0, or a code the library does not give).
struct frame_rate {
    uint32_t numerator;
    uint32_t denominator;
    uint32_t timecode_base;
};
bool frame_rate_of(uint32_t frame_rate_code, frame_rate& rate);

}  // namespace mxfdemux
