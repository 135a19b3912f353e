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
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for parser", sizeof(mxf_parser));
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

result read_framework_value(instance& inst, const dm_framework_entry& framework, uint8_t* buffer) {
    const dm_framework_record& record = *framework.record;
    // The DM parser reads the main file; a set of a further file of the
    // clip lies at its offset in that file.
    if (!inst.dm_parser || framework.file_index != 0 || record.position < 0) return result::failure;
    file_reader& reader = inst.dm_parser->reader;
    int64_t end = 0;
    if (record.length > uint64_t(INT64_MAX) || !checked_add(record.position, int64_t(record.length), end) ||
        end > reader.file_size || inst.files.empty() ||
        end > partition_end(*inst.files.front(), record.position, reader.file_size)) {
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

}  // namespace mxf
