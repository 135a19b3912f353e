// Uncompressed pictures (SMPTE ST 384) written live by GStreamer's mxfmux,
// opened with open_all_essence and compared with what ffmpeg copies out of
// the same file. Skipped where gst-launch-1.0 (with mxfmux) or ffmpeg is not
// on the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demux_host.h"
#include "mxf_writer.h"

namespace mxf::test {
namespace {

namespace dh = demux_host;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool have_peers() {
    static const bool present = run("gst-inspect-1.0 mxfmux") && run("ffmpeg -version");
    return present;
}

// 320x240 pictures of videotestsrc in `format`, `frames` of them at 25 per second.
bool write_with_gstreamer(const std::string& format, int frames, const std::string& path) {
    return run("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(frames) +
               " ! video/x-raw,format=" + format +
               ",width=320,height=240,framerate=25/1 ! mxfmux ! filesink "
               "location=" +
               path);
}

struct peer_packet {
    uint64_t size = 0;
    std::string md5;
};

// ffmpeg's packets of the file's first stream, copied without decoding.
std::vector<peer_packet> ffmpeg_packets(const std::string& path, const std::string& out) {
    std::vector<peer_packet> packets;
    if (!run("ffmpeg -y -v error -i " + path + " -map 0:v:0 -c copy -f framemd5 " + out)) return packets;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell.substr(cell.find_first_not_of(' ')));
        if (cells.size() >= 6) packets.push_back({std::stoull(cells[4]), cells[5]});
    }
    return packets;
}

mxfdmux_settings all_essence() {
    mxfdmux_settings s{};
    s.open_all_essence = 1;
    return s;
}

TEST(LiveUncompressed, UyvyPicturesAreFfmpegsPackets) {
    if (!have_peers()) GTEST_SKIP() << "gst-launch-1.0 with mxfmux, or ffmpeg, is not installed";
    temp_file file, md5(".framemd5");
    ASSERT_TRUE(write_with_gstreamer("UYVY", 5, file.name()));

    dh::host refused;
    EXPECT_EQ(refused.open(file.name()), 1);
    EXPECT_NE(refused.sent().all().find("demux_mxf - Unknown essence containers"), std::string::npos);

    dh::host h(all_essence());
    ASSERT_EQ(h.open(file.name()), 0) << h.sent().all();
    mxfdmux_stream_format_tt format{};
    mxfdmux_stream_info info{};
    ASSERT_EQ(mxfDemuxGetStreamFormat(h.demux(), &format, 0), 0);
    ASSERT_EQ(mxfDemuxGetStreamInfo(h.demux(), &info, 0), 0);
    EXPECT_EQ(+format.stream_type, 100u);
    EXPECT_EQ(+info.stream_kind, 11u);
    // mxfmux writes ComponentDepth 0: a CDCI picture of no stated depth.
    EXPECT_EQ(+format.picture_coding, 0x903u);
    EXPECT_EQ(+info.width, 320u);
    EXPECT_EQ(+info.height, 240u);
    EXPECT_EQ(int64_t(format.duration), 5);

    ASSERT_TRUE(h.attach({}, dh::options{}));
    const dh::run_result r = h.run(10000);
    ASSERT_TRUE(r.ended && !r.failed);
    const std::vector<peer_packet> theirs = ffmpeg_packets(file.name(), md5.name());
    const dh::stream_log& log = h.logs().at(0);
    ASSERT_EQ(log.complete_units(), theirs.size());
    ASSERT_EQ(theirs.size(), 5u);
    for (size_t k = 0; k < theirs.size(); ++k) {
        SCOPED_TRACE("unit " + std::to_string(k));
        EXPECT_EQ(log.units[k].size, theirs[k].size);
        EXPECT_EQ(log.units[k].size, 320u * 240u * 2u);
        EXPECT_EQ(log.units[k].md5, theirs[k].md5);
    }
}

// ffmpeg reads the RGB file's stream but cannot copy it ("Invalid pixel
// format"): its units are checked against the picture size instead.
TEST(LiveUncompressed, RgbPicturesAreWholeFrames) {
    if (!have_peers()) GTEST_SKIP() << "gst-launch-1.0 with mxfmux, or ffmpeg, is not installed";
    temp_file file;
    ASSERT_TRUE(write_with_gstreamer("RGB", 3, file.name()));
    dh::host h(all_essence());
    ASSERT_EQ(h.open(file.name()), 0) << h.sent().all();
    mxfdmux_stream_format_tt format{};
    ASSERT_EQ(mxfDemuxGetStreamFormat(h.demux(), &format, 0), 0);
    EXPECT_EQ(+format.stream_type, 100u);
    EXPECT_EQ(+format.picture_coding, 0x902u);  // RGBA descriptor
    ASSERT_TRUE(h.attach({}, dh::options{}));
    ASSERT_TRUE(h.run(10000).ended);
    const dh::stream_log& log = h.logs().at(0);
    ASSERT_EQ(log.complete_units(), 3u);
    for (const dh::unit& u : log.units) EXPECT_EQ(u.size, 320u * 240u * 3u);
}

}  // namespace
}  // namespace mxf::test
