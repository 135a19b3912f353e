// What mxfdemux info adds from the library's description exports: the
// writing application (mxfDemuxGetIdentification) and each stream's track
// names and IDs, colour, sampling, bit rate and GOP (mxfDemuxGetStreamDetails).
#pragma once

#include <string>

#include "../common/info_output.h"
#include "vx_demux_mxf.h"

namespace mxfdemux {

// Raw UTF-16BE bytes of `length` (up to a zero code unit) as UTF-8.
std::string utf16be_text(const uint8_t* bytes, uint32_t length);

// "4:2:0" and the like from the CDCI subsampling factors; empty when unknown.
std::string chroma_subsampling(uint32_t horizontal, uint32_t vertical);

// The writer: a line of the file section in text, "identification" in JSON.
void print_identification(mxfdmux_tt demux, info_output& out);

// Text: the lines of one stream's details; JSON: its members, inside the
// stream's object. `picture` for picture streams, which have colour and GOP.
void print_stream_details(const mxfdmux_stream_details& details, bool picture, info_output& out);

}  // namespace mxfdemux
