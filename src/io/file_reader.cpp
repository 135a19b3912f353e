#include "io/file_reader.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/platform.h"

namespace mxf {

namespace {

// The OP-Atom code of the operational pattern identification; its files are
// read sequentially even when the pattern needs repositioning otherwise.
constexpr uint8_t op_atom_code = 1;
// A limited refill still holds a key with its longest length, and the bit
// window beyond.
constexpr int64_t smallest_refill = 64;

bool uses_external_io(const instance& inst, const file_reader& reader) {
    return inst.external_io_used && !reader.own_io;
}

// The buffered bytes: data[0] lies at the buffer's file position.
const uint8_t* buffer_data(const file_reader& reader) {
    if (!reader.mapped) return reader.buffer->data.get();
    return reader.buffer->file_position > 0 ? reader.mapped + reader.buffer->file_position : reader.mapped;
}
uint8_t* owned_data(file_reader& reader) { return reader.buffer->data.get(); }
int64_t capacity(const file_reader& reader) { return reader.buffer->size; }
int64_t bytes_left(const file_reader& reader) { return reader.data_end - reader.read_offset; }

void mark_empty(file_reader& reader) {
    reader.buffer->file_position = -(capacity(reader) + 1);
    reader.read_offset = reader.data_end = reader.mark_offset = 0;
}

// The block comes from the ordinary allocator: without it the reader
// reads as it would anyway, so failing to get it is no failure.
void start_read_ahead(instance& inst, file_reader& reader) {
    reader.ahead.reset();
    if (!reader.read_ahead || uses_external_io(inst, reader)) return;
    std::unique_ptr<read_ahead_block> block(new (std::nothrow) read_ahead_block{});
    if (!block) return;
    block->data.reset(new (std::nothrow) uint8_t[read_ahead_size]);
    if (!block->data) return;
    block->descriptor_position = 0;  // a newly opened descriptor stands at the file's start
    reader.ahead = std::move(block);
}

int64_t read_file(file_reader& reader, uint8_t* destination, int64_t count) {
    read_ahead_block& a = *reader.ahead;
    if (a.descriptor_position != a.cursor) {
        if (platform::seek(reader.descriptor, a.cursor) != a.cursor) {
            a.descriptor_position = -1;
            return 0;
        }
        a.descriptor_position = a.cursor;
    }
    const int64_t n = platform::read(reader.descriptor, destination, std::size_t(count));
    if (n <= 0) {
        if (n < 0) a.descriptor_position = -1;
        return 0;
    }
    const int64_t got = std::min(n, count);
    a.descriptor_position += got;
    return got;
}

// Copies from the block what it holds at the cursor and takes the rest from
// the file: in one read straight to the destination when it is no smaller
// than the block, else by reading the next block (as much as the reader's
// short steps forward have earned, up to the read limit; never less than
// asked).
int64_t read_through_block(file_reader& reader, uint8_t* destination, int64_t count) {
    read_ahead_block& a = *reader.ahead;
    int64_t copied = 0;
    while (copied < count) {
        const int64_t block_end = a.start + a.length;
        if (a.length > 0 && a.cursor >= a.start && a.cursor < block_end) {
            const int64_t take = std::min(count - copied, block_end - a.cursor);
            std::memcpy(destination + copied, a.data.get() + (a.cursor - a.start), std::size_t(take));
            copied += take;
            a.cursor += take;
            continue;
        }
        a.length = 0;
        const int64_t wanted = count - copied;
        if (wanted >= int64_t(read_ahead_size)) {
            const int64_t n = read_file(reader, destination + copied, wanted);
            copied += n;
            a.cursor += n;
            break;
        }
        const int64_t ahead = std::max(wanted, std::min(a.next_fill, read_limit(reader) - a.cursor));
        const int64_t n = read_file(reader, a.data.get(), ahead);
        if (n == 0) break;
        a.start = a.cursor;
        a.length = n;
        a.next_fill = ahead;
    }
    return copied;
}

int64_t raw_read(instance& inst, file_reader& reader, uint8_t* destination, int64_t count) {
    if (reader.ahead && !uses_external_io(inst, reader)) return read_through_block(reader, destination, count);
    int64_t n;
    if (uses_external_io(inst, reader)) {
        uint32_t c = uint32_t(std::min<int64_t>(count, INT32_MAX));
        n = inst.external_io.read(inst.external_io.io_context, reader.external_handle, destination, c);
    } else {
        n = platform::read_at(reader.descriptor, destination, std::size_t(count), reader.file_cursor);
        if (n > 0) reader.file_cursor += std::min(n, count);
    }
    return n < 0 ? 0 : std::min(n, count);
}

result raw_seek(instance& inst, file_reader& reader, int64_t position) {
    if (position < 0 || position > reader.file_size) return result::need_data;
    if (reader.mapped) {
        reader.file_cursor = position;
        return result::ok;
    }
    if (uses_external_io(inst, reader)) {
        return inst.external_io.seek(inst.external_io.io_context, reader.external_handle, uint64_t(position)) == 0
                   ? result::ok
                   : result::failure;
    }
    if (reader.ahead) {
        read_ahead_block& a = *reader.ahead;
        // Up to the block's end: a read there goes on from the file where
        // the block's read left the descriptor.
        if (a.length > 0 && position >= a.start && position <= a.start + a.length) {
            a.cursor = position;
            return result::ok;
        }
        const int64_t block_end = a.start + a.length;
        const bool near = a.length > 0 && position > block_end && position - block_end <= int64_t(read_ahead_size);
        a.next_fill = near ? std::min<int64_t>(read_ahead_size, 2 * std::max(a.length, a.next_fill)) : 0;
        a.length = 0;
        if (platform::seek(reader.descriptor, position) != position) {
            a.descriptor_position = -1;
            return result::failure;
        }
        a.cursor = a.descriptor_position = position;
        return result::ok;
    }
    // The next read reads at the position it is given.
    if (reader.descriptor < 0) return result::failure;
    reader.file_cursor = position;
    return result::ok;
}

// Puts buffered bytes into the window below the bits it holds until it
// holds more than 24 bits or the buffer is used up.
void load_window(file_reader& reader) {
    const uint8_t* data = buffer_data(reader);
    while (reader.window_bits <= 24 && reader.read_offset < reader.data_end) {
        reader.window |= uint32_t(data[reader.read_offset]) << (24 - reader.window_bits);
        reader.window_bits += 8;
        ++reader.read_offset;
        ++reader.position;
    }
}

template <class Char>
result copy_name(instance& inst, owned_array<Char>& target, const Char* name, std::size_t length, const char* message) {
    target = make_array<Char>(inst, length + 1);
    if (!target) {
        report_error(inst, message, int((length + 1) * sizeof(Char)));
        return result::failure;
    }
    std::memcpy(target.get(), name, length * sizeof(Char));
    return result::ok;
}

}  // namespace

int64_t read_limit(const file_reader& reader) { return reader.end_limit ? reader.end_limit : reader.file_size; }

result init_reader(instance& inst, file_reader& reader, uint32_t size) {
    if (size == 0) size = default_buffer_size;
    // The bit window is filled from the buffer, four bytes at a time.
    if (size < smallest_buffer_size) size = smallest_buffer_size;
    auto buffer = make_record<file_buffer>(inst);
    if (!buffer) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for stream buffer", sizeof(file_buffer));
        return result::failure;
    }
    buffer->data = make_array<uint8_t>(inst, size);
    if (!buffer->data) {
        report_error(inst, "demux_mxf - Unable to allocate %d bytes for file buffer", int(size));
        return result::failure;
    }
    buffer->size = size;
    buffer->reposition = 1;
    reader.buffer = std::move(buffer);
    mark_empty(reader);
    reader.descriptor = -1;
    return result::ok;
}

namespace {

// A folder, a FIFO or a device under the name is no file to wait for: it
// never becomes an MXF file by growing, and opening a FIFO could block.
template <class Char>
bool regular_or_missing(instance& inst, const Char* name, bool report) {
    const platform::file_identity id = platform::identify(name);
    if (id.kind == platform::file_kind::missing || id.kind == platform::file_kind::regular) return true;
    if (report) {
        std::string shown;
        if constexpr (sizeof(Char) == 1) {
            shown = name;
        } else {
            shown = platform::to_utf8(name);
        }
        report_error(inst, "demux_mxf - Not a regular file: %s", shown.c_str());
    }
    return false;
}

}  // namespace

result attach_file(instance& inst, file_reader& reader, const char* name, bool report) {
    int64_t size = 0;
    if (uses_external_io(inst, reader)) {
        size = int64_t(inst.external_io.file_size);
    } else if (!regular_or_missing(inst, name, report)) {
        reader.file_size = 0;
        return result::failure;
    } else if (!platform::file_size(name, size)) {
        if (report) report_error(inst, "demux_mxf - File not found: %s", name ? name : "");
        reader.file_size = 0;
        return result::need_data;
    } else if (!reader.own_io) {
        inst.file_size = size;
    }
    reader.file_size = size;
    reader.identity_known = 0;
    return copy_name(inst, reader.file_name, name, std::strlen(name),
                     "demux_mxf - Unable to allocate %d bytes for filename array");
}

result attach_file(instance& inst, file_reader& reader, const wchar_t* name, bool report) {
    int64_t size = 0;
    if (uses_external_io(inst, reader)) {
        size = int64_t(inst.external_io.file_size);
    } else if (!regular_or_missing(inst, name, report)) {
        reader.file_size = 0;
        return result::failure;
    } else if (!platform::file_size(name, size)) {
        if (report) report_error(inst, "demux_mxf - File not found");
        reader.file_size = 0;
        return result::need_data;
    }
    reader.file_size = size;
    reader.identity_known = 0;
    return copy_name(inst, reader.file_name_w, name, std::wcslen(name),
                     "demux_mxf - Unable to allocate %d bytes for filename array");
}

namespace {

// A growing file may be cut and written again by its recorder only when
// the caller says it grows; any other file is the same one, no shorter.
bool same_file_as_before(instance& inst, file_reader& reader) {
    const platform::file_identity now = platform::identify(reader.descriptor);
    if (!reader.identity_known) {
        reader.identity = now;
        reader.identity_known = now.kind != platform::file_kind::missing;
        return true;
    }
    const bool shorter = now.size >= 0 && now.size < reader.identity.size;
    if (platform::same_file(now, reader.identity) && !shorter) return true;
    const std::string shown = inst.wide_name ? platform::to_utf8(reader.file_name_w.get())
                                             : std::string(reader.file_name ? reader.file_name.get() : "");
    report_error(inst, shorter && platform::same_file(now, reader.identity)
                           ? "demux_mxf - The file is shorter than when it was opened: %s"
                           : "demux_mxf - The file was replaced after it was opened: %s",
                 shown.c_str());
    return false;
}

}  // namespace

result open_file(instance& inst, file_reader& reader) {
    if (uses_external_io(inst, reader)) {
        const mxfdmux_external_io& io = inst.external_io;
        int32_t status;
        if (inst.wide_name) {
            if (!io.openW) {
                report_error(inst, "demux_mxf - Invalid pfn_vx_external_openW function pointer");
                return result::failure;
            }
            status = io.openW(io.io_context, reader.file_name_w.get(), &reader.external_handle);
        } else {
            if (!io.open) {
                report_error(inst, "demux_mxf - Invalid pfn_vx_external_open function pointer");
                return result::failure;
            }
            status = io.open(io.io_context, reader.file_name.get(), &reader.external_handle);
        }
        if (status != 0) return result::failure;
    } else {
        int error = 0;
        if (inst.wide_name) {
            reader.descriptor = platform::open_read(reader.file_name_w.get(), error);
        } else {
            reader.descriptor = platform::open_read(reader.file_name.get(), error);
        }
        if (reader.descriptor < 0) {
            std::string shown = inst.wide_name ? platform::to_utf8(reader.file_name_w.get())
                                               : std::string(reader.file_name ? reader.file_name.get() : "");
            report_error(inst, "demux_mxf - Unable to open file %s errno: %d", shown.c_str(), error);
            return result::failure;
        }
        if (!same_file_as_before(inst, reader)) {
            platform::close(reader.descriptor);
            reader.descriptor = -1;
            return result::unusable;
        }
    }
    mark_empty(reader);
    reader.file_cursor = 0;
    start_read_ahead(inst, reader);
    reader.file_open = 1;
    return result::ok;
}

void close_file(instance& inst, file_reader& reader) {
    reader.ahead.reset();
    if (reader.mapped) mark_empty(reader);
    reader.mapped = nullptr;
    reader.mapping.reset();
    reader.given_up_mapping.reset();
    if (!reader.file_open) return;
    if (uses_external_io(inst, reader)) {
        inst.external_io.close(inst.external_io.io_context, &reader.external_handle);
    } else if (reader.descriptor >= 0) {
        platform::close(reader.descriptor);
        reader.descriptor = -1;
    }
    reader.file_open = 0;
}

int64_t logical_position(const file_reader& reader) { return reader.position - reader.window_bits / 8; }

void discard_buffer(file_reader& reader) {
    mark_empty(reader);
    reader.buffer->reposition = 1;
    // The next read comes from the file, not from what was read ahead.
    if (reader.ahead) reader.ahead->length = 0;
}

void notice_shrink(instance& inst, file_reader& reader, int64_t size) {
    if (size < 0 || size >= reader.file_size || size == reader.shrunk_to) return;
    reader.shrunk_to = size;
    const std::string shown = inst.wide_name ? platform::to_utf8(reader.file_name_w.get())
                                             : std::string(reader.file_name ? reader.file_name.get() : "");
    report_error(inst, "demux_mxf - The file became shorter while it was read: %s (%lld bytes, %lld before)",
                 shown.c_str(), static_cast<long long>(size), static_cast<long long>(reader.file_size));
    // A growing file's size is learnt again as it grows: from the cut on, it
    // is followed as written again. Another file keeps the size it had, so
    // that it reads as before if its bytes come back.
    if (inst.settings.growing_files) reader.file_size = size;
}

bool file_still_holds(instance& inst, file_reader& reader, int64_t end) {
    const file_buffer& buffer = *reader.buffer;
    if (buffer.file_position >= 0 && end <= buffer.file_position + reader.data_end) return true;
    if (uses_external_io(inst, reader) || reader.descriptor < 0) return true;
    const platform::file_identity now = platform::identify(reader.descriptor);
    if (now.kind == platform::file_kind::missing || now.size < 0) return true;
    notice_shrink(inst, reader, now.size);
    return end <= now.size;
}

namespace {

// A read that ends before the file's known size: the file may have been
// cut under the reader.
void check_for_shrink(instance& inst, file_reader& reader) {
    if (uses_external_io(inst, reader) || reader.descriptor < 0) return;
    const platform::file_identity now = platform::identify(reader.descriptor);
    if (now.kind != platform::file_kind::missing) notice_shrink(inst, reader, now.size);
}

}  // namespace

namespace {

// Through a mapping a refill reads nothing: the buffer keeps its unread
// bytes and moves its end as far as a read would fill it, so that pieces
// and positions are those of the buffered reading.
result refill_mapped(file_reader& reader) {
    const int64_t moved = std::max<int64_t>(bytes_left(reader), 0);
    reader.mark_offset -= reader.read_offset;
    reader.read_offset = 0;
    reader.buffer->file_position = reader.position;
    reader.data_end = moved;
    reader.next_refill_size = 0;
    const int64_t limit = std::min<int64_t>(read_limit(reader), int64_t(reader.mapping->view.size));
    if (reader.position + moved >= limit) {
        reader.end_of_data = 1;
        return result::need_data;
    }
    reader.data_end = std::min(limit - reader.position, capacity(reader));
    return result::ok;
}

}  // namespace

result refill_buffer(instance& inst, file_reader& reader) {
    if (reader.mapped) return refill_mapped(reader);
    uint8_t* data = owned_data(reader);
    int64_t moved = std::max<int64_t>(bytes_left(reader), 0);
    if (moved > 0 && reader.read_offset > 0) std::memmove(data, data + reader.read_offset, std::size_t(moved));
    reader.mark_offset -= reader.read_offset;
    reader.read_offset = 0;
    reader.data_end = moved;
    reader.buffer->file_position = reader.position;

    int64_t p = reader.position + moved;
    int64_t limit = read_limit(reader);
    if (p >= limit) {
        reader.end_of_data = 1;
        return result::need_data;
    }
    int64_t count = std::min(capacity(reader) - moved, limit - p);
    if (reader.next_refill_size != 0) {
        count = std::min<int64_t>(count, std::max<int64_t>(reader.next_refill_size, smallest_refill));
        reader.next_refill_size = 0;
    }
    if (count >= 1) {
        if (inst.op_needs_reposition && inst.operational_pattern != op_atom_code) reader.buffer->reposition = 1;
        if (reader.buffer->reposition) {
            reader.buffer->reposition = 0;
            if (raw_seek(inst, reader, p) != result::ok) {
                reader.end_of_data = 1;
                return result::need_data;
            }
        }
        int64_t n = raw_read(inst, reader, data + moved, count);
        if (n == 0) {
            check_for_shrink(inst, reader);
            // The file position is unknown after a failed read.
            reader.buffer->reposition = 1;
            reader.end_of_data = 1;
            return result::need_data;
        }
        reader.data_end = moved + n;
    }
    return result::ok;
}

result skip_bits(instance& inst, file_reader& reader, int n) {
    if (n >= 32) {
        reader.window = 0;
    } else if (n > 0) {
        reader.window <<= n;
    }
    reader.window_bits -= n;
    if (reader.window_bits < 0) reader.window_bits = 0;
    if (reader.window_bits > 24) return result::ok;

    int64_t needed = (32 - reader.window_bits) / 8;
    if (bytes_left(reader) < needed) {
        // Give the whole bytes of the window back to the buffer so that the
        // refill keeps them, then fill the window again from there.
        int64_t back = std::min<int64_t>(reader.window_bits / 8, reader.read_offset);
        reader.read_offset -= back;
        reader.position -= back;
        reader.window_bits -= int32_t(back * 8);
        reader.window = reader.window_bits ? reader.window & (~0u << (32 - reader.window_bits)) : 0;
        result r = refill_buffer(inst, reader);
        if (r != result::ok) {
            // Whatever the file still holds stays readable through the window.
            load_window(reader);
            return r;
        }
    }
    load_window(reader);
    return result::ok;
}

uint32_t peek_bits(file_reader& reader, int n) {
    if (reader.position >= reader.file_size) {
        reader.end_of_data = 1;
        return 0;
    }
    if (n <= 0) return 0;
    return n >= 32 ? reader.window : reader.window >> (32 - n);
}

uint32_t read_bits(instance& inst, file_reader& reader, int n) {
    if (n > reader.window_bits) {
        // A refill that found the end (of the file, or of an end limit lifted
        // since) left the window short; load it again first.
        skip_bits(inst, reader, 0);
        // After a load the window holds at least 25 bits; a longer read that
        // is not byte-aligned takes its last byte after another load.
        if (n > 24 && n > reader.window_bits) {
            uint32_t high = read_bits(inst, reader, n - 8);
            return high << 8 | read_bits(inst, reader, 8);
        }
    }
    uint32_t value = n <= 0 ? 0 : n >= 32 ? reader.window : reader.window >> (32 - n);
    skip_bits(inst, reader, n);
    return value;
}

result set_position(instance& inst, file_reader& reader, int64_t p) {
    reader.position = p;
    reader.window = 0;
    reader.window_bits = 0;
    reader.read_error = 0;
    reader.end_of_data = 0;
    reader.reread_key = false;
    reader.pending_value_start = 0;
    reader.pending_value_length = 0;
    if (reader.on_reposition) reader.on_reposition(reader.reposition_context);

    const file_buffer& buffer = *reader.buffer;
    if (buffer.file_position >= 0 && p >= buffer.file_position && p <= buffer.file_position + reader.data_end - 4) {
        reader.read_offset = p - buffer.file_position;
        reader.mark_offset = reader.read_offset;
        return skip_bits(inst, reader, 0);
    }
    // Nothing stays buffered: a failed seek must not leave the old bytes
    // looking valid for a later positioning.
    reader.read_offset = reader.data_end = capacity(reader);
    reader.buffer->file_position = -(capacity(reader) + 1);
    if (raw_seek(inst, reader, p) != result::ok) {
        reader.buffer->reposition = 1;
        reader.end_of_data = 1;
        return result::need_data;
    }
    reader.buffer->reposition = 0;
    reader.mark_offset = reader.read_offset;
    return skip_bits(inst, reader, 0);
}

namespace {

// Moves `n` bytes forward inside the buffer when at least one byte remains
// after the move, else repositions; `target` is the new logical position.
// The window is reloaded from the four bytes before the new read offset,
// which raw reads across a refill may have left outside the buffer.
result advance(instance& inst, file_reader& reader, int64_t n, int64_t target) {
    if (reader.window_bits != 32 || bytes_left(reader) - n < 1 || reader.read_offset + n < 4) {
        return set_position(inst, reader, target);
    }
    reader.read_offset += n;
    reader.position += n;
    const uint8_t* p = buffer_data(reader) + reader.read_offset - 4;
    reader.window = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    reader.window_bits = 32;
    return result::ok;
}

// A skip that reaches the end of the data still moves the logical position
// to its target, saturated so that arithmetic on it cannot overflow.
result end_of_data_at(file_reader& reader, int64_t target) {
    reader.position = target > INT64_MAX - 4 ? INT64_MAX : target + 4;
    reader.window_bits = 32;
    reader.end_of_data = 1;
    return result::need_data;
}

}  // namespace

result skip_bytes(instance& inst, file_reader& reader, int64_t n) {
    if (n == 0) return result::ok;
    if (n < 0) return result::failure;
    int64_t logical = logical_position(reader);
    int64_t target = n > INT64_MAX - logical ? INT64_MAX : logical + n;
    if (n > INT64_MAX - reader.position || reader.position + n >= reader.file_size) {
        return end_of_data_at(reader, target);
    }
    return advance(inst, reader, n, target);
}

result skip_to(instance& inst, file_reader& reader, int64_t p) {
    int64_t distance = p - logical_position(reader);
    if (distance < 0) return set_position(inst, reader, p);
    if (distance == 0) return result::ok;
    if (p > INT64_MAX - 4 || p + 4 >= reader.file_size) return end_of_data_at(reader, p);
    return advance(inst, reader, distance, p);
}

uint8_t read_byte(instance& inst, file_reader& reader) {
    if (reader.read_offset >= reader.data_end && reader.mapped) {
        if (refill_mapped(reader) != result::ok && reader.read_offset >= reader.data_end) {
            reader.read_error = 1;
            return 0;
        }
    } else if (reader.read_offset >= reader.data_end) {
        int64_t count = std::min<int64_t>(capacity(reader), reader.file_size - reader.position);
        reader.buffer->file_position = reader.position;
        reader.read_offset = reader.data_end = reader.mark_offset = 0;
        if (reader.buffer->reposition) {
            reader.buffer->reposition = 0;
            if (raw_seek(inst, reader, reader.position) != result::ok) {
                reader.buffer->reposition = 1;
                reader.end_of_data = 1;
                return 0;
            }
        }
        int64_t n = count > 0 ? raw_read(inst, reader, owned_data(reader), count) : 0;
        if (n == 0) {
            reader.read_error = 1;
            return 0;
        }
        reader.data_end = n;
    }
    ++reader.position;
    return buffer_data(reader)[reader.read_offset++];
}

uint32_t read_bytes(instance& inst, file_reader& reader, uint8_t* destination, uint32_t n) {
    uint32_t copied = 0;
    while (copied < n) {
        int64_t take = std::min<int64_t>(bytes_left(reader), n - copied);
        if (take > 0) {
            std::memcpy(destination + copied, buffer_data(reader) + reader.read_offset, std::size_t(take));
            copied += uint32_t(take);
            reader.read_offset += take;
            reader.position += take;
        }
        if (copied == n || reader.end_of_data || reader.read_error) break;
        if (refill_buffer(inst, reader) != result::ok) break;
    }
    return copied;
}

uint32_t read_bytes_aligned(instance& inst, file_reader& reader, uint8_t* destination, uint32_t n) {
    // The bytes still in the window come first: hand them back to the
    // buffer and copy from the logical position.
    int64_t back = std::min<int64_t>(reader.window_bits / 8, reader.read_offset);
    reader.read_offset -= back;
    reader.position -= back;
    reader.window = 0;
    reader.window_bits = 0;
    uint32_t copied = read_bytes(inst, reader, destination, n);
    skip_bits(inst, reader, 0);
    return copied;
}

result grow_buffer(instance& inst, file_reader& reader, uint32_t n) {
    if (n <= reader.buffer->size) return result::ok;
    auto bigger = make_array<uint8_t>(inst, n);
    if (!bigger) return result::failure;
    std::memcpy(bigger.get(), reader.buffer->data.get(), reader.buffer->size);
    reader.buffer->data = std::move(bigger);
    reader.buffer->size = n;
    return result::ok;
}

result buffered_run(instance& inst, file_reader& reader, uint32_t max, const uint8_t*& bytes, uint32_t& count) {
    bytes = nullptr;
    count = 0;
    // The window's whole bytes go back to the buffer, so that the run starts
    // at the logical position; when they are no longer buffered (a skip
    // moved past a refill), the bytes are read again from there.
    int64_t back = reader.window_bits / 8;
    if (back > reader.read_offset) {
        if (set_position(inst, reader, logical_position(reader)) == result::failure) return result::failure;
        back = reader.window_bits / 8;
        if (back > reader.read_offset) return reader.read_error ? result::failure : result::need_data;
    }
    reader.read_offset -= back;
    reader.position -= back;
    reader.window = 0;
    reader.window_bits = 0;
    int64_t available = bytes_left(reader);
    if (available < int64_t(max)) {
        result r = refill_buffer(inst, reader);
        available = bytes_left(reader);
        if (available <= 0) return r == result::ok ? result::need_data : r;
    }
    count = uint32_t(std::min<int64_t>(available, max));
    bytes = buffer_data(reader) + reader.read_offset;
    return result::ok;
}

const uint8_t* buffered_bytes(const file_reader& reader, uint32_t count) {
    if (reader.window_bits % 8) return nullptr;
    const int64_t back = reader.window_bits / 8;
    if (back > reader.read_offset) return nullptr;
    const int64_t start = reader.read_offset - back;
    if (reader.data_end - start < int64_t(count)) return nullptr;
    return buffer_data(reader) + start;
}

result consume_run(instance& inst, file_reader& reader, uint32_t count) {
    const int64_t n = std::min<int64_t>(count, std::max<int64_t>(bytes_left(reader), 0));
    reader.read_offset += n;
    reader.position += n;
    return skip_bits(inst, reader, 0);
}

// ---- Reading through a mapping ------------------------------------------------

namespace {

bool mappings_refused = false;
unsigned long mapping_count = 0;

}  // namespace

std::shared_ptr<const mapped_file> map_reader_file(instance& inst, const file_reader& reader) {
    if (mappings_refused || uses_external_io(inst, reader) || reader.ahead || !reader.file_open ||
        reader.descriptor < 0 || reader.file_size <= 0 || cut_under_reader(reader)) {
        return nullptr;
    }
    const platform::file_identity now = platform::identify(reader.descriptor);
    if (now.kind != platform::file_kind::regular || now.size < reader.file_size) return nullptr;
    std::shared_ptr<mapped_file> mapping;
    try {
        mapping = std::make_shared<mapped_file>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!platform::map_read_only(reader.descriptor, reader.file_size, mapping->view)) return nullptr;
    mapping->identity = now;
    ++mapping_count;
    return mapping;
}

bool mapping_serves(const mapped_file& mapping, const file_reader& reader) {
    return reader.identity_known && platform::same_file(mapping.identity, reader.identity) &&
           reader.file_size > 0 && uint64_t(reader.file_size) <= mapping.view.size;
}

void read_through_mapping(file_reader& reader, std::shared_ptr<const mapped_file> mapping) {
    if (!mapping || !mapping->view.bytes) return;
    reader.mapping = std::move(mapping);
    // The bytes buffered so far are the mapping's bytes at the same places.
    reader.mapped = reader.mapping->view.bytes;
    if (reader.buffer->file_position < 0) mark_empty(reader);
}

bool keep_mapping_if_whole(file_reader& reader) {
    if (!reader.mapped) return false;
    const platform::file_identity now = platform::identify(reader.descriptor);
    if (now.kind != platform::file_kind::missing && now.size >= 0 &&
        uint64_t(now.size) >= reader.mapping->view.size) {
        return true;
    }
    // Cut below the mapping's end (or no longer known): the reader reads the
    // file again from where it stands, and finds the cut as any read does.
    // The window keeps the bits it holds; nothing stays buffered.
    reader.given_up_mapping = std::move(reader.mapping);
    reader.mapping.reset();
    reader.mapped = nullptr;
    reader.buffer->file_position = -(capacity(reader) + 1);
    reader.read_offset = reader.data_end = reader.mark_offset = 0;
    reader.buffer->reposition = 1;
    reader.file_cursor = reader.position;
    return false;
}

}  // namespace mxf

namespace mxf::testing {

void refuse_mappings(bool refuse) { mxf::mappings_refused = refuse; }
unsigned long mappings_made() { return mxf::mapping_count; }

}  // namespace mxf::testing

namespace mxf {

int64_t read_file_bytes(instance& inst, file_reader& reader, uint8_t* destination, int64_t count) {
    return raw_read(inst, reader, destination, count);
}

result seek_file(instance& inst, file_reader& reader, int64_t position) { return raw_seek(inst, reader, position); }

}  // namespace mxf
