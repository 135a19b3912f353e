// A host of the library written against the public header alone, as an
// application would write one. It opens a file (by name, or a byte buffer
// served through the caller's external I/O), attaches streams to parsers
// with bufstreams that record every piece they receive, pushes or pulls to
// the end under a bound on calls, and seeks. Tests read the units each
// stream received (size, offsets, timing, flags, MD5 of the bytes) and the
// faults of the delivery protocol the bufstreams saw; robustness sweeps and
// the fuzzer run the same host over damaged inputs.
//
// Push mode attaches every chosen stream to one parser, as a host that
// demultiplexes a whole file does. Pull mode gives each stream a parser of
// its own and asks for its units through the handler the library installs
// into the bufstream (request 0xD1000), stream after stream in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vx_demux_mxf.h"

namespace mxf::test::demux_host {

// Information records exchanged with a bufstream.
inline constexpr uint32_t info_unit = 0xD1000;
inline constexpr uint32_t info_timing = 0xF001000;
inline constexpr uint32_t info_timecode = 0xF000005;
inline constexpr uint32_t info_colorimetry = 0x300009;
inline constexpr uint32_t unit_record_size = 82;
inline constexpr uint32_t timing_record_size = 72;

// Flags of the unit information record.
inline constexpr uint32_t piece_starts_unit = 0x1;
inline constexpr uint32_t piece_completes_unit = 0x4;

// Offsets in the unit information record.
inline constexpr std::size_t unit_address_at = 0;
inline constexpr std::size_t unit_piece_size_at = 8;
inline constexpr std::size_t unit_flags_at = 12;
inline constexpr std::size_t unit_key_offset_at = 16;
inline constexpr std::size_t unit_value_offset_at = 24;
inline constexpr std::size_t unit_timestamp_at = 32;
inline constexpr std::size_t unit_end_of_stream_at = 73;

// One essence unit as a bufstream received it, over all its pieces.
struct unit {
    uint64_t size = 0;  // bytes, an inserted decoder configuration included
    uint32_t pieces = 0;
    uint64_t key_offset = 0, value_offset = 0;  // of the first piece's record
    int64_t timestamp = 0;                      // 27 MHz ticks, of the first piece's record
    int64_t duration = 0;                       // end minus start of the timing record; 0 when its end is 0
    uint32_t flags = 0;                         // OR of the pieces' flags
    bool complete = false;                      // its last piece carried flag 0x4
    bool continued = false;  // the rest of a unit begun before a seek that failed (its first piece lacks 0x1)
    std::string md5;         // lowercase hex; empty when digests are off
    std::string head;        // the first bytes (up to head_size), for a look at what a unit starts with
    std::string bytes;       // every byte, when the options keep them
};

inline constexpr std::size_t head_size = 64;

struct stream_log {
    int32_t number = -1;
    uint32_t stream_type = 0;
    bool attached = false;
    std::vector<unit> units;
    uint32_t timing_records = 0, timecode_records = 0, colorimetry_records = 0;
    std::vector<vx_time_code_t> timecodes;  // the timecode record of each unit, in order (push mode)
    bool ended = false;                     // pull mode: the library reported the end of the stream
    // put_bytes calls that offered more than the chunk limit. Delivery does
    // so by design twice: a decoder configuration inserted after a seek goes
    // out as one run, and so does a unit converted with convert_units.
    uint64_t oversized_puts = 0;
    // What broke the delivery protocol, as text (at most max_faults kept).
    std::vector<std::string> faults;
    uint64_t fault_count = 0;

    std::size_t complete_units() const;
};

inline constexpr std::size_t max_faults = 16;

enum class delivery { push, pull };

struct options {
    delivery mode = delivery::push;
    uint32_t chunk_limit = 1u << 20;  // push mode: what chunk_limit answers
    uint32_t file_buffer_size = 0;    // of the parsers; 0 for the library's default
    bool digests = true;              // MD5 of every unit's bytes
    bool keep_bytes = false;          // every unit's bytes, for tests that look inside
    // The put_bytes call with this number (counting from 1 over all streams)
    // takes one byte fewer than it is offered. 0: never.
    uint64_t short_put_at = 0;
};

struct run_result {
    int32_t last = 0;     // the last push result (pull mode: 0 at the end, -1 on a refused request)
    uint64_t calls = 0;   // pushes or pull requests made
    uint64_t bytes = 0;   // sum of positive push results
    bool ended = false;   // every parser reported the end of its data
    bool failed = false;  // a push returned -1, or a pull request was refused
    bool bound_reached = false;
};

// Stops a run once stream `stream` has `units` complete units; stream -1
// runs to the end.
struct stop_rule {
    int32_t stream = -1;
    std::size_t units = 0;
};

// Messages the library sent, formatted (at most max_messages of each kind).
struct messages {
    std::vector<std::string> errors, warnings, infos;
    std::string all() const;
};

inline constexpr std::size_t max_messages = 256;

class host {
public:
    // `settings` as given; open_bytes replaces its external_io.
    explicit host(const mxfdmux_settings& settings = {});
    ~host();
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    mxfdmux_tt demux() const { return demux_; }

    int32_t open(const std::string& path);
    int32_t open_wide(const std::wstring& path);  // through mxfDemuxOpenW
    // The bytes are served through mxfdmux_external_io and must outlive the open file.
    int32_t open_bytes(const uint8_t* data, std::size_t size);
    // Detaches everything, frees the parsers and closes the file.
    void close();

    // From the file information; 0 when it cannot be read.
    uint32_t stream_count() const;
    uint32_t stream_type(int32_t stream) const;

    // Attaches the streams (all of the file when empty) as `o` says; earlier
    // attachments are undone first. Streams that fail to attach are logged
    // with `attached` false. True when at least one attached.
    bool attach(const std::vector<int32_t>& streams, const options& o);
    void detach();

    // Pushes (or pulls) until every parser is at its end, a call fails, the
    // stop rule holds or `max_calls` calls were made.
    run_result run(uint64_t max_calls, const stop_rule& stop = {});

    // Seeks every parser of the host with a copy of `info`; returns the
    // first result that is not 0 (0 when all succeed) and leaves the record
    // of the first parser's seek in `info`. Forgets the units received so
    // far; after a failed seek the first unit may be the rest of the one
    // under way (`continued`).
    int32_t set_positions(mxfdmux_seek_info& info);
    int32_t seek_offset(int64_t offset);

    // The parsers the host made: push mode one, pull mode one per attached stream.
    const std::vector<uint32_t>& parsers() const { return parsers_; }

    std::vector<stream_log>& logs() { return logs_; }
    const std::vector<stream_log>& logs() const { return logs_; }
    // The log of stream `number`, or null.
    const stream_log* log_of(int32_t number) const;
    void clear_logs();

    messages& sent() { return messages_; }

    struct sink;  // one bufstream per attached stream

private:
    run_result push_all(uint64_t max_calls, const stop_rule& stop);
    run_result pull_all(uint64_t max_calls, const stop_rule& stop);
    bool stop_now(const stop_rule& stop) const;

    mxfdmux_settings settings_{};
    mxfdmux_tt demux_ = nullptr;
    bool open_ = false;
    options options_{};
    std::vector<uint32_t> parsers_;
    std::vector<std::unique_ptr<sink>> sinks_;  // in attachment order
    std::vector<stream_log> logs_;              // one per requested stream
    messages messages_;
    uint64_t put_calls_ = 0;

    // The byte buffer of open_bytes, served through external I/O.
    struct memory_source;
    std::unique_ptr<memory_source> source_;
    std::unique_ptr<mxfdmux_external_io> io_;
};

// ---- Robustness sweep -------------------------------------------------------------------------------------------

// Every way of reading a file the host has, over an input that may be
// damaged: open the bytes through external I/O, attach every stream and push
// to the end with a small chunk limit, seek (unit 0, a middle unit, beyond
// the end, by time, by offset, with a stop position, and with records the
// library must refuse) and push a little after each, then the same in pull
// mode, and close. Each run of calls is bounded.
struct sweep_limits {
    uint32_t chunk_limit = 64;
    uint64_t calls_per_run = 20000;
    uint64_t calls_after_seek = 200;
    bool digests = false;
};

struct sweep_outcome {
    int32_t open_result = -1;
    uint32_t stream_count = 0;
    uint32_t streams_attached = 0;
    uint64_t units_pushed = 0, units_pulled = 0;  // complete units of the runs to the end
    uint64_t bytes_pushed = 0;                    // bytes the bufstreams took in the push run
    bool push_ended = false, pull_ended = false;  // the runs to the end reached it
    bool bound_reached = false;                   // some run stopped at its bound
    // Results of the seeks above, push mode and pull mode: unit 0, the middle
    // (plain, next key frame, previous key frame, with a stop position),
    // beyond the end, by time, by offset (the middle, beyond the end), no
    // position kind, a negative position, mxfDemuxSeek to 0.
    std::vector<int32_t> push_seeks, pull_seeks;
    std::vector<int32_t> null_record_seeks;  // mxfDemuxSetPositions with a null record, per parser
    uint64_t oversized_puts = 0;             // over all runs (see stream_log)
    uint64_t faults = 0;                     // of the delivery protocol, over all runs
    std::string first_fault;
    messages sent;
};

sweep_outcome sweep(const uint8_t* data, std::size_t size, const mxfdmux_settings& settings = {},
                    const sweep_limits& limits = {});

}  // namespace mxf::test::demux_host
