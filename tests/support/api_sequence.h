// The sequence of exported calls that the fuzzer runs on every input and the
// fuzz regression tests run on what it found: open a byte buffer served
// through the caller's external I/O, read every information record (each
// byte the records point to included, so that a sanitizer sees every read),
// attach each stream to a parser and detach it again, close and free.
// Public header only, so that the fuzzer needs nothing of the library's
// insides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "vx_demux_mxf.h"

namespace mxf::test::api_sequence {

// The input, served to every reader of the instance; each open gets a
// handle with its own position.
struct memory_file {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    mutable uint64_t bytes_read = 0;  // by every handle, for tests of what a read costs
};

struct memory_handle {
    const memory_file* file;
    uint64_t position;
};

inline int32_t open_handle(void* io_context, void** handle) {
    auto* h = new (std::nothrow) memory_handle{static_cast<const memory_file*>(io_context), 0};
    *handle = h;
    return h ? 0 : 1;
}
inline int32_t memory_open(void* io_context, const char*, void** handle) { return open_handle(io_context, handle); }
inline int32_t memory_open_w(void* io_context, const wchar_t*, void** handle) {
    return open_handle(io_context, handle);
}
inline int32_t memory_seek(void*, void* handle, uint64_t position) {
    auto* h = static_cast<memory_handle*>(handle);
    if (position > h->file->size) return 1;
    h->position = position;
    return 0;
}
inline int32_t memory_read(void*, void* handle, void* buffer, uint32_t count) {
    auto* h = static_cast<memory_handle*>(handle);
    const std::size_t left = h->file->size - std::size_t(h->position);
    const std::size_t n = count < left ? count : left;
    if (n) std::memcpy(buffer, h->file->data + h->position, n);
    h->position += n;
    h->file->bytes_read += n;
    return int32_t(n);
}
inline void memory_close(void*, void** handle) {
    delete static_cast<memory_handle*>(*handle);
    *handle = nullptr;
}

// External I/O over the file's bytes, with its size announced.
inline mxfdmux_external_io memory_io(const memory_file& file) {
    mxfdmux_external_io io{};
    io.open = memory_open;
    io.openW = memory_open_w;
    io.seek = memory_seek;
    io.read = memory_read;
    io.close = memory_close;
    io.file_size = file.size;
    io.io_context = const_cast<memory_file*>(&file);
    return io;
}

// A bufstream in pull mode (no chunk limit) that takes whatever it is given.
inline uint32_t accept_bytes(bufstream_tt*, const uint8_t*, uint32_t count) { return count; }
inline uint32_t no_chunk_limit(bufstream_tt*) { return 0; }
inline uint32_t push_chunk_limit(bufstream_tt*) { return 65536; }

// What the sequence saw, for tests to check beyond "it did not crash".
struct outcome {
    int32_t open_result = -1;
    uint32_t stream_count = 0;
    uint32_t streams_attached = 0;           // each on its own
    uint32_t streams_attached_together = 0;  // all at once to the same parser
    uint64_t checksum = 0;                   // of every byte read through the records
};

inline void sum_bytes(outcome& out, const void* p, std::size_t n) {
    if (!p) return;
    const auto* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) out.checksum = out.checksum * 31 + b[i];
}

// The parameter block's size follows the stream type: video codes are 2 to
// 127, sound codes 201 to 258.
inline std::size_t parameter_block_size(uint32_t stream_type) {
    if (stream_type >= 2 && stream_type <= 127) return sizeof(mxfdmux_video_params);
    return sizeof(mxfdmux_audio_params);
}

inline void read_stream_records(mxfdmux_tt demux, int32_t number, outcome& out) {
    mxfdmux_stream_info info;
    if (mxfDemuxGetStreamInfo(demux, &info, number) == 0) sum_bytes(out, &info, sizeof info);
    mxfdmux_stream_format_tt format;
    if (mxfDemuxGetStreamFormat(demux, &format, number) != 0) return;
    sum_bytes(out, &format, sizeof format);
    sum_bytes(out, format.parameters, parameter_block_size(format.stream_type));
    sum_bytes(out, format.decoder_config, format.decoder_config_length);
    sum_bytes(out, format.index_entries, std::size_t(format.index_entry_count) * format.index_entry_size);
    sum_bytes(out, format.picture_descriptor,
              std::size_t(format.picture_descriptor_count) * sizeof(mxfdmux_picture_descriptor));
}

inline void read_file_records(mxfdmux_tt demux, outcome& out) {
    mxfdmux_file_info file_info;
    if (mxfDemuxGetFileInfo(demux, &file_info) == 0) {
        out.stream_count = file_info.stream_count;
        sum_bytes(out, &file_info, sizeof file_info);
        sum_bytes(out, file_info.dm_schemes, std::size_t(file_info.dm_scheme_count) * 16);
        sum_bytes(out, file_info.dm_frameworks, std::size_t(file_info.dm_framework_count) * 16);
    }
    vx_time_code_t time_code;
    if (mxfDemuxGetStartTimecode(demux, &time_code) == 0) sum_bytes(out, &time_code, sizeof time_code);
    // Static tags of the Preface, a package and an index segment, the first
    // dynamic tag and the last tag there is.
    constexpr uint16_t tags[] = {0x3c0a, 0x3b02, 0x4401, 0x3f0a, 0x8000, 0xffff};
    for (uint16_t tag : tags) {
        uint8_t identifier[16];
        if (mxfDemuxTranslateLocalTag(demux, tag, identifier) == 0) sum_bytes(out, identifier, sizeof identifier);
    }
}

// The descriptive metadata: every DM track with its segments, every
// framework by index and by identifier, and each framework's bytes through
// the DM parser, into a buffer of its length and into one a byte short.
inline void read_dm_records(mxfdmux_tt demux, outcome& out) {
    mxfdmux_file_info file_info;
    if (mxfDemuxGetFileInfo(demux, &file_info) != 0) file_info = mxfdmux_file_info{};
    // One past each count too: the exports must refuse it.
    for (uint32_t t = 0; t <= file_info.dm_track_count; ++t) {
        mxfdmux_dm_track_info_tt track;
        if (mxfDemuxGetDMTrackInfo(demux, &track, t) != 0) continue;
        sum_bytes(out, &track, sizeof track);
        sum_bytes(out, track.segments, std::size_t(track.segment_count) * sizeof(mxfdmux_dm_segment_info_tt));
    }
    const bool parser_open = mxfDemuxOpenDMParser(demux) == 0;
    std::vector<uint8_t> value;
    for (uint32_t f = 0; f <= file_info.dm_framework_count; ++f) {
        mxfdmux_dm_framework_info_tt framework;
        if (mxfDemuxGetDMFrameworkInfo(demux, &framework, nullptr, f) != 0) continue;
        sum_bytes(out, &framework, sizeof framework);
        mxfdmux_dm_framework_info_tt by_id;
        if (mxfDemuxGetDMFrameworkInfo(demux, &by_id, framework.instance_uid, 0) == 0) {
            sum_bytes(out, &by_id, sizeof by_id);
        }
        // A length from the file: only what the input can hold is asked for.
        if (!parser_open || framework.length == 0 || framework.length > (uint64_t(1) << 24)) continue;
        value.assign(std::size_t(framework.length), 0);
        if (mxfDemuxGetDMFrameworkData(demux, framework.instance_uid, value.data(), uint32_t(value.size())) == 0) {
            sum_bytes(out, value.data(), value.size());
        }
        mxfDemuxGetDMFrameworkData(demux, framework.instance_uid, value.data(), uint32_t(value.size() - 1));
    }
    if (parser_open) mxfDemuxCloseDMParser(demux);
    const char* name = nullptr;
    for (uint32_t n = 0; n < 4 && mxfDemuxGetClipFileName(demux, n, &name) == 0 && name; ++n) {
        sum_bytes(out, name, std::strlen(name));
    }
}

inline void attach_and_detach(mxfdmux_tt demux, outcome& out) {
    mxfdmux_parser_settings parser_settings{};
    const uint32_t parser = mxfDemuxNewParser(demux, &parser_settings);
    if (parser == 0) return;
    // One bufstream per stream: attaching one in pull mode points its
    // info_call at the stream's entry.
    std::vector<bufstream_tt> sinks(out.stream_count);
    for (bufstream_tt& sink : sinks) {
        sink.put_bytes = accept_bytes;
        sink.chunk_limit = no_chunk_limit;
    }
    // Each stream on its own, then all of them at once: where the pattern
    // lets each stream's essence lie apart, the second and later streams go
    // to child parsers, which the removals must find and free.
    for (uint32_t n = 0; n < out.stream_count; ++n) {
        mxfdmux_stream_settings stream{int32_t(n), &sinks[n]};
        if (mxfDemuxAddStream(demux, parser, &stream) == 0) {
            ++out.streams_attached;
            mxfDemuxRemoveStream(demux, parser, &stream);
        }
    }
    // A parser serves one pull-mode stream at its own position: the later
    // streams attached together are pushed.
    for (uint32_t n = 1; n < out.stream_count; ++n) sinks[n].chunk_limit = push_chunk_limit;
    for (uint32_t n = 0; n < out.stream_count; ++n) {
        mxfdmux_stream_settings stream{int32_t(n), &sinks[n]};
        if (mxfDemuxAddStream(demux, parser, &stream) == 0) ++out.streams_attached_together;
    }
    for (uint32_t n = 0; n < out.stream_count; ++n) {
        mxfdmux_stream_settings stream{int32_t(n), &sinks[n]};
        mxfDemuxRemoveStream(demux, parser, &stream);
    }
    mxfDemuxFreeParser(demux, parser);
}

// Runs the whole sequence over `size` bytes; `callbacks` may be null. The
// settings are used as given, with the external I/O set to the input.
inline outcome run(const uint8_t* data, std::size_t size, const vx_callbacks_t* callbacks = nullptr,
                   mxfdmux_settings settings = {}) {
    outcome out;
    const memory_file file{data, size};
    mxfdmux_external_io io = memory_io(file);
    settings.external_io = &io;

    mxfdmux_tt demux = mxfDemuxNew(callbacks, nullptr, &settings);
    if (!demux) return out;
    out.open_result = mxfDemuxOpen(demux, nullptr, "input.mxf");
    // After a failed open every call must refuse cleanly, so the calls run
    // whatever the open gave.
    read_file_records(demux, out);
    read_dm_records(demux, out);
    for (uint32_t n = 0; n < out.stream_count; ++n) read_stream_records(demux, int32_t(n), out);
    attach_and_detach(demux, out);
    mxfDemuxClose(demux);
    mxfDemuxFree(demux);
    return out;
}

// The settings of a file that may still be growing, whose scanning stops
// early: the open takes other ways through partitions and indexes.
inline mxfdmux_settings growing_file_settings() {
    mxfdmux_settings settings{};
    settings.growing_files = 1;
    settings.scan_limit = 2;
    return settings;
}

}  // namespace mxf::test::api_sequence
