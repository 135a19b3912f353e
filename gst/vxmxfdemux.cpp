// vxmxfdemux: reads MXF through the vx_demux_mxf library and puts each
// stream out on a sometimes pad.
//
// Pull mode (upstream answers range requests): the library's external I/O
// reads with gst_pad_pull_range, so index tables, external index files and
// seeks work; a task on the sink pad opens the file and pushes it. Push mode
// (upstream only pushes): the file is read as a growing file, from the
// buffers that have arrived; seeks are refused.
#include "vxmxfdemux.h"

#include <gst/base/gstflowcombiner.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_source.h"
#include "picture_type.h"
#include "stream_caps.h"
#include "unit_output.h"
#include "vx_demux_mxf.h"

GST_DEBUG_CATEGORY_STATIC(vx_mxf_demux_debug);
#define GST_CAT_DEFAULT vx_mxf_demux_debug

namespace {

using vxgst::byte_source;
using vxgst::finished_unit;
using vxgst::stream_description;
using vxgst::unit_output;

constexpr int64_t ticks_per_second = 27000000;
// The most bytes a bufstream takes at once: larger units come in pieces,
// which the bufstream joins.
constexpr uint32_t chunk_limit = 4u << 20;
// An index entry's flags: a unit where decoding can start, and the picture
// type (00 an I picture, which open GOPs carry without the first flag).
constexpr uint8_t random_access_flag = 0x80;
constexpr uint8_t picture_type_mask = 0x30;

GstClockTime ticks_to_time(int64_t ticks) {
    if (ticks < 0) return GST_CLOCK_TIME_NONE;
    return gst_util_uint64_scale_int(guint64(ticks), 1000, 27);
}

int64_t time_to_ticks(GstClockTime time) {
    if (!GST_CLOCK_TIME_IS_VALID(time)) return 0;
    const guint64 t = gst_util_uint64_scale_int(time, 27, 1000);
    return t > guint64(INT64_MAX) ? INT64_MAX : int64_t(t);
}

struct index_entry {
    uint64_t offset;
    bool key;
};

struct demux_state;

struct stream_state {
    demux_state* demux = nullptr;
    VxMxfDemux* element = nullptr;
    int32_t number = 0;
    uint32_t stream_type = 0;
    GstPad* pad = nullptr;
    stream_description description;
    std::unique_ptr<unit_output> output;
    std::vector<index_entry> index;  // in file order, to find a unit by its key offset
    int64_t reorder_delay = 0;       // units a picture is decoded before it is shown, at most
    int64_t unit_ticks = 0;          // pictures: one unit's duration
    int64_t duration_units = 0;
    uint64_t sample_count = 0;
    int64_t decode_number = 0;  // the next unit's place in decoding order, when the index does not say
    int64_t units_since_refresh = 0;
    bool index_stale = false;
    bool discont = true;
    bool past_stop = false;
    bool tags_sent = false;

    ~stream_state() {
        if (description.caps) gst_caps_unref(description.caps);
    }
};

struct demux_state {
    mxfdmux_tt demux = nullptr;
    uint32_t parser = 0;
    mxfdmux_external_io io{};
    byte_source source;
    std::vector<std::unique_ptr<stream_state>> streams;
    GstFlowCombiner* combiner = gst_flow_combiner_new();
    GstFlowReturn flow = GST_FLOW_OK;

    bool pull = false;
    bool opened = false;
    bool failed = false;
    std::string file_name;
    std::string last_error;
    std::string last_info;  // a file too short to open is told about in an information message

    GstSegment segment{};
    bool need_segment = true;
    guint32 seqnum = 0;
    guint32 seek_seqnum = GST_SEQNUM_INVALID;  // a bin sends one seek to every sink: it arrives once per pad
    guint group_id = 0;
    GstClockTime position = GST_CLOCK_TIME_NONE;  // the latest timestamp pushed (object lock)
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    int edit_rate_n = 0;  // the file's edit rate, for positions in frames
    int edit_rate_d = 1;
    bool has_start_timecode = false;
    vx_time_code_t start_timecode{};

    // Properties, read when the file is opened.
    int index_mode = 0;
    std::string index_file;
    bool open_external_files = false;

    ~demux_state() { gst_flow_combiner_free(combiner); }
};

enum property_id { prop_0, prop_index_mode, prop_index_file, prop_open_external_files };

}  // namespace

struct _VxMxfDemux {
    GstElement parent;
    GstPad* sinkpad;
    demux_state* state;
};

G_DEFINE_TYPE(VxMxfDemux, vx_mxf_demux, GST_TYPE_ELEMENT)

namespace {

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/mxf"));

GstStaticPadTemplate video_template = GST_STATIC_PAD_TEMPLATE(
    "video_%u", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("video/mpeg, mpegversion = (int) { 2, 4 }, systemstream = (boolean) false; "
                    "video/x-h264, stream-format = (string) byte-stream, alignment = (string) au; "
                    "video/x-h265, stream-format = (string) byte-stream, alignment = (string) au; "
                    "video/x-prores; video/x-dv, systemstream = (boolean) false; video/x-dnxhd; image/x-jpc"));

GstStaticPadTemplate audio_template = GST_STATIC_PAD_TEMPLATE(
    "audio_%u", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { U8, S16LE, S24LE, S32LE }, layout = (string) interleaved, "
                    "rate = (int) [ 1, MAX ], channels = (int) [ 1, 64 ]; "
                    "audio/mpeg, mpegversion = (int) 1; audio/x-alaw"));

// ---- The library's messages -------------------------------------------------------------------

std::string format_message(const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

void on_error(void* context, const char* format, ...) {
    auto* self = static_cast<VxMxfDemux*>(context);
    va_list args;
    va_start(args, format);
    self->state->last_error = format_message(format, args);
    va_end(args);
    GST_WARNING_OBJECT(self, "library error: %s", self->state->last_error.c_str());
}

void on_warning(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = format_message(format, args);
    va_end(args);
    GST_WARNING_OBJECT(context, "%s", text.c_str());
}

void on_info(void* context, const char* format, ...) {
    auto* self = static_cast<VxMxfDemux*>(context);
    va_list args;
    va_start(args, format);
    self->state->last_info = format_message(format, args);
    va_end(args);
    GST_INFO_OBJECT(self, "%s", self->state->last_info.c_str());
}

void on_progress(void* context, int32_t percent, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = format_message(format, args);
    va_end(args);
    GST_DEBUG_OBJECT(context, "%d%% %s", int(percent), text.c_str());
}

// The library's last error as the element's error message.
void post_library_error(VxMxfDemux* self, const char* what) {
    demux_state* st = self->state;
    const std::string message = !st->last_error.empty() ? st->last_error
                                : !st->last_info.empty() ? st->last_info
                                                         : std::string(what);
    GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("%s", message.c_str()), ("%s", what));
    st->failed = true;
}

// ---- Units out -----------------------------------------------------------------------------------

const index_entry* find_entry(const stream_state& s, int64_t key_offset, int64_t& number) {
    if (key_offset < 0 || s.index.empty()) return nullptr;
    auto it = std::lower_bound(s.index.begin(), s.index.end(), uint64_t(key_offset),
                               [](const index_entry& e, uint64_t offset) { return e.offset < offset; });
    if (it == s.index.end() || it->offset != uint64_t(key_offset)) return nullptr;
    number = int64_t(it - s.index.begin());
    return &*it;
}

void read_index(stream_state& s, const mxfdmux_stream_format_tt& format);

// A growing file's index grows with it: when units are missing from the
// copy, it is read again between pushes (never from inside one).
void note_missing_entry(stream_state& s) {
    constexpr int64_t units_between_refreshes = 16;
    if (s.demux->pull || ++s.units_since_refresh < units_between_refreshes) return;
    s.units_since_refresh = 0;
    s.index_stale = true;
}

void refresh_indexes(demux_state* st) {
    for (auto& s : st->streams) {
        if (!s->index_stale) continue;
        s->index_stale = false;
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(st->demux, &format, s->number) == 0 && format.index_entry_count > s->index.size()) {
            read_index(*s, format);
        }
    }
}

void add_timecode_meta(const stream_state& s, GstBuffer* buffer, const vx_time_code_t& tc) {
    int n = s.description.rate_n;
    int d = s.description.rate_d;
    // The timecode counts at its own rounded rate, which for 30000/1001
    // pictures is 30.
    if (tc.frame_rate > 0 && (n <= 0 || uint32_t((n + d - 1) / d) != tc.frame_rate)) {
        n = int(std::min<uint32_t>(tc.frame_rate, 1000));
        d = 1;
    }
    if (n <= 0) return;
    const auto flags = tc.drop_frame ? GST_VIDEO_TIME_CODE_FLAGS_DROP_FRAME : GST_VIDEO_TIME_CODE_FLAGS_NONE;
    GstVideoTimeCode code;
    gst_video_time_code_init(&code, guint(n), guint(d), nullptr, flags, tc.hours, tc.minutes, tc.seconds, tc.frames, 0);
    if (gst_video_time_code_is_valid(&code)) gst_buffer_add_video_time_code_meta(buffer, &code);
    gst_video_time_code_clear(&code);
}

void deliver_unit(void* owner, finished_unit& unit) {
    auto* s = static_cast<stream_state*>(owner);
    demux_state* st = s->demux;
    if (s->past_stop || !unit.buffer) return;
    GstBuffer* buffer = unit.buffer;
    const gsize size = gst_buffer_get_size(buffer);

    int64_t number = s->decode_number;
    const index_entry* entry = nullptr;
    if (s->description.picture) {
        entry = find_entry(*s, unit.key_offset, number);
        if (!entry) note_missing_entry(*s);
    }
    s->decode_number = number + 1;

    const GstClockTime pts = unit.timestamp_valid ? ticks_to_time(unit.timestamp) : GST_CLOCK_TIME_NONE;
    GstClockTime dts = pts;
    if (!entry && s->description.may_reorder) {
        // Without an index entry (a growing file before its index) the
        // delay between decoding and showing is not known yet: the unit
        // carries its showing time only.
        dts = GST_CLOCK_TIME_NONE;
    } else if (s->description.picture && s->reorder_delay > 0 && s->unit_ticks > 0) {
        // Pictures are decoded in file order, shown reordered: the decoding
        // time runs that many units behind (from 0, never after the showing).
        const int64_t place = number - s->reorder_delay;
        dts = place <= 0 ? 0 : ticks_to_time(place <= INT64_MAX / s->unit_ticks ? place * s->unit_ticks : INT64_MAX);
        if (GST_CLOCK_TIME_IS_VALID(pts) && dts > pts) dts = pts;
    }

    // The segment's stop: decoding order counts, so that the pictures shown
    // before the stop all go out.
    const GstClockTime when = GST_CLOCK_TIME_IS_VALID(dts) ? dts : pts;
    if (GST_CLOCK_TIME_IS_VALID(st->segment.stop) && GST_CLOCK_TIME_IS_VALID(when) && when >= st->segment.stop) {
        s->past_stop = true;
        st->flow = gst_flow_combiner_update_pad_flow(st->combiner, s->pad, GST_FLOW_EOS);
        return;
    }

    unit.buffer = nullptr;
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = dts;
    GST_BUFFER_DURATION(buffer) = unit.duration > 0 ? ticks_to_time(unit.duration) : GST_CLOCK_TIME_NONE;
    // A growing file's last units have no end yet: a picture lasts one
    // unit, raw sound as long as its samples.
    if (unit.duration <= 0 && s->description.picture && s->unit_ticks > 0) {
        GST_BUFFER_DURATION(buffer) = ticks_to_time(s->unit_ticks);
    } else if (unit.duration <= 0 && s->description.sample_bytes > 0) {
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(size / guint64(s->description.sample_bytes), GST_SECOND,
                                                            guint64(s->description.rate_n));
    }
    GST_BUFFER_OFFSET(buffer) = unit.key_offset >= 0 ? guint64(unit.key_offset) : GST_BUFFER_OFFSET_NONE;
    GST_BUFFER_OFFSET_END(buffer) =
        unit.value_offset >= 0 ? guint64(unit.value_offset) + (unit.value_length ? unit.value_length : size)
                               : GST_BUFFER_OFFSET_NONE;
    bool key = entry ? entry->key : true;
    if (!entry && s->description.picture) {
        // No index entry (a growing file before its index): the picture's
        // own header says.
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            key = vxgst::picture_is_key(s->stream_type, map.data, map.size);
            gst_buffer_unmap(buffer, &map);
        }
    }
    if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    if (s->discont) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        s->discont = false;
    }
    if (s->description.picture && unit.has_timecode) add_timecode_meta(*s, buffer, unit.timecode);
    if (GST_CLOCK_TIME_IS_VALID(when)) {
        GST_OBJECT_LOCK(s->element);
        if (!GST_CLOCK_TIME_IS_VALID(st->position) || when > st->position) st->position = when;
        GST_OBJECT_UNLOCK(s->element);
    }
    const GstFlowReturn ret = gst_pad_push(s->pad, buffer);
    st->flow = gst_flow_combiner_update_pad_flow(st->combiner, s->pad, ret);
}

// ---- Events downstream ----------------------------------------------------------------------------

GstTagList* stream_tags(const demux_state& st, const stream_state& s) {
    GstTagList* tags = gst_tag_list_new(GST_TAG_CONTAINER_FORMAT, "MXF", nullptr);
    gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, s.description.picture ? GST_TAG_VIDEO_CODEC : GST_TAG_AUDIO_CODEC,
                     s.description.codec, nullptr);
    if (st.has_start_timecode) {
        char text[16];
        vxgst::format_timecode(st.start_timecode, text);
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, VX_TAG_START_TIMECODE, text, nullptr);
    }
    return tags;
}

void send_segments(VxMxfDemux* self) {
    demux_state* st = self->state;
    for (auto& s : st->streams) {
        GstEvent* event = gst_event_new_segment(&st->segment);
        if (st->seqnum) gst_event_set_seqnum(event, st->seqnum);
        gst_pad_push_event(s->pad, event);
        if (!s->tags_sent) {
            gst_pad_push_event(s->pad, gst_event_new_tag(stream_tags(*st, *s)));
            s->tags_sent = true;
        }
    }
    st->need_segment = false;
}

void push_to_all(VxMxfDemux* self, GstEvent* event) {
    demux_state* st = self->state;
    if (st->seqnum) gst_event_set_seqnum(event, st->seqnum);
    for (auto& s : st->streams) gst_pad_push_event(s->pad, gst_event_ref(event));
    gst_event_unref(event);
}

void finish_outputs(demux_state* st) {
    for (auto& s : st->streams) s->output->finish();
}

// ---- Opening ----------------------------------------------------------------------------------------

bool make_instance(VxMxfDemux* self) {
    demux_state* st = self->state;
    mxfdmux_settings settings{};
    settings.convert_units = 1;
    // As the tool does: every track with a descriptor becomes a stream (and
    // sound-only files timed in samples open); those without caps get no pad.
    settings.open_all_essence = 1;
    st->io = st->source.io_record();
    settings.external_io = &st->io;
    settings.growing_files = st->pull ? 0 : 1;
    settings.open_external_files = st->open_external_files ? 1 : 0;
    settings.index_mode = uint8_t(st->index_mode);
    settings.index_file_name = st->index_file.empty() ? nullptr : st->index_file.c_str();
    vx_callbacks_t callbacks{};
    callbacks.context = self;
    callbacks.error_message = on_error;
    callbacks.warning_message = on_warning;
    callbacks.info_message = on_info;
    callbacks.progress_message = on_progress;
    st->demux = mxfDemuxNew(&callbacks, nullptr, &settings);
    if (!st->demux) {
        post_library_error(self, "the library could not make an instance");
        return false;
    }
    return true;
}

void read_index(stream_state& s, const mxfdmux_stream_format_tt& format) {
    s.index.clear();
    if (!format.index_entries || format.index_entry_size < 11) return;
    s.index.reserve(format.index_entry_count);
    for (uint32_t i = 0; i < format.index_entry_count; ++i) {
        const uint8_t* e = format.index_entries + std::size_t(i) * format.index_entry_size;
        uint64_t offset = 0;
        for (int b = 0; b < 8; ++b) offset = offset << 8 | e[3 + b];
        s.index.push_back({offset, (e[2] & random_access_flag) != 0 || (e[2] & picture_type_mask) == 0});
        const int64_t temporal_offset = int8_t(e[0]);
        s.reorder_delay = std::max(s.reorder_delay, temporal_offset);
    }
    // The lookup by offset needs file order, which an index has.
    if (!std::is_sorted(s.index.begin(), s.index.end(),
                        [](const index_entry& a, const index_entry& b) { return a.offset < b.offset; })) {
        s.index.clear();
    }
}

GstPad* make_pad(VxMxfDemux* self, stream_state& s);

// 0: open; 1: failed (the error is posted); 2: not enough data yet.
int open_file(VxMxfDemux* self) {
    demux_state* st = self->state;
    if (!st->demux && !make_instance(self)) return 1;
    if (!st->pull) mxfDemuxUpdateFilesize(st->demux, 0, st->source.size());
    st->last_error.clear();
    st->last_info.clear();
    const std::string name = st->file_name.empty() ? std::string("stream.mxf") : st->file_name;
    const int32_t opened = mxfDemuxOpen(st->demux, nullptr, name.c_str());
    if (opened == 2 && !st->pull) return 2;
    if (opened != 0) {
        post_library_error(self, "the file cannot be opened");
        return 1;
    }
    mxfdmux_file_info info{};
    if (mxfDemuxGetFileInfo(st->demux, &info) != 0) {
        post_library_error(self, "the file's information cannot be read");
        return 1;
    }
    st->has_start_timecode = mxfDemuxGetStartTimecode(st->demux, &st->start_timecode) == 0;

    for (uint32_t n = 0; n < info.stream_count && n <= uint32_t(INT32_MAX); ++n) {
        mxfdmux_stream_info si{};
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamInfo(st->demux, &si, int32_t(n)) != 0 ||
            mxfDemuxGetStreamFormat(st->demux, &format, int32_t(n)) != 0) {
            continue;
        }
        if (si.encrypted) {
            GST_INFO_OBJECT(self, "stream %u is encrypted and is not exposed", n);
            continue;
        }
        auto s = std::make_unique<stream_state>();
        s->description = vxgst::describe_stream(si, format);
        if (!s->description.caps) {
            GST_INFO_OBJECT(self, "stream %u (type %u) has no caps and is not exposed", n, format.stream_type);
            continue;
        }
        s->demux = st;
        s->element = self;
        s->number = int32_t(n);
        s->stream_type = format.stream_type;
        s->duration_units = format.duration;
        s->sample_count = format.sample_count;
        if (s->description.picture) {
            read_index(*s, format);
            if (s->description.rate_n > 0) {
                s->unit_ticks = ticks_per_second * s->description.rate_d / s->description.rate_n;
            }
            if (st->edit_rate_n == 0 && s->description.rate_n > 0) {
                st->edit_rate_n = s->description.rate_n;
                st->edit_rate_d = s->description.rate_d;
            }
        } else if (st->edit_rate_n == 0) {
            vxgst::frame_rate_of_code(si.audio_frame_rate_code, st->edit_rate_n, st->edit_rate_d);
        }
        GstClockTime length = GST_CLOCK_TIME_NONE;
        if (s->description.picture && s->description.rate_n > 0 && s->duration_units > 0) {
            length = gst_util_uint64_scale(guint64(s->duration_units), GST_SECOND * guint64(s->description.rate_d),
                                           guint64(s->description.rate_n));
        } else if (s->description.sound && s->sample_count > 0) {
            length = gst_util_uint64_scale(s->sample_count, GST_SECOND, guint64(s->description.rate_n));
        }
        if (GST_CLOCK_TIME_IS_VALID(length) && (!GST_CLOCK_TIME_IS_VALID(st->duration) || length > st->duration)) {
            st->duration = length;
        }
        s->output = std::make_unique<unit_output>(chunk_limit, deliver_unit, s.get());
        st->streams.push_back(std::move(s));
    }
    if (st->streams.empty()) {
        GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("The file holds no stream this element can put out"), (nullptr));
        st->failed = true;
        return 1;
    }

    mxfdmux_parser_settings parser_settings{};
    st->parser = mxfDemuxNewParser(st->demux, &parser_settings);
    if (st->parser == 0) {
        post_library_error(self, "the library could not make a parser");
        return 1;
    }
    for (auto& s : st->streams) {
        mxfdmux_stream_settings attach{s->number, s->output->bufstream()};
        if (mxfDemuxAddStream(st->demux, st->parser, &attach) != 0) {
            post_library_error(self, "a stream cannot be attached");
            return 1;
        }
    }

    if (!st->pull) {
        // The group of upstream's stream, as every demuxer keeps it.
        if (GstEvent* start = gst_pad_get_sticky_event(self->sinkpad, GST_EVENT_STREAM_START, 0)) {
            if (!gst_event_parse_group_id(start, &st->group_id)) st->group_id = 0;
            gst_event_unref(start);
        }
    }
    if (st->group_id == 0) st->group_id = gst_util_group_id_next();
    st->segment.duration = st->duration;
    for (auto& s : st->streams) {
        s->pad = make_pad(self, *s);
        gst_flow_combiner_add_pad(st->combiner, s->pad);
    }
    gst_element_no_more_pads(GST_ELEMENT(self));
    GST_OBJECT_LOCK(self);
    st->opened = true;
    GST_OBJECT_UNLOCK(self);
    st->need_segment = true;
    return 0;
}

// ---- Source pads --------------------------------------------------------------------------------------

bool convert(const stream_state& s, GstFormat from, gint64 value, GstFormat to, gint64& out) {
    if (from == to) {
        out = value;
        return true;
    }
    if (value == -1) {
        out = -1;
        return true;
    }
    const int n = s.description.rate_n;
    const int d = s.description.rate_d;
    if (n <= 0 || value < 0) return false;
    if (from == GST_FORMAT_TIME && to == GST_FORMAT_DEFAULT) {
        out = gint64(gst_util_uint64_scale(guint64(value), guint64(n), GST_SECOND * guint64(d)));
        return true;
    }
    if (from == GST_FORMAT_DEFAULT && to == GST_FORMAT_TIME) {
        out = gint64(gst_util_uint64_scale(guint64(value), GST_SECOND * guint64(d), guint64(n)));
        return true;
    }
    return false;
}

gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    auto* self = VX_MXF_DEMUX(parent);
    demux_state* st = self->state;
    auto* s = static_cast<stream_state*>(gst_pad_get_element_private(pad));
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_DURATION: {
        GstFormat format;
        gst_query_parse_duration(query, &format, nullptr);
        if (format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(st->duration)) {
            gst_query_set_duration(query, format, gint64(st->duration));
            return TRUE;
        }
        if (format == GST_FORMAT_DEFAULT && s) {
            const gint64 units = s->description.sound ? gint64(s->sample_count) : s->duration_units;
            if (units <= 0) return FALSE;
            gst_query_set_duration(query, format, units);
            return TRUE;
        }
        return FALSE;
    }
    case GST_QUERY_POSITION: {
        GstFormat format;
        gst_query_parse_position(query, &format, nullptr);
        GST_OBJECT_LOCK(self);
        const GstClockTime position = st->position;
        GST_OBJECT_UNLOCK(self);
        if (!GST_CLOCK_TIME_IS_VALID(position) || !s) return FALSE;
        gint64 value = 0;
        if (!convert(*s, GST_FORMAT_TIME, gint64(position), format, value)) return FALSE;
        gst_query_set_position(query, format, value);
        return TRUE;
    }
    case GST_QUERY_SEEKING: {
        GstFormat format;
        gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
        if (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT) return FALSE;
        gint64 end = -1;
        if (s && GST_CLOCK_TIME_IS_VALID(st->duration)) convert(*s, GST_FORMAT_TIME, gint64(st->duration), format, end);
        gst_query_set_seeking(query, format, st->pull && st->opened, 0, end);
        return TRUE;
    }
    case GST_QUERY_SEGMENT: {
        GST_OBJECT_LOCK(self);
        const GstSegment segment = st->segment;
        GST_OBJECT_UNLOCK(self);
        const gint64 start = gint64(gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, segment.start));
        const gint64 stop = GST_CLOCK_TIME_IS_VALID(segment.stop)
                                ? gint64(gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, segment.stop))
                                : gint64(segment.duration);
        gst_query_set_segment(query, segment.rate, GST_FORMAT_TIME, start, stop);
        return TRUE;
    }
    case GST_QUERY_CONVERT: {
        GstFormat from;
        GstFormat to;
        gint64 value = 0;
        gint64 out = 0;
        gst_query_parse_convert(query, &from, &value, &to, nullptr);
        if (!s || !convert(*s, from, value, to, out)) return FALSE;
        gst_query_set_convert(query, from, value, to, out);
        return TRUE;
    }
    default:
        return gst_pad_query_default(pad, parent, query);
    }
}

void sink_loop(gpointer data);

// A seek, in time or in frames (the file's edit units), forward only; pull
// mode only.
gboolean do_seek(VxMxfDemux* self, GstEvent* event) {
    demux_state* st = self->state;
    if (!st->pull) {
        GST_DEBUG_OBJECT(self, "seeking is refused in push mode: the file is read as it grows");
        return FALSE;
    }
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType start_type;
    GstSeekType stop_type;
    gint64 start;
    gint64 stop;
    gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
    if (rate <= 0.0) {
        GST_DEBUG_OBJECT(self, "only forward playback is supported");
        return FALSE;
    }
    if (format == GST_FORMAT_DEFAULT) {
        if (st->edit_rate_n <= 0) return FALSE;
        auto frames_to_time = [st](GstSeekType type, gint64& value) {
            if (type == GST_SEEK_TYPE_NONE || value < 0) return;
            value = gint64(gst_util_uint64_scale(guint64(value), GST_SECOND * guint64(st->edit_rate_d),
                                                 guint64(st->edit_rate_n)));
        };
        frames_to_time(start_type, start);
        frames_to_time(stop_type, stop);
        format = GST_FORMAT_TIME;
    }
    if (format != GST_FORMAT_TIME) return FALSE;

    const guint32 seqnum = gst_event_get_seqnum(event);
    GST_OBJECT_LOCK(self);
    const bool seen = seqnum == st->seek_seqnum;
    GST_OBJECT_UNLOCK(self);
    if (seen) return TRUE;
    const bool flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
    // Until the file is open its pads are still being made: no seek yet.
    GST_OBJECT_LOCK(self);
    const bool opened = st->opened;
    GST_OBJECT_UNLOCK(self);
    if (!opened) return FALSE;
    if (flush) {
        for (auto& s : st->streams) {
            GstEvent* e = gst_event_new_flush_start();
            gst_event_set_seqnum(e, seqnum);
            gst_pad_push_event(s->pad, e);
        }
    }
    gst_pad_pause_task(self->sinkpad);
    GST_PAD_STREAM_LOCK(self->sinkpad);
    if (!st->opened || st->failed) {
        GST_PAD_STREAM_UNLOCK(self->sinkpad);
        return FALSE;
    }

    GstSegment segment = st->segment;
    gboolean update = FALSE;
    gst_segment_do_seek(&segment, rate, format, flags, start_type, start, stop_type, stop, &update);
    mxfdmux_seek_info info{};
    info.seek_flags = MXFDMUX_SEEK_TIME | MXFDMUX_SEEK_RETURN_KEY_TIME | MXFDMUX_SEEK_RETURN_KEY_UNIT;
    info.start_pos = time_to_ticks(segment.start);
    const bool key_after = (flags & GST_SEEK_FLAG_KEY_UNIT) && (flags & GST_SEEK_FLAG_SNAP_AFTER);
    info.next_key_frame = key_after ? 1 : 0;
    info.previous_key_frame = key_after ? 0 : 1;
    st->last_error.clear();
    const int32_t result = mxfDemuxSetPositions(st->demux, st->parser, &info);
    const bool ok = result == 0 || result == 2;
    if (result == 0 && (flags & GST_SEEK_FLAG_KEY_UNIT) && info.key_time >= 0) {
        // Key-unit seeks start the segment where decoding starts.
        const GstClockTime key_time = ticks_to_time(info.key_time);
        segment.start = key_time;
        segment.position = key_time;
        segment.time = key_time;
    }
    if (!ok) GST_WARNING_OBJECT(self, "seek failed: %s", st->last_error.c_str());

    if (flush) {
        for (auto& s : st->streams) {
            GstEvent* e = gst_event_new_flush_stop(TRUE);
            gst_event_set_seqnum(e, seqnum);
            gst_pad_push_event(s->pad, e);
        }
    }
    if (ok || flush) {
        for (auto& s : st->streams) {
            s->output->drop();
            s->discont = true;
            s->past_stop = false;
            s->decode_number = result == 0 && info.key_unit >= 0 ? info.key_unit : 0;
        }
        gst_flow_combiner_reset(st->combiner);
        st->flow = GST_FLOW_OK;
        st->need_segment = true;
    }
    if (ok) {
        GST_OBJECT_LOCK(self);
        st->segment = segment;
        st->position = segment.start;
        GST_OBJECT_UNLOCK(self);
        st->seqnum = seqnum;
        st->seek_seqnum = seqnum;
        if (segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
            GstMessage* m = gst_message_new_segment_start(GST_OBJECT(self), GST_FORMAT_TIME, gint64(segment.start));
            gst_message_set_seqnum(m, seqnum);
            gst_element_post_message(GST_ELEMENT(self), m);
        }
    }
    gst_pad_start_task(self->sinkpad, sink_loop, self, nullptr);
    GST_PAD_STREAM_UNLOCK(self->sinkpad);
    return ok;
}

gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    auto* self = VX_MXF_DEMUX(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
        const gboolean ok = do_seek(self, event);
        gst_event_unref(event);
        return ok;
    }
    return gst_pad_event_default(pad, parent, event);
}

GstPad* make_pad(VxMxfDemux* self, stream_state& s) {
    GstElementClass* klass = GST_ELEMENT_GET_CLASS(self);
    GstPadTemplate* templ = gst_element_class_get_pad_template(klass, s.description.picture ? "video_%u" : "audio_%u");
    gchar* name = g_strdup_printf(s.description.picture ? "video_%d" : "audio_%d", int(s.number));
    GstPad* pad = gst_pad_new_from_template(templ, name);
    g_free(name);
    gst_pad_set_element_private(pad, &s);
    gst_pad_set_query_function(pad, src_query);
    gst_pad_set_event_function(pad, src_event);
    gst_pad_use_fixed_caps(pad);
    gst_pad_set_active(pad, TRUE);
    gchar* stream_id = gst_pad_create_stream_id_printf(pad, GST_ELEMENT(self), "%03d", int(s.number));
    GstEvent* start = gst_event_new_stream_start(stream_id);
    g_free(stream_id);
    gst_event_set_group_id(start, self->state->group_id);
    gst_event_set_stream_flags(start, GST_STREAM_FLAG_NONE);
    gst_pad_push_event(pad, start);
    gst_pad_set_caps(pad, s.description.caps);
    gst_element_add_pad(GST_ELEMENT(self), pad);
    return pad;
}

// ---- Pull mode: the task -----------------------------------------------------------------------------------

bool start_pull(VxMxfDemux* self) {
    demux_state* st = self->state;
    gint64 size = 0;
    if (!gst_pad_peer_query_duration(self->sinkpad, GST_FORMAT_BYTES, &size) || size <= 0) {
        GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("Upstream does not tell the size of the file"), (nullptr));
        st->failed = true;
        return false;
    }
    st->source.use_pull(self->sinkpad, uint64_t(size));
    // The file's name, for external index files and the further files of an
    // OP-Atom clip beside it.
    GstQuery* uri_query = gst_query_new_uri();
    if (gst_pad_peer_query(self->sinkpad, uri_query)) {
        gchar* uri = nullptr;
        gst_query_parse_uri(uri_query, &uri);
        if (uri) {
            if (gchar* path = g_filename_from_uri(uri, nullptr, nullptr)) {
                st->file_name = path;
                g_free(path);
            }
            g_free(uri);
        }
    }
    gst_query_unref(uri_query);
    return open_file(self) == 0;
}

void sink_loop(gpointer data) {
    auto* self = static_cast<VxMxfDemux*>(data);
    demux_state* st = self->state;
    GstFlowReturn ret = GST_FLOW_OK;
    bool error_posted = false;
    if (st->failed) {
        ret = GST_FLOW_ERROR;
        error_posted = true;
        goto pause;
    }
    if (!st->opened) {
        if (!start_pull(self)) {
            ret = GST_FLOW_ERROR;
            error_posted = true;
            goto pause;
        }
    }
    if (st->need_segment) send_segments(self);
    {
        st->source.clear_pull_flow();
        const int32_t pushed = mxfDemuxPush(st->demux, st->parser);
        if (pushed < 0) {
            if (st->source.pull_flow() == GST_FLOW_FLUSHING) {
                ret = GST_FLOW_FLUSHING;
            } else {
                post_library_error(self, "mxfDemuxPush failed");
                ret = GST_FLOW_ERROR;
                error_posted = true;
            }
            goto pause;
        }
        if (pushed == 0) {
            finish_outputs(st);
            ret = st->flow == GST_FLOW_OK ? GST_FLOW_EOS : st->flow;
            if (ret == GST_FLOW_OK) ret = GST_FLOW_EOS;
            goto pause;
        }
    }
    ret = st->flow;
    if (ret == GST_FLOW_OK) return;

pause:
    GST_DEBUG_OBJECT(self, "pausing the task: %s", gst_flow_get_name(ret));
    gst_pad_pause_task(self->sinkpad);
    if (ret == GST_FLOW_EOS) {
        if (st->segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
            const gint64 stop = GST_CLOCK_TIME_IS_VALID(st->segment.stop) ? gint64(st->segment.stop)
                                : GST_CLOCK_TIME_IS_VALID(st->duration)   ? gint64(st->duration)
                                                                          : gint64(st->position);
            GstMessage* m = gst_message_new_segment_done(GST_OBJECT(self), GST_FORMAT_TIME, stop);
            gst_message_set_seqnum(m, st->seqnum);
            gst_element_post_message(GST_ELEMENT(self), m);
            push_to_all(self, gst_event_new_segment_done(GST_FORMAT_TIME, stop));
        } else {
            push_to_all(self, gst_event_new_eos());
        }
    } else if (ret == GST_FLOW_NOT_LINKED || ret < GST_FLOW_EOS) {
        if (!error_posted) GST_ELEMENT_FLOW_ERROR(self, ret);
        push_to_all(self, gst_event_new_eos());
    }
}

// ---- Push mode: a growing file ----------------------------------------------------------------------------

GstFlowReturn push_available(VxMxfDemux* self) {
    demux_state* st = self->state;
    for (;;) {
        if (st->need_segment) send_segments(self);
        const int32_t pushed = mxfDemuxPush(st->demux, st->parser);
        refresh_indexes(st);
        if (pushed < 0) {
            if (st->source.lost_bytes()) {
                GST_ELEMENT_ERROR(self, STREAM, DEMUX,
                                  ("The file was read back further than the element keeps in push mode"),
                                  ("%s", st->last_error.c_str()));
                st->failed = true;
            } else {
                post_library_error(self, "mxfDemuxPush failed");
            }
            return GST_FLOW_ERROR;
        }
        if (pushed == 0 || st->flow != GST_FLOW_OK) break;
    }
    return st->flow;
}

GstFlowReturn sink_chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
    auto* self = VX_MXF_DEMUX(parent);
    demux_state* st = self->state;
    if (st->failed) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    st->source.append(buffer);
    if (!st->opened) {
        const int opened = open_file(self);
        if (opened == 2) return GST_FLOW_OK;
        if (opened != 0) return GST_FLOW_ERROR;
    } else if (mxfDemuxUpdateFilesize(st->demux, st->parser, st->source.size()) != 0) {
        post_library_error(self, "the file's new size was refused");
        return GST_FLOW_ERROR;
    }
    return push_available(self);
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    auto* self = VX_MXF_DEMUX(parent);
    demux_state* st = self->state;
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
        gst_event_unref(event);
        if (st->failed) return TRUE;
        if (!st->opened) {
            GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("%s", st->last_error.empty()
                                                              ? "The stream ended before the file could be opened"
                                                              : st->last_error.c_str()),
                              (nullptr));
            return TRUE;
        }
        if (push_available(self) == GST_FLOW_OK) finish_outputs(st);
        push_to_all(self, gst_event_new_eos());
        return TRUE;
    case GST_EVENT_SEGMENT:
    case GST_EVENT_CAPS:
    case GST_EVENT_STREAM_START:
        // The element makes its own for each stream.
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_FLUSH_STOP:
        for (auto& s : st->streams) {
            s->output->drop();
            s->discont = true;
        }
        gst_flow_combiner_reset(st->combiner);
        st->flow = GST_FLOW_OK;
        return gst_pad_event_default(pad, parent, event);
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

// ---- Activation and states -------------------------------------------------------------------------------

gboolean sink_activate(GstPad* sinkpad, GstObject*) {
    GstQuery* query = gst_query_new_scheduling();
    bool pull = false;
    if (gst_pad_peer_query(sinkpad, query)) {
        pull = gst_query_has_scheduling_mode_with_flags(query, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
    }
    gst_query_unref(query);
    return gst_pad_activate_mode(sinkpad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

gboolean sink_activate_mode(GstPad* sinkpad, GstObject* parent, GstPadMode mode, gboolean active) {
    auto* self = VX_MXF_DEMUX(parent);
    demux_state* st = self->state;
    switch (mode) {
    case GST_PAD_MODE_PULL:
        if (active) {
            st->pull = true;
            return gst_pad_start_task(sinkpad, sink_loop, self, nullptr);
        }
        return gst_pad_stop_task(sinkpad);
    case GST_PAD_MODE_PUSH:
        if (active) {
            st->pull = false;
            st->source.use_push();
        }
        return TRUE;
    default:
        return FALSE;
    }
}

void reset(VxMxfDemux* self) {
    demux_state* st = self->state;
    // The instance goes before the bufstreams it holds.
    if (st->demux) mxfDemuxFree(st->demux);
    st->demux = nullptr;
    st->parser = 0;
    for (auto& s : st->streams) {
        if (s->pad) {
            gst_flow_combiner_remove_pad(st->combiner, s->pad);
            gst_element_remove_pad(GST_ELEMENT(self), s->pad);
        }
    }
    st->streams.clear();
    gst_flow_combiner_clear(st->combiner);
    st->source.reset();
    st->flow = GST_FLOW_OK;
    GST_OBJECT_LOCK(self);
    st->opened = false;
    GST_OBJECT_UNLOCK(self);
    st->failed = false;
    st->file_name.clear();
    st->last_error.clear();
    st->last_info.clear();
    GST_OBJECT_LOCK(self);
    gst_segment_init(&st->segment, GST_FORMAT_TIME);
    st->position = GST_CLOCK_TIME_NONE;
    GST_OBJECT_UNLOCK(self);
    st->need_segment = true;
    st->seqnum = 0;
    st->seek_seqnum = GST_SEQNUM_INVALID;
    st->group_id = 0;
    st->duration = GST_CLOCK_TIME_NONE;
    st->edit_rate_n = 0;
    st->edit_rate_d = 1;
    st->has_start_timecode = false;
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
    auto* self = VX_MXF_DEMUX(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) reset(self);
    const GstStateChangeReturn ret = GST_ELEMENT_CLASS(vx_mxf_demux_parent_class)->change_state(element, transition);
    if (ret == GST_STATE_CHANGE_FAILURE) return ret;
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) reset(self);
    return ret;
}

gboolean send_event(GstElement* element, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
        const gboolean ok = do_seek(VX_MXF_DEMUX(element), event);
        gst_event_unref(event);
        return ok;
    }
    return GST_ELEMENT_CLASS(vx_mxf_demux_parent_class)->send_event(element, event);
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    demux_state* st = VX_MXF_DEMUX(object)->state;
    GST_OBJECT_LOCK(object);
    switch (id) {
    case prop_index_mode:
        st->index_mode = g_value_get_int(value);
        break;
    case prop_index_file: {
        const gchar* s = g_value_get_string(value);
        st->index_file = s ? s : "";
        break;
    }
    case prop_open_external_files:
        st->open_external_files = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(object);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    demux_state* st = VX_MXF_DEMUX(object)->state;
    GST_OBJECT_LOCK(object);
    switch (id) {
    case prop_index_mode:
        g_value_set_int(value, st->index_mode);
        break;
    case prop_index_file:
        g_value_set_string(value, st->index_file.empty() ? nullptr : st->index_file.c_str());
        break;
    case prop_open_external_files:
        g_value_set_boolean(value, st->open_external_files);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(object);
}

void finalize(GObject* object) {
    auto* self = VX_MXF_DEMUX(object);
    reset(self);
    delete self->state;
    self->state = nullptr;
    G_OBJECT_CLASS(vx_mxf_demux_parent_class)->finalize(object);
}

}  // namespace

static void vx_mxf_demux_class_init(VxMxfDemuxClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    object_class->set_property = set_property;
    object_class->get_property = get_property;
    object_class->finalize = finalize;
    const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        object_class, prop_index_mode,
        g_param_spec_int("index-mode", "Index mode",
                         "External index file: 0 none, 1 read it or write it beside the file, 2 only read it", 0, 2,
                         0, flags));
    g_object_class_install_property(
        object_class, prop_index_file,
        g_param_spec_string("index-file", "Index file",
                            "The external index file (default: the file's name with .idx, in pull mode)", nullptr,
                            flags));
    g_object_class_install_property(
        object_class, prop_open_external_files,
        g_param_spec_boolean("open-external-files", "Open external files",
                             "OP-Atom: open the further files of the clip beside the file (pull mode from a file)",
                             FALSE, flags));
    element_class->change_state = change_state;
    element_class->send_event = send_event;
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &video_template);
    gst_element_class_add_static_pad_template(element_class, &audio_template);
    gst_element_class_set_static_metadata(element_class, "MXF demuxer (vx_demux_mxf)", "Codec/Demuxer",
                                          "Demultiplexes MXF files through the vx_demux_mxf library",
                                          "vx_demux_mxf maintainers <vx-demux-mxf@localhost>");
}

static void vx_mxf_demux_init(VxMxfDemux* self) {
    self->state = new demux_state();
    gst_segment_init(&self->state->segment, GST_FORMAT_TIME);
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_activate_function(self->sinkpad, sink_activate);
    gst_pad_set_activatemode_function(self->sinkpad, sink_activate_mode);
    gst_pad_set_chain_function(self->sinkpad, sink_chain);
    gst_pad_set_event_function(self->sinkpad, sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
}

gboolean vx_mxf_demux_register(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(vx_mxf_demux_debug, "vxmxfdemux", 0, "MXF demuxer over vx_demux_mxf");
    gst_tag_register(VX_TAG_START_TIMECODE, GST_TAG_FLAG_META, G_TYPE_STRING, "start timecode",
                     "timecode of the file's first edit unit", gst_tag_merge_use_first);
    return gst_element_register(plugin, "vxmxfdemux", GST_RANK_SECONDARY, VX_TYPE_MXF_DEMUX);
}
