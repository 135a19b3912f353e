#include "api/close.h"

#include "api/complete_open.h"
#include "demux/parser.h"
#include "dm/dm_lists.h"
#include "klv/partitions.h"
#include "streams/discovery.h"

namespace mxf {

void close_instance(instance& inst) {
    for (file_structure* file : inst.files) release_file_structure(inst, file);
    inst.files.clear();
    release_all_streams(inst);
    release_dm_lists(inst);
    release_external_refs(inst);
    release_all_parsers(inst);
    inst.file_name.clear();
    inst.file_name_w.clear();
    inst.file_size = 0;
    inst.file_open = 0;
    inst.video_stream_count = inst.audio_stream_count = inst.data_stream_count = 0;
    inst.operational_pattern = 0;
    inst.index_loaded = false;
    inst.index_passed_over = false;
    inst.index_written = false;
    inst.index_entries_written = 0;
    // What the open-time check decided about the index file was for this
    // file: the next file opened by the instance starts from index_mode.
    inst.index_read = inst.settings.index_mode == 1 || inst.settings.index_mode == 2;
    inst.index_write = inst.settings.index_mode == 1;
    inst.current_file_index = 0;
    inst.file_info = mxfdmux_file_info{};
    inst.file_info_dm_schemes.reset();
    inst.file_info_dm_frameworks.reset();
    inst.timecode_rate = 0;
}

}  // namespace mxf
