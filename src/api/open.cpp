#include "api/open.h"

#include <cstring>

#include "core/arith.h"
#include "api/close.h"
#include "api/complete_open.h"
#include "demux/parser.h"
#include "index/index_segments.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "metadata/header_reader.h"
#include "metadata/references.h"
#include "metadata/store.h"
#include "platform/platform.h"
#include "streams/discovery.h"
#include "streams/stream_info.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

constexpr uint32_t growing_poll_ms = 100;

// Turns each run of separators into a single platform separator, so "dir//clip" comes out with one
// between the two parts. Two leading backslashes are kept as they are, because they introduce a
// network path and would lose their meaning if merged.
template <class String>
String normalise(const String& name, typename String::value_type separator) {
    String out;
    std::size_t i = 0;
    if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') {
        out.push_back('\\');
        out.push_back('\\');
        i = 2;
    }
    for (; i < name.size(); ++i) {
        auto c = name[i];
        if (platform::is_separator(c)) {
            // Looks at the output and not the input, so a separator following the kept leading
            // pair is dropped too where a backslash counts as a separator.
            bool after_separator = !out.empty() && platform::is_separator(out.back());
            if (!after_separator) out.push_back(separator);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The temporary parser of an open: its own reader with a small buffer.
struct temporary_parser {
    instance& inst;
    owned<mxf_parser> parser;

    explicit temporary_parser(instance& i) : inst(i), parser(make_record<mxf_parser>(i)) {}
    // The body runs before the members are destroyed, so the reader is closed while the parser
    // still exists. This covers every return from main_open; the parser is null when its
    // allocation failed.
    ~temporary_parser() {
        if (parser) close_file(inst, parser->reader);
    }
};

// Releases everything an open built, unless the open succeeded.
struct closing_unless_open {
    instance& inst;
    // Relies on file_open being set only after the open has succeeded.
    ~closing_unless_open() {
        if (!inst.file_open) close_instance(inst);
    }
};

// The element keys of clip-wrapped essence that a header without usable
// metadata is followed by: bytes 12 to 15 of the key, bytes 13 and 15 masked.
constexpr uint32_t clip_wrapped_elements[] = {0x18000200, 0x15000600, 0x15000900, 0x16000200, 0x16000400};

bool is_essence_element_key(const mxf_ul& key) {
    // The mask drops byte 7 of the key, the version byte of a SMPTE label, so that keys differing
    // only in version match alike.
    uint32_t w2 = ul_word(key, 2);
    return (ul_word(key, 1) & 0xffffff00u) == 0x01020100u && (w2 == 0x0d010301u || w2 == 0x0e040301u);
}

// From the reader's position up to `end`, skips triplets to the first
// essence element; a clip-wrapped one has its value recorded.
void find_first_essence_element(instance& inst, file_reader& reader, file_structure& file, int64_t end) {
    while (logical_position(reader) < end) {
        klv_key key{};
        // A read error ends the search without a report. The caller notices nothing more than that
        // no clip-wrapped essence was recorded.
        if (read_klv_key(inst, reader, key) != result::ok) return;
        // A triplet that starts at or after the end belongs to the next partition.
        if (key.key_offset >= end) return;
        if (is_essence_element_key(key.key)) {
            // Keeps bytes 12 and 14 and clears 13 and 15, which hold the element count and number.
            // For example, 0x18010201 becomes 0x18000200 and matches the first entry.
            uint32_t masked = ul_word(key.key, 3) & 0xff00ff00u;
            for (uint32_t wanted : clip_wrapped_elements) {
                if (masked == wanted) {
                    // When the metadata store cannot be created, the position is simply not
                    // recorded.
                    if (header_metadata* store = ensure_metadata(inst, file)) {
                        store->clip_wrapped_essence_start = key.value_offset;
                        store->clip_wrapped_essence_length = key.length;
                    }
                    break;
                }
            }
            // The first essence element ends the search whether or not it matched an entry of the
            // table.
            return;
        }
        // The length is unsigned in the file, so it is tested before the cast, which would
        // otherwise turn a huge value into a negative skip.
        if (key.length > uint64_t(INT64_MAX) || skip_bytes(inst, reader, int64_t(key.length)) != result::ok) return;
    }
}

// Returns the smallest partition offset above the given one, without relying on the order of the
// list, or the file size when there is none. With partitions at 0, 1000 and 5000, offset 0 gives
// 1000 and offset 5000 gives the file size. An offset too large for int64_t is clamped and so
// cannot fall below the file size.
int64_t next_partition_offset(const file_structure& file, uint64_t offset) {
    int64_t next = file.file_size;
    for (const auto& p : file.partitions->items) {
        if (p->fields.this_partition > offset && clamp_to_int64(p->fields.this_partition) < next) {
            next = clamp_to_int64(p->fields.this_partition);
        }
    }
    return next;
}

// Points every essence reference of the file's streams at its body.
result link_streams_to_bodies(instance& inst, file_structure& file) {
    for (stream_record* stream : inst.streams) {
        // Body SIDs are looked up within one file, so streams that belong to another file of the
        // clip are left untouched.
        if (stream->file != &file || !stream->essence_refs) continue;
        for (auto& ref : stream->essence_refs->items) {
            ref->body = find_body(file, ref->body_sid);
            // Wrapping is known per stream, and the flag is carried over to the body here. A
            // reference whose body is not found keeps a null pointer.
            if (ref->body && stream->clip_wrapped) ref->body->clip_wrapped = 1;
        }
    }
    // Comes last, once the references have their bodies.
    return record_expected_units(inst, file);
}

// The order matters: references are linked, the linked metadata is checked, streams are discovered
// from it, and only then can they be tied to bodies. In the first three steps need_data is turned
// into failure, so it does not lead to another try in open_with_wait.
result build_from_metadata(instance& inst, mxf_parser& parser, file_structure& file) {
    if (link_header_metadata(inst, parser.reader, file) != result::ok) return result::failure;
    if (check_header_metadata(inst, file) != result::ok) return result::failure;
    if (discover_streams(inst, parser.reader, file) != result::ok) return result::failure;
    return link_streams_to_bodies(inst, file);
}

// Reads the header metadata of the chosen partition and builds from it.
result read_and_build(instance& inst, mxf_parser& parser, file_structure& file) {
    file_reader& reader = parser.reader;
    set_position(inst, reader, 0);
    // The result of set_position is not used; the reader's error flag decides.
    if (reader.read_error) return result::failure;
    header_read_options options;
    options.accept_incomplete_header = inst.accept_incomplete_header;
    result r;
    // With a random index pack the partitions are known, which allows a fallback to the last one.
    // Without it, only the header can be read, so an incomplete one is accepted at once.
    if (file.rip_read) {
        r = read_partition_metadata(inst, parser.reader, file, 0, options);
        if (r == result::unusable) {
            // The header holds no usable metadata: find the essence after it,
            // then take the footer's metadata, or the header's after all.
            const partition_pack* last = file.packs.empty() ? nullptr : file.packs.back().get();
            // A body SID other than 0 means that essence follows in the header partition itself.
            // Otherwise the search starts at the second partition, provided there are more than
            // two.
            if (last && last->fields.body_sid != 0) {
                // The essence starts after the partition pack, the header metadata and the index
                // bytes. A value length of 100 with 4000 header bytes and no index bytes gives
                // 4120. The sums saturate, so absurd sizes in the file cannot wrap round to a
                // small offset.
                uint64_t start = add_saturated<uint64_t>(
                    add_saturated<uint64_t>(uint64_t(last->value_length) + 20, last->fields.index_byte_count),
                    last->fields.header_byte_count);
                set_position(inst, reader, clamp_to_int64(start));
                find_first_essence_element(inst, parser.reader, file, next_partition_offset(file, 0));
            } else if (file.partition_count > 2) {
                uint64_t second = file.partitions->items[1]->fields.this_partition;
                set_position(inst, reader, clamp_to_int64(second));
                find_first_essence_element(inst, parser.reader, file, next_partition_offset(file, second));
            }
            r = read_partition_metadata(inst, parser.reader, file, file.partition_count - 1, options);
            if (r == result::unusable) {
                // Set in the instance as well as in the local options, so that later metadata
                // reads on this instance start out accepting an incomplete header.
                inst.accept_incomplete_header = true;
                options.accept_incomplete_header = true;
                r = read_partition_metadata(inst, parser.reader, file, 0, options);
            }
        }
    } else {
        inst.accept_incomplete_header = true;
        options.accept_incomplete_header = true;
        r = read_partition_metadata(inst, parser.reader, file, 0, options);
    }
    // Passed on unchanged, because main_open and open_with_wait treat need_data differently from
    // failure.
    if (r != result::ok) return r;
    return build_from_metadata(inst, parser, file);
}

// Keeps a copy of the name in the string matching its width. Running out of memory is caught here,
// not left to the export's guard, so that the message can state the size, terminator included.
template <class Char>
result store_name(instance& inst, const Char* name) {
    try {
        if constexpr (sizeof(Char) == 1) {
            inst.file_name = name;
        } else {
            inst.file_name_w = name;
        }
    } catch (const std::bad_alloc&) {
        std::size_t length = std::char_traits<Char>::length(name);
        if constexpr (sizeof(Char) == 1) {
            report_error(inst, "demux_mxf - Unable to allocate %lu bytes for filename array",
                         static_cast<unsigned long>(length + 1));
        } else {
            report_error(inst, "demux_mxf - Unable to allocate %d bytes for filename array",
                         int((length + 1) * sizeof(Char)));
        }
        return result::failure;
    }
    return result::ok;
}

template <class Char>
result main_open(instance& inst, const Char* name) {
    temporary_parser temp(inst);
    if (!temp.parser || init_reader(inst, temp.parser->reader, probe_buffer_size) != result::ok) {
        return result::failure;
    }
    mxf_parser& parser = *temp.parser;
    parser.inst = &inst;
    file_reader& reader = parser.reader;
    // The open's walks and scan step over the essence with a small buffer.
    reader.read_ahead = 1;

    result r = attach_file(inst, reader, name, true);
    if (r == result::need_data) report_info(inst, "demux_mxf - File does not yet exist or no data in file!");
    if (r != result::ok) return r;
    if (open_file(inst, reader) != result::ok) return result::failure;
    if (store_name(inst, name) != result::ok) return result::failure;

    inst.file_size = reader.file_size;
    owned<file_structure> file = create_file_structure(inst, 0, name);
    if (!file) return result::failure;
    file->file_size = reader.file_size;
    file->identity = reader.identity;
    file_structure& main_file = *file;
    inst.files.push_back(file.get());
    file.release();
    inst.current_file_index = 0;

    inst.opened_file_count = 0;
    r = set_position(inst, reader, 0);
    if (r == result::need_data) report_info(inst, "demux_mxf - Not enough data in file!");
    if (r != result::ok) return r;
    r = check_mxf_start(inst, reader, main_file, false);
    if (r == result::need_data) {
        report_info(inst, "demux_mxf - Not enough data to validate MXF file!");
        return r;
    }
    if (r != result::ok) {
        report_error(inst, "demux_mxf - Unknown file type!");
        return result::failure;
    }
    if (read_random_index_pack(inst, reader, main_file) != result::ok) return result::failure;

    inst.video_stream_count = inst.audio_stream_count = inst.data_stream_count = 0;
    r = read_and_build(inst, parser, main_file);
    if (r == result::need_data) {
        report_info(inst, "demux_mxf - Not enough data to evaluate structural meta data!");
        return r;
    }
    if (r != result::ok) {
        report_error(inst, "demux_mxf - Unknown file type!");
        return result::failure;
    }
    return complete_open(inst, parser);
}

// Repeats main_open while a growing file has too little data. With external I/O nothing is waited
// for, and the caller gets need_data back at once.
template <class Char>
result open_with_wait(instance& inst, const Char* name) {
    result r = main_open(inst, name);
    if (r != result::need_data || !inst.settings.growing_files) return r;
    if (inst.external_io_used) return r;
    uint32_t timeout = inst.settings.growing_files_open_timeout;
    // Only the sleeps count towards the timeout, not the time the attempts take. A timeout of 250
    // allows three more attempts, after 100, 200 and 300 ms of sleep.
    for (uint32_t waited = 0; r == result::need_data && waited < timeout; waited += growing_poll_ms) {
        platform::sleep_ms(growing_poll_ms);
        // The failed attempt may have left its file structure in the instance. Without this, the
        // next one would be added behind it and the main file would no longer be first.
        close_instance(inst);
        r = main_open(inst, name);
    }
    if (r == result::need_data) {
        report_error(inst, "demux_mxf - File open timed out, growing_files_open_timeout = %u", timeout);
    }
    return r;
}

}  // namespace

result read_file_metadata(instance& inst, mxf_parser& parser, file_structure& file) {
    return read_and_build(inst, parser, file);
}

std::string normalise_file_name(const std::string& name) { return normalise(name, platform::separator); }
std::wstring normalise_file_name(const std::wstring& name) {
    return normalise(name, static_cast<wchar_t>(platform::separator));
}

namespace {

// Where '\' is no separator of the system, it may be part of a file's
// name: a name that names something as given is taken as it stands; only
// other names are read with '\' separating folders.
template <class String>
String given_or_normalised(const String& name) {
    if (platform::separator != '\\' && name.find(typename String::value_type('\\')) != String::npos &&
        platform::identify(name.c_str()).kind != platform::file_kind::missing) {
        return name;
    }
    return normalise_file_name(name);
}

}  // namespace

result open_instance_file(instance& inst, const char* narrow_name, const wchar_t* wide_name) {
    // Whatever ends the open before it succeeds, a failed step or an
    // exception on its way to the export's guard, runs the close sequence.
    closing_unless_open closing{inst};
    result r;
    if (wide_name) {
        std::wstring name = given_or_normalised(std::wstring(wide_name));
        r = open_with_wait(inst, name.c_str());
    } else {
        std::string name = given_or_normalised(std::string(narrow_name));
        r = open_with_wait(inst, name.c_str());
    }
    if (r == result::ok) inst.file_open = 1;
    return r;
}

}  // namespace mxf
