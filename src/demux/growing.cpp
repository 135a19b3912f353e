#include "demux/growing.h"

#include <cstdint>
#include <vector>

#include "demux/parser.h"
#include "demux/push.h"
#include "io/growing_reader.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

void set_known_size(instance& inst, int64_t size) {
    inst.file_size = size;
    inst.file_info.file_size = uint64_t(size);
}

}  // namespace

result refresh_file_size(instance& inst, mxf_parser& parser) {
    file_reader& reader = parser.reader;
    if (refresh_reader_size(inst, reader) != result::ok) return result::failure;
    // What the file gained since the parser's walk last looked is indexed now.
    if (inst.settings.growing_files) extend_index(inst, parser, reader.furthest_value_start);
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

namespace {

// Reopens one reader of the group and reads its buffered bytes back.
// `child` is the child's place in its parent's list, or -1 for the parent,
// for the message.
result wake_reader(instance& inst, file_reader& reader, int child) {
    switch (restore_reader(inst, reader)) {
    case restore_status::ok:
        return result::ok;
    case restore_status::no_memory:
        if (child < 0) {
            report_error(inst, "demux_mxf - wake_parser - Unable to allocate %d bytes for file buffer",
                         int(reader.buffer->size));
        } else {
            report_error(inst, "demux_mxf - wake_parser - child parser %d Unable to allocate %d bytes for file buffer",
                         child, int(reader.buffer->size));
        }
        return result::failure;
    case restore_status::seek_failed:
    case restore_status::replaced:
        return result::need_data;
    case restore_status::open_failed:
    case restore_status::read_failed:
        break;
    }
    return result::failure;
}

}  // namespace

result wake_parser(instance& inst, mxf_parser& parser) {
    if (!parser.sleeping) return result::ok;
    std::vector<mxf_parser*> woken;
    // A wake that fails part of the way puts back to sleep what it woke:
    // the whole group stays asleep, with no file open and no buffer held.
    auto back_to_sleep = [&](result r) {
        for (mxf_parser* p : woken) {
            release_reader(inst, p->reader);
            if (p != &parser) p->sleeping = 1;
        }
        return r;
    };
    result r = wake_reader(inst, parser.reader, -1);
    if (r != result::ok) return r;
    woken.push_back(&parser);
    if (parser.children) {
        int index = 0;
        for (const auto& child : parser.children->items) {
            mxf_parser& c = *child->parser;
            if (!c.reader.file_open) {
                r = wake_reader(inst, c.reader, index);
                if (r != result::ok) return back_to_sleep(r);
                woken.push_back(&c);
            }
            ++index;
        }
    }
    for (mxf_parser* p : woken) p->sleeping = 0;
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
