#include "index/external_checks.h"

#include <cmath>
#include <cstring>

#include "core/arith.h"
#include "klv/partitions.h"
#include "platform/platform.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// Entries whose offset is compared with the key found in the file: the
// first, the last and this many more spread between them.
constexpr std::size_t sampled_keys = 14;
constexpr double longest_pos_table_seconds = 86400.0;

// Any element of an essence container: a key of the registered data
// dictionaries' essence element group (SMPTE ST 379-1), of which partition
// packs, sets and fill items are not.
bool is_essence_element_key(const uint8_t* key) {
    static constexpr uint8_t prefix[7] = {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x02, 0x01};
    return std::memcmp(key, prefix, sizeof prefix) == 0;
}

// The 16 bytes at `offset` of the named file; false when they cannot be read.
template <class Char>
bool key_at(const Char* name, uint64_t offset, uint8_t* key) {
    int error = 0;
    const int fd = platform::open_read(name, error);
    if (fd < 0) return false;
    bool ok = offset <= uint64_t(INT64_MAX) && platform::seek(fd, int64_t(offset)) == int64_t(offset) &&
              platform::read(fd, key, 16) == 16;
    platform::close(fd);
    return ok;
}

struct media_file {
    const char* narrow = nullptr;
    const wchar_t* wide = nullptr;
    int64_t size = -1;
};

media_file file_of(const instance& inst, const stream_record& stream) {
    media_file f;
    const file_structure* file = stream.file ? stream.file : (inst.files.empty() ? nullptr : inst.files.front());
    if (file && file->file_name_w) {
        f.wide = file->file_name_w.get();
    } else if (file && file->file_name) {
        f.narrow = file->file_name.get();
    } else if (inst.wide_name) {
        f.wide = inst.file_name_w.c_str();
    } else {
        f.narrow = inst.file_name.c_str();
    }
    f.size = file && file->file_size > 0 ? file->file_size : inst.file_size;
    return f;
}

const char* offsets_mismatch(const instance& inst, const stream_record& stream) {
    const std::vector<index_entry>& entries = stream.index.entries;
    const media_file file = file_of(inst, stream);
    // A growing file may already be longer than the open found it.
    const bool size_known = !inst.settings.growing_files && file.size > 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (size_known && entries[k].offset >= uint64_t(file.size)) return "an offset beyond the end of the file";
        if (k > 0 && entries[k].offset < entries[k - 1].offset) return "offsets that decrease";
    }
    if (inst.external_io_used || entries.empty()) return nullptr;
    auto read_key = [&](uint64_t offset, uint8_t* key) {
        return file.wide ? key_at(file.wide, offset, key) : key_at(file.narrow, offset, key);
    };
    // Frame-wrapped units start at their element's key; a clip-wrapped
    // stream's first unit starts its element's value, and the later ones
    // lie inside the value.
    uint8_t key[16 + 9];
    if (!read_key(entries[0].offset, key)) return nullptr;
    // Streams whose units start neither way (sound sharing an element with
    // another stream) are not checked by key.
    if (!is_essence_element_key(key)) return nullptr;
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i <= sampled_keys; ++i) {
        const index_entry& e = entries[i == sampled_keys ? n - 1 : (n - 1) * i / sampled_keys];
        if (e.in_element_offset != 0) continue;
        if (read_key(e.offset, key) && !is_essence_element_key(key)) return "an offset that is not an essence element";
    }
    return nullptr;
}

// Entries read with their own timing: times that never go back, in
// presentation order, and durations that are not negative.
const char* timing_mismatch(const stream_record& stream) {
    const std::vector<index_entry>& entries = stream.index.entries;
    const std::size_t kept = std::size_t(std::min<uint64_t>(stream.index.kept_timing_count, entries.size()));
    int64_t previous = -1;
    for (std::size_t g = 0; g < kept; ++g) {
        if (entries[g].duration < 0 || entries[g].timestamp < 0) return "a negative time";
        std::size_t shown = g;
        if (stream.is_video) {
            const int64_t moved = int64_t(g) + entries[g].temporal_offset;
            if (moved < 0 || uint64_t(moved) >= kept) continue;
            shown = std::size_t(moved);
        }
        if (entries[shown].timestamp <= previous) return "times that do not increase";
        previous = entries[shown].timestamp;
    }
    return nullptr;
}

}  // namespace

bool usable_pos_table_value(double value) { return std::isfinite(value) && std::fabs(value) <= longest_pos_table_seconds; }

const char* loaded_index_mismatch(const instance& inst) {
    for (const stream_record* s : inst.streams) {
        const std::vector<index_entry>& entries = s->index.entries;
        if (entries.empty()) continue;
        // A complete file's track says how many units the index must hold.
        // (Sound counted at its sample rate has a duration in samples here,
        // and MPEG audio frames run on a clock of their own.)
        const int64_t duration = s->format.duration;
        // More entries than units; fewer is what a file cut short gives.
        if (!inst.settings.growing_files && !s->sample_rate_edit_rate && !s->is_mpeg_audio && duration > 0 &&
            entries.size() > uint64_t(duration)) {
            return "an entry count beyond the track's duration";
        }
        if (const char* why = offsets_mismatch(inst, *s)) return why;
        if (const char* why = timing_mismatch(*s)) return why;
    }
    return nullptr;
}

}  // namespace mxf
