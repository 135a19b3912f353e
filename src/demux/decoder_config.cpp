#include "demux/decoder_config.h"

#include <algorithm>
#include <iterator>

#include "essence/start_codes.h"

namespace mxf {

namespace {

// The largest size value, which cannot be the offset of a start code within the bytes.
constexpr std::size_t none = static_cast<std::size_t>(-1);

// ---- Start codes -----------------------------------------------------------------------------------------------

// The first start code 00 00 01 xx at or after `from` whose code byte xx is
// within the bytes; `none` when there is none.
std::size_t next_start_code(const uint8_t* p, std::size_t n, std::size_t from) {
    if (!p || from >= n) return none;
    const std::size_t i = find_start_code(p, n, from);
    return i < n && n - i >= 4 ? i : none;
}

// The first start code at or after `from` whose code byte satisfies `match`.
template <class match>
std::size_t find_code(const uint8_t* p, std::size_t n, std::size_t from, match m) {
    // The search resumes at the code byte, not after it, because a zero code byte can begin the
    // next start code. In 00 00 01 00 00 01 B3 the code at 0 has byte 00, and the one at 3, with
    // B3, would be missed from offset 4.
    for (std::size_t i = next_start_code(p, n, from); i != none; i = next_start_code(p, n, i + 3)) {
        if (m(p[i + 3])) return i;
    }
    return none;
}

// A unit with no start code after it runs to the end of the bytes.
std::size_t end_or_next(const uint8_t* p, std::size_t n, std::size_t from) {
    const std::size_t next = next_start_code(p, n, from);
    return next == none ? n : next;
}

// ---- MPEG-2 and MPEG-4 visual ----------------------------------------------------------------------------------

constexpr uint8_t sequence_header_code = 0xB3;
constexpr uint8_t extension_start_code = 0xB5;
constexpr uint8_t visual_object_sequence_start_code = 0xB0;
constexpr uint8_t last_video_object_layer_start_code = 0x2F;
constexpr uint8_t vop_start_code = 0xB6;

// The span is the sequence header and, when an extension follows it directly, that one extension.
// With the header at 0, an extension at 12 and another start code at 22, the span is 0 to 22; if
// the code at 12 were not an extension, it would end at 12.
bool find_mpeg2(const uint8_t* p, std::size_t n, std::size_t& start, std::size_t& end) {
    start = find_code(p, n, 0, [](uint8_t c) { return c == sequence_header_code; });
    if (start == none) return false;
    end = end_or_next(p, n, start + 4);
    // An end below n is the offset of a real start code, so its code byte at end + 3 is within the
    // bytes.
    if (end < n && p[end + 3] == extension_start_code) end = end_or_next(p, n, end + 4);
    return true;
}

bool find_mpeg4_visual(const uint8_t* p, std::size_t n, std::size_t& start, std::size_t& end) {
    start = find_code(p, n, 0, [](uint8_t c) {
        // Codes 00 to 2F are those of video objects and their layers, so a stream that lacks the
        // sequence header B0 still gives a configuration.
        return c == visual_object_sequence_start_code || c <= last_video_object_layer_start_code;
    });
    if (start == none) return false;
    // All headers before the first coded picture belong to the span; without a picture it takes
    // the rest of the bytes.
    const std::size_t vop = find_code(p, n, start + 4, [](uint8_t c) { return c == vop_start_code; });
    end = vop == none ? n : vop;
    return true;
}

// ---- AVC and HEVC parameter sets -------------------------------------------------------------------------------

constexpr uint8_t avc_sps = 7;
constexpr uint8_t avc_pps = 8;
constexpr uint8_t hevc_vps = 32;
constexpr uint8_t hevc_pps = 34;
constexpr uint8_t hevc_aud = 35;

// The type is the low five bits: 0x67 and 0x27 both give 7, whatever the reference bits above
// them.
uint8_t avc_nal_type(uint8_t header) { return header & 0x1F; }
// The type lies above the header byte's lowest bit: 0x40 gives 32, 0x44 gives 34 and 0x46 gives
// 35.
uint8_t hevc_nal_type(uint8_t header) { return (header >> 1) & 0x3F; }

// The NAL units `first` (by `is_first`) and then `second` after it; the span
// runs from the first one's start code (with its zero byte) to the start code
// after the second (without zero bytes before it, nor at the end of the bytes).
template <class first_test, class second_test>
bool find_parameter_sets(const uint8_t* p, std::size_t n, first_test is_first, second_test is_second,
                         std::size_t& start, std::size_t& end) {
    if (!p) return false;
    nal_walker walker(p, n);
    nal_span nal{};
    bool have_first = false;
    while (walker.next(nal)) {
        if (nal.begin >= n) break;  // a start code without its header byte ends the bytes
        const uint8_t header = p[nal.begin];
        if (!have_first) {
            if (!is_first(header)) continue;
            have_first = true;
            const std::size_t code = nal.begin - 3;
            start = code > 0 && p[code - 1] == 0 ? code - 1 : code;
            continue;
        }
        if (!is_second(header)) continue;
        end = nal.end;
        if (end == n) {
            while (end > nal.begin + 1 && p[end - 1] == 0) --end;
        }
        return true;
    }
    return false;
}

// From the first SPS to the end of the first PPS after it; further PPS units stay outside the
// span.
bool find_avc(const uint8_t* p, std::size_t n, std::size_t& start, std::size_t& end) {
    return find_parameter_sets(
        p, n, [](uint8_t h) { return avc_nal_type(h) == avc_sps; },
        [](uint8_t h) { return avc_nal_type(h) == avc_pps; }, start, end);
}

// The span may open with an access unit delimiter, and then takes in the units from there to the
// first PPS. The SPS is not looked for by itself, so its absence does not make the search fail.
bool find_hevc(const uint8_t* p, std::size_t n, std::size_t& start, std::size_t& end) {
    return find_parameter_sets(
        p, n,
        [](uint8_t h) {
            const uint8_t type = hevc_nal_type(h);
            return type == hevc_vps || type == hevc_aud;
        },
        [](uint8_t h) { return hevc_nal_type(h) == hevc_pps; }, start, end);
}

// ---- Fixed sizes -----------------------------------------------------------------------------------------------

// An MPEG audio frame header is 4 bytes.
constexpr std::size_t mpeg_audio_header_size = 4;

// Only the length is tested; the bytes themselves are not looked at.
bool first_bytes(std::size_t n, std::size_t size, std::size_t& start, std::size_t& end) {
    if (n < size) return false;
    start = 0;
    end = size;
    return true;
}

// ---- Built-in configurations -----------------------------------------------------------------------------------

// clang-format off
constexpr uint8_t avc_intra_768_any[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x6e, 0x10, 0x20, 0xa6, 0xd4, 0x20, 0x32, 0x33, 0x0c, 0x71, 0x18,
    0x88, 0x62, 0x10, 0x19, 0x19, 0x86, 0x38, 0x8c, 0x44, 0x30, 0x21, 0x02, 0x56, 0x4e, 0x6f, 0x37,
    0xcd, 0xf9, 0xbf, 0x81, 0x6b, 0xf3, 0x7c, 0xde, 0x6e, 0x6c, 0xd3, 0x3c, 0x0f, 0x01, 0x6e, 0xff,
    0xc0, 0x00, 0xc0, 0x01, 0x38, 0xc0, 0x40, 0x40, 0x50, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00,
    0x06, 0x48, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x68, 0xee, 0x31, 0x12,
    0x11,
};
constexpr uint8_t avc_intra_769_progressive[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x6e, 0x10, 0x28, 0xa6, 0xd4, 0x20, 0x32, 0x33, 0x0c, 0x71, 0x18,
    0x88, 0x62, 0x10, 0x19, 0x19, 0x86, 0x38, 0x8c, 0x44, 0x30, 0x21, 0x02, 0x56, 0x4e, 0x6f, 0x37,
    0xcd, 0xf9, 0xbf, 0x81, 0x6b, 0xf3, 0x7c, 0xde, 0x6e, 0x6c, 0xd3, 0x3c, 0x05, 0xa0, 0x22, 0x7e,
    0x5f, 0xfc, 0x00, 0x0c, 0x00, 0x13, 0x8c, 0x04, 0x04, 0x05, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00,
    0x00, 0x03, 0x00, 0x32, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x68, 0xee, 0x31, 0x12,
    0x11,
};
constexpr uint8_t avc_intra_769_interlaced[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x6e, 0x10, 0x28, 0xa6, 0xd4, 0x20, 0x32, 0x33, 0x0c, 0x71, 0x18,
    0x88, 0x62, 0x10, 0x19, 0x19, 0x86, 0x38, 0x8c, 0x44, 0x30, 0x21, 0x02, 0x56, 0x4e, 0x6e, 0x61,
    0x87, 0x3e, 0x73, 0x4d, 0x98, 0x0c, 0x03, 0x06, 0x9c, 0x0b, 0x73, 0xe6, 0xc0, 0xb5, 0x18, 0x63,
    0x0d, 0x39, 0xe0, 0x5b, 0x02, 0xd4, 0xc6, 0x19, 0x1a, 0x79, 0x8c, 0x32, 0x34, 0x24, 0xf0, 0x16,
    0x81, 0x13, 0xf7, 0xff, 0x80, 0x02, 0x00, 0x01, 0xf1, 0x80, 0x80, 0x80, 0xa0, 0x00, 0x00, 0x03,
    0x00, 0x20, 0x00, 0x00, 0x06, 0x50, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x68, 0xee, 0x31, 0x12,
    0x11,
};
constexpr uint8_t avc_intra_770_any[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x7a, 0x10, 0x29, 0xb6, 0xd4, 0x20, 0x2a, 0x33, 0x1d, 0xc7, 0x62,
    0xa1, 0x08, 0x40, 0x54, 0x66, 0x3b, 0x8e, 0xc5, 0x42, 0x02, 0x10, 0x25, 0x64, 0x2c, 0x89, 0xe8,
    0x85, 0xe4, 0x21, 0x4b, 0x90, 0x83, 0x06, 0x95, 0xd1, 0x06, 0x46, 0x97, 0x20, 0xc8, 0xd7, 0x43,
    0x08, 0x11, 0xc2, 0x1e, 0x4c, 0x91, 0x0f, 0x01, 0x40, 0x16, 0xec, 0x07, 0x8c, 0x04, 0x04, 0x05,
    0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x64, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x31, 0x12, 0x11,
};
constexpr uint8_t avc_intra_771_progressive[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x7a, 0x10, 0x29, 0xb6, 0xd4, 0x20, 0x22, 0x33, 0x19, 0xc6, 0x63,
    0x23, 0x21, 0x01, 0x11, 0x98, 0xce, 0x33, 0x19, 0x18, 0x21, 0x02, 0x56, 0xb9, 0x3d, 0x7d, 0x7e,
    0x4f, 0xe3, 0x3f, 0x11, 0xf1, 0x9e, 0x08, 0xb8, 0x8c, 0x54, 0x43, 0xc0, 0x78, 0x02, 0x27, 0xe2,
    0x70, 0x1e, 0x30, 0x10, 0x10, 0x14, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xca,
    0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x33, 0x48,
    0xd0,
};
constexpr uint8_t avc_intra_771_interlaced[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x7a, 0x10, 0x29, 0xb6, 0xd4, 0x20, 0x22, 0x33, 0x19, 0xc6, 0x63,
    0x23, 0x21, 0x01, 0x11, 0x98, 0xce, 0x33, 0x19, 0x18, 0x21, 0x03, 0x3a, 0x46, 0x65, 0x6a, 0x65,
    0x24, 0xad, 0xe9, 0x12, 0x32, 0x14, 0x1a, 0x26, 0x34, 0xad, 0xa4, 0x41, 0x82, 0x23, 0x01, 0x50,
    0x2b, 0x1a, 0x24, 0x69, 0x48, 0x30, 0x40, 0x2e, 0x11, 0x12, 0x08, 0xc6, 0x8c, 0x04, 0x41, 0x28,
    0x4c, 0x34, 0xf0, 0x1e, 0x01, 0x13, 0xf2, 0xe0, 0x3c, 0x60, 0x20, 0x20, 0x28, 0x00, 0x00, 0x03,
    0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x94, 0x20, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x33, 0x48,
    0xd0,
};
// clang-format on

enum class scan { any, progressive, interlaced };

// A row marked any serves both kinds of scan; the others need the scan to match as well as the
// code.
struct builtin_row {
    uint32_t picture_coding_code;
    scan applies_to;
    byte_span config;
};

// The length is deduced from the array, so a table can change size without a count to keep in
// step.
template <std::size_t n>
constexpr byte_span span_of(const uint8_t (&bytes)[n]) {
    return {bytes, n};
}

// Codes 769 and 771 need both their rows: with one gone, a lookup for that scan would find
// nothing. No code has an any row beside a scan row, so the order of the rows does not matter.
constexpr builtin_row builtin_configs[] = {
    {768, scan::any, span_of(avc_intra_768_any)},
    {769, scan::progressive, span_of(avc_intra_769_progressive)},
    {769, scan::interlaced, span_of(avc_intra_769_interlaced)},
    {770, scan::any, span_of(avc_intra_770_any)},
    {771, scan::progressive, span_of(avc_intra_771_progressive)},
    {771, scan::interlaced, span_of(avc_intra_771_interlaced)},
};

constexpr uint8_t sound_config_4[] = {0x00, 0x00, 0x00, 0x04};
constexpr uint8_t sound_config_6[] = {0x00, 0x00, 0x00, 0x06};

struct sound_row {
    uint32_t stream_type;
    byte_span config;
};
constexpr sound_row sound_configs[] = {
    {201, span_of(sound_config_4)}, {212, span_of(sound_config_4)}, {213, span_of(sound_config_6)},
    {240, span_of(sound_config_6)}, {241, span_of(sound_config_4)},
};

}  // namespace

// On false, start and length keep the values the caller gave them.
bool find_decoder_config(uint32_t stream_type, const uint8_t* p, std::size_t n, std::size_t& start,
                         std::size_t& length) {
    // With a null pointer the size becomes 0, and each finder then gives up before it reads a
    // byte.
    if (!p) n = 0;
    // The finders write their start even when they fail, so they work on locals that are copied
    // out only after success.
    std::size_t s = 0, e = 0;
    bool found = false;
    switch (stream_type) {
    case 3:
        found = find_mpeg2(p, n, s, e);
        break;
    case 4:
        found = find_mpeg4_visual(p, n, s, e);
        break;
    case 10:
        found = find_avc(p, n, s, e);
        break;
    case 13:
        found = find_hevc(p, n, s, e);
        break;
    case 30:
        found = first_bytes(n, vc3_header_size, s, e);
        break;
    case 131:
    case 132:
        found = first_bytes(n, mpeg_audio_header_size, s, e);
        break;
    default:
        break;
    }
    if (!found) return false;
    start = s;
    length = e - s;
    return true;
}

// The list is narrower than what find_decoder_config can search: types 4, 13, 131 and 132 give
// false here. For type 25 has_own_config answers false whatever the bytes.
bool checks_own_config(uint32_t stream_type) {
    return stream_type == 3 || stream_type == 10 || stream_type == 25 || stream_type == 30;
}

// Type 3 needs only a sequence header, with or without an extension, and type 30 only enough bytes
// for the header. For type 10 both parameter sets must be there in order; the span found is
// dropped.
bool has_own_config(uint32_t stream_type, const uint8_t* p, std::size_t n) {
    if (!p) n = 0;
    std::size_t s = 0, e = 0;
    switch (stream_type) {
    case 3:
        return find_code(p, n, 0, [](uint8_t c) { return c == sequence_header_code; }) != none;
    case 10:
        return find_avc(p, n, s, e);
    case 30:
        return n >= vc3_header_size;
    default:
        return false;
    }
}

// Code 768 gives the same bytes for both scans, while 769 with progressive false gives the
// interlaced row. An unlisted code gives a null pointer and length 0, so the caller must test
// before use.
byte_span builtin_avc_config(uint32_t picture_coding_code, bool progressive) {
    const scan wanted = progressive ? scan::progressive : scan::interlaced;
    for (const builtin_row& row : builtin_configs) {
        if (row.picture_coding_code == picture_coding_code && (row.applies_to == scan::any || row.applies_to == wanted))
            return row.config;
    }
    return {nullptr, 0};
}

// A stream type without a row gets the null span, as for the pictures above.
byte_span sound_decoder_config(uint32_t stream_type) {
    for (const sound_row& row : sound_configs) {
        if (row.stream_type == stream_type) return row.config;
    }
    return {nullptr, 0};
}

}  // namespace mxf
