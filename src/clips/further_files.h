// The open sequence's step for the further files of an OP-Atom clip: each
// file of the clip is found, opened, and its streams are read into the
// instance beside those of the main file.
#pragma once

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct file_structure;
struct mxf_parser;

// The open sequence's own steps, run on each further file as on the main one.
struct further_file_steps {
    // The header metadata and everything built from it: references, streams, bodies.
    result (*read_metadata)(instance& inst, mxf_parser& parser, file_structure& file);
    // The partition walk is done first; then the stream indexes.
    result (*prepare_indexes)(instance& inst, mxf_parser& parser, file_structure& file);
};

// Opens one further file for each external essence reference of the
// instance. ok, need_data (a growing clip whose file is not there yet, or
// too short), or failure after the message of the step that failed.
result open_further_files(instance& inst, const further_file_steps& steps);

}  // namespace mxf
