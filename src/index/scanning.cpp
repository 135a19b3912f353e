#include "index/scanning.h"

#include <algorithm>
#include <vector>

#include "io/file_reader.h"
#include "index/index_build.h"
#include "index/partition_walks.h"
#include "index/picture_scanning.h"
#include "index/stream_index.h"
#include "index/walk_elements.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

constexpr const char* truncated_note = ". File is truncated, real progress value is unknown";

bool of_file(const stream_record& stream, const file_structure& file) { return stream.file == &file; }

// A stream's length is known from its index or from its metadata.
bool has_indexed_length(const stream_record& stream) {
    // A unit count of 0 counts as known, only a negative one does not; a duration must be above 0.
    return stream.index.unit_count >= 0 || stream.format.duration > 0;
}

unsigned long last_stream_number(const instance& inst) {
    return inst.streams.empty() ? 0ul : static_cast<unsigned long>(inst.streams.size() - 1);
}

// Bytes of one edit unit when every unit has the same size; 0 otherwise.
uint64_t constant_unit_size(const stream_record& stream) {
    // The edit unit size of the index table wins over the stream's own frame size, and the audio
    // cadence is the last resort.
    if (stream.essence_refs && !stream.essence_refs->items.empty()) {
        const body_info* body = stream.essence_refs->items.front()->body;
        if (body && body->index && body->index->edit_unit_byte_count > 0) return body->index->edit_unit_byte_count;
    }
    if (stream.frame_size > 0) return stream.frame_size;
    if (stream.is_audio) {
        const int32_t samples = stream.audio_cadence[0];
        for (int32_t s : stream.audio_cadence) {
            // An uneven cadence such as 1602, 1601 has no single unit size. An even one of 1920
            // samples with 16 bits and 2 channels gives 1920 * 4 = 7680 bytes.
            if (s != samples) return 0;
        }
        const uint64_t frame_bytes = uint64_t(stream.audio_block.bits_per_sample / 8) * stream.audio_block.channels;
        if (samples > 0) return uint64_t(samples) * frame_bytes;
    }
    return 0;
}

// A clip-wrapped element found once holds all units one after the other.
void generate_clip_offsets(stream_record& stream) {
    const uint64_t unit_size = constant_unit_size(stream);
    if (unit_size == 0) return;
    const uint64_t first = stream.element_offsets.front();
    // Sound cut into units of 1/25 s (open_all_essence) keeps its last short unit.
    const uint64_t units =
        stream.cut_into_units ? stream.clip_length / unit_size + (stream.clip_length % unit_size != 0)
                              : stream.clip_length / unit_size;
    if (units > 1 && (units - 1) > (UINT64_MAX - first) / unit_size) return;
    // The clip's length is the element's, as its key claims: the file may hold less.
    const int64_t size = stream.file ? stream.file->file_size : 0;
    if (units > 1 && size > 0 && first < uint64_t(size)) {
        stream.element_offsets.reserve(std::min<uint64_t>(units, (uint64_t(size) - first - 1) / unit_size + 1));
    }
    for (uint64_t k = 1; k < units; ++k) stream.element_offsets.push_back(first + k * unit_size);
}

}  // namespace

bool add_scanned_unit(stream_index& index, uint64_t key_offset, bool picture) {
    if (!index.entries.empty() && key_offset <= index.entries.back().offset) return false;
    index_entry entry{};
    entry.offset = key_offset;
    entry.frame_kind = picture ? 1 : 0;
    entry.timestamp = -1;
    entry.duration = 0;
    append_entry(index, entry);
    if (index.progress_hook) index.progress_hook(index.progress_context, key_offset);
    return true;
}

void scan_progress_hook(void* context, uint64_t offset) {
    scan_progress& progress = *static_cast<scan_progress*>(context);
    const instance& inst = *progress.inst;
    const int64_t size = inst.file_size;
    if (size < 0) return;
    const bool beyond = offset > uint64_t(size);
    int32_t percent = 100;
    if (!beyond && size > 0) {
        // Offset 512 of 2048 bytes gives 25. An offset past the known size, or a size of 0, stays
        // at 100.
        percent = int32_t(std::min(100.0, double(offset) * 100.0 / double(size)));
    }
    // The hook runs for each appended unit, but a message goes out only when the whole percentage
    // changes.
    if (percent == progress.last_percent) return;
    report_progress(inst, percent, "Indexing stream in progress [%u/%lu]%s...", progress.stream_number,
                    progress.last_stream_number, beyond ? truncated_note : "");
    progress.last_percent = percent;
}

bool index_state_incomplete(const instance& inst, const file_structure& file) {
    for (const stream_record* stream : inst.streams) {
        if (!of_file(*stream, file)) continue;
        // One stream that fails a test settles the answer; the bodies are looked at only when
        // every stream of the file passes.
        if (!stream->essence_found || !has_indexed_length(*stream) || tables_miss_stream(*stream)) return true;
    }
    return !all_bodies_index_complete(file);
}

result sequential_scan_pass(instance& inst, file_reader& reader, file_structure& file) {
    for (stream_record* stream : inst.streams) {
        if (!of_file(*stream, file)) continue;
        stream->scan_state = scan_state_sequential;
        stream->index.mode = index_mode::sequential;
    }
    result r = scan_essence(inst, reader, file);
    for (stream_record* stream : inst.streams) {
        // The scan state is cleared whether or not the scan succeeded, while the index mode stays
        // sequential.
        if (of_file(*stream, file)) stream->scan_state = 0;
    }
    // A scan that stopped early, at the end of the data for example, is still accepted once the
    // essence of all streams was found.
    if (r != result::ok && !all_essence_found(inst, file)) {
        report_error(inst, "demux_mxf - Unable to process sequential parsing of file");
        return r;
    }
    return result::ok;
}

result index_streams_at_open(instance& inst, file_reader& reader, file_structure& file) {
    for (stream_record* stream : inst.streams) {
        if (!of_file(*stream, file)) continue;
        // Lives for one loop turn only, so the hook and its context must be cleared before the
        // turn ends, also when the setup failed.
        scan_progress progress{&inst, stream->format.number, last_stream_number(inst), -1};
        stream->index.progress_hook = scan_progress_hook;
        stream->index.progress_context = &progress;
        result r = setup_stream_index(inst, reader, *stream);
        stream->index.progress_hook = nullptr;
        stream->index.progress_context = nullptr;
        if (r != result::ok) return result::failure;
        report_progress(inst, 100, "Indexing stream complete [%u/%lu] ...", stream->format.number,
                        last_stream_number(inst));
    }
    return result::ok;
}

result build_index_from_offsets(instance& inst, file_reader& reader, stream_record& stream, uint64_t start_offset) {
    if (stream.element_offsets.empty()) return result::ok;
    if (stream.clip_wrapped && stream.element_offsets.size() == 1) generate_clip_offsets(stream);
    reserve_index_entries(stream.index, stream.element_offsets.size(), stream.element_offsets.size());
    if (scanned_picture_coding(stream) == picture_coding::none) {
        for (uint64_t offset : stream.element_offsets) {
            if (offset >= start_offset) add_scanned_unit(stream.index, offset, stream.is_video != 0);
        }
        return result::ok;
    }
    const std::vector<uint64_t>& offsets = stream.element_offsets;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] < start_offset) continue;
        const bool read = i >= stream.pictures_from && i - stream.pictures_from < stream.element_pictures.size();
        const picture_header header = read ? stream.element_pictures[i - stream.pictures_from]
                                           : read_headers_at(inst, reader, stream, offsets[i]);
        add_scanned_picture(stream, offsets[i], header);
    }
    std::vector<picture_header>().swap(stream.element_pictures);
    stream.pictures_from = 0;
    // A file that may still grow (no footer yet) keeps its last units
    // waiting for the anchor that settles them.
    if (!inst.settings.growing_files || (stream.file && stream.file->footer_found)) finish_scanned_pictures(stream);
    return result::ok;
}

}  // namespace mxf
