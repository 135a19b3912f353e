/* pull_host: the smallest complete host of vx_demux_mxf in pull mode.
 *
 *     pull_host FILE.mxf OUTDIR
 *
 * Does what push_host does, through pull requests: every stream is attached
 * to a parser of its own with a bufstream whose chunk limit is 0, and the host
 * asks the library for each stream's next piece in turn, writing its bytes to
 * OUTDIR/stream<N>.bin (OUTDIR must exist). It prints for each stream the
 * number of units and bytes it received. Exit status 0 on success, 1 on
 * failure, 2 when the file holds too little data yet. */
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vx_demux_mxf.h"

/* The pull request for a stream's next piece and the record it fills. */
#define UNIT_INFO_ID 0xD1000u
#define UNIT_INFO_SIZE 82u
#define UNIT_ADDRESS_AT 0        /* uint64: where the piece's bytes are, valid until the next request */
#define UNIT_SIZE_AT 8           /* uint32: bytes in the piece */
#define UNIT_FLAGS_AT 12         /* uint32: 0x1 the piece starts a unit, 0x4 it completes it */
#define UNIT_END_OF_STREAM_AT 73 /* uint8: 1 when the stream has no more units */
#define PIECE_STARTS_UNIT 0x1u
#define FAILED_REQUEST 0xFFFFFFFFu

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

/* ---- A stream pulled into a file ------------------------------------------ */

typedef struct pulled_stream {
    bufstream_tt bs; /* handed to the library, which takes over its info_call */
    int32_t stream_number;
    uint32_t parser;
    FILE* out;
    int ended;
    uint64_t units;
    uint64_t bytes;
} pulled_stream;

/* A chunk limit of 0 asks for pull mode: at attach time the library puts its
 * own request handler into info_call (and its state into info_context). */
static uint32_t pulled_chunk_limit(bufstream_tt* bs) {
    (void)bs;
    return 0;
}

/* Stands in info_call until the library replaces it, so that the host can
 * see that it did. */
static uint32_t pulled_no_info(bufstream_tt* bs, uint32_t offset, uint32_t info_id, void* record,
                               uint32_t record_size) {
    (void)bs;
    (void)offset;
    (void)info_id;
    (void)record;
    (void)record_size;
    return 0;
}

static int pulled_open(pulled_stream* s, const char* folder, int32_t stream_number) {
    char name[4096];
    int length;
    memset(s, 0, sizeof *s);
    s->stream_number = stream_number;
    s->bs.chunk_limit = pulled_chunk_limit;
    s->bs.info_call = pulled_no_info;
    s->bs.private_data = s;
    length = snprintf(name, sizeof name, "%s/stream%" PRId32 ".bin", folder, stream_number);
    if (length < 0 || length >= (int)sizeof name) {
        fprintf(stderr, "pull_host: the output folder's name is too long\n");
        return 0;
    }
    s->out = fopen(name, "wb");
    if (s->out == NULL) {
        fprintf(stderr, "pull_host: cannot write %s\n", name);
        return 0;
    }
    return 1;
}

/* Asks for the stream's next piece and writes it out: 1 on success (the
 * stream may have ended), 0 on failure. */
static int pull_piece(pulled_stream* s) {
    uint8_t record[UNIT_INFO_SIZE];
    uint64_t address;
    uint32_t size;
    uint32_t flags;

    memset(record, 0, sizeof record);
    if (s->bs.info_call(&s->bs, 0, UNIT_INFO_ID, record, UNIT_INFO_SIZE) == FAILED_REQUEST) {
        fprintf(stderr, "pull_host: the request for stream %" PRId32 " failed\n", s->stream_number);
        return 0;
    }
    if (record[UNIT_END_OF_STREAM_AT] == 1) {
        s->ended = 1;
        return 1;
    }
    memcpy(&address, record + UNIT_ADDRESS_AT, sizeof address);
    memcpy(&size, record + UNIT_SIZE_AT, sizeof size);
    memcpy(&flags, record + UNIT_FLAGS_AT, sizeof flags);
    if (size != 0) {
        /* The bytes lie in the library's buffer: use or copy them before the
         * stream's next request. */
        const uint8_t* bytes = (const uint8_t*)(uintptr_t)address;
        if (bytes == NULL || fwrite(bytes, 1, size, s->out) != size) {
            fprintf(stderr, "pull_host: writing stream %" PRId32 " failed\n", s->stream_number);
            return 0;
        }
        s->bytes += size;
    }
    if (flags & PIECE_STARTS_UNIT) s->units++;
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
    pulled_stream* streams = NULL;
    uint32_t stream_count = 0;
    uint32_t opened_streams = 0;
    uint32_t i;
    int32_t result;
    int active;
    int status = 1;

    if (argc != 3) {
        fprintf(stderr, "usage: pull_host FILE.mxf OUTDIR\n");
        return 1;
    }

    memset(&callbacks, 0, sizeof callbacks);
    callbacks.error_message = on_error;
    callbacks.warning_message = on_warning;
    callbacks.info_message = on_info;
    memset(&settings, 0, sizeof settings);
    demux = mxfDemuxNew(&callbacks, NULL, &settings);
    if (demux == NULL) return 1;

    result = mxfDemuxOpen(demux, NULL, argv[1]);
    if (result != 0) {
        fprintf(stderr, "pull_host: cannot open %s%s\n", argv[1],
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

    streams = calloc(stream_count, sizeof *streams);
    if (streams == NULL) {
        fprintf(stderr, "pull_host: out of memory\n");
        goto done;
    }
    /* A pull request reads its parser forward to the stream's next element,
     * passing over the elements of other streams: each stream gets a parser
     * of its own. */
    memset(&parser_settings, 0, sizeof parser_settings); /* file_buffer_size 0: 1 MiB */
    for (i = 0; i < stream_count; ++i) {
        mxfdmux_stream_settings stream;
        pulled_stream* s = &streams[i];
        if (!pulled_open(s, argv[2], (int32_t)i)) goto done;
        ++opened_streams;
        s->parser = mxfDemuxNewParser(demux, &parser_settings);
        if (s->parser == 0) goto done;
        stream.stream_number = (int32_t)i;
        stream.bufstream = &s->bs;
        if (mxfDemuxAddStream(demux, s->parser, &stream) != 0) goto done;
        if (s->bs.info_call == pulled_no_info) {
            fprintf(stderr, "pull_host: stream %" PRIu32 " is not in pull mode\n", i);
            goto done;
        }
    }

    /* One piece of every stream in turn, until every stream has ended. */
    do {
        active = 0;
        for (i = 0; i < stream_count; ++i) {
            if (streams[i].ended) continue;
            if (!pull_piece(&streams[i])) goto done;
            if (!streams[i].ended) active = 1;
        }
    } while (active);

    for (i = 0; i < stream_count; ++i) {
        printf("stream %" PRId32 ": %" PRIu64 " units, %" PRIu64 " bytes\n", streams[i].stream_number, streams[i].units,
               streams[i].bytes);
    }
    status = 0;

done:
    /* The instance holds pointers to the bufstreams: free it first. */
    mxfDemuxFree(demux);
    for (i = 0; i < opened_streams; ++i) {
        if (fclose(streams[i].out) != 0) {
            fprintf(stderr, "pull_host: writing stream %" PRIu32 " failed\n", i);
            status = 1;
        }
    }
    free(streams);
    return status;
}
