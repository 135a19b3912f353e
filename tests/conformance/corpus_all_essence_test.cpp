// The shared corpus opened with open_all_essence, file by file, against what
// ffprobe opens and the packets ffmpeg copies out of the same files.
//
// Every file of the manifest is opened twice, in fresh instances: with
// open_all_essence 0 and with 1. `rows` records, for every file that does
// not simply open both ways, what each open gives and why. With the setting
// 0 the refusals must be the ones the rows record, each with its message;
// with 1, every file ffprobe opens must open (or its row says why not), and
// the streams it had without the setting keep their formats. For the files
// the setting opens, every stream is pushed to the end and its units are
// compared with ffmpeg's packets: picture and sound streams with
// NAME.framemd5 (count, sizes, MD5s), data streams with NAME.packets.csv
// (count and sizes), each unit at ffprobe's `pos`. A row names the files
// whose units differ, and why. Any other difference fails, and so does a row
// that no file needs any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "demux_host.h"

namespace mxf::test {
namespace {

using namespace corpus;
namespace dh = demux_host;

// ---- Table -----------------------------------------------------------------------------------------------------

// How the units of a file opened by the setting compare with ffmpeg's packets.
enum class units {
    same,         // every picture, sound and data stream unit for unit
    differ,       // the row's reason explains the difference
    no_peer,      // ffprobe cannot open the file: nothing to compare with
    not_compared  // the file does not open with the setting
};

struct row {
    const char* files;         // pattern over the manifest path, '*' for any run of characters
    int32_t without;           // mxfDemuxOpen with open_all_essence 0
    const char* refusal;       // the message of that refusal (null when it opens)
    int32_t with;              // mxfDemuxOpen with open_all_essence 1
    const char* stream_types;  // with the setting: our stream types in order, comma-separated; null: not checked
    units how;
    const char* reason;
};

constexpr char edit_rate_message[] = "demux_mxf - Unable to determine stream edit rate";
constexpr char containers_message[] = "demux_mxf - Unknown essence containers";
constexpr char file_type_message[] = "demux_mxf - Unknown file type!";
constexpr char sequential_message[] = "demux_mxf - Unable to process sequential parsing of file";

constexpr char in_samples[] =
    "sound timed in samples (EditRate 48000/1) in a file without a frame rate: cut into units of 1/25 s (1920 "
    "samples), the last one shorter, as ffmpeg cuts it";
constexpr char timed_text[] =
    "timed text (0d 01 03 01 02 13 01 01): one stream of type 302 whose unit is the stored TTML document";
constexpr char dcp_text[] =
    "DCP timed text (ST 429-5): one data stream of type 302 whose units are the stored elements (the document; "
    "fonts and images lie in generic stream partitions); the file package track has TrackNumber 0, so the "
    "elements are known by the key of the first one. ffprobe shows a data stream but reads no packet of it";
constexpr char iab[] =
    "IAB (0d 01 03 01 02 1d 01 01), clip-wrapped: a sound stream of type 250; ffprobe reads the clip as one "
    "packet, the library cuts it at the edit units of the index table (one IA frame each, adding up to the clip)";
constexpr char mga[] =
    "MGA / S-ADM (0d 01 03 01 02 25 02 00), clip-wrapped: a sound stream of type 251; ffprobe reads the clip as "
    "one packet, the library cuts it at the edit units of the index table";
constexpr char no_container_data[] =
    "OP1a without an EssenceContainerData set (and an open incomplete header): no body holds the file package's "
    "essence, so no stream (\"No supported streams found\"); ffprobe cannot open it either";
constexpr char isxd[] =
    "ISXD (0e 09 06 07 01 01 01 03, elements of Dolby's registry 0e 09 05 02): a data stream of type 303, one "
    "unit per element; ffprobe cannot open the file";
constexpr char aces[] =
    "ACES pictures (0d 01 03 01 02 19 01 00): an RGBA descriptor, a picture stream of type 102 with the "
    "descriptor's size; ffprobe cannot open the file";
constexpr char encrypted[] =
    "encrypted essence (0d 01 03 01 02 0b 01 00): the stream has the descriptor's kind (the source essence) and "
    "the encrypted flag; its units are the triplets as stored, which ffmpeg cannot copy";

constexpr row rows[] = {
    // Sound timed in samples and rates outside the table.
    {"real/regxmllib/audio1.mxf", 1, edit_rate_message, 0, "201", units::same, in_samples},
    {"real/regxmllib/escape-chars.mxf", 1, edit_rate_message, 0, "201", units::same, in_samples},
    {"real/regmxflib/audio.mxf", 1, edit_rate_message, 0, "201", units::same, in_samples},
    {"real/photon/AUDIO.null_terminated_strings.mxf", 1, edit_rate_message, 0, "201", units::same, in_samples},
    {"real/photon/WAV_060fe563-*.mxf", 1, edit_rate_message, 0, "201", units::same, in_samples},
    {"gen/gst_bwf_s24_8ch_audioonly.mxf", 1, edit_rate_message, 0, "201", units::same,
     "EditRate 10/1: frame rate code 255, one unit of 4800 samples per stored element"},
    {"real/mxf-reader/HFR_2D_120FPS.mxf", 1, edit_rate_message, 0, "25", units::same,
     "EditRate 120/1: frame rate code 12"},
    {"real/exiftool/MXF.mxf", 1, edit_rate_message, 1, nullptr, units::not_compared,
     "EditRate 1/1 would be frame rate code 255, but the clip-wrapped sound has no essence element at all (ffprobe "
     "shows an empty stream): \"Unable to setup clip container info, file is corrupted\""},
    {"gen/gst_alaw_1ch_audioonly.mxf", 1, containers_message, 0, "252", units::same,
     "A-law (0d 01 03 01 02 0a 01 00) at EditRate 10/1: sound of type 252, delivered as stored"},

    // Essence outside the tables.
    {"real/libdcp/2007.mxf", 1, containers_message, 0, "302", units::differ, dcp_text},
    {"real/libdcp/2010.mxf", 1, containers_message, 0, "302", units::differ, dcp_text},
    {"real/libdcp/2014.mxf", 1, containers_message, 0, "302", units::differ, dcp_text},
    {"real/libdcp/broken_smpte.mxf", 1, containers_message, 0, "302", units::differ, dcp_text},
    {"real/libdcp/dummy.mxf", 1, containers_message, 0, "302", units::differ, dcp_text},
    {"real/libdcp/empty_text.mxf", 1, containers_message, 0, "302", units::differ, dcp_text},
    {"real/libdcp/subs.mxf", 1, containers_message, 0, "302", units::differ, dcp_text},
    {"real/libdcp/sub_*.mxf", 1, containers_message, 0, "302", units::differ, dcp_text},
    {"real/mxf-reader/subtitles.images.mxf", 1, containers_message, 0, "302", units::differ, dcp_text},
    {"real/mxf-reader/subtitles_v1.mxf", 1, containers_message, 0, "302", units::differ, dcp_text},
    {"real/mxf-reader/subtitles_v9.mxf", 1, containers_message, 0, "302", units::no_peer, dcp_text},
    {"real/photon/*_tt.mxf", 1, containers_message, 0, "302", units::same, timed_text},
    {"real/regmxflib/IAB_*.mxf", 1, containers_message, 0, "250", units::differ, iab},
    {"real/regmxflib/iab.mxf", 1, containers_message, 0, "250", units::differ, iab},
    {"real/photon/IAB_*.mxf", 1, containers_message, 0, "250", units::differ, iab},
    {"real/photon/meridian_2398_IAB_5f.mxf", 1, containers_message, 0, "250", units::differ, iab},
    {"real/photon/meridian_2398_IAB_5f_editrate_mismatch.mxf", 1, containers_message, 0, "250", units::differ, iab},
    {"real/photon/meridian_2398_IAB_5f_wrong_index_edit_rate.mxf", 1, containers_message, 0, "250", units::differ, iab},
    {"real/photon/meridian_2398_IAB_5f_wrong_essence_ul.mxf", 1, containers_message, 1, nullptr, units::not_compared,
     "the descriptor's EssenceContainer is not the IAB label the partitions list but a clip-wrapped mapping of "
     "the tables, and the file holds no clip-wrapped element of that mapping: \"Unable to setup clip container "
     "info, file is corrupted\" (ffprobe reads the IAB element)"},
    {"real/photon/ST2067-203_audio_track_file__*.mxf", 1, containers_message, 0, "251", units::differ, mga},
    {"real/mxf-reader/encrypted-key-*.mxf", 1, containers_message, 0, "25", units::no_peer, encrypted},
    {"real/libdcp/encryption_test__audio.mxf", 1, containers_message, 0, "201", units::no_peer, encrypted},
    {"real/libdcp/encryption_test__video.mxf", 1, containers_message, 0, "25", units::no_peer, encrypted},
    {"real/photon/ISXD_TEST_1_01_dovi_isxd.mxf", 1, containers_message, 0, "303", units::no_peer, isxd},
    {"real/photon/DOLBY_*.mxf", 1, containers_message, 0, "303", units::no_peer, isxd},
    {"real/mrx-tool/*ISXD.mxf", 1, containers_message, 1, nullptr, units::not_compared, no_container_data},
    {"real/mrx-tool/all.mxf", 1, containers_message, 1, nullptr, units::not_compared, no_container_data},
    {"real/mrx-tool/testdata__rexy_sunbathe_mrx.mxf", 1, containers_message, 1, nullptr, units::not_compared,
     no_container_data},
    {"real/photon/reel*.mxf", 1, containers_message, 0, "102", units::no_peer, aces},
    {"real/photon/PhotonApp5TestNoContainerConstraintsSubDescriptor__reel*.mxf", 1, containers_message, 0, "102",
     units::no_peer, aces},
    {"real/regxmllib/class14.mxf", 1, containers_message, 0, "304", units::no_peer,
     "Dolby Atmos data (private container 0e 09 06 05, elements 0e 09 06 01 ...): a data stream of type 304; "
     "ffprobe finds no essence"},

    // Not valid MXF: refused either way.
    {"real/mrx-tool/rexy_sunbathe_mrx.mxf", 1, containers_message, 1, nullptr, units::not_compared,
     "the partition pack lists two essence element keys (01 02 01 05 0e 09 ..., 01 02 01 01 0f 02 ...) where "
     "essence container labels belong: no label of the labels registry, so not even the setting counts them"},
    {"real/mxf-reader/broken.mxf", 1, file_type_message, 1, nullptr, units::not_compared,
     "the file begins inside header metadata: its first key is an essence container label, no header partition"},
    {"real/mxf-rescue/footer.mxf", 1, file_type_message, 1, nullptr, units::not_compared,
     "the file is a footer partition alone, without a header partition"},

    // Too little data, either way.
    {"real/regxmllib/utf8_embedded_text.mxf", 2, sequential_message, 2, nullptr, units::not_compared,
     "header metadata without essence: the scan for the streams' essence runs to the end of the data"},
    {"real/mxf-rescue/header.mxf", 2, nullptr, 2, nullptr, units::not_compared,
     "a header partition alone, cut before its footer"},
};

const row* row_of(const std::string& file) {
    for (const row& r : rows) {
        if (matches(r.files, file.c_str())) return &r;
    }
    return nullptr;
}

// ---- What an open gives ----------------------------------------------------------------------------------------

struct stream_view {
    mxfdmux_stream_format_tt format{};
    mxfdmux_stream_info info{};
    bool picture = false, sound = false;
};

struct open_view {
    int32_t result = -1;
    std::vector<std::string> errors;
    std::vector<stream_view> streams;
    bool consistent = true;
};

mxfdmux_settings settings_with(uint8_t open_all_essence) {
    mxfdmux_settings s{};
    s.open_all_essence = open_all_essence;
    return s;
}

open_view open_once(const std::string& name, uint8_t open_all_essence) {
    open_view view;
    dh::host h(settings_with(open_all_essence));
    view.result = h.open((root() / name).string());
    view.errors = h.sent().errors;
    if (view.result != 0) return view;
    mxfdmux_file_info fi{};
    if (mxfDemuxGetFileInfo(h.demux(), &fi) != 0) view.consistent = false;
    for (uint32_t i = 0; i < fi.stream_count; ++i) {
        stream_view s;
        if (mxfDemuxGetStreamFormat(h.demux(), &s.format, int32_t(i)) != 0 ||
            mxfDemuxGetStreamInfo(h.demux(), &s.info, int32_t(i)) != 0) {
            view.consistent = false;
        }
        s.picture = s.format.picture_descriptor_count != 0;
        s.sound = !s.picture && s.format.parameters != nullptr;
        view.streams.push_back(s);
    }
    return view;
}

struct both_opens {
    std::string name;
    open_view without, with;
    peer_view theirs;
};

const std::vector<both_opens>& corpus_opens() {
    static const std::vector<both_opens> all = [] {
        std::vector<both_opens> list;
        for (const std::string& name : manifest_files()) {
            both_opens f;
            f.name = name;
            f.without = open_once(name, 0);
            f.with = open_once(name, 1);
            f.theirs = read_ffprobe(base_of(root() / name) + ".ffprobe.json");
            list.push_back(std::move(f));
        }
        return list;
    }();
    return all;
}

bool has_message(const open_view& v, const char* message) {
    for (const std::string& e : v.errors) {
        if (e.find(message) != std::string::npos) return true;
    }
    return false;
}

std::string errors_of(const open_view& v) {
    std::string text;
    for (const std::string& e : v.errors) text += "\n  " + e;
    return text;
}

std::string types_of(const open_view& v) {
    std::string text;
    for (const stream_view& s : v.streams) text += (text.empty() ? "" : ",") + std::to_string(s.format.stream_type);
    return text;
}

class CorpusAllEssence : public ::testing::Test {
protected:
    void SetUp() override {
        if (!present()) GTEST_SKIP() << "no corpus at " << root();
    }
};

// ---- Opening, both ways ----------------------------------------------------------------------------------------

TEST_F(CorpusAllEssence, EveryFileOpensWithAndWithoutTheSettingAsRecorded) {
    std::map<const row*, int> used;
    int opened_by_setting = 0, refused_ffprobe_opens = 0, of_those_opened = 0;
    for (const both_opens& f : corpus_opens()) {
        SCOPED_TRACE(f.name);
        const row* r = row_of(f.name);
        if (r) used[r]++;
        // Without the setting: the refusals of the library's tables, each with its message.
        EXPECT_EQ(f.without.result, r ? r->without : 0) << (r ? r->reason : "no row") << errors_of(f.without);
        if (r && r->without != 0 && r->refusal) {
            EXPECT_TRUE(has_message(f.without, r->refusal)) << r->refusal << errors_of(f.without);
        }
        // With it.
        EXPECT_EQ(f.with.result, r ? r->with : 0) << (r ? r->reason : "no row") << errors_of(f.with);
        if (f.with.result == 0) {
            EXPECT_TRUE(f.with.consistent);
            if (r && r->stream_types) {
                EXPECT_EQ(types_of(f.with), r->stream_types) << r->reason;
            }
            if (f.without.result != 0) ++opened_by_setting;
        }
        if (f.without.result != 0 && f.theirs.opened) {
            ++refused_ffprobe_opens;
            if (f.with.result == 0) ++of_those_opened;
        }
        // Every file ffprobe opens opens with the setting, unless its row says why not.
        if (f.theirs.opened && f.with.result != 0) {
            EXPECT_TRUE(r && r->how == units::not_compared) << "ffprobe opens it";
        }
    }
    EXPECT_GT(opened_by_setting, 0);
    RecordProperty("files_opened_by_the_setting", opened_by_setting);
    RecordProperty("refused_without_the_setting_ffprobe_opens", refused_ffprobe_opens);
    RecordProperty("of_those_opened_with_the_setting", of_those_opened);
    for (const row& r : rows) EXPECT_NE(used[&r], 0) << "no corpus file matches the row " << r.files;
}

// The streams a file has without the setting keep their numbers' order and
// their formats with it: the setting only adds streams of other essence.
TEST_F(CorpusAllEssence, KnownEssenceIsUnchangedByTheSetting) {
    for (const both_opens& f : corpus_opens()) {
        if (f.without.result != 0 || f.with.result != 0) continue;
        SCOPED_TRACE(f.name);
        size_t j = 0;
        for (const stream_view& known : f.without.streams) {
            while (j < f.with.streams.size() && f.with.streams[j].format.stream_type != known.format.stream_type) ++j;
            ASSERT_LT(j, f.with.streams.size()) << "stream " << known.format.number << " is gone with the setting";
            const mxfdmux_stream_format_tt& a = known.format;
            const mxfdmux_stream_format_tt& b = f.with.streams[j].format;
            EXPECT_EQ(+a.duration, +b.duration);
            EXPECT_EQ(+a.frame_rate_code, +b.frame_rate_code);
            EXPECT_EQ(+a.sample_count, +b.sample_count);
            EXPECT_EQ(+a.index_entry_count, +b.index_entry_count);
            EXPECT_EQ(+a.picture_coding, +b.picture_coding);
            EXPECT_EQ(+a.edit_rate_numerator, +b.edit_rate_numerator);
            EXPECT_EQ(+a.edit_rate_denominator, +b.edit_rate_denominator);
            EXPECT_EQ(+known.info.encrypted, 0);
            ++j;
        }
    }
}

// ---- Units against ffmpeg's packets ----------------------------------------------------------------------------

struct peer_packet {
    int64_t size = 0;
    int64_t pos = -1;
    std::string md5;
};

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    const auto last = s.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

std::vector<std::vector<std::string>> csv_rows(const fs::path& file) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("stream_index", 0) == 0) continue;
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(trimmed(cell));
        out.push_back(std::move(cells));
    }
    return out;
}

// NAME.framemd5 by ffmpeg output stream: size and MD5.
std::map<int32_t, std::vector<peer_packet>> read_framemd5(const fs::path& file) {
    std::map<int32_t, std::vector<peer_packet>> streams;
    for (const auto& cells : csv_rows(file)) {
        if (cells.size() < 6) continue;
        streams[int32_t(std::strtol(cells[0].c_str(), nullptr, 10))].push_back(
            {std::strtoll(cells[4].c_str(), nullptr, 10), -1, cells[5]});
    }
    return streams;
}

// NAME.packets.csv by ffprobe stream index: size and position.
std::map<int32_t, std::vector<peer_packet>> read_positions(const fs::path& file) {
    std::map<int32_t, std::vector<peer_packet>> streams;
    for (const auto& cells : csv_rows(file)) {
        if (cells.size() < 6) continue;
        const int64_t pos = cells[5] == "N/A" ? -1 : std::strtoll(cells[5].c_str(), nullptr, 10);
        streams[int32_t(std::strtol(cells[0].c_str(), nullptr, 10))].push_back(
            {std::strtoll(cells[4].c_str(), nullptr, 10), pos, {}});
    }
    return streams;
}

// Our units of one stream against a peer's packets; the first difference, or empty.
std::string compare(const dh::stream_log& log, const std::vector<peer_packet>& theirs, bool md5) {
    std::vector<const dh::unit*> ours;
    for (const dh::unit& u : log.units) {
        if (u.complete) ours.push_back(&u);
    }
    if (ours.size() != theirs.size()) {
        return std::to_string(ours.size()) + " units, the peer " + std::to_string(theirs.size()) + " packets";
    }
    for (size_t k = 0; k < ours.size(); ++k) {
        const dh::unit& o = *ours[k];
        const peer_packet& t = theirs[k];
        const std::string at = "unit " + std::to_string(k) + ": ";
        if (int64_t(o.size) != t.size)
            return at + "size " + std::to_string(o.size) + ", theirs " + std::to_string(t.size);
        if (md5 && o.md5 != t.md5) return at + "MD5 differs";
        if (t.pos >= 0 && int64_t(o.key_offset) != t.pos && int64_t(o.value_offset) != t.pos) {
            return at + "at " + std::to_string(o.key_offset) + ", theirs at " + std::to_string(t.pos);
        }
    }
    return {};
}

// The ffprobe indexes of the video and audio streams, and of the others (data), in order.
void peer_indexes(const both_opens& f, const std::map<int32_t, std::vector<peer_packet>>& positions,
                  std::vector<int32_t>& media, std::vector<int32_t>& data) {
    for (const picture& p : f.theirs.pictures) media.push_back(p.stream);
    for (const sound& s : f.theirs.sounds) media.push_back(s.stream);
    std::sort(media.begin(), media.end());
    for (const auto& [index, packets] : positions) {
        if (!std::binary_search(media.begin(), media.end(), index)) data.push_back(index);
    }
}

// The difference of a file's units from the peer's, stream by stream; empty when they agree.
std::string units_difference(const both_opens& f) {
    dh::host h(settings_with(1));
    const fs::path file = root() / f.name;
    if (h.open(file.string()) != 0) return "the open failed";
    dh::options o;
    if (!h.attach({}, o)) return "no stream attached";
    const dh::run_result run = h.run(200000);
    if (!run.ended || run.failed) return "the push did not run to the end";
    const std::string base = base_of(file);
    const auto packets = read_framemd5(base + ".framemd5");
    const auto positions = read_positions(base + ".packets.csv");
    std::vector<int32_t> media, data;
    peer_indexes(f, positions, media, data);

    std::string difference;
    size_t pictures = 0, sounds = 0, datas = 0;
    const std::vector<peer_packet> none;
    for (const dh::stream_log& log : h.logs()) {
        const stream_view& s = f.with.streams[size_t(log.number)];
        const std::string trace = "stream " + std::to_string(log.number) + ": ";
        if (s.picture || s.sound) {
            const std::vector<picture>& tp = f.theirs.pictures;
            const std::vector<sound>& ts = f.theirs.sounds;
            const size_t k = s.picture ? pictures++ : sounds++;
            if (s.picture ? k >= tp.size() : k >= ts.size()) {
                difference += trace + "ffprobe has no such stream; ";
                continue;
            }
            const int32_t index = s.picture ? tp[k].stream : ts[k].stream;
            const int32_t output = int32_t(std::lower_bound(media.begin(), media.end(), index) - media.begin());
            const auto found = packets.find(output);
            std::vector<peer_packet> theirs = found == packets.end() ? none : found->second;
            const auto placed = positions.find(index);
            // ffmpeg copies no packets of a codec it does not know (IAB, MGA): ffprobe's packets then say
            // what it reads.
            const bool copied = found != packets.end();
            if (!copied && placed != positions.end()) theirs = placed->second;
            if (copied && placed != positions.end() && placed->second.size() == theirs.size()) {
                for (size_t i = 0; i < theirs.size(); ++i) theirs[i].pos = placed->second[i].pos;
            }
            const std::string d = compare(log, theirs, copied);
            if (!d.empty()) difference += trace + d + "; ";
        } else {
            const size_t k = datas++;
            if (k >= data.size()) {
                difference += trace + "ffprobe has no such data stream; ";
                continue;
            }
            const auto placed = positions.find(data[k]);
            const std::string d = compare(log, placed == positions.end() ? none : placed->second, false);
            if (!d.empty()) difference += trace + d + "; ";
        }
    }
    return difference;
}

TEST_F(CorpusAllEssence, FilesTheSettingOpensDeliverFfmpegsPackets) {
    int compared = 0;
    for (const both_opens& f : corpus_opens()) {
        if (f.without.result == 0 || f.with.result != 0) continue;
        const bool peer = f.theirs.opened;
        SCOPED_TRACE(f.name);
        const row* r = row_of(f.name);
        ASSERT_NE(r, nullptr);
        const std::string difference = peer ? units_difference(f) : std::string();
        ++compared;
        RecordProperty(f.name, !peer ? "no peer" : difference.empty() ? "same" : difference);
        if (!peer) {
            EXPECT_EQ(r->how, units::no_peer) << "ffprobe cannot open the file: nothing to compare the units with";
        } else if (r->how == units::same) {
            EXPECT_EQ(difference, "") << r->reason;
        } else if (r->how == units::no_peer) {
            EXPECT_FALSE(f.theirs.opened) << "ffprobe opens it now";
        } else {
            EXPECT_NE(difference, "") << "the units now agree with ffmpeg's: the row's reason is out of date";
        }
    }
    EXPECT_GT(compared, 0);
}

// convert_units turns sound of the types it knows into linear PCM; sound
// of other types (here the essence the setting opens) goes out as stored
// instead of failing the push.
TEST_F(CorpusAllEssence, ConvertUnitsDeliversSoundWithoutAConversionAsStored) {
    int compared = 0;
    for (const both_opens& f : corpus_opens()) {
        if (f.with.result != 0) continue;
        std::vector<int32_t> other_sound;
        for (std::size_t i = 0; i < f.with.streams.size(); ++i) {
            const uint32_t type = f.with.streams[i].format.stream_type;
            if (type >= 250 && type <= 252) other_sound.push_back(int32_t(i));
        }
        if (other_sound.empty()) continue;
        SCOPED_TRACE(f.name);
        std::vector<std::vector<dh::unit>> units;
        for (uint8_t convert : {0, 1}) {
            mxfdmux_settings s = settings_with(1);
            s.convert_units = convert;
            dh::host h(s);
            ASSERT_EQ(h.open((root() / f.name).string()), 0) << h.sent().all();
            ASSERT_TRUE(h.attach(other_sound, dh::options{}));
            const dh::run_result r = h.run(1000000);
            EXPECT_TRUE(r.ended && !r.failed) << h.sent().all();
            std::vector<dh::unit> all;
            for (const dh::stream_log& log : h.logs()) all.insert(all.end(), log.units.begin(), log.units.end());
            units.push_back(all);
        }
        ASSERT_EQ(units[0].size(), units[1].size());
        EXPECT_FALSE(units[0].empty());
        for (std::size_t k = 0; k < units[0].size(); ++k) {
            EXPECT_EQ(units[0][k].md5, units[1][k].md5) << "unit " << k;
            EXPECT_EQ(units[0][k].timestamp, units[1][k].timestamp) << "unit " << k;
        }
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace mxf::test
