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
#include "vx_demux_mxf.h"

namespace mxf::test {
namespace {

using namespace corpus;
using bytes = std::vector<uint8_t>;

// ---- MD5 (RFC 1321) ------------------------------------------------------------------------------------------

std::string md5_hex(const bytes& message) {
    static const uint32_t shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    // K[i] = floor(2^32 x |sin(i + 1)|), the table of the RFC.
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    bytes m = message;
    const uint64_t bit_length = uint64_t(message.size()) * 8;
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    for (int i = 0; i < 8; ++i) m.push_back(uint8_t(bit_length >> (8 * i)));

    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (std::size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            const uint8_t* p = &m[block + 4 * std::size_t(i)];
            w[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (uint32_t i = 0; i < 64; ++i) {
            uint32_t f, g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            const uint32_t sum = a + f + k[i] + w[g];
            a = d;
            d = c;
            c = b;
            b = b + (sum << shifts[i] | sum >> (32 - shifts[i]));
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    std::string hex;
    char digits[3];
    for (uint32_t word : h) {
        for (int i = 0; i < 4; ++i) {
            std::snprintf(digits, sizeof digits, "%02x", unsigned(word >> (8 * i)) & 0xFF);
            hex += digits;
        }
    }
    return hex;
}

TEST(CorpusD10Audio, Md5OfKnownMessages) {
    EXPECT_EQ(md5_hex({}), "d41d8cd98f00b204e9800998ecf8427e");
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(md5_hex(bytes(fox.begin(), fox.end())), "9e107d9d372bb6826bd81d3542a419d6");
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
