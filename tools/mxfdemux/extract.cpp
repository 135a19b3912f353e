// mxfdemux extract: writes every selected stream to a file of its own, the
// elementary streams exactly as delivered and sound as RIFF WAVE.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../common/code_names.h"
#include "commands.h"
#include "host.h"
#include "units.h"
#include "wav.h"

namespace mxfdemux {
namespace {

// One selected stream, filled by prepare(), fed by extract_group() and completed by finish(). The
// bufstream's callbacks hold its address, so it must stay in place while streams are pushed.
struct output_stream {
    int32_t number = 0;
    uint32_t stream_type = 0;
    // Whether the stream needs an instance opened with convert_units; run_extract() groups the
    // streams by it.
    bool converted = false;
    bool wav = false;
    wav_format format;
    std::string path;
    std::FILE* file = nullptr;
    bool write_failed = false;
    std::unique_ptr<tool_bufstream> bufstream;
    std::unique_ptr<unit_assembler> units;

    // Closes the file when the run ends early. After finish() the pointer is null and nothing is
    // left to do.
    ~output_stream() {
        if (file) std::fclose(file);
    }
};

const char* extension_for(uint32_t stream_type, uint32_t picture_coding) {
    // HEVC codings (0x700 to 0x707) have the private stream type 13.
    if (stream_type == 13 || (picture_coding >= 0x700 && picture_coding <= 0x707)) return "h265";
    switch (stream_type) {
    case 3:
        return "m2v";
    case 10:
        return "h264";
    case 20:
        return "dv";
    case 25:
        return "j2c";
    case 30:
        return "dnxhd";
    case 131:
        return "mp2";
    case 14:
        return "prores";
    case 100:
        return picture_coding == 0x901 ? "v210" : picture_coding == 0x902 ? "rgb" : "yuv";
    case 250:
        return "iab";
    case 302:
        return "ttml";
    case 101:
    case 102:
    case 251:
    case 252:
    case 303:
    case 304:
        return "bin";
    default:
        return is_wav_stream_type(stream_type) ? "wav" : "raw";
    }
}

bool make_folder(const std::string& folder) {
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) {
        if (std::filesystem::is_directory(folder, ec)) return true;
        std::fprintf(stderr, "error: %s is not a folder\n", folder.c_str());
        return false;
    }
    // Makes one level, so the parent must already exist. The error_code form reports failure
    // through ec, which supplies the message, instead of throwing.
    if (!std::filesystem::create_directory(folder, ec)) {
        std::fprintf(stderr, "error: cannot make the folder %s: %s\n", folder.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

// The first failure prints its message and sets write_failed; later calls return false silently,
// so a full disk does not repeat the message for each piece. A count of 0 succeeds without a
// write.
bool write_bytes(output_stream& s, const void* bytes, std::size_t count) {
    if (s.write_failed) return false;
    if (count != 0 && std::fwrite(bytes, 1, count, s.file) != count) {
        std::fprintf(stderr, "error: writing %s: %s\n", s.path.c_str(), std::strerror(errno));
        s.write_failed = true;
        return false;
    }
    return true;
}

// The file's start timecode in samples at `sample_rate`, for the bext
// chunk's TimeReference; 0 without a timecode. The timecode counts frames at
// the rate of stream 0, as the library reads it.
uint64_t start_in_samples(mxfdmux_tt demux, uint32_t sample_rate) {
    vx_time_code_t tc{};
    if (mxfDemuxGetStartTimecode(demux, &tc) != 0) return 0;
    mxfdmux_stream_format_tt first{};
    frame_rate rate{};
    if (mxfDemuxGetStreamFormat(demux, &first, 0) != 0 || !frame_rate_of(first.frame_rate_code, rate)) {
        rate = frame_rate{tc.frame_rate, 1, tc.frame_rate};
    }
    const uint32_t base = tc.frame_rate ? tc.frame_rate : rate.timecode_base;
    uint64_t samples = 0;
    if (!timecode_in_samples(tc.hours, tc.minutes, tc.seconds, tc.frames, tc.drop_frame != 0, base, rate.numerator,
                             rate.denominator, sample_rate, samples)) {
        return 0;
    }
    return samples;
}

// Describes a stream's output and the file it goes to.
bool prepare(mxfdmux_tt demux, const command_line& line, int32_t number, output_stream& s) {
    mxfdmux_stream_format_tt format{};
    mxfdmux_stream_info info{};
    if (mxfDemuxGetStreamFormat(demux, &format, number) != 0 || mxfDemuxGetStreamInfo(demux, &info, number) != 0) {
        return false;
    }
    s.number = number;
    s.stream_type = format.stream_type;
    s.converted = line.global.convert_units || extract_needs_conversion(format.stream_type);
    s.wav = is_wav_stream_type(format.stream_type);
    if (s.wav) {
        std::string error;
        if (!wav_format_for(format.stream_type, info.bits_per_sample, info.channels, info.samples_per_second,
                            s.converted, s.format, error)) {
            std::fprintf(stderr, "error: stream %" PRId32 ": %s\n", number, error.c_str());
            return false;
        }
        s.format.bext = true;
        s.format.time_reference = start_in_samples(demux, s.format.sample_rate);
    }
    // The folder and the name joined with the platform's separator.
    const std::string name =
        "stream" + std::to_string(number) + "." + extension_for(format.stream_type, format.picture_coding);
    s.path = (std::filesystem::path(line.output_dir) / name).string();
    return true;
}

// Opens the stream's file (a WAVE header of unknown size first; finish()
// writes the real sizes).
bool create(output_stream& s) {
    s.file = std::fopen(s.path.c_str(), "wb");
    if (!s.file) {
        std::fprintf(stderr, "error: cannot write %s: %s\n", s.path.c_str(), std::strerror(errno));
        return false;
    }
    if (s.wav) {
        const std::vector<uint8_t> header = wav_header(s.format, 0);
        if (!write_bytes(s, header.data(), header.size())) return false;
    }
    return true;
}

// Pads the sound data to a whole word and writes the WAVE header again with its sizes.
bool finish(output_stream& s) {
    if (s.wav) {
        const uint64_t data_size = s.units->total_bytes();
        // The pad byte has to be appended before the seek to the start. It is not part of
        // data_size: 5 bytes of sound put 6 in the file, and the header is still built for 5.
        if (data_size & 1) {
            const uint8_t pad = 0;
            if (!write_bytes(s, &pad, 1)) return false;
        }
        // The limit is 4294967215 bytes. Going over it is a warning: the sound stays in the file
        // and the stream still counts as finished.
        if (data_size > 0xFFFFFFFFull - 80) {
            std::fprintf(stderr,
                         "warning: %s: %" PRIu64
                         " bytes of sound do not fit RIFF's 32-bit sizes; they are given "
                         "as 0xFFFFFFFF\n",
                         s.path.c_str(), data_size);
        }
        const std::vector<uint8_t> header = wav_header(s.format, data_size);
        if (std::fseek(s.file, 0, SEEK_SET) != 0 || !write_bytes(s, header.data(), header.size())) {
            std::fprintf(stderr, "error: cannot write the header of %s\n", s.path.c_str());
            return false;
        }
    }
    const int closed = std::fclose(s.file);
    // Cleared even when closing failed, because the stream may not be used after fclose() and the
    // destructor would close it again.
    s.file = nullptr;
    if (closed != 0) {
        std::fprintf(stderr, "error: writing %s: %s\n", s.path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

class progress_bar {
public:
    progress_bar(uint64_t file_size, std::string text) : file_size_(file_size), text_(std::move(text)) {}
    void reached(uint64_t position) {
        if (file_size_ == 0) return;
        const int percent = position >= file_size_ ? 100 : int(position * 100 / file_size_);
        if (percent == percent_) return;
        percent_ = percent;
        show_progress(percent, text_);
    }

private:
    uint64_t file_size_;
    std::string text_;
    int percent_ = -1;
};

// Pushes the streams of one instance (all with the same convert_units) to the end.
// `handle` is an instance already open with these settings, or null.
int extract_group(const command_line& line, bool convert, demux_handle handle, std::vector<output_stream*> group,
                  uint64_t file_size) {
    int status = 0;
    if (!handle) handle = open_file(line.global, line.file, convert, status);
    if (!handle) return status;
    mxfdmux_tt demux = handle.get();
    const mxfdmux_parser_settings parser_settings = make_parser_settings(line.global);
    const uint32_t parser = mxfDemuxNewParser(demux, &parser_settings);
    if (parser == 0) return 1;
    std::string names;
    for (output_stream* s : group) names += (names.empty() ? "stream " : ",") + std::to_string(s->number);
    progress_bar bar(file_size, "extracting " + names);
    for (output_stream* s : group) {
        s->bufstream = std::make_unique<tool_bufstream>(1024 * 1024);
        s->units = std::make_unique<unit_assembler>(s->number, 0, false, nullptr);
        s->bufstream->on_bytes = [s](const uint8_t* bytes, uint32_t count) {
            s->units->bytes(bytes, count);
            return write_bytes(*s, bytes, count);
        };
        s->bufstream->on_info = [s, &bar](uint32_t id, const uint8_t* record, uint32_t size) {
            if (id != unit_info_id) return;
            s->units->piece(record, size);
            if (size >= unit_info_size) bar.reached(uint64_t(read_i64(record + 24)) + read_u32(record + 8));
        };
        mxfdmux_stream_settings settings{s->number, s->bufstream->get()};
        if (mxfDemuxAddStream(demux, parser, &settings) != 0) {
            std::fprintf(stderr, "error: stream %" PRId32 " cannot be attached\n", s->number);
            return 1;
        }
    }
    for (;;) {
        const int32_t result = mxfDemuxPush(demux, parser);
        if (result == 0) break;
        if (result < 0) {
            end_progress();
            std::fprintf(stderr, "error: mxfDemuxPush failed\n");
            return 1;
        }
    }
    bar.reached(file_size);
    end_progress();
    // The instance goes before the bufstreams it points to.
    handle.reset();
    for (output_stream* s : group) {
        s->units->finish();
        s->bufstream.reset();
    }
    return 0;
}

}  // namespace

int run_extract(const command_line& line) {
    std::vector<std::unique_ptr<output_stream>> outputs;
    int status = 0;
    // Opened with the options' settings: it describes the streams, then
    // serves the streams that need no other settings.
    demux_handle handle = open_file(line.global, line.file, line.global.convert_units, status);
    if (!handle) return status;
    mxfdmux_file_info fi{};
    if (mxfDemuxGetFileInfo(handle.get(), &fi) != 0) return 1;
    const uint64_t file_size = fi.file_size;
    std::vector<int32_t> numbers;
    if (!select_streams(line.streams, fi.stream_count, numbers)) return 1;
    if (!make_folder(line.output_dir)) return 1;
    for (int32_t number : numbers) {
        outputs.push_back(std::make_unique<output_stream>());
        if (!prepare(handle.get(), line, number, *outputs.back())) return 1;
    }
    // Nothing is written over unless asked, and nothing is written at all
    // when a file would be.
    if (!line.force) {
        bool exist = false;
        for (auto& s : outputs) {
            std::error_code ec;
            if (!std::filesystem::exists(s->path, ec)) continue;
            std::fprintf(stderr, "error: %s exists already\n", s->path.c_str());
            exist = true;
        }
        if (exist) {
            std::fprintf(stderr, "(extract --force overwrites the stream files)\n");
            return 1;
        }
    }
    for (auto& s : outputs) {
        if (!create(*s)) return 1;
    }
    // One instance per convert_units value the streams need: sound that is
    // converted and A-law that stays 8-bit cannot share one.
    for (bool convert : {line.global.convert_units, !line.global.convert_units}) {
        std::vector<output_stream*> group;
        for (auto& s : outputs) {
            if (s->converted == convert) group.push_back(s.get());
        }
        if (group.empty()) continue;
        demux_handle open = convert == line.global.convert_units ? std::move(handle) : nullptr;
        status = extract_group(line, convert, std::move(open), group, file_size);
        if (status != 0) return status;
    }
    for (auto& s : outputs) {
        if (!finish(*s)) return 1;
        std::printf("stream %" PRId32 ": %" PRIu64 " units, %" PRIu64 " bytes -> %s\n", s->number, s->units->units(),
                    s->units->total_bytes(), s->path.c_str());
    }
    return 0;
}

}  // namespace mxfdemux
