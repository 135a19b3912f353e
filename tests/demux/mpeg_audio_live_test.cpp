// MPEG audio as GStreamer writes it, one frame per edit unit at an EditRate
// of sampling rate / 1152, in a file of its own: the file opens, and every
// frame has ffprobe's time and duration. Runs where gst-launch-1.0 (with
// mxfmux and avenc_mp2) and ffprobe are installed, else it is skipped.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "demux_host.h"
#include "mxf_writer.h"

namespace mxf::test {
namespace {

std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

bool succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct peer_packet {
    int64_t pts = 0, duration = 0;
};

// ffprobe's packets of stream 0, pts and duration in its time base (1/sample rate).
std::vector<peer_packet> ffprobe_packets(const std::string& file) {
    std::vector<peer_packet> out;
    std::istringstream in(
        output_of("ffprobe -v error -select_streams 0 -show_entries packet=pts,duration -of csv=p=0 '" + file + "'"));
    for (std::string line; std::getline(in, line);) {
        const std::size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        out.push_back({std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1))});
    }
    return out;
}

TEST(MpegAudioLive, AFileOfMpegAudioAloneIsTimedByItsFrames) {
    if (!succeeds("gst-inspect-1.0 mxfmux") || !succeeds("gst-inspect-1.0 avenc_mp2") ||
        !succeeds("ffprobe -version")) {
        GTEST_SKIP() << "needs gst-launch-1.0 with mxfmux and avenc_mp2, and ffprobe";
    }
    struct row {
        uint32_t rate, channels;
    };
    for (const row r : {row{48000, 2}, row{44100, 1}}) {
        SCOPED_TRACE(r.rate);
        temp_file file;
        const std::string pipeline = "gst-launch-1.0 -q -e mxfmux name=m ! filesink location='" + file.name() +
                                     "' audiotestsrc num-buffers=40 ! audio/x-raw,rate=" + std::to_string(r.rate) +
                                     ",channels=" + std::to_string(r.channels) + " ! avenc_mp2 ! mpegaudioparse ! m.";
        ASSERT_TRUE(succeeds(pipeline)) << pipeline;
        const std::vector<peer_packet> theirs = ffprobe_packets(file.name());
        ASSERT_FALSE(theirs.empty());

        demux_host::host host;
        ASSERT_EQ(host.open(file.name()), 0) << host.sent().all();
        mxfdmux_stream_format_tt format{};
        ASSERT_EQ(mxfDemuxGetStreamFormat(host.demux(), &format, 0), 0);
        // The format record is packed: its fields are read out by value.
        const uint8_t code = format.frame_rate_code;
        const uint64_t samples = format.sample_count;
        const int64_t duration = format.duration;
        EXPECT_EQ(code, 0);
        EXPECT_EQ(samples, uint64_t(duration) * 1152);
        ASSERT_TRUE(host.attach({0}, demux_host::options{}));
        host.run(100000);
        const demux_host::stream_log* log = host.log_of(0);
        ASSERT_TRUE(log);
        ASSERT_EQ(log->units.size(), theirs.size());
        for (std::size_t u = 0; u < theirs.size(); ++u) {
            const double pts = double(theirs[u].pts) * 27e6 / r.rate,
                         duration = double(theirs[u].duration) * 27e6 / r.rate;
            EXPECT_NEAR(double(log->units[u].timestamp), pts, 27.0) << u;
            EXPECT_NEAR(double(log->units[u].duration), duration, 27.0) << u;
        }
    }
}

}  // namespace
}  // namespace mxf::test

#endif
