// vxmxfdemux in real pipelines: its buffers against the mxfdemux tool's
// `packets --csv --md5` and GStreamer's own mxfdemux, decoding with Debian's
// decoders, seeks, queries, push mode, errors, and pipelines that end early
// (which the sanitizer build checks for leaks when the process ends).
// The C++ headers come first: check.h defines a macro `fail`.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gst/check/gstcheck.h>
#include <gst/video/video.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "vxmxfdemux.h"

namespace {

// A process started with --peer runs pipelines outside the check framework,
// whose assertions would need its messaging.
bool peer_mode = false;
#define expect(cond, ...)                          \
    do {                                           \
        if (peer_mode) {                           \
            if (!(cond)) _exit(1);                 \
        } else {                                   \
            fail_unless(cond, ##__VA_ARGS__);      \
        }                                          \
    } while (0)

// ---- Files -------------------------------------------------------------------------------------------

std::string corpus_dir() {
    const char* env = std::getenv("VX_CORPUS_DIR");
    return env && *env ? env : VX_CORPUS_DIR;
}

bool corpus_present() {
    std::ifstream manifest(corpus_dir() + "/MANIFEST.tsv");
    return manifest.good();
}

// The generated files of the corpus (ffmpeg's and GStreamer's), in manifest order.
std::vector<std::string> corpus_files(const std::string& prefix) {
    std::vector<std::string> files;
    std::ifstream manifest(corpus_dir() + "/MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line);
    while (std::getline(manifest, line)) {
        const std::string name = line.substr(0, line.find('\t'));
        if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".mxf") == 0) {
            files.push_back(corpus_dir() + "/" + name);
        }
    }
    return files;
}

const std::string sample = VX_SAMPLE_FILE;

// ---- What the tool says ----------------------------------------------------------------------------

struct tool_unit {
    int stream = 0;
    int64_t key_offset = 0;
    uint64_t size = 0;
    int64_t timestamp = 0;
    int64_t duration = 0;
    std::string md5;
    std::string key;       // "1" a key frame, "0" not; empty when the tool does not say
    std::string timecode;  // HH:MM:SS:FF; empty when none
};

GstClockTime ticks_to_time(int64_t ticks) { return gst_util_uint64_scale_int(guint64(ticks), 1000, 27); }

// `mxfdemux --convert-units packets --csv --md5 FILE` by stream; false when the tool cannot read the file.
bool tool_units(const std::string& file, std::map<int, std::vector<tool_unit>>& units) {
    const std::string command = std::string("'") + VX_TOOL + "' --convert-units packets --csv --md5 '" + file + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char line[1024];
    std::vector<std::string> columns;
    auto split = [](const char* text) {
        std::vector<std::string> fields(1);
        for (const char* p = text; *p && *p != '\n'; ++p) {
            if (*p == ',') {
                fields.emplace_back();
            } else {
                fields.back() += *p;
            }
        }
        return fields;
    };
    while (std::fgets(line, sizeof line, pipe)) {
        if (columns.empty()) {
            columns = split(line);
            continue;
        }
        const std::vector<std::string> fields = split(line);
        auto field = [&](const char* name) -> std::string {
            for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
                if (columns[i] == name) return fields[i];
            }
            return "";
        };
        tool_unit u;
        u.stream = std::atoi(field("stream").c_str());
        u.key_offset = std::atoll(field("key_offset").c_str());
        u.size = std::strtoull(field("size").c_str(), nullptr, 10);
        u.timestamp = std::atoll(field("timestamp").c_str());
        u.duration = std::atoll(field("duration").c_str());
        u.md5 = field("md5");
        u.key = field("key");
        u.timecode = field("timecode");
        units[u.stream].push_back(u);
    }
    return pclose(pipe) == 0;
}

// ---- What a pipeline puts out ------------------------------------------------------------------------

struct seen_buffer {
    GstClockTime pts;
    GstClockTime dts;
    GstClockTime duration;
    guint64 offset;
    gsize size;
    std::string md5;
    bool delta;
    bool discont;
    bool has_timecode;
    std::string timecode;  // of its GstVideoTimeCodeMeta
};

struct seen_stream {
    std::string pad;
    std::string caps;
    std::vector<seen_buffer> buffers;
    std::vector<GstSegment> segments;
    std::string start_timecode;  // from the tags
    int decoded = 0;  // buffers out of the decoder
};

struct collector {
    std::mutex lock;
    std::map<std::string, seen_stream> streams;  // by the demuxer's pad name
    std::vector<std::string> order;              // pad names as they were added
    bool decode = false;
    bool all_pads = false;  // the demuxer said no more pads come
};

std::string md5_of(GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return "";
    gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_MD5, map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    std::string s(sum);
    g_free(sum);
    return s;
}

struct probe_target {
    collector* c;
    std::string pad;
};

GstPadProbeReturn on_data(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* t = static_cast<probe_target*>(data);
    std::lock_guard<std::mutex> guard(t->c->lock);
    seen_stream& s = t->c->streams[t->pad];
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        s.buffers.push_back({GST_BUFFER_PTS(b), GST_BUFFER_DTS(b), GST_BUFFER_DURATION(b), GST_BUFFER_OFFSET(b),
                             gst_buffer_get_size(b), md5_of(b), GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT),
                             GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT),
                             gst_buffer_get_video_time_code_meta(b) != nullptr, ""});
        if (GstVideoTimeCodeMeta* tc = gst_buffer_get_video_time_code_meta(b)) {
            gchar* text = gst_video_time_code_to_string(&tc->tc);
            s.buffers.back().timecode = text;
            g_free(text);
        }
    } else if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* e = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(e) == GST_EVENT_SEGMENT) {
            const GstSegment* seg = nullptr;
            gst_event_parse_segment(e, &seg);
            s.segments.push_back(*seg);
        } else if (GST_EVENT_TYPE(e) == GST_EVENT_TAG) {
            GstTagList* tags = nullptr;
            gst_event_parse_tag(e, &tags);
            gchar* text = nullptr;
            if (gst_tag_list_get_string(tags, VX_TAG_START_TIMECODE, &text)) {
                s.start_timecode = text;
                g_free(text);
            }
        }
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_decoded(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* t = static_cast<probe_target*>(data);
    std::lock_guard<std::mutex> guard(t->c->lock);
    t->c->streams[t->pad].decoded++;
    return GST_PAD_PROBE_OK;
}

// The decoder Debian has for a stream's caps.
const char* decoder_for(const GstStructure* s) {
    const std::string name = gst_structure_get_name(s);
    if (name == "video/mpeg") return "avdec_mpeg2video";
    if (name == "video/x-h264") return "avdec_h264";
    if (name == "video/x-h265") return "avdec_h265";
    if (name == "video/x-dv") return "avdec_dvvideo";
    if (name == "video/x-dnxhd") return "avdec_dnxhd";
    if (name == "image/x-jpc") return "avdec_jpeg2000";
    if (name == "video/x-prores") return "avdec_prores";
    if (name == "audio/x-raw") return "audioconvert";
    if (name == "audio/mpeg") return "avdec_mp2float";
    if (name == "audio/x-alaw") return "alawdec";
    return nullptr;
}

void on_pad_added(GstElement* demux, GstPad* pad, gpointer data) {
    auto* c = static_cast<collector*>(data);
    GstElement* bin = GST_ELEMENT(gst_element_get_parent(demux));
    gchar* name = gst_pad_get_name(pad);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    gchar* caps_text = caps ? gst_caps_to_string(caps) : g_strdup("");
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->streams[name].pad = name;
        c->streams[name].caps = caps_text;
        c->order.push_back(name);
    }
    auto* target = new probe_target{c, name};
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), on_data,
                      target, [](gpointer p) { delete static_cast<probe_target*>(p); });
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    if (gst_pad_is_linked(pad)) {
        // The pipeline's description links it.
        gst_object_unref(sink);
    } else if (c->decode && caps) {
        const char* decoder_name = decoder_for(gst_caps_get_structure(caps, 0));
        expect(decoder_name != nullptr, "no decoder for %s", caps_text);
        GstElement* queue = gst_element_factory_make("queue", nullptr);
        GstElement* decoder = gst_element_factory_make(decoder_name, nullptr);
        expect(queue && decoder, "%s is not installed", decoder_name);
        gst_bin_add_many(GST_BIN(bin), queue, decoder, sink, nullptr);
        expect(gst_element_link_many(queue, decoder, sink, nullptr));
        GstPad* out = gst_element_get_static_pad(decoder, "src");
        auto* decoded = new probe_target{c, name};
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, on_decoded, decoded,
                          [](gpointer p) { delete static_cast<probe_target*>(p); });
        gst_object_unref(out);
        gst_element_sync_state_with_parent(sink);
        gst_element_sync_state_with_parent(decoder);
        gst_element_sync_state_with_parent(queue);
        GstPad* in = gst_element_get_static_pad(queue, "sink");
        expect(gst_pad_link(pad, in) == GST_PAD_LINK_OK);
        gst_object_unref(in);
    } else {
        gst_bin_add(GST_BIN(bin), sink);
        gst_element_sync_state_with_parent(sink);
        GstPad* in = gst_element_get_static_pad(sink, "sink");
        expect(gst_pad_link(pad, in) == GST_PAD_LINK_OK);
        gst_object_unref(in);
    }
    if (caps) gst_caps_unref(caps);
    g_free(caps_text);
    g_free(name);
    gst_object_unref(bin);
}

struct run_result {
    bool eos = false;
    bool segment_done = false;
    std::string error;
};

// Plays `pipeline_text` (whose demuxer is named d) to its end, with each of
// the demuxer's pads going to a fakesink (through a decoder when asked);
// `during` runs once the pipeline is playing (or, with `paused`, before it
// plays: a seek then comes before any unit is shown), with the pipeline.
template <typename during_fn>
run_result run(const std::string& pipeline_text, collector& c, during_fn during, bool paused = false) {
    run_result r;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(pipeline_text.c_str(), &error);
    expect(pipeline != nullptr, "%s: %s", pipeline_text.c_str(), error ? error->message : "");
    if (error) g_error_free(error);
    GstElement* demux = gst_bin_get_by_name(GST_BIN(pipeline), "d");
    expect(demux != nullptr);
    g_signal_connect(demux, "pad-added", G_CALLBACK(on_pad_added), &c);
    g_signal_connect(demux, "no-more-pads", G_CALLBACK(+[](GstElement*, gpointer data) {
                         auto* c = static_cast<collector*>(data);
                         std::lock_guard<std::mutex> guard(c->lock);
                         c->all_pads = true;
                     }),
                     &c);
    gst_object_unref(demux);
    gst_element_set_state(pipeline, paused ? GST_STATE_PAUSED : GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    during(pipeline, bus, r);
    if (paused) gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (!r.eos && r.error.empty() && !r.segment_done) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, 60 * GST_SECOND,
            GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_SEGMENT_DONE));
        if (!m) {
            r.error = "timeout";
            break;
        }
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) r.eos = true;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_SEGMENT_DONE) r.segment_done = true;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            GError* e = nullptr;
            gst_message_parse_error(m, &e, nullptr);
            r.error = e ? e->message : "error";
            if (e) g_error_free(e);
        }
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return r;
}

run_result run(const std::string& pipeline_text, collector& c) {
    return run(pipeline_text, c, [](GstElement*, GstBus*, run_result&) {});
}

std::string pull_pipeline(const std::string& file, const char* demuxer = "vxmxfdemux") {
    return "filesrc location=\"" + file + "\" ! " + demuxer + " name=d";
}

// Where the last run of buffers starts (after a seek).
std::size_t last_discont(const seen_stream& s) {
    std::size_t last = 0;
    for (std::size_t i = 1; i < s.buffers.size(); ++i) {
        if (s.buffers[i].discont) last = i;
    }
    return last;
}

// The pad of tool stream `n`.
const seen_stream* stream_of(const collector& c, int n) {
    for (const char* prefix : {"video_", "audio_"}) {
        auto it = c.streams.find(prefix + std::to_string(n));
        if (it != c.streams.end()) return &it->second;
    }
    return nullptr;
}

// Every exposed stream, buffer for buffer, as the tool reports it: bytes,
// timestamps, durations, key offsets, key frames and timecodes (without
// `picture_times`, pictures without their timestamps). Returns the streams
// compared.
int compare_with_tool(const std::string& file, const collector& c, bool picture_times = true) {
    std::map<int, std::vector<tool_unit>> expected;
    fail_unless(tool_units(file, expected), "the tool cannot read %s", file.c_str());
    int compared = 0;
    for (const auto& [stream, units] : expected) {
        const seen_stream* s = stream_of(c, stream);
        if (!s) continue;  // a stream without caps (data) is not exposed
        ++compared;
        fail_unless_equals_int(s->buffers.size(), units.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            const seen_buffer& b = s->buffers[i];
            const tool_unit& u = units[i];
            fail_unless(b.md5 == u.md5, "%s stream %d unit %zu: md5 %s, the tool says %s", file.c_str(), stream, i,
                        b.md5.c_str(), u.md5.c_str());
            fail_unless_equals_uint64(b.size, u.size);
            const bool times = picture_times || s->pad.compare(0, 6, "audio_") == 0;
            fail_unless(!times || b.pts == ticks_to_time(u.timestamp), "%s stream %d unit %zu: pts %" GST_TIME_FORMAT ", the tool's %" GST_TIME_FORMAT,
                        file.c_str(), stream, i, GST_TIME_ARGS(b.pts), GST_TIME_ARGS(ticks_to_time(u.timestamp)));
            if (u.duration > 0) fail_unless_equals_uint64(b.duration, ticks_to_time(u.duration));
            fail_unless_equals_uint64(b.offset, guint64(u.key_offset));
            // Key frames and timecodes as the tool tells them.
            if (s->pad.compare(0, 6, "video_") == 0 && !u.key.empty()) {
                fail_unless(b.delta == (u.key == "0"), "%s stream %d unit %zu: delta unit %d, the tool's key %s",
                            file.c_str(), stream, i, int(b.delta), u.key.c_str());
            }
            if (!b.timecode.empty() && !u.timecode.empty()) {
                fail_unless(b.timecode == u.timecode, "%s stream %d unit %zu: timecode %s, the tool's %s", file.c_str(),
                            stream, i, b.timecode.c_str(), u.timecode.c_str());
            }
            // Decoding never comes after showing.
            fail_unless(!GST_CLOCK_TIME_IS_VALID(b.dts) || b.dts <= b.pts);
        }
    }
    return compared;
}

void register_element() {
    static bool done = false;
    if (done) return;
    done = true;
    fail_unless(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "vxmxf", "vxmxfdemux under test",
                                           vx_mxf_demux_register, VX_GST_VERSION, "Proprietary", "vx_demux_mxf",
                                           "vx_demux_mxf", "https://localhost/vx_demux_mxf"));
}

GstEvent* seek_event(GstFormat format, GstSeekFlags flags, gint64 start, gint64 stop = -1) {
    return gst_event_new_seek(1.0, format, flags, GST_SEEK_TYPE_SET, start,
                              stop < 0 ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET, stop);
}

// Seeks once the demuxer has opened the file and made all its pads.
auto seek_when_ready(collector& c, GstEvent* event, bool* accepted) {
    return [&c, event, accepted](GstElement* pipeline, GstBus*, run_result&) {
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard<std::mutex> guard(c.lock);
                if (c.all_pads) break;
            }
            g_usleep(10000);
        }
        *accepted = gst_element_send_event(pipeline, event);
    };
}

}  // namespace

// ---- The sample and the corpus against the tool ------------------------------------------------------------

GST_START_TEST(sample_buffers_match_the_tool) {
    register_element();
    collector c;
    run_result r = run(pull_pipeline(sample), c);
    fail_unless(r.error.empty(), "%s", r.error.c_str());
    fail_unless(r.eos);
    fail_unless_equals_int(compare_with_tool(sample, c), 2);
    const seen_stream& video = c.streams.at("video_0");
    fail_unless(video.caps.find("video/mpeg") == 0, "%s", video.caps.c_str());
    fail_unless(video.caps.find("mpegversion=(int)2") != std::string::npos);
    fail_unless(video.caps.find("systemstream=(boolean)false") != std::string::npos);
    fail_unless(c.streams.at("audio_1").caps.find("audio/x-raw, format=(string)S16LE") == 0);
    fail_unless(video.buffers.front().discont && !video.buffers.front().delta);
    // The file starts at 10:00:00:00 and counts a frame a unit.
    fail_unless(video.start_timecode == "10:00:00:00", "%s", video.start_timecode.c_str());
    fail_unless(video.buffers[0].timecode == "10:00:00:00", "%s", video.buffers[0].timecode.c_str());
    fail_unless(video.buffers[24].timecode == "10:00:00:24", "%s", video.buffers[24].timecode.c_str());
}
GST_END_TEST;

GST_START_TEST(corpus_buffers_match_the_tool) {
    register_element();
    if (!corpus_present()) {
        GST_INFO("no corpus: skipped");
        return;
    }
    int files = 0;
    for (const std::string& file : corpus_files("gen/")) {
        std::map<int, std::vector<tool_unit>> units;
        if (!tool_units(file, units)) continue;  // files the library refuses are the library's tests
        collector c;
        run_result r = run(pull_pipeline(file), c);
        // Essence outside the library's tables (GStreamer's A-law file opens
        // as "other sound") has no caps: the element says so and puts out nothing.
        if (r.error.find("holds no stream this element can put out") != std::string::npos) continue;
        fail_unless(r.error.empty(), "%s: %s", file.c_str(), r.error.c_str());
        fail_unless(r.eos, "%s", file.c_str());
        fail_unless(compare_with_tool(file, c) > 0, "%s: no stream compared", file.c_str());
        ++files;
    }
    fail_unless(files > 20, "only %d corpus files compared", files);
}
GST_END_TEST;

// ---- Against GStreamer's own mxfdemux ----------------------------------------------------------------------

// What GStreamer's mxfdemux puts out for `file`, as lines for run_peer.
int print_peer_run(const std::string& file) {
    collector c;
    const run_result r = run(pull_pipeline(file, "mxfdemux"), c);
    if (!r.error.empty() || !r.eos) return 1;
    for (const std::string& pad : c.order) {
        const seen_stream& st = c.streams[pad];
        std::printf("P %s %s\n", pad.c_str(), st.caps.c_str());
        for (const seen_buffer& b : st.buffers) {
            std::printf("B %s %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %d %s\n", pad.c_str(), guint64(b.pts),
                        guint64(b.dts), int(b.delta), b.md5.c_str());
        }
    }
    return 0;
}

// GStreamer's mxfdemux on `file`, in a process of its own (this binary with
// --peer): on some files it stops on an assertion of its own now and then.
// False when it did not read the file to its end.
bool run_peer(const std::string& file, collector& out) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return false;
    self[length] = 0;
    const std::string command = std::string("'") + self + "' --peer '" + file + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string text;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    if (pclose(pipe) != 0) return false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind;
        std::string pad;
        fields >> kind >> pad;
        seen_stream& st = out.streams[pad];
        if (kind == "P") {
            st.pad = pad;
            std::getline(fields >> std::ws, st.caps);
            out.order.push_back(pad);
        } else {
            seen_buffer b{};
            int delta = 0;
            fields >> b.pts >> b.dts >> delta >> b.md5;
            b.delta = delta != 0;
            st.buffers.push_back(b);
        }
    }
    return true;
}

// Raw sound of the same sample format, rate and channels (mxfdemux adds a
// channel mask for stereo).
bool same_sound(const std::string& a, const std::string& b) {
    GstCaps* x = gst_caps_from_string(a.c_str());
    GstCaps* y = gst_caps_from_string(b.c_str());
    bool same = x && y && !gst_caps_is_empty(x) && !gst_caps_is_empty(y);
    if (same) {
        const GstStructure* sx = gst_caps_get_structure(x, 0);
        const GstStructure* sy = gst_caps_get_structure(y, 0);
        for (const char* field : {"format", "rate", "channels"}) {
            const GValue* vx = gst_structure_get_value(sx, field);
            const GValue* vy = gst_structure_get_value(sy, field);
            same = same && vx && vy && gst_value_compare(vx, vy) == GST_VALUE_EQUAL;
        }
    }
    if (x) gst_caps_unref(x);
    if (y) gst_caps_unref(y);
    return same;
}

// mxfdemux's pads for the same streams: in the order of the file's tracks,
// as ours; matched within pictures and within sound.
GST_START_TEST(buffers_match_gstreamer_mxfdemux) {
    register_element();
    std::vector<std::string> files = {sample};
    if (corpus_present()) {
        for (const std::string& f : corpus_files("gen/op1a_")) files.push_back(f);
    }
    int compared = 0;
    for (const std::string& file : files) {
        collector theirs;
        if (!run_peer(file, theirs)) continue;  // mxfdemux does not read this file
        collector ours;
        run_result ro = run(pull_pipeline(file), ours);
        fail_unless(ro.error.empty() && ro.eos, "%s: %s", file.c_str(), ro.error.c_str());
        for (const char* kind : {"video/", "audio/"}) {
            std::vector<const seen_stream*> a;
            std::vector<const seen_stream*> b;
            for (const std::string& p : ours.order) {
                if (ours.streams[p].caps.find(kind) == 0 || (std::string(kind) == "video/" && ours.streams[p].caps.find("image/") == 0)) a.push_back(&ours.streams[p]);
            }
            for (const std::string& p : theirs.order) {
                if (theirs.streams[p].caps.find(kind) == 0 || (std::string(kind) == "video/" && theirs.streams[p].caps.find("image/") == 0)) b.push_back(&theirs.streams[p]);
            }
            if (a.size() != b.size()) continue;
            for (std::size_t i = 0; i < a.size(); ++i) {
                // Only where both put out the same kind of stream (mxfdemux
                // gives D-10 sound as its eight AES3 channels, for one); sound
                // tracks of one kind are matched by their first bytes, since
                // the two order a file's tracks differently.
                const std::string ca = a[i]->caps.substr(0, a[i]->caps.find(','));
                const seen_stream* other = nullptr;
                for (const seen_stream* t : b) {
                    if (t->caps.substr(0, t->caps.find(',')) != ca) continue;
                    if (ca == "audio/x-raw" && (!same_sound(t->caps, a[i]->caps) || t->buffers.empty() || a[i]->buffers.empty() ||
                                                t->buffers[0].md5 != a[i]->buffers[0].md5)) {
                        continue;
                    }
                    other = t;
                    break;
                }
                if (!other) continue;
                b[i] = other;
                fail_unless_equals_int(a[i]->buffers.size(), b[i]->buffers.size());
                // mxfdemux shows reordered pictures one delay later than they
                // are stored to be shown; the shift is the same for every unit.
                const GstClockTimeDiff shift = GST_CLOCK_DIFF(a[i]->buffers[0].pts, b[i]->buffers[0].pts);
                // mxfdemux stamps every AVC-Intra picture 0: then only the
                // bytes and flags are compared.
                bool their_times = b[i]->buffers.size() < 2;
                // It marks no H.264 picture as a delta unit: key frames are
                // compared where it tells them apart.
                bool their_keys = false;
                for (const seen_buffer& y : b[i]->buffers) {
                    their_times = their_times || y.pts != b[i]->buffers[0].pts;
                    their_keys = their_keys || y.delta;
                }
                for (std::size_t n = 0; n < a[i]->buffers.size(); ++n) {
                    const seen_buffer& x = a[i]->buffers[n];
                    const seen_buffer& y = b[i]->buffers[n];
                    fail_unless(x.md5 == y.md5, "%s %s buffer %zu differs from mxfdemux's", file.c_str(),
                                a[i]->pad.c_str(), n);
                    // mxfdemux rounds some times down by a nanosecond, and times
                    // sound by edit units where a cadence of sample counts
                    // (1602, 1601... at 30000/1001) puts it within a sample.
                    const GstClockTimeDiff slack = ca.compare(0, 6, "audio/") == 0 ? GST_SECOND / 48000 : 1;
                    fail_unless(!their_times || std::llabs(GST_CLOCK_DIFF(x.pts, y.pts) - shift) <= slack, "%s %s buffer %zu: pts %" GST_TIME_FORMAT
                                " against mxfdemux's %" GST_TIME_FORMAT, file.c_str(), a[i]->pad.c_str(), n,
                                GST_TIME_ARGS(x.pts), GST_TIME_ARGS(y.pts));
                    fail_unless(!their_keys || x.delta == y.delta, "%s %s buffer %zu: delta unit %d, mxfdemux says %d", file.c_str(),
                                a[i]->pad.c_str(), n, int(x.delta), int(y.delta));
                }
                ++compared;
            }
        }
    }
    GST_INFO("%d streams compared with mxfdemux's", compared);
    fail_unless(compared >= (corpus_present() ? 20 : 2), "only %d streams compared", compared);
}
GST_END_TEST;

// ---- Decoding -------------------------------------------------------------------------------------------

GST_START_TEST(streams_decode) {
    register_element();
    std::vector<std::string> files = {sample};
    if (corpus_present()) {
        for (const char* name : {"gen/op1a_mpeg2lg_576p25_s24_4ch.mxf", "gen/op1a_h264high_720p25_s24_2ch.mxf",
                                 "gen/op1a_dv25_480i2997_s16_2ch.mxf", "gen/op1a_dnxhd36_1080p25_s24_2ch.mxf",
                                 "gen/op1a_j2k_1280x720p25_s24_2ch.mxf", "gen/d10_imx30_625i25_s24_4ch.mxf",
                                 "gen/gst_mpeg2_576p25_mp2.mxf", "gen/op1a_proresproxyaw_1280x720p50.mxf"}) {
            files.push_back(corpus_dir() + "/" + name);
        }
    }
    for (const std::string& file : files) {
        collector c;
        c.decode = true;
        run_result r = run(pull_pipeline(file), c);
        fail_unless(r.error.empty(), "%s: %s", file.c_str(), r.error.c_str());
        fail_unless(r.eos, "%s", file.c_str());
        for (const auto& [pad, s] : c.streams) {
            fail_unless(!s.buffers.empty(), "%s %s", file.c_str(), pad.c_str());
            // Every picture decodes to a frame.
            if (pad.compare(0, 6, "video_") == 0) {
                fail_unless_equals_int(s.decoded, s.buffers.size());
            } else {
                fail_unless(s.decoded > 0, "%s %s: nothing decoded", file.c_str(), pad.c_str());
            }
        }
    }
}
GST_END_TEST;

// ---- Push mode -------------------------------------------------------------------------------------------

GST_START_TEST(push_mode_reads_a_growing_file) {
    register_element();
    std::vector<std::string> files = {sample};
    const std::string h264 = corpus_dir() + "/gen/op1a_h264high_720p25_s24_2ch.mxf";
    if (corpus_present()) {
        // Key frames from the pictures' own headers: MPEG-2 and H.264.
        files.push_back(corpus_dir() + "/gen/op1a_mpeg2lg_576p25_s16_2x2ch.mxf");
        files.push_back(h264);
    }
    for (const std::string& file : files) {
        collector c;
        bool accepted = true;
        // queue has no pull mode: the demuxer is pushed to, in small buffers.
        run_result r = run("filesrc location=\"" + file + "\" blocksize=7001 ! queue ! vxmxfdemux name=d", c,
                           seek_when_ready(c, seek_event(GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0), &accepted), true);
        fail_unless(r.error.empty(), "%s: %s", file.c_str(), r.error.c_str());
        fail_unless(r.eos);
        fail_if(accepted, "a seek in push mode was accepted");
        // ffmpeg's index of the H.264 file gives every picture a temporal
        // offset of 0, while its B pictures are shown later: the complete
        // file is timed by the index, the growing one by the pictures.
        fail_unless(compare_with_tool(file, c, file != h264) > 0);
    }
}
GST_END_TEST;

// ffmpeg writes an MXF file live into a pipe, which the demuxer reads as it
// grows; every picture decodes.
GST_START_TEST(push_mode_follows_ffmpeg_writing_live) {
    register_element();
    FILE* ffmpeg = popen("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=320x240:rate=25 "
                         "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -ac 2 -c:v mpeg2video -g 12 -bf 2 "
                         "-c:a pcm_s16le -f mxf - 2>/dev/null",
                         "r");
    fail_unless(ffmpeg != nullptr);
    collector c;
    c.decode = true;
    run_result r = run("fdsrc fd=" + std::to_string(fileno(ffmpeg)) + " ! vxmxfdemux name=d", c);
    const int status = pclose(ffmpeg);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        GST_INFO("no ffmpeg: skipped");
        return;
    }
    fail_unless(r.error.empty(), "%s", r.error.c_str());
    fail_unless(r.eos);
    const seen_stream& v = c.streams.at("video_0");
    fail_unless_equals_int(v.buffers.size(), 75);
    fail_unless_equals_int(v.decoded, 75);
    fail_unless(!c.streams.at("audio_1").buffers.empty());
}
GST_END_TEST;

// ---- Seeks -----------------------------------------------------------------------------------------------

// The seeks go to 2 s, past the end of the one-second sample: without the
// corpus, ffmpeg writes a three-second long-GOP file for the test, removed
// when the test is done. An empty name when ffmpeg cannot.
class long_gop_file {
public:
    long_gop_file() {
        if (corpus_present()) {
            name_ = corpus_dir() + "/gen/op1a_mpeg2lg_576i25_s16_2ch.mxf";
            return;
        }
        const std::string made = std::string(g_get_tmp_dir()) + "/vxmxfdemux_long_gop_" + std::to_string(getpid()) + ".mxf";
        const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 "
                                    "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -ac 2 -c:v mpeg2video "
                                    "-b:v 800k -g 12 -c:a pcm_s16le -f mxf \"" + made + "\" 2>/dev/null";
        if (std::system(command.c_str()) == 0) {
            name_ = made;
            made_ = true;
        }
    }
    ~long_gop_file() {
        if (made_) std::remove(name_.c_str());
    }
    long_gop_file(const long_gop_file&) = delete;
    long_gop_file& operator=(const long_gop_file&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool made_ = false;
};

GST_START_TEST(key_unit_seeks_land_on_key_frames) {
    register_element();
    const long_gop_file long_gop;
    if (long_gop.name().empty()) {
        GST_INFO("no ffmpeg: skipped");
        return;
    }
    const std::string& file = long_gop.name();
    for (const GstClockTime target : {GstClockTime(0), GstClockTime(300 * GST_MSECOND), GstClockTime(GST_SECOND),
                                       GstClockTime(1500 * GST_MSECOND)}) {
        for (GstFormat format : {GST_FORMAT_TIME, GST_FORMAT_DEFAULT}) {
            collector c;
            bool accepted = false;
            const gint64 position = format == GST_FORMAT_TIME ? gint64(target) : gint64(target / (40 * GST_MSECOND));
            run_result r = run(pull_pipeline(file), c,
                               seek_when_ready(c, seek_event(format, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                                          position),
                                               &accepted),
                               true);
            fail_unless(accepted);
            fail_unless(r.error.empty() && r.eos, "%s", r.error.c_str());
            const seen_stream& v = c.streams.at("video_0");
            // The last segment is the seek's; the first buffer after it is a
            // key frame at the segment's start, at or before the target.
            const GstSegment& seg = v.segments.back();
            std::size_t first = 0;
            for (std::size_t i = 1; i < v.buffers.size(); ++i) {
                if (v.buffers[i].discont) first = i;
            }
            const seen_buffer& b = v.buffers[first];
            fail_if(b.delta, "the seek to %" GST_TIME_FORMAT " landed on a delta unit", GST_TIME_ARGS(target));
            fail_unless_equals_uint64(seg.start, b.pts);
            fail_unless(b.pts <= target);
            fail_unless(target - b.pts < 2 * GST_SECOND);
        }
    }
}
GST_END_TEST;

GST_START_TEST(accurate_seek_keeps_the_target) {
    register_element();
    const long_gop_file long_gop;
    if (long_gop.name().empty()) {
        GST_INFO("no ffmpeg: skipped");
        return;
    }
    const std::string& file = long_gop.name();
    collector c;
    bool accepted = false;
    const GstClockTime target = 600 * GST_MSECOND;
    run_result r = run(pull_pipeline(file), c,
                       seek_when_ready(c, seek_event(GST_FORMAT_TIME,
                                                  GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), target,
                                                  gint64(target + 400 * GST_MSECOND)),
                                       &accepted),
                       true);
    fail_unless(accepted && r.eos && r.error.empty());
    const seen_stream& v = c.streams.at("video_0");
    const GstSegment& seg = v.segments.back();
    fail_unless_equals_uint64(seg.start, target);
    fail_unless_equals_uint64(seg.stop, target + 400 * GST_MSECOND);
    std::size_t first = 0;
    for (std::size_t i = 1; i < v.buffers.size(); ++i) {
        if (v.buffers[i].discont) first = i;
    }
    // Decoding starts at the key frame before the target; nothing is
    // decoded from past the stop.
    fail_if(v.buffers[first].delta);
    fail_unless(v.buffers[first].pts <= target);
    for (std::size_t i = first; i < v.buffers.size(); ++i) fail_unless(v.buffers[i].dts < seg.stop);
    fail_unless(v.buffers.back().pts >= target);
}
GST_END_TEST;

GST_START_TEST(segment_seek_ends_with_segment_done) {
    register_element();
    collector c;
    bool accepted = false;
    run_result r = run(pull_pipeline(sample), c,
                       seek_when_ready(c, seek_event(GST_FORMAT_TIME,
                                                  GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT), 0,
                                                  gint64(500 * GST_MSECOND)),
                                       &accepted),
                       true);
    fail_unless(accepted);
    fail_unless(r.segment_done && !r.eos, "%s", r.error.c_str());
}
GST_END_TEST;

// A key-unit seek to 2 s while the file plays in real time, so that it comes
// in the middle: two runs of units, from the start, then from the key frame
// at or before 2 s to the end, complete, after a segment of its own.
void seek_during_playback(const std::string& file, const std::vector<tool_unit>& all, GstSeekFlags flush) {
    collector c;
    bool accepted = false;
    run_result r = run(pull_pipeline(file) + " d.video_0 ! queue ! fakesink sync=true", c,
                       [&](GstElement* pipeline, GstBus*, run_result&) {
                           g_usleep(400000);
                           accepted = gst_element_send_event(
                               pipeline, seek_event(GST_FORMAT_TIME, GstSeekFlags(flush | GST_SEEK_FLAG_KEY_UNIT),
                                                    gint64(2 * GST_SECOND)));
                       });
    fail_unless(accepted && r.eos && r.error.empty(), "%s", r.error.c_str());
    const seen_stream& v = c.streams.at("video_0");
    const std::size_t resumed = last_discont(v);
    fail_unless(resumed > 0, "no discontinuity after the seek");
    fail_if(v.buffers[resumed].delta);
    fail_unless(v.segments.size() >= 2);
    fail_unless_equals_uint64(v.segments.back().start, v.buffers[resumed].pts);
    std::size_t k = 0;
    while (k < all.size() && ticks_to_time(all[k].timestamp) != v.buffers[resumed].pts) ++k;
    fail_unless(k < all.size());
    fail_unless_equals_int(v.buffers.size() - resumed, all.size() - k);
    fail_unless(v.buffers.back().md5 == all.back().md5);
}

GST_START_TEST(seeks_during_playback) {
    register_element();
    const long_gop_file long_gop;
    if (long_gop.name().empty()) {
        GST_INFO("no ffmpeg: skipped");
        return;
    }
    const std::string& file = long_gop.name();
    std::map<int, std::vector<tool_unit>> units;
    fail_unless(tool_units(file, units));
    seek_during_playback(file, units.at(0), GST_SEEK_FLAG_FLUSH);
    seek_during_playback(file, units.at(0), GST_SEEK_FLAG_NONE);
}
GST_END_TEST;

// ---- Queries --------------------------------------------------------------------------------------------

GST_START_TEST(queries_in_time_and_frames) {
    register_element();
    GstElement* pipeline = gst_parse_launch(("filesrc location=\"" + sample + "\" ! vxmxfdemux name=d d.video_0 ! fakesink").c_str(), nullptr);
    fail_unless(pipeline != nullptr);
    fail_unless(gst_element_set_state(pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);
    fail_unless(gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS);
    gint64 value = 0;
    fail_unless(gst_element_query_duration(pipeline, GST_FORMAT_TIME, &value));
    fail_unless_equals_int64(value, gint64(GST_SECOND));
    GstElement* d = gst_bin_get_by_name(GST_BIN(pipeline), "d");
    GstPad* video = gst_element_get_static_pad(d, "video_0");
    GstPad* audio = gst_element_get_static_pad(d, "audio_1");
    fail_unless(video && audio);
    fail_unless(gst_pad_query_duration(video, GST_FORMAT_DEFAULT, &value));
    fail_unless_equals_int64(value, 25);
    fail_unless(gst_pad_query_duration(audio, GST_FORMAT_DEFAULT, &value));
    fail_unless_equals_int64(value, 48000);
    fail_unless(gst_pad_query_position(video, GST_FORMAT_TIME, &value));
    fail_unless(gst_pad_query_position(video, GST_FORMAT_DEFAULT, &value));
    GstQuery* q = gst_query_new_seeking(GST_FORMAT_TIME);
    fail_unless(gst_pad_query(video, q));
    gboolean seekable = FALSE;
    gint64 end = 0;
    gst_query_parse_seeking(q, nullptr, &seekable, nullptr, &end);
    fail_unless(seekable);
    fail_unless_equals_int64(end, gint64(GST_SECOND));
    gst_query_unref(q);
    q = gst_query_new_seeking(GST_FORMAT_DEFAULT);
    fail_unless(gst_pad_query(video, q));
    gst_query_parse_seeking(q, nullptr, &seekable, nullptr, &end);
    fail_unless(seekable);
    fail_unless_equals_int64(end, 25);
    gst_query_unref(q);
    fail_unless(gst_pad_query_convert(video, GST_FORMAT_DEFAULT, 10, GST_FORMAT_TIME, &value));
    fail_unless_equals_int64(value, gint64(400 * GST_MSECOND));
    gst_object_unref(video);
    gst_object_unref(audio);
    gst_object_unref(d);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}
GST_END_TEST;

// ---- Errors and early ends -------------------------------------------------------------------------------

GST_START_TEST(errors_carry_the_library_message) {
    register_element();
    // Not MXF: the first bytes of the file the test is built from.
    collector c;
    run_result r = run("filesrc location=\"" VX_TEST_SOURCE "\" ! vxmxfdemux name=d", c);
    fail_if(r.error.empty());
    fail_unless(r.error.find("demux_mxf - ") == 0 || r.error.find("mxfDemux") == 0, "%s", r.error.c_str());
}
GST_END_TEST;

// These end before the file does; under the sanitizers the process's leak
// check covers what they leave behind.
GST_START_TEST(early_ends_release_everything) {
    register_element();
    const long_gop_file long_gop;
    if (long_gop.name().empty()) {
        GST_INFO("no ffmpeg: skipped");
        return;
    }
    const std::string& file = long_gop.name();
    const std::string pipelines[] = {
        // An error downstream after a few buffers (pull mode).
        pull_pipeline(file) + " d.video_0 ! identity error-after=5 ! fakesink",
        // The source stops after a few buffers (push mode, a file cut short).
        "filesrc location=\"" + file + "\" num-buffers=12 blocksize=65536 ! queue ! vxmxfdemux name=d",
        // Not linked at all.
        pull_pipeline(file) + " d.audio_1 ! fakesink num-buffers=3",
    };
    for (const std::string& p : pipelines) {
        collector c;
        run(p, c);
    }
    // Taken down in the middle of playback.
    GstElement* pipeline = gst_parse_launch((pull_pipeline(file) + " d.video_0 ! queue ! fakesink sync=true").c_str(), nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    g_usleep(200000);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}
GST_END_TEST;

Suite* vxmxfdemux_suite() {
    Suite* s = suite_create("vxmxfdemux");
    TCase* tc = tcase_create("general");
    tcase_set_timeout(tc, 300);
    suite_add_tcase(s, tc);
    tcase_add_test(tc, sample_buffers_match_the_tool);
    tcase_add_test(tc, corpus_buffers_match_the_tool);
    tcase_add_test(tc, buffers_match_gstreamer_mxfdemux);
    tcase_add_test(tc, streams_decode);
    tcase_add_test(tc, push_mode_reads_a_growing_file);
    tcase_add_test(tc, push_mode_follows_ffmpeg_writing_live);
    tcase_add_test(tc, key_unit_seeks_land_on_key_frames);
    tcase_add_test(tc, accurate_seek_keeps_the_target);
    tcase_add_test(tc, segment_seek_ends_with_segment_done);
    tcase_add_test(tc, seeks_during_playback);
    tcase_add_test(tc, queries_in_time_and_frames);
    tcase_add_test(tc, errors_carry_the_library_message);
    tcase_add_test(tc, early_ends_release_everything);
    return s;
}

// GLib keeps its quark table in arrays that it lets go, without freeing
// them, each time the table grows by 2048 quarks (lookups then need no
// lock). Loading the plugins the tests use and growing the table once more
// with the leak check off makes the one array a test can let go one that
// the check does not see; anything the tests and the element leave behind
// is still reported.
void prepare_leak_check() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    for (const char* plugin : {"coreelements", "libav", "audioconvert", "alaw", "mxf", "playback", "typefindfunctions"}) {
        if (GstPlugin* p = gst_plugin_load_by_name(plugin)) gst_object_unref(p);
    }
    for (int i = 0; i < 2048; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "vx-gst-test-quark-%d", i);
        g_quark_from_string(name);
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peer") {
        // A run of GStreamer's mxfdemux for run_peer; it ends without the
        // process's leak checks, which are the tests' own.
        peer_mode = true;
        gst_init(nullptr, nullptr);
        const int status = print_peer_run(argv[2]);
        std::fflush(stdout);
        _exit(status);
    }
    gst_check_init(&argc, &argv);
    prepare_leak_check();
    // gst_check_run_suite ends with gst_deinit: the leak check at exit sees
    // only what the tests left behind, not what GStreamer keeps.
    return gst_check_run_suite(vxmxfdemux_suite(), "vxmxfdemux", __FILE__);
}
