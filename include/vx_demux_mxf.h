/* vx_demux_mxf: MXF (SMPTE ST 377-1) demultiplexer, C interface.
 *
 * Every record in this header is byte-packed (each field directly after the
 * one before) and uses the machine's byte order. Pointers inside records
 * point to memory owned by the library, valid until mxfDemuxClose.
 *
 * A host creates an instance (mxfDemuxNew), opens one file or OP-Atom clip in
 * it (mxfDemuxOpen), reads what the file holds (mxfDemuxGetFileInfo,
 * mxfDemuxGetStreamInfo, mxfDemuxGetStreamFormat), attaches streams, each with
 * a bufstream of its own, to parsers (mxfDemuxNewParser, mxfDemuxAddStream),
 * and calls mxfDemuxPush until it returns 0; every essence unit arrives at its
 * stream's bufstream with its timing. mxfDemuxSetPositions seeks on key
 * frames; mxfDemuxClose and mxfDemuxFree release everything.
 *
 * Conventions of every export:
 * - Results are 0 for success and 1 for failure unless the export says
 *   otherwise; a null instance fails at once, without a message.
 * - Failures are reported once, through the instance's error_message
 *   callback: messages of an export begin with its name and " - ", messages
 *   from inside the library with "demux_mxf - ".
 * - Stream numbers count from 0 in the file's stream list; parser numbers
 *   count from 1.
 * - Timestamps and durations handed to bufstreams are in 27 MHz ticks
 *   (27,000,000 a second); stream durations are in edit units.
 * - Frame rate codes: 1 24000/1001, 2 24, 3 25, 4 30000/1001, 5 30, 6 50,
 *   7 60000/1001, 8 60, 9 48, 0 not recognised.
 * - Stream type codes: 2 to 127 are pictures (3 MPEG-2, 10 AVC, 13 HEVC,
 *   20 DV, 25 JPEG 2000, 30 VC-3), 201 to 258 sound (201 little-endian PCM,
 *   212 AES3, 213 D-10 AES3, 240 big-endian PCM, 241 A-law), 131 MPEG audio,
 *   300 VBI and 301 ANC data.
 * - Records the caller passes are read during the call only, except the
 *   bufstreams and the settings' index file name, which the library keeps.
 * - An instance has no lock: use it from one thread at a time. Separate
 *   instances share only constant tables and may run on separate threads.
 *   The library starts no threads; waiting for a growing file sleeps the
 *   calling thread. */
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

/* The instance: an opaque handle from mxfDemuxNew, valid until mxfDemuxFree.
 * It holds at most one open file (with the further files of its clip) and
 * owns everything built for it. */
typedef struct mxfdmux_instance* mxfdmux_tt;

/* Allocation callbacks: only checked (all three set or all three null), never
 * called; the library allocates through its own wrappers of malloc, free and
 * realloc. */
typedef void* (*vx_malloc_fn)(void* context, size_t size);
typedef void (*vx_free_fn)(void* context, void* block);
typedef void* (*vx_realloc_fn)(void* context, void* block, size_t size);
/* A message: the callback record's context, then a printf format and its
 * arguments (the library never formats or prints a message itself). The
 * format and arguments are valid during the call only. */
typedef void (*vx_message_fn)(void* context, const char* format, ...);
/* Progress of indexing by scanning: a percentage from 0 to 100 before the
 * format. */
typedef void (*vx_progress_fn)(void* context, int32_t percent, const char* format, ...);

/* The SDK's shared callback record: 28 pointer-sized fields. mxfDemuxNew
 * copies it whole and never reads the caller's copy again; a null record
 * gives callbacks that do nothing. Null message fields are replaced by
 * functions that do nothing. When only some of the three allocation fields
 * are set, an error message says so and the instance is still created.
 * Whatever the callbacks return is ignored. */
typedef struct vx_callbacks_s {
    void* context; /* passed first to every callback */
    vx_malloc_fn malloc;
    vx_free_fn free;
    vx_realloc_fn realloc;
    void* reserved_5;
    void* reserved_6;
    vx_message_fn error_message;     /* every failure */
    vx_progress_fn progress_message; /* indexing by scanning at open */
    vx_message_fn warning_message;   /* faults the library works around */
    /* e.g. a file that holds too little data yet; and, at open, each track of
     * a file package that yields no stream, as "demux_mxf - Track %u
     * (TrackNumber 0x%08x) of a file package is not a stream: %s; the stream
     * numbers skip it\n" with the TrackID, the TrackNumber and the reason
     * ("essence container not supported", "edit rate not recognised", "the
     * file package has no descriptor", ...). */
    vx_message_fn info_message;
    vx_message_fn spare_message;     /* never called */
    void* reserved_12_28[17];        /* copied, not read */
} vx_callbacks_t;

/* The host's file functions, used in place of the library's own file access
 * for the file named at open when mxfdmux_settings.external_io is set; each
 * gets io_context first. open (for mxfDemuxOpen) and openW (for
 * mxfDemuxOpenW) return 0 when the file is open and store an opaque handle;
 * seek goes to an absolute position and returns 0 when it did; read returns
 * the bytes it read (0 or less: nothing more can be read now); the result of
 * close is ignored. */
typedef int32_t (*pfn_vx_external_open)(void* io_context, const char* file_name, void** handle);
typedef int32_t (*pfn_vx_external_openW)(void* io_context, const wchar_t* file_name, void** handle);
typedef int32_t (*pfn_vx_external_seek)(void* io_context, void* handle, uint64_t position);
typedef int32_t (*pfn_vx_external_read)(void* io_context, void* handle, void* buffer, uint32_t count);
typedef void (*pfn_vx_external_close)(void* io_context, void** handle);

/* Copied whole by mxfDemuxNew, which fails when both open functions are null
 * or any of seek, read and close is. The further files of an OP-Atom clip and
 * external index files are always read with the library's own file access.
 * With external I/O the library never waits for a growing file: only
 * mxfDemuxUpdateFilesize changes the size. */
typedef struct mxfdmux_external_io_s {
    pfn_vx_external_open open;
    pfn_vx_external_openW openW;
    pfn_vx_external_seek seek;
    pfn_vx_external_read read;
    pfn_vx_external_close close;
    uint64_t file_size; /* the file's size in bytes; the library does not ask for it */
    void* io_context;
} mxfdmux_external_io;

/* The instance's settings: copied whole (72 bytes) by mxfDemuxNew and fixed
 * for the instance's life. A zeroed record reads complete files without an
 * external index file. index_file_name is kept as a pointer, not copied: the
 * name must stay valid while the instance exists. With open_external_files,
 * the further files of an OP-Atom clip are looked for in the layouts
 * recorders use (P2 card CONTENTS/VIDEO and AUDIO folders, sibling VIDEO and
 * AUDIO folders) and among the MXF files beside the main file that share its
 * material package. Reserved bytes are not read. */
typedef struct mxfdmux_settings_s {
    uint32_t growing_files_open_timeout;  /* ms an open waits for a growing file */
    uint8_t open_external_files;          /* OP-Atom: open the files holding the essence */
    uint8_t convert_units;                /* convert sound units before delivery (to little-endian PCM) */
    mxfdmux_external_io* external_io;     /* read through the caller's functions; null: the library's */
    uint8_t growing_files;                /* the file may still be being written */
    uint8_t keep_unit_header;             /* deliver type-213 units with their 4-byte header */
    uint32_t growing_files_parse_timeout; /* ms a push waits for a growing file */
    uint16_t scan_limit;                  /* stop indexing past this many units; 0: none */
    uint8_t reserved_1;
    uint8_t index_mode;           /* 0 none, 1 read and write, 2 read only; others: mxfDemuxNew fails */
    const char* index_file_name;  /* UTF-8; null: the file's name + ".idx" */
    uint8_t index_version_policy; /* index file of another version: 0 ignore, 1 fail the open, other: rebuild */
    /* 0: only the essence of the library's tables opens (files of other essence are refused). 1: every track
     * with a descriptor becomes a stream: essence of other containers gets a stream type of its own (100 to
     * 102, 250 to 252, 302 to 304), rates outside the frame-rate table time their units exactly (frame rate
     * codes 10 to 15 and 255), and sound-only files timed in samples open (see the stream format record). */
    uint8_t open_all_essence;
    /* 1: pull mode hands out pieces of a complete file the library reads itself (no external I/O, growing_files
     * off) from a read-only mapping of the file that the instance's parsers of the file share, copying nothing
     * (see "Pull mode" below). A file cut by another process while a piece is being read then raises SIGBUS on
     * POSIX systems, and the file's mapped pages count in the process's resident size; Windows refuses to cut
     * a mapped file. 0: pieces are copied into the parser's buffer. */
    uint8_t map_pulled_files;
    uint8_t reserved_2[37];
} mxfdmux_settings;

/* api_ext_query(query, buffer), from mxfDemuxGetAPIExt(1): query 3 writes the
 * uint32 1; 4 the library version, the 12 characters "15.4.0.20288"; 5 the
 * platform tag, the 14 characters "VXPLATFORM_X64" (neither with a
 * terminating zero; the buffer must hold them). Returns 0 when the buffer was
 * filled, 1 for a null buffer or another query. */
typedef int32_t (*mxfdmux_api_ext_query_fn)(uint32_t query, void* buffer);

/* ---- Time code, file and stream information ---------------------------- */

/* A timecode, as mxfDemuxGetStartTimecode gives it. The 64-byte timecode
 * record sent to bufstreams with each unit (0xF000005) begins with the same
 * fields. */
typedef struct vx_time_code_s {
    uint32_t drop_frame; /* 1 drop-frame, 0 not */
    uint32_t hours;
    uint32_t minutes;
    uint32_t seconds;
    uint32_t frames;
    uint32_t field;      /* 1 for the second field of a frame counted at twice the timecode rate */
    uint32_t frame_rate; /* the timecode's RoundedTimecodeBase; 0 when taken from a system item */
} vx_time_code_t;

/* The open file's information, copied out by mxfDemuxGetFileInfo. Its
 * pointers are the library's, valid until mxfDemuxClose. */
typedef struct mxfdmux_file_info_s {
    uint32_t stream_count;
    uint32_t edit_unit_byte_count; /* OP-Atom, OP1a, private pattern: the first body's, from its index; else 0 */
    int64_t duration;              /* the smallest stream duration, in edit units */
    uint32_t file_kind;            /* the writer family the library recognised; 10: none in particular */
    uint64_t file_size;            /* bytes at open, or as mxfDemuxUpdateFilesize set it */
    uint8_t reserved_1[16];
    uint8_t scanning;  /* 1 while a stream is still indexed by scanning its essence */
    uint8_t truncated; /* 1 when the main file ends before its footer partition */
    uint8_t reserved_2[3];
    uint8_t operational_pattern;  /* 1 OP-Atom, 2 OP1a, 3 to 10 OP1b to OP3c, 11 private */
    uint8_t dm_scheme_count;      /* the Preface's DMSchemes (low 8 bits of the count) */
    const uint8_t* dm_schemes;    /* dm_scheme_count labels of 16 bytes */
    uint32_t dm_track_count;      /* records mxfDemuxGetDMTrackInfo gives */
    uint32_t dm_framework_count;  /* DM framework sets read from the file */
    const uint8_t* dm_frameworks; /* dm_framework_count InstanceUIDs of 16 bytes */
    uint8_t reserved_3[37];
    uint8_t reserved_4[8];
    uint8_t reserved_5;
} mxfdmux_file_info;

/* A stream's format, copied out by mxfDemuxGetStreamFormat, which first
 * brings the durations and counts up to date with the stream's index. Its
 * pointers are the library's: the index entries are valid until the index
 * grows again (a push or a format request of a growing or scanned file), the
 * others until mxfDemuxClose. */
typedef struct mxfdmux_stream_format_s {
    uint32_t number;
    uint32_t cleared;
    uint32_t stream_type;
    const void* parameters; /* video or audio parameter block, or null */
    /* The EditRate of the track that carries the essence (for a sound stream timed in samples, its sample
     * rate). With frame_rate_code 255 it is the only statement of the rate. */
    uint32_t edit_rate_numerator;
    uint32_t edit_rate_denominator;
    /* The descriptor's EssenceContainer label and its coding label (PictureEssenceCoding of pictures,
     * SoundEssenceCompression of sound, DataEssenceCoding of data), 16 bytes each, or null when the
     * descriptor has none. For encrypted essence, the source essence container of the cryptographic
     * context. The library's, valid until mxfDemuxClose. */
    const uint8_t* essence_container_label;
    const uint8_t* essence_coding_label;
    uint8_t reserved_1[8];
    uint16_t decoder_config_length; /* at most 3072; 0: none */
    uint8_t reserved_2[6];
    const uint8_t* decoder_config; /* found by probing the stream at open (sequence header, SPS and PPS...) */
    uint8_t frame_layout;    /* 0 full frame, 1 separate fields, 2 single field, 3 mixed fields, 4 segmented frame */
    /* The code of the PictureEssenceCoding label. Uncompressed pictures (stream type 100), which have none
     * of their own: 0x900 8-bit CDCI (UYVY), 0x901 10-bit CDCI (v210), 0x902 RGBA, 0x903 CDCI of another or
     * no stated depth. */
    uint32_t picture_coding;
    int64_t duration; /* edit units (sound timed in samples or by MPEG frames: units of frame_rate_code) */
    uint32_t index_entry_count;
    uint32_t index_entry_size; /* 11 */
    /* index_entry_count entries of 11 bytes: temporal offset (int8), key-frame
     * offset (int8; 0 on a key frame), flags (uint8), file offset (big-endian
     * uint64). The flags are the index table's (SMPTE ST 377-1): 0x80 random
     * access, 0x40 a sequence header precedes the picture, 0x20 forward and
     * 0x10 backward prediction (neither: an I picture; 0x20 alone: P; 0x10
     * set: B); the low bits are the writer's. */
    const uint8_t* index_entries;
    uint32_t picture_descriptor_count; /* 1 for picture streams, else 0 */
    const void* picture_descriptor;    /* mxfdmux_picture_descriptor */
    uint8_t flag;
    /* 1 24000/1001, 2 24, 3 25, 4 30000/1001, 5 30, 6 50, 7 60000/1001, 8 60, 9 48; 0 none. With
     * open_all_essence: 10 100, 11 120000/1001, 12 120, 13 96, 14 72, 15 48000/1001, and 255 any other
     * rate: see edit_rate_numerator / edit_rate_denominator. A sound stream timed in samples (EditRate
     * 48000/1) in a file without a picture rate is cut into units of 1/25 s (1920 samples at 48 kHz) and
     * reports 3. */
    uint8_t frame_rate_code;
    uint64_t origin_offset;     /* edit units from the clip's start to the track's Origin */
    uint64_t sample_count;      /* the duration in samples (sound) or units (others) */
    uint8_t field_dominance;    /* pictures: 1 or 2, the field that comes first */
    uint32_t order_key;         /* the file track's TrackID; the streams of an OP-Atom clip are numbered in its order */
    int64_t indexed_unit_count; /* units the index covers so far */
    uint64_t indexed_sample_count; /* samples (sound) or units those cover */
    uint8_t active_format;         /* the ActiveFormatDescriptor */
    uint8_t reserved_3[4];
} mxfdmux_stream_format_tt;

/* A stream's summary, copied out by mxfDemuxGetStreamInfo: the sound fields
 * for streams that are not pictures, the picture fields for pictures. */
typedef struct mxfdmux_stream_info_s {
    /* From the stream type: 1 MPEG-2 video (3), 2 D-10 AES3 (213), 3 AES3 (212), 4 DV (20), 5 JPEG 2000 (25),
     * 6 AVC (10), 7 PCM (201), 8 type 4, 9 A-law (241), 10 HEVC (13); 0 any other type. With
     * open_all_essence, the types of essence outside the library's tables, whose elements are delivered
     * as stored: 11 uncompressed picture, SMPTE ST 384 (100); 12 VC-2 (101); 13 other picture (102);
     * 14 IAB, SMPTE ST 2067-201 (250); 15 MGA / S-ADM sound (251); 16 other sound (252); 17 timed text,
     * SMPTE ST 2052 / ST 429-5 (302); 18 ISXD, SMPTE RDD 47 (303); 19 other data (304). The essence
     * container and coding labels of the format record name them further. */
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
    /* With open_all_essence, 1: the essence is encrypted (SMPTE ST 429-6): its units are the encrypted
     * triplets as stored, and its kind follows from the source essence container of the cryptographic
     * context (from the descriptor's EssenceContainer when the file has no context). */
    uint8_t encrypted;
    uint8_t reserved_1[11];
    uint8_t field_dominance;
    uint8_t reserved_2[48];
} mxfdmux_stream_info;

/* Parameter blocks the format record's `parameters` points to (the
 * library's, valid until mxfDemuxClose). */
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

/* The sound block (MPEG audio included). */
typedef struct mxfdmux_audio_params_s {
    uint16_t layer; /* 2 for MPEG audio */
    uint16_t channels;
    uint32_t samples_per_second;
    uint32_t bytes_per_second;
    uint32_t bits_per_sample;
} mxfdmux_audio_params;

/* The picture descriptor copy of a picture stream's format record: the
 * descriptor's fields (SMPTE ST 377-1 picture essence descriptor) as read,
 * labels as their 16 bytes. */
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

/* A parser's settings, copied by mxfDemuxNewParser. */
typedef struct mxfdmux_parser_settings_s {
    uint32_t file_buffer_size; /* 0: 1048576 bytes */
    uint8_t reserved[65];      /* kept with the parser, not read */
} mxfdmux_parser_settings;

struct bufstream;
typedef struct bufstream bufstream_tt;

/* The SDK's downstream object: eleven pointer-sized members. The host owns
 * it; it must stay in place until its stream is removed, its parser freed or
 * the file closed. The library calls chunk_limit once at attach time:
 *
 * - Push mode (chunk limit above 0): put_bytes receives each unit's bytes, at
 *   most the chunk limit at a time (a larger unit arrives in pieces over
 *   several pushes), and must return the count offered: anything else stops
 *   the parser for good. info_call receives, in this order, the colorimetry
 *   record 0x300009 (152 bytes; picture streams, before the first unit and
 *   after each seek), the timing record 0xF001000 (72 bytes: int64 start and
 *   end time at 0 and 8) and the timecode record 0xF000005 (64 bytes) after
 *   a unit's first piece, and the unit information record 0xD1000 (82 bytes)
 *   after every piece. Its result is ignored. The records are valid during
 *   the call only.
 * - Pull mode (chunk limit 0): the library puts its own handler into
 *   info_call and its state into info_context. The host calls
 *   info_call(bs, 0, 0xD1000, record, 82) for the stream's next piece; the
 *   record comes back with the piece's address at offset 0 (in the library's
 *   buffer, valid until the stream's next request), or with byte 73 set to 1
 *   at the end of the stream. 0xF001000 (72 bytes) copies the unit's timing
 *   record; 0x300008 (152 bytes) gives a picture stream's colorimetry.
 *   0xFFFFFFFF answers a failed or unknown request. With map_pulled_files,
 *   when the library reads a complete file itself (no external I/O,
 *   growing_files off), a parser whose streams are all pulled reads it
 *   through a read-only mapping that the instance's parsers of the file
 *   share, and the address points into it: no byte is copied. The file's
 *   size is checked before every request; a file cut below the mapping is
 *   read into the buffer from then on. A piece still being read when
 *   another process cuts the file under it raises SIGBUS on POSIX systems;
 *   Windows refuses to cut a mapped file.
 *
 * The unit information record: int64 address (pull mode) at 0, uint32 piece
 * size at 8, uint32 flags at 12, int64 file offsets of the unit's key and
 * value at 16 and 24, int64 timestamp at 32. Its flags:
 *   0x1        the piece starts a unit
 *   0x4        the piece completes the unit
 *   0x1000     PCM sound (stream type 201)
 *   0x80000    D-10 AES3 sound (stream type 213)
 *   0x100000   AES3 sound of one channel (stream type 212)
 *   0x1000000  AES3 sound of two or more channels (stream type 212)
 *   0x2000000  big-endian PCM sound (stream type 240)
 *   0x4000000  A-law sound (stream type 241)
 * The timecode record (64 bytes) starts with a vx_time_code_t: the unit's
 * timecode, from the system item's time stamp when the file has one, else
 * the start timecode (mxfDemuxGetStartTimecode) plus the unit number. The library does not call done or free on the
 * host's bufstreams; private_data is the host's. */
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

/* Which stream to attach or remove, read during the call. */
typedef struct mxfdmux_stream_settings_s {
    int32_t stream_number;   /* 0-based index in the file's stream list */
    bufstream_tt* bufstream; /* kept by the library while the stream is attached; not null */
} mxfdmux_stream_settings;

/* A seek, for mxfDemuxSetPositions: the caller's record, read and written
 * during the call. seek_flags needs one of the position units
 * (MXFDMUX_SEEK_UNITS, _TIME, _BYTES; time wins over bytes, bytes over
 * units) and may ask for the outputs (MXFDMUX_SEEK_RETURN_*). The outputs
 * are cleared at the start of every seek. */
typedef struct mxfdmux_seek_info_s {
    int64_t start_pos; /* in: the target (units, 27 MHz ticks or bytes); out: the target found */
    int64_t stop_pos;  /* in: 0 none, else where delivery stops; out with RETURN_TIMESTAMPS */
    uint32_t seek_flags;
    int64_t key_time;           /* out: timestamp of the unit where decoding starts */
    int64_t key_offset;         /* out: smallest file offset where the parser and its children start */
    int64_t key_unit;           /* out: number of the unit where decoding starts (a sample with convert_units) */
    uint8_t next_key_frame;     /* pictures: start at the next key frame at or after the target */
    uint8_t previous_key_frame; /* pictures: start at the key frame at or before the target */
    uint8_t reserved[64];
} mxfdmux_seek_info;

/* Positions in units (sample numbers for sound with convert_units), in
 * 27 MHz ticks, or in file bytes; what the seek returns. */
#define MXFDMUX_SEEK_UNITS 0x1u
#define MXFDMUX_SEEK_TIME 0x2u
#define MXFDMUX_SEEK_BYTES 0x4u
#define MXFDMUX_SEEK_RETURN_KEY_TIME 0x100u
#define MXFDMUX_SEEK_RETURN_KEY_OFFSET 0x200u
#define MXFDMUX_SEEK_RETURN_KEY_UNIT 0x400u
#define MXFDMUX_SEEK_RETURN_TIMESTAMPS 0x800u /* the target's and stop's timestamps into start_pos and stop_pos */

/* ---- Descriptive metadata ------------------------------------------------ */

/* One DM segment of a DM track (in the track record's array, the library's,
 * valid until mxfDemuxClose). Strings are the raw bytes read from the file,
 * null when absent. */
typedef struct mxfdmux_dm_segment_info_s {
    int64_t duration;
    int64_t event_start;
    const uint8_t* event_comment;
    uint32_t track_id_count;
    const uint32_t* track_ids; /* the TrackIDs the segment describes */
    uint8_t framework_ref[16]; /* InstanceUID of its DM framework set */
    uint8_t plugin_id[16];
    uint8_t scheme[16];
    const uint8_t* application_environment;
    uint32_t scheme_code; /* the referenced framework's scheme code; 0 when none matches */
    uint8_t reserved[256];
} mxfdmux_dm_segment_info_tt;

/* A track that carries DM segments, copied out by mxfDemuxGetDMTrackInfo. */
typedef struct mxfdmux_dm_track_info_s {
    uint32_t track_id;
    uint32_t track_kind; /* 0 timeline, 1 static, 2 event */
    int64_t duration;
    uint32_t segment_count;
    const mxfdmux_dm_segment_info_tt* segments; /* in component order */
    uint8_t reserved_1[100];
    uint32_t reserved_2;
} mxfdmux_dm_track_info_tt;

/* A DM framework set, filled by mxfDemuxGetDMFrameworkInfo. */
typedef struct mxfdmux_dm_framework_info_s {
    uint8_t instance_uid[16];
    uint8_t linked_plugin_id[16];
    uint32_t scheme_code;
    uint8_t key[16];
    uint64_t length; /* the set's value length: what mxfDemuxGetDMFrameworkData copies */
    uint8_t reserved[196];
} mxfdmux_dm_framework_info_tt;

/* ---- Stream details and the writing application ------------------------- */

/* What the header metadata says of a stream beyond its format record, copied
 * out by mxfDemuxGetStreamDetails. Names are the raw bytes of the file's
 * item (UTF-16BE as MXF writes them) with their length in bytes, null and 0
 * when absent; the pointers are the library's, valid until mxfDemuxClose.
 * Reserved bytes are zero. */
typedef struct mxfdmux_stream_details_s {
    uint32_t track_id;         /* the file package track's TrackID (order_key of the format record) */
    uint32_t track_number;     /* its TrackNumber */
    const uint8_t* track_name; /* its TrackName */
    uint32_t track_name_length;
    uint32_t material_track_id;         /* the material package track whose first clip plays it; 0: none */
    const uint8_t* material_track_name; /* that track's TrackName */
    uint32_t material_track_name_length;
    /* Pictures: ISO/IEC 23091-2 code points of the ColourPrimaries,
     * TransferCharacteristic and CodingEquations labels, 2 (unspecified)
     * when absent or unknown; 0 for other streams. */
    uint32_t colour_primaries;
    uint32_t transfer_characteristic;
    uint32_t matrix_coefficients;
    /* From a CDCI or MPEG video descriptor; 0 when absent. */
    uint32_t component_depth;
    uint32_t horizontal_subsampling;
    uint32_t vertical_subsampling;
    /* Bits per second: the MPEG video descriptor's BitRate, the AVC
     * sub-descriptor's average (else maximum) bit rate, the HEVC
     * sub-descriptor's; 0 when not given. */
    uint64_t bit_rate;
    /* The GOP from the MPEG video descriptor or the AVC sub-descriptor:
     * MaxGOP and the most B pictures between I or P pictures, 0 when not
     * given; closed and identical GOPs 1 yes, 0 no, 0xFF not given. */
    uint16_t max_gop;
    uint16_t max_b_pictures;
    uint8_t closed_gop;
    uint8_t identical_gop;
    uint8_t profile_and_level; /* MPEG-2 ProfileAndLevel, AVC profile; 0 when not given */
    uint8_t level;             /* AVC level; 0 otherwise */
    uint8_t reserved[60];
} mxfdmux_stream_details;

/* The application that wrote the file, from the last Identification set of
 * the main file's header metadata, copied out by mxfDemuxGetIdentification.
 * Strings as in mxfdmux_stream_details: raw UTF-16BE bytes and their length,
 * null and 0 when absent; valid until mxfDemuxClose. */
typedef struct mxfdmux_identification_s {
    const uint8_t* company_name; /* CompanyName */
    uint32_t company_name_length;
    const uint8_t* product_name; /* ProductName */
    uint32_t product_name_length;
    const uint8_t* version_string; /* VersionString */
    uint32_t version_string_length;
    uint8_t product_uid[16]; /* ProductUID */
    uint8_t reserved[44];
} mxfdmux_identification;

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
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_settings, open_all_essence) == 33, "open_all_essence");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_settings, map_pulled_files) == 34, "map_pulled_files");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_external_io) == 7 * sizeof(void*), "mxfdmux_external_io");
MXFDMUX_STATIC_ASSERT(sizeof(vx_time_code_t) == 28, "vx_time_code_t");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_file_info) == 121, "mxfdmux_file_info");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_file_info, scanning) == 44, "scanning");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_file_info, operational_pattern) == 49, "operational_pattern");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_file_info, dm_frameworks) == 67, "dm_frameworks");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_stream_format_tt) == 153, "mxfdmux_stream_format_tt");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_format_tt, edit_rate_numerator) == 20, "edit_rate_numerator");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_format_tt, essence_coding_label) == 36, "essence_coding_label");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_format_tt, decoder_config_length) == 52, "decoder_config_length");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_format_tt, duration) == 73, "duration");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_format_tt, frame_rate_code) == 110, "frame_rate_code");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_format_tt, active_format) == 148, "active_format");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_stream_info) == 96, "mxfdmux_stream_info");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_info, encrypted) == 35, "encrypted");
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
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_stream_details) == 136, "mxfdmux_stream_details");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_details, colour_primaries) == 36, "colour_primaries");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_details, bit_rate) == 60, "bit_rate");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_stream_details, reserved) == 76, "details reserved");
MXFDMUX_STATIC_ASSERT(sizeof(mxfdmux_identification) == 96, "mxfdmux_identification");
MXFDMUX_STATIC_ASSERT(offsetof(mxfdmux_identification, product_uid) == 36, "product_uid");

/* ---- Exported functions --------------------------------------------------- */

/* Calls from callbacks. While the library runs one of an instance's
 * callbacks (error_message, warning_message, info_message, progress_message,
 * a bufstream's put_bytes or info_call), the host may call the information
 * exports of that instance (mxfDemuxGetFileInfo, mxfDemuxGetStreamInfo,
 * mxfDemuxGetStreamFormat, which then answers without updating the index,
 * mxfDemuxGetStartTimecode, mxfDemuxGetClipFileName(W),
 * mxfDemuxTranslateLocalTag, mxfDemuxGetDMTrackInfo,
 * mxfDemuxGetDMFrameworkInfo, mxfDemuxIsIndexVersionCompatible). Every other
 * export of the instance, and a pull request through the library's handler,
 * is refused there: "<export> - Not allowed from a callback of this instance"
 * ("demux_mxf - ..." for a pull request) goes to error_message, nothing is
 * changed, and the export returns its failure result (exports without one
 * just return; mxfDemuxFree then leaves the instance in place). A call made
 * from error_message while that message is being sent is refused without a
 * second message. The running call goes on as if nothing had been called;
 * the host may make the refused call once the library's call returns. */

/* Instance. */

/* A new instance with copies of the callbacks (may be null) and the settings
 * (required); reserved is ignored. Null, after an error message, for null
 * settings, an external I/O record without open functions or without seek,
 * read or close, or an index_mode above 2 (silently when memory runs out). */
MXFDMUX_API mxfdmux_tt mxfDemuxNew(const vx_callbacks_t* callbacks, void* reserved, const mxfdmux_settings* settings);
/* Closes the open file, if any, as mxfDemuxClose does, and destroys the
 * instance. A null instance is ignored. Refused from a callback (see "Calls
 * from callbacks"): the instance stays. */
MXFDMUX_API void mxfDemuxFree(mxfdmux_tt demux);
/* The extended query function (mxfdmux_api_ext_query_fn) for code 1; null
 * for any other code. */
MXFDMUX_API mxfdmux_api_ext_query_fn mxfDemuxGetAPIExt(uint32_t query_code);

/* File. */

/* Opens a file (with open_external_files, the whole OP-Atom clip): reads its
 * partitions, header metadata and indexes (or indexes it by scanning, with
 * progress messages), derives its streams and probes each for its decoder
 * configuration. reserved is ignored. Returns 0 when the file is open; 1 on
 * failure (also: a file is open already, an empty name, a name of more than
 * 65535 characters, not an MXF file, a name that leads to something other
 * than a regular file: a folder, a FIFO, a device, "demux_mxf - Not a regular
 * file: %s", never waited for); 2 when the file does not exist yet or holds
 * too little data (an information message, not an error: retry when it has
 * grown; with growing_files the open waits up to growing_files_open_timeout
 * first). Without growing_files, a file read to its end without a header
 * partition key is not MXF: 1. A failed open leaves no file open; refused
 * from a callback (1). The name is used during the call only; '/' and '\'
 * both separate folders (on POSIX a name with '\' that names a file as given
 * is taken as it stands). */
MXFDMUX_API int32_t mxfDemuxOpen(mxfdmux_tt demux, void* reserved, const char* file_name);
/* mxfDemuxOpen for a wide-character name. */
MXFDMUX_API int32_t mxfDemuxOpenW(mxfdmux_tt demux, void* reserved, const wchar_t* file_name);
/* Releases the open file and everything built for it: streams, parsers (all
 * of them, so the bufstreams are no longer used), indexes, DM records and
 * every pointer handed out in records. The instance can open another file.
 * Does nothing for a null instance or when no file is open, and nothing but
 * the refusal message from a callback (see "Calls from callbacks"). */
MXFDMUX_API void mxfDemuxClose(mxfdmux_tt demux);

/* Growing files. */

/* Tells the library that a growing file has grown. With external I/O,
 * new_size becomes the file's size (not 0; before any open, with
 * growing_files, it is the size the next open takes). Without, new_size is
 * ignored and the sizes of the parser's files are asked of the file system.
 * A file must be open unless growing_files is set. 0 or 1. */
MXFDMUX_API int32_t mxfDemuxUpdateFilesize(mxfdmux_tt demux, uint32_t parser_number, uint64_t new_size);
/* Closes the parser's files (and its children's) and releases its buffer,
 * keeping its position, so that many parsers need not hold many open files.
 * A sleeping parser's pushes and seeks fail with "demux_mxf - Sleep mode is
 * active". 0, or 1 for no open file, an unknown parser or a call from a
 * callback (see "Calls from callbacks"). */
MXFDMUX_API int32_t mxfDemuxSleepParser(mxfdmux_tt demux, uint32_t parser_number);
/* Reopens a sleeping parser's files and restores its buffered data; nothing
 * for a parser that is awake. 0; 1 on failure; 2 when the file can no longer
 * be positioned where the parser was, or when the name leads to another file
 * than the open found, or to the file cut shorter ("demux_mxf - The file was
 * replaced after it was opened: %s", "demux_mxf - The file is shorter than
 * when it was opened: %s"); the parser then stays asleep. */
MXFDMUX_API int32_t mxfDemuxWakeParser(mxfdmux_tt demux, uint32_t parser_number);

/* Information. Each fills the caller's record: 0, or 1 for a null record, no
 * open file or (stream exports) a stream number outside 0 .. stream_count - 1. */

/* The file's information (its scanning flag and duration as they are now). */
MXFDMUX_API int32_t mxfDemuxGetFileInfo(mxfdmux_tt demux, mxfdmux_file_info* file_info_struct);
/* A stream's summary. */
MXFDMUX_API int32_t mxfDemuxGetStreamInfo(mxfdmux_tt demux, mxfdmux_stream_info* stream_info_struct,
                                          int32_t stream_number);
/* A stream's format, with its index entries, durations and counts brought up
 * to date. */
MXFDMUX_API int32_t mxfDemuxGetStreamFormat(mxfdmux_tt demux, mxfdmux_stream_format_tt* format, int32_t stream_number);
/* The file's start timecode, at the frame rate of stream 0. 1 without a
 * message when the file has no timecode component. */
MXFDMUX_API int32_t mxfDemuxGetStartTimecode(mxfdmux_tt demux, vx_time_code_t* time_code);
/* Stream N's track names and IDs, colour, sampling, bit rate and GOP from
 * the header metadata (mxfdmux_stream_details). 0 when filled, 1 for a null
 * record, no open file or a stream number out of range. */
MXFDMUX_API int32_t mxfDemuxGetStreamDetails(mxfdmux_tt demux, mxfdmux_stream_details* details, int32_t stream_number);
/* The writing application (mxfdmux_identification); 0 when filled (the
 * strings null when the file has no Identification set), 1 for a null
 * record or no open file. */
MXFDMUX_API int32_t mxfDemuxGetIdentification(mxfdmux_tt demux, mxfdmux_identification* identification);
/* The name of file `file_number` of the open clip: 0 the main file, then the
   further files of an OP-Atom clip in the order they were opened; null
   (with the result 0) beyond the last file. The name is the library's,
   valid until mxfDemuxClose; the narrow export answers for a file opened
   with mxfDemuxOpen, the wide one for mxfDemuxOpenW. */
MXFDMUX_API int32_t mxfDemuxGetClipFileName(mxfdmux_tt demux, uint32_t file_number, const char** file_name);
MXFDMUX_API int32_t mxfDemuxGetClipFileNameW(mxfdmux_tt demux, uint32_t file_number, const wchar_t** file_name);

/* Local tags. */

/* The 16-byte UL that the main file's primer pack gives local_tag, written
 * to identifier (16 bytes, zeroed first). 0 when the tag is in the primer;
 * 1 when it is not, when no file is open or for a null identifier. */
MXFDMUX_API int32_t mxfDemuxTranslateLocalTag(mxfdmux_tt demux, uint16_t local_tag, uint8_t* identifier);

/* Parsers and streams. */

/* A new parser for the open file: its number (the lowest free one, from 1),
 * or 0 on failure (no open file, null settings, no memory). A parser reads
 * the file forward from one position and serves every stream attached to it;
 * it lives until mxfDemuxFreeParser or mxfDemuxClose. The open describes a
 * large index built from index table segments (its format record, compact
 * index and unit counts) without building its entries; the first new parser
 * builds them, taking the time and memory the open saved, and fails when
 * they cannot be built (memory). */
MXFDMUX_API uint32_t mxfDemuxNewParser(mxfdmux_tt demux, const mxfdmux_parser_settings* settings);
/* Frees a parser with its child parsers and attached streams. Nothing
 * happens without an open file or for an unknown positive number; a number
 * below 1 (read as a signed 32-bit number) is reported as invalid. Refused
 * from a callback (see "Calls from callbacks"). */
MXFDMUX_API void mxfDemuxFreeParser(mxfdmux_tt demux, uint32_t parser_number);
/* Attaches a stream, with its bufstream, to a parser: the parser's first
 * stream opens the file at the stream's body; a later one joins at the
 * parser's position (or gets a child parser where the file's operational
 * pattern keeps streams apart: OP-Atom, OP1b to OP3c). A stream may be
 * attached to several parsers. A parser serves one pull-mode stream (a
 * bufstream whose chunk_limit is 0) at its own position: a second one is
 * refused with an error message unless it gets a child parser; pull each
 * stream through a parser of its own. 0, or 1 (also for a bad stream or
 * parser number, a null bufstream, a body that cannot be found, a file that
 * is no longer the one the open read, with the messages of
 * mxfDemuxWakeParser). */
MXFDMUX_API int32_t mxfDemuxAddStream(mxfdmux_tt demux, uint32_t parser_number,
                                      const mxfdmux_stream_settings* settings);
/* Detaches a stream from a parser (or frees the child parser made for it);
 * the bufstream is no longer used. A parser left without streams closes its
 * file and can take streams again. 0, or 1 when the stream is not attached
 * there or from a callback (see "Calls from callbacks"). In pull mode the
 * bufstream's info_call and info_context are the host's again afterwards, as
 * they are when its parser is freed or the file closed. */
MXFDMUX_API int32_t mxfDemuxRemoveStream(mxfdmux_tt demux, uint32_t parser_number,
                                         const mxfdmux_stream_settings* settings);

/* Push and seek. */

/* Reads the parser's file on from its position and delivers the next unit,
 * or the next piece of a unit larger than its bufstream's chunk limit, to
 * the attached streams' bufstreams. Returns the bytes delivered, or 1 when
 * nothing was delivered and there is more: call again while it is positive.
 * 0 at the end of the parser's data (with growing_files, after waiting up to
 * growing_files_parse_timeout for more; push again when the file has grown);
 * -1 on failure (no file, an unknown parser, a parser without streams, a
 * sleeping parser, a bufstream that took fewer bytes than offered: such a
 * parser fails every later push too; a call from a callback, see "Calls
 * from callbacks"). */
MXFDMUX_API int32_t mxfDemuxPush(mxfdmux_tt demux, uint32_t parser_number);
/* mxfDemuxSetPositions by file offset (MXFDMUX_SEEK_BYTES) without outputs. */
MXFDMUX_API int32_t mxfDemuxSeek(mxfdmux_tt demux, uint32_t parser_number, int64_t position);
/* Positions the parser, its children and their streams at the unit the
 * record names, found in the stream index of the attached stream that comes
 * first in the content package; pictures start decoding at a key frame. The
 * next push delivers that unit first, with the stream's decoder
 * configuration ahead of it when it has none of its own, and the colorimetry
 * record again. Returns 0; 1 on failure (a null record, no position unit in
 * seek_flags, a negative start_pos, no unit found, a sleeping parser); 2 when
 * the position lies outside the index or the parser is then at the end of its
 * data. A file without an index rewinds to its start. */
MXFDMUX_API int32_t mxfDemuxSetPositions(mxfdmux_tt demux, uint32_t parser_number, mxfdmux_seek_info* seek_info);

/* External index files. */

/* Whether the external index file at path (a narrow name, read during the
 * call) has a first header this library can read: 0 when it has, 1 when it
 * has not or cannot be read (a message says which). No file needs to be
 * open. */
MXFDMUX_API int32_t mxfDemuxIsIndexVersionCompatible(mxfdmux_tt demux, const char* path);

/* Descriptive metadata. */

/* The DM track at track_index (0 .. dm_track_count - 1 of the file
 * information); its segment array is the library's, valid until
 * mxfDemuxClose. The record is zeroed first when it is not null. */
MXFDMUX_API int32_t mxfDemuxGetDMTrackInfo(mxfdmux_tt demux, mxfdmux_dm_track_info_tt* track_info,
                                           uint32_t track_index);
/* The DM framework set whose 16-byte InstanceUID is framework_id, or, with a
 * null framework_id, the one at framework_index in reading order. 1 when
 * there is none. */
MXFDMUX_API int32_t mxfDemuxGetDMFrameworkInfo(mxfdmux_tt demux, mxfdmux_dm_framework_info_tt* framework_info,
                                               const uint8_t* framework_id, uint32_t framework_index);
/* Copies the value bytes (neither key nor length) of the DM framework set
 * with InstanceUID framework_id into the caller's buffer, which must hold
 * its length (mxfdmux_dm_framework_info_tt.length; a smaller buffer fails
 * and nothing is read). Needs the DM parser (mxfDemuxOpenDMParser), which
 * reads the file apart from the demultiplexing parsers. 0 or 1. */
MXFDMUX_API int32_t mxfDemuxGetDMFrameworkData(mxfdmux_tt demux, const uint8_t* framework_id, uint8_t* framework_buffer,
                                               uint64_t buffer_size);
/* Opens the DM parser on the open file. 0, also when it is open already (a
 * message says so); 1 on failure. */
MXFDMUX_API int32_t mxfDemuxOpenDMParser(mxfdmux_tt demux);
/* Closes the DM parser (mxfDemuxClose does too). 0, also when none is open;
 * 1 only for a null instance. */
MXFDMUX_API int32_t mxfDemuxCloseDMParser(mxfdmux_tt demux);

#ifdef __cplusplus
}
#endif

#endif /* VX_DEMUX_MXF_H */
