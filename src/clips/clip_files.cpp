/*
 * Finds the other files of an OP-Atom clip in two ways. One builds a name from a folder layout,
 * fits its case to the folder listing and attaches a new parser of the caller's instance to it.
 * The other lists the main file's folder and reads each candidate in a temporary instance, which
 * keeps the candidate's parser and metadata out of the caller's; a match writes its name to an
 * external essence reference. Templates hold the logic for both name widths, and the caller's
 * instance supplies the main name, the width flag and the references.
 */
#include "clips/clip_files.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "demux/parser.h"
#include "io/file_reader.h"
#include "klv/labels.h"
#include "klv/partitions.h"
#include "metadata/header_reader.h"
#include "metadata/store.h"
#include "platform/platform.h"

namespace mxf {

namespace {

// A zero-terminated copy that fits a name buffer; false when it does not.
template <class Char>
bool copy_name(Char* buffer, const std::basic_string<Char>& name) {
    // Equal length is refused too, since the zero needs a place: the longest name is
    // `clip_name_capacity` - 1 characters.
    if (name.size() >= clip_name_capacity) return false;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = Char(0);
    return true;
}

// The parser belongs to `inst`. When attaching fails it is freed here, so the caller gets either
// an attached parser or none.
template <class Char>
clip_lookup prepare(instance& inst, const Char* name) {
    clip_lookup lookup;
    mxf_parser* parser = create_parser(inst, mxfdmux_parser_settings{});
    if (!parser) return lookup;
    // The clip's further files are read with the library's own file access
    // even when the caller serves the main file through external I/O.
    parser->reader.own_io = 1;
    const result attached = attach_file(inst, parser->reader, name, false);
    if (attached != result::ok) {
        // need_data from attaching is taken as "no such file"; any other failure leaves `missing`
        // false.
        lookup.missing = attached == result::need_data;
        free_parser(inst, parser);
        return lookup;
    }
    lookup.parser = parser;
    return lookup;
}

// `buffer` must hold `clip_name_capacity` characters. `kept` is the length of the prefix taken
// over from the main name, and tells the case matching where to start.
template <class Char>
clip_lookup open_in_layout(instance& inst, Char* buffer, clip_layout layout, const clip_file_wanted& wanted) {
    std::size_t kept = 0;
    if (build_clip_file_name(inst, buffer, layout, wanted, &kept) != result::ok) return {};
    // Must run before the comparison with the main file: that one is exact, and a name differing
    // only in case could turn into the main file's name here.
    match_name_case(buffer, kept);
    // The main file is never opened twice.
    if (is_main_file_name(inst, buffer)) return {};
    return prepare(inst, buffer);
}

// An instance of its own for reading a candidate: the callbacks and the
// name width of the instance, zero settings, nothing shared.
struct probe_instance {
    instance& owner;
    instance* inst = nullptr;

    explicit probe_instance(instance& o) : owner(o) {
        void* block = allocate(owner, sizeof(instance));
        // `inst` stays null when the allocation fails, which the user of this type has to check.
        if (!block) return;
        std::memset(block, 0, sizeof(instance));
        inst = new (block) instance();
        // With the owner's callbacks copied, work done on the temporary instance reports and
        // allocates through the same functions.
        inst->callbacks = owner.callbacks;
        inst->wide_name = owner.wide_name;
    }
    // Parsers go first, then the files, then the instance itself. Its memory is returned through
    // the owner, because the owner's callbacks provided it and the instance is already destroyed
    // by then.
    ~probe_instance() {
        if (!inst) return;
        release_all_parsers(*inst);
        for (file_structure* file : inst->files) release_file_structure(*inst, file);
        inst->files.clear();
        inst->~mxfdmux_instance();
        release(owner, inst);
    }
    // A copy would release the same instance twice.
    probe_instance(const probe_instance&) = delete;
    probe_instance& operator=(const probe_instance&) = delete;
};

void assign_name(external_essence_ref& ref, const char* name) {
    // strncpy writes no zero when the name fills the count, so the last byte is set by hand; a
    // longer name is cut.
    std::strncpy(ref.file_name, name, sizeof ref.file_name - 1);
    ref.file_name[sizeof ref.file_name - 1] = 0;
}

void assign_name(instance& inst, external_essence_ref& ref, const wchar_t* name) {
    // Allocated for the caller's instance at the first name and reused for later ones, so it
    // outlives the temporary instance of the probe.
    if (!ref.file_name_w) ref.file_name_w = make_array<wchar_t>(inst, clip_name_capacity);
    if (!ref.file_name_w) {
        report_error(inst, "demux_mxf - Unable to allocate %d bytes for filename array",
                     int(clip_name_capacity * sizeof(wchar_t)));
        return;
    }
    std::wcsncpy(ref.file_name_w.get(), name, clip_name_capacity - 1);
    ref.file_name_w[clip_name_capacity - 1] = 0;
}

// Succeeds only if the candidate is OP-Atom, has a material package equal to `material`, and its
// first file package is one that `inst` refers to. Every early return leaves the cleaning up to
// `temp`.
template <class Char>
result probe(instance& inst, const Char* candidate, const umid& material) {
    probe_instance temp(inst);
    if (!temp.inst) return result::failure;
    instance& probe_inst = *temp.inst;
    mxf_parser* parser = create_parser(probe_inst, mxfdmux_parser_settings{});
    if (!parser) return result::failure;
    file_reader& reader = parser->reader;
    reader.own_io = 1;
    if (attach_file(probe_inst, reader, candidate, false) != result::ok) return result::failure;
    owned<file_structure> owned_file = create_file_structure(probe_inst, 0, candidate);
    if (!owned_file) return result::failure;
    file_structure& file = *owned_file;
    file.file_size = reader.file_size;
    // The list takes over ownership, and `temp` releases the file from there; the reference `file`
    // stays valid because the structure itself does not move.
    probe_inst.files.push_back(owned_file.release());

    if (open_file(probe_inst, reader) != result::ok) return result::failure;
    if (set_position(probe_inst, reader, 0) != result::ok) return result::failure;
    if (check_mxf_start(probe_inst, reader, file, true) != result::ok) return result::failure;
    if (read_random_index_pack(probe_inst, reader, file) != result::ok) return result::failure;
    // Only the header metadata is read: the material package is all that is
    // looked at, and an open partition still names it.
    header_read_options options;
    options.accept_incomplete_header = true;
    if (read_partition_metadata(probe_inst, reader, file, 0, options) != result::ok) return result::failure;
    close_file(probe_inst, reader);

    if (probe_inst.operational_pattern != op_atom || !file.metadata) return result::failure;
    const structural_store& store = file.metadata->structural;
    if (!store.material_packages) return result::failure;
    bool same_material = false;
    // Any of the material packages may match, whereas only the first file package is used for the
    // lookup below.
    for (const auto& package : store.material_packages->items) {
        if (package->package_uid == material) same_material = true;
    }
    if (!same_material || !store.file_packages || store.file_packages->items.empty()) return result::failure;
    const umid& file_package = store.file_packages->items.front()->package_uid;
    for (auto& ref : inst.external_refs) {
        // The first reference with this package id takes the name. A name it already has is
        // overwritten, so of two files with the same package the one listed later remains.
        if (std::memcmp(ref->package_id, file_package.bytes, sizeof ref->package_id) != 0) continue;
        if constexpr (sizeof(Char) == 1) {
            assign_name(*ref, candidate);
        } else {
            assign_name(inst, *ref, candidate);
        }
        return result::ok;
    }
    // The material matches, but no reference asks for this file.
    return result::failure;
}

// The extension may stand anywhere in the name: "a.mxf.bak" is let through to the probe, while the
// mixed spelling "a.Mxf" is not.
bool contains_mxf_extension(const std::string& name) {
    return name.find(".MXF") != std::string::npos || name.find(".mxf") != std::string::npos;
}
bool contains_mxf_extension(const std::wstring& name) {
    return name.find(L".MXF") != std::wstring::npos || name.find(L".mxf") != std::wstring::npos;
}

// Lists the folder of `main` and probes each fitting entry. Both buffers are allocated once and
// reused for the whole scan.
template <class Char, class Entry>
result locate(instance& inst, const std::basic_string<Char>& main, const umid& material) {
    owned_array<Char> folder_buffer = make_array<Char>(inst, clip_name_capacity);
    owned_array<Char> candidate_buffer = make_array<Char>(inst, clip_name_capacity);
    if (!folder_buffer || !candidate_buffer) {
        report_error(inst, "demux_mxf - Unable to allocate %d bytes for filename array", int(clip_name_capacity));
        return result::failure;
    }
    std::basic_string<Char> folder;
    std::size_t last = std::basic_string<Char>::npos;
    for (std::size_t i = 0; i < main.size(); ++i) {
        if (platform::is_separator(main[i])) last = i;
    }
    if (last != std::basic_string<Char>::npos) {
        // The separator is kept, so entry names can be appended directly: "/media/a.mxf" gives
        // "/media/".
        folder = main.substr(0, last + 1);
    } else if constexpr (sizeof(Char) == 1) {
        folder = std::string(".") + platform::separator;
    } else {
        return result::failure;
    }
    // A folder name that is too long, like a folder that cannot be listed, counts as nothing
    // found, not as an error.
    if (!copy_name(folder_buffer.get(), folder)) return result::ok;

    std::vector<Entry> entries;
    if (!platform::list_directory(folder_buffer.get(), entries)) return result::ok;
    for (const Entry& entry : entries) {
        // The scan stays in the folder: no sub-folders, and no entry name
        // that could lead out of it.
        if (entry.is_directory || entry.name.empty() || !contains_mxf_extension(entry.name)) continue;
        bool plain = true;
        for (Char c : entry.name) plain = plain && !platform::is_separator(c);
        if (!plain || !copy_name(candidate_buffer.get(), folder + entry.name)) continue;
        // The result is ignored on purpose: a foreign file is no error, and a match does not end
        // the scan since a clip can have several further files.
        probe(inst, candidate_buffer.get(), material);
    }
    return result::ok;
}

}  // namespace

// A null name, or a name of the other width, is never the main file's.
bool is_main_file_name(const instance& inst, const char* name) {
    return !inst.wide_name && name && inst.file_name == name;
}
bool is_main_file_name(const instance& inst, const wchar_t* name) {
    return inst.wide_name && name && inst.file_name_w == name;
}

clip_lookup prepare_clip_parser(instance& inst, const char* name) { return prepare(inst, name); }
clip_lookup prepare_clip_parser(instance& inst, const wchar_t* name) { return prepare(inst, name); }

clip_lookup open_clip_file(instance& inst, char* buffer, clip_layout layout, const clip_file_wanted& wanted) {
    return open_in_layout(inst, buffer, layout, wanted);
}
clip_lookup open_clip_file(instance& inst, wchar_t* buffer, clip_layout layout, const clip_file_wanted& wanted) {
    return open_in_layout(inst, buffer, layout, wanted);
}

result probe_clip_file(instance& inst, const char* candidate, const umid& material) {
    return probe(inst, candidate, material);
}
result probe_clip_file(instance& inst, const wchar_t* candidate, const umid& material) {
    return probe(inst, candidate, material);
}

result locate_clip_files(instance& inst, const umid& material) {
    // The entry type has to match the character width, so both are chosen together from the width
    // flag.
    if (inst.wide_name) return locate<wchar_t, platform::dir_entry_w>(inst, inst.file_name_w, material);
    return locate<char, platform::dir_entry>(inst, inst.file_name, material);
}

}  // namespace mxf
