#include "demux/pull_handler.h"

#include "demux/parser.h"

namespace mxf {

void install_pull_handler(parser_stream& entry, bufstream_tt& bufstream) {
    if (bufstream.info_call == pull_info_handler && bufstream.info_context) {
        // Attached in pull mode elsewhere as well: the host's own handler is
        // the one that entry keeps.
        const auto* other = static_cast<const parser_stream*>(bufstream.info_context);
        entry.host_info_call = other->host_info_call;
        entry.host_info_context = other->host_info_context;
    } else {
        entry.host_info_call = bufstream.info_call;
        entry.host_info_context = bufstream.info_context;
    }
    bufstream.info_call = pull_info_handler;
    bufstream.info_context = &entry;
    entry.handler_installed = true;
}

parser_stream::~parser_stream() {
    // Only while the bufstream still leads here: a later attachment of the
    // same bufstream elsewhere owns it now.
    if (handler_installed && bufstream && bufstream->info_call == pull_info_handler &&
        bufstream->info_context == this) {
        bufstream->info_call = host_info_call;
        bufstream->info_context = host_info_context;
    }
}

}  // namespace mxf
