/* push_host: the smallest complete host of vx_demux_mxf in push mode.
 *
 *     push_host FILE.mxf OUTDIR
 *
 * Opens the file, lists its streams, attaches every stream to one parser with
 * a bufstream that writes the stream's bytes to OUTDIR/stream<N>.bin (OUTDIR
 * must exist), pushes to the end of the file and prints for each stream the
 * number of units and bytes it received. Exit status 0 on success, 1 on
 * failure, 2 when the file holds too little data yet. */
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vx_demux_mxf.h"

/* Records the library sends through a bufstream's info_call. */
#define UNIT_INFO_ID 0xD1000u /* after every piece of a unit */
#define UNIT_INFO_SIZE 82u
#define UNIT_FLAGS_AT 12 /* uint32: 0x1 the piece starts a unit, 0x4 it completes it */
#define PIECE_STARTS_UNIT 0x1u

/* The largest piece the library hands to put_bytes at once; a larger unit
 * arrives over several pushes. Any value above 0 selects push mode. */
#define CHUNK_LIMIT (1024u * 1024u)

/* ---- Messages ------------------------------------------------------------ */

/* The library never prints: it hands a printf format and its arguments to
 * these callbacks. */
static void print_message(const char* prefix, const char* format, va_list args) {
    size_t length = strlen(format);
    fprintf(stderr, "%s: ", prefix);
    vfprintf(stderr, format, args);
    if (length == 0 || format[length - 1] != '\n') fputc('\n', stderr);
}

static void on_error(void* context, const char* format, ...) {
    va_list args;
    (void)context;
    va_start(args, format);
    print_message("error", format, args);
    va_end(args);
}

static void on_warning(void* context, const char* format, ...) {
    va_list args;
    (void)context;
    va_start(args, format);
    print_message("warning", format, args);
    va_end(args);
}

static void on_info(void* context, const char* format, ...) {
    va_list args;
    (void)context;
    va_start(args, format);
    print_message("info", format, args);
    va_end(args);
}

/* ---- A bufstream that writes a stream to a file -------------------------- */

typedef struct file_sink {
    bufstream_tt bs; /* handed to the library; private_data points back here */
    int32_t stream_number;
    FILE* out;
    uint64_t units;
    uint64_t bytes;
} file_sink;

static file_sink* sink_of(bufstream_tt* bs) { return (file_sink*)bs->private_data; }

/* The bytes of a unit, at most CHUNK_LIMIT at a time. Taking fewer bytes than
 * offered tells the library that delivery failed: it stops the parser. */
static uint32_t sink_put_bytes(bufstream_tt* bs, const uint8_t* bytes, uint32_t count) {
    file_sink* sink = sink_of(bs);
    size_t written = fwrite(bytes, 1, count, sink->out);
    sink->bytes += written;
    return (uint32_t)written;
}

static uint32_t sink_chunk_limit(bufstream_tt* bs) {
    (void)bs;
    return CHUNK_LIMIT;
}

/* Information records about the unit being delivered. This host only counts
 * the pieces that start a unit; the other records (timing, timecode,
 * colorimetry) are ignored. */
static uint32_t sink_info_call(bufstream_tt* bs, uint32_t offset, uint32_t info_id, void* record,
                               uint32_t record_size) {
    (void)offset;
    if (info_id == UNIT_INFO_ID && record != NULL && record_size >= UNIT_INFO_SIZE) {
        uint32_t flags;
        memcpy(&flags, (const uint8_t*)record + UNIT_FLAGS_AT, sizeof flags);
        if (flags & PIECE_STARTS_UNIT) sink_of(bs)->units++;
    }
    return 0;
}

static int sink_open(file_sink* sink, const char* folder, int32_t stream_number) {
    char name[4096];
    int length;
    memset(sink, 0, sizeof *sink);
    sink->stream_number = stream_number;
    sink->bs.put_bytes = sink_put_bytes;
    sink->bs.chunk_limit = sink_chunk_limit;
    sink->bs.info_call = sink_info_call;
    sink->bs.private_data = sink;
    length = snprintf(name, sizeof name, "%s/stream%" PRId32 ".bin", folder, stream_number);
    if (length < 0 || length >= (int)sizeof name) {
        fprintf(stderr, "push_host: the output folder's name is too long\n");
        return 0;
    }
    sink->out = fopen(name, "wb");
    if (sink->out == NULL) {
        fprintf(stderr, "push_host: cannot write %s\n", name);
        return 0;
    }
    return 1;
}

/* ---- The host -------------------------------------------------------------- */

static void list_stream(mxfdmux_tt demux, int32_t number) {
    mxfdmux_stream_info info;
    mxfdmux_stream_format_tt format;
    if (mxfDemuxGetStreamInfo(demux, &info, number) != 0 || mxfDemuxGetStreamFormat(demux, &format, number) != 0) {
        return; /* the library has reported why */
    }
    printf("stream %" PRId32 ": type %" PRIu32 ", %" PRId64 " edit units", number, format.stream_type, format.duration);
    if (info.width != 0) printf(", picture %" PRIu32 "x%" PRIu32, info.width, info.height);
    if (info.samples_per_second != 0) {
        printf(", sound %" PRIu32 " Hz, %" PRIu32 " channels, %" PRIu32 " bits", info.samples_per_second, info.channels,
               info.bits_per_sample);
    }
    printf("\n");
}

int main(int argc, char** argv) {
    vx_callbacks_t callbacks;
    mxfdmux_settings settings;
    mxfdmux_parser_settings parser_settings;
    mxfdmux_file_info file_info;
    mxfdmux_tt demux;
    file_sink* sinks = NULL;
    uint32_t stream_count = 0;
    uint32_t opened_sinks = 0;
    uint32_t parser;
    uint32_t i;
    int32_t result;
    int status = 1;

    if (argc != 3) {
        fprintf(stderr, "usage: push_host FILE.mxf OUTDIR\n");
        return 1;
    }

    /* Callbacks left null get functions that do nothing; zeroed settings read
     * a complete file with no external index file. */
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.error_message = on_error;
    callbacks.warning_message = on_warning;
    callbacks.info_message = on_info;
    memset(&settings, 0, sizeof settings);
    demux = mxfDemuxNew(&callbacks, NULL, &settings);
    if (demux == NULL) return 1;

    result = mxfDemuxOpen(demux, NULL, argv[1]);
    if (result != 0) {
        fprintf(stderr, "push_host: cannot open %s%s\n", argv[1],
                result == 2 ? ": it does not exist yet or holds too little data" : "");
        mxfDemuxFree(demux);
        return result == 2 ? 2 : 1;
    }

    if (mxfDemuxGetFileInfo(demux, &file_info) != 0) goto done;
    stream_count = file_info.stream_count;
    printf("%s: %" PRIu32 " streams, %" PRId64 " edit units\n", argv[1], stream_count, file_info.duration);
    for (i = 0; i < stream_count; ++i) list_stream(demux, (int32_t)i);
    if (stream_count == 0) {
        status = 0;
        goto done;
    }

    /* One parser reads the file once and hands each element to the stream it
     * belongs to; a file whose streams lie in separate bodies or files gets
     * child parsers behind it, and is still pushed through this number. */
    memset(&parser_settings, 0, sizeof parser_settings); /* file_buffer_size 0: 1 MiB */
    parser = mxfDemuxNewParser(demux, &parser_settings);
    if (parser == 0) goto done;

    sinks = calloc(stream_count, sizeof *sinks);
    if (sinks == NULL) {
        fprintf(stderr, "push_host: out of memory\n");
        goto done;
    }
    for (i = 0; i < stream_count; ++i) {
        mxfdmux_stream_settings stream;
        if (!sink_open(&sinks[i], argv[2], (int32_t)i)) goto done;
        ++opened_sinks;
        stream.stream_number = (int32_t)i;
        stream.bufstream = &sinks[i].bs;
        if (mxfDemuxAddStream(demux, parser, &stream) != 0) goto done;
    }

    /* Each push delivers what it can (a positive count); 0 is the end of the
     * file, -1 a failure the library has reported. */
    do {
        result = mxfDemuxPush(demux, parser);
    } while (result > 0);
    if (result < 0) {
        fprintf(stderr, "push_host: mxfDemuxPush failed\n");
        goto done;
    }

    for (i = 0; i < stream_count; ++i) {
        printf("stream %" PRId32 ": %" PRIu64 " units, %" PRIu64 " bytes\n", sinks[i].stream_number, sinks[i].units,
               sinks[i].bytes);
    }
    status = 0;

done:
    /* The instance holds pointers to the bufstreams: free it first. */
    mxfDemuxFree(demux);
    for (i = 0; i < opened_sinks; ++i) {
        if (fclose(sinks[i].out) != 0) {
            fprintf(stderr, "push_host: writing stream %" PRIu32 " failed\n", i);
            status = 1;
        }
    }
    free(sinks);
    return status;
}
