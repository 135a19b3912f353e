// The shared corpus as the conformance tests see it: the manifest, what
// ffprobe wrote beside each file, and what the library reports when it
// opens the file in a fresh instance. Every file is opened once per test
// run; the views are cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mxf::test::corpus {

namespace fs = std::filesystem;

// The corpus folder named by VX_CORPUS_DIR, and whether it is there.
fs::path root();
bool present();

// '*' in the pattern matches any run of characters.
bool matches(const char* pattern, const char* text);

// The .mxf files of the manifest, by their path in it.
std::vector<std::string> manifest_files();

// NAME.mxf without its extension, for the files written beside it.
std::string base_of(const fs::path& mxf);

// ---- Values of both sides --------------------------------------------------------------------------------------

struct fraction {
    int64_t numerator = 0, denominator = 1;
};

bool same_value(fraction a, fraction b);
std::string text_of(fraction f);

struct timecode {
    uint32_t hours = 0, minutes = 0, seconds = 0, frames = 0;
    bool drop_frame = false;
};

bool operator==(const timecode& a, const timecode& b);
bool operator!=(const timecode& a, const timecode& b);
std::string text_of(const std::optional<timecode>& t);

// One edit unit of a stream's index as the library reports it: the file
// offset, Temporal Offset and Key-Frame Offset of the compact index of the
// stream format, and the frame kind of the internal index entry (1
// independently decodable).
struct index_unit {
    uint64_t offset = 0;
    int8_t temporal_offset = 0;
    int8_t key_frame_offset = 0;
    uint8_t frame_kind = 0;
};

struct picture {
    int32_t stream = -1;  // ours: the stream number; ffprobe's: its stream index
    int64_t width = 0, height = 0;
    fraction rate;
    int64_t duration = -1;
    uint8_t frame_layout = 0;       // ours only
    std::vector<index_unit> index;  // ours only
    bool reordered = false;         // ours only: the index's Temporal Offsets are applied
    fraction time_base;             // ffprobe's only: of its pts and durations
};

struct sound {
    int32_t stream = -1;
    int64_t sample_rate = 0, channels = 0, bits_per_sample = 0;
    int64_t duration = -1;          // samples
    std::vector<index_unit> index;  // ours only
    fraction time_base;             // ffprobe's only: of its pts and durations
};

// ---- What ffprobe saw ------------------------------------------------------------------------------------------

// Video and audio streams of NAME.ffprobe.json in ffprobe's order; data
// streams are left out.
struct peer_view {
    bool opened = false;
    std::vector<picture> pictures;
    std::vector<sound> sounds;
    std::optional<timecode> start;
};

peer_view read_ffprobe(const fs::path& json_file);

// ---- What the library reports ----------------------------------------------------------------------------------

// Picture streams (those with a picture descriptor copy) and sound streams
// (those with an audio parameter block) in stream-number order.
struct our_view {
    int32_t open_result = -1;
    std::vector<picture> pictures;
    std::vector<sound> sounds;
    std::optional<timecode> start;
    std::vector<std::string> errors;
    bool consistent = true;  // every information call answered, and each index agrees with its compact copy
};

our_view open_with_library(const fs::path& file);

// ---- The corpus, read once -------------------------------------------------------------------------------------

struct corpus_file {
    std::string name;  // as in the manifest
    our_view ours;
    peer_view theirs;
    bool has_ffprobe_error = false;
};

const std::vector<corpus_file>& files();

// One packet of ffprobe's NAME.packets.csv.
struct packet {
    int64_t pos = -1;  // -1 when ffprobe gives none
    bool key = false;
    // In the stream's time base; absent when ffprobe writes N/A.
    std::optional<int64_t> pts, duration;
};

// NAME.packets.csv (stream_index,pts,dts,duration,size,pos,flags): one list
// per stream index, in file order.
std::map<int32_t, std::vector<packet>> read_packets(const fs::path& csv);

}  // namespace mxf::test::corpus
