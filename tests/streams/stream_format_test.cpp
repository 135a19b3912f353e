#include "streams/stream_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "klv/labels.h"
#include "metadata/structural_records.h"
#include "mxf_writer.h"
#include "streams/stream_record.h"

namespace mxf {
namespace {

using f = essence_container_flags;
using flag_member = bool essence_container_flags::*;

// Parses the hex text with the test helper and copies the result into the library's own label
// type. The output starts zeroed, so a byte that the copy doesn't reach would be 0 and not
// garbage. The tables call this during static initialisation, so it must not depend on objects set
// up in another source file.
mxf_ul label(std::string_view hex) {
    const test::ul u = test::ul_hex(hex);
    mxf_ul out{};
    std::copy(u.begin(), u.end(), out.bytes);
    return out;
}

// A generic container label with bytes 12 to 15 (and the version byte) given.
mxf_ul gc(std::string_view b12_15, std::string_view version = "02") {
    // The text splits into bytes 0 to 6, the version as byte 7, the fixed generic container bytes
    // 8 to 11, then the caller's four bytes. gc("02 04 60 01") gives 06 0e 2b 34 04 01 01 02 0d 01
    // 03 01 02 04 60 01. The caller must pass exactly four bytes, or the label is not 16 bytes
    // long.
    return label("06 0e 2b 34 04 01 01 " + std::string(version) + " 0d 01 03 01 " + std::string(b12_15));
}

// A coding label 06 0e 2b 34 04 01 01 <version> with bytes 8 to 15 given.
mxf_ul pec(std::string_view b8_15, std::string_view version = "01") {
    // Only bytes 0 to 6 are fixed here, so the caller chooses the whole second half. In pec("04 01
    // 02 02 01 32 21 01") byte 13 is 32 and byte 14 is 21, the two positions that the mapping 10
    // rows turn on. The default version is 01, while the MPEG-2 rows pass 03 or 08 because their
    // version is compared.
    return label("06 0e 2b 34 04 01 01 " + std::string(version) + " " + std::string(b8_15));
}

// An EssenceContainer label that is not a generic container label (the first private container label).
const mxf_ul private_container = label("06 0e 2b 34 04 01 01 0c 0e 15 00 04 02 10 00 01");

// Starts from a default-constructed set and switches on each listed member through its pointer, so
// order and repeats in the list make no difference. An empty list returns the default set, which
// the rows without flags rely on to mean that nothing is set.
essence_container_flags flags_of(const std::vector<flag_member>& set) {
    essence_container_flags flags;
    for (flag_member m : set) flags.*m = true;
    return flags;
}

// ---- identify_essence ----

struct essence_case {
    // Printed through the scoped trace when a row fails. It is the only thing that tells rows
    // apart in the output, so keep it distinct.
    const char* what;
    mxf_ul container;
    // Usually one of the descriptor constants. It is a plain integer so that rows can also pass
    // values such as 0 and 40, for which no flag may be consulted.
    uint32_t kind;
    // An empty optional becomes a null pointer in the call, which is how the tables test a
    // descriptor without a coding label. Mapping 10 and MPEG 61 07 give 0 in that case.
    std::optional<mxf_ul> coding;
    // The expected essence code, where 0 means that the label, kind and flags together identify
    // nothing.
    uint32_t code;
    uint8_t mark_after = 0;  // the system-item mark, starting from 0
    std::vector<flag_member> flags = {};
};

// Filler for rows whose result should not depend on the coding label. Its bytes 13 and 14 are 31
// 40, which under mapping 10 choose the plain codes 7 and 8 and leave the system-item mark alone.
// The tables below copy it while they are built, so it has to stay above them: objects in one
// source file are initialised from top to bottom.
const mxf_ul no_coding_match = pec("04 01 02 02 01 31 40 01");

// Generic container labels: bytes 12 to 15 decide; the file's flags are never read.
const std::vector<essence_case> generic_cases = {
    // MPEG elementary streams: byte 14 the stream id, byte 15 the wrapping.
    {"MPEG video 60 frame", gc("02 04 60 01"), descriptor_mpeg_video, no_coding_match, 1},
    {"MPEG video c0 frame", gc("02 04 c0 01"), descriptor_mpeg_video, no_coding_match, 1},
    {"MPEG video 00 frame", gc("02 04 00 01"), descriptor_mpeg_video, no_coding_match, 1},
    {"MPEG video 3b frame", gc("02 04 3b 01"), descriptor_mpeg_video, no_coding_match, 1},
    {"MPEG 3c frame", gc("02 04 3c 01"), descriptor_mpeg_video, no_coding_match, 0},
    {"MPEG video 6f frame", gc("02 04 6f 01"), descriptor_mpeg_video, no_coding_match, 1},
    {"MPEG 70 frame", gc("02 04 70 01"), descriptor_mpeg_video, no_coding_match, 0},
    {"MPEG 7f frame", gc("02 04 7f 01"), descriptor_mpeg_video, no_coding_match, 0},
    {"MPEG video 80 frame", gc("02 04 80 01"), descriptor_mpeg_video, no_coding_match, 1},
    {"MPEG video ff frame", gc("02 04 ff 01"), descriptor_mpeg_video, no_coding_match, 1},
    {"MPEG video 60 clip", gc("02 04 60 02"), descriptor_mpeg_video, no_coding_match, 2},
    {"MPEG video e0 clip", gc("02 04 e0 02"), descriptor_mpeg_video, no_coding_match, 2},
    {"MPEG video ff clip", gc("02 04 ff 02"), descriptor_mpeg_video, no_coding_match, 2},
    {"MPEG 00 clip", gc("02 04 00 02"), descriptor_mpeg_video, no_coding_match, 0},
    {"MPEG 3b clip", gc("02 04 3b 02"), descriptor_mpeg_video, no_coding_match, 0},
    {"MPEG audio 40 frame", gc("02 04 40 01"), descriptor_generic_sound, std::nullopt, 46},
    {"MPEG audio 5f frame", gc("02 04 5f 01"), descriptor_generic_sound, std::nullopt, 46},
    {"MPEG audio 40 clip", gc("02 04 40 02"), descriptor_generic_sound, std::nullopt, 47},
    {"MPEG audio 5f clip", gc("02 04 5f 02"), descriptor_generic_sound, std::nullopt, 47},
    {"MPEG wrapping 03", gc("02 04 60 03"), descriptor_mpeg_video, no_coding_match, 0},

    // D-10: the picture by a CDCI descriptor only, the sound by a sound or AES3 descriptor.
    {"D-10 00 xx", gc("02 01 00 01"), descriptor_cdci, no_coding_match, 16},
    {"D-10 01 01", gc("02 01 01 01"), descriptor_cdci, no_coding_match, 16},
    {"D-10 01 ff", gc("02 01 01 ff"), descriptor_cdci, no_coding_match, 16},
    {"D-10 02 xx", gc("02 01 02 01"), descriptor_cdci, no_coding_match, 15},
    {"D-10 03 xx", gc("02 01 03 02"), descriptor_cdci, no_coding_match, 14},
    {"D-10 04 xx", gc("02 01 04 ff"), descriptor_cdci, no_coding_match, 13},
    {"D-10 05 xx", gc("02 01 05 00"), descriptor_cdci, no_coding_match, 12},
    {"D-10 06 00", gc("02 01 06 00"), descriptor_cdci, no_coding_match, 11},
    {"D-10 06 7f", gc("02 01 06 7f"), descriptor_cdci, no_coding_match, 11},
    {"D-10 06 80 is beyond D-10", gc("02 01 06 80"), descriptor_cdci, no_coding_match, 0},
    {"D-10 generic sound", gc("02 01 01 01"), descriptor_generic_sound, std::nullopt, 43},
    {"D-10 AES3", gc("02 01 06 7f"), descriptor_aes3_audio, std::nullopt, 43},
    {"D-10 AES3 06 80", gc("02 01 06 80"), descriptor_aes3_audio, std::nullopt, 0},
    {"D-10 wave", gc("02 01 01 01"), descriptor_wave_audio, std::nullopt, 0},
    {"D-10 generic picture", gc("02 01 01 01"), descriptor_generic_picture, no_coding_match, 0},
    {"D-10 MPEG video", gc("02 01 01 01"), descriptor_mpeg_video, no_coding_match, 0},

    // DV
    {"DV 525 frame 01", gc("02 02 01 01"), descriptor_cdci, no_coding_match, 17},
    {"DV 525 frame 03", gc("02 02 03 01"), descriptor_cdci, no_coding_match, 17},
    {"DV 525 frame 3f", gc("02 02 3f 01"), descriptor_cdci, no_coding_match, 17},
    {"DV 525 frame 40", gc("02 02 40 01"), descriptor_cdci, no_coding_match, 17},
    {"DV 525 frame 7f", gc("02 02 7f 01"), descriptor_cdci, no_coding_match, 17},
    {"DV 525 clip 01", gc("02 02 01 02"), descriptor_cdci, no_coding_match, 18},
    {"DV 525 clip 03", gc("02 02 03 02"), descriptor_cdci, no_coding_match, 18},
    {"DV 525 clip 3f", gc("02 02 3f 02"), descriptor_cdci, no_coding_match, 18},
    {"DV 525 clip 40", gc("02 02 40 02"), descriptor_cdci, no_coding_match, 18},
    {"DV 525 clip 7f", gc("02 02 7f 02"), descriptor_cdci, no_coding_match, 18},
    {"DV 625 frame 02", gc("02 02 02 01"), descriptor_cdci, no_coding_match, 19},
    {"DV 625 frame 04", gc("02 02 04 01"), descriptor_cdci, no_coding_match, 19},
    {"DV 625 frame 41", gc("02 02 41 01"), descriptor_cdci, no_coding_match, 19},
    {"DV 625 clip 02", gc("02 02 02 02"), descriptor_cdci, no_coding_match, 20},
    {"DV 625 clip 04", gc("02 02 04 02"), descriptor_cdci, no_coding_match, 20},
    {"DV 625 clip 41", gc("02 02 41 02"), descriptor_cdci, no_coding_match, 20},
    {"DV 05 01", gc("02 02 05 01"), descriptor_cdci, no_coding_match, 0},
    {"DV 42 01", gc("02 02 42 01"), descriptor_cdci, no_coding_match, 0},
    {"DV50 50 01", gc("02 02 50 01"), descriptor_cdci, no_coding_match, 21},
    {"DV50 50 02", gc("02 02 50 02"), descriptor_cdci, no_coding_match, 22},
    {"DV50 51 01", gc("02 02 51 01"), descriptor_cdci, no_coding_match, 23},
    {"DV50 51 02", gc("02 02 51 02"), descriptor_cdci, no_coding_match, 24},
    {"DV100 60 01", gc("02 02 60 01"), descriptor_cdci, no_coding_match, 25},
    {"DV100 60 02", gc("02 02 60 02"), descriptor_cdci, no_coding_match, 26},
    {"DV100 61 01", gc("02 02 61 01"), descriptor_cdci, no_coding_match, 27},
    {"DV100 61 02", gc("02 02 61 02"), descriptor_cdci, no_coding_match, 28},
    {"DV100 62 01", gc("02 02 62 01"), descriptor_cdci, no_coding_match, 29},
    {"DV100 62 02", gc("02 02 62 02"), descriptor_cdci, no_coding_match, 30},
    {"DV100 63 01", gc("02 02 63 01"), descriptor_cdci, no_coding_match, 31},
    {"DV100 63 02", gc("02 02 63 02"), descriptor_cdci, no_coding_match, 32},

    // Mapping 0f, any byte 14
    {"0f 00 frame", gc("02 0f 00 01"), descriptor_cdci, no_coding_match, 5},
    {"0f ff frame", gc("02 0f ff 01"), descriptor_cdci, no_coding_match, 5},
    {"0f clip", gc("02 0f 60 02"), descriptor_cdci, no_coding_match, 6},
    {"0f wrapping 03", gc("02 0f 60 03"), descriptor_cdci, no_coding_match, 0},

    // Mapping 10: the coding label's bytes 13 and 14 decide, and may mark the file for system items.
    {"10 frame, no coding", gc("02 10 60 01"), descriptor_cdci, std::nullopt, 0},
    {"10 frame, 32 31", gc("02 10 60 01"), descriptor_cdci, pec("04 01 02 02 01 32 31 01"), 10},
    {"10 frame, 32 21", gc("02 10 00 01"), descriptor_cdci, pec("04 01 02 02 01 32 21 04"), 10},
    {"10 frame, 32 32", gc("02 10 ff 01"), descriptor_cdci, pec("04 01 02 02 01 32 32 01"), 7},
    {"10 frame, 31 40", gc("02 10 60 01"), descriptor_cdci, pec("04 01 02 02 01 31 40 01"), 7},
    {"10 frame, 31 31", gc("02 10 60 01"), descriptor_cdci, pec("04 01 02 02 01 31 31 01"), 7},
    {"10 clip, no coding", gc("02 10 60 02"), descriptor_cdci, std::nullopt, 0},
    {"10 clip, 32 32", gc("02 10 60 02"), descriptor_cdci, pec("04 01 02 02 01 32 32 01"), 9, 1},
    {"10 clip, 32 21", gc("02 10 60 02"), descriptor_cdci, pec("04 01 02 02 01 32 21 01"), 9, 1},
    {"10 clip, 32 31", gc("02 10 60 02"), descriptor_cdci, pec("04 01 02 02 01 32 31 01"), 9, 1},
    {"10 clip, 32 20", gc("02 10 60 02"), descriptor_cdci, pec("04 01 02 02 01 32 20 01"), 8},
    {"10 clip, 31 21", gc("02 10 60 02"), descriptor_cdci, pec("04 01 02 02 01 31 21 01"), 8},

    // Further mappings by wrapping
    {"20 frame", gc("02 20 00 01"), descriptor_cdci, no_coding_match, 56},
    {"1f frame", gc("02 1f 7a 01"), descriptor_cdci, no_coding_match, 54},
    {"20 clip", gc("02 20 ff 02"), descriptor_cdci, no_coding_match, 57},
    {"1f clip", gc("02 1f 00 02"), descriptor_cdci, no_coding_match, 55},
    {"20 wrapping 00", gc("02 20 00 00"), descriptor_cdci, no_coding_match, 0},

    // JPEG 2000 and mapping 21
    {"JPEG 2000 frame 01", gc("02 0c 01 00"), descriptor_rgba, no_coding_match, 33},
    {"JPEG 2000 frame 06", gc("02 0c 06 00"), descriptor_rgba, no_coding_match, 33},
    {"JPEG 2000 clip", gc("02 0c 02 00"), descriptor_rgba, no_coding_match, 34},
    {"JPEG 2000 03", gc("02 0c 03 00"), descriptor_rgba, no_coding_match, 0},
    {"21 02", gc("02 21 02 00"), descriptor_rgba, no_coding_match, 59},
    {"21 01", gc("02 21 01 00"), descriptor_rgba, no_coding_match, 58},
    {"21 03", gc("02 21 03 00"), descriptor_rgba, no_coding_match, 60},

    // VC-3
    {"VC-3 frame", gc("02 11 01 00"), descriptor_cdci, no_coding_match, 35},
    {"VC-3 clip", gc("02 11 02 00"), descriptor_cdci, no_coding_match, 36},
    {"VC-3 byte 15", gc("02 11 01 01"), descriptor_cdci, no_coding_match, 0},

    // Sound
    {"BWF frame", gc("02 06 01 00"), descriptor_wave_audio, std::nullopt, 41},
    {"BWF clip", gc("02 06 02 00"), descriptor_wave_audio, std::nullopt, 42},
    {"AES3 frame", gc("02 06 03 00"), descriptor_aes3_audio, std::nullopt, 38},
    {"AES3 clip", gc("02 06 04 00"), descriptor_aes3_audio, std::nullopt, 39},
    {"sound 0b", gc("02 06 0b 00"), descriptor_aes3_audio, std::nullopt, 40},
    {"sound 05", gc("02 06 05 00"), descriptor_aes3_audio, std::nullopt, 0},
    {"01 04 01 00", gc("01 04 01 00"), descriptor_wave_audio, std::nullopt, 44},

    // MPEG 61 07: only with a coding label whose byte 13 is 20
    {"61 07, no coding", gc("02 04 61 07"), descriptor_mpeg_video, std::nullopt, 0},
    {"61 07, coding 20", gc("02 04 61 07"), descriptor_mpeg_video, pec("04 01 02 02 01 20 02 03"), 48},
    {"61 07, coding 03", gc("02 04 61 07"), descriptor_mpeg_video, pec("04 01 02 02 01 03 03 00"), 0},
    {"0a 03", gc("02 0a 03 00"), descriptor_mpeg_video, no_coding_match, 49},

    // Data
    {"ANC", gc("02 0e 00 00"), descriptor_anc_data, std::nullopt, 50},
    {"VBI", gc("02 0d 00 00"), descriptor_vbi_data, std::nullopt, 51},

    // Mapping 1c, any version
    {"1c version 0d", gc("02 1c 01 00", "0d"), descriptor_cdci, no_coding_match, 52},
    {"1c version 05", gc("02 1c 01 00", "05"), descriptor_cdci, no_coding_match, 52},
    {"1c byte 15", gc("02 1c 01 01", "0d"), descriptor_cdci, no_coding_match, 0},

    // Unknown generic container labels give 0 whatever the file's flags say.
    {"unknown mapping",
     gc("02 7f 00 00"),
     descriptor_cdci,
     no_coding_match,
     0,
     0,
     {&f::ec_private_1, &f::ec_d10, &f::ec_dv_frame}},
    {"all zero bytes 12 to 15", gc("00 00 00 00"), descriptor_wave_audio, std::nullopt, 0, 0, {&f::ec_bwf_frame}},
    {"a generic label beats the flags",
     gc("02 06 03 00"),
     descriptor_aes3_audio,
     std::nullopt,
     38,
     0,
     {&f::ec_private_1, &f::ec_aes3_clip}},
    // The generic container test ignores the version byte.
    {"BWF frame, version 01", gc("02 06 01 00", "01"), descriptor_wave_audio, std::nullopt, 41},
    {"BWF frame, version ff", gc("02 06 01 00", "ff"), descriptor_wave_audio, std::nullopt, 41},
};

// Labels that are not generic container labels: the file's essence container flags decide.
const std::vector<essence_case> flag_cases = {
    {"no flags", private_container, descriptor_cdci, no_coding_match, 0},
    {"0d 01 13 01 is not a generic container here", label("06 0e 2b 34 04 01 01 02 0d 01 13 01 02 06 01 00"),
     descriptor_wave_audio, std::nullopt, 0},
    {"0d 01 13 01 with a flag",
     label("06 0e 2b 34 04 01 01 02 0d 01 13 01 02 06 01 00"),
     descriptor_wave_audio,
     std::nullopt,
     42,
     0,
     {&f::ec_bwf_clip}},
    {"registry 06 0e 2b 35",
     label("06 0e 2b 35 04 01 01 02 0d 01 03 01 02 06 01 00"),
     descriptor_wave_audio,
     std::nullopt,
     41,
     0,
     {&f::ec_bwf_frame}},
    {"byte 6 not 01", label("06 0e 2b 34 04 01 02 02 0d 01 03 01 02 06 01 00"), descriptor_wave_audio, std::nullopt, 0},

    // CDCI
    {"D-10", private_container, descriptor_cdci, no_coding_match, 15, 0, {&f::ec_d10}},
    {"DV frame", private_container, descriptor_cdci, no_coding_match, 17, 0, {&f::ec_dv_frame}},
    {"DV IEC 525 frame", private_container, descriptor_cdci, no_coding_match, 17, 0, {&f::ec_dv_iec_525_frame}},
    {"DV IEC frame", private_container, descriptor_cdci, no_coding_match, 17, 0, {&f::ec_dv_iec_frame}},
    {"DV25 525 frame", private_container, descriptor_cdci, no_coding_match, 17, 0, {&f::ec_dv25_525_frame}},
    {"DV IEC 625 frame", private_container, descriptor_cdci, no_coding_match, 19, 0, {&f::ec_dv_iec_625_frame}},
    {"DV25 625 frame", private_container, descriptor_cdci, no_coding_match, 19, 0, {&f::ec_dv25_625_frame}},
    {"DV clip", private_container, descriptor_cdci, no_coding_match, 18, 0, {&f::ec_dv_clip}},
    {"DV IEC clip", private_container, descriptor_cdci, no_coding_match, 18, 0, {&f::ec_dv_iec_clip}},
    {"DV IEC 525 clip", private_container, descriptor_cdci, no_coding_match, 18, 0, {&f::ec_dv_iec_525_clip}},
    {"DV25 525 clip", private_container, descriptor_cdci, no_coding_match, 18, 0, {&f::ec_dv25_525_clip}},
    {"DV IEC 625 clip", private_container, descriptor_cdci, no_coding_match, 20, 0, {&f::ec_dv_iec_625_clip}},
    {"DV25 625 clip", private_container, descriptor_cdci, no_coding_match, 20, 0, {&f::ec_dv25_625_clip}},
    {"DV50 525 frame", private_container, descriptor_cdci, no_coding_match, 21, 0, {&f::ec_dv50_525_frame}},
    {"DV50 625 frame", private_container, descriptor_cdci, no_coding_match, 23, 0, {&f::ec_dv50_625_frame}},
    {"DV50 525 clip", private_container, descriptor_cdci, no_coding_match, 22, 0, {&f::ec_dv50_525_clip}},
    {"DV50 625 clip", private_container, descriptor_cdci, no_coding_match, 24, 0, {&f::ec_dv50_625_clip}},
    {"DV100 60 frame", private_container, descriptor_cdci, no_coding_match, 25, 0, {&f::ec_dv100_60_frame}},
    {"DV100 60 clip", private_container, descriptor_cdci, no_coding_match, 26, 0, {&f::ec_dv100_60_clip}},
    {"DV100 61 frame", private_container, descriptor_cdci, no_coding_match, 27, 0, {&f::ec_dv100_61_frame}},
    {"DV100 61 clip", private_container, descriptor_cdci, no_coding_match, 28, 0, {&f::ec_dv100_61_clip}},
    {"DV100 62 frame", private_container, descriptor_cdci, no_coding_match, 29, 0, {&f::ec_dv100_62_frame}},
    {"DV100 62 clip", private_container, descriptor_cdci, no_coding_match, 30, 0, {&f::ec_dv100_62_clip}},
    {"DV100 63 frame", private_container, descriptor_cdci, no_coding_match, 31, 0, {&f::ec_dv100_63_frame}},
    {"DV100 63 clip", private_container, descriptor_cdci, no_coding_match, 32, 0, {&f::ec_dv100_63_clip}},
    {"mapping 10 clip", private_container, descriptor_cdci, no_coding_match, 8, 0, {&f::ec_mapping_10_clip}},
    {"mapping 10 frame is not read",
     private_container,
     descriptor_cdci,
     no_coding_match,
     0,
     0,
     {&f::ec_mapping_10_frame}},
    {"VC-3 frame", private_container, descriptor_cdci, no_coding_match, 35, 0, {&f::ec_vc3_frame}},
    {"VC-3 clip", private_container, descriptor_cdci, no_coding_match, 36, 0, {&f::ec_vc3_clip}},
    {"CDCI ignores MPEG flags",
     private_container,
     descriptor_cdci,
     no_coding_match,
     0,
     0,
     {&f::ec_mpeg_es_video_frame}},

    // MPEG video
    {"MPEG frame", private_container, descriptor_mpeg_video, no_coding_match, 1, 0, {&f::ec_mpeg_es_video_frame}},
    {"MPEG clip", private_container, descriptor_mpeg_video, no_coding_match, 2, 0, {&f::ec_mpeg_es_video_clip}},
    {"MPEG ignores DV flags", private_container, descriptor_mpeg_video, no_coding_match, 0, 0, {&f::ec_dv_frame}},

    // RGBA
    {"JPEG 2000 frame", private_container, descriptor_rgba, no_coding_match, 33, 0, {&f::ec_jpeg2000_frame}},
    {"JPEG 2000 clip", private_container, descriptor_rgba, no_coding_match, 34, 0, {&f::ec_jpeg2000_clip}},
    {"generic picture reads no flag",
     private_container,
     descriptor_generic_picture,
     no_coding_match,
     0,
     0,
     {&f::ec_jpeg2000_frame, &f::ec_d10, &f::ec_mpeg_es_video_frame}},

    // Generic sound and wave audio
    {"BWF frame, sound", private_container, descriptor_generic_sound, std::nullopt, 41, 0, {&f::ec_bwf_frame}},
    {"BWF frame, wave", private_container, descriptor_wave_audio, std::nullopt, 41, 0, {&f::ec_bwf_frame}},
    {"BWF clip", private_container, descriptor_wave_audio, std::nullopt, 42, 0, {&f::ec_bwf_clip}},
    {"01 04", private_container, descriptor_generic_sound, std::nullopt, 44, 0, {&f::ec_mapping_0104}},
    {"MPEG audio frame", private_container, descriptor_wave_audio, std::nullopt, 46, 0, {&f::ec_mpeg_es_audio_frame}},
    {"MPEG audio clip", private_container, descriptor_generic_sound, std::nullopt, 47, 0, {&f::ec_mpeg_es_audio_clip}},
    {"wave ignores AES3 flags", private_container, descriptor_wave_audio, std::nullopt, 0, 0, {&f::ec_aes3_frame}},

    // AES3
    {"AES3 frame", private_container, descriptor_aes3_audio, std::nullopt, 38, 0, {&f::ec_aes3_frame}},
    {"AES3 clip", private_container, descriptor_aes3_audio, std::nullopt, 39, 0, {&f::ec_aes3_clip}},
    {"AES3 0b", private_container, descriptor_aes3_audio, std::nullopt, 40, 0, {&f::ec_audio_0b}},
    {"AES3 ignores BWF flags", private_container, descriptor_aes3_audio, std::nullopt, 0, 0, {&f::ec_bwf_frame}},

    // Data descriptors and kinds outside the tables
    {"ANC", private_container, descriptor_anc_data, std::nullopt, 0, 0, {&f::ec_d10, &f::ec_bwf_frame}},
    {"kind 0", private_container, 0, std::nullopt, 0, 0, {&f::ec_d10, &f::ec_bwf_frame}},
    {"kind 40", private_container, 40, std::nullopt, 0, 0, {&f::ec_d10, &f::ec_bwf_frame}},

    // First set flag in the kind's order
    {"D-10 before DV", private_container, descriptor_cdci, no_coding_match, 15, 0, {&f::ec_dv_frame, &f::ec_d10}},
    {"DV 625 frame before DV clip",
     private_container,
     descriptor_cdci,
     no_coding_match,
     19,
     0,
     {&f::ec_dv_clip, &f::ec_dv_iec_625_frame}},
    {"DV100 before mapping 10",
     private_container,
     descriptor_cdci,
     no_coding_match,
     32,
     0,
     {&f::ec_mapping_10_clip, &f::ec_dv100_63_clip}},
    {"mapping 10 before VC-3",
     private_container,
     descriptor_cdci,
     no_coding_match,
     8,
     0,
     {&f::ec_vc3_frame, &f::ec_mapping_10_clip}},
    {"01 04 before MPEG audio",
     private_container,
     descriptor_generic_sound,
     std::nullopt,
     44,
     0,
     {&f::ec_mpeg_es_audio_clip, &f::ec_mapping_0104}},
    {"AES3 clip before 0b",
     private_container,
     descriptor_aes3_audio,
     std::nullopt,
     39,
     0,
     {&f::ec_audio_0b, &f::ec_aes3_clip}},

    // The first private container decides alone.
    {"private 1, CDCI", private_container, descriptor_cdci, no_coding_match, 53, 0, {&f::ec_private_1}},
    {"private 1, wave", private_container, descriptor_wave_audio, std::nullopt, 53, 0, {&f::ec_private_1}},
    {"private 1 before private 2",
     private_container,
     descriptor_aes3_audio,
     std::nullopt,
     53,
     0,
     {&f::ec_private_2, &f::ec_private_1, &f::ec_aes3_frame}},

    // The second private container: pictures by their short coding code, sound by wave and AES3 flags.
    {"private 2, 1280",
     private_container,
     descriptor_cdci,
     label("06 0e 2b 34 04 01 01 01 0e 04 02 01 02 04 01 00"),
     37,
     0,
     {&f::ec_private_2}},
    {"private 2, 513",
     private_container,
     descriptor_mpeg_video,
     label("06 0e 2b 34 04 01 01 03 04 01 02 02 01 04 03 00"),
     2,
     0,
     {&f::ec_private_2}},
    {"private 2, other coding",
     private_container,
     descriptor_cdci,
     pec("04 01 02 02 01 32 21 01"),
     0,
     0,
     {&f::ec_private_2, &f::ec_d10}},
    {"private 2, wave BWF frame",
     private_container,
     descriptor_wave_audio,
     std::nullopt,
     41,
     0,
     {&f::ec_private_2, &f::ec_bwf_frame}},
    {"private 2, wave BWF clip",
     private_container,
     descriptor_wave_audio,
     std::nullopt,
     42,
     0,
     {&f::ec_private_2, &f::ec_bwf_clip}},
    {"private 2, wave without flag",
     private_container,
     descriptor_wave_audio,
     std::nullopt,
     0,
     0,
     {&f::ec_private_2, &f::ec_aes3_frame}},
    {"private 2, generic sound",
     private_container,
     descriptor_generic_sound,
     std::nullopt,
     0,
     0,
     {&f::ec_private_2, &f::ec_bwf_frame}},
    {"private 2, AES3 frame",
     private_container,
     descriptor_aes3_audio,
     std::nullopt,
     38,
     0,
     {&f::ec_private_2, &f::ec_aes3_frame}},
    {"private 2, AES3 clip",
     private_container,
     descriptor_aes3_audio,
     std::nullopt,
     39,
     0,
     {&f::ec_private_2, &f::ec_aes3_clip}},
    {"private 2, AES3 0b",
     private_container,
     descriptor_aes3_audio,
     std::nullopt,
     39,
     0,
     {&f::ec_private_2, &f::ec_audio_0b}},
    {"private 2, AES3 without flag",
     private_container,
     descriptor_aes3_audio,
     std::nullopt,
     0,
     0,
     {&f::ec_private_2, &f::ec_bwf_frame}},
    {"private 2, ANC",
     private_container,
     descriptor_anc_data,
     std::nullopt,
     0,
     0,
     {&f::ec_private_2, &f::ec_bwf_frame}},
};

// Shared runner for both essence tables. Each row is independent, since the flags and the mark are
// made anew inside the loop, so rows can be added, moved or removed freely. The checks are
// non-fatal, so one wrong row does not hide those after it.
void check_essence_cases(const std::vector<essence_case>& cases) {
    for (const essence_case& c : cases) {
        SCOPED_TRACE(c.what);
        const essence_container_flags flags = flags_of(c.flags);
        // Reset for every row, because identification can set the mark but does not clear it. A
        // mark carried over from a mapping 10 clip row would break the check of every later row
        // that expects 0.
        uint8_t mark = 0;
        // The pointer refers to the label stored inside the table row, which outlives the call, so
        // nothing is copied.
        const mxf_ul* coding = c.coding ? &*c.coding : nullptr;
        // The mark is passed by reference and is both input and output, so the result has to be
        // checked before the mark is read back below.
        EXPECT_EQ(identify_essence(flags, mark, c.container, c.kind, coding), c.code);
        // Rows that leave the field out expect 0. Just the three mapping 10 clip rows with coding
        // bytes 32 32, 32 21 and 32 31 expect 1, the same rows that give code 9 instead of 8.
        EXPECT_EQ(mark, c.mark_after);
    }
}

// The rows sit at the edges of the ranges. For MPEG with wrapping 01, byte 14 gives code 1 at 3b,
// 0 at 3c, 46 at 40 and 5f, 1 at 60 and 6f, 0 at 70 and 7f, and 1 again from 80. With wrapping 02
// the low ids 00 and 3b give 0, not 2. When a range is changed, move the rows on both sides of its
// edge.
TEST(identify_essence, generic_container_labels) { check_essence_cases(generic_cases); }

// The descriptor kind selects which flags are looked at, and the first one set in that kind's
// order wins. With the DV clip and the DV IEC 625 frame flags both set, a CDCI descriptor gives 19
// and not 18. The first private container comes before everything and gives 53. The second
// replaces the usual order: with an unlisted coding it gives 0 even if the D-10 flag is set, and
// its 0b sound gives 39 where the normal order gives 40.
TEST(identify_essence, labels_decided_by_the_file_flags) { check_essence_cases(flag_cases); }

// Follows one mark variable through several calls, which the tables can't do because they start
// every row from 0. The calls depend on each other: the second block only works because the first
// one leaves the mark at 1.
TEST(identify_essence, system_item_mark) {
    const essence_container_flags none;
    // Bytes 13 and 14 are 32 32, one of the pairs that make a mapping 10 clip code 9 and set the
    // mark. The filler label has 31 40 there and gives 8.
    const mxf_ul clip_intra = pec("04 01 02 02 01 32 32 01");

    // Set, never cleared, by identification.
    uint8_t mark = 1;
    // Starts with the mark already at 1 and takes the code 8 path, which does not set it. Finding
    // 1 afterwards shows that this path also does not write 0.
    EXPECT_EQ(identify_essence(none, mark, gc("02 10 60 02"), descriptor_cdci, &no_coding_match), 8u);
    EXPECT_EQ(mark, 1);
    // Back to 0, so that the 1 expected after the next call can only come from that call.
    mark = 0;
    // Same container label and kind as the call above; only the coding bytes differ, 32 32 instead
    // of 31 40. That alone moves the result from 8 to 9 and sets the mark, which stays at 1 for
    // the remaining calls.
    EXPECT_EQ(identify_essence(none, mark, gc("02 10 60 02"), descriptor_cdci, &clip_intra), 9u);
    EXPECT_EQ(mark, 1);

    // Read by MPEG video descriptors of a file whose label is not generic, after their own flags.
    EXPECT_EQ(identify_essence(none, mark, private_container, descriptor_mpeg_video, &no_coding_match), 9u);
    // The same flags, mark and label with a CDCI descriptor give 0, so the mark on its own
    // identifies MPEG video descriptors but not CDCI ones.
    EXPECT_EQ(identify_essence(none, mark, private_container, descriptor_cdci, &no_coding_match), 0u);
    const essence_container_flags clip = flags_of({&f::ec_mpeg_es_video_clip});
    // With the mark still at 1, the MPEG clip flag gives 2. Had the mark been looked at first, the
    // answer would have been 9.
    EXPECT_EQ(identify_essence(clip, mark, private_container, descriptor_mpeg_video, &no_coding_match), 2u);
    // Reading the mark does not use it up. After three lookups that could have consulted it, it
    // still holds 1 for the next descriptor of the file.
    EXPECT_EQ(mark, 1);
}

// ---- set_stream_type ----

struct type_group {
    // Essence codes that share every expectation in the row. A code may stand in one row only, and
    // a code from 0 to 60 that is in no row is treated by the test as one without a stream type.
    std::vector<uint32_t> codes;
    uint32_t stream_type;
    // Compared exactly with the record's field. It does not simply repeat the wrapping byte of the
    // container label: codes 47, 55 and 57 come from labels that end in 02, yet their rows expect
    // 0.
    uint8_t clip_wrapped;
    // Exactly one of the five is true in each row, so every typed stream falls into one class. The
    // order here must match the order of the values in the rows, since these are filled by
    // position and a swap would still compile.
    bool video, audio, mpeg_audio, anc, vbi;
};

// The rows cover 1, 2, 5 to 44 and 46 to 60, which is 57 codes. Of the 61 codes from 0 to 60 that
// leaves 0, 3, 4 and 45, and the test counts them. A new essence code therefore needs a row here
// and a matching change to the limit and the count in the test.
const std::vector<type_group> type_groups = {
    {{1, 11, 12, 13, 14, 15, 16}, 3, 0, true, false, false, false, false},
    {{2}, 3, 1, true, false, false, false, false},
    {{5, 7, 10}, 10, 0, true, false, false, false, false},
    {{6, 8, 9}, 10, 1, true, false, false, false, false},
    {{17, 19, 21, 23, 25, 27, 29, 31}, 20, 0, true, false, false, false, false},
    {{18, 20, 22, 24, 26, 28, 30, 32}, 20, 1, true, false, false, false, false},
    {{33}, 25, 0, true, false, false, false, false},
    {{34}, 25, 1, true, false, false, false, false},
    {{35}, 30, 0, true, false, false, false, false},
    {{36, 37}, 30, 1, true, false, false, false, false},
    {{38, 40}, 212, 0, false, true, false, false, false},
    {{39}, 212, 1, false, true, false, false, false},
    {{41}, 201, 0, false, true, false, false, false},
    {{42}, 201, 1, false, true, false, false, false},
    {{43}, 213, 0, false, true, false, false, false},
    {{44}, 240, 0, false, true, false, false, false},
    // MPEG audio's type lies outside the sound range: it is only `is_mpeg_audio`.
    {{46, 47}, 131, 0, false, false, true, false, false},
    {{48}, 4, 0, true, false, false, false, false},
    {{49}, 241, 0, false, true, false, false, false},
    {{50}, 301, 0, false, false, false, true, false},
    {{51}, 300, 0, false, false, false, false, true},
    {{52}, 14, 0, true, false, false, false, false},
    {{53, 54, 55, 56, 57}, 13, 0, true, false, false, false, false},
    {{58, 59}, 44, 0, true, false, false, false, false},
    {{60}, 44, 1, true, false, false, false, false},
};

// A record whose fields set_stream_type writes all hold stale values.
std::unique_ptr<stream_record> stale_stream(uint32_t essence_code) {
    // The caller owns the record. A new one is made for every code, so nothing written for one
    // code can help the next one pass.
    auto s = std::make_unique<stream_record>();
    s->essence_code = essence_code;
    // A non-zero pattern that no row expects. If the function skipped this field or the stream
    // type, the pattern would show up in the comparison.
    s->format.cleared = 0xdeadbeef;
    s->format.stream_type = 0xdeadbeef;
    // Starts at 1 so that a frame-wrapped or untyped code must actively write 0 here.
    s->clip_wrapped = 1;
    // All five classes start set. A function that only switched on the right one would leave four
    // others at 1 and fail, so the test demands that the rest are cleared too.
    s->is_video = s->is_audio = s->is_mpeg_audio = s->is_anc = s->is_vbi = 1;
    return s;
}

TEST(set_stream_type, every_essence_code) {
    std::vector<uint32_t> typed;
    for (const type_group& g : type_groups) {
        for (uint32_t code : g.codes) {
            SCOPED_TRACE("essence code " + std::to_string(code));
            typed.push_back(code);
            auto s = stale_stream(code);
            EXPECT_EQ(set_stream_type(*s), 0);
            EXPECT_EQ(s->format.stream_type, g.stream_type);
            EXPECT_EQ(s->format.cleared, 0u);
            EXPECT_EQ(s->clip_wrapped, g.clip_wrapped);
            EXPECT_EQ(s->is_video != 0, g.video);
            EXPECT_EQ(s->is_audio != 0, g.audio);
            EXPECT_EQ(s->is_mpeg_audio != 0, g.mpeg_audio);
            EXPECT_EQ(s->is_anc != 0, g.anc);
            EXPECT_EQ(s->is_vbi != 0, g.vbi);
        }
    }
    // Every other code, and codes beyond the table, stay untyped.
    // (61 to 69 are the codes of essence outside the tables, typed by other_essence_test.cpp.)
    std::vector<uint32_t> untyped = {70, 71, 1000, 0xffffffff};
    for (uint32_t code = 0; code <= 60; ++code)
        if (std::find(typed.begin(), typed.end(), code) == typed.end()) untyped.push_back(code);
    EXPECT_EQ(untyped.size(), 4u + 4u) << "0, 3, 4 and 45 have no stream type";
    for (uint32_t code : untyped) {
        SCOPED_TRACE("essence code " + std::to_string(code));
        auto s = stale_stream(code);
        EXPECT_EQ(set_stream_type(*s), 1);
        EXPECT_EQ(s->format.stream_type, 0u);
        EXPECT_EQ(s->format.cleared, 0u);
        EXPECT_EQ(s->clip_wrapped, 0);
        EXPECT_EQ(s->is_video | s->is_audio | s->is_mpeg_audio | s->is_anc | s->is_vbi, 0);
    }
}

// ---- picture_coding_code ----

struct coding_case {
    const char* what;
    // The picture coding label that is looked up. Several rows change only its version byte, or
    // one of bytes 0 to 3, because some rules compare these and others do not.
    mxf_ul label;
    // The expected coding code, where 0 means that no rule matched.
    uint32_t code;
    std::vector<flag_member> flags = {};
};

// Rows follow the order in which the rules apply, and mixed rows prove that order. A DV50 label
// with a DV25 flag gives 17, not 18, as label or flag is tried for 17 before 18. The MPEG-2 label
// with a DV IEC flag still gives 512, because those rows come first. In the VC-3 rows the code,
// read in hexadecimal, ends in the last two digits of the row's number: 1235 gives 0x535, which is
// 1333, and 1274 gives 0x574, which is 1396.
const std::vector<coding_case> coding_cases = {
    // MPEG-2, version compared
    {"512", pec("04 01 02 02 01 04 03 00", "03"), 512},
    {"513", pec("04 01 02 02 01 03 03 00", "03"), 513},
    {"512 label, version 01", pec("04 01 02 02 01 04 03 00", "01"), 0},
    {"bytes 0 to 3 are not read", label("06 0e 2b 35 04 01 01 03 04 01 02 02 01 04 03 00"), 512},
    {"514", pec("04 01 02 02 01 05 03 00", "08"), 514},
    {"515", pec("0e 06 41 02 01 04 03 01", "08"), 515},
    {"516", pec("0e 06 41 02 01 03 03 01", "08"), 516},
    {"517", pec("0e 06 41 02 01 05 03 01", "08"), 517},
    {"0e 06 41 02 with 01 05 03 00", pec("0e 06 41 02 01 05 03 00", "08"), 0},
    {"514 label, version 03", pec("04 01 02 02 01 05 03 00", "03"), 0},

    // IEC DV by label or by flag; the flags win over every later label
    {"IEC DV 01", pec("04 01 02 02 02 01 01 00"), 16},
    {"IEC DV 02", pec("04 01 02 02 02 01 02 00"), 16},
    {"IEC DV label, version 02", pec("04 01 02 02 02 01 01 00", "02"), 0},
    {"IEC 625 frame flag", label("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), 16, {&f::ec_dv_iec_625_frame}},
    {"IEC 625 clip flag", pec("04 01 02 02 01 32 21 01"), 16, {&f::ec_dv_iec_625_clip}},
    {"IEC 525 frame flag", pec("04 01 02 02 02 02 03 00"), 16, {&f::ec_dv_iec_525_frame}},
    {"IEC 525 clip flag", pec("04 01 02 02 01 32 21 01"), 16, {&f::ec_dv_iec_525_clip}},
    {"IEC frame flag", pec("04 01 02 02 01 32 21 01"), 16, {&f::ec_dv_iec_frame}},
    {"IEC clip flag", pec("04 01 02 02 01 32 21 01"), 16, {&f::ec_dv_iec_clip}},
    {"the MPEG-2 rows come before the flags", pec("04 01 02 02 01 04 03 00", "03"), 512, {&f::ec_dv_iec_clip}},

    // DV-based by label, else by flag, code by code
    {"DV25 01", pec("04 01 02 02 02 02 01 00"), 17},
    {"DV25 02", pec("04 01 02 02 02 02 02 00"), 17},
    {"DV50 03", pec("04 01 02 02 02 02 03 00"), 18},
    {"DV50 04", pec("04 01 02 02 02 02 04 00"), 18},
    {"DV100 05", pec("04 01 02 02 02 02 05 00"), 20},
    {"DV100 06", pec("04 01 02 02 02 02 06 00"), 20},
    {"DV100 07", pec("04 01 02 02 02 02 07 00"), 19},
    {"DV100 08", pec("04 01 02 02 02 02 08 00"), 19},
    {"DV label, version 02", pec("04 01 02 02 02 02 01 00", "02"), 0},
    {"DV 00, no flag", pec("04 01 02 02 02 02 00 00"), 0},
    {"DV 00, DV25 525 frame", pec("04 01 02 02 02 02 00 00"), 17, {&f::ec_dv25_525_frame}},
    {"DV 00, DV25 625 frame", pec("04 01 02 02 02 02 00 00"), 17, {&f::ec_dv25_625_frame}},
    {"DV 00, DV25 525 clip", pec("04 01 02 02 02 02 00 00"), 17, {&f::ec_dv25_525_clip}},
    {"DV 00, DV25 625 clip", pec("04 01 02 02 02 02 00 00"), 17, {&f::ec_dv25_625_clip}},
    {"DV 00, DV50 525 frame", pec("04 01 02 02 02 02 00 00"), 18, {&f::ec_dv50_525_frame}},
    {"DV 00, DV50 625 frame", pec("04 01 02 02 02 02 00 00"), 18, {&f::ec_dv50_625_frame}},
    {"DV 00, DV50 525 clip", pec("04 01 02 02 02 02 00 00"), 18, {&f::ec_dv50_525_clip}},
    {"DV 00, DV50 625 clip", pec("04 01 02 02 02 02 00 00"), 18, {&f::ec_dv50_625_clip}},
    {"DV 00, DV100 60 frame", pec("04 01 02 02 02 02 00 00"), 20, {&f::ec_dv100_60_frame}},
    {"DV 00, DV100 60 clip", pec("04 01 02 02 02 02 00 00"), 20, {&f::ec_dv100_60_clip}},
    {"DV 00, DV100 61 frame", pec("04 01 02 02 02 02 00 00"), 20, {&f::ec_dv100_61_frame}},
    {"DV 00, DV100 61 clip", pec("04 01 02 02 02 02 00 00"), 20, {&f::ec_dv100_61_clip}},
    {"DV 00, DV100 62 frame", pec("04 01 02 02 02 02 00 00"), 19, {&f::ec_dv100_62_frame}},
    {"DV 00, DV100 62 clip", pec("04 01 02 02 02 02 00 00"), 19, {&f::ec_dv100_62_clip}},
    {"DV 00, DV100 63 frame", pec("04 01 02 02 02 02 00 00"), 19, {&f::ec_dv100_63_frame}},
    {"DV 00, DV100 63 clip", pec("04 01 02 02 02 02 00 00"), 19, {&f::ec_dv100_63_clip}},
    {"DV50 label after a DV25 flag", pec("04 01 02 02 02 02 03 00"), 17, {&f::ec_dv25_525_frame}},
    {"DV100 720 label after a DV50 flag", pec("04 01 02 02 02 02 07 00"), 18, {&f::ec_dv50_625_clip}},
    {"DV flags before the label list", pec("04 01 02 02 01 32 21 01"), 17, {&f::ec_dv25_525_frame}},
    {"DV flags need bytes 4 to 11 of a version 01 coding",
     pec("04 01 02 02 01 32 21 01", "0a"),
     769,
     {&f::ec_dv25_525_frame}},
    {"DV flags with a zero label",
     label("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
     0,
     {&f::ec_dv25_525_frame}},

    // The label list, any version
    {"769 01", pec("04 01 02 02 01 32 21 01"), 769},
    {"769 02", pec("04 01 02 02 01 32 21 02", "0a"), 769},
    {"769 03", pec("04 01 02 02 01 32 21 03"), 769},
    {"769 04", pec("04 01 02 02 01 32 21 04", "ff"), 769},
    {"768 08", pec("04 01 02 02 01 32 21 08"), 768},
    {"768 09", pec("04 01 02 02 01 32 21 09"), 768},
    {"21 05", pec("04 01 02 02 01 32 21 05"), 0},
    {"771 01", pec("04 01 02 02 01 32 31 01"), 771},
    {"771 02", pec("04 01 02 02 01 32 31 02"), 771},
    {"771 03", pec("04 01 02 02 01 32 31 03"), 771},
    {"771 04", pec("04 01 02 02 01 32 31 04"), 771},
    {"770 08", pec("04 01 02 02 01 32 31 08"), 770},
    {"770 09", pec("04 01 02 02 01 32 31 09"), 770},
    {"773 01", pec("04 01 02 02 01 32 32 01"), 773},
    {"773 02", pec("04 01 02 02 01 32 32 02"), 773},
    {"773 03", pec("04 01 02 02 01 32 32 03"), 773},
    {"773 04", pec("04 01 02 02 01 32 32 04"), 773},
    {"772 08", pec("04 01 02 02 01 32 32 08"), 772},
    {"772 09", pec("04 01 02 02 01 32 32 09"), 772},
    {"832", pec("04 01 02 02 01 32 20 01"), 832},
    {"833", pec("04 01 02 02 01 32 30 01"), 833},
    {"848", pec("04 01 02 02 01 31 40 01"), 848},
    {"849", pec("04 01 02 02 01 31 60 01"), 849},
    {"864 byte 15 00", pec("04 01 02 02 01 30 00 00"), 864},
    {"864 byte 15 ff", pec("04 01 02 02 01 30 00 ff"), 864},
    {"865 byte 15 07", pec("04 01 02 02 01 31 00 07"), 865},
    {"866 byte 15 01", pec("04 01 02 02 01 32 00 01"), 866},
    {"30 01 is not 864", pec("04 01 02 02 01 30 01 00"), 0},
    {"520 01", pec("04 01 02 02 01 02 01 01", "03"), 520},
    {"520 02", pec("04 01 02 02 01 02 01 02"), 520},
    {"519 03", pec("04 01 02 02 01 02 01 03"), 519},
    {"519 04", pec("04 01 02 02 01 02 01 04"), 519},
    {"518 05", pec("04 01 02 02 01 02 01 05"), 518},
    {"518 06", pec("04 01 02 02 01 02 01 06"), 518},
    {"257", pec("04 01 02 02 03 01 01 03", "07"), 257},
    {"258", pec("04 01 02 02 03 01 01 04"), 258},
    {"256 01 00", pec("04 01 02 02 03 01 01 00"), 256},
    {"256 00 00", pec("04 01 02 02 03 01 00 00"), 256},
    {"256 01 01", pec("04 01 02 02 03 01 01 01"), 256},
    {"256 01 7f", pec("04 01 02 02 03 01 01 7f"), 256},
    {"JPEG 2000 01 02", pec("04 01 02 02 03 01 01 02"), 0},
    {"VC-3 1235", pec("04 01 02 02 71 01 00 00"), 1333},
    {"VC-3 1237", pec("04 01 02 02 71 03 00 00"), 1335},
    {"VC-3 1238", pec("04 01 02 02 71 04 00 00"), 1336},
    {"VC-3 1241", pec("04 01 02 02 71 07 00 00"), 1345},
    {"VC-3 1242", pec("04 01 02 02 71 08 00 00"), 1346},
    {"VC-3 1243", pec("04 01 02 02 71 09 00 00"), 1347},
    {"VC-3 1244", pec("04 01 02 02 71 0a 00 00"), 1348},
    {"VC-3 1250", pec("04 01 02 02 71 10 00 00"), 1360},
    {"VC-3 1251", pec("04 01 02 02 71 11 00 00"), 1361},
    {"VC-3 1252", pec("04 01 02 02 71 12 00 00"), 1362},
    {"VC-3 1253", pec("04 01 02 02 71 13 00 00"), 1363},
    {"VC-3 1256", pec("04 01 02 02 71 16 00 00"), 1366},
    {"VC-3 1258", pec("04 01 02 02 71 18 00 00"), 1368},
    {"VC-3 1259", pec("04 01 02 02 71 19 00 00"), 1369},
    {"VC-3 1260", pec("04 01 02 02 71 1a 00 00"), 1376},
    {"VC-3 1270", pec("04 01 02 02 71 24 00 00"), 1392},
    {"VC-3 1271", pec("04 01 02 02 71 25 00 00"), 1393},
    {"VC-3 1272", pec("04 01 02 02 71 26 00 00"), 1394},
    {"VC-3 1273", pec("04 01 02 02 71 27 00 00"), 1395},
    {"VC-3 1274", pec("04 01 02 02 71 28 00 00"), 1396},
    {"VC-3 71 02", pec("04 01 02 02 71 02 00 00"), 0},
    {"VC-3 byte 15", pec("04 01 02 02 71 01 00 01"), 0},
    {"1536", pec("04 01 02 02 03 06 01 00"), 1536},
    {"1537", pec("04 01 02 02 03 06 02 00"), 1537},
    {"1538", pec("04 01 02 02 03 06 03 00"), 1538},
    {"1539", pec("04 01 02 02 03 06 04 00"), 1539},
    {"1540", pec("04 01 02 02 03 06 05 00"), 1540},
    {"1541", pec("04 01 02 02 03 06 06 00"), 1541},
    {"03 06 07", pec("04 01 02 02 03 06 07 00"), 0},
    {"1792", pec("0e 15 00 05 00 01 10 00", "0d"), 1792},
    {"1793", pec("0e 15 00 05 00 01 20 00"), 1793},
    {"1794", pec("0e 15 00 05 00 01 30 00"), 1794},
    {"1795", pec("0e 15 00 05 00 01 40 00"), 1795},
    {"1796", pec("0e 15 00 05 00 02 50 00"), 1796},
    {"1797", pec("0e 15 00 05 00 02 60 00"), 1797},
    {"1798", pec("0e 15 00 05 00 02 70 00"), 1798},
    {"1799", pec("0e 15 00 05 00 02 80 00"), 1799},
    {"0e 15 00 05 00 01 50 00", pec("0e 15 00 05 00 01 50 00"), 0},
    {"32768", pec("04 01 02 02 03 08 01 00"), 32768},
    {"32769", pec("04 01 02 02 03 08 02 00"), 32769},
    {"32770", pec("04 01 02 02 03 08 03 00"), 32770},
    {"32771", pec("04 01 02 02 03 08 04 00"), 32771},
    {"32772", pec("04 01 02 02 03 08 05 00"), 32772},
    {"32773", pec("04 01 02 02 03 08 06 00"), 32773},
    {"32774", pec("04 01 02 02 03 08 07 00"), 32774},
    {"32775", pec("04 01 02 02 03 08 08 00"), 32775},
    {"32776", pec("04 01 02 02 03 08 09 00"), 32776},
    {"03 08 0a", pec("04 01 02 02 03 08 0a 00"), 0},
    {"the list compares bytes 0 to 3", label("06 0e 2b 35 04 01 01 01 04 01 02 02 01 32 21 01"), 0},
    {"the list compares bytes 4 to 6", label("06 0e 2b 34 04 01 02 01 04 01 02 02 01 32 21 01"), 0},

    // Last, with the version
    {"1024", pec("04 01 02 02 01 20 02 04", "03"), 1024},
    {"1024 label, version 01", pec("04 01 02 02 01 20 02 04", "01"), 0},

    {"zero label", label("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), 0},

    // Files with the second private container use only their own short table, on whole labels.
    {"short 1280", label("06 0e 2b 34 04 01 01 01 0e 04 02 01 02 04 01 00"), 1280, {&f::ec_private_2}},
    {"short 1280, version 02", label("06 0e 2b 34 04 01 01 02 0e 04 02 01 02 04 01 00"), 0, {&f::ec_private_2}},
    {"short 513, 01 11", label("06 0e 2b 34 04 01 01 03 04 01 02 02 01 01 11 00"), 513, {&f::ec_private_2}},
    {"short 513, 04 03", label("06 0e 2b 34 04 01 01 03 04 01 02 02 01 04 03 00"), 513, {&f::ec_private_2}},
    {"short 513, 03 03", label("06 0e 2b 34 04 01 01 03 04 01 02 02 01 03 03 00"), 513, {&f::ec_private_2}},
    {"short 513, version 01", label("06 0e 2b 34 04 01 01 01 04 01 02 02 01 03 03 00"), 0, {&f::ec_private_2}},
    {"short 513, bytes 0 to 3", label("06 0e 2b 35 04 01 01 03 04 01 02 02 01 03 03 00"), 0, {&f::ec_private_2}},
    {"short table, AVC", pec("04 01 02 02 01 32 21 01"), 0, {&f::ec_private_2}},
    {"short table, DV flags", pec("04 01 02 02 02 02 01 00"), 0, {&f::ec_private_2, &f::ec_dv_iec_frame}},
    {"the short label without the flag", label("06 0e 2b 34 04 01 01 01 0e 04 02 01 02 04 01 00"), 0},
};

// Each row is a single call with its own flag set, so the outcome depends on the rules' order
// inside the function and not on the order of rows. A row that fails after a new rule was added
// usually shows that the rule was placed ahead of one that must win.
TEST(picture_coding_code, every_rule_and_label) {
    for (const coding_case& c : coding_cases) {
        SCOPED_TRACE(c.what);
        // The label goes in by reference and is always present. Unlike the essence lookup there is
        // no null form here, and an absent coding is represented by the all-zero row, which gives
        // 0.
        EXPECT_EQ(picture_coding_code(flags_of(c.flags), c.label), c.code);
    }
}

// ---- Colour maps ----

// Each map in its two forms, by reference and by pointer.
struct colour_map_fn {
    // Kept as plain function pointers, so one table can drive all three maps without a branch on
    // which map a row belongs to.
    uint32_t (*by_ref)(const mxf_ul&);
    // The only form that can be given no label at all, which the null test makes use of.
    uint32_t (*by_ptr)(const mxf_ul*);
};
// The same name appears twice on purpose. It is overloaded, and the type of the member being
// initialised picks the overload: the first takes the label by reference, the second by pointer.
// Swapping the two members in the struct would keep this line compiling but exchange the forms.
const colour_map_fn primaries = {&colour_primaries_code, &colour_primaries_code};
const colour_map_fn matrix = {&matrix_coefficients_code, &matrix_coefficients_code};
const colour_map_fn transfer = {&transfer_characteristic_code, &transfer_characteristic_code};

// 06 0e 2b 34 04 01 01 <version> 04 01 01 01 and bytes 12 to 15.
mxf_ul colour(std::string_view version, std::string_view b12_15) {
    // Bytes 8 to 11 are fixed and byte 12 separates the maps in the rows below: 01 for transfer,
    // 02 for matrix and 03 for primaries. colour("06", "03 03 00 00") gives 06 0e 2b 34 04 01 01
    // 06 04 01 01 01 03 03 00 00, which the primaries map turns into 1.
    return label("06 0e 2b 34 04 01 01 " + std::string(version) + " 04 01 01 01 " + std::string(b12_15));
}

// One label, the map to ask and the answer expected from it. The same label may appear with
// different maps, which is how the rows show that a label belonging to one map is unknown to
// another.
struct colour_case {
    const char* what;
    // A copy of two function pointers, so a row stays cheap and holds no state of the map itself.
    colour_map_fn map;
    mxf_ul label;
    // The expected code point. In these rows 2 is the answer for a label that the map does not
    // know, so it stands for a miss and not for an entry of its own.
    uint32_t code;
};

// Some code points share a label with another, and the map then returns the lower number: 6 for 6
// and 7, 9 for 9 and 10, 1 for 1 and 6, 14 for 14 and 15. Each entry has one exact version, so the
// label of transfer 14 with version 0d instead of 0e gives 2. The two-thread check walks this
// table as well, so a new row is also covered there.
const std::vector<colour_case> colour_cases = {
    {"primaries 1", primaries, colour("06", "03 03 00 00"), 1},
    {"primaries 4", primaries, colour("06", "03 00 00 00"), 4},
    {"primaries 5", primaries, colour("06", "03 02 00 00"), 5},
    {"primaries 6, shared with 7", primaries, colour("06", "03 01 00 00"), 6},
    {"primaries 9", primaries, colour("0d", "03 04 00 00"), 9},
    {"primaries 10", primaries, colour("0d", "03 05 00 00"), 10},
    {"matrix 1", matrix, colour("01", "02 02 00 00"), 1},
    {"matrix 5", matrix, colour("01", "02 00 00 00"), 5},
    {"matrix 6", matrix, colour("01", "02 01 00 00"), 6},
    {"matrix 7", matrix, colour("06", "02 03 00 00"), 7},
    {"matrix 8", matrix, colour("0d", "02 04 00 00"), 8},
    {"matrix 9, shared with 10", matrix, colour("0d", "02 06 00 00"), 9},
    {"transfer 1, shared with 6", transfer, colour("01", "01 02 00 00"), 1},
    {"transfer 4", transfer, colour("01", "01 00 00 00"), 4},
    {"transfer 5", transfer, colour("01", "01 01 00 00"), 5},
    {"transfer 7", transfer, colour("01", "01 03 00 00"), 7},
    {"transfer 8", transfer, colour("06", "01 06 00 00"), 8},
    {"transfer 11", transfer, colour("0d", "01 08 00 00"), 11},
    {"transfer 12", transfer, colour("06", "01 05 00 00"), 12},
    {"transfer 13", transfer, colour("0d", "01 0d 00 00"), 13},
    {"transfer 14, shared with 15", transfer, colour("0e", "01 09 00 00"), 14},
    {"transfer 16", transfer, colour("0d", "01 0a 00 00"), 16},
    {"transfer 17", transfer, colour("08", "01 07 00 00"), 17},
    {"transfer 18", transfer, colour("0d", "01 0b 00 00"), 18},

    // Exact 16-byte equality: the version byte is compared.
    {"primaries 1, version 0d", primaries, colour("0d", "03 03 00 00"), 2},
    {"matrix 9, version 01", matrix, colour("01", "02 06 00 00"), 2},
    {"transfer 14, version 0d", transfer, colour("0d", "01 09 00 00"), 2},
    {"transfer 1, byte 15", transfer, colour("01", "01 02 00 01"), 2},
    // A label of one map is unknown to the others.
    {"a transfer label as primaries", primaries, colour("01", "01 02 00 00"), 2},
    {"a primaries label as matrix", matrix, colour("06", "03 03 00 00"), 2},
    {"a matrix label as transfer", transfer, colour("01", "02 02 00 00"), 2},
    {"primaries 03 06", primaries, colour("0d", "03 06 00 00"), 2},
};

// Every row is asked twice, once through each form, so the pointer overload can't drift away from
// the reference one. The second call also finds the map already built and must still give the same
// answer.
TEST(colour_maps, labels_to_code_points) {
    for (const colour_case& c : colour_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.map.by_ref(c.label), c.code);
        EXPECT_EQ(c.map.by_ptr(&c.label), c.code);
    }
}

TEST(colour_maps, labels_in_no_map_give_unspecified) {
    // Two uniform patterns and one near miss. The third label shares the first twelve bytes with
    // real entries of version 0d but has 04 in byte 12, which no map uses in the table above.
    const mxf_ul labels[] = {
        label("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
        label("ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"),
        label("06 0e 2b 34 04 01 01 0d 04 01 01 01 04 01 00 00"),
    };
    // All three maps are tried with each label. An unknown label is not an error for them: it
    // gives 2 and throws nothing, in contrast to a null pointer.
    for (const mxf_ul& l : labels) {
        EXPECT_EQ(colour_primaries_code(l), 2u);
        EXPECT_EQ(matrix_coefficients_code(l), 2u);
        EXPECT_EQ(transfer_characteristic_code(l), 2u);
    }
}

// Separates a missing label from an unknown one: the first throws, the second gives 2. A caller
// that holds an optional label therefore has to test the pointer before asking a map.
TEST(colour_maps, null_label_is_refused) {
    for (const colour_map_fn& map : {primaries, matrix, transfer}) {
        try {
            // Expected to throw, so control should never come to the next line. The returned value
            // is of no interest and is dropped.
            map.by_ptr(nullptr);
            // Reached only when the call returns normally. Without it, a map that accepted null
            // would pass the test silently, since no other check would run.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            // The text is compared in full, so rewording the message in the library breaks this
            // test for all three maps. An exception of another type is not caught here and fails
            // the test as an uncaught one.
            EXPECT_STREQ(e.what(), "nullptr for UL is not allowed");
        }
    }
}

// Two threads make the first use of all three maps at the same moment; 0 when both read every code right.
int first_use_from_two_threads() {
    // Counts the workers that have started and are waiting at the gate. The starting thread opens
    // it only at 2, so a slow thread start can't let one worker finish before the other begins.
    std::atomic<int> ready{0};
    // The gate that both workers spin on. It is atomic, so the write by the starting thread is
    // certain to become visible to them and the accesses are not a data race.
    std::atomic<bool> go{false};
    // Shared by both workers and therefore atomic. It counts mismatches and not threads, so one
    // bad row can add 2.
    std::atomic<int> wrong{0};
    // Captures the counters by reference, which is valid only because both threads are joined
    // before the function returns. Returning early between here and the joins would leave the
    // workers with dangling references, and destroying a joinable thread ends the program.
    auto use = [&] {
        // Must come before the wait. If a worker announced itself only after the gate opened, the
        // starting thread would wait for 2 forever and both sides would hang.
        ++ready;
        while (!go) std::this_thread::yield();
        // Both workers walk the rows in the same order, so they ask for the same map at about the
        // same time: first primaries, then matrix, then transfer. The table itself is only read,
        // so sharing it needs no lock.
        for (const colour_case& c : colour_cases)
            if (c.map.by_ref(c.label) != c.code) ++wrong;
    };
    // Both workers run the same closure, passed by value. The copies still refer to the same
    // counters, because the captures are references.
    std::thread a(use);
    std::thread b(use);
    while (ready < 2) std::this_thread::yield();
    // By now both workers have counted themselves in, and they leave their wait loops almost
    // together. That puts the first lookup of each map into the same short moment.
    go = true;
    // Both joins come before the count is read, so the result includes every row of both threads.
    a.join();
    b.join();
    // Reduced to 0 or 1 because the caller uses it as a process exit status. Passing the raw count
    // on could go wrong, since POSIX systems keep only the low eight bits and 256 mismatches would
    // look like success.
    return wrong == 0 ? 0 : 1;
}

// The maps are built once per process, so the race is run in a fresh process where nothing has used them yet.
TEST(colour_maps_death_test, first_use_from_two_threads_at_once) {
    // In this style the child process starts the test program again and runs only this test, so
    // the maps begin unused. The default style may fork the running process, and the child would
    // then inherit maps that earlier tests had already built, leaving no first use to race for.
    // The flag must be set before the statement below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, and the parent checks its exit status, where 0 means that
    // both threads read every code correctly. A crash in the child is no normal exit and fails as
    // well. _Exit leaves at once, without running static destructors or exit handlers, so only the
    // result of the race decides the status.
    EXPECT_EXIT(std::_Exit(first_use_from_two_threads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mxf
