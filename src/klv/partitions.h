// Partitions, bodies and the per-file structure record (SMPTE ST 377-1
// clauses 7 and 12): the partition packs, the random index pack, and what
// the walks, the header metadata and the index build per file.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "core/instance.h"
#include "core/memory.h"
#include "core/result.h"
#include "io/file_reader.h"
#include "klv/klv.h"
#include "klv/labels.h"
#include "klv/ul.h"

namespace mxf {

struct header_metadata;  // header metadata store of a file
struct body_index;       // index data of a body

// The fixed fields of a partition pack, in file order.
struct partition_fields {
    uint16_t major_version;
    uint16_t minor_version;
    uint32_t kag_size;
    uint64_t this_partition;
    uint64_t previous_partition;
    uint64_t footer_partition;
    uint64_t header_byte_count;
    uint64_t index_byte_count;
    uint32_t index_sid;
    uint64_t body_offset;
    uint32_t body_sid;
};

// Bytes of the fixed fields and of the pack up to its first label.
inline constexpr uint64_t partition_fields_size = 64;
inline constexpr uint64_t partition_pack_fixed_size = 88;

struct partition_info {
    partition_fields fields;
    uint32_t partition_number;  // place in the partition list, from 0
    uint64_t essence_start;     // first system item or essence element key; 0 until found
    uint32_t has_essence;       // a system item was found in it
};

struct partition_pack {
    partition_fields fields;
    mxf_ul operational_pattern;
    uint32_t essence_container_count;
    owned<record_list<mxf_ul>> essence_containers;
    uint32_t value_length;
    uint32_t number;  // supplied by the caller
};

// The partition packs read with header metadata; the list is a record of
// the instance, created with the first pack.
struct pack_list {
    owned<record_list<partition_pack>> list;

    bool empty() const { return !list || list->items.empty(); }
    std::size_t size() const { return list ? list->items.size() : 0; }
    const owned<partition_pack>& front() const { return list->items.front(); }
    const owned<partition_pack>& back() const { return list->items.back(); }
    const owned<partition_pack>& operator[](std::size_t i) const { return list->items[i]; }
    void clear() { list.reset(); }
    // Appends, creating the list first; false when it cannot be created.
    bool push_back(instance& inst, owned<partition_pack> pack) {
        if (!list) list = make_record<record_list<partition_pack>>(inst);
        if (!list) return false;
        list->items.push_back(std::move(pack));
        return true;
    }
};

struct body_info {
    uint32_t body_sid;
    uint64_t essence_offset;        // file offset of its first essence
    uint64_t element_offset_in_cp;  // first essence element after the system item
    std::vector<uint64_t> element_offsets;
    body_index* index;  // owned by the index layer
    // The index data kept past the open for stream indexes whose entries are
    // built on first use; nothing but that build reads it.
    body_index* kept_index;
    uint8_t clip_wrapped;
    uint8_t index_complete;
};

// A partition pack a walk of a growing file met after the open: where it
// lies and its BodySID.
struct met_partition {
    uint64_t offset;
    uint32_t body_sid;
};

struct file_structure {
    uint32_t index;  // place in the instance's list
    owned_array<char> file_name;
    owned_array<wchar_t> file_name_w;
    int64_t file_size;
    // The file as the open found it; a parser's reader refuses another.
    platform::file_identity identity;
    uint32_t partition_count;
    owned<record_list<partition_info>> partitions;
    pack_list packs;  // packs read with header metadata
    // The partition packs the push's walk of a growing file met that the
    // partition list does not hold, in file order: which body each element
    // after the open lies in.
    std::vector<met_partition> met_partitions;
    owned<record_list<body_info>> bodies;
    uint8_t rip_read;
    uint8_t footer_found;
    uint8_t truncated;
    essence_container_flags containers;
    // Set by essence identification for essence whose code depends on a
    // system item; cleared by the partition walk at the first system item.
    uint8_t system_item_mark;
    // The edit unit byte count the index table segments of the first body
    // recorded; kept when the bodies' index data is released after the open.
    uint32_t first_body_edit_unit_byte_count;

    // Owned by the layers that build them; released through these hooks so
    // that this layer needs to know nothing of them.
    header_metadata* metadata;
    void (*release_metadata)(instance& inst, file_structure& file);
    void (*release_body_index)(instance& inst, body_index* index);
};

owned<file_structure> create_file_structure(instance& inst, uint32_t index, const char* name);
owned<file_structure> create_file_structure(instance& inst, uint32_t index, const wchar_t* name);
// Releases the partitions, the name, the bodies with their index data, the
// header metadata and the structure itself.
void release_file_structure(instance& inst, file_structure* file);

result check_mxf_start(instance& inst, file_reader& reader, file_structure& file, bool quiet);
result read_random_index_pack(instance& inst, file_reader& reader, file_structure& file);
result read_partition_fields(instance& inst, file_reader& reader, partition_info& partition, uint64_t remaining);
owned<partition_pack> read_partition_pack(instance& inst, file_reader& reader, uint32_t number, uint64_t remaining);

// The BodySID of the partition holding `offset`: that of the last partition
// pack at or before it, of the partition list or of the packs met since.
// 0 when the file knows no pack there; the second form says whether it does.
uint32_t body_sid_at(const file_structure& file, uint64_t offset);
bool body_sid_at(const file_structure& file, uint64_t offset, uint32_t& body_sid);
// Records a partition pack met at `offset`, unless the file knows it. May
// throw std::bad_alloc.
void note_partition_met(file_structure& file, uint64_t offset, uint32_t body_sid);
// Reads a partition pack's BodySID (bytes 60 to 63 of its value; 0 kept
// when the value is shorter) and moves the reader past the value.
result read_pack_body_sid(instance& inst, file_reader& reader, const klv_key& key, uint32_t& body_sid);

result add_body(instance& inst, file_structure& file, uint32_t body_sid);
body_info* find_body(file_structure& file, uint32_t body_sid);
// Clears the index data of every body, so that it can be built again, and
// releases what was kept of it before. With `keep_aside`, the index data is
// kept in body_info::kept_index instead of being released.
void clear_body_indexes(instance& inst, file_structure& file, bool keep_aside = false);
// Releases the index data kept aside by clear_body_indexes.
void release_kept_body_indexes(instance& inst, file_structure& file);

// Identifies the pattern and the essence containers of the last partition
// pack read with header metadata.
result identify_pattern_and_containers(instance& inst, file_structure& file);
// The pattern code and reposition flag of the instance, from a label.
result identify_instance_pattern(instance& inst, const mxf_ul& label);

}  // namespace mxf
