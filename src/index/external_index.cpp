#include "index/external_index.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/external_checks.h"
#include "index/index_build.h"
#include "io/file_reader.h"
#include "klv/partitions.h"
#include "platform/platform.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// Exactly 16 characters without a terminating zero, so sizeof gives the number of bytes to compare
// and copy; it must not be used as a C string.
constexpr char header_magic[16] = {'V', 'X', 'I', 'D', 'X', '_', 'I', 'N', 'D', 'X', '_', 'H', 'D', 'R', 'I', 'D'};
// Masks the kind out of a header's flags, so other bits set there do not disturb the comparisons
// in header_compatible and read_blocks.
constexpr uint32_t kind_bits = external_kind_chunked | external_kind_linear;
// `index_mode` 2: the external index file is only read.
constexpr uint8_t index_mode_read_only = 2;
// While a recorder still writes its chunked index, a stream with fewer
// entries than this is indexed again later rather than followed.
constexpr std::size_t fewest_entries_followed = 128;
// Another process may hold the index file or a temporary name for a moment.
constexpr int write_attempts = 99;
// With 99 attempts the pauses add up to about one second in each of the two retry loops of
// write_index_file, one for creating the temporary file and one for renaming it.
constexpr uint32_t write_retry_ms = 10;
constexpr std::size_t write_buffer_size = 64 * 1024;

// Temporary names carry the time since the process started.
const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

// ---- Byte order: the file is little-endian on every machine -------------------------

void put_le(uint8_t* p, uint64_t value, int bytes) {
    // Lowest byte first: 0x0102 in two bytes becomes 02 01. Bits above the given number of bytes
    // are dropped, so the caller has to know that the value fits.
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(value >> (8 * i));
}

// The reverse of put_le for up to 8 bytes. It starts at the last byte, the most significant one:
// for 02 01 the value is first 0x01, then 0x01 << 8 | 0x02 = 0x0102. Working byte by byte also
// lets fields lie at odd offsets.
uint64_t get_le(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes; i-- > 0;) value = value << 8 | p[i];
    return value;
}

// The fields of a block's header that the reader acts on, as read. kind_flags is not masked yet,
// and entry_count can also be the marker external_chunk_header_count instead of a number of
// entries.
struct block_header {
    bool magic_ok;
    uint32_t version;
    uint64_t entry_count;
    uint32_t kind_flags;
    uint16_t stream_number;
};

// Only extracts and judges nothing but the magic; callers check the count, version and kind
// themselves. Bytes 20 to 27 and 40 to 45 are passed over. The offsets must stay in step with
// encode_header.
block_header decode_header(const uint8_t* p) {
    block_header h{};
    h.magic_ok = std::memcmp(p, header_magic, sizeof header_magic) == 0;
    h.version = uint32_t(get_le(p + 16, 4));
    h.entry_count = get_le(p + 28, 8);
    h.kind_flags = uint32_t(get_le(p + 36, 4));
    h.stream_number = uint16_t(get_le(p + 46, 2));
    return h;
}

// The block is zeroed first so that the bytes no field covers have a fixed content in the file.
// The kind written is linear, which is how read_blocks notices that a chunked file it was
// following has been replaced by one written here.
void encode_header(uint8_t* p, uint64_t entry_count, uint16_t stream_number) {
    std::memset(p, 0, external_header_size);
    std::memcpy(p, header_magic, sizeof header_magic);
    put_le(p + 16, external_index_version, 4);
    put_le(p + 28, entry_count, 8);
    put_le(p + 36, external_kind_linear, 4);
    put_le(p + 46, stream_number, 2);
}

// Version 1.2 or a later minor version, and exactly one of the two kinds.
bool header_compatible(const block_header& h) {
    // The major version is in bits 8 to 15 and the minor one in bits 0 to 7: 0x0105 is 1.5 and
    // passes, 0x0101 fails on the minor version and 0x0200 on the major one. With both kind bits
    // set, the masked kind equals neither constant and is refused.
    const uint32_t major = (h.version >> 8) & 0xff;
    const uint32_t minor = h.version & 0xff;
    const uint32_t kind = h.kind_flags & kind_bits;
    return major == 1 && minor >= 2 && (kind == external_kind_chunked || kind == external_kind_linear);
}

// Unpacks one record of 48 bytes of fields. Three single bytes come first, so the wider fields are
// unaligned and have to go through get_le. The position values are handed back separately because
// the index keeps them in a table of its own, not in index_entry.
index_entry decode_entry(const uint8_t* p, pos_table_entry& pos) {
    index_entry e{};
    // The cast restores the sign: a stored byte 0xFE is an offset of -2.
    e.temporal_offset = int8_t(p[0]);
    e.key_frame_offset = int8_t(p[1]);
    e.flags = p[2];
    e.offset = get_le(p + 3, 8);
    e.in_element_offset = uint32_t(get_le(p + 11, 4));
    pos.numerator = int32_t(uint32_t(get_le(p + 15, 4)));
    pos.denominator = int32_t(uint32_t(get_le(p + 19, 4)));
    const uint64_t bits = get_le(p + 23, 8);
    // The floating-point value travels as its bit pattern; copying the bits instead of converting
    // the integer keeps it exact in both directions.
    std::memcpy(&pos.value, &bits, sizeof bits);
    e.frame_kind = p[31];
    e.timestamp = int64_t(get_le(p + 32, 8));
    e.duration = int64_t(get_le(p + 40, 8));
    return e;
}

// Mirror image of decode_entry: each offset and width here has to match there, or files written by
// this code would be read back shifted.
void encode_entry(uint8_t* p, const index_entry& e, const pos_table_entry& pos) {
    p[0] = uint8_t(e.temporal_offset);
    p[1] = uint8_t(e.key_frame_offset);
    p[2] = e.flags;
    put_le(p + 3, e.offset, 8);
    put_le(p + 11, e.in_element_offset, 4);
    put_le(p + 15, uint32_t(pos.numerator), 4);
    put_le(p + 19, uint32_t(pos.denominator), 4);
    const double value = pos.value;
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    put_le(p + 23, bits, 8);
    p[31] = e.frame_kind;
    put_le(p + 32, uint64_t(e.timestamp), 8);
    put_le(p + 40, uint64_t(e.duration), 8);
}

// ---- Names ------------------------------------------------------------------------------

bool build_index_name(const instance& inst, const char* narrow, const wchar_t* wide, std::wstring& name) {
    // Stays null as long as a name could be built, and so serves as both the error text and the
    // success flag. On failure `name` is left as it was.
    const char* reason = nullptr;
    if (const char* given = inst.settings.index_file_name) {
        if (*given) {
            name = platform::from_utf8(given);
        } else {
            // A name that is set but empty is an error; it does not fall back to the media file's
            // name. Only an unset name does that.
            reason = "(index_file_name is empty)";
        }
    } else if (wide && *wide) {
        // The extension is appended, not substituted: clip.mxf gives clip.mxf.idx. The wide name
        // is preferred when both are given.
        name = std::wstring(wide) + L".idx";
    } else if (narrow && *narrow) {
        name = platform::from_utf8(narrow) + L".idx";
    } else {
        reason = "(the media file has no name)";
    }
    if (reason) report_error(inst, "Failed to construct/convert index file name %s", reason);
    return reason == nullptr;
}

// "<index name>.<attempt>.<ms since start>.<s since 1970>.<instance>", in hex.
std::wstring temporary_name(const instance& inst, const std::wstring& index_name, int attempt) {
    // The steady clock does not jump when the system time is changed, so this part of the name
    // only grows within a process.
    const auto since_start =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - process_start);
    // Each value separates a different kind of clash: the attempt number gives a new name per
    // retry, the two times separate runs, and the instance's address separates instances that live
    // at the same time in one process.
    const unsigned long long values[] = {
        static_cast<unsigned long long>(attempt),
        static_cast<unsigned long long>(since_start.count()),
        static_cast<unsigned long long>(std::time(nullptr)),
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&inst)),
    };
    std::wstring name = index_name;
    for (unsigned long long v : values) {
        // A 64-bit value has at most 16 hex digits. They come out lowest first and are then
        // appended backwards: 0x1a is collected as a, 1 and written as 1a. The do-while makes a
        // zero appear as "0" instead of an empty part.
        wchar_t digits[17];
        int n = 0;
        do {
            digits[n++] = L"0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        name += L'.';
        while (n > 0) name += digits[--n];
    }
    return name;
}

// ---- Streams --------------------------------------------------------------------------

stream_record* stream_numbered(const instance& inst, uint32_t number) {
    // Returns the first stream with that number, or null, which read_blocks treats as a failure of
    // the whole reading.
    for (stream_record* s : inst.streams) {
        if (s->format.number == number) return s;
    }
    return nullptr;
}

// Resets the flags and the published entry count together with the entries. Left behind,
// `complete` or `externally_loaded` would describe entries that are gone, and
// clear_before_reading_from_start bases its choice on the latter.
void clear_index(stream_record& stream) {
    stream_index& index = stream.index;
    clear_entries(index);
    index.resorted = 0;
    index.externally_loaded = 0;
    index.complete = 0;
    stream.format.index_entry_count = 0;
}

void clear_all_indexes(instance& inst) {
    for (stream_record* s : inst.streams) clear_index(*s);
}

// Read again from the start, the file's entries replace those of the
// streams it fills: of the streams still indexed by scanning, and of those
// an earlier reading loaded (another parser may have read the file before).
void clear_before_reading_from_start(instance& inst) {
    for (stream_record* s : inst.streams) {
        if (s->marked_for_scanning || s->index.externally_loaded) clear_index(*s);
    }
}

// Another parser following the same chunked file may have appended these
// entries already.
bool beyond_last(const stream_index& index, const index_entry& e) {
    // Entries are ordered by file offset, then by the offset inside the element. After a last
    // entry at (1000, 40), one at (1000, 80) is new, while (1000, 40) itself and (900, 90) are
    // taken as already present. An empty index accepts anything.
    if (index.entries.empty()) return true;
    const index_entry& last = index.entries.back();
    return e.offset > last.offset || (e.offset == last.offset && e.in_element_offset > last.in_element_offset);
}

// ---- Reading ----------------------------------------------------------------------------

struct input_file {
    // Owned by this object and closed in its destructor, so the many early returns of the readers
    // need no cleanup. Copying is deleted because two owners would close the same file twice.
    platform::buffered_file* file = nullptr;
    input_file() = default;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file() { platform::close_buffered(file); }

    std::size_t read(uint8_t* destination, std::size_t count) {
        return platform::read_buffered(file, destination, count);
    }
};

enum class entries_read { all, ended_early, out_of_memory, damaged };

entries_read read_entries(input_file& in, stream_record& stream, uint64_t count, uint64_t& consumed, int64_t file_size,
                          bool continuing) {
    std::vector<index_entry>& entries = stream.index.entries;
    const std::size_t before = entries.size();
    bool timed = stream.index.kept_timing_count == before;
    try {
        // Never more room than the rest of the file can fill.
        if (file_size > 0 && uint64_t(file_size) > consumed) {
            const uint64_t fit = std::min<uint64_t>(count, (uint64_t(file_size) - consumed) / external_entry_size);
            if (fit > 0 && fit <= entries.max_size() - entries.size()) entries.reserve(entries.size() + fit);
        }
        // Records are read a batch at a time, never past the block's count;
        // a short read ends the block after its last whole record.
        constexpr std::size_t batch = 256;
        uint8_t bytes[batch * external_entry_size];
        for (uint64_t left = count; left > 0;) {
            const std::size_t wanted = std::size_t(std::min<uint64_t>(left, batch));
            const std::size_t whole = in.read(bytes, wanted * external_entry_size) / external_entry_size;
            for (std::size_t j = 0; j < whole; ++j) {
                pos_table_entry pos{};
                const index_entry e = decode_entry(bytes + j * external_entry_size, pos);
                consumed += external_entry_size;
                if (continuing && !beyond_last(stream.index, e)) continue;
                if ((pos.denominator != 0 || pos.value != 0.0) && !usable_pos_table_value(pos.value)) {
                    return entries_read::damaged;
                }
                entries.push_back(e);
                timed = timed && e.timestamp >= 0;
                if (timed) stream.index.kept_timing_count = entries.size();
                // Any bit of the rational or of its value is kept, as read.
                uint64_t value_bits = 0;
                std::memcpy(&value_bits, &pos.value, sizeof value_bits);
                if (pos.numerator != 0 || pos.denominator != 0 || value_bits != 0) {
                    set_pos_table(stream.index, entries.size() - 1, pos);
                }
            }
            if (whole < wanted) return entries_read::ended_early;
            left -= whole;
        }
    } catch (const std::bad_alloc&) {
        return entries_read::out_of_memory;
    } catch (const std::length_error&) {
        return entries_read::out_of_memory;
    }
    return entries_read::all;
}

// The end of a reading: which indexes are final, which wait for more.
external_read finish_reading(instance& inst, const external_index_reading& state, uint32_t file_kind) {
    for (stream_record* s : inst.streams) {
        if (!s->index.entries.empty()) {
            s->index.externally_loaded = 1;
            s->index.complete = 1;
        }
    }
    // The recorder is still writing its chunked index: nothing is final.
    if (inst.settings.growing_files && inst.settings.index_mode == index_mode_read_only &&
        !state.last_was_chunk_header && file_kind == external_kind_chunked) {
        for (stream_record* s : inst.streams) {
            s->index.complete = 0;
            if (s->index.entries.size() < fewest_entries_followed) clear_index(*s);
        }
    }
    for (const stream_record* s : inst.streams) {
        if (s->index.entries.empty()) {
            report_warning(inst, "An external index does not contain a data for stream %d", int(s->format.number));
            return external_read::incomplete;
        }
    }
    return external_read::ok;
}

external_read read_blocks(instance& inst, input_file& in, int64_t file_size, external_index_reading& state,
                          uint32_t& version) {
    uint8_t bytes[external_header_size];
    uint32_t file_kind = 0;
    bool continuing = false;
    if (state.consumed > 0) {
        bool replaced = in.read(bytes, sizeof bytes) != sizeof bytes;
        if (!replaced) {
            const block_header first = decode_header(bytes);
            file_kind = first.kind_flags & kind_bits;
            replaced = (first.kind_flags & external_kind_linear) != 0;
        }
        // Both restarts read the file again from its start, into emptied indexes.
        auto restart = [&](const char* warning) {
            report_warning(inst, warning, std::size_t(state.consumed));
            state.consumed = 0;
            clear_all_indexes(inst);
            file_kind = 0;
        };
        if (replaced) {
            restart("Index was read up to %zu (muxer's chunked Index) but then was replaced by Demuxer's linear index");
        } else if (file_size >= 0 && state.consumed > uint64_t(file_size)) {
            // Shorter than what was read of it: the recorder started the
            // file again. It is read again from its start, as a broken one.
            restart("Index becomes broken during reading at offset %zu. Restart index reading from the begining.");
        } else if (state.consumed > uint64_t(INT64_MAX) || !platform::seek_buffered(in.file, int64_t(state.consumed))) {
            report_error(inst, "Failed to read a header from an external index file");
            return external_read::failure;
        } else {
            continuing = true;
        }
    }
    if (!continuing) {
        clear_before_reading_from_start(inst);
        state = external_index_reading{};
        if (!platform::seek_buffered(in.file, 0)) {
            report_error(inst, "Failed to read a header from an external index file");
            return external_read::failure;
        }
    }

    for (;;) {
        const std::size_t got = in.read(bytes, sizeof bytes);
        if (got == 0) break;
        if (got != sizeof bytes) {
            report_error(inst, "Failed to read a header from an external index file");
            return external_read::failure;
        }
        const block_header h = decode_header(bytes);
        if (h.entry_count == 0 || !h.magic_ok) {
            if (!continuing) {
                report_error(inst, "An external header is empty or has an incorrect header");
                return external_read::failure;
            }
            report_warning(inst,
                           "Index becomes broken during reading at offset %zu. Restart index reading from the "
                           "begining.",
                           std::size_t(state.consumed));
            state = external_index_reading{};
            clear_all_indexes(inst);
            if (!platform::seek_buffered(in.file, 0)) {
                report_error(inst, "Failed to read a header from an external index file");
                return external_read::failure;
            }
            continuing = false;
            file_kind = 0;
            continue;
        }
        if (file_kind == 0) file_kind = h.kind_flags & kind_bits;
        state.consumed += external_header_size;
        if (h.entry_count == external_chunk_header_count) {
            state.last_was_chunk_header = 1;
            continue;
        }
        state.last_was_chunk_header = 0;
        if (!header_compatible(h)) {
            version = h.version;
            return external_read::incompatible;
        }
        stream_record* stream = stream_numbered(inst, h.stream_number);
        if (!stream) {
            report_error(inst, "An external index does not contain a data for a requested stream");
            return external_read::failure;
        }
        const entries_read r = read_entries(in, *stream, h.entry_count, state.consumed, file_size, continuing);
        if (r == entries_read::damaged) return external_read::mismatch;
        if (r == entries_read::out_of_memory) {
            report_error(inst, "demux_mxf - Unable to build index array for stream %d", int(stream->format.number));
            return external_read::failure;
        }
        if (r == entries_read::ended_early) {
            if (stream->index.entries.empty()) {
                report_error(inst, "An external index is empty");
                return external_read::failure;
            }
            // A block the recorder has not finished: everything is read
            // again from the start next time.
            clear_all_indexes(inst);
            state.consumed = 0;
            break;
        }
    }
    return finish_reading(inst, state, file_kind);
}

// ---- Writing ----------------------------------------------------------------------------

// Collects the bytes of the file and writes them in large pieces.
class output_file {
public:
    // The descriptor is borrowed: the creator closes it. Reserving the full size up front means
    // that putting headers and entries does not reallocate.
    explicit output_file(int descriptor) : descriptor_(descriptor) { buffer_.reserve(write_buffer_size); }

    bool put(const uint8_t* bytes, std::size_t count) {
        // Flushes before a piece that would not fit, so a record is not split between two writes.
        // Nothing is flushed on destruction; whoever uses the class has to call flush at the end
        // and check its result.
        if (buffer_.size() + count > write_buffer_size && !flush()) return false;
        buffer_.insert(buffer_.end(), bytes, bytes + count);
        return true;
    }
    bool flush() {
        const bool ok = buffer_.empty() || platform::write_all(descriptor_, buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

private:
    int descriptor_;
    std::vector<uint8_t> buffer_;
};

// The main file's streams in the numbering an open checks the file with:
// of a clip opened as a whole only the main file's streams are known then,
// numbered in their order from 0; the further files' streams are indexed
// from their own files.
std::vector<std::pair<const stream_record*, uint32_t>> streams_to_write(const instance& inst) {
    std::vector<const stream_record*> kept;
    for (const stream_record* s : inst.streams) {
        if (inst.files.size() > 1 && s->file && s->file->index != 0) continue;
        kept.push_back(s);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const stream_record* a, const stream_record* b) {
        return a->format.number < b->format.number;
    });
    std::vector<std::pair<const stream_record*, uint32_t>> out;
    const bool renumbered = kept.size() != inst.streams.size();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        out.emplace_back(kept[i], renumbered ? uint32_t(i) : kept[i]->format.number);
    }
    return out;
}

bool write_streams(const instance& inst, output_file& out) {
    uint8_t header[external_header_size];
    uint8_t entry[external_entry_size];
    for (const auto& [s, number] : streams_to_write(inst)) {
        const std::vector<index_entry>& entries = s->index.entries;
        // Stream numbers are 16 bits in the file.
        if (entries.empty() || number > UINT16_MAX) continue;
        encode_header(header, entries.size(), uint16_t(number));
        if (!out.put(header, sizeof header)) return false;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            encode_entry(entry, entries[k], pos_table_of(s->index, k));
            if (!out.put(entry, sizeof entry)) return false;
        }
    }
    return out.flush();
}

// A file name for the writer's messages, in UTF-8. Converting a wide name
// cannot fail here, but on Windows it can.
std::string message_name(instance& inst, const std::wstring& name) {
    std::string utf8 = platform::to_utf8(name.c_str());
    if (utf8.empty() && !name.empty()) report_error(inst, "Error in WideCharToMultiByte");
    return utf8;
}

// What the writer may not replace: a file of the open clip (an index file
// name that names the media file), or an existing file that is no index
// file. An empty file is what a cut write leaves: it may go.
bool may_replace(instance& inst, const std::wstring& index_name) {
    const platform::file_identity target = platform::identify(index_name.c_str());
    if (target.kind == platform::file_kind::missing) return true;
    for (const file_structure* file : inst.files) {
        platform::file_identity media;
        if (file->file_name_w) {
            media = platform::identify(file->file_name_w.get());
        } else if (file->file_name) {
            media = platform::identify(file->file_name.get());
        }
        if (platform::same_file(target, media)) {
            report_error(inst, "The external index file is a file of the clip and is not written: %s",
                         message_name(inst, index_name).c_str());
            return false;
        }
    }
    if (target.kind != platform::file_kind::regular || target.size == 0) return true;
    input_file in;
    int error = 0;
    in.file = platform::open_buffered_read(index_name.c_str(), error);
    uint8_t magic[sizeof header_magic] = {};
    if (in.file && in.read(magic, sizeof magic) == sizeof magic && std::memcmp(magic, header_magic, sizeof magic) == 0) {
        return true;
    }
    report_error(inst, "An existing file that is not an external index file is not replaced: %s",
                 message_name(inst, index_name).c_str());
    return false;
}

uint64_t entries_of_all_streams(const instance& inst) {
    uint64_t total = 0;
    for (const stream_record* s : inst.streams) total += s->index.entries.size();
    return total;
}

int write_index_file(instance& inst, const char* narrow, const wchar_t* wide) {
    std::wstring index_name;
    if (!build_index_name(inst, narrow, wide, index_name)) return -1;
    // A walk that stops again without new entries has nothing to add.
    const uint64_t entries = entries_of_all_streams(inst);
    if (inst.index_written && inst.index_entries_written == entries) return 0;
    if (!may_replace(inst, index_name)) return -1;

    std::wstring temporary;
    int descriptor = -1;
    for (int attempt = 1; attempt <= write_attempts; ++attempt) {
        temporary = temporary_name(inst, index_name, attempt);
        int error = 0;
        descriptor = platform::create_exclusive(temporary.c_str(), error);
        if (descriptor >= 0) break;
        // A missing or read-only folder stays so: only a name another
        // writer took, or a file held for a moment, is worth a new try.
        if (!platform::error_may_clear(error)) break;
        platform::sleep_ms(write_retry_ms);
    }
    if (descriptor < 0) {
        report_error(inst, "Failed to open a temporary external index file for writing: %s",
                     message_name(inst, temporary).c_str());
        return -1;
    }

    bool written = false;
    try {
        output_file out(descriptor);
        written = write_streams(inst, out);
    } catch (const std::bad_alloc&) {
        written = false;
    }
    // The data is on the disk before the name moves to it.
    if (written && !platform::flush_to_disk(descriptor)) written = false;
    platform::close(descriptor);
    if (!written) {
        report_error(inst, "Failed to write data to an external index file");
        platform::remove_file(temporary.c_str());
        return -1;
    }

    for (int attempt = 1; attempt <= write_attempts; ++attempt) {
        int error = 0;
        if (platform::replace_rename(temporary.c_str(), index_name.c_str(), error)) {
            inst.index_written = true;
            inst.index_entries_written = entries;
            return 0;
        }
        if (!platform::error_may_clear(error)) break;
        platform::sleep_ms(write_retry_ms);
    }
    report_error(inst, "Failed to rename a temporary index file to: %s", message_name(inst, index_name).c_str());
    platform::remove_file(temporary.c_str());
    return 0;
}

// A position counts only with a denominator other than zero. read_entries may have stored one
// with, say, 5/0, and that alone does not give the stream a usable table.
bool has_pos_table_values(const stream_index& index) {
    return std::any_of(index.pos_table.begin(), index.pos_table.end(),
                       [](const pos_table_entry& p) { return p.denominator != 0; });
}

// read_external_index, telling apart the failures the open treats apart.
external_read read_index_file(instance& inst, const char* narrow_name, const wchar_t* wide_name,
                              external_index_reading& state, uint32_t& version) {
    std::wstring name;
    if (!build_index_name(inst, narrow_name, wide_name, name)) return external_read::failure;
    input_file in;
    int error = 0;
    in.file = platform::open_buffered_read(name.c_str(), error);
    if (!in.file) {
        report_error(inst, "Failed to open an external index file for reading: %s errno: %d",
                     platform::to_utf8(name.c_str()).c_str(), error);
        return external_read::failure;
    }
    int64_t size = -1;
    if (!platform::file_size(name.c_str(), size)) size = -1;
    return read_blocks(inst, in, size, state, version);
}

uint32_t first_stream_without_entries(const instance& inst) {
    for (const stream_record* s : inst.streams) {
        if (s->index.entries.empty()) return s->format.number;
    }
    return 0;
}

// An index file that cannot be this file's, as one of a version this
// library cannot read: the policy decides between going on without it,
// failing and writing it anew.
result refuse_mismatched(instance& inst, const char* why) {
    switch (inst.settings.index_version_policy) {
    case 0:
        report_error(inst, "An external index file does not match the media file (%s), index will not be used or updated",
                     why);
        inst.index_read = inst.index_write = false;
        return result::unusable;
    case 1:
        report_error(inst, "An external index file does not match the media file (%s), aborting", why);
        return result::failure;
    default:
        report_error(inst, "An external index file does not match the media file (%s), index will be automatically updated",
                     why);
        inst.index_write = true;
        inst.index_read = false;
        return result::unusable;
    }
}

result load_at_open(instance& inst) {
    external_index_reading state{};
    uint32_t version = 0;
    external_read r = inst.wide_name ? read_index_file(inst, nullptr, inst.file_name_w.c_str(), state, version)
                                     : read_index_file(inst, inst.file_name.c_str(), nullptr, state, version);
    const char* mismatch = r == external_read::mismatch ? "a damaged Pos Table value" : nullptr;
    if (r == external_read::ok) mismatch = loaded_index_mismatch(inst);
    if (mismatch) {
        clear_all_indexes(inst);
        return refuse_mismatched(inst, mismatch);
    }
    if (r == external_read::incompatible) {
        const int expected = int(external_index_version);
        switch (inst.settings.index_version_policy) {
        case 0:
            report_error(inst,
                         "An external header has an incorrect version, the current version of demux_mxf supports only "
                         "version %d but the external index file has version %d, index will not be used or updated",
                         expected, int(version));
            inst.index_read = inst.index_write = false;
            return result::unusable;
        case 1:
            report_error(inst,
                         "An external header has an incorrect version, the current version of demux_mxf supports only "
                         "version %d but the external index file has version %d, aborting",
                         expected, int(version));
            return result::failure;
        default:
            report_error(inst,
                         "An external header has an incorrect version, the current version of demux_mxf supports only "
                         "version %d but the external index file has version %d, index will be automatically updated",
                         expected, int(version));
            inst.index_write = true;
            inst.index_read = false;
            return result::unusable;
        }
    }
    if (r != external_read::ok) {
        // The recorder may not have written the index file yet.
        if (inst.settings.growing_files && inst.settings.index_mode == index_mode_read_only) return result::need_data;
        if (inst.index_write) return result::unusable;
        // The open fails: the stream left without entries was told as a
        // warning only.
        if (r == external_read::incomplete) report_error(inst, "An external index does not contain a data for stream %d",
                                                         int(first_stream_without_entries(inst)));
        return result::failure;
    }

    inst.index_read = inst.index_write = false;
    inst.index_loaded = true;
    for (stream_record* s : inst.streams) {
        // Timestamps follow presentation order through the Temporal Offsets.
        if (s->is_video) s->index.reordered = 1;
        s->index.has_pos_table = has_pos_table_values(s->index) ? 1 : 0;
        if (complete_stream_index(inst, *s) != result::ok) return result::failure;
    }
    return result::ok;
}

}  // namespace

external_read read_external_index(instance& inst, const char* narrow_name, const wchar_t* wide_name,
                                  external_index_reading& state, uint32_t& version) {
    const external_read r = read_index_file(inst, narrow_name, wide_name, state, version);
    return r == external_read::incomplete || r == external_read::mismatch ? external_read::failure : r;
}

result check_external_index_at_open(instance& inst, file_structure&) {
    // The walk and the scan of one open both ask; the file is read once.
    if (inst.index_passed_over) return result::unusable;
    // Only unusable is remembered. After need_data a later call tries the file again, which a
    // recorder may have written by then.
    const result r = load_at_open(inst);
    if (r == result::unusable) inst.index_passed_over = true;
    return r;
}

// Returns 0 when no writing was asked for, which includes the case that the index was loaded from
// the file, and -1 when the name, the temporary file or its data failed.
int write_external_index(instance& inst, const file_reader& reader) {
    if (!inst.index_write) return 0;
    return write_index_file(inst, reader.file_name.get(), reader.file_name_w.get());
}

// Looks at the first header only and touches no stream. The result is 0 for compatible and 1 for
// everything else, including a file that cannot be opened or read, so it must not be used as a
// boolean. The path is taken as given, without adding an extension.
int32_t index_version_compatible(instance& inst, const char* path) {
    int error = 0;
    input_file in;
    in.file = platform::open_buffered_read(path, error);
    if (!in.file) {
        report_error(inst, "Failed to open an external index file for reading: %s errno: %d", path, error);
        return 1;
    }
    uint8_t bytes[external_header_size];
    if (in.read(bytes, sizeof bytes) != sizeof bytes) {
        report_error(inst, "Failed to read a header from an external index file");
        return 1;
    }
    const block_header h = decode_header(bytes);
    if (h.entry_count == 0 || !h.magic_ok) {
        report_error(inst, "An external header is empty or has an incorrect header");
        return 1;
    }
    return header_compatible(h) ? 0 : 1;
}

}  // namespace mxf
