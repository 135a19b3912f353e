#include "code_names.h"

#include <iterator>

namespace mxfdemux {
namespace {

// The length is deduced from the array, so adding a row needs no count to be updated. The table
// refers to the rows without copying them, so they must have static storage, as the arrays at
// namespace scope here do.
template <std::size_t n>
constexpr code_table table_of(const code_name (&rows)[n], const char* unlisted) {
    return {rows, uint32_t(n), unlisted};
}

// Operational pattern labels (SMPTE ST 378, ST 390, ST 391, ST 392, ST 407, ST 408).
constexpr code_name operational_pattern_rows[] = {
    {0, "unknown"}, {1, "OP-Atom"}, {2, "OP1a"}, {3, "OP1b"}, {4, "OP1c"},  {5, "OP2a"},
    {6, "OP2b"},    {7, "OP2c"},    {8, "OP3a"}, {9, "OP3b"}, {10, "OP3c"}, {11, "private OP"},
};

// File kinds follow from the writer the Identification set names and from the essence.
constexpr code_name file_kind_rows[] = {
    {5, "Sony XDCAM MPEG-2"},
    {6, "D-10 (IMX)"},
    {9, "Sony XDCAM DV"},
    {10, "generic MXF"},
    {11, "OP-Atom MPEG-2 clip (VIDEO and AUDIO folders)"},
    {18, "Panasonic P2 DV"},
    {19, "Panasonic P2 AVC-Intra"},
    {21, "Sony XDCAM proxy"},
};

// Kinds from 11 and types from 100 on (but for the VBI and ANC types) are those of essence outside the
// library's tables, which open_all_essence opens.
constexpr code_name stream_kind_rows[] = {
    {0, "other"},
    {1, "MPEG-2 video"},
    {2, "D-10 sound"},
    {3, "AES3 sound"},
    {4, "DV"},
    {5, "JPEG 2000"},
    {6, "AVC"},
    {7, "PCM sound"},
    {8, "MPEG-4 Visual"},
    {9, "A-law sound"},
    {10, "HEVC"},
    {11, "uncompressed picture"},
    {12, "VC-2"},
    {13, "other picture"},
    {14, "IAB"},
    {15, "MGA / S-ADM sound"},
    {16, "other sound"},
    {17, "timed text"},
    {18, "ISXD data"},
    {19, "other data"},
};

constexpr code_name stream_type_rows[] = {
    {3, "MPEG-2 video"},
    {4, "MPEG-4 Visual"},
    {10, "AVC (H.264)"},
    {13, "HEVC (H.265)"},
    {14, "ProRes"},
    {20, "DV"},
    {25, "JPEG 2000"},
    {30, "VC-3 (DNxHD)"},
    {44, "JPEG XS"},
    {131, "MPEG audio"},
    {201, "PCM sound"},
    {212, "AES3 sound"},
    {213, "D-10 AES3 sound"},
    {240, "big-endian PCM sound"},
    {241, "A-law sound"},
    {300, "VBI data"},
    {301, "ANC data"},
    {100, "uncompressed picture (SMPTE ST 384)"},
    {101, "VC-2"},
    {102, "other picture essence"},
    {250, "IAB (immersive audio)"},
    {251, "MGA / S-ADM sound"},
    {252, "other sound essence"},
    {302, "timed text (TTML)"},
    {303, "ISXD data"},
    {304, "other data essence"},
};

// The PictureEssenceCoding labels the library tells apart; families by the
// high digits: 0x100 JPEG 2000, 0x200 MPEG-2, 0x300 AVC, 0x500 VC-3 (plus the
// last three digits of the compression ID), 0x600 ProRes, 0x700 HEVC, 0x8000 JPEG XS.
constexpr code_name picture_coding_rows[] = {
    {0, "not identified"},
    {16, "DV (IEC 61834)"},
    {17, "DV 25 Mb/s"},
    {18, "DV 50 Mb/s"},
    {19, "DV 100 Mb/s, 720 lines"},
    {20, "DV 100 Mb/s, 1080 lines"},
    {256, "JPEG 2000"},
    {257, "JPEG 2000 digital cinema 2K"},
    {258, "JPEG 2000 digital cinema 4K"},
    {512, "MPEG-2 4:2:2P@HL long GOP"},
    {513, "MPEG-2 MP@HL long GOP"},
    {514, "MPEG-2 MP@H-14 long GOP"},
    {515, "MPEG-2 4:2:2P@HL long GOP (private label)"},
    {516, "MPEG-2 MP@HL long GOP (private label)"},
    {517, "MPEG-2 MP@H-14 long GOP (private label)"},
    {518, "D-10 30 Mb/s"},
    {519, "D-10 40 Mb/s"},
    {520, "D-10 50 Mb/s"},
    {768, "AVC-Intra class 50, 720 lines"},
    {769, "AVC-Intra class 50, 1080 lines"},
    {770, "AVC-Intra class 100, 720 lines"},
    {771, "AVC-Intra class 100, 1080 lines"},
    {772, "AVC-Intra class 200, 720 lines"},
    {773, "AVC-Intra class 200, 1080 lines"},
    {832, "AVC High 10 Intra"},
    {833, "AVC High 4:2:2 Intra"},
    {848, "AVC High"},
    {849, "AVC High 4:2:2"},
    {864, "AVC"},
    {865, "AVC (other profile)"},
    {866, "AVC Intra (other profile)"},
    {1024, "MPEG-4 Visual"},
    {1280, "VC-3 (private label)"},
    {1333, "VC-3 1235"},
    {1335, "VC-3 1237"},
    {1336, "VC-3 1238"},
    {1345, "VC-3 1241"},
    {1346, "VC-3 1242"},
    {1347, "VC-3 1243"},
    {1348, "VC-3 1244"},
    {1360, "VC-3 1250"},
    {1361, "VC-3 1251"},
    {1362, "VC-3 1252"},
    {1363, "VC-3 1253"},
    {1366, "VC-3 1256"},
    {1368, "VC-3 1258"},
    {1369, "VC-3 1259"},
    {1376, "VC-3 1260"},
    {1392, "VC-3 1270 (DNxHR 444)"},
    {1393, "VC-3 1271 (DNxHR HQX)"},
    {1394, "VC-3 1272 (DNxHR HQ)"},
    {1395, "VC-3 1273 (DNxHR SQ)"},
    {1396, "VC-3 1274 (DNxHR LB)"},
    {1536, "ProRes 422 Proxy"},
    {1537, "ProRes 422 LT"},
    {1538, "ProRes 422"},
    {1539, "ProRes 422 HQ"},
    {1540, "ProRes 4444"},
    {1541, "ProRes 4444 XQ"},
    {1792, "HEVC (private label 1)"},
    {1793, "HEVC (private label 2)"},
    {1794, "HEVC (private label 3)"},
    {1795, "HEVC (private label 4)"},
    {1796, "HEVC (private label 5)"},
    {1797, "HEVC (private label 6)"},
    {1798, "HEVC (private label 7)"},
    {1799, "HEVC (private label 8)"},
    {32768, "JPEG XS (profile 1)"},
    {32769, "JPEG XS (profile 2)"},
    {32770, "JPEG XS (profile 3)"},
    {32771, "JPEG XS (profile 4)"},
    {32772, "JPEG XS (profile 5)"},
    {32773, "JPEG XS (profile 6)"},
    {32774, "JPEG XS (profile 7)"},
    {32775, "JPEG XS (profile 8)"},
    {32776, "JPEG XS (profile 9)"},
    {0x900, "uncompressed 8-bit Y'CbCr (UYVY)"},
    {0x901, "uncompressed 10-bit 4:2:2 Y'CbCr (v210)"},
    {0x902, "uncompressed RGB(A)"},
    {0x903, "uncompressed Y'CbCr"},
};

constexpr code_name frame_rate_rows[] = {
    {0, "not recognised"},
    {1, "23.976"},
    {2, "24"},
    {3, "25"},
    {4, "29.97"},
    {5, "30"},
    {6, "50"},
    {7, "59.94"},
    {8, "60"},
    {9, "48"},
    {10, "100"},
    {11, "119.88"},
    {12, "120"},
    {13, "96"},
    {14, "72"},
    {15, "47.952"},
    {255, "the edit rate"},
};

struct frame_rate_row {
    uint32_t code;
    // Holds numerator, denominator and the rate rounded to a whole number: 30000 / 1001 is about
    // 29.97, and the third value is 30.
    frame_rate rate;
};
constexpr frame_rate_row frame_rate_values[] = {
    {1, {24000, 1001, 24}}, {2, {24, 1, 24}},    {3, {25, 1, 25}},          {4, {30000, 1001, 30}},
    {5, {30, 1, 30}},       {6, {50, 1, 50}},    {7, {60000, 1001, 60}},    {8, {60, 1, 60}},
    {9, {48, 1, 48}},       {10, {100, 1, 100}}, {11, {120000, 1001, 120}}, {12, {120, 1, 120}},
    {13, {96, 1, 96}},      {14, {72, 1, 72}},   {15, {48000, 1001, 48}},
};

// FrameLayout (SMPTE ST 377-1, G.2.2): for separate fields and a single field
// the stored height is that of one field.
constexpr code_name frame_layout_rows[] = {
    {0, "full frame"}, {1, "separate fields"}, {2, "single field"}, {3, "mixed fields"}, {4, "segmented frame"},
};

// Code 0 is a listed value with its own text, so it reads "none", while a code such as 3 reads
// "unknown".
constexpr code_name field_dominance_rows[] = {
    {0, "none"},
    {1, "field 1 first"},
    {2, "field 2 first"},
};

// mxfdmux_dm_track_info_tt.track_kind
constexpr code_name dm_track_kind_rows[] = {
    {0, "timeline"},
    {1, "static"},
    {2, "event"},
};

// The scheme codes of DM segments and frameworks.
constexpr code_name dm_scheme_rows[] = {
    {10, "DMS-1 production framework"},
    {11, "DMS-1 clip framework"},
    {12, "DMS-1 scene framework"},
    {13, "DMS-1 set"},
    {20, "DM set (0d 01 04 01 04)"},
    {40, "DM framework"},
    {41, "DM framework"},
    {42, "DM framework"},
    {50, "private DM framework"},
    {51, "private DM framework"},
};

}  // namespace

// ISO/IEC 23091-2 (ITU-T H.273) colour code points.
constexpr code_name colour_primaries_rows[] = {
    {1, "bt709"}, {2, "unknown"}, {4, "bt470m"},    {5, "bt470bg"},   {6, "smpte170m"}, {7, "smpte240m"},
    {8, "film"},  {9, "bt2020"},  {10, "smpte428"}, {11, "smpte431"}, {12, "smpte432"}, {22, "ebu3213"},
};
constexpr code_name transfer_characteristic_rows[] = {
    {1, "bt709"},     {2, "unknown"},       {4, "bt470m"},     {5, "bt470bg"},    {6, "smpte170m"},
    {7, "smpte240m"}, {8, "linear"},        {9, "log100"},     {10, "log316"},    {11, "iec61966-2-4"},
    {12, "bt1361e"},  {13, "iec61966-2-1"}, {14, "bt2020-10"}, {15, "bt2020-12"}, {16, "smpte2084"},
    {17, "smpte428"}, {18, "arib-std-b67"},
};
constexpr code_name matrix_coefficients_rows[] = {
    {0, "gbr"},       {1, "bt709"}, {2, "unknown"},  {4, "fcc"},      {5, "bt470bg"},    {6, "smpte170m"},
    {7, "smpte240m"}, {8, "ycgco"}, {9, "bt2020nc"}, {10, "bt2020c"}, {11, "smpte2085"},
};

const code_table operational_pattern_names = table_of(operational_pattern_rows, "unknown");
const code_table file_kind_names = table_of(file_kind_rows, "unknown");
const code_table stream_kind_names = table_of(stream_kind_rows, "unknown");
const code_table stream_type_names = table_of(stream_type_rows, "unknown");
const code_table picture_coding_names = table_of(picture_coding_rows, "unknown");
const code_table frame_rate_names = table_of(frame_rate_rows, "unknown");
const code_table frame_layout_names = table_of(frame_layout_rows, "unknown");
const code_table field_dominance_names = table_of(field_dominance_rows, "unknown");
const code_table dm_track_kind_names = table_of(dm_track_kind_rows, "unknown");
const code_table dm_scheme_names = table_of(dm_scheme_rows, "unlisted scheme");
const code_table colour_primaries_names = table_of(colour_primaries_rows, "reserved");
const code_table transfer_characteristic_names = table_of(transfer_characteristic_rows, "reserved");
const code_table matrix_coefficients_names = table_of(matrix_coefficients_rows, "reserved");

// Returns the name in the first row with this code, so a second row with the same code would never
// be reached. For the tables here the result is a string literal that the caller must not free.
const char* find_name(const code_table& table, uint32_t code) {
    for (uint32_t i = 0; i < table.count; ++i) {
        if (table.rows[i].code == code) return table.rows[i].name;
    }
    // Null is the one sure sign of an unlisted code. In operational_pattern_names, name_of gives
    // "unknown" both for the listed code 0 and for an unlisted 99.
    return nullptr;
}

// With the tables of this file the result is never null, as each has a fallback, so it can be
// printed without a check.
const char* name_of(const code_table& table, uint32_t code) {
    const char* name = find_name(table, code);
    return name ? name : table.unlisted;
}

// Writes rate only when the code has a row. Code 4 gives 30000, 1001 and 30; codes 0 and 10 return
// false and leave the caller's value as it was, so the result has to be checked before rate is
// used.
bool frame_rate_of(uint32_t frame_rate_code, frame_rate& rate) {
    for (const frame_rate_row& row : frame_rate_values) {
        if (row.code == frame_rate_code) {
            rate = row.rate;
            return true;
        }
    }
    return false;
}

}  // namespace mxfdemux
