#include "clips/further_files.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "clips/clip_files.h"
#include "clips/clip_names.h"
#include "demux/parser.h"
#include "index/partition_walks.h"
#include "io/file_reader.h"
#include "klv/partitions.h"
#include "metadata/store.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// The first stream without a file or belonging to the main file decides, and later streams are not
// looked at. With no such stream the answer is false, so the clip is searched as if opened from an
// audio file.
bool main_stream_is_video(const instance& inst, const file_structure& main) {
    for (const stream_record* stream : inst.streams) {
        if (!stream->file || stream->file == &main) return stream->is_video != 0;
    }
    return false;
}

// The second parameter only picks the overload by its character type, so that a template can ask
// for the name in its own width.
const char* file_name_of(const file_structure& file, const char*) { return file.file_name.get(); }
const wchar_t* file_name_of(const file_structure& file, const wchar_t*) { return file.file_name_w.get(); }

// A file of the clip already read (the main file among them) is not read
// again, whichever way found its name.
template <class Char>
bool already_open(const instance& inst, const Char* name) {
    if (is_main_file_name(inst, name)) return true;
    return std::any_of(inst.files.begin(), inst.files.end(), [&](const file_structure* file) {
        // A file may have no name of this width; the null is tested before a view is made of it.
        const Char* open = file_name_of(*file, name);
        return open && std::basic_string_view<Char>(open) == std::basic_string_view<Char>(name);
    });
}

// On return wanted.channel may be one higher than on entry, and the caller must count on from that
// value. For a main file CLIP0100.MXF and channel 0 the built name is the main file's own, so
// channel 1, CLIP0101.MXF, is opened instead.
template <class Char>
clip_lookup in_layout(instance& inst, Char* buffer, clip_layout layout, clip_file_wanted& wanted) {
    clip_lookup lookup = open_clip_file(inst, buffer, layout, wanted);
    if (lookup.parser || wanted.build_video || lookup.missing) return lookup;
    // Opened from one of its audio files, the clip's audio channels still
    // count from the first: the main file's own channel is passed over and
    // the next one takes its place, so that the last channel is not lost.
    std::size_t kept = 0;
    // The name is built again to learn how much of it came unchanged from the main name. Its case
    // has to be matched before the comparison, or the main file could go unrecognised.
    if (build_clip_file_name(inst, buffer, layout, wanted, &kept) != result::ok) return lookup;
    match_name_case(buffer, kept);
    if (!is_main_file_name(inst, buffer)) return lookup;
    ++wanted.channel;
    return open_clip_file(inst, buffer, layout, wanted);
}

template <class Char>
clip_lookup by_reference(instance& inst, Char* buffer, std::size_t position, const umid& material) {
    // The folder scan runs once per open, when a reference is first needed.
    if (!inst.external_refs_located && locate_clip_files(inst, material) == result::ok) {
        // The flag is set only after a scan that succeeded; after a failed one the next reference
        // scans again.
        inst.external_refs_located = 1;
    }
    if (position >= inst.external_refs.size()) return {};
    const external_essence_ref& ref = *inst.external_refs[position];
    const Char* name;
    // The choice is made at compile time because each branch assigns a pointer of one width only
    // and would not compile for the other.
    if constexpr (sizeof(Char) == 1) {
        name = ref.file_name;
    } else {
        name = ref.file_name_w.get();
    }
    if (!name || !name[0] || is_main_file_name(inst, name)) return {};
    const std::size_t length = std::char_traits<Char>::length(name);
    // The length leaves out the terminating zero, which is copied too: 65535 characters just fit,
    // 65536 are refused.
    if (length >= clip_name_capacity) return {};
    std::copy(name, name + length + 1, buffer);
    return prepare_clip_parser(inst, buffer);
}

// The ways of finding a further file, by the writer of the main file.
template <class Char>
clip_lookup find_further_file(instance& inst, Char* buffer, std::size_t position, clip_file_wanted& wanted,
                              const writer_flavour_flags& flavours, const umid* material) {
    // These flags, and flag 8 below, settle the layout: no other way is tried when it yields
    // nothing. Without them both layouts come before the reference, and the search stops at the
    // first parser so that the buffer still holds that parser's name.
    if (flavours.writer_flavour_5 || flavours.writer_flavour_6) {
        return in_layout(inst, buffer, clip_layout::p2_card, wanted);
    }
    if (flavours.writer_flavour_8) return in_layout(inst, buffer, clip_layout::video_audio_folders, wanted);
    clip_lookup p2 = in_layout(inst, buffer, clip_layout::p2_card, wanted);
    if (p2.parser) return p2;
    clip_lookup folders = in_layout(inst, buffer, clip_layout::video_audio_folders, wanted);
    if (folders.parser) return folders;
    clip_lookup referenced = material ? by_reference(inst, buffer, position, *material) : clip_lookup{};
    // A missing mark from either layout outlives the last attempt, so that a growing clip is still
    // retried when the reference gives nothing.
    referenced.missing = referenced.missing || p2.missing || folders.missing;
    return referenced;
}

// The pattern of the main file decides how the clip is read; a further
// file's partition pack must not change it.
struct pattern_kept {
    instance& inst;
    uint8_t pattern, reposition;
    explicit pattern_kept(instance& i) : inst(i), pattern(i.operational_pattern), reposition(i.op_needs_reposition) {}
    // Being a destructor, this also restores the pattern on the early returns of the read below.
    ~pattern_kept() {
        inst.operational_pattern = pattern;
        inst.op_needs_reposition = reposition;
    }
};

template <class Char>
result read_further_file(instance& inst, mxf_parser& parser, const Char* name, const further_file_steps& steps) {
    pattern_kept kept(inst);
    file_reader& reader = parser.reader;
    owned<file_structure> owned_file = create_file_structure(inst, uint32_t(inst.files.size()), name);
    if (!owned_file) return result::failure;
    file_structure& file = *owned_file;
    file.file_size = reader.file_size;
    inst.files.push_back(owned_file.release());
    ++inst.opened_file_count;
    inst.current_file_index = file.index;

    if (open_file(inst, reader) != result::ok) return result::failure;
    file.identity = reader.identity;
    result r = set_position(inst, reader, 0);
    if (r == result::need_data) report_info(inst, "demux_mxf - Not enough data in external file!");
    if (r != result::ok) return r;
    r = check_mxf_start(inst, reader, file, false);
    if (r == result::need_data) {
        report_info(inst, "demux_mxf - Not enough data to validate external MXF file!");
        return r;
    }
    if (r != result::ok) {
        report_error(inst, "demux_mxf - Unknown file type!");
        return result::failure;
    }
    if (read_random_index_pack(inst, reader, file) != result::ok) return result::failure;
    r = steps.read_metadata(inst, parser, file);
    if (r == result::need_data) {
        report_info(inst, "demux_mxf - Not enough data to evaluate structural meta data of external file!");
        return r;
    }
    if (r != result::ok) {
        report_error(inst, "demux_mxf - Unknown file type!");
        return result::failure;
    }
    r = walk_file_partitions(inst, reader, file);
    if (r != result::ok) return r;
    return steps.prepare_indexes(inst, parser, file);
}

template <class Char>
result open_all(instance& inst, const further_file_steps& steps) {
    owned_array<Char> name = make_array<Char>(inst, clip_name_capacity);
    if (!name) {
        report_error(inst, "demux_mxf - Unable to allocate %d bytes for filename array", int(clip_name_capacity));
        return result::failure;
    }
    const file_structure& main = *inst.files.front();
    // Without metadata the flags stay clear and the material null, so both layouts are tried and
    // the reference lookup is skipped.
    writer_flavour_flags flavours{};
    const umid* material = nullptr;
    if (main.metadata) {
        const structural_store& store = main.metadata->structural;
        flavours = store.writer_flavours;
        if (store.material_packages && !store.material_packages->items.empty()) {
            material = &store.material_packages->items.front()->package_uid;
        }
    }
    const bool source_is_video = main_stream_is_video(inst, main);

    result r = result::ok;
    uint32_t channel = 0;
    const std::size_t count = inst.external_refs.size();
    for (std::size_t position = 0; position < count && r == result::ok; ++position) {
        // Opened from an audio file, position 0 asks for the picture and the later positions for
        // audio. If the main file is channel 0, position 1 passes over it and takes channel 1, and
        // position 2 takes channel 2. Opened from the picture, position 0 already asks for channel
        // 0.
        clip_file_wanted wanted{source_is_video, !source_is_video && position == 0, channel};
        clip_lookup lookup = find_further_file(inst, name.get(), position, wanted, flavours, material);
        // Read back from the request since the lookup may have skipped a channel. The count also
        // advances when nothing was found, so the next round does not ask for the same file.
        if (!wanted.build_video) channel = wanted.channel + 1;
        if (lookup.parser && already_open(inst, name.get())) {
            free_parser(inst, lookup.parser);
            continue;
        }
        // Unless the clip is growing, a file that is not found is passed over and the others are
        // still opened.
        if (!lookup.parser) {
            // A growing clip's file may not be written yet: the open is retried.
            if (lookup.missing && inst.settings.growing_files) r = result::need_data;
            continue;
        }
        r = read_further_file(inst, *lookup.parser, name.get(), steps);
        free_parser(inst, lookup.parser);
    }
    inst.current_file_index = 0;
    return r;
}

}  // namespace

// The main file is taken from the front of the list, so an empty list is refused first.
result open_further_files(instance& inst, const further_file_steps& steps) {
    if (inst.files.empty()) return result::failure;
    return inst.wide_name ? open_all<wchar_t>(inst, steps) : open_all<char>(inst, steps);
}

}  // namespace mxf
