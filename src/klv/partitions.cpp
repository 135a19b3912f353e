#include "klv/partitions.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "klv/klv.h"

namespace mxf {

namespace {

// The value of the RIP is 12-byte entries and a 4-byte overall length; the
// smallest pack is a key, a one-byte length and that length.
constexpr uint32_t rip_entry_size = 12;
constexpr uint32_t smallest_rip = 20;
// A file's first key must lie within this many bytes (SMPTE ST 377-1 allows
// a run-in of up to 64 KiB before the header partition pack).
constexpr int64_t run_in_limit = 65556;

// Serves both name types: target selects file_name or file_name_w, and the other one stays empty.
// A failed allocation resets the half-built record, so the caller gets either a complete structure
// or null. A null name is accepted and leaves both names empty.
template <class Char>
owned<file_structure> create_structure(instance& inst, uint32_t index, const Char* name,
                                       owned_array<Char> file_structure::*target, const char* name_message) {
    owned<file_structure> file = make_record<file_structure>(inst);
    if (!file) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for file info data", sizeof(file_structure));
        return file;
    }
    file->index = index;
    // A negative size means not known yet; check_mxf_start skips its truncation test until a real
    // size is stored.
    file->file_size = -1;
    file->partitions = make_record<record_list<partition_info>>(inst);
    if (!file->partitions) {
        report_error(inst, "demux_mxf - Unable to create vector for partition info");
        file.reset();
        return file;
    }
    file->bodies = make_record<record_list<body_info>>(inst);
    if (!file->bodies) {
        report_error(inst, "demux_mxf - Unable to create vector for bodies info");
        file.reset();
        return file;
    }
    if (name) {
        std::size_t length = std::char_traits<Char>::length(name);
        (*file).*target = make_array<Char>(inst, length + 1);
        if (!((*file).*target)) {
            // The two messages differ in their format: the narrow one takes a size_t for %zu, the
            // wide one an int for %d, so each branch must pass the matching type.
            if constexpr (sizeof(Char) == 1) {
                report_error(inst, name_message, length + 1);
            } else {
                report_error(inst, name_message, int((length + 1) * sizeof(Char)));
            }
            file.reset();
            return file;
        }
        std::memcpy(((*file).*target).get(), name, length * sizeof(Char));
    }
    return file;
}

// Reads 64 bytes in file order (2+2+4, five times 8, 4, 8, 4), which is partition_fields_size, so
// the order of these calls is the file layout. Errors are checked once at the end, as read_error
// stays readable after the last field.
result read_fields(instance& inst, file_reader& reader, partition_fields& f) {
    f.major_version = uint16_t(read_bits(inst, reader, 16));
    f.minor_version = uint16_t(read_bits(inst, reader, 16));
    f.kag_size = read_bits(inst, reader, 32);
    f.this_partition = read_u64(inst, reader);
    f.previous_partition = read_u64(inst, reader);
    f.footer_partition = read_u64(inst, reader);
    f.header_byte_count = read_u64(inst, reader);
    f.index_byte_count = read_u64(inst, reader);
    f.index_sid = read_bits(inst, reader, 32);
    f.body_offset = read_u64(inst, reader);
    f.body_sid = read_bits(inst, reader, 32);
    if (reader.read_error) return result::failure;
    return result::ok;
}

// A value's bytes ran out if the reader stands beyond the file's end.
bool ran_out(const file_reader& reader) { return reader.end_of_data && logical_position(reader) > reader.file_size; }

}  // namespace

owned<file_structure> create_file_structure(instance& inst, uint32_t index, const char* name) {
    return create_structure(inst, index, name, &file_structure::file_name,
                            "demux_mxf - Unable to allocate %zu bytes for filename array");
}

owned<file_structure> create_file_structure(instance& inst, uint32_t index, const wchar_t* name) {
    return create_structure(inst, index, name, &file_structure::file_name_w,
                            "demux_mxf - Unable to allocate %d bytes for filename array");
}

// Clearing each pointer makes a second call harmless, and clear_body_indexes relies on this to run
// it every time.
void release_kept_body_indexes(instance& inst, file_structure& file) {
    if (!file.bodies) return;
    for (auto& body : file.bodies->items) {
        if (body->kept_index && file.release_body_index) file.release_body_index(inst, body->kept_index);
        body->kept_index = nullptr;
    }
}

void clear_body_indexes(instance& inst, file_structure& file, bool keep_aside) {
    if (!file.bodies) return;
    // Must come before the loop, which overwrites kept_index when keeping aside and would
    // otherwise lose the earlier index data.
    release_kept_body_indexes(inst, file);
    for (auto& body : file.bodies->items) {
        if (keep_aside) {
            body->kept_index = body->index;
        } else if (body->index && file.release_body_index) {
            file.release_body_index(inst, body->index);
        }
        body->index = nullptr;
        body->element_offsets.clear();
        body->index_complete = 0;
    }
}

// Takes over the raw pointer, which is invalid afterwards. Index data is released through a hook
// stored in the structure and reached through the bodies, so it goes before the bodies do. The
// metadata hook receives the structure when partitions, packs and bodies are already gone and must
// not depend on them.
void release_file_structure(instance& inst, file_structure* file) {
    if (!file) return;
    file->partitions.reset();
    file->file_name.reset();
    file->file_name_w.reset();
    clear_body_indexes(inst, *file);
    file->bodies.reset();
    file->packs.clear();
    if (file->metadata && file->release_metadata) file->release_metadata(inst, *file);
    file->metadata = nullptr;
    record_deleter<file_structure>{&inst}(file);
}

// BodySID 0 means no essence, so it adds nothing and still succeeds, as does a BodySID already
// listed; callers can pass every partition's value unfiltered. The body list must exist.
result add_body(instance& inst, file_structure& file, uint32_t body_sid) {
    if (body_sid == 0 || find_body(file, body_sid)) return result::ok;
    owned<body_info> body = make_record<body_info>(inst);
    if (!body) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for body info", sizeof(body_info));
        return result::failure;
    }
    body->body_sid = body_sid;
    file.bodies->items.push_back(std::move(body));
    return result::ok;
}

body_info* find_body(file_structure& file, uint32_t body_sid) {
    if (!file.bodies) return nullptr;
    for (auto& body : file.bodies->items) {
        if (body->body_sid == body_sid) return body.get();
    }
    return nullptr;
}

result read_partition_fields(instance& inst, file_reader& reader, partition_info& partition, uint64_t remaining) {
    // A pack too short for its fixed fields would have them read from the
    // next triplet.
    if (remaining < partition_fields_size) return result::failure;
    if (read_fields(inst, reader, partition.fields) != result::ok) return result::failure;
    if (ran_out(reader)) return result::need_data;
    uint64_t rest = remaining - partition_fields_size;
    // The skip takes a signed count, so a larger remainder would turn negative in the cast.
    if (rest > uint64_t(INT64_MAX)) return result::failure;
    result r = skip_bytes(inst, reader, int64_t(rest));
    // Other outcomes of the skip are not passed on here; the checks below decide between success
    // and need_data.
    if (r == result::failure) return r;
    if (reader.read_error) return result::failure;
    if (ran_out(reader)) return result::need_data;
    return result::ok;
}

// Returns null for every kind of failure. A failed allocation also sets read_error, which lets
// check_mxf_start tell it from a file that is merely too short. On success the whole value has
// been consumed, including bytes after the last label.
owned<partition_pack> read_partition_pack(instance& inst, file_reader& reader, uint32_t number, uint64_t remaining) {
    owned<partition_pack> pack = make_record<partition_pack>(inst);
    if (!pack) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for partition header info",
                     sizeof(partition_pack));
        reader.read_error = 1;
        return pack;
    }
    pack->essence_containers = make_record<record_list<mxf_ul>>(inst);
    if (!pack->essence_containers) {
        report_error(inst, "demux_mxf - Unable to allocate vector for essence containers");
        reader.read_error = 1;
        pack.reset();
        return pack;
    }
    pack->number = number;
    pack->value_length = uint32_t(remaining);
    // The size test comes first so that a short pack consumes nothing. The 88 bytes are the 64 of
    // read_fields, the 16-byte pattern label and the two 4-byte numbers read below.
    if (remaining < partition_pack_fixed_size || read_fields(inst, reader, pack->fields) != result::ok ||
        read_ul(inst, reader, pack->operational_pattern) != result::ok) {
        pack.reset();
        return pack;
    }
    uint32_t count = read_bits(inst, reader, 32);
    read_bits(inst, reader, 32);  // the size of each label, always 16
    uint64_t labels_bytes = remaining - partition_pack_fixed_size;
    // A count beyond the bytes that hold the labels is refused before
    // anything is allocated for them.
    if (reader.read_error || ran_out(reader) || count > labels_bytes / 16) {
        pack.reset();
        return pack;
    }
    pack->essence_container_count = count;
    pack->essence_containers->items.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        owned<mxf_ul> label = read_ul_alloc(inst, reader);
        if (!label) {
            pack.reset();
            return pack;
        }
        pack->essence_containers->items.push_back(std::move(label));
    }
    uint64_t rest = labels_bytes - uint64_t(count) * 16;
    if (rest > 0 && skip_bytes(inst, reader, int64_t(rest)) == result::failure) pack.reset();
    return pack;
}

result check_mxf_start(instance& inst, file_reader& reader, file_structure& file, bool quiet) {
    reader.end_limit = run_in_limit;
    klv_key key{};
    result r = read_klv_key(inst, reader, key);
    if (r != result::ok) {
        // Only a stop at the limit leaves the reader where it stopped; a file
        // that is still too short puts it back to read the key again.
        bool passed_limit = r == result::need_data && !reader.reread_key;
        reader.end_limit = 0;
        // A file that is not growing has been read to its end without a
        // header partition key (one whose value is cut short was found):
        // more data will never come, so it is no MXF.
        if (r == result::need_data && !inst.settings.growing_files && key.kind != key_header_partition) {
            return result::failure;
        }
        return passed_limit ? result::failure : r;
    }
    reader.end_limit = 0;
    if (key.kind != key_header_partition) return result::failure;

    owned<partition_pack> pack = read_partition_pack(inst, reader, 0, key.length);
    if (!pack) return reader.end_of_data && !reader.read_error ? result::need_data : result::failure;
    if (!inst.settings.growing_files && file.file_size >= 0 &&
        pack->fields.footer_partition > uint64_t(file.file_size)) {
        if (!quiet)
            report_warning(inst, "demux_mxf - Stated Footer Partition offset beyond file size. File is truncated.");
        file.truncated = 1;
    }
    pack.reset();

    // The pack is followed by the primer pack, or by one fill item and then
    // the primer pack.
    for (int item = 0; item < 2; ++item) {
        mxf_ul next{};
        if (read_ul(inst, reader, next) != result::ok) return reader.read_error ? result::failure : result::need_data;
        bool is_primer = next == primer_pack_key;
        bool is_fill = next == fill_key_v1 || next == fill_key_v2;
        if (is_primer) return result::ok;
        if (!is_fill || item == 1) return result::failure;
        uint32_t unused = 0;
        uint64_t length = read_ber_length(inst, reader, unused);
        if (reader.read_error) return result::failure;
        if (length > uint64_t(INT64_MAX)) return result::failure;
        r = skip_bytes(inst, reader, int64_t(length));
        if (r != result::ok) return r;
    }
    return result::failure;
}

// A missing or implausible pack still gives ok, with partition_count 0 and rip_read not set here,
// so callers must look at rip_read rather than the result. Failure is kept for a pack with fewer
// than two entries and for failed allocations.
result read_random_index_pack(instance& inst, file_reader& reader, file_structure& file) {
    file.partition_count = 0;
    int64_t size = reader.file_size;
    if (size < smallest_rip) return result::ok;
    // The last 4 bytes hold the pack's overall length, which leads back to its key. A failed seek
    // is tolerated if the bit window still holds the 32 bits to read.
    if (set_position(inst, reader, size - 4) != result::ok && reader.window_bits < 32) return result::ok;
    uint32_t overall = read_bits(inst, reader, 32);
    if (overall < smallest_rip || int64_t(overall) >= size) return result::ok;

    int64_t rip_start = size - int64_t(overall);
    mxf_ul found{};
    set_position(inst, reader, rip_start);
    if (read_ul(inst, reader, found) != result::ok || found != random_index_pack_key) return result::ok;
    // Comparing the label consumed its 16 bytes, so the reader goes back for the full key. The
    // key_offset test then rejects a key found anywhere but at rip_start.
    set_position(inst, reader, rip_start);
    klv_key key{};
    if (read_klv_key(inst, reader, key) != result::ok || key.kind != key_random_index_pack ||
        key.key_offset != rip_start) {
        return result::ok;
    }

    // The trailing 4-byte length is not part of the entries: a value of 40 bytes gives (40 - 4) /
    // 12 = 3.
    uint64_t entries = key.length < 4 ? 0 : (key.length - 4) / rip_entry_size;
    if (entries < 2) {
        report_error(inst, "demux_mxf - File is corrupted, number of partitions in RIP is too few");
        return result::failure;
    }
    auto& list = file.partitions->items;
    list.clear();
    for (uint64_t i = 0; i < entries; ++i) {
        owned<partition_info> partition = make_record<partition_info>(inst);
        if (!partition) {
            report_error(inst, "demux_mxf - Unable to allocate %zu bytes for partition info", sizeof(partition_info));
            list.clear();
            return result::failure;
        }
        partition->partition_number = uint32_t(i);
        partition->fields.body_sid = read_bits(inst, reader, 32);
        partition->fields.this_partition = read_u64(inst, reader);
        // One offset outside the file discredits the whole list, so it is emptied instead of
        // dropping this entry alone. Bodies already added stay, without index data.
        if (partition->fields.this_partition >= uint64_t(size)) {
            report_warning(inst, "demux_mxf - Inconsistent Random Index pack.");
            list.clear();
            clear_body_indexes(inst, file);
            return result::ok;
        }
        bool last = i + 1 == entries;
        if (!last) {
            if (add_body(inst, file, partition->fields.body_sid) != result::ok) return result::failure;
        } else {
            // The footer's BodySID may name a body although the footer holds
            // no essence; only a partition of another kind counts.
            int64_t back = logical_position(reader);
            klv_key at{};
            set_position(inst, reader, int64_t(partition->fields.this_partition));
            bool footer = read_klv_key(inst, reader, at) == result::ok && at.kind == key_footer_partition;
            set_position(inst, reader, back);
            if (!footer && add_body(inst, file, partition->fields.body_sid) != result::ok) return result::failure;
        }
        list.push_back(std::move(partition));
    }
    // Set only once all entries are stored, so a partly read pack never counts as read.
    file.partition_count = uint32_t(list.size());
    file.rip_read = 1;
    return result::ok;
}

// The pattern and the reposition flag are stored in the instance even when the label is unknown
// and failure is returned.
result identify_instance_pattern(instance& inst, const mxf_ul& label) {
    bool reposition = true;
    inst.operational_pattern = identify_operational_pattern(label, reposition);
    inst.op_needs_reposition = reposition ? 1 : 0;
    return inst.operational_pattern == op_unknown ? result::failure : result::ok;
}

result identify_pattern_and_containers(instance& inst, file_structure& file) {
    if (file.packs.empty() || !file.packs.back()) return result::failure;
    const partition_pack& pack = *file.packs.back();
    if (identify_instance_pattern(inst, pack.operational_pattern) != result::ok) {
        report_error(inst, "demux_mxf - Unknown operational pattern");
        return result::failure;
    }
    for (const auto& label : pack.essence_containers->items) {
        const uint32_t before = file.containers.recognised_count;
        classify_essence_container(file.containers, *label);
        if (inst.settings.open_all_essence && file.containers.recognised_count == before) {
            classify_other_essence_container(file.containers, *label);
        }
    }
    if (file.containers.recognised_count == 0) {
        report_error(inst, "demux_mxf - Unknown essence containers");
        return result::failure;
    }
    return result::ok;
}

bool body_sid_at(const file_structure& file, uint64_t offset, uint32_t& body_sid) {
    bool known = false;
    uint64_t best = 0;
    body_sid = 0;
    if (file.partitions) {
        for (const auto& p : file.partitions->items) {
            const uint64_t at = p->fields.this_partition;
            if (at <= offset && at >= best) {
                best = at;
                body_sid = p->fields.body_sid;
                known = true;
            }
        }
    }
    const auto& met = file.met_partitions;
    auto after = std::upper_bound(met.begin(), met.end(), offset,
                                  [](uint64_t v, const met_partition& m) { return v < m.offset; });
    if (after != met.begin() && (!known || std::prev(after)->offset >= best)) {
        body_sid = std::prev(after)->body_sid;
        known = true;
    }
    return known;
}

uint32_t body_sid_at(const file_structure& file, uint64_t offset) {
    uint32_t body_sid = 0;
    body_sid_at(file, offset, body_sid);
    return body_sid;
}

void note_partition_met(file_structure& file, uint64_t offset, uint32_t body_sid) {
    if (file.partitions) {
        for (const auto& p : file.partitions->items) {
            if (p->fields.this_partition == offset) return;
        }
    }
    auto& met = file.met_partitions;
    auto at = std::lower_bound(met.begin(), met.end(), offset,
                               [](const met_partition& m, uint64_t v) { return m.offset < v; });
    if (at != met.end() && at->offset == offset) return;
    met.insert(at, met_partition{offset, body_sid});
}

result read_pack_body_sid(instance& inst, file_reader& reader, const klv_key& key, uint32_t& body_sid) {
    // BodySID lies at bytes 60 to 63 of the value.
    constexpr int64_t body_sid_offset = 60;
    if (key.length < uint64_t(body_sid_offset + 4)) {
        const result r = skip_bytes(inst, reader, int64_t(key.length));
        return r == result::need_data ? result::ok : r;
    }
    result r = skip_bytes(inst, reader, body_sid_offset);
    if (r == result::failure) return r;
    body_sid = read_bits(inst, reader, 32);
    if (reader.read_error) return result::failure;
    r = skip_bytes(inst, reader, int64_t(key.length) - body_sid_offset - 4);
    return r == result::need_data ? result::ok : r;
}

}  // namespace mxf
