#include "demux/mapped_pull.h"

#include "demux/parser.h"
#include "io/file_reader.h"

namespace mxf {

namespace {

// Every stream the parser reads itself is pulled: pushed streams copy
// their bytes out anyway, and keep reading the file as they always did.
bool reads_only_pulled_streams(const mxf_parser& parser) {
    bool any = false;
    for (const auto& entry : parser.attached) {
        if (entry->read_by != &parser) continue;
        if (entry->chunk_limit != 0) return false;
        any = true;
    }
    return any;
}

}  // namespace

void map_for_pull(instance& inst, mxf_parser& parser) {
    file_reader& reader = parser.reader;
    if (reader.mapped || parser.mapping_tried) return;
    // Only when the host asks for it: a file cut under a mapping takes the
    // process down. A growing file changes under the reader by design; it
    // is read.
    if (!inst.settings.map_pulled_files || inst.settings.growing_files || !reads_only_pulled_streams(parser)) return;
    parser.mapping_tried = 1;
    for (const mxf_parser* other : inst.parsers) {
        if (other != &parser && other->reader.mapping && mapping_serves(*other->reader.mapping, reader)) {
            // Checked as the reader's own would be before it is read.
            read_through_mapping(reader, other->reader.mapping);
            keep_mapping_if_whole(reader);
            return;
        }
    }
    read_through_mapping(reader, map_reader_file(inst, reader));
}

void check_mappings(mxf_parser& parser) {
    if (parser.reader.mapped) keep_mapping_if_whole(parser.reader);
    if (!parser.children) return;
    for (const auto& child : parser.children->items) {
        if (child->parser->reader.mapped) keep_mapping_if_whole(child->parser->reader);
    }
}

}  // namespace mxf
