#include "dm/dm_parser.h"

#include <algorithm>

#include "core/arith.h"
#include "demux/parser.h"
#include "klv/partitions.h"
#include "metadata/dm_records.h"

namespace mxf {

namespace {

// The reader takes at most 32 bits' worth of bytes per call.
constexpr uint64_t largest_read = uint64_t(1) << 30;

result name_main_file(instance& inst, file_reader& reader) {
    return inst.wide_name ? attach_file(inst, reader, inst.file_name_w.c_str(), false)
                          : attach_file(inst, reader, inst.file_name.c_str(), false);
}

// Where the partition holding `position` ends: the next partition's start,
// or the end of the file. A set is part of one partition's header metadata,
// so a value running past that end has a damaged length.
int64_t partition_end(const file_structure& file, int64_t position, int64_t file_size) {
    int64_t end = file_size;
    if (!file.partitions) return end;
    for (const auto& partition : file.partitions->items) {
        const uint64_t start = partition->fields.this_partition;
        if (start > uint64_t(position) && start < uint64_t(end)) end = int64_t(start);
    }
    return end;
}

}  // namespace

result open_dm_parser(instance& inst) {
    owned<mxf_parser> parser = make_record<mxf_parser>(inst);
    if (!parser) {
        report_error(inst, "mxfDemuxOpenDMParser - Failed to create parser.");
        return result::failure;
    }
    // Not listed with the numbered parsers: no export that takes a parser
    // number can reach it, free it or move it.
    parser->inst = &inst;
    mxf_parser* dm = parser.release();

    result r = result::ok;
    const bool initialised = init_parser(inst, *dm, mxfdmux_parser_settings{}) == result::ok;
    if (!initialised) {
        report_error(inst, "mxfDemuxOpenDMParser - Failed to init parser.");
        r = result::failure;
    }
    // The main file is read as the open read it: through the caller's
    // external I/O when one is configured, else with the library's own
    // file access.
    const bool named = name_main_file(inst, dm->reader) == result::ok;
    if (!named) {
        report_error(inst, "mxfDemuxOpenDMParser - Failed to assign file.");
        r = result::failure;
    }
    // A reader without a buffer or without a name cannot open anything.
    if (initialised && named && open_file(inst, dm->reader) != result::ok) {
        report_error(inst, "mxfDemuxOpenDMParser - Unable to open parser");
        r = result::failure;
    }
    if (r != result::ok) {
        free_parser(inst, dm);
        return r;
    }
    inst.dm_parser = dm;
    return result::ok;
}

void close_dm_parser(instance& inst) {
    if (!inst.dm_parser) return;
    free_parser(inst, inst.dm_parser);
    inst.dm_parser = nullptr;
}

namespace {

// Reads exactly the set's value out of `file` through `reader`.
result read_value(instance& inst, file_reader& reader, const file_structure& file, const dm_framework_record& record,
                  uint8_t* buffer) {
    if (record.position < 0) return result::failure;
    int64_t end = 0;
    if (record.length > uint64_t(INT64_MAX) || !checked_add(record.position, int64_t(record.length), end) ||
        end > reader.file_size || end > partition_end(file, record.position, reader.file_size)) {
        return result::failure;
    }
    if (record.length == 0) return result::ok;
    if (set_position(inst, reader, record.position) == result::failure) return result::failure;
    uint64_t left = record.length;
    while (left != 0) {
        const uint32_t wanted = uint32_t(std::min(left, largest_read));
        const uint32_t got = read_bytes_aligned(inst, reader, buffer, wanted);
        buffer += got;
        left -= got;
        if (got < wanted) break;
    }
    return left == 0 ? result::ok : result::failure;
}

// A set of a further file of the clip lies at its offset in that file,
// which is opened for the read with the library's own file access, as the
// clip's further files always are.
result read_further_file_value(instance& inst, const file_structure& file, const dm_framework_record& record,
                               uint8_t* buffer) {
    owned<mxf_parser> owned_reader = make_record<mxf_parser>(inst);
    if (!owned_reader) return result::failure;
    owned_reader->inst = &inst;
    mxf_parser* reading = owned_reader.release();
    file_reader& reader = reading->reader;
    result r = init_reader(inst, reader, 0);
    if (r == result::ok) {
        reader.own_io = 1;
        if (inst.wide_name) {
            r = file.file_name_w ? attach_file(inst, reader, file.file_name_w.get(), false) : result::failure;
        } else {
            r = file.file_name ? attach_file(inst, reader, file.file_name.get(), false) : result::failure;
        }
    }
    if (r == result::ok) r = open_file(inst, reader);
    if (r == result::ok) r = read_value(inst, reader, file, record, buffer);
    free_parser(inst, reading);
    return r == result::ok ? result::ok : result::failure;
}

}  // namespace

result read_framework_value(instance& inst, const dm_framework_entry& framework, uint8_t* buffer) {
    const dm_framework_record& record = *framework.record;
    if (!inst.dm_parser || framework.file_index >= inst.files.size() || !inst.files[framework.file_index]) {
        return result::failure;
    }
    const file_structure& file = *inst.files[framework.file_index];
    if (framework.file_index == 0) return read_value(inst, inst.dm_parser->reader, file, record, buffer);
    return read_further_file_value(inst, file, record, buffer);
}

}  // namespace mxf
