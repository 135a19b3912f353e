// The stream details and the writing application against MediaInfo's report
// of every corpus file the library opens: component depth, chroma
// subsampling, colour, MPEG-2 GOP length and the Identification.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_support.h"
#include "library_fixture.h"

namespace mxf::test {
namespace {

namespace cp = corpus;

using section = std::map<std::string, std::string>;

// NAME.mediainfo.txt: one map of "Key : value" per section, in order; the
// first value of a key wins.
std::vector<std::pair<std::string, section>> read_mediainfo(const cp::fs::path& file) {
    std::vector<std::pair<std::string, section>> sections;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const std::size_t colon = line.find(" : ");
        if (colon == std::string::npos) {
            sections.push_back({line, {}});
            continue;
        }
        if (sections.empty()) continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        sections.back().second.emplace(key, line.substr(colon + 3));
    }
    return sections;
}

std::string ascii_of(const uint8_t* p, uint32_t n) {
    std::string out;
    for (uint32_t i = 0; p && i + 1 < n; i += 2) {
        if (p[i] == 0 && p[i + 1] == 0) break;
        out += p[i] == 0 && p[i + 1] < 0x80 ? char(p[i + 1]) : '?';
    }
    return out;
}

std::string subsampling(uint32_t h, uint32_t v) {
    if (h == 1 && v == 1) return "4:4:4";
    if (h == 2 && v == 1) return "4:2:2";
    if (h == 2 && v == 2) return "4:2:0";
    if (h == 4 && v == 1) return "4:1:1";
    return {};
}

// MediaInfo's names of the code points the corpus holds.
const std::map<std::string, uint32_t> primaries = {{"BT.709", 1},      {"BT.2020", 9}, {"BT.601 PAL", 5},
                                                   {"BT.601 NTSC", 6}, {"DCI P3", 11}, {"Display P3", 12}};
const std::map<std::string, uint32_t> transfers = {{"BT.709", 1}, {"PQ", 16}, {"HLG", 18}, {"BT.601", 6}};
const std::map<std::string, uint32_t> matrices = {{"BT.709", 1}, {"BT.2020 non-constant", 9}, {"BT.601", 6}};

// MPEG-2 intra files of ffmpeg: the descriptor's MaxGOP says 2 where the
// bitstream has one picture per GOP (MediaInfo's N=1 comes from the
// bitstream); the descriptor is what the library reports.
bool intra_max_gop_of_two(const std::string& name) { return name.find("mpeg2i") != std::string::npos; }

TEST(CorpusDetails, AgreeWithMediaInfo) {
    if (!cp::present()) GTEST_SKIP() << "no corpus at " << cp::root();
    int compared = 0;
    for (const std::string& name : cp::manifest_files()) {
        const cp::fs::path file = cp::root() / name;
        const cp::fs::path report = cp::base_of(file) + ".mediainfo.txt";
        std::error_code ec;
        if (!cp::fs::exists(report, ec)) continue;
        library_fixture fx;
        if (mxfDemuxOpen(&fx.inst(), nullptr, file.string().c_str()) != 0) continue;
        SCOPED_TRACE(name);
        const auto sections = read_mediainfo(report);
        if (sections.empty()) continue;

        mxfdmux_identification id{};
        ASSERT_EQ(mxfDemuxGetIdentification(&fx.inst(), &id), 0);
        const auto general = sections.front().second.find("Writing application");
        if (general != sections.front().second.end() && id.company_name) {
            // MediaInfo joins CompanyName, ProductName and a version, which
            // is not always the VersionString.
            EXPECT_EQ(general->second.rfind(ascii_of(id.company_name, id.company_name_length), 0), 0u)
                << general->second;
            EXPECT_NE(general->second.find(ascii_of(id.product_name, id.product_name_length)), std::string::npos)
                << general->second;
            ++compared;
        }

        const section* video = nullptr;
        for (const auto& s : sections) {
            if (s.first.rfind("Video", 0) == 0) {
                video = &s.second;
                break;
            }
        }
        mxfdmux_file_info fi{};
        ASSERT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &fi), 0);
        int32_t picture = -1;
        for (uint32_t i = 0; i < fi.stream_count && picture < 0; ++i) {
            mxfdmux_stream_format_tt format{};
            ASSERT_EQ(mxfDemuxGetStreamFormat(&fx.inst(), &format, int32_t(i)), 0);
            if (format.picture_descriptor_count != 0) picture = int32_t(i);
        }
        if (!video || picture < 0) continue;
        mxfdmux_stream_details d{};
        ASSERT_EQ(mxfDemuxGetStreamDetails(&fx.inst(), &d, picture), 0);
        const auto field = [&](const char* key) {
            const auto it = video->find(key);
            return it == video->end() ? std::string() : it->second;
        };
        if (d.component_depth && !field("Bit depth").empty()) {
            EXPECT_EQ(field("Bit depth"), std::to_string(d.component_depth) + " bits");
            ++compared;
        }
        const std::string ours = subsampling(d.horizontal_subsampling, d.vertical_subsampling);
        if (!ours.empty() && !field("Chroma subsampling").empty()) {
            EXPECT_EQ(field("Chroma subsampling").rfind(ours, 0), 0u) << field("Chroma subsampling");
            ++compared;
        }
        const struct {
            const char* key;
            const std::map<std::string, uint32_t>& names;
            uint32_t code;
        } colours[] = {{"Color primaries", primaries, d.colour_primaries},
                       {"Transfer characteristics", transfers, d.transfer_characteristic},
                       {"Matrix coefficients", matrices, d.matrix_coefficients}};
        for (const auto& c : colours) {
            const auto named = c.names.find(field(c.key));
            if (c.code == 2 || named == c.names.end()) continue;
            EXPECT_EQ(c.code, named->second) << c.key << ": " << field(c.key);
            ++compared;
        }
        const std::string gop = field("Format settings, GOP");
        const std::size_t n = gop.find("N=");
        if (d.max_gop && n != std::string::npos && !intra_max_gop_of_two(name)) {
            EXPECT_EQ(std::to_string(d.max_gop), gop.substr(n + 2)) << gop;
            ++compared;
        }
    }
    EXPECT_GT(compared, 100) << "the corpus gives too few values to compare";
}

}  // namespace
}  // namespace mxf::test
