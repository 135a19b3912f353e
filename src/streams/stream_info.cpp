#include "streams/stream_info.h"

#include <algorithm>
#include <cstring>

#include "core/arith.h"
#include "klv/labels.h"
#include "klv/partitions.h"
#include "metadata/store.h"
#include "streams/stream_record.h"
#include "streams/tape_timecode.h"

namespace mxf {

namespace {

struct kind_row {
    uint32_t stream_type;
    uint32_t kind;
};
// The types from 100 on are those of essence outside the tables (open_all_essence).
constexpr kind_row stream_kinds[] = {
    {3, 1},    {213, 2},  {212, 3},  {20, 4},   {25, 5},   {10, 6},   {201, 7},  {4, 8},    {241, 9},  {13, 10},
    {100, 11}, {101, 12}, {102, 13}, {250, 14}, {251, 15}, {252, 16}, {302, 17}, {303, 18}, {304, 19},
};

// D-10 edit unit sizes by essence code (SMPTE ST 386: 30, 40 and 50 Mb/s at
// 525 and 625 lines), which tell a D-10 file from other OP1a files.
struct d10_unit {
    uint32_t essence_code;
    uint32_t edit_unit_byte_count;
};
constexpr d10_unit d10_units[] = {
    {11, 177664}, {12, 212992}, {13, 219136}, {14, 262656}, {15, 261120}, {16, 312832},
};

// A list that was never created counts as empty, so callers can compare sizes without a null
// check.
template <class T>
std::size_t list_size(const owned<record_list<T>>& list) {
    return list ? list->items.size() : 0;
}

// Every test must hold for a match. The order matters: bodies, packs and streams are checked for
// null or empty before their first elements are read.
bool is_d10_profile(const instance& inst, const file_structure& file, uint32_t eubc) {
    if (inst.operational_pattern != op_1a) return false;
    if (!file.bodies || file.bodies->items.size() != 1) return false;
    if (file.packs.empty() || file.packs.front()->fields.kag_size != 512) return false;
    const descriptor_store& d = file.metadata->descriptors;
    if (list_size(d.cdci_descriptors) != 1 || list_size(d.multiple_descriptors) != 1) return false;
    if (inst.video_stream_count != 1 || inst.streams.empty()) return false;
    // The video stream is expected first and the sound stream second. A file with its streams in
    // another order fails the type ranges below.
    const stream_record& video = *inst.streams[0];
    if (video.format.stream_type < 1 || video.format.stream_type > 128) return false;
    if (video.essence_code < 11 || video.essence_code > 16) return false;
    if (inst.audio_stream_count > 1) return false;
    if (inst.audio_stream_count == 1) {
        if (list_size(d.generic_sound_descriptors) != 1 || inst.streams.size() < 2) return false;
        const stream_record& audio = *inst.streams[1];
        if (audio.format.stream_type < 200 || audio.format.stream_type > 259 || audio.essence_code != 43) return false;
    }
    // The size must belong to this stream's own essence code, not merely appear in the table. Code
    // 12 matches with 212992, but code 12 with 177664, the size for code 11, does not.
    return std::any_of(std::begin(d10_units), std::end(d10_units), [&](const d10_unit& u) {
        return u.essence_code == video.essence_code && u.edit_unit_byte_count == eubc;
    });
}

}  // namespace

// Writer flavours take precedence over the D-10 test: with flavours 6 and 1 both set the result is
// 19, not 5. Kind 6 comes from either flavour 2 or the D-10 test, and 10 is the fallback when
// nothing matches.
uint32_t file_kind_code(const instance& inst, const file_structure& file, uint32_t edit_unit_byte_count) {
    const writer_flavour_flags& w = file.metadata->structural.writer_flavours;
    // The first true row wins.
    const struct {
        bool condition;
        uint32_t kind;
    } rows[] = {
        {w.writer_flavour_5 != 0, 18}, {w.writer_flavour_6 != 0, 19}, {w.writer_flavour_1 != 0, 5},
        {w.writer_flavour_2 != 0, 6},  {w.writer_flavour_4 != 0, 21}, {w.writer_flavour_3 != 0, 9},
        {w.writer_flavour_8 != 0, 11},
    };
    for (const auto& row : rows) {
        if (row.condition) return row.kind;
    }
    return is_d10_profile(inst, file, edit_unit_byte_count) ? 6 : 10;
}

uint32_t stream_kind_of(uint32_t stream_type) {
    for (const auto& row : stream_kinds) {
        if (row.stream_type == stream_type) return row.kind;
    }
    return 0;
}

// Takes a snapshot, so the format and parameter blocks must be final first; setup_video, for one,
// may still change the frame rate code. Any stream not flagged as video takes the sound branch,
// and the other branch's fields are left untouched.
void fill_stream_info(stream_record& stream) {
    mxfdmux_stream_info& info = stream.info;
    info.stream_kind = stream_kind_of(stream.format.stream_type);
    info.stream_number = stream.format.number;
    if (stream.is_video) {
        info.width = stream.video_block.width;
        info.height = stream.video_block.height;
        info.frame_rate_code = stream.format.frame_rate_code;
        info.frame_layout = stream.format.frame_layout;
        info.picture_coding = stream.format.picture_coding;
        info.field_dominance = stream.format.field_dominance;
    } else {
        info.bits_per_sample = stream.audio_block.bits_per_sample;
        info.samples_per_second = stream.audio_block.samples_per_second;
        info.channels = stream.audio_block.channels;
        info.audio_frame_rate_code = stream.format.frame_rate_code;
    }
}

// Returns -1 when there are no streams.
int64_t smallest_duration(const instance& inst) {
    int64_t smallest = -1;
    for (const stream_record* s : inst.streams) {
        if (smallest == -1 || s->format.duration < smallest) smallest = s->format.duration;
    }
    return smallest;
}

bool any_stream_scanning(const instance& inst) {
    return std::any_of(inst.streams.begin(), inst.streams.end(),
                       [](const stream_record* s) { return s->marked_for_scanning != 0; });
}

result complete_file_info(instance& inst, file_structure& main_file) {
    mxfdmux_file_info& fi = inst.file_info;
    fi = mxfdmux_file_info{};
    fi.file_size = uint64_t(inst.file_size);
    fi.scanning = any_stream_scanning(inst) ? 1 : 0;
    fi.duration = -1;
    fi.stream_count = uint32_t(inst.streams.size());
    fi.truncated = main_file.truncated;
    fi.dm_track_count = uint32_t(inst.dm_tracks.size());

    const preface_fields& preface = main_file.metadata->structural.preface;
    uint8_t schemes = uint8_t(preface.dm_schemes.count);
    if (schemes != 0 && preface.dm_schemes.list) {
        std::size_t bytes = std::size_t(schemes) * 16;
        inst.file_info_dm_schemes = make_array<uint8_t>(inst, bytes);
        if (!inst.file_info_dm_schemes) {
            report_error(inst, "demux_mxf - Unable to allocate %zu bytes for file info DM schemes", bytes);
            return result::failure;
        }
        std::size_t n = std::min<std::size_t>(schemes, preface.dm_schemes.list->items.size());
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(&inst.file_info_dm_schemes[i * 16], preface.dm_schemes.list->items[i].bytes, 16);
        }
        fi.dm_scheme_count = schemes;
        fi.dm_schemes = inst.file_info_dm_schemes.get();
    }

    // The framework sets of the whole clip, file by file, as the DM tracks are.
    std::size_t framework_count = 0;
    for (const file_structure* file : inst.files) {
        const auto* frameworks = file && file->metadata ? file->metadata->dm.frameworks.get() : nullptr;
        if (frameworks) framework_count += frameworks->items.size();
    }
    if (framework_count != 0) {
        std::size_t bytes = framework_count * 16;
        inst.file_info_dm_frameworks = make_array<uint8_t>(inst, bytes);
        if (!inst.file_info_dm_frameworks) {
            report_error(inst, "demux_mxf - Unable to allocate %zu bytes for file info DM framework sets", bytes);
            return result::failure;
        }
        std::size_t i = 0;
        for (const file_structure* file : inst.files) {
            const auto* frameworks = file && file->metadata ? file->metadata->dm.frameworks.get() : nullptr;
            if (!frameworks) continue;
            for (const auto& framework : frameworks->items) {
                std::memcpy(&inst.file_info_dm_frameworks[i++ * 16], framework->instance_uid.bytes, 16);
            }
        }
        fi.dm_framework_count = uint32_t(framework_count);
        fi.dm_frameworks = inst.file_info_dm_frameworks.get();
    }

    if (!inst.streams.empty()) {
        fi.duration = smallest_duration(inst);
        fi.file_kind = file_kind_code(inst, main_file, main_file.first_body_edit_unit_byte_count);
    }

    const structural_store& store = main_file.metadata->structural;
    const timecode_component_record* tc = store.first_timecode_component;
    if (!tc && store.timecode_components && !store.timecode_components->items.empty()) {
        tc = store.timecode_components->items.front().get();
    }
    if (tc) {
        // A tape's timecode counts from where the clip begins on the tape.
        inst.start_timecode = uint64_t(add_saturated(tc->start_timecode, tape_start_offset(store, *tc)));
        inst.timecode_rate = tc->rounded_timecode_base;
        inst.timecode_drop_frame = tc->drop_frame;
    }

    fi.operational_pattern = inst.operational_pattern;
    bool single_body_pattern = inst.operational_pattern == op_atom || inst.operational_pattern == op_1a ||
                               inst.operational_pattern == op_private;
    fi.edit_unit_byte_count = single_body_pattern ? main_file.first_body_edit_unit_byte_count : 0;
    return result::ok;
}

result timecode_from_count(const instance& inst, vx_time_code_t& tc, uint8_t frame_rate_code, uint32_t offset) {
    uint32_t rate = inst.timecode_rate;
    // A zero base would be a divisor below. The caller's timecode is left unchanged on this path.
    if (rate == 0) return result::failure;
    uint32_t n = uint32_t(inst.start_timecode) + offset;
    tc = vx_time_code_t{};
    // Stored before any doubling below, so callers see the timecode's own base, such as 30, even
    // when units are counted as fields.
    tc.frame_rate = rate;
    bool fields = false;

    if (inst.timecode_drop_frame) {
        // SMPTE 12M drop frame: D frame numbers dropped at every minute but
        // the tenth, M frames per minute at the nominal rate.
        uint32_t d = 2, m = 1800;
        if (frame_rate_code == 7) {
            // 59.94 units a second drop 4 of 3600 a minute, also when a
            // timecode of another base counts them as fields of its frames.
            d = 4;
            m = 3600;
            fields = rate != 60;
        }
        if (fields) {
            tc.field = n & 1;
            rate *= 2;
        }
        // Ten minutes hold nine drops: 10 * 1800 - 9 * 2 = 17982 units, or 35964 when counting
        // 59.94 units.
        uint32_t block = 10 * m - 9 * d;
        uint32_t minutes = (n / block) * 10;
        uint32_t rest = n % block;
        // The first minute of each block drops nothing and keeps all m units; later ones hold m -
        // d. Adding d back skips the dropped numbers: unit 1800 at base 30 leaves r = 0, so rest =
        // 2 and the result is 00:01:00;02.
        if (rest > m - 1) {
            minutes += 1;
            uint32_t r = rest - m;
            while (r > m - d - 1) {
                r -= m - d;
                minutes += 1;
            }
            rest = r + d;
        }
        tc.drop_frame = 1;
        tc.seconds = rest / rate;
        tc.frames = rest % rate;
        // The drop counts are even, so the parity taken from n still matches. At base 30 with rate
        // code 7, unit 3601 gives rest 5, hence frame 2, field 1.
        if (fields) tc.frames /= 2;
        tc.minutes = minutes % 60;
        tc.hours = (minutes / 60) % 24;
        return result::ok;
    }

    // Codes 6, 7 and 8 are 50, 59.94 and 60 units a second; a timecode of a lower base sees them
    // as fields. At base 25 with code 6, unit 51 becomes second 1, frame 0, field 1.
    fields = (frame_rate_code == 6 && rate != 50) || ((frame_rate_code == 7 || frame_rate_code == 8) && rate != 60);
    if (fields) {
        tc.field = n & 1;
        rate *= 2;
    }
    tc.drop_frame = 0;
    tc.frames = n % rate;
    if (fields) tc.frames /= 2;
    uint32_t s = (n - n % rate) / rate;
    tc.seconds = s % 60;
    tc.minutes = (s / 60) % 60;
    tc.hours = (s / 3600) % 24;
    return result::ok;
}

}  // namespace mxf
