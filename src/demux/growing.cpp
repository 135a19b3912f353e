#include "demux/growing.h"

#include <cstdint>

#include "demux/external_follow.h"
#include "demux/parser.h"
#include "demux/push.h"
#include "io/growing_reader.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

bool has_file_name(const file_reader& reader) { return reader.file_name || reader.file_name_w; }

void set_known_size(instance& inst, int64_t size) {
    inst.file_size = size;
    inst.file_info.file_size = uint64_t(size);
}

bool every_stream_scanned(const instance& inst) {
    if (inst.streams.empty()) return false;
    for (const stream_record* stream : inst.streams) {
        if (!stream->marked_for_scanning) return false;
    }
    return true;
}

// What the file gained since the parser's walk last looked: the indexes
// built by scanning are carried on over the new data, from the furthest
// unit indexed so far, and the reader goes back to where it stood.
result follow_growth(instance& inst, mxf_parser& parser, int64_t furthest_value) {
    bool go_on = true;
    if (follow_external_index(inst, parser, go_on) != result::ok) return result::failure;
    if (!go_on) return result::ok;
    file_reader& reader = parser.reader;
    if (parser.furthest_position != 0 && reader.file_size <= furthest_value) return result::ok;
    if (!every_stream_scanned(inst)) return result::ok;
    // A sleeping parser has no file to scan; a parser without streams has
    // nothing to index.
    if (parser.attached.empty() || !reader.file_open || !reader.buffer || !reader.buffer->data) return result::ok;

    const int64_t saved = logical_position(reader);
    // The last key met the end of the data: the bytes after it must come
    // from the file, which now holds more.
    if (reader.reread_key) discard_buffer(reader);
    result r = set_position(inst, reader, parser.furthest_position);
    if (r != result::failure) r = scan_klv_walk(inst, parser);
    const result back = set_position(inst, reader, saved);
    if (r == result::failure || back == result::failure) return result::failure;
    return result::ok;
}

}  // namespace

result refresh_file_size(instance& inst, mxf_parser& parser) {
    file_reader& reader = parser.reader;
    if (refresh_reader_size(inst, reader) != result::ok) return result::failure;
    if (inst.settings.growing_files) follow_growth(inst, parser, reader.furthest_value_start);
    return result::ok;
}

result update_file_size(instance& inst, mxf_parser& parser, uint64_t new_size) {
    file_reader& reader = parser.reader;
    if (inst.external_io_used) {
        if (new_size < 1) return result::ok;
        const int64_t size = new_size > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(new_size);
        if (size > inst.file_size && reader.end_of_data) reader.end_of_data = 0;
        set_known_size(inst, size);
        reader.file_size = size;
        return result::ok;
    }
    // A parser whose streams all moved to children has no file of its own,
    // and the further files of a clip are not the file the instance describes.
    if (has_file_name(reader)) {
        if (refresh_file_size(inst, parser) != result::ok) return result::failure;
        if (!reader.own_io) set_known_size(inst, reader.file_size);
    }
    result first = result::ok;
    if (parser.children) {
        for (const auto& child : parser.children->items) {
            if (!has_file_name(child->parser->reader)) continue;
            result r = refresh_file_size(inst, *child->parser);
            if (r != result::ok && first == result::ok) first = r;
        }
    }
    return first;
}

void sleep_parser(instance& inst, mxf_parser& parser) {
    if (parser.sleeping) return;
    release_reader(inst, parser.reader);
    if (parser.children) {
        for (const auto& child : parser.children->items) {
            mxf_parser& c = *child->parser;
            if (!c.reader.file_open) continue;
            release_reader(inst, c.reader);
            // A child is a parser of its own number too: with its buffer gone
            // it must not be pushed on its own until its parent wakes.
            c.sleeping = 1;
        }
    }
    parser.sleeping = 1;
}

result wake_parser(instance& inst, mxf_parser& parser) {
    if (!parser.sleeping) return result::ok;
    switch (restore_reader(inst, parser.reader)) {
    case restore_status::ok:
        break;
    case restore_status::no_memory:
        report_error(inst, "demux_mxf - wake_parser - Unable to allocate %d bytes for file buffer",
                     int(parser.reader.buffer->size));
        return result::failure;
    case restore_status::seek_failed:
    case restore_status::replaced:
        return result::need_data;
    case restore_status::open_failed:
    case restore_status::read_failed:
        return result::failure;
    }
    if (parser.children) {
        int index = 0;
        for (const auto& child : parser.children->items) {
            mxf_parser& c = *child->parser;
            if (!c.reader.file_open) {
                switch (restore_reader(inst, c.reader)) {
                case restore_status::ok:
                    break;
                case restore_status::no_memory:
                    report_error(
                        inst, "demux_mxf - wake_parser - child parser %d Unable to allocate %d bytes for file buffer",
                        index, int(c.reader.buffer->size));
                    return result::failure;
                case restore_status::seek_failed:
                case restore_status::replaced:
                    return result::need_data;
                case restore_status::open_failed:
                case restore_status::read_failed:
                    return result::failure;
                }
                c.sleeping = 0;
            }
            ++index;
        }
    }
    parser.sleeping = 0;
    return result::ok;
}

bool sleep_active(const mxf_parser& parser) {
    if (parser.sleeping) return true;
    if (parser.children) {
        for (const auto& child : parser.children->items) {
            if (child->parser->sleeping) return true;
        }
    }
    return false;
}

}  // namespace mxf
