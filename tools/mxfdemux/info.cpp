// mxfdemux info: the file's information and every stream, as text or JSON.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "dm.h"
#include "host.h"
#include "info_files.h"

namespace mxfdemux {
namespace {

const char* operational_pattern_name(uint8_t code) {
    static const char* const names[] = {"unknown", "OP-Atom", "OP1a", "OP1b", "OP1c", "OP2a",
                                        "OP2b",    "OP2c",    "OP3a", "OP3b", "OP3c", "private"};
    return code < sizeof names / sizeof names[0] ? names[code] : "unknown";
}

struct stream_data {
    mxfdmux_stream_info info;
    mxfdmux_stream_format_tt format;
    const mxfdmux_video_params* video;
};

class json_writer {
public:
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array(const char* key) {
        name(key);
        std::printf("[");
        first_ = true;
    }
    void end_array() {
        std::printf("]");
        first_ = false;
    }
    void number(const char* key, long long v) {
        name(key);
        std::printf("%lld", v);
    }
    void unsigned_number(const char* key, unsigned long long v) {
        name(key);
        std::printf("%llu", v);
    }
    void boolean(const char* key, bool v) {
        name(key);
        std::printf("%s", v ? "true" : "false");
    }
    void pair(const char* key, long long a, long long b) {
        name(key);
        std::printf("[%lld, %lld]", a, b);
    }
    void null(const char* key) {
        name(key);
        std::printf("null");
    }
    void key_object(const char* key) {
        name(key);
        std::printf("{");
        first_ = true;
    }

private:
    void name(const char* key) {
        if (!first_) std::printf(", ");
        first_ = false;
        if (key) std::printf("\"%s\": ", key);
    }
    void open(char c) {
        name(nullptr);
        std::printf("%c", c);
        first_ = true;
    }
    void close(char c) {
        std::printf("%c", c);
        first_ = false;
    }
    bool first_ = true;
};

void print_json(mxfdmux_tt demux, const mxfdmux_file_info& fi, const vx_time_code_t* tc,
                const std::vector<stream_data>& streams) {
    json_writer j;
    j.begin_object();
    j.key_object("file");
    j.number("operational_pattern", fi.operational_pattern);
    j.number("stream_count", fi.stream_count);
    j.number("duration", fi.duration);
    j.number("file_kind", fi.file_kind);
    j.unsigned_number("file_size", fi.file_size);
    j.number("edit_unit_byte_count", fi.edit_unit_byte_count);
    j.boolean("truncated", fi.truncated != 0);
    j.boolean("scanning", fi.scanning != 0);
    j.number("dm_track_count", fi.dm_track_count);
    j.number("dm_framework_count", fi.dm_framework_count);
    j.end_object();
    if (tc) {
        j.key_object("start_timecode");
        j.number("hours", tc->hours);
        j.number("minutes", tc->minutes);
        j.number("seconds", tc->seconds);
        j.number("frames", tc->frames);
        j.boolean("drop_frame", tc->drop_frame != 0);
        j.number("field", tc->field);
        j.number("rate", tc->frame_rate);
        j.end_object();
    } else {
        j.null("start_timecode");
    }
    j.begin_array("streams");
    for (const stream_data& s : streams) {
        j.begin_object();
        j.number("number", s.format.number);
        j.number("stream_kind", s.info.stream_kind);
        j.number("stream_type", s.format.stream_type);
        j.number("duration", s.format.duration);
        j.number("frame_rate_code", s.format.frame_rate_code);
        j.number("picture_coding", s.format.picture_coding);
        j.number("width", s.info.width);
        j.number("height", s.info.height);
        if (s.video) {
            j.pair("aspect_ratio", s.video->aspect_ratio_num, s.video->aspect_ratio_den);
        } else {
            j.pair("aspect_ratio", 0, 0);
        }
        j.number("frame_layout", s.format.frame_layout);
        j.number("field_dominance", s.format.field_dominance);
        j.number("bits_per_sample", s.info.bits_per_sample);
        j.number("samples_per_second", s.info.samples_per_second);
        j.number("channels", s.info.channels);
        j.unsigned_number("sample_count", s.format.sample_count);
        j.unsigned_number("origin_offset", s.format.origin_offset);
        j.number("order_key", s.format.order_key);
        j.number("index_entry_count", s.format.index_entry_count);
        j.number("indexed_unit_count", s.format.indexed_unit_count);
        j.number("decoder_config_length", s.format.decoder_config_length);
        j.end_object();
    }
    j.end_array();
    print_files_json(demux);
    print_dm_json(demux);
    j.end_object();
    std::printf("\n");
}

void print_text(const std::string& file, const mxfdmux_file_info& fi, const vx_time_code_t* tc,
                const std::vector<stream_data>& streams) {
    std::printf("file: %s\n", file.c_str());
    std::printf("  operational pattern  %s (%u)\n", operational_pattern_name(fi.operational_pattern),
                fi.operational_pattern);
    std::printf("  file size            %llu bytes%s\n", static_cast<unsigned long long>(fi.file_size),
                fi.truncated ? " (truncated)" : "");
    std::printf("  file kind            %u\n", fi.file_kind);
    std::printf("  duration             %lld edit units\n", static_cast<long long>(fi.duration));
    std::printf("  edit unit bytes      %u\n", fi.edit_unit_byte_count);
    std::printf("  streams              %u\n", fi.stream_count);
    std::printf("  DM tracks/frameworks %u/%u\n", fi.dm_track_count, fi.dm_framework_count);
    if (tc) {
        std::printf("  start timecode       %02u:%02u:%02u%c%02u @ %u%s\n", tc->hours, tc->minutes, tc->seconds,
                    tc->drop_frame ? ';' : ':', tc->frames, tc->frame_rate, tc->field ? " (field 2)" : "");
    } else {
        std::printf("  start timecode       none\n");
    }
    for (const stream_data& s : streams) {
        std::printf("stream %u: type %u, kind %u, %lld edit units, frame rate code %u\n", s.format.number,
                    s.format.stream_type, s.info.stream_kind, static_cast<long long>(s.format.duration),
                    s.format.frame_rate_code);
        if (s.video) {
            std::printf("  picture  %ux%u, aspect %u:%u, layout %u, field dominance %u, coding %u\n", s.info.width,
                        s.info.height, s.video->aspect_ratio_num, s.video->aspect_ratio_den, s.format.frame_layout,
                        s.format.field_dominance, s.format.picture_coding);
        } else if (s.info.channels) {
            std::printf("  sound    %u Hz, %u channels, %u bits, %llu samples\n", s.info.samples_per_second,
                        s.info.channels, s.info.bits_per_sample,
                        static_cast<unsigned long long>(s.format.sample_count));
        }
        std::printf("  index    %u entries, %lld units indexed; origin %llu, order key %u\n",
                    s.format.index_entry_count, static_cast<long long>(s.format.indexed_unit_count),
                    static_cast<unsigned long long>(s.format.origin_offset), s.format.order_key);
    }
}

}  // namespace

int run_info(const command_line& o) {
    int status = 0;
    demux_handle handle = open_file(o.global, o.file, o.global.convert_units, status);
    if (!handle) return status;
    mxfdmux_tt demux = handle.get();
    mxfdmux_file_info fi{};
    if (mxfDemuxGetFileInfo(demux, &fi) != 0) return 1;
    std::vector<stream_data> streams;
    for (uint32_t i = 0; i < fi.stream_count; ++i) {
        stream_data s{};
        if (mxfDemuxGetStreamInfo(demux, &s.info, int32_t(i)) != 0 ||
            mxfDemuxGetStreamFormat(demux, &s.format, int32_t(i)) != 0) {
            return 1;
        }
        if (s.format.picture_descriptor_count != 0) {
            s.video = static_cast<const mxfdmux_video_params*>(s.format.parameters);
        }
        streams.push_back(s);
    }
    vx_time_code_t tc{};
    bool has_tc = mxfDemuxGetStartTimecode(demux, &tc) == 0;
    if (o.json) {
        print_json(demux, fi, has_tc ? &tc : nullptr, streams);
    } else {
        print_text(o.file, fi, has_tc ? &tc : nullptr, streams);
        print_files_text(demux);
        print_dm_text(demux);
    }
    return 0;
}

}  // namespace mxfdemux
