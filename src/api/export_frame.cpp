/*
 * Checks the open-file state and looks up parsers for the exports, reporting failures under the
 * export's name; test the frame for null first, since its methods here dereference the instance.
 */
#include "api/export_frame.h"

#include "demux/parser.h"

namespace mxf {

void export_frame::report_with_name(const char* reason) const {
    std::string message = std::string(name_) + " - " + reason;
    report_error(*inst_, message.c_str());
}

bool export_frame::require_open() const {
    if (inst_->file_open) return true;
    report_with_name("A file is not open");
    return false;
}

bool export_frame::require_open_with_stop() const {
    if (inst_->file_open) return true;
    report_with_name("A file is not open.");
    return false;
}

// Stays silent when nothing matches, which lets callers without a frame treat a missing parser as
// they choose.
mxf_parser* find_parser_by_number(const instance& inst, uint32_t parser_number) {
    for (mxf_parser* parser : inst.parsers) {
        if (parser->parser_number == parser_number) return parser;
    }
    return nullptr;
}

mxf_parser* export_frame::find_parser(uint32_t parser_number) const {
    mxf_parser* parser = find_parser_by_number(*inst_, parser_number);
    if (!parser) report_with_name("Invalid parser number");
    return parser;
}

}  // namespace mxf
