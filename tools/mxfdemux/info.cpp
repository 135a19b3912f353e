// mxfdemux info: the file's information and every stream, as text or JSON.
// Every code the library reports is printed with its name (tools/common/code_names).
#include <cstdio>
#include <string>
#include <vector>

#include "../common/code_names.h"
#include "../common/info_output.h"
#include "../common/readable_text.h"
#include "dm.h"
#include "info_details.h"
#include "info_files.h"
#include "info.h"

namespace mxfdemux {
namespace {

struct stream_data {
    mxfdmux_stream_info info;
    mxfdmux_stream_format_tt format;
    const mxfdmux_video_params* video;
    mxfdmux_stream_details details;
};

// As ffprobe gives it: pictures are video, sound (MPEG audio included) audio, the rest data.
const char* codec_type(const stream_data& s) {
    if (s.video) return "video";
    if (s.info.channels != 0 || s.info.samples_per_second != 0) return "audio";
    return "data";
}

// For separate fields and a single field the library reports the stored
// height of one field (SMPTE ST 377-1, FrameLayout); a frame has two.
bool height_is_one_field(uint8_t frame_layout) { return frame_layout == 1 || frame_layout == 2; }

// 64-bit: twice a height read from the file does not wrap.
uint64_t frame_height(const stream_data& s) {
    if (!s.video) return s.info.height;
    // A stored height of 288 with layout 1 or 2 gives 576; with any other layout the stored height
    // is already that of the frame.
    return height_is_one_field(s.format.frame_layout) ? uint64_t(s.info.height) * 2 : s.info.height;
}

// A code and its name under the key and the key with "_name"; the name is
// null for a code that does not apply (the picture codes of a sound stream).
void code_json(json_writer& j, const char* key, uint32_t code, const code_table& names, bool applies = true) {
    // The number is written even when the code does not apply; only the name turns to null. Both
    // keys are thus present for every stream, and a reader need not test for them.
    j.number(key, code);
    const std::string name_key = std::string(key) + "_name";
    if (applies) {
        j.string(name_key.c_str(), name_of(names, code));
    } else {
        j.null(name_key.c_str());
    }
}

// "OP1a (2)"
std::string named(const code_table& names, uint32_t code) {
    return std::string(name_of(names, code)) + " (" + std::to_string(code) + ")";
}

// `tc` is null when the file gives no start timecode. `file` and `frame_rate_code` serve the text
// form only: the JSON form has the bare duration and no file name.
void print_file(info_output& out, const std::string& file, const mxfdmux_file_info& fi, const vx_time_code_t* tc,
                uint32_t frame_rate_code) {
    if (out.json) {
        json_writer& j = out.j;
        j.begin_object("file");
        code_json(j, "operational_pattern", fi.operational_pattern, operational_pattern_names);
        j.number("stream_count", fi.stream_count);
        j.number("duration", fi.duration);
        code_json(j, "file_kind", fi.file_kind, file_kind_names);
        j.unsigned_number("file_size", fi.file_size);
        j.number("edit_unit_byte_count", fi.edit_unit_byte_count);
        j.boolean("truncated", fi.truncated != 0);
        j.boolean("scanning", fi.scanning != 0);
        j.number("dm_track_count", fi.dm_track_count);
        j.number("dm_framework_count", fi.dm_framework_count);
        j.end_object();
        if (tc) {
            j.begin_object("start_timecode");
            j.number("hours", tc->hours);
            j.number("minutes", tc->minutes);
            j.number("seconds", tc->seconds);
            j.number("frames", tc->frames);
            j.boolean("drop_frame", tc->drop_frame != 0);
            j.number("field", tc->field);
            j.number("rate", tc->frame_rate);
            j.end_object();
        } else {
            // Written as null rather than left out, so the key exists in either case.
            j.null("start_timecode");
        }
        return;
    }
    std::printf("file: %s\n", file.c_str());
    std::printf("  operational pattern  %s\n", named(operational_pattern_names, fi.operational_pattern).c_str());
    std::printf("  file size            %llu bytes%s\n", static_cast<unsigned long long>(fi.file_size),
                fi.truncated ? " (truncated)" : "");
    std::printf("  file kind            %s\n", named(file_kind_names, fi.file_kind).c_str());
    std::printf("  duration             %s\n", duration_text(fi.duration, frame_rate_code, out.drop_frame).c_str());
    std::printf("  edit unit bytes      %u\n", fi.edit_unit_byte_count);
    std::printf("  streams              %u\n", fi.stream_count);
    std::printf("  DM tracks/frameworks %u/%u\n", fi.dm_track_count, fi.dm_framework_count);
    if (tc) {
        // The separator before the frames is a semicolon for drop-frame, as in "01:00:00;02 @ 30
        // drop-frame", and a colon otherwise, as in "10:00:00:12 @ 25". A nonzero field adds "
        // (field 2)".
        std::printf("  start timecode       %02u:%02u:%02u%c%02u @ %u%s%s\n", tc->hours, tc->minutes, tc->seconds,
                    tc->drop_frame ? ';' : ':', tc->frames, tc->frame_rate, tc->drop_frame ? " drop-frame" : "",
                    tc->field ? " (field 2)" : "");
    } else {
        std::printf("  start timecode       none\n");
    }
}

// Streams of essence outside the library's tables, or timed at an edit rate
// no frame rate code names: their labels and edit rate tell what they are.
bool beyond_tables(const stream_data& s) {
    const uint32_t t = s.format.stream_type;
    return (t >= 100 && t <= 102) || (t >= 250 && t <= 252) || (t >= 302 && t <= 304) ||
           s.format.frame_rate_code == 255 || s.info.encrypted;
}

std::string label_text(const uint8_t* label) {
    if (!label) return "none";
    std::string text;
    char byte[4];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", label[i]);
        text += byte;
    }
    return text;
}

void print_stream_json(info_output& out, const stream_data& s) {
    json_writer& j = out.j;
    j.begin_object();
    j.number("number", s.format.number);
    j.string("codec_type", codec_type(s));
    code_json(j, "stream_kind", s.info.stream_kind, stream_kind_names);
    code_json(j, "stream_type", s.format.stream_type, stream_type_names);
    j.number("duration", s.format.duration);
    code_json(j, "frame_rate_code", s.format.frame_rate_code, frame_rate_names);
    code_json(j, "picture_coding", s.format.picture_coding, picture_coding_names, s.video != nullptr);
    j.number("width", s.info.width);
    j.number("height", s.info.height);
    j.unsigned_number("frame_height", frame_height(s));
    if (s.video) {
        j.pair("aspect_ratio", s.video->aspect_ratio_num, s.video->aspect_ratio_den);
    } else {
        j.pair("aspect_ratio", 0, 0);
    }
    code_json(j, "frame_layout", s.format.frame_layout, frame_layout_names, s.video != nullptr);
    code_json(j, "field_dominance", s.format.field_dominance, field_dominance_names, s.video != nullptr);
    j.number("bits_per_sample", s.info.bits_per_sample);
    j.number("samples_per_second", s.info.samples_per_second);
    j.number("channels", s.info.channels);
    j.unsigned_number("sample_count", s.format.sample_count);
    j.unsigned_number("origin_offset", s.format.origin_offset);
    j.number("order_key", s.format.order_key);
    j.number("index_entry_count", s.format.index_entry_count);
    j.number("indexed_unit_count", s.format.indexed_unit_count);
    j.number("decoder_config_length", s.format.decoder_config_length);
    if (beyond_tables(s)) {
        j.pair("edit_rate", s.format.edit_rate_numerator, s.format.edit_rate_denominator);
        j.string("essence_container", label_text(s.format.essence_container_label));
        j.string("essence_coding", label_text(s.format.essence_coding_label));
        j.number("encrypted", s.info.encrypted);
    }
    print_stream_details(s.details, s.video != nullptr, out);
    j.end_object();
}

// "720x576 (2 fields of 720x288)" for separate fields, "720x576 (1 field of
// 720x288)" for a single field, else "1920x1080".
std::string picture_size(const stream_data& s) {
    // The caller asks for this only when `video` is set, so frame_height applies the doubling for
    // layouts 1 and 2. The height in the parentheses is the stored one, before doubling.
    std::string size = std::to_string(s.info.width) + "x" + std::to_string(frame_height(s));
    if (height_is_one_field(s.format.frame_layout)) {
        size += s.format.frame_layout == 1 ? " (2 fields of " : " (1 field of ";
        size += std::to_string(s.info.width) + "x" + std::to_string(s.info.height) + ")";
    }
    return size;
}

void print_stream_text(info_output& out, const stream_data& s) {
    std::string type = name_of(stream_type_names, s.format.stream_type);
    if (s.video && s.video->dv_bit_rate != 0) type += " " + std::to_string(s.video->dv_bit_rate) + " Mb/s";
    std::printf("stream %u: %s (stream type %u, stream kind %u: %s)\n", s.format.number, type.c_str(),
                s.format.stream_type, s.info.stream_kind, name_of(stream_kind_names, s.info.stream_kind));
    std::printf("  timing   %s (frame rate code %u), %s\n",
                frame_rate_text(s.format.frame_rate_code, out.drop_frame).c_str(), s.format.frame_rate_code,
                duration_text(s.format.duration, s.format.frame_rate_code, out.drop_frame).c_str());
    if (s.video) {
        std::printf("  picture  %s, aspect %u:%u, layout: %s, field dominance: %s\n", picture_size(s).c_str(),
                    s.video->aspect_ratio_num, s.video->aspect_ratio_den,
                    named(frame_layout_names, s.format.frame_layout).c_str(),
                    named(field_dominance_names, s.format.field_dominance).c_str());
        std::printf("  coding   %s\n", named(picture_coding_names, s.format.picture_coding).c_str());
    } else if (s.info.channels) {
        std::printf("  sound    %s, %llu samples\n",
                    sound_text(s.info.samples_per_second, s.info.bits_per_sample, s.info.channels).c_str(),
                    static_cast<unsigned long long>(s.format.sample_count));
    }
    if (beyond_tables(s)) {
        std::printf("  essence  edit rate %u/%u%s\n", s.format.edit_rate_numerator, s.format.edit_rate_denominator,
                    s.info.encrypted ? ", encrypted" : "");
        std::printf("  labels   container %s\n", label_text(s.format.essence_container_label).c_str());
        std::printf("           coding    %s\n", label_text(s.format.essence_coding_label).c_str());
    }
    std::printf("  index    %u entries, %lld units indexed; origin %llu, order key %u\n", s.format.index_entry_count,
                static_cast<long long>(s.format.indexed_unit_count),
                static_cast<unsigned long long>(s.format.origin_offset), s.format.order_key);
    print_stream_details(s.details, s.video != nullptr, out);
}

void print_streams(info_output& out, const std::vector<stream_data>& streams) {
    if (out.json) out.j.begin_array("streams");
    for (const stream_data& s : streams) {
        if (out.json) {
            print_stream_json(out, s);
        } else {
            print_stream_text(out, s);
        }
    }
    if (out.json) out.j.end_array();
}

}  // namespace

bool print_info(mxfdmux_tt demux, const std::string& file, info_output& out) {
    mxfdmux_file_info fi{};
    if (mxfDemuxGetFileInfo(demux, &fi) != 0) return false;
    std::vector<stream_data> streams;
    for (uint32_t i = 0; i < fi.stream_count; ++i) {
        stream_data s{};
        if (mxfDemuxGetStreamInfo(demux, &s.info, int32_t(i)) != 0 ||
            mxfDemuxGetStreamFormat(demux, &s.format, int32_t(i)) != 0 ||
            mxfDemuxGetStreamDetails(demux, &s.details, int32_t(i)) != 0) {
            return false;
        }
        if (s.format.picture_descriptor_count != 0) {
            s.video = static_cast<const mxfdmux_video_params*>(s.format.parameters);
        }
        streams.push_back(s);
    }
    vx_time_code_t tc{};
    const bool has_tc = mxfDemuxGetStartTimecode(demux, &tc) == 0;

    out.drop_frame = has_tc && tc.drop_frame != 0;
    if (out.json) out.j.begin_object();
    // The file's duration is the smallest of its streams'; like the start
    // timecode it is read at the rate of stream 0.
    print_file(out, file, fi, has_tc ? &tc : nullptr, streams.empty() ? 0 : streams.front().format.frame_rate_code);
    print_identification(demux, out);
    print_streams(out, streams);

    // Sections after the streams: one call each, (demux, out), printing text
    // or JSON members through `out` (tools/common/info_output.h).
    print_files(demux, out);
    print_dm(demux, out);

    if (out.json) out.j.end_object();
    return true;
}

bool info_json(mxfdmux_tt demux, std::string& document) {
    info_output out;
    out.json = true;
    if (!print_info(demux, std::string(), out)) return false;
    document = out.j.text();
    return true;
}

}  // namespace mxfdemux
