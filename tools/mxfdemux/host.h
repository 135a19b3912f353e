// What every command of the tool shares as a host of the library: the message
// callbacks, the open of a file with the settings of the global options, and
// the tool's bufstream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "vx_demux_mxf.h"

namespace mxfdemux {

// Owns an instance; closes and frees it when it goes.
struct demux_deleter {
    void operator()(mxfdmux_instance* demux) const { mxfDemuxFree(demux); }
};
using demux_handle = std::unique_ptr<mxfdmux_instance, demux_deleter>;

// A new instance with `file` open, or null with the exit status to use in
// `status` (1 failure, 2 the file holds too little data yet) after the line
// "mxfdemux: cannot open FILE: REASON" on stderr. A file that does not
// exist, is a folder or cannot be read is reported before the library is
// asked; with --growing a file that does not exist yet is the library's to
// wait for. The options must outlive the instance (the settings point to the
// index file name).
demux_handle open_file(const global_options& options, const std::string& file, bool convert_units, int& status);

// Progress of one pass over the file (the indexing of an open, the pushes
// of an extract): with --progress a plain line on stderr for every tenth and
// every new text; else, on a terminal, one bar drawn in place once the pass
// has run longer than half a second. end_progress() ends the pass and clears
// the bar.
void set_progress_mode(const global_options& options);
void show_progress(int percent, const std::string& text);
void end_progress();

// Between these, the library's messages about a seek's range give positions
// in the units of `kind` (units, seconds or bytes), not in 27 MHz ticks.
void begin_seek(seek_kind kind);
void end_seek();

// Of the error messages of a failed open, the one that says what was wrong:
// the last before the generic "Unknown file type!" the library ends with.
std::string most_specific_error(const std::vector<std::string>& errors);

// The information records exchanged with a bufstream.
inline constexpr uint32_t unit_info_id = 0xD1000;
inline constexpr uint32_t unit_info_size = 82;
inline constexpr uint32_t timing_id = 0xF001000;
inline constexpr uint32_t timing_size = 72;
inline constexpr uint32_t failed_request = 0xFFFFFFFF;
inline constexpr std::size_t end_of_stream_byte = 73;

// The tool's bufstream: bytes and records go to the handlers the command sets.
// In push mode (chunk limit above 0) the library calls put_bytes and info_call;
// with a chunk limit of 0 the library installs its own info_call, through
// which pull() asks for the next piece.
class tool_bufstream {
public:
    explicit tool_bufstream(uint32_t chunk_limit);
    tool_bufstream(const tool_bufstream&) = delete;
    tool_bufstream& operator=(const tool_bufstream&) = delete;

    bufstream_tt* get() { return &bs_; }

    std::function<bool(const uint8_t* bytes, uint32_t count)> on_bytes;
    std::function<void(uint32_t id, const uint8_t* record, uint32_t size)> on_info;

    // The library replaced info_call: the stream is in pull mode.
    bool pull_handler_installed() const;
    // Pull mode: one request; the answer of the library's handler.
    uint32_t request(uint32_t id, uint8_t* record, uint32_t size);

private:
    static uint32_t put_bytes(bufstream_tt* bs, const uint8_t* bytes, uint32_t count);
    static uint32_t chunk_limit(bufstream_tt* bs);
    static uint32_t info_call(bufstream_tt* bs, uint32_t offset, uint32_t id, void* record, uint32_t size);
    static tool_bufstream* self(bufstream_tt* bs) { return static_cast<tool_bufstream*>(bs->private_data); }

    bufstream_tt bs_{};
    uint32_t chunk_limit_;
};

// Little-endian fields of the records (the machine's byte order on the
// platforms the library runs on).
int64_t read_i64(const uint8_t* p);
uint32_t read_u32(const uint8_t* p);

}  // namespace mxfdemux
