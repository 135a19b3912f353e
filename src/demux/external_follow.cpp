#include "demux/external_follow.h"

#include <algorithm>
#include <limits>

#include "demux/parser.h"
#include "index/external_index.h"
#include "index/index_build.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

bool is_final(const stream_record& stream) { return stream.index.externally_loaded && stream.index.complete; }

}  // namespace

result follow_external_index(instance& inst, mxf_parser& parser, bool& go_on) {
    go_on = true;
    if (!inst.index_loaded) return result::ok;
    if (std::all_of(inst.streams.begin(), inst.streams.end(), [](const stream_record* s) { return is_final(*s); })) {
        return result::ok;
    }

    const file_reader& reader = parser.reader;
    uint32_t version = 0;
    const external_read r =
        read_external_index(inst, reader.file_name.get(), reader.file_name_w.get(), parser.external_index, version);
    if (r != external_read::ok) {
        go_on = false;
        return result::failure;
    }

    uint64_t smallest_end = std::numeric_limits<uint64_t>::max();
    for (const auto& entry : parser.attached) {
        stream_record* stream = stream_of(inst, entry->stream_number);
        if (!stream) continue;
        if (stream->index.entries.size() > stream->index.completed_count &&
            complete_stream_index(inst, *stream) != result::ok) {
            go_on = false;
            return result::failure;
        }
        if (!stream->index.entries.empty()) {
            const uint64_t last = stream->index.entries.back().offset;  // a packed field: read by value
            smallest_end = std::min(smallest_end, last);
        }
    }
    if (smallest_end != std::numeric_limits<uint64_t>::max() && smallest_end <= uint64_t(INT64_MAX)) {
        parser.furthest_position = int64_t(smallest_end);
    }
    go_on = std::all_of(inst.streams.begin(), inst.streams.end(), [](const stream_record* s) { return is_final(*s); });
    return result::ok;
}

}  // namespace mxf
