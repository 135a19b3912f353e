// The buffered reader every byte of a file passes through: an MSB-first bit
// reader with a 32-bit look-ahead window, for keys, lengths and set fields,
// and raw byte reads straight from the buffer, for essence payload.
//
// Positions: `position` is the file offset of the next byte to enter the
// window; the logical position (the byte whose bits lead the window) is
// `position - window_bits / 8`, which is `position - 4` after every
// byte-aligned operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/instance.h"
#include "platform/platform.h"
#include "core/memory.h"
#include "core/result.h"

namespace mxf {

inline constexpr uint32_t default_buffer_size = 0x100000;
inline constexpr uint32_t probe_buffer_size = 10240;
inline constexpr uint32_t smallest_buffer_size = 4;
inline constexpr uint32_t read_ahead_size = 0x10000;

struct file_buffer {
    uint32_t size;  // capacity in bytes
    owned_array<uint8_t> data;
    int64_t file_position;  // file offset of data[0]; negative: nothing buffered
    uint32_t reposition;    // the next refill positions the file first
};

// The file as read ahead beneath the buffer, for a reader whose small
// buffer would otherwise cost a seek and a read for every element a forward
// pass steps over. Positioning inside the block costs nothing; a position
// before it or beyond its end drops it. A read at or past its end always
// goes to the file, so that the block never hides bytes a growing file
// gained after it was read.
//
// The block grows while the reader steps forward over short distances:
// after a positioning far from it (a partition of the index walk, a large
// element stepped over) the next read takes only what the buffer asks for,
// and each positioning a little beyond the block's end (an element stepped
// over that ended past it) doubles what the next read takes, up to the
// block's size. Copying what a skip passes over costs more than a seek
// unless the skips are short.
struct read_ahead_block {
    std::unique_ptr<uint8_t[]> data;  // read_ahead_size bytes
    int64_t start;                    // file offset of data[0]
    int64_t length;                   // valid bytes, 0 when empty
    int64_t cursor;                   // file offset the next raw read starts at
    int64_t descriptor_position;      // where the descriptor stands, -1 when not known
    int64_t next_fill;                // bytes the next read from the file asks for at least
};

// A read-only mapping of a whole file, shared by the readers of one
// instance that read that file in pull mode (the first reader to map the
// file makes it; the last one to let it go unmaps it).
struct mapped_file {
    platform::mapped_view view;
    platform::file_identity identity;  // of the file when it was mapped
    mapped_file() = default;
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;
    ~mapped_file() { platform::unmap(view); }
};

struct file_reader {
    owned<file_buffer> buffer;
    // Offsets into the buffer's data. The mark may lie before the data
    // start (negative) once the bytes it marked have been moved out.
    int64_t read_offset;
    int64_t mark_offset;
    int64_t data_end;

    uint32_t window;
    int32_t window_bits;
    int64_t position;
    int64_t end_limit;  // 0: read up to the file size
    // When not 0, the next refill reads at most this many bytes (never
    // fewer than a key needs): a walk that jumps from place to place and
    // reads a known amount at each need not copy a whole buffer there.
    uint32_t next_refill_size;

    int descriptor = -1;
    // Where the next read of the descriptor reads (without a read-ahead
    // block): reads give their position, so that positioning costs no call.
    int64_t file_cursor;
    void* external_handle;
    uint32_t read_error;
    uint32_t end_of_data;

    // KLV state: the last key must be read again from the file, and the
    // value a delivery left pending.
    bool reread_key;
    int64_t pending_value_start;
    uint64_t pending_value_length;
    int64_t furthest_value_start;

    int64_t file_size;
    // What the file was when it was first opened under this name (device,
    // inode, size): a reopen (a new parser, a wake) of another file under
    // the name, or of the file cut shorter, is refused.
    platform::file_identity identity;
    uint8_t identity_known;
    // The size a cut under the reader was last told with; -1 once the file
    // holds more again (or was never cut).
    int64_t shrunk_to = -1;
    owned_array<char> file_name;
    owned_array<wchar_t> file_name_w;
    uint8_t file_open;
    uint8_t own_io;  // use the library's file access even with external I/O
    // Read ahead while this reader's file is open (set before open_file;
    // the library's own file access only). Closing the file drops the block.
    uint8_t read_ahead;
    std::unique_ptr<read_ahead_block> ahead;
    // Reading through a mapping of the file: the buffer's data is then the
    // mapping from the buffer's file position on, and a refill only moves
    // the buffer's start and end (`mapped` is the mapping's first byte,
    // null when the buffer holds what was read). A mapping given up (the file was cut
    // under it) stays until the file is closed: a piece handed out from it
    // stays addressable until the next request.
    std::shared_ptr<const mapped_file> mapping;
    std::shared_ptr<const mapped_file> given_up_mapping;
    const uint8_t* mapped = nullptr;

    // Called by set_position so that the layer above can reset what it
    // derived from the old position.
    void (*on_reposition)(void* context);
    void* reposition_context;
};

// Allocates the reader's buffer of `capacity` bytes (0: the default size).
result init_reader(instance& inst, file_reader& reader, uint32_t capacity);

result attach_file(instance& inst, file_reader& reader, const char* name, bool report);
result attach_file(instance& inst, file_reader& reader, const wchar_t* name, bool report);
result open_file(instance& inst, file_reader& reader);
void close_file(instance& inst, file_reader& reader);

int64_t logical_position(const file_reader& reader);
result set_position(instance& inst, file_reader& reader, int64_t position);
// Forgets the buffered data, and what was read ahead, so the next read
// comes from the file again.
void discard_buffer(file_reader& reader);

result skip_bits(instance& inst, file_reader& reader, int n);
uint32_t read_bits(instance& inst, file_reader& reader, int n);
uint32_t peek_bits(file_reader& reader, int n);

result skip_bytes(instance& inst, file_reader& reader, int64_t n);
result skip_to(instance& inst, file_reader& reader, int64_t position);

uint8_t read_byte(instance& inst, file_reader& reader);
uint32_t read_bytes(instance& inst, file_reader& reader, uint8_t* destination, uint32_t n);
uint32_t read_bytes_aligned(instance& inst, file_reader& reader, uint8_t* destination, uint32_t n);

result grow_buffer(instance& inst, file_reader& reader, uint32_t n);

// Essence payload is handed on straight from the buffer. `buffered_run`
// gives up to `max` bytes at the logical position (refilling the buffer
// first when it holds fewer), without moving the reader: the bytes stay
// valid until the reader is next used. `consume_run` then moves past them
// and loads the bit window again.
// need_data: nothing is left before the end of the data.
result buffered_run(instance& inst, file_reader& reader, uint32_t max, const uint8_t*& bytes, uint32_t& count);
result consume_run(instance& inst, file_reader& reader, uint32_t count);
// The next `count` bytes at the logical position, when the buffer holds them
// all and the window stands on a byte; else null. The reader does not move.
const uint8_t* buffered_bytes(const file_reader& reader, uint32_t count);
// The end of what the reader may read: the end limit, else the file size.
int64_t read_limit(const file_reader& reader);
result refill_buffer(instance& inst, file_reader& reader);
// A size learnt below the known one: the file was cut under the reader.
// Told as an error, once for each size it is cut to. The reader reads on up
// to what the file holds; a growing file's reader takes the size it was cut
// to, and follows the file as it is written again, while another keeps its
// size and reads as before if the bytes come back.
void notice_shrink(instance& inst, file_reader& reader, int64_t size);
// Whether the file still holds its bytes up to `end`. What the buffer holds
// was read already; past it the file's size is asked of the file system (not
// of external I/O, whose sizes the caller announces), and a file found
// shorter is noticed as cut (notice_shrink).
bool file_still_holds(instance& inst, file_reader& reader, int64_t end);
// The file was cut under the reader and has not grown past the cut since.
inline bool cut_under_reader(const file_reader& reader) { return reader.shrunk_to >= 0; }

// The file itself, below the buffer: the reader's descriptor or the caller's
// external I/O. A read gives the bytes read (0 at the end or on an error); a
// seek beyond the reader's file size gives need_data.
int64_t read_file_bytes(instance& inst, file_reader& reader, uint8_t* destination, int64_t count);
result seek_file(instance& inst, file_reader& reader, int64_t position);

// ---- Reading through a mapping ------------------------------------------------
// A mapping of the reader's whole file, when the library reads the file
// itself (not through external I/O nor with a read-ahead block) and the file
// is a regular one that still holds every byte the reader knows of; null
// when it cannot be made (the reader reads the file as before).
std::shared_ptr<const mapped_file> map_reader_file(instance& inst, const file_reader& reader);
// Whether `mapping` maps the file the reader has open, far enough.
bool mapping_serves(const mapped_file& mapping, const file_reader& reader);
// From now on the reader reads through `mapping`; what it buffered stays
// where it stands in the file.
void read_through_mapping(file_reader& reader, std::shared_ptr<const mapped_file> mapping);
// A mapping must only be read where the file still holds its bytes: asks
// the file's size (one call) and goes back to reading the file when the
// file was cut below the mapping's end. True while the reader reads through
// the mapping.
bool keep_mapping_if_whole(file_reader& reader);

// Convenience readers over the bit reader for big-endian fields.
inline uint64_t read_u64(instance& inst, file_reader& reader) {
    uint64_t hi = read_bits(inst, reader, 32);
    return hi << 32 | read_bits(inst, reader, 32);
}

}  // namespace mxf

namespace mxf::testing {
// While set, no reader maps its file (every mapping fails as a system call
// would), so tests can compare the mapped and the buffered reading.
void refuse_mappings(bool refuse);
// Mappings made since the process started.
unsigned long mappings_made();
}  // namespace mxf::testing
