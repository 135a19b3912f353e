// Decoder configurations in essence units: where a unit's own configuration
// lies (sequence header, parameter sets, frame header), whether a unit
// brings one, and the configurations the library supplies itself (intra AVC
// streams without parameter sets, and sound streams).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mxf {

struct byte_span {
    const uint8_t* data;
    std::size_t size;
};

// The decoder configuration in the n bytes at p, by stream type:
//   3   an MPEG-2 sequence header (00 00 01 B3) to the next start code, or
//       with a sequence extension (00 00 01 B5) right after it, to the start
//       code after the extension;
//   4   an MPEG-4 visual object sequence or video object start code
//       (00 00 01 B0, 00 00 01 00 to 2F) to the first VOP start code (B6);
//   10  an AVC sequence parameter set (NAL type 7), then a picture parameter
//       set (8), to the start code after the picture parameter set;
//   13  an HEVC video parameter set or access unit delimiter (NAL type 32
//       or 35), then a picture parameter set (34), to the start code after it;
//   30  the first 640 bytes (a VC-3 frame header), when there are as many;
//   131, 132  the first 4 bytes (an MPEG audio frame header).
// A configuration that no start code follows ends with the bytes. For AVC
// and HEVC the zero byte of a 4-byte start code belongs to the NAL unit it
// introduces (ITU-T H.264 and H.265 Annex B): it starts the configuration
// when it precedes the first parameter set, and zero bytes before the
// following start code are left out. False when the bytes hold none, or the
// type has no configuration to find (type 20 included).
bool find_decoder_config(uint32_t stream_type, const uint8_t* p, std::size_t n, std::size_t& start,
                         std::size_t& length);

// Types whose units are checked for a configuration of their own before the
// stored one is inserted: 3, 10, 25 and 30.
bool checks_own_config(uint32_t stream_type);
// Whether the unit's bytes bring their own configuration: type 3 a sequence
// header; type 10 a sequence parameter set followed by a picture parameter
// set; type 30 at least 640 bytes. Type 25 never gets one inserted, and is
// answered false like every type without a check.
bool has_own_config(uint32_t stream_type, const uint8_t* p, std::size_t n);

// The built-in configuration (SPS and PPS) of an intra AVC stream by its
// picture coding code and scan; {nullptr, 0} for other codes.
byte_span builtin_avc_config(uint32_t picture_coding_code, bool progressive);

// The fixed 4-byte configuration of sound types 201, 212, 213, 240 and 241;
// {nullptr, 0} for other types.
byte_span sound_decoder_config(uint32_t stream_type);

}  // namespace mxf
