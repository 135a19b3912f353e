// A parser: one read position in one file, with its own reader and file
// handle. The caller's parsers, the descriptive metadata parser and the
// temporary parsers of an open are all of this kind.
//
// A parser reads the streams attached to it. Where the operational pattern
// lets each stream's essence lie apart (everything but OP1a and the private
// single-source pattern), a second stream attached to a parser is read by a
// child parser at its own position; children are listed both with their
// parent and in the instance's parser list, so they carry numbers too.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/memory.h"
#include "core/result.h"
#include "index/external_index.h"
#include "index/index_following.h"
#include "io/file_reader.h"
#include "vx_demux_mxf.h"

namespace mxf {

struct mxf_parser;
struct stream_record;

inline constexpr uint32_t timing_record_size = 72;

// One attached stream. Obtained with the global allocator (only its
// decoder-configuration buffer comes from the instance's malloc).
struct parser_stream {
    int32_t stream_number;
    mxf_parser* read_by;  // the parser that reads the stream: the one it was attached to, or a child

    bufstream_tt* bufstream;
    uint32_t chunk_limit;  // 0: pull mode, the bufstream asks for units

    uint8_t timing_record[timing_record_size];  // the last unit's timing, kept for pull-mode requests

    // Decoder configuration put before the next unit (after a seek).
    uint8_t insert_decoder_config;
    owned_array<uint8_t> dc_buffer;
    uint32_t dc_capacity;
    uint32_t dc_size;

    uint64_t unit_counter;   // edit unit of the next unit to deliver
    int64_t last_timestamp;  // 27 MHz ticks
    uint8_t colorimetry_sent;
    int64_t last_triplet_size;  // the stream's last element, key to value end: what a pull reads next

    // Index-addressed elements (several units in one element): the current
    // element's key and value offsets and its value length, the bytes of it
    // still unread and the bytes to skip first (set by seeking).
    int64_t element_key_offset;
    int64_t element_value_offset;
    int64_t element_length;
    int64_t pending_bytes;
    int64_t skip_bytes;

    // Units read out of one KLV value (clip-wrapped essence, or frame-wrapped
    // units a writer put in one element): that value, and its bytes still to
    // come. Kept for each attached stream, so that parsers and streams that
    // share a file never see each other's clip.
    int64_t clip_start;
    int64_t clip_length;  // 0: the stream's elements are walked one by one
    int64_t clip_remaining;

    // Pull mode: the host's info_call and info_context, which the library's
    // handler replaced at attach time; the entry puts them back when it goes,
    // whichever way the stream is detached.
    decltype(bufstream_tt::info_call) host_info_call = nullptr;
    void* host_info_context = nullptr;
    bool handler_installed = false;

    parser_stream() = default;
    parser_stream(const parser_stream&) = delete;
    parser_stream& operator=(const parser_stream&) = delete;
    ~parser_stream();
};

// A child parser and the stream it was created for. From the instance's
// malloc; the child itself is owned by the instance's parser list.
struct child_parser {
    mxf_parser* parser;
    int32_t stream_number;
};

// The system item of the current content package (SMPTE ST 385 system
// metadata pack), read while walking the essence.
struct system_item {
    uint8_t present;  // unit timecodes come from the user date/time stamp
    uint8_t metadata_bitmap;
    uint8_t content_package_rate;
    uint8_t content_package_type;
    uint16_t channel_handle;
    uint16_t continuity_count;
    uint8_t label[16];
    uint8_t creation_stamp[17];
    uint8_t user_stamp[17];
};

struct mxf_parser {
    mxfdmux_parser_settings settings;
    uint32_t parser_number;
    // The file buffer and everything about the parser's file: position, end
    // limit, size, handle, name, file-open flag (`reader.file_open`), the
    // flag to read with the library's own file access (`reader.own_io`),
    // and the read-error and end-of-data flags.
    file_reader reader;
    mxfdmux_instance* inst;

    std::vector<std::unique_ptr<parser_stream>> attached;  // in order of attachment

    // The current essence unit. Element values can exceed the 32 bits the
    // downstream records count in; the parser counts in 64.
    int64_t bytes_to_deliver;
    int32_t current_stream;  // stream number the current unit belongs to
    uint32_t step_over;      // pull mode: bytes handed out, skipped at the next request
    int64_t unit_key_offset;
    int64_t unit_value_offset;
    uint64_t unit_value_length;
    uint8_t unit_header_pending;
    uint8_t walk_ended;  // the last turn found the end of the parser's data
    system_item system;

    // Where the walk of the element-by-element streams stands while the
    // reader serves streams read by their index (clip-wrapped essence,
    // index-addressed elements) on the same parser, and whether that walk
    // found its end. A seek resets both.
    int64_t walk_position;
    uint8_t walk_saved;
    uint8_t walk_finished;

    int64_t furthest_position;

    owned<record_list<child_parser>> children;  // created with the first child
    // Rotation among the parser and its children.
    mxf_parser* last_turn;
    uint8_t stay;

    uint32_t sleeping;
    uint8_t mapping_tried;  // pull mode tried to map the parser's file
    uint8_t stopped;  // a delivery failed: every later push fails
    index_following index_follow;
    external_index_reading external_index;  // a recorder's chunked index file followed so far
};

// A delivery of the parser or of one of its children failed: the group
// fails every push, pull request and seek from then on.
inline bool group_stopped(const mxf_parser& parser) {
    if (parser.stopped) return true;
    if (parser.children) {
        for (const auto& child : parser.children->items) {
            if (child->parser->stopped) return true;
        }
    }
    return false;
}

// Allocates a zeroed parser record, numbered with the lowest free number, and
// appends it to the instance's parser list; null after the allocation message.
mxf_parser* new_parser_record(instance& inst);
// Copies the settings and creates the file buffer ("demux_mxf - Unable to
// create a bitstream buffer" after the allocation message on failure).
result init_parser(instance& inst, mxf_parser& parser, const mxfdmux_parser_settings& settings);
// Both steps; a parser whose initialisation fails is freed again.
mxf_parser* create_parser(instance& inst, const mxfdmux_parser_settings& settings);

// The stream record of `number`, or null when there is no such stream.
stream_record* stream_of(const instance& inst, int32_t number);

// The lowest number from 1 that no listed parser carries.
uint32_t lowest_free_parser_number(const instance& inst);

// Closes the parser's file, frees its children and attached entries, and
// takes it off the instance's list. A child freed this way also leaves its
// parent's child list.
void free_parser(instance& inst, mxf_parser* parser);
// Frees every parser of the instance (close sequence).
void release_all_parsers(instance& inst);

// Attaches stream `stream_number` (a valid index of `inst.streams`) with its
// bufstream to `parser`: to the parser itself, or to a new child when the
// pattern needs repositioning and the parser already reads a stream.
result attach_stream(instance& inst, mxf_parser& parser, int32_t stream_number, bufstream_tt* bufstream);
// Detaches the stream from the parser or frees the child made for it.
result detach_stream(instance& inst, mxf_parser& parser, int32_t stream_number);

}  // namespace mxf
