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

// Also true for an instance without streams, as std::all_of is on an empty range.
bool all_final(const instance& inst) {
    return std::all_of(inst.streams.begin(), inst.streams.end(), [](const stream_record* s) { return is_final(*s); });
}

// Reads what the recorder added to the index file and completes the indexes
// of the parser's streams.
result read_again(instance& inst, mxf_parser& parser) {
    const file_reader& reader = parser.reader;
    uint32_t version = 0;
    const external_read r =
        read_external_index(inst, reader.file_name.get(), reader.file_name_w.get(), parser.external_index, version);
    if (r != external_read::ok) return result::failure;
    for (const auto& entry : parser.attached) {
        stream_record* stream = stream_of(inst, entry->stream_number);
        // Only new entries need completing: 120 entries with 100 completed run the step, 120 with
        // 120 do not.
        if (stream && stream->index.entries.size() > stream->index.completed_count &&
            complete_stream_index(inst, *stream) != result::ok) {
            return result::failure;
        }
    }
    return result::ok;
}

// The last entry's offset, read by value out of the packed entry.
uint64_t last_offset(const stream_record& stream) {
    const uint64_t offset = stream.index.entries.back().offset;
    return offset;
}

}  // namespace

result follow_external_index(instance& inst, mxf_parser& parser, bool& go_on) {
    go_on = true;
    if (!inst.index_loaded || all_final(inst)) return result::ok;
    if (read_again(inst, parser) != result::ok) {
        go_on = false;
        return result::failure;
    }
    uint64_t smallest_end = std::numeric_limits<uint64_t>::max();
    for (const auto& entry : parser.attached) {
        const stream_record* stream = stream_of(inst, entry->stream_number);
        if (stream && !stream->index.entries.empty()) smallest_end = std::min(smallest_end, last_offset(*stream));
    }
    // The starting value lies above INT64_MAX, so the position stays put when no stream has
    // entries.
    if (smallest_end <= uint64_t(INT64_MAX)) parser.furthest_position = int64_t(smallest_end);
    go_on = all_final(inst);
    return result::ok;
}

}  // namespace mxf
