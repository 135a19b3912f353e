// mxfdemux dm: the file's descriptive metadata tracks and frameworks, and
// the raw value of one framework written to a file; and the DM part of
// mxfdemux info, as text and as JSON.
#include "dm.h"

#include <cstdio>
#include <string>
#include <vector>

#include "../common/code_names.h"

namespace mxfdemux {

namespace {

// Two lowercase digits for each byte, high half first. The caller must provide n readable bytes.
std::string hex(const uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// UTF-16BE up to its two zero bytes, as UTF-8 (code units outside the
// basic plane are shown as '?').
std::string utf16be_text(const uint8_t* p) {
    std::string out;
    // Both bytes of a unit must be zero to end the text, because one zero byte is common: "A" is
    // 00 41. There is no length limit, so the caller's text must have its terminator.
    for (; p[0] || p[1]; p += 2) {
        const unsigned u = unsigned(p[0]) << 8 | p[1];
        if (u < 0x80) {
            out += char(u);
        } else if (u < 0x800) {
            // Two bytes for units up to 0x7ff: 0x00e9 becomes c3 a9.
            out += char(0xc0 | u >> 6);
            out += char(0x80 | (u & 0x3f));
        } else if (u >= 0xd800 && u < 0xe000) {
            // Each half of a surrogate pair comes through here separately, so one such character
            // prints as two question marks.
            out += '?';
        } else {
            // Three bytes for the rest: 0x20ac becomes e2 82 ac.
            out += char(0xe0 | u >> 12);
            out += char(0x80 | (u >> 6 & 0x3f));
            out += char(0x80 | (u & 0x3f));
        }
    }
    return out;
}

// Copies of the library's records. Copying a record does not copy what its pointers refer to, so a
// listing is used while its instance is still open.
struct dm_listing {
    std::vector<mxfdmux_dm_track_info_tt> tracks;
    std::vector<mxfdmux_dm_framework_info_tt> frameworks;
};

// Frameworks the file information counts but the library does not list
// (a file without DM segments) are left out.
dm_listing read_listing(mxfdmux_tt demux) {
    dm_listing listing;
    mxfdmux_file_info fi{};
    // Without file information there are no counts to loop over, and the caller gets an empty
    // listing.
    if (mxfDemuxGetFileInfo(demux, &fi) != 0) return listing;
    for (uint32_t i = 0; i < fi.dm_track_count; ++i) {
        mxfdmux_dm_track_info_tt track{};
        if (mxfDemuxGetDMTrackInfo(demux, &track, i) == 0) listing.tracks.push_back(track);
    }
    for (uint32_t i = 0; i < fi.dm_framework_count; ++i) {
        mxfdmux_dm_framework_info_tt framework{};
        // With a null identifier the framework is chosen by its index i; write_framework() makes
        // the same call with an identifier and index 0.
        if (mxfDemuxGetDMFrameworkInfo(demux, &framework, nullptr, i) == 0) listing.frameworks.push_back(framework);
    }
    return listing;
}

// The short form serves mxfdemux info through print_dm(), the one with details serves run_dm().
void print_listing(const dm_listing& listing, bool details) {
    for (const mxfdmux_dm_track_info_tt& t : listing.tracks) {
        std::printf("DM track %u: %s, %lld edit units, %u segment%s\n", t.track_id, name_of(dm_track_kind_names, t.track_kind),
                    static_cast<long long>(t.duration), t.segment_count, t.segment_count == 1 ? "" : "s");
        for (uint32_t s = 0; s < t.segment_count; ++s) {
            const mxfdmux_dm_segment_info_tt& seg = t.segments[s];
            std::printf("  segment %u: start %lld, duration %lld, framework %s (%s)\n", s,
                        static_cast<long long>(seg.event_start), static_cast<long long>(seg.duration),
                        hex(seg.framework_ref, 16).c_str(), name_of(dm_scheme_names, seg.scheme_code));
            if (!details) continue;
            // The track list and the comment are optional and their lines are left out when
            // absent; scheme and plug-in are printed for each segment in the detailed form.
            if (seg.track_id_count) {
                std::string ids;
                for (uint32_t i = 0; i < seg.track_id_count; ++i)
                    ids += (i ? ", " : "") + std::to_string(seg.track_ids[i]);
                std::printf("    tracks   %s\n", ids.c_str());
            }
            if (seg.event_comment) std::printf("    comment  %s\n", utf16be_text(seg.event_comment).c_str());
            std::printf("    scheme   %s\n    plug-in  %s\n", hex(seg.scheme, 16).c_str(),
                        hex(seg.plugin_id, 16).c_str());
        }
    }
    for (const mxfdmux_dm_framework_info_tt& f : listing.frameworks) {
        std::printf("DM framework %s: %s (%u), %llu bytes\n", hex(f.instance_uid, 16).c_str(),
                    name_of(dm_scheme_names, f.scheme_code), f.scheme_code, static_cast<unsigned long long>(f.length));
        if (details) {
            std::printf("  key      %s\n  linked   %s\n", hex(f.key, 16).c_str(), hex(f.linked_plugin_id, 16).c_str());
        }
    }
}

// Looks up the length, reads the whole value into memory and then opens the output. A framework
// that cannot be found or read therefore leaves an existing file at that path untouched.
bool write_framework(mxfdmux_tt demux, const uint8_t* id, const std::string& path) {
    mxfdmux_dm_framework_info_tt framework{};
    if (mxfDemuxGetDMFrameworkInfo(demux, &framework, id, 0) != 0) return false;
    // The limit is 2147483648 bytes, tested before the length is narrowed to size_t and used for
    // the allocation.
    if (framework.length > (uint64_t(1) << 31)) {
        std::fprintf(stderr, "error: the framework's value of %llu bytes is too large to copy\n",
                     static_cast<unsigned long long>(framework.length));
        return false;
    }
    // The extra byte keeps the vector from being empty when the length is 0, so data() still
    // points to storage. It is not written to the file.
    std::vector<uint8_t> value(std::size_t(framework.length) + 1);
    if (mxfDemuxOpenDMParser(demux) != 0) return false;
    const bool read = mxfDemuxGetDMFrameworkData(demux, id, value.data(), framework.length) == 0;
    // The parser is closed before the result is looked at, so it is closed after a failed read
    // too.
    mxfDemuxCloseDMParser(demux);
    if (!read) return false;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "error: cannot write %s\n", path.c_str());
        return false;
    }
    const bool written = std::fwrite(value.data(), 1, std::size_t(framework.length), out) == framework.length;
    // fclose() comes first in the condition so that the file is closed even after a short write.
    // It also flushes buffered bytes, so a full disk may show up only here.
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "error: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("wrote %llu bytes of framework %s to %s\n", static_cast<unsigned long long>(framework.length),
                hex(id, 16).c_str(), path.c_str());
    return true;
}

}  // namespace

// Accepts exactly 32 digits of either case, with no separators or prefix. On false, id may already
// hold the bytes before the bad digit, so the caller must not use it.
bool parse_framework_id(const std::string& text, uint8_t (&id)[16]) {
    if (text.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        int value = 0;
        for (char c : {text[2 * i], text[2 * i + 1]}) {
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) return false;
            // The high digit comes first: "1f" gives 1, then 1 * 16 + 15 = 31.
            value = value * 16 + digit;
        }
        id[i] = uint8_t(value);
    }
    return true;
}

void print_dm(mxfdmux_tt demux, info_output& out) {
    const dm_listing listing = read_listing(demux);
    if (!out.json) {
        print_listing(listing, false);
        return;
    }
    // The arrays go into the object that is already open in out.j. The writer does not check
    // nesting, so each begin here needs its end in the same order. Both arrays are written even
    // when empty, so their keys are present in either case.
    json_writer& j = out.j;
    j.begin_array("dm_tracks");
    for (const mxfdmux_dm_track_info_tt& track : listing.tracks) {
        j.begin_object();
        j.unsigned_number("track_id", track.track_id);
        j.begin_array("segments");
        for (uint32_t s = 0; s < track.segment_count; ++s) {
            const mxfdmux_dm_segment_info_tt& seg = track.segments[s];
            j.begin_object();
            j.number("start", seg.event_start);
            j.number("duration", seg.duration);
            // Written in the same form as "id" in dm_frameworks, so a reader can match a segment
            // to its framework by comparing strings.
            j.string("framework_id", hex(seg.framework_ref, 16));
            j.end_object();
        }
        j.end_array();
        j.end_object();
    }
    j.end_array();
    j.begin_array("dm_frameworks");
    for (const mxfdmux_dm_framework_info_tt& framework : listing.frameworks) {
        j.begin_object();
        j.string("id", hex(framework.instance_uid, 16));
        j.string("key", hex(framework.key, 16));
        j.unsigned_number("length", framework.length);
        j.end_object();
    }
    j.end_array();
}

int dm_command(mxfdmux_tt demux, const command_line& o) {
    if (o.framework) {
        uint8_t id[16];
        if (!parse_framework_id(*o.framework, id)) return 1;
        return write_framework(demux, id, o.output_dir) ? 0 : 1;
    }
    const dm_listing listing = read_listing(demux);
    if (listing.tracks.empty() && listing.frameworks.empty()) std::printf("no descriptive metadata\n");
    print_listing(listing, true);
    return 0;
}

}  // namespace mxfdemux
