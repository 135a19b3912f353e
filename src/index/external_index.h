// The external index file: the stream indexes stored next to a media file,
// so that a later open reads them instead of indexing the file again. A
// recorder writes the same format in chunks while it records; a reader
// follows such a file as it grows.
//
// The file is a sequence of stream blocks, all numbers little-endian: a
// 56-byte header (magic, version, entry count, kind flags, stream number)
// and `entry count` index entries of 48 bytes laid out as `index_entry`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct file_reader;
struct file_structure;

inline constexpr std::size_t external_header_size = 56;
inline constexpr std::size_t external_entry_size = 48;
inline constexpr uint32_t external_index_version = 0x0102;
// An entry count with every bit set: a chunk header, no entries follow.
inline constexpr uint64_t external_chunk_header_count = UINT64_MAX;
inline constexpr uint32_t external_kind_chunked = 0x10;
inline constexpr uint32_t external_kind_linear = 0x20;

// What a parser has read of a chunked index file so far.
struct external_index_reading {
    uint64_t consumed;              // bytes of the file read and taken into the indexes
    uint8_t last_was_chunk_header;  // the last header read had no entries
};

// (`incomplete` and `mismatch` are the reader's own: a stream without
// entries, told as a warning, and entries that cannot be the media file's;
// read_external_index answers both as `failure`.)
enum class external_read { ok = 0, failure = 1, incompatible = 5, incomplete = 6, mismatch = 7 };

// Reads the index file of the media file named `narrow_name` or
// `wide_name` (one of them set) into the stream indexes, from where `state`
// stopped. `version` receives the version of the first incompatible header.
external_read read_external_index(instance& inst, const char* narrow_name, const wchar_t* wide_name,
                                  external_index_reading& state, uint32_t& version);

// The open-time attempt, for the main file: result::ok when the indexes
// were loaded (they are completed and the flags updated), result::failure
// when the open must fail, result::need_data to try again later (growing
// file), result::unusable to build the indexes from the file itself.
result check_external_index_at_open(instance& inst, file_structure& file);

// The partition walks' name for the open-time attempt.
inline result try_external_index(instance& inst, file_structure& file) {
    return check_external_index_at_open(inst, file);
}

// Writes the index of every stream that has one, when the write flag is set:
// 0 (also when the final rename failed and only the old file remains), -1
// on failure.
int write_external_index(instance& inst, const file_reader& reader);

// mxfDemuxIsIndexVersionCompatible: 0 when the first header of the file is
// one this library reads, 1 otherwise.
int32_t index_version_compatible(instance& inst, const char* path);

}  // namespace mxf
