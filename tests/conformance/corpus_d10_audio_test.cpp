// D-10 AES3 sound of the shared corpus converted to linear PCM, compared
// with ffmpeg, which converts it the same way when it copies the stream.
//
// The sound elements are found with a small KLV walk over the whole file, in
// file order; each is converted with the stream's channel count and sample
// size as the library reports them, and the MD5 of the result is compared
// with ffmpeg's packet of the same rank in NAME.framemd5.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "demux/audio_convert.h"
#include "library_fixture.h"
#include "../../tools/common/md5.h"
#include "vx_demux_mxf.h"

namespace mxf::test {
namespace {

using namespace corpus;
using bytes = std::vector<uint8_t>;

std::string md5_hex(const bytes& message) {
    vx_md5::md5 digest;
    digest.update(message.data(), message.size());
    return digest.hex_digest();
}

// ---- The file --------------------------------------------------------------------------------------------------

bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A sound element of an SDTI-CP compatible or generic container: 06 0e 2b 34
// 01 02 01 vv 0d 01 03 01, then 06 (CP sound item, SMPTE ST 386) or 16 (GC
// sound item, SMPTE ST 379).
bool is_sound_element(const uint8_t* key) {
    static const uint8_t prefix[7] = {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x02, 0x01};
    static const uint8_t designator[4] = {0x0d, 0x01, 0x03, 0x01};
    return std::equal(prefix, prefix + 7, key) && std::equal(designator, designator + 4, key + 8) &&
           (key[12] == 0x06 || key[12] == 0x16);
}

// The values of the sound elements, in file order.
std::vector<bytes> sound_elements(const bytes& file) {
    std::vector<bytes> elements;
    std::size_t at = 0;
    while (file.size() - at >= 17) {
        const uint8_t* key = &file[at];
        std::size_t pos = at + 16;
        uint64_t length = file[pos++];
        if (length & 0x80) {
            const std::size_t count = length & 0x7F;
            if (count > 8 || file.size() - pos < count) break;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = length << 8 | file[pos++];
        }
        if (length > file.size() - pos) break;
        if (is_sound_element(key)) elements.emplace_back(file.begin() + long(pos), file.begin() + long(pos + length));
        at = pos + std::size_t(length);
    }
    return elements;
}

struct peer_packet {
    std::size_t size;
    std::string md5;
};

// ffmpeg's packets of its first audio stream.
std::vector<peer_packet> audio_packets(const fs::path& framemd5) {
    std::ifstream in(framemd5);
    std::string line;
    std::string audio_stream;
    std::vector<peer_packet> packets;
    while (std::getline(in, line)) {
        if (line.rfind("#media_type ", 0) == 0 && line.find(": audio") != std::string::npos && audio_stream.empty()) {
            audio_stream = line.substr(12, line.find(':') - 12);
            continue;
        }
        if (line.empty() || line[0] == '#' || audio_stream.empty()) continue;
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string f; std::getline(s, f, ',');) fields.push_back(f.substr(f.find_first_not_of(' ')));
        if (fields.size() < 6 || fields[0] != audio_stream) continue;
        packets.push_back({std::size_t(std::stoull(fields[4])), fields[5]});
    }
    return packets;
}

struct d10_sound {
    bool found = false;
    uint32_t channels = 0, bits_per_sample = 0;
};

d10_sound d10_sound_of(const fs::path& file) {
    d10_sound sound;
    library_fixture fx;
    mxfdmux_tt demux = &fx.inst();
    if (mxfDemuxOpen(demux, nullptr, file.string().c_str()) != 0) return sound;
    mxfdmux_file_info info{};
    if (mxfDemuxGetFileInfo(demux, &info) == 0) {
        for (uint32_t i = 0; i < info.stream_count && !sound.found; ++i) {
            mxfdmux_stream_format_tt format{};
            mxfdmux_stream_info stream{};
            if (mxfDemuxGetStreamFormat(demux, &format, int32_t(i)) != 0 ||
                mxfDemuxGetStreamInfo(demux, &stream, int32_t(i)) != 0 || format.stream_type != 213)
                continue;
            sound = {true, stream.channels, stream.bits_per_sample};
        }
    }
    mxfDemuxClose(demux);
    return sound;
}

TEST(CorpusD10Audio, ConvertedElementsMatchFfmpegsPackets) {
    if (!present()) GTEST_SKIP() << "no corpus at " << root();
    int files_checked = 0;
    for (const std::string& name : manifest_files()) {
        if (!matches("gen/d10_*", name.c_str())) continue;
        SCOPED_TRACE(name);
        const fs::path mxf = root() / name;
        const std::vector<peer_packet> theirs = audio_packets(base_of(mxf) + ".framemd5");
        const d10_sound sound = d10_sound_of(mxf);
        ASSERT_TRUE(sound.found) << "no D-10 AES3 stream";
        const std::vector<bytes> elements = sound_elements(read_file(mxf));
        ASSERT_FALSE(elements.empty());
        ASSERT_EQ(elements.size(), theirs.size());
        for (std::size_t e = 0; e < elements.size(); ++e) {
            SCOPED_TRACE(::testing::Message() << "element " << e);
            const bytes& value = elements[e];
            std::size_t size = 0;
            ASSERT_TRUE(converted_size(213, sound.bits_per_sample, sound.channels, value.size(), size));
            bytes out(size);
            std::size_t written = 0;
            ASSERT_TRUE(convert_audio(213, sound.bits_per_sample, sound.channels, value.data(), value.size(),
                                      out.data(), out.size(), written));
            ASSERT_EQ(written, theirs[e].size);
            ASSERT_EQ(md5_hex(out), theirs[e].md5);
        }
        ++files_checked;
    }
    if (files_checked == 0) GTEST_SKIP() << "no D-10 file in the corpus manifest";
}

}  // namespace
}  // namespace mxf::test
