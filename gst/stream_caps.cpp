#include "stream_caps.h"

#include <cstdio>
#include <cstring>

namespace vxgst {
namespace {

struct frame_rate_row {
    uint32_t code;
    int n;
    int d;
};

constexpr frame_rate_row frame_rates[] = {
    {1, 24000, 1001}, {2, 24, 1}, {3, 25, 1}, {4, 30000, 1001}, {5, 30, 1},
    {6, 50, 1},       {7, 60000, 1001}, {8, 60, 1}, {9, 48, 1},
};

enum class caps_kind { mpeg2, mpeg4, h264, h265, prores, dv, jpeg2000, dnxhd, mpeg_audio, pcm, alaw };

struct stream_type_row {
    uint32_t type;
    caps_kind kind;
    const char* codec;
};

// The stream types that go out on a pad. JPEG XS, VBI and ANC data have no
// caps that Debian's decoders take, and are not exposed.
constexpr stream_type_row stream_types[] = {
    {3, caps_kind::mpeg2, "MPEG-2 video"},
    {4, caps_kind::mpeg4, "MPEG-4 Visual"},
    {10, caps_kind::h264, "H.264 / AVC"},
    {13, caps_kind::h265, "H.265 / HEVC"},
    {14, caps_kind::prores, "Apple ProRes"},
    {20, caps_kind::dv, "DV"},
    {25, caps_kind::jpeg2000, "JPEG 2000"},
    {30, caps_kind::dnxhd, "VC-3 (DNxHD)"},
    {131, caps_kind::mpeg_audio, "MPEG-1 audio"},
    {201, caps_kind::pcm, "PCM"},
    {212, caps_kind::pcm, "AES3 PCM"},
    {213, caps_kind::pcm, "D-10 AES3 PCM"},
    {240, caps_kind::pcm, "big-endian PCM"},
    {241, caps_kind::alaw, "A-law"},
};

const stream_type_row* find_type(uint32_t type) {
    for (const stream_type_row& row : stream_types) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

// Separate fields and a single field store the height of one field.
uint32_t frame_height(const mxfdmux_stream_info& info, const mxfdmux_stream_format_tt& format) {
    const bool one_field = format.frame_layout == 1 || format.frame_layout == 2;
    return one_field && info.height <= uint32_t(G_MAXINT) / 2 ? info.height * 2 : info.height;
}

guint64 gcd(guint64 a, guint64 b) {
    while (b) {
        const guint64 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

GstBuffer* config_buffer(const mxfdmux_stream_format_tt& format) {
    if (!format.decoder_config || format.decoder_config_length == 0) return nullptr;
    return gst_buffer_new_memdup(format.decoder_config, format.decoder_config_length);
}

void add_picture_fields(GstCaps* caps, const mxfdmux_stream_info& info, const mxfdmux_stream_format_tt& format,
                        int rate_n, int rate_d) {
    const uint32_t height = frame_height(info, format);
    if (info.width > 0 && info.width <= uint32_t(G_MAXINT) && height > 0 && height <= uint32_t(G_MAXINT)) {
        gst_caps_set_simple(caps, "width", G_TYPE_INT, int(info.width), "height", G_TYPE_INT, int(height), nullptr);
        const auto* video = static_cast<const mxfdmux_video_params*>(format.parameters);
        // Pixel aspect ratio from the display aspect ratio and the frame size.
        if (video && video->aspect_ratio_num > 0 && video->aspect_ratio_den > 0) {
            const guint64 n = guint64(video->aspect_ratio_num) * height;
            const guint64 d = guint64(video->aspect_ratio_den) * info.width;
            const guint64 g = gcd(n, d);
            if (g > 0 && n / g <= guint64(G_MAXINT) && d / g <= guint64(G_MAXINT)) {
                gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, int(n / g), int(d / g), nullptr);
            }
        }
    }
    if (rate_n > 0) gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, rate_n, rate_d, nullptr);
    if (format.frame_layout == 1 || format.frame_layout == 3) {
        gst_caps_set_simple(caps, "interlace-mode", G_TYPE_STRING, "interleaved", nullptr);
    }
}

// A picture stream's rate: its frame rate code, else its track's edit rate,
// else its frame duration.
void picture_rate(const mxfdmux_stream_info& info, const mxfdmux_stream_format_tt& format, int& n, int& d) {
    if (frame_rate_of_code(format.frame_rate_code, n, d) || frame_rate_of_code(info.frame_rate_code, n, d)) return;
    if (format.edit_rate_numerator > 0 && format.edit_rate_numerator <= uint32_t(G_MAXINT) &&
        format.edit_rate_denominator > 0 && format.edit_rate_denominator <= uint32_t(G_MAXINT)) {
        n = int(format.edit_rate_numerator);
        d = int(format.edit_rate_denominator);
        return;
    }
    const auto* video = static_cast<const mxfdmux_video_params*>(format.parameters);
    if (video && video->frame_duration > 0 && video->frame_duration <= 10000000) {
        gst_util_double_to_fraction(1e7 / double(video->frame_duration), &n, &d);
        return;
    }
    n = 0;
    d = 1;
}

const char* pcm_format(uint32_t bits) {
    if (bits == 0 || bits > 32) return nullptr;
    if (bits <= 8) return "U8";
    if (bits <= 16) return "S16LE";
    if (bits <= 24) return "S24LE";
    return "S32LE";
}

// Codings stored in showing order whatever the stream type allows: D-10
// (MPEG-2 I pictures) and the AVC intra profiles.
constexpr uint32_t intra_codings[] = {518, 519, 520, 768, 769, 770, 771, 772, 773, 832, 833, 866};

bool may_reorder(uint32_t stream_type, uint32_t picture_coding) {
    if (stream_type != 3 && stream_type != 4 && stream_type != 10 && stream_type != 13) return false;
    for (uint32_t c : intra_codings) {
        if (c == picture_coding) return false;
    }
    return true;
}

}  // namespace

bool frame_rate_of_code(uint32_t code, int& rate_n, int& rate_d) {
    for (const frame_rate_row& row : frame_rates) {
        if (row.code == code) {
            rate_n = row.n;
            rate_d = row.d;
            return true;
        }
    }
    return false;
}

void format_timecode(const vx_time_code_t& tc, char (&text)[16]) {
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", unsigned(tc.hours % 100), unsigned(tc.minutes % 100),
                  unsigned(tc.seconds % 100), tc.drop_frame ? ';' : ':', unsigned(tc.frames % 100));
}

stream_description describe_stream(const mxfdmux_stream_info& info, const mxfdmux_stream_format_tt& format) {
    stream_description d;
    const stream_type_row* row = find_type(format.stream_type);
    if (!row) return d;
    d.codec = row->codec;
    GstCaps* caps = nullptr;
    switch (row->kind) {
    case caps_kind::mpeg2:
        caps = gst_caps_new_simple("video/mpeg", "mpegversion", G_TYPE_INT, 2, "systemstream", G_TYPE_BOOLEAN, FALSE,
                                   nullptr);
        break;
    case caps_kind::mpeg4:
        caps = gst_caps_new_simple("video/mpeg", "mpegversion", G_TYPE_INT, 4, "systemstream", G_TYPE_BOOLEAN, FALSE,
                                   nullptr);
        if (GstBuffer* config = config_buffer(format)) {
            gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, config, nullptr);
            gst_buffer_unref(config);
        }
        break;
    case caps_kind::h264:
    case caps_kind::h265:
        caps = gst_caps_new_simple(row->kind == caps_kind::h264 ? "video/x-h264" : "video/x-h265", "stream-format",
                                   G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
        // The parameter sets the library probed, in Annex B form, as the
        // stream's header.
        if (GstBuffer* config = config_buffer(format)) {
            GValue array = G_VALUE_INIT;
            GValue value = G_VALUE_INIT;
            g_value_init(&array, GST_TYPE_ARRAY);
            g_value_init(&value, GST_TYPE_BUFFER);
            gst_value_set_buffer(&value, config);
            gst_value_array_append_value(&array, &value);
            gst_caps_set_value(caps, "streamheader", &array);
            g_value_unset(&value);
            g_value_unset(&array);
            gst_buffer_unref(config);
        }
        break;
    case caps_kind::prores:
        caps = gst_caps_new_empty_simple("video/x-prores");
        break;
    case caps_kind::dv:
        caps = gst_caps_new_simple("video/x-dv", "systemstream", G_TYPE_BOOLEAN, FALSE, nullptr);
        break;
    case caps_kind::jpeg2000:
        caps = gst_caps_new_empty_simple("image/x-jpc");
        break;
    case caps_kind::dnxhd:
        caps = gst_caps_new_empty_simple("video/x-dnxhd");
        break;
    case caps_kind::mpeg_audio:
    case caps_kind::pcm:
    case caps_kind::alaw:
        break;
    }
    if (caps) {
        d.picture = true;
        d.may_reorder = may_reorder(format.stream_type, format.picture_coding);
        picture_rate(info, format, d.rate_n, d.rate_d);
        add_picture_fields(caps, info, format, d.rate_n, d.rate_d);
        d.caps = caps;
        return d;
    }

    // Sound: the parameter block where there is one, else the summary.
    const auto* audio = static_cast<const mxfdmux_audio_params*>(format.parameters);
    const uint32_t rate = audio && audio->samples_per_second ? audio->samples_per_second : info.samples_per_second;
    const uint32_t channels = audio && audio->channels ? audio->channels : info.channels;
    const uint32_t bits = audio && audio->bits_per_sample ? audio->bits_per_sample : info.bits_per_sample;
    if (rate == 0 || rate > uint32_t(G_MAXINT) || channels == 0 || channels > 64) return d;
    d.sound = true;
    d.rate_n = int(rate);
    d.rate_d = 1;
    if (row->kind == caps_kind::mpeg_audio) {
        const int layer = audio && audio->layer >= 1 && audio->layer <= 3 ? audio->layer : 2;
        caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 1, "layer", G_TYPE_INT, layer,
                                   "parsed", G_TYPE_BOOLEAN, FALSE, nullptr);
    } else if (row->kind == caps_kind::alaw) {
        caps = gst_caps_new_empty_simple("audio/x-alaw");
        d.sample_bytes = int(channels);
    } else {
        const char* f = pcm_format(bits);
        if (!f) return d;
        caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, f, "layout", G_TYPE_STRING, "interleaved",
                                   nullptr);
        d.sample_bytes = int(channels) * (bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 24 ? 3 : 4);
        // More than two channels carry no positions in MXF.
        if (channels > 2) gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK, guint64(0), nullptr);
    }
    gst_caps_set_simple(caps, "rate", G_TYPE_INT, int(rate), "channels", G_TYPE_INT, int(channels), nullptr);
    d.caps = caps;
    return d;
}

}  // namespace vxgst
