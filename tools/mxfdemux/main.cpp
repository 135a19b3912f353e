// mxfdemux: prints what an MXF file holds, through the library's public
// interface only.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vx_demux_mxf.h"

namespace {

constexpr char usage[] =
    "usage: mxfdemux <command> [options] FILE\n"
    "\n"
    "commands:\n"
    "  info FILE          print the file's information and every stream\n"
    "  index FILE         print each stream's index: offset, temporal offset,\n"
    "                     key-frame offset and flags of every edit unit\n"
    "\n"
    "options:\n"
    "  --json             print one JSON object instead of text (info)\n"
    "  --stream N         only stream N (index)\n"
    "  --csv              print the index as CSV with the header line\n"
    "                     stream,entry,offset,temporal_offset,key_frame_offset,flags\n"
    "  --progress         print indexing progress as plain lines on stderr\n"
    "                     (a progress bar is drawn when stderr is a terminal)\n"
    "  --help             print this help\n"
    "\n"
    "Messages of the library go to stderr as 'error: ...', 'warning: ...'\n"
    "and 'info: ...'.\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 the file holds too little data yet\n";

void print_message(const char* prefix, const char* format, va_list args) {
    std::fprintf(stderr, "%s: ", prefix);
    std::vfprintf(stderr, format, args);
    std::size_t n = std::strlen(format);
    if (n == 0 || format[n - 1] != '\n') std::fputc('\n', stderr);
}

void on_error(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_message("error", format, args);
    va_end(args);
}
void on_warning(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_message("warning", format, args);
    va_end(args);
}
void on_info(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_message("info", format, args);
    va_end(args);
}

// Progress of indexing by scanning: a bar on a terminal, plain lines when
// asked for, nothing otherwise.
struct progress_state {
    bool bar = false;
    bool lines = false;
    bool drawn = false;
};
progress_state progress;

void on_progress(void*, int32_t percent, const char* format, ...) {
    if (!progress.bar && !progress.lines) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (progress.lines) {
        std::fprintf(stderr, "progress: %3d%% %s\n", int(percent), text);
        return;
    }
    constexpr int width = 40;
    int filled = percent < 0 ? 0 : percent > 100 ? width : int(percent) * width / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%% %.60s", filled, "========================================", width - filled,
                 "", int(percent), text);
    progress.drawn = true;
    if (percent >= 100 && std::strstr(text, "complete")) {
        std::fputc('\n', stderr);
        progress.drawn = false;
    }
}

void end_progress() {
    if (progress.drawn) std::fputc('\n', stderr);
    progress.drawn = false;
}

struct options {
    std::string command;
    std::string file;
    bool json = false;
    bool csv = false;
    bool show_progress = false;
    bool help = false;
    long stream = -1;
};

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--csv") {
            o.csv = true;
        } else if (a == "--progress") {
            o.show_progress = true;
        } else if (a == "--stream") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "error: --stream needs a number\n");
                return false;
            }
            char* end = nullptr;
            o.stream = std::strtol(argv[++i], &end, 10);
            if (!end || *end || o.stream < 0) {
                std::fprintf(stderr, "error: --stream needs a number\n");
                return false;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "error: unknown option %s\n", a.c_str());
            return false;
        } else if (o.command.empty()) {
            o.command = a;
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            std::fprintf(stderr, "error: unexpected argument %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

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

void print_json(const mxfdmux_file_info& fi, const vx_time_code_t* tc, const std::vector<stream_data>& streams) {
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

// A new instance with the file open, or null with the exit status to use.
mxfdmux_tt open_file(const options& o, int& status) {
    vx_callbacks_t callbacks{};
    callbacks.error_message = on_error;
    callbacks.warning_message = on_warning;
    callbacks.info_message = on_info;
    callbacks.progress_message = on_progress;
    progress.lines = o.show_progress;
    progress.bar = !o.show_progress && isatty(STDERR_FILENO);
    mxfdmux_settings settings{};
    mxfdmux_tt demux = mxfDemuxNew(&callbacks, nullptr, &settings);
    status = 1;
    if (!demux) return nullptr;
    int32_t opened = mxfDemuxOpen(demux, nullptr, o.file.c_str());
    end_progress();
    if (opened != 0) {
        mxfDemuxFree(demux);
        status = opened == 2 ? 2 : 1;
        return nullptr;
    }
    status = 0;
    return demux;
}

uint64_t big_endian_64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

int run_index(const options& o) {
    int status = 0;
    mxfdmux_tt demux = open_file(o, status);
    if (!demux) return status;
    mxfdmux_file_info fi{};
    if (mxfDemuxGetFileInfo(demux, &fi) != 0) {
        mxfDemuxFree(demux);
        return 1;
    }
    if (o.stream >= 0 && o.stream >= long(fi.stream_count)) {
        std::fprintf(stderr, "error: stream %ld does not exist (%u streams)\n", o.stream, fi.stream_count);
        mxfDemuxFree(demux);
        return 1;
    }
    if (o.csv) std::printf("stream,entry,offset,temporal_offset,key_frame_offset,flags\n");
    for (uint32_t i = 0; i < fi.stream_count; ++i) {
        if (o.stream >= 0 && long(i) != o.stream) continue;
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(demux, &format, int32_t(i)) != 0) {
            mxfDemuxFree(demux);
            return 1;
        }
        uint32_t size = format.index_entry_size;
        if (!o.csv) std::printf("stream %u: %u index entries\n", i, format.index_entry_count);
        if (!format.index_entries || size < 11) continue;
        for (uint32_t e = 0; e < format.index_entry_count; ++e) {
            const uint8_t* entry = format.index_entries + std::size_t(e) * size;
            int temporal = int8_t(entry[0]);
            int key_frame = int8_t(entry[1]);
            unsigned flags = entry[2];
            unsigned long long offset = big_endian_64(entry + 3);
            if (o.csv) {
                std::printf("%u,%u,%llu,%d,%d,%u\n", i, e, offset, temporal, key_frame, flags);
            } else {
                std::printf("  %8u  offset %12llu  temporal %4d  key frame %4d  flags 0x%02x\n", e, offset, temporal,
                            key_frame, flags);
            }
        }
    }
    mxfDemuxFree(demux);
    return 0;
}

int run_info(const options& o) {
    int status = 0;
    mxfdmux_tt demux = open_file(o, status);
    if (!demux) return status;
    mxfdmux_file_info fi{};
    if (mxfDemuxGetFileInfo(demux, &fi) != 0) {
        mxfDemuxFree(demux);
        return 1;
    }
    std::vector<stream_data> streams;
    for (uint32_t i = 0; i < fi.stream_count; ++i) {
        stream_data s{};
        if (mxfDemuxGetStreamInfo(demux, &s.info, int32_t(i)) != 0 ||
            mxfDemuxGetStreamFormat(demux, &s.format, int32_t(i)) != 0) {
            mxfDemuxFree(demux);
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
        print_json(fi, has_tc ? &tc : nullptr, streams);
    } else {
        print_text(o.file, fi, has_tc ? &tc : nullptr, streams);
    }
    mxfDemuxFree(demux);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        std::fputs(usage, stderr);
        return 1;
    }
    if (o.help || o.command.empty()) {
        std::fputs(usage, o.help ? stdout : stderr);
        return o.help ? 0 : 1;
    }
    if (o.command == "info" || o.command == "index") {
        if (o.file.empty()) {
            std::fprintf(stderr, "error: %s needs a FILE\n", o.command.c_str());
            return 1;
        }
        return o.command == "info" ? run_info(o) : run_index(o);
    }
    std::fprintf(stderr, "error: unknown command %s\n", o.command.c_str());
    std::fputs(usage, stderr);
    return 1;
}
