/* vx_demux_mxf: MXF (SMPTE ST 377-1) demultiplexer, C interface.
 *
 * Every record in this header is byte-packed (each field directly after the
 * one before) and uses the machine's byte order. Pointers inside records
 * point to memory owned by the library, valid until mxfDemuxClose. */
#ifndef VX_DEMUX_MXF_H
#define VX_DEMUX_MXF_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#define MXFDMUX_API __declspec(dllexport)
#elif defined(__GNUC__)
#define MXFDMUX_API __attribute__((visibility("default")))
#else
#define MXFDMUX_API
#endif

#ifdef __cplusplus
#define MXFDMUX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define MXFDMUX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define MXFDMUX_STATIC_ASSERT_JOIN2(a, b) a##b
#define MXFDMUX_STATIC_ASSERT_JOIN(a, b) MXFDMUX_STATIC_ASSERT_JOIN2(a, b)
#define MXFDMUX_STATIC_ASSERT(cond, msg) \
    typedef char MXFDMUX_STATIC_ASSERT_JOIN(mxfdmux_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

#pragma pack(push, 1)

/* ---- Instance, callbacks and settings ---------------------------------- */

typedef struct mxfdmux_instance* mxfdmux_tt;

typedef void* (*vx_malloc_fn)(void* context, size_t size);
typedef void (*vx_free_fn)(void* context, void* block);
typedef void* (*vx_realloc_fn)(void* context, void* block, size_t size);
typedef void (*vx_message_fn)(void* context, const char* format, ...);
typedef void (*vx_progress_fn)(void* context, int32_t percent, const char* format, ...);

/* The SDK's shared callback record: 28 pointer-sized fields. */
typedef struct vx_callbacks_s {
    void* context;
    vx_malloc_fn malloc;
    vx_free_fn free;
    vx_realloc_fn realloc;
    void* reserved_5;
    void* reserved_6;
    vx_message_fn error_message;
    vx_progress_fn progress_message;
    vx_message_fn warning_message;
    vx_message_fn info_message;
    vx_message_fn spare_message;
    void* reserved_12_28[17];
} vx_callbacks_t;

typedef int32_t (*pfn_vx_external_open)(void* io_context, const char* file_name, void** handle);
typedef int32_t (*pfn_vx_external_openW)(void* io_context, const wchar_t* file_name, void** handle);
typedef int32_t (*pfn_vx_external_seek)(void* io_context, void* handle, uint64_t position);
typedef int32_t (*pfn_vx_external_read)(void* io_context, void* handle, void* buffer, uint32_t count);
typedef void (*pfn_vx_external_close)(void* io_context, void** handle);

typedef struct mxfdmux_external_io_s {
    pfn_vx_external_open open;
    pfn_vx_external_openW openW;
    pfn_vx_external_seek seek;
    pfn_vx_external_read read;
    pfn_vx_external_close close;
    uint64_t file_size;
    void* io_context;
} mxfdmux_external_io;

typedef struct mxfdmux_settings_s {
    uint32_t growing_files_open_timeout;  /* ms an open waits for a growing file */
    uint8_t open_external_files;          /* OP-Atom: open the files holding the essence */
    uint8_t convert_units;                /* convert sound units before delivery */
    mxfdmux_external_io* external_io;     /* read through the caller's functions */
    uint8_t growing_files;                /* the file may still be being written */
    uint8_t keep_unit_header;             /* deliver type-213 units with their 4-byte header */
    uint32_t growing_files_parse_timeout; /* ms a push waits for a growing file */
    uint16_t scan_limit;                  /* stop indexing past this many units; 0: none */
    uint8_t reserved_1;
    uint8_t index_mode;           /* 0 none, 1 read and write, 2 read only */
    const char* index_file_name;  /* UTF-8; null: the file's name + ".idx" */
    uint8_t index_version_policy; /* 0 ignore, 1 fail, other: rebuild */
    uint8_t reserved_2[39];
} mxfdmux_settings;

/* api_ext_query(query, buffer): 0 when the buffer was filled, 1 otherwise. */
typedef int32_t (*mxfdmux_api_ext_query_fn)(uint32_t query, void* buffer);

/* ---- Time code, file and stream information ---------------------------- */

typedef struct vx_time_code_s {
    uint32_t drop_frame;
    uint32_t hours;
    uint32_t minutes;
    uint32_t seconds;
    uint32_t frames;
    uint32_t field;
    uint32_t frame_rate;
} vx_time_code_t;

typedef struct mxfdmux_file_info_s {
    uint32_t stream_count;
    uint32_t edit_unit_byte_count;
    int64_t duration;
    uint32_t file_kind;
    uint64_t file_size;
    uint8_t reserved_1[16];
    uint8_t scanning;
    uint8_t truncated;
    uint8_t reserved_2[3];
    uint8_t operational_pattern;
    uint8_t dm_scheme_count;
    const uint8_t* dm_schemes; /* dm_scheme_count labels of 16 bytes */
    uint32_t dm_track_count;
    uint32_t dm_framework_count;
    const uint8_t* dm_frameworks; /* dm_framework_count InstanceUIDs of 16 bytes */
    uint8_t reserved_3[37];
    uint8_t reserved_4[8];
    uint8_t reserved_5;
} mxfdmux_file_info;

typedef struct mxfdmux_stream_format_s {
    uint32_t number;
    uint32_t cleared;
    uint32_t stream_type;
    const void* parameters; /* video or audio parameter block, or null */
    uint8_t reserved_1[32];
    uint16_t decoder_config_length;
    uint8_t reserved_2[6];
    const uint8_t* decoder_config;
    uint8_t frame_layout;
    uint32_t picture_coding;
    int64_t duration;
    uint32_t index_entry_count;
    uint32_t index_entry_size; /* 11 */
    const uint8_t* index_entries;
    uint32_t picture_descriptor_count;
    const void* picture_descriptor;
    uint8_t flag;
    uint8_t frame_rate_code;
    uint64_t origin_offset;
    uint64_t sample_count;
    uint8_t field_dominance;
    uint32_t order_key;
    int64_t indexed_unit_count;
    uint64_t indexed_sample_count;
    uint8_t active_format;
    uint8_t reserved_3[4];
} mxfdmux_stream_format_tt;

typedef struct mxfdmux_stream_info_s {
    uint32_t stream_kind;
    uint32_t stream_number;
    uint32_t bits_per_sample;
    uint32_t samples_per_second;
    uint32_t channels;
    uint8_t audio_frame_rate_code;
    uint32_t width;
    uint32_t height;
    uint8_t frame_rate_code;
    uint8_t frame_layout;
    uint32_t picture_coding;
    uint8_t reserved_1[12];
    uint8_t field_dominance;
    uint8_t reserved_2[48];
} mxfdmux_stream_info;

/* Parameter blocks the format record's `parameters` points to. */
typedef struct mxfdmux_video_params_s {
    uint16_t dv_bit_rate;   /* 25, 50 or 100 Mb/s for DV, else 0 */
    uint64_t bit_rate;      /* from the AVC or HEVC sub-descriptor */
    int64_t frame_duration; /* 100-nanosecond units */
    uint32_t width;
    uint32_t height;
    uint32_t aspect_ratio_num;
    uint32_t aspect_ratio_den;
    uint32_t reserved;
    uint32_t scan_flags; /* 1 interlaced, 2 progressive, 0x10 field 1 first, 0x20 field 2 first */
} mxfdmux_video_params;

typedef struct mxfdmux_audio_params_s {
    uint16_t layer; /* 2 for MPEG audio */
    uint16_t channels;
    uint32_t samples_per_second;
    uint32_t bytes_per_second;
    uint32_t bits_per_sample;
} mxfdmux_audio_params;

/* The picture descriptor copy of a picture stream's format record. */
typedef struct mxfdmux_picture_descriptor_s {
    uint8_t signal_standard;
    uint8_t frame_layout;
    uint32_t stored_width;
    uint32_t stored_height;
    uint32_t stored_f2_offset;
    uint32_t sampled_width;
    uint32_t sampled_height;
    uint32_t sampled_x_offset;
    uint32_t sampled_y_offset;
    uint32_t display_height;
    uint32_t display_width;
    uint32_t display_x_offset;
    uint32_t display_y_offset;
    uint32_t display_f2_offset;
    uint32_t aspect_ratio_num;
    uint32_t aspect_ratio_den;
    uint8_t active_format_descriptor;
    uint8_t video_line_map[16];
    uint8_t alpha_transparency;
    uint8_t transfer_characteristic[16];
    uint32_t image_alignment_offset;
    uint32_t image_start_offset;
    uint32_t image_end_offset;
    uint8_t field_dominance;
    uint8_t picture_essence_coding[16];
    uint8_t coding_equations[16];
    uint8_t colour_primaries[16];
} mxfdmux_picture_descriptor;

/* ---- Parsers, streams and seeking --------------------------------------- */

typedef struct mxfdmux_parser_settings_s {
    uint32_t file_buffer_size; /* 0: 1048576 bytes */
    uint8_t reserved[65];
} mxfdmux_parser_settings;

struct bufstream;
typedef struct bufstream bufstream_tt;

/* The SDK's downstream object: eleven pointer-sized members. */
struct bufstream {
    void* reserved_1;
    void* reserved_2;
    void* reserved_3;
    uint32_t (*put_bytes)(bufstream_tt* bs, const uint8_t* bytes, uint32_t count);
    uint32_t (*chunk_limit)(bufstream_tt* bs);
    uint32_t (*info_call)(bufstream_tt* bs, uint32_t offset, uint32_t info_id, void* record, uint32_t record_size);
    void* reserved_7;
    void (*done)(bufstream_tt* bs, int32_t abort);
    void (*free)(bufstream_tt* bs);
    void* info_context;
    void* private_data;
};

typedef struct mxfdmux_stream_settings_s {
    int32_t stream_number; /* 0-based index in the file's stream list */
    bufstream_tt* bufstream;
} mxfdmux_stream_settings;

typedef struct mxfdmux_seek_info_s {
    int64_t start_pos;
    int64_t stop_pos;
    uint32_t seek_flags;
    int64_t key_time;
    int64_t key_offset;
    int64_t key_unit;
    uint8_t next_key_frame;
    uint8_t previous_key_frame;
    uint8_t reserved[64];
} mxfdmux_seek_info;

#define MXFDMUX_SEEK_UNITS 0x1u
#define MXFDMUX_SEEK_TIME 0x2u
#define MXFDMUX_SEEK_BYTES 0x4u
#define MXFDMUX_SEEK_RETURN_KEY_TIME 0x100u
#define MXFDMUX_SEEK_RETURN_KEY_OFFSET 0x200u
#define MXFDMUX_SEEK_RETURN_KEY_UNIT 0x400u
#define MXFDMUX_SEEK_RETURN_TIMESTAMPS 0x800u

/* ---- Descriptive metadata ------------------------------------------------ */

typedef struct mxfdmux_dm_segment_info_s {
    int64_t duration;
    int64_t event_start;
    const uint8_t* event_comment;
    uint32_t track_id_count;
    const uint32_t* track_ids;
    uint8_t framework_ref[16];
    uint8_t plugin_id[16];
    uint8_t scheme[16];
    const uint8_t* application_environment;
    uint32_t scheme_code;
    uint8_t reserved[256];
} mxfdmux_dm_segment_info_tt;

typedef struct mxfdmux_dm_track_info_s {
    uint32_t track_id;
    uint32_t track_kind; /* 0 timeline, 1 static, 2 event */
    int64_t duration;
    uint32_t segment_count;
    const mxfdmux_dm_segment_info_tt* segments;
    uint8_t reserved_1[100];
    uint32_t reserved_2;
} mxfdmux_dm_track_info_tt;

typedef struct mxfdmux_dm_framework_info_s {
    uint8_t instance_uid[16];
    uint8_t linked_plugin_id[16];
    uint32_t scheme_code;
    uint8_t key[16];
    uint64_t length;
    uint8_t reserved[196];
} mxfdmux_dm_framework_info_tt;

#pragma pack(pop)

/* Record sizes and the offsets the interface fixes. */
MXFDMUX_STATIC_ASSERT(sizeof(void*) == 8, "64-bit platform expected");
MXFDMUX_STATIC_ASSERT(sizeof(vx_callbacks_t) == 28 * sizeof(void*), "vx_callbacks_t");
MXFDMUX_STATIC_ASSERT(offsetof(vx_callbacks_t, error_message) == 6 * sizeof(void*), "error_message");
MXFDMUX_STATIC_ASSERT(offsetof(vx_callbacks_t, spare_message) == 10 * sizeof(void*), "spare_message");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_settings) == 72, "mxfdmux_settings");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_settings, external_io) == 6, "external_io");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_settings, growing_files_parse_timeout) == 16, "parse_timeout");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_settings, index_mode) == 23, "index_mode");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_settings, index_version_policy) == 32, "index_version_policy");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_external_io) == 7 * sizeof(void*), "mxfdmux_external_io");
MXFDMUX_STATIC_ASSERT(sizeof(vx_time_code_t) == 28, "vx_time_code_t");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_file_info) == 121, "mxfdmux_file_info");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_file_info, scanning) == 44, "scanning");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_file_info, operational_pattern) == 49, "operational_pattern");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_file_info, dm_frameworks) == 67, "dm_frameworks");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_stream_format_tt) == 153, "mxfdmux_stream_format_tt");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_format_tt, decoder_config_length) == 52, "decoder_config_length");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_format_tt, duration) == 73, "duration");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_format_tt, frame_rate_code) == 110, "frame_rate_code");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_format_tt, active_format) == 148, "active_format");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_stream_info) == 96, "mxfdmux_stream_info");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_info, field_dominance) == 47, "field_dominance");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_video_params) == 42, "mxfdmux_video_params");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_audio_params) == 16, "mxfdmux_audio_params");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_picture_descriptor) == 153, "mxfdmux_picture_descriptor");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_parser_settings) == 69, "mxfdmux_parser_settings");
MXFDMUX_STATIC_ASSERT(sizeof(bufstream_tt) == 11 * sizeof(void*), "bufstream");
MXFDMUX_STATIC_ASSERT(offsetof(bufstream_tt, put_bytes) == 3 * sizeof(void*), "put_bytes");
MXFDMUX_STATIC_ASSERT(offsetof(bufstream_tt, info_context) == 9 * sizeof(void*), "info_context");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_stream_settings) == 12, "mxfdmux_stream_settings");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_seek_info) == 110, "mxfdmux_seek_info");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_seek_info, key_time) == 20, "key_time");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_seek_info, next_key_frame) == 44, "next_key_frame");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_dm_segment_info_tt) == 352, "mxfdmux_dm_segment_info_tt");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_dm_track_info_tt) == 132, "mxfdmux_dm_track_info_tt");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_dm_framework_info_tt) == 256, "mxfdmux_dm_framework_info_tt");

/* ---- Exported functions --------------------------------------------------- */

/* Instance. */
MXFDMUX_API mxfdmux_tt mxfDemuxNew(const vx_callbacks_t* callbacks, void* reserved, const mxfdmux_settings* settings);
MXFDMUX_API void mxfDemuxFree(mxfdmux_tt demux);
MXFDMUX_API mxfdmux_api_ext_query_fn mxfDemuxGetAPIExt(uint32_t query_code);

/* File. */
MXFDMUX_API int32_t mxfDemuxOpen(mxfdmux_tt demux, void* reserved, const char* file_name);
MXFDMUX_API int32_t mxfDemuxOpenW(mxfdmux_tt demux, void* reserved, const wchar_t* file_name);
MXFDMUX_API void mxfDemuxClose(mxfdmux_tt demux);

/* Growing files. */
MXFDMUX_API int32_t mxfDemuxUpdateFilesize(mxfdmux_tt demux, uint32_t parser_number, uint64_t new_size);
MXFDMUX_API int32_t mxfDemuxSleepParser(mxfdmux_tt demux, uint32_t parser_number);
MXFDMUX_API int32_t mxfDemuxWakeParser(mxfdmux_tt demux, uint32_t parser_number);

/* Information. */
MXFDMUX_API int32_t mxfDemuxGetFileInfo(mxfdmux_tt demux, mxfdmux_file_info* file_info_struct);
MXFDMUX_API int32_t mxfDemuxGetStreamInfo(mxfdmux_tt demux, mxfdmux_stream_info* stream_info_struct,
                                          int32_t stream_number);
MXFDMUX_API int32_t mxfDemuxGetStreamFormat(mxfdmux_tt demux, mxfdmux_stream_format_tt* format, int32_t stream_number);
MXFDMUX_API int32_t mxfDemuxGetStartTimecode(mxfdmux_tt demux, vx_time_code_t* time_code);
/* The name of file `file_number` of the open clip: 0 the main file, then the
   further files of an OP-Atom clip in the order they were opened; null
   (with the result 0) beyond the last file. The name is the library's,
   valid until mxfDemuxClose; the narrow export answers for a file opened
   with mxfDemuxOpen, the wide one for mxfDemuxOpenW. */
MXFDMUX_API int32_t mxfDemuxGetClipFileName(mxfdmux_tt demux, uint32_t file_number, const char** file_name);
MXFDMUX_API int32_t mxfDemuxGetClipFileNameW(mxfdmux_tt demux, uint32_t file_number, const wchar_t** file_name);

/* Local tags. */
MXFDMUX_API int32_t mxfDemuxTranslateLocalTag(mxfdmux_tt demux, uint16_t local_tag, uint8_t* identifier);

/* Parsers and streams. */
MXFDMUX_API uint32_t mxfDemuxNewParser(mxfdmux_tt demux, const mxfdmux_parser_settings* settings);
MXFDMUX_API void mxfDemuxFreeParser(mxfdmux_tt demux, uint32_t parser_number);
MXFDMUX_API int32_t mxfDemuxAddStream(mxfdmux_tt demux, uint32_t parser_number,
                                      const mxfdmux_stream_settings* settings);
MXFDMUX_API int32_t mxfDemuxRemoveStream(mxfdmux_tt demux, uint32_t parser_number,
                                         const mxfdmux_stream_settings* settings);

/* Push and seek. */
MXFDMUX_API int32_t mxfDemuxPush(mxfdmux_tt demux, uint32_t parser_number);
MXFDMUX_API int32_t mxfDemuxSeek(mxfdmux_tt demux, uint32_t parser_number, int64_t position);
MXFDMUX_API int32_t mxfDemuxSetPositions(mxfdmux_tt demux, uint32_t parser_number, mxfdmux_seek_info* seek_info);

/* External index files. */
MXFDMUX_API int32_t mxfDemuxIsIndexVersionCompatible(mxfdmux_tt demux, const char* path);

/* Descriptive metadata. */
MXFDMUX_API int32_t mxfDemuxGetDMTrackInfo(mxfdmux_tt demux, mxfdmux_dm_track_info_tt* track_info,
                                           uint32_t track_index);
MXFDMUX_API int32_t mxfDemuxGetDMFrameworkInfo(mxfdmux_tt demux, mxfdmux_dm_framework_info_tt* framework_info,
                                               const uint8_t* framework_id, uint32_t framework_index);
MXFDMUX_API int32_t mxfDemuxGetDMFrameworkData(mxfdmux_tt demux, const uint8_t* framework_id, uint8_t* framework_buffer,
                                               uint64_t buffer_size);
MXFDMUX_API int32_t mxfDemuxOpenDMParser(mxfdmux_tt demux);
MXFDMUX_API int32_t mxfDemuxCloseDMParser(mxfdmux_tt demux);

#ifdef __cplusplus
}
#endif

#endif /* VX_DEMUX_MXF_H */
