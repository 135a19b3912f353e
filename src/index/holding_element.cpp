#include "index/holding_element.h"

#include <limits>

#include "io/file_reader.h"
#include "klv/klv.h"

namespace mxf {

namespace {

// The first four bytes of every SMPTE key (SMPTE ST 336).
constexpr uint32_t key_prefix = 0x060e2b34u;

}  // namespace

holding_element find_holding_element(instance& inst, file_reader& reader, uint64_t offset, uint64_t unit_size) {
    holding_element found;
    if (!reader.file_open || !reader.buffer || unit_size == 0) return found;
    if (offset > uint64_t(std::numeric_limits<int64_t>::max())) return found;
    if (reader.file_size >= 0 && offset >= uint64_t(reader.file_size)) return found;
    const int64_t saved = logical_position(reader);
    klv_key key{};
    // Only a key right at the offset: the key reader would search on for one.
    if (set_position(inst, reader, static_cast<int64_t>(offset)) == result::ok && reader.window_bits >= 32 &&
        peek_bits(reader, 32) == key_prefix && read_klv_key(inst, reader, key) == result::ok &&
        key.kind == key_essence_element && uint64_t(key.key_offset) == offset && key.length > unit_size) {
        found = {offset, static_cast<uint64_t>(key.value_offset), key.length};
    }
    set_position(inst, reader, saved);
    return found;
}

}  // namespace mxf
