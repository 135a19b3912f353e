// MPEG audio timing and start timecodes of the corpus against ffprobe and
// MediaInfo. Every unit of an MPEG audio stream has ffprobe's pts and
// duration (NAME.packets.csv, in the stream's time base of NAME.ffprobe.json),
// and the stream format counts ffprobe's samples. The start timecode and the
// first unit's timecode record of every file that opens are MediaInfo's
// "Time code of first frame" (NAME.mediainfo.txt) and ffprobe's timecode tag.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "demux_host.h"

namespace mxf::test {
namespace {

using namespace corpus;
using json = nlohmann::json;

constexpr int64_t ticks_per_second = 27000000;

struct peer_stream {
    int32_t index = -1;
    int64_t time_base_num = 1, time_base_den = 1;
    int64_t duration_ts = -1;
};

// ffprobe's MPEG audio streams, in its order.
std::vector<peer_stream> mpeg_audio_streams(const fs::path& json_file) {
    std::vector<peer_stream> out;
    std::ifstream in(json_file);
    const json j = json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("streams")) return out;
    for (const json& s : j["streams"]) {
        const std::string codec = s.value("codec_name", "");
        if (codec != "mp1" && codec != "mp2" && codec != "mp3") continue;
        peer_stream p;
        p.index = s.value("index", -1);
        const std::string tb = s.value("time_base", "1/1");
        std::sscanf(tb.c_str(), "%lld/%lld", reinterpret_cast<long long*>(&p.time_base_num),
                    reinterpret_cast<long long*>(&p.time_base_den));
        p.duration_ts = s.value("duration_ts", int64_t(-1));
        out.push_back(p);
    }
    return out;
}

struct peer_packet {
    int64_t pts = 0, duration = 0;
};

std::vector<peer_packet> packets_of(const fs::path& csv, int32_t stream) {
    std::vector<peer_packet> out;
    std::ifstream in(csv);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
        if (f.size() < 4 || f[0] != std::to_string(stream)) continue;
        out.push_back({std::stoll(f[1]), std::stoll(f[3])});
    }
    return out;
}

int64_t to_ticks(int64_t value, const peer_stream& s) {
    return value * ticks_per_second * s.time_base_num / s.time_base_den;
}

bool is_mpeg_audio_type(uint32_t type) { return type == 131 || type == 132; }

TEST(CorpusMpegAudio, EveryFrameHasFfprobesTimeAndDuration) {
    if (!present()) GTEST_SKIP() << "no corpus at " << root();
    int compared = 0;
    for (const std::string& name : manifest_files()) {
        const fs::path mxf = root() / name;
        const std::vector<peer_stream> theirs = mpeg_audio_streams(base_of(mxf) + ".ffprobe.json");
        if (theirs.empty()) continue;
        SCOPED_TRACE(name);
        demux_host::host host;
        ASSERT_EQ(host.open(mxf.string()), 0) << host.sent().all();
        std::vector<int32_t> ours;
        for (uint32_t i = 0; i < host.stream_count(); ++i) {
            if (is_mpeg_audio_type(host.stream_type(int32_t(i)))) ours.push_back(int32_t(i));
        }
        ASSERT_EQ(ours.size(), theirs.size());
        ASSERT_TRUE(host.attach(ours, demux_host::options{}));
        host.run(1000000);
        for (std::size_t k = 0; k < ours.size(); ++k) {
            const peer_stream& peer = theirs[k];
            const std::vector<peer_packet> packets = packets_of(base_of(mxf) + ".packets.csv", peer.index);
            const demux_host::stream_log* log = host.log_of(ours[k]);
            ASSERT_TRUE(log);
            ASSERT_EQ(log->units.size(), packets.size());
            for (std::size_t u = 0; u < packets.size(); ++u) {
                // Within a microsecond: ffprobe's time base is the sample rate.
                EXPECT_NEAR(double(log->units[u].timestamp), double(to_ticks(packets[u].pts, peer)), 27.0) << u;
                EXPECT_NEAR(double(log->units[u].duration), double(to_ticks(packets[u].duration, peer)), 27.0) << u;
            }
            mxfdmux_stream_format_tt format{};
            ASSERT_EQ(mxfDemuxGetStreamFormat(host.demux(), &format, ours[k]), 0);
            if (peer.duration_ts > 0 && peer.time_base_num == 1) {
                EXPECT_EQ(int64_t(format.sample_count), peer.duration_ts);
            }
            ++compared;
        }
    }
    std::printf("MPEG audio streams compared with ffprobe: %d\n", compared);
}

// ---- Start timecodes ---------------------------------------------------------------------------------------

std::string text_of(const vx_time_code_t& tc) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", tc.hours, tc.minutes, tc.seconds,
                  tc.drop_frame ? ';' : ':', tc.frames);
    return text;
}

// MediaInfo's "Time code of first frame", the first one it reports.
std::string mediainfo_first_timecode(const fs::path& report) {
    std::ifstream in(report);
    const std::string label = "Time code of first frame";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(label, 0) != 0) continue;
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) return line.substr(colon + 2);
    }
    return {};
}

std::string ffprobe_timecode(const fs::path& json_file) {
    std::ifstream in(json_file);
    const json j = json::parse(in, nullptr, false);
    if (j.is_discarded()) return {};
    const auto tag = [](const json& o) -> std::string {
        if (o.contains("tags") && o["tags"].contains("timecode") && o["tags"]["timecode"].is_string())
            return o["tags"]["timecode"].get<std::string>();
        return {};
    };
    if (j.contains("format")) {
        const std::string t = tag(j["format"]);
        if (!t.empty()) return t;
    }
    if (j.contains("streams")) {
        for (const json& s : j["streams"]) {
            const std::string t = tag(s);
            if (!t.empty()) return t;
        }
    }
    return {};
}

// Where the peers report a timecode other than ours, and why.
struct known_difference {
    const char* pattern;
    const char* reason;
};
const known_difference known_differences[] = {
    {"real/mxf-reader/HFR_3D.mxf",
     "ffprobe prints the frames of this 96 fps timecode with three digits (00:00:00:000); MediaInfo and we give "
     "00:00:00:00"},
    {"real/mxf-reader/HFR_2D_120FPS.mxf", "the same for 120 fps, when the file opens"},
};

const known_difference* known(const std::string& name) {
    for (const known_difference& k : known_differences) {
        if (matches(k.pattern, name.c_str())) return &k;
    }
    return nullptr;
}

TEST(CorpusTimecode, StartTimecodesAreThePeersOnes) {
    if (!present()) GTEST_SKIP() << "no corpus at " << root();
    int compared = 0;
    for (const std::string& name : manifest_files()) {
        const fs::path mxf = root() / name;
        const std::string theirs_info = mediainfo_first_timecode(base_of(mxf) + ".mediainfo.txt");
        const std::string theirs_probe = ffprobe_timecode(base_of(mxf) + ".ffprobe.json");
        if (theirs_info.empty() && theirs_probe.empty()) continue;
        demux_host::host host;
        if (host.open(mxf.string()) != 0) continue;
        SCOPED_TRACE(name);
        vx_time_code_t tc{};
        if (mxfDemuxGetStartTimecode(host.demux(), &tc) != 0) {
            ADD_FAILURE() << "no start timecode where the peers give " << theirs_info << " / " << theirs_probe;
            continue;
        }
        const std::string ours = text_of(tc);
        if (const known_difference* k = known(name)) {
            std::printf("%s: ours %s, MediaInfo %s, ffprobe %s: %s\n", name.c_str(), ours.c_str(), theirs_info.c_str(),
                        theirs_probe.c_str(), k->reason);
            continue;
        }
        if (!theirs_info.empty()) {
            EXPECT_EQ(ours, theirs_info) << "MediaInfo";
        }
        if (!theirs_probe.empty()) {
            EXPECT_EQ(ours, theirs_probe) << "ffprobe";
        }
        ++compared;
    }
    std::printf("start timecodes compared with MediaInfo and ffprobe: %d\n", compared);
}

}  // namespace
}  // namespace mxf::test
