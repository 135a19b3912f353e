#include "demux/parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

#include "demux/pull_handler.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// Appends without letting an exception of the standard allocator escape;
// on failure the item is left with the caller.
template <class List, class Item>
bool append(List& list, Item&& item) {
    try {
        list.push_back(std::forward<Item>(item));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void forget_file_name(file_reader& reader) {
    reader.file_name.reset();
    reader.file_name_w.reset();
}

// Frees the parser, its children before it; it must no longer be listed
// with a parent.
void destroy_parser(instance& inst, mxf_parser* parser) {
    close_file(inst, parser->reader);
    if (parser->children) {
        for (auto& child : parser->children->items) destroy_parser(inst, child->parser);
        parser->children.reset();
    }
    auto listed = std::find(inst.parsers.begin(), inst.parsers.end(), parser);
    if (listed != inst.parsers.end()) inst.parsers.erase(listed);
    // The destructor releases the file buffer, the file name and the
    // attached entries with their decoder-configuration buffers.
    record_deleter<mxf_parser>{&inst}(parser);
}

void forget_child(mxf_parser& parent, mxf_parser* child) {
    // The rotation must not come back to a parser that is gone.
    if (parent.last_turn == child) parent.last_turn = nullptr;
}

// Takes the child made for the stream off the parent's child list.
mxf_parser* take_child_made_for(mxf_parser& parent, int32_t stream_number) {
    if (!parent.children) return nullptr;
    auto& items = parent.children->items;
    auto entry =
        std::find_if(items.begin(), items.end(), [&](const auto& c) { return c->stream_number == stream_number; });
    if (entry == items.end()) return nullptr;
    mxf_parser* child = (*entry)->parser;
    items.erase(entry);
    forget_child(parent, child);
    return child;
}

void unlink_from_parent(instance& inst, mxf_parser* child) {
    for (mxf_parser* parent : inst.parsers) {
        if (!parent->children) continue;
        auto& items = parent->children->items;
        auto entry = std::find_if(items.begin(), items.end(), [&](const auto& c) { return c->parser == child; });
        if (entry == items.end()) continue;
        items.erase(entry);
        forget_child(*parent, child);
        return;
    }
}

// A new child of `parent` for `stream_number`, listed with the parent and in
// the instance's list, or null with nothing left behind.
mxf_parser* add_child(instance& inst, mxf_parser& parent, int32_t stream_number) {
    mxf_parser* child = create_parser(inst, mxfdmux_parser_settings{});
    if (!child) return nullptr;
    if (!parent.children) parent.children = make_record<record_list<child_parser>>(inst);
    owned<child_parser> entry = make_record<child_parser>(inst);
    if (!parent.children || !entry) {
        free_parser(inst, child);
        return nullptr;
    }
    entry->parser = child;
    entry->stream_number = stream_number;
    if (!append(parent.children->items, std::move(entry))) {
        free_parser(inst, child);
        return nullptr;
    }
    return child;
}

// The file structure of the stream's essence: its own, or the main file's.
file_structure* stream_file(const instance& inst, const stream_record& stream) {
    if (stream.file) return stream.file;
    return inst.files.empty() ? nullptr : inst.files.front();
}

int64_t recorded_file_size(const instance& inst, const file_structure* file) {
    return file ? file->file_size : inst.file_size;
}

// Names the reader's file and opens it; 1 after the message of the step that
// failed, with the reader left without a file.
result open_stream_file(instance& inst, file_reader& reader, const file_structure* file, int32_t stream_number) {
    const char* narrow = file && file->file_name ? file->file_name.get() : inst.file_name.c_str();
    const wchar_t* wide = file && file->file_name_w ? file->file_name_w.get() : inst.file_name_w.c_str();
    // A further file of the clip is read with the library's own file access
    // even when the caller reads the main file through external I/O.
    bool further_file = inst.wide_name ? std::wcscmp(wide, inst.file_name_w.c_str()) != 0
                                       : std::strcmp(narrow, inst.file_name.c_str()) != 0;
    reader.own_io = further_file ? 1 : 0;

    result named = inst.wide_name ? attach_file(inst, reader, wide, false) : attach_file(inst, reader, narrow, false);
    if (named == result::failure) {
        forget_file_name(reader);
        report_error(inst, "demux_mxf - Unable to add stream %d to parser", int(stream_number));
        return result::failure;
    }
    // The file the open read, not another one renamed into its place since.
    const file_structure* opened = file ? file : (inst.files.empty() ? nullptr : inst.files.front());
    if (opened && opened->identity.kind != platform::file_kind::missing) {
        reader.identity = opened->identity;
        reader.identity_known = 1;
    }
    // A file whose size cannot be learnt cannot be opened either.
    if (named != result::ok || open_file(inst, reader) != result::ok) {
        forget_file_name(reader);
        report_error(inst, "demux_mxf - Unable to add stream %d into the parser", int(stream_number));
        return result::failure;
    }
    return result::ok;
}

// The start of the stream's body: where its first source clip's essence
// begins, or 0 without source clips. False: the file has no such body.
bool find_start_position(const stream_record& stream, file_structure* file, int64_t& start) {
    start = 0;
    if (!stream.essence_refs || stream.essence_refs->items.empty()) return true;
    const essence_ref* first = stream.essence_refs->items.front().get();
    body_info* body = file && first ? find_body(*file, first->body_sid) : nullptr;
    if (!body) return false;
    if (body->essence_offset > 0 && body->essence_offset <= uint64_t(INT64_MAX)) start = int64_t(body->essence_offset);
    return true;
}

// Gives the parser the stream's file and positions it at the start of the
// stream's body. On failure the parser has no file again.
result open_parser_file(instance& inst, mxf_parser& parser, parser_stream& entry, const stream_record& stream) {
    file_structure* file = stream_file(inst, stream);
    file_reader& reader = parser.reader;
    if (open_stream_file(inst, reader, file, entry.stream_number) != result::ok) return result::failure;
    // The size the open recorded for the file stands; growing files refresh it before each push.
    int64_t recorded = recorded_file_size(inst, file);
    if (recorded >= 0) reader.file_size = recorded;

    int64_t start = 0;
    if (!find_start_position(stream, file, start)) {
        report_error(inst, "Unable to find body for stream %d", int(entry.stream_number));
        close_file(inst, reader);
        forget_file_name(reader);
        return result::failure;
    }
    // A start beyond the data leaves the reader at its end, which the first push reports.
    set_position(inst, reader, start);
    entry.pending_bytes = 0;
    return result::ok;
}

// What attaching changes in the reading parser and in the bufstream, kept
// so that a failed attachment can leave both as they were.
struct attach_state {
    int32_t current_stream;
    int64_t file_size;
    uint8_t own_io;
    decltype(bufstream_tt::info_call) info_call;
    void* info_context;

    attach_state(const mxf_parser& p, const bufstream_tt& b)
        : current_stream(p.current_stream),
          file_size(p.reader.file_size),
          own_io(p.reader.own_io),
          info_call(b.info_call),
          info_context(b.info_context) {}

    void restore(mxf_parser& p, bufstream_tt& b) const {
        p.current_stream = current_stream;
        p.reader.file_size = file_size;
        p.reader.own_io = own_io;
        b.info_call = info_call;
        b.info_context = info_context;
    }
};

// Where scanning goes on for the parser: the end of the index that reaches
// least far among its streams, so that no stream's units are passed over;
// 0 while one of them has no index.
int64_t indexed_reach(const instance& inst, const mxf_parser& parser) {
    int64_t reach = INT64_MAX;
    for (const auto& entry : parser.attached) {
        const stream_record* s = inst.streams[std::size_t(entry->stream_number)];
        if (s->index.entries.empty()) return 0;
        const uint64_t last = s->index.entries.back().offset;  // a packed field: copied, not bound
        reach = std::min(reach, last > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(last));
    }
    return reach == INT64_MAX ? 0 : reach;
}

}  // namespace

stream_record* stream_of(const instance& inst, int32_t number) {
    if (number < 0 || std::size_t(number) >= inst.streams.size()) return nullptr;
    return inst.streams[std::size_t(number)];
}

uint32_t lowest_free_parser_number(const instance& inst) {
    // Ends after at most one more step than there are parsers.
    for (uint32_t number = 1;; ++number) {
        bool taken = std::any_of(inst.parsers.begin(), inst.parsers.end(),
                                 [&](const mxf_parser* p) { return p->parser_number == number; });
        if (!taken) return number;
    }
}

mxf_parser* new_parser_record(instance& inst) {
    owned<mxf_parser> parser = make_record<mxf_parser>(inst);
    if (!parser) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for parser", sizeof(mxf_parser));
        return nullptr;
    }
    parser->parser_number = lowest_free_parser_number(inst);
    parser->inst = &inst;
    if (!append(inst.parsers, parser.get())) return nullptr;
    return parser.release();
}

result init_parser(instance& inst, mxf_parser& parser, const mxfdmux_parser_settings& settings) {
    parser.settings = settings;
    if (init_reader(inst, parser.reader, settings.file_buffer_size) != result::ok) {
        report_error(inst, "demux_mxf - Unable to create a bitstream buffer");
        return result::failure;
    }
    parser.attached.clear();
    return result::ok;
}

mxf_parser* create_parser(instance& inst, const mxfdmux_parser_settings& settings) {
    mxf_parser* parser = new_parser_record(inst);
    if (!parser) return nullptr;
    if (init_parser(inst, *parser, settings) != result::ok) {
        free_parser(inst, parser);
        return nullptr;
    }
    return parser;
}

void free_parser(instance& inst, mxf_parser* parser) {
    if (!parser) return;
    unlink_from_parent(inst, parser);
    destroy_parser(inst, parser);
}

void release_all_parsers(instance& inst) {
    // A child is listed after its parent and goes with it.
    while (!inst.parsers.empty()) free_parser(inst, inst.parsers.front());
    inst.parsers.shrink_to_fit();
}

result attach_stream(instance& inst, mxf_parser& parser, int32_t stream_number, bufstream_tt* bufstream) {
    if (stream_number < 0 || std::size_t(stream_number) >= inst.streams.size() || !bufstream) return result::failure;
    const stream_record* stream = inst.streams[std::size_t(stream_number)];
    if (!stream) return result::failure;

    // Where each stream's essence may lie apart, a parser that already reads
    // a stream cannot also follow another one: a child reads it.
    const bool to_child = !parser.attached.empty() && inst.op_needs_reposition;
    // A pull-mode request reads its parser on to the asking stream's next
    // unit, passing over the others, and hands out pieces that stay valid
    // only until that stream's next request: one parser position cannot
    // serve two streams that ask in turn.
    const uint32_t chunk_limit = bufstream->chunk_limit ? bufstream->chunk_limit(bufstream) : 0;
    if (chunk_limit == 0 && !to_child) {
        for (const auto& e : parser.attached) {
            if (e->chunk_limit != 0) continue;
            report_error(
                inst, "demux_mxf - Parser %u already serves pull-mode stream %d: stream %d needs a parser of its own",
                unsigned(parser.parser_number), int(e->stream_number), int(stream_number));
            return result::failure;
        }
    }

    std::unique_ptr<parser_stream> owned_entry(new (std::nothrow) parser_stream());
    if (!owned_entry) return result::failure;
    parser_stream& entry = *owned_entry;

    mxf_parser* reading = &parser;
    mxf_parser* child = nullptr;
    if (to_child) {
        child = add_child(inst, parser, stream_number);
        if (!child) return result::failure;
        reading = child;
    }
    entry.read_by = reading;
    entry.stream_number = stream_number;

    const attach_state before(*reading, *bufstream);
    auto fail = [&] {
        before.restore(*reading, *bufstream);
        auto& list = reading->attached;
        auto listed = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.get() == &entry; });
        if (listed != list.end()) list.erase(listed);
        if (child) free_parser(inst, child);
        return result::failure;
    };

    if (stream->clip_wrapped && stream->clip_start <= uint64_t(INT64_MAX) &&
        stream->clip_length <= uint64_t(INT64_MAX) - stream->clip_start) {
        entry.clip_start = int64_t(stream->clip_start);
        entry.clip_length = int64_t(stream->clip_length);
        entry.clip_remaining = entry.clip_length;
    }
    if (!append(reading->attached, std::move(owned_entry))) return fail();
    reading->current_stream = stream_number;
    int64_t recorded = recorded_file_size(inst, stream_file(inst, *stream));
    if (recorded >= 0) reading->reader.file_size = recorded;

    entry.bufstream = bufstream;
    entry.chunk_limit = chunk_limit;
    if (entry.chunk_limit == 0) install_pull_handler(entry, *bufstream);

    // A sleeping parser keeps its streams with its file closed; it reopens
    // the file when it wakes, so it counts as having one here.
    if (!reading->reader.file_open && !reading->sleeping) {
        if (open_parser_file(inst, *reading, entry, *stream) != result::ok) return fail();
    }
    reading->furthest_position = indexed_reach(inst, *reading);
    return result::ok;
}

result detach_stream(instance& inst, mxf_parser& parser, int32_t stream_number) {
    auto& list = parser.attached;
    auto attached =
        std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->stream_number == stream_number; });
    if (attached != list.end()) {
        list.erase(attached);
    } else if (mxf_parser* child = take_child_made_for(parser, stream_number)) {
        destroy_parser(inst, child);
    } else {
        report_error(inst, "demux_mxf - Unable to find parser for removing from stream");
        return result::failure;
    }

    // Without streams the parser gives up its file; the next attachment
    // opens and positions it anew.
    if (parser.attached.empty() && parser.reader.file_open) {
        close_file(inst, parser.reader);
        forget_file_name(parser.reader);
        parser.reader.end_of_data = 0;
        parser.last_turn = nullptr;
        parser.stay = 0;
    }
    return result::ok;
}

}  // namespace mxf
