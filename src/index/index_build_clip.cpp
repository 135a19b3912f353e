// Mode 3: clip-wrapped essence whose units follow each other at a known size.
#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/arith.h"
#include "index/holding_element.h"
#include "index/index_build.h"
#include "index/index_build_parts.h"
#include "index/index_following.h"
#include "index/index_lookup.h"
#include "index/index_segments.h"
#include "index/scanning.h"
#include "io/file_reader.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf::index_builders {

// ---- Mode 3: clip-wrapped ---------------------------------------------------------

result build_clip_index(const instance& inst, stream_record& stream) {
    const auto clips = clips_of(stream);
    if (clips.empty() || !clips.front()->body) return result::ok;
    const body_info& body = *clips.front()->body;
    stream_index& index = stream.index;
    const uint64_t start = body.essence_offset ? body.essence_offset : stream.clip_start;
    const uint64_t ceiling = offset_ceiling(inst, stream);
    const uint64_t clip_end = stream.clip_length && stream.clip_length <= ceiling - std::min(start, ceiling)
                                  ? start + stream.clip_length
                                  : ceiling;
    const uint32_t byte_count = body.index ? body.index->edit_unit_byte_count : 0;
    const uint8_t kind = frame_kind_of(stream.essence_code, 0);
    int64_t units = known_unit_count(stream);

    if (stream.is_audio) {
        if (cadence_cycle_bytes(stream) == 0) return result::ok;
        // A byte count of 2 or 3 is a sample size, not a unit size: the clip
        // length gives the number of units.
        if ((byte_count == 2 || byte_count == 3) && stream.clip_length) {
            units = cadence_units_in(stream, stream.clip_length);
            index.unit_count = units;
        }
        add_cadence_units(stream, start, clip_end, units);
        return result::ok;
    }

    // Without a byte count from the index, the essence's own fixed frame size.
    const uint64_t unit_size = byte_count ? byte_count : stream.frame_size;
    if (unit_size == 0) return result::ok;
    uint64_t first_size = unit_size;
    if (stream.essence_code == 9) {
        // D-10 in a system-item mapping: the first unit may carry 512 more bytes.
        if (body.index && body.index->first_unit_size) {
            first_size = body.index->first_unit_size;
        } else if (units > 0 && stream.clip_length > uint64_t(units) * unit_size &&
                   stream.clip_length - uint64_t(units) * unit_size == 512) {
            first_size = unit_size + 512;
        }
    }
    if (units > 0 && start < clip_end) {
        reserve_index_entries(index, static_cast<uint64_t>(units), (clip_end - start - 1) / unit_size + 1);
    }
    uint64_t offset = start;
    for (int64_t k = 0; k < units && offset < clip_end && index.entries.size() < max_index_entries; ++k) {
        append_entry(index, new_entry(offset, kind));
        offset += k == 0 ? first_size : unit_size;
    }
    return result::ok;
}

}  // namespace mxf::index_builders
