#include "io/growing_reader.h"

#include "platform/platform.h"

namespace mxf {

bool has_file_name(const file_reader& reader) { return reader.file_name || reader.file_name_w; }

result refresh_reader_size(instance& inst, file_reader& reader) {
    int64_t size = 0;
    bool known = false;
    if (inst.wide_name && reader.file_name_w) {
        known = platform::file_size(reader.file_name_w.get(), size);
    } else if (reader.file_name) {
        known = platform::file_size(reader.file_name.get(), size);
    } else if (reader.file_name_w) {
        known = platform::file_size(reader.file_name_w.get(), size);
    }
    if (!known) {
        report_error(inst, "demux_mxf - Unable to get the size of the input file");
        return result::failure;
    }
    if (size > reader.file_size) {
        reader.file_size = size;
        reader.end_of_data = 0;
        reader.shrunk_to = -1;
    }
    notice_shrink(inst, reader, size);
    return result::ok;
}

void release_reader(instance& inst, file_reader& reader) {
    close_file(inst, reader);
    if (reader.buffer) reader.buffer->data.reset();
}

namespace {

// The buffer's place in the file and the reader's offsets into it, which
// opening a file resets.
struct buffer_place {
    int64_t file_position, read_offset, mark_offset, data_end;
    uint32_t reposition;

    explicit buffer_place(const file_reader& r)
        : file_position(r.buffer->file_position),
          read_offset(r.read_offset),
          mark_offset(r.mark_offset),
          data_end(r.data_end),
          reposition(r.buffer->reposition) {}

    void put_back(file_reader& r) const {
        r.buffer->file_position = file_position;
        r.read_offset = read_offset;
        r.mark_offset = mark_offset;
        r.data_end = data_end;
        r.buffer->reposition = reposition;
    }
};

// Reads the buffered range again: at least the bytes the offsets cover,
// up to the capacity.
restore_status read_back(instance& inst, file_reader& reader, const buffer_place& place) {
    if (place.file_position < 0) return restore_status::ok;
    if (seek_file(inst, reader, place.file_position) != result::ok) return restore_status::seek_failed;
    uint8_t* data = reader.buffer->data.get();
    const int64_t capacity = reader.buffer->size;
    int64_t got = 0;
    while (got < capacity) {
        int64_t n = read_file_bytes(inst, reader, data + got, capacity - got);
        if (n <= 0) break;
        got += n;
        if (got >= place.data_end) break;
    }
    // A file that no longer holds what was read from it cannot give the
    // reader its bytes back.
    if (got == 0 || got < place.data_end) return restore_status::read_failed;
    return restore_status::ok;
}

}  // namespace

restore_status restore_reader(instance& inst, file_reader& reader) {
    if (!reader.buffer || reader.buffer->data) return restore_status::ok;
    const buffer_place place(reader);
    auto fail = [&](restore_status status) {
        close_file(inst, reader);
        reader.buffer->data.reset();
        place.put_back(reader);
        return status;
    };
    if (has_file_name(reader) && !reader.file_open) {
        const result opened = open_file(inst, reader);
        if (opened == result::unusable) return fail(restore_status::replaced);
        if (opened != result::ok) return fail(restore_status::open_failed);
        place.put_back(reader);
    }
    reader.buffer->data = make_array<uint8_t>(inst, reader.buffer->size);
    if (!reader.buffer->data) return fail(restore_status::no_memory);
    if (reader.file_open) {
        restore_status status = read_back(inst, reader, place);
        if (status != restore_status::ok) return fail(status);
    }
    // The file stands wherever the read left it: the next refill positions it.
    reader.buffer->reposition = 1;
    return restore_status::ok;
}

}  // namespace mxf
