// Demultiplexing the shared corpus through the public interface, compared
// with the packets ffmpeg copies out of the same files.
//
// For every file of the manifest that opens, every stream is attached to one
// parser and pushed to the end through the host of tests/support (bufstreams
// that record every piece). Each picture and sound stream, matched to
// ffprobe's video and audio streams by kind and order as the stream
// comparison matches them, must deliver as many units as NAME.framemd5 has
// packets for it, with the same sizes and MD5s, each unit's key or value
// offset at ffprobe's `pos` (NAME.packets.csv). Pull mode and a 1000-byte
// chunk limit must deliver the bytes the push delivered. Seeks by unit
// number on each picture stream must start at the key frame the index names
// and deliver ffmpeg's bytes for that unit, with the stored decoder
// configuration before them when the library inserts it. D-10 AES3 sound
// (stream type 213) converted with `convert_units` must equal ffmpeg's
// linear PCM.
//
// ffmpeg is a peer, not the truth: differences that the MXF or the
// library's documented behaviour explains are rows of `known_differences`.
// Any other difference fails, and so does a row that no file needs any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/md5.h"
#include "conformance/corpus_support.h"
#include "demux_host.h"

namespace mxf::test {
namespace {

using namespace corpus;
namespace dh = demux_host;

// ---- Tables ----------------------------------------------------------------------------------------------------

enum class field {
    delivery,         // the push runs to the end without a fault of the delivery protocol
    units,            // complete units against ffmpeg's packets of the stream
    sizes,            // unit sizes against packet sizes, when the counts agree
    bytes,            // unit MD5s against packet MD5s, when the sizes agree
    positions,        // key or value offset of each unit against ffprobe's pos
    pull,             // pull mode against the push, stream by stream
    small_chunks,     // a 1000-byte chunk limit against the push
    seek_key_unit,    // the key unit a seek reports against the one the index names
    seek_unit,        // the first unit after a seek against ffmpeg's packet of that unit
    converted_sound,  // type-213 units with convert_units against ffmpeg's linear PCM
};

constexpr const char* field_names[] = {"delivery", "units",        "sizes",         "bytes",     "positions",
                                       "pull",     "small chunks", "seek key unit", "seek unit", "converted sound"};
static_assert(std::size(field_names) == size_t(field::converted_sound) + 1, "a name for every field");

const char* name_of(field f) { return field_names[size_t(f)]; }

enum class relation {
    differs,  // any other value
    fewer,    // ours is the smaller count
    more,     // ours is the larger count
};

struct known_difference {
    const char* files;  // pattern over the manifest path, '*' for any run of characters
    field what;
    relation how;
    const char* reason;
};

constexpr char clip_sound_in_frames[] =
    "clip-wrapped wave PCM (essence container 0d 01 03 01 02 06 02 00, one element) on a track of EditRate "
    "48000/1: the library's units follow the sample cadence of the frame rate of the file's video-rate tracks "
    "(2002 samples at 24000/1001, 801 801 800 801 801 at 60000/1001), ffmpeg cuts the clip into packets of "
    "1920 samples";
constexpr known_difference known_differences[] = {
    {"real/regxmllib/indirect.mxf", field::units, relation::fewer,
     "clip-wrapped VC-3 whose only index table segment has IndexDuration 1 for a track of 750 units: the open "
     "scans the essence, which gives the clip-wrapped element one unit; ffmpeg cuts two packets by the segment"},
    {"real/regmxflib/AUDIO_*.mxf", field::units, relation::fewer, clip_sound_in_frames},
    {"real/photon/TearsOfSteel_4k_Test_Master_Audio_002.mxf", field::units, relation::fewer, clip_sound_in_frames},
    {"real/photon/AUDIO_*.mxf", field::units, relation::differs, clip_sound_in_frames},
    {"real/photon/MERIDIAN_Netflix_Photon_161006_ENG-51_00.mxf", field::units, relation::more, clip_sound_in_frames},
    {"gen/opatom_s16_1ch_audio_2997.mxf", field::units, relation::more,
     "ffmpeg's OP-Atom writer puts every sample in one element whose index table segment counts samples "
     "(IndexEditRate 48000/1): the library's units follow the sample cadence of the file's timecode rate "
     "(1602 1601 1602 1601 1602 samples at 30000/1001, 60 units), ffmpeg cuts packets of 1920 samples (51)"},
};

struct rows {
    const known_difference* first;
    size_t count;
    const known_difference* begin() const { return first; }
    const known_difference* end() const { return first + count; }
};
constexpr rows tables[] = {{known_differences, std::size(known_differences)}};

using usage = std::map<const known_difference*, int>;

const known_difference* row_for(const std::string& file, field what) {
    for (const rows& table : tables) {
        for (const known_difference& row : table) {
            if (row.what == what && matches(row.files, file.c_str())) return &row;
        }
    }
    return nullptr;
}

bool explains(const known_difference& row, int64_t ours, int64_t theirs) {
    switch (row.how) {
    case relation::differs:
        return true;
    case relation::fewer:
        return ours < theirs;
    case relation::more:
        return ours > theirs;
    }
    return false;
}

// A difference: explained by a row, or a failure. `ours` and `theirs` are
// the counts for the count relations.
void report(const std::string& file, field what, const std::string& detail, usage& used, int64_t ours = 0,
            int64_t theirs = 0) {
    const known_difference* row = row_for(file, what);
    if (!row) {
        ADD_FAILURE() << name_of(what) << ": " << detail;
        return;
    }
    EXPECT_TRUE(explains(*row, ours, theirs))
        << name_of(what) << ": " << detail << " does not fit the known difference: " << row->reason;
    used[row]++;
}

void expect_rows_used(const usage& used, std::initializer_list<field> fields) {
    for (const rows& table : tables) {
        for (const known_difference& row : table) {
            bool ours = false;
            for (field f : fields) ours = ours || row.what == f;
            if (ours && used.count(&row) == 0) {
                ADD_FAILURE() << "the known difference (" << row.files << ", " << name_of(row.what)
                              << ") is no longer seen";
            }
        }
    }
}

// ---- What ffmpeg and ffprobe read ------------------------------------------------------------------------------

struct ffmpeg_packet {
    int64_t size = 0;
    std::string md5;
};

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    const auto last = s.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// NAME.framemd5: "stream, dts, pts, duration, size, hash" (side data may
// follow); one list per output stream.
std::map<int32_t, std::vector<ffmpeg_packet>> read_framemd5(const fs::path& file) {
    std::map<int32_t, std::vector<ffmpeg_packet>> streams;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(trimmed(cell));
        if (cells.size() < 6) continue;
        streams[int32_t(std::strtol(cells[0].c_str(), nullptr, 10))].push_back(
            {std::strtoll(cells[4].c_str(), nullptr, 10), cells[5]});
    }
    return streams;
}

// ffmpeg numbers its output streams in ffprobe's order with data streams
// left out: the rank of the stream's ffprobe index among those of the video
// and audio streams.
int32_t output_stream_of(const peer_view& theirs, int32_t ffprobe_index) {
    std::vector<int32_t> indexes;
    for (const picture& p : theirs.pictures) indexes.push_back(p.stream);
    for (const sound& s : theirs.sounds) indexes.push_back(s.stream);
    std::sort(indexes.begin(), indexes.end());
    return int32_t(std::lower_bound(indexes.begin(), indexes.end(), ffprobe_index) - indexes.begin());
}

// One of our streams and its peer on ffmpeg's side.
struct stream_pair {
    const char* kind;  // "picture" or "sound", in messages
    size_t ordinal;    // among the streams of its kind
    int32_t ours;      // our stream number
    int32_t ffprobe;   // ffprobe's stream index
    const std::vector<index_unit>* index;
};

std::vector<stream_pair> pairs_of(const corpus_file& f) {
    std::vector<stream_pair> pairs;
    for (size_t k = 0; k < f.ours.pictures.size() && k < f.theirs.pictures.size(); ++k) {
        pairs.push_back(
            {"picture", k, f.ours.pictures[k].stream, f.theirs.pictures[k].stream, &f.ours.pictures[k].index});
    }
    for (size_t k = 0; k < f.ours.sounds.size() && k < f.theirs.sounds.size(); ++k) {
        pairs.push_back({"sound", k, f.ours.sounds[k].stream, f.theirs.sounds[k].stream, &f.ours.sounds[k].index});
    }
    return pairs;
}

std::string trace_of(const stream_pair& p) {
    return std::string(p.kind) + " stream " + std::to_string(p.ordinal) + " (ours " + std::to_string(p.ours) +
           ", ffprobe " + std::to_string(p.ffprobe) + ")";
}

// ---- Demultiplexing --------------------------------------------------------------------------------------------

constexpr uint32_t aes3_stream_type = 213;
constexpr uint32_t seek_flags =
    MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_TIME | MXFDMUX_SEEK_RETURN_KEY_OFFSET | MXFDMUX_SEEK_RETURN_KEY_UNIT;

// A bound on the calls of a run: every push at least reads a key, and the
// smallest KLV triplet is 17 bytes.
uint64_t call_bound(const fs::path& file) {
    std::error_code error;
    const uintmax_t size = fs::file_size(file, error);
    return (error ? 0 : uint64_t(size) / 4) + 100000;
}

struct demuxed {
    int32_t open_result = -1;
    dh::run_result run;
    std::vector<dh::stream_log> logs;
    std::string messages;

    const dh::stream_log* log_of(int32_t number) const {
        for (const dh::stream_log& l : logs) {
            if (l.number == number) return &l;
        }
        return nullptr;
    }
};

demuxed demultiplex(const std::string& name, const dh::options& o, const mxfdmux_settings& settings = {}) {
    demuxed d;
    const fs::path file = root() / name;
    dh::host h(settings);
    d.open_result = h.open(file.string());
    if (d.open_result != 0 || !h.attach({}, o)) {
        d.messages = h.sent().all();
        return d;
    }
    d.run = h.run(call_bound(file));
    d.logs = h.logs();
    d.messages = h.sent().all();
    return d;
}

// The push of every stream with the default chunk limit, made once per file.
const demuxed& pushed(const corpus_file& f) {
    static std::map<std::string, std::unique_ptr<demuxed>> cache;
    std::unique_ptr<demuxed>& slot = cache[f.name];
    if (!slot) slot = std::make_unique<demuxed>(demultiplex(f.name, dh::options{}));
    return *slot;
}

std::string outcome_of(const dh::run_result& r) {
    return "last result " + std::to_string(r.last) + " after " + std::to_string(r.calls) + " calls" +
           (r.bound_reached ? " (call bound reached)" : "") + (r.failed ? " (failed)" : "");
}

// A run that went to the end, with no fault of the delivery protocol in any
// stream; else the difference is reported under `what`.
bool check_run(const std::string& file, const demuxed& d, field what, usage& used) {
    if (d.open_result != 0) {
        report(file, what, "open gave " + std::to_string(d.open_result) + "\n" + d.messages, used);
        return false;
    }
    bool sound = true;
    if (!d.run.ended || d.run.failed) {
        report(file, what, outcome_of(d.run) + "\n" + d.messages, used);
        sound = false;
    }
    for (const dh::stream_log& l : d.logs) {
        if (!l.attached) {
            report(file, what, "stream " + std::to_string(l.number) + " did not attach\n" + d.messages, used);
            sound = false;
        }
        if (l.fault_count != 0) {
            report(file, what,
                   "stream " + std::to_string(l.number) + ": " + std::to_string(l.fault_count) +
                       " faults of the delivery protocol, the first: " + l.faults.front(),
                   used);
            sound = false;
        }
        if (l.oversized_puts != 0) {
            report(file, what,
                   "stream " + std::to_string(l.number) + ": " + std::to_string(l.oversized_puts) +
                       " put_bytes calls over the chunk limit",
                   used);
            sound = false;
        }
        if (!l.units.empty() && !l.units.back().complete) {
            report(file, what, "stream " + std::to_string(l.number) + ": the last unit is not complete", used);
            sound = false;
        }
    }
    return sound;
}

std::vector<const dh::unit*> complete_units(const dh::stream_log& l) {
    std::vector<const dh::unit*> units;
    for (const dh::unit& u : l.units) {
        if (u.complete) units.push_back(&u);
    }
    return units;
}

// Our units of one stream against ffmpeg's packets: the count, then (unless
// `bytes_too` is false) sizes and MD5s, each reported at its first
// difference.
void compare_units(const std::string& file, const std::vector<const dh::unit*>& ours,
                   const std::vector<ffmpeg_packet>& theirs, bool bytes_too, field units, field sizes, field bytes,
                   usage& used) {
    if (ours.size() != theirs.size()) {
        report(file, units, "ours " + std::to_string(ours.size()) + ", ffmpeg " + std::to_string(theirs.size()), used,
               int64_t(ours.size()), int64_t(theirs.size()));
        return;
    }
    if (!bytes_too) return;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (int64_t(ours[i]->size) != theirs[i].size) {
            report(file, sizes,
                   "unit " + std::to_string(i) + " at " + std::to_string(ours[i]->key_offset) + ": ours " +
                       std::to_string(ours[i]->size) + " bytes, ffmpeg " + std::to_string(theirs[i].size),
                   used);
            return;
        }
    }
    for (size_t i = 0; i < ours.size(); ++i) {
        if (ours[i]->md5 != theirs[i].md5) {
            report(file, bytes,
                   "unit " + std::to_string(i) + " at " + std::to_string(ours[i]->key_offset) + " (" +
                       std::to_string(ours[i]->size) + " bytes): ours " + ours[i]->md5 + ", ffmpeg " + theirs[i].md5,
                   used);
            return;
        }
    }
}

// Our units against those of another run of the library, stream by stream.
void compare_runs(const std::string& file, const demuxed& reference, const demuxed& other, field what, usage& used) {
    for (const dh::stream_log& theirs : reference.logs) {
        SCOPED_TRACE("stream " + std::to_string(theirs.number));
        const dh::stream_log* ours = other.log_of(theirs.number);
        if (!ours) {
            report(file, what, "stream " + std::to_string(theirs.number) + " missing", used);
            continue;
        }
        if (ours->units.size() != theirs.units.size()) {
            report(file, what,
                   "stream " + std::to_string(theirs.number) + ": " + std::to_string(ours->units.size()) +
                       " units, the push " + std::to_string(theirs.units.size()),
                   used);
            continue;
        }
        for (size_t i = 0; i < ours->units.size(); ++i) {
            const dh::unit& a = ours->units[i];
            const dh::unit& b = theirs.units[i];
            if (a.size != b.size || a.md5 != b.md5 || a.key_offset != b.key_offset || a.timestamp != b.timestamp) {
                report(file, what,
                       "stream " + std::to_string(theirs.number) + " unit " + std::to_string(i) + ": " +
                           std::to_string(a.size) + " bytes " + a.md5 + " at " + std::to_string(a.key_offset) +
                           " time " + std::to_string(a.timestamp) + ", the push " + std::to_string(b.size) + " bytes " +
                           b.md5 + " at " + std::to_string(b.key_offset) + " time " + std::to_string(b.timestamp),
                       used);
                break;
            }
        }
    }
}

class CorpusDemux : public ::testing::Test {
protected:
    void SetUp() override {
        if (!present()) GTEST_SKIP() << "no corpus at " << root();
    }
};

// The files ffmpeg copied packets out of.
bool ffmpeg_copied(const corpus_file& f) {
    std::error_code error;
    const fs::path framemd5 = base_of(root() / f.name) + ".framemd5";
    return f.theirs.opened && fs::file_size(framemd5, error) > 0 && !error;
}

// ---- Push against ffmpeg ---------------------------------------------------------------------------------------

TEST_F(CorpusDemux, PushDeliversFfmpegsPackets) {
    usage used;
    int compared = 0;
    for (const corpus_file& f : files()) {
        if (f.ours.open_result != 0) continue;
        SCOPED_TRACE(f.name);
        const demuxed& d = pushed(f);
        if (!check_run(f.name, d, field::delivery, used) || !ffmpeg_copied(f)) continue;
        const std::string base = base_of(root() / f.name);
        const auto packets = read_framemd5(base + ".framemd5");
        const auto positions = read_packets(base + ".packets.csv");
        for (const stream_pair& p : pairs_of(f)) {
            SCOPED_TRACE(trace_of(p));
            const dh::stream_log* log = d.log_of(p.ours);
            if (!log) continue;
            const auto found = packets.find(output_stream_of(f.theirs, p.ffprobe));
            const std::vector<ffmpeg_packet> none;
            const std::vector<ffmpeg_packet>& theirs = found == packets.end() ? none : found->second;
            const std::vector<const dh::unit*> ours = complete_units(*log);
            // ffmpeg turns D-10 AES3 sound into linear PCM: those bytes are
            // compared with the converted units (ConvertedAes3SoundIsFfmpegsPcm).
            const bool raw_bytes = log->stream_type != aes3_stream_type;
            compare_units(f.name, ours, theirs, raw_bytes, field::units, field::sizes, field::bytes, used);
            ++compared;

            const auto pos = positions.find(p.ffprobe);
            if (pos == positions.end() || pos->second.size() != ours.size()) continue;
            for (size_t i = 0; i < ours.size(); ++i) {
                const int64_t at = pos->second[i].pos;
                if (at == int64_t(ours[i]->key_offset) || at == int64_t(ours[i]->value_offset)) continue;
                report(f.name, field::positions,
                       "unit " + std::to_string(i) + ": key at " + std::to_string(ours[i]->key_offset) + ", value at " +
                           std::to_string(ours[i]->value_offset) + ", ffprobe's pos " + std::to_string(at),
                       used);
                break;
            }
        }
    }
    EXPECT_GT(compared, 0);
    RecordProperty("streams_compared", compared);
    expect_rows_used(used, {field::delivery, field::units, field::sizes, field::bytes, field::positions});
}

// ---- Pull mode and small chunks against the push ---------------------------------------------------------------

TEST_F(CorpusDemux, PullModeAndSmallChunksDeliverThePushedBytes) {
    usage used;
    int compared = 0;
    for (const corpus_file& f : files()) {
        if (f.ours.open_result != 0) continue;
        SCOPED_TRACE(f.name);
        const demuxed& reference = pushed(f);
        if (!reference.run.ended) continue;  // reported by PushDeliversFfmpegsPackets

        dh::options pull;
        pull.mode = dh::delivery::pull;
        const demuxed pulled = demultiplex(f.name, pull);
        if (check_run(f.name, pulled, field::pull, used)) compare_runs(f.name, reference, pulled, field::pull, used);

        dh::options small;
        small.chunk_limit = 1000;
        const demuxed chunked = demultiplex(f.name, small);
        if (check_run(f.name, chunked, field::small_chunks, used)) {
            compare_runs(f.name, reference, chunked, field::small_chunks, used);
        }
        ++compared;
    }
    EXPECT_GT(compared, 0);
    RecordProperty("files_compared", compared);
    expect_rows_used(used, {field::pull, field::small_chunks});
}

// ---- Seeking by unit number ------------------------------------------------------------------------------------

// The unit where decoding starts for a seek to unit x with neither key-frame
// flag: the stored unit of presentation unit x (for a reordered index), plus
// its Key-Frame Offset, or the previous key frame when that lies outside the
// index or the offset points forward (GStreamer's writer stores the distance
// back to the key frame as a positive number).
int64_t key_unit_for(const std::vector<index_unit>& index, bool reordered, int64_t x) {
    const int64_t last = int64_t(index.size()) - 1;
    auto clamp = [last](int64_t n) { return std::max<int64_t>(0, std::min(n, last)); };
    int64_t target = clamp(x);
    if (reordered) target = clamp(target + index[size_t(target)].temporal_offset);
    const int64_t key = target + index[size_t(target)].key_frame_offset;
    if (index[size_t(target)].key_frame_offset <= 0 && key >= 0 && key <= last) return key;
    for (int64_t n = target; n >= 0; --n) {
        if (index[size_t(n)].key_frame_offset == 0) return n;
    }
    return -1;
}

std::string md5_of(const std::string& bytes, size_t from) {
    vx_md5::md5 digest;
    digest.update(bytes.data() + from, bytes.size() - from);
    return digest.hex_digest();
}

TEST_F(CorpusDemux, SeeksByUnitStartAtTheIndexedKeyFrame) {
    usage used;
    int seeks = 0;
    for (const corpus_file& f : files()) {
        if (f.ours.open_result != 0 || !ffmpeg_copied(f)) continue;
        SCOPED_TRACE(f.name);
        const auto packets = read_framemd5(base_of(root() / f.name) + ".framemd5");
        for (size_t k = 0; k < f.ours.pictures.size() && k < f.theirs.pictures.size(); ++k) {
            const picture& ours = f.ours.pictures[k];
            const auto found = packets.find(output_stream_of(f.theirs, f.theirs.pictures[k].stream));
            // Unit n is ffmpeg's packet n only where the two agree on the units.
            if (ours.index.empty() || found == packets.end() || found->second.size() != ours.index.size()) continue;
            const std::vector<ffmpeg_packet>& theirs = found->second;
            SCOPED_TRACE("picture stream " + std::to_string(k) + " (ours " + std::to_string(ours.stream) + ")");

            dh::host h;
            ASSERT_EQ(h.open((root() / f.name).string()), 0);
            mxfdmux_stream_format_tt format{};
            ASSERT_EQ(mxfDemuxGetStreamFormat(h.demux(), &format, ours.stream), 0);
            const std::string config(reinterpret_cast<const char*>(format.decoder_config),
                                     format.decoder_config ? format.decoder_config_length : 0);
            dh::options o;
            o.keep_bytes = true;
            if (!h.attach({ours.stream}, o)) {
                report(f.name, field::seek_unit, "the stream does not attach\n" + h.sent().all(), used);
                continue;
            }
            const int64_t n = int64_t(ours.index.size());
            std::set<int64_t> targets = {0, 1, n / 3, n / 2 + 1, n - 1};
            for (int64_t x : targets) {
                if (x >= n) continue;
                SCOPED_TRACE("seek to unit " + std::to_string(x));
                ++seeks;
                const int64_t key = key_unit_for(ours.index, ours.reordered, x);
                mxfdmux_seek_info seek{};
                seek.start_pos = x;
                seek.seek_flags = seek_flags;
                const int32_t result = h.set_positions(seek);
                if (result != 0 || seek.key_unit != key || key < 0 ||
                    seek.key_offset != int64_t(ours.index[size_t(key)].offset)) {
                    report(f.name, field::seek_key_unit,
                           "result " + std::to_string(result) + ", key unit " + std::to_string(seek.key_unit) + " at " +
                               std::to_string(seek.key_offset) + "; the index names unit " + std::to_string(key) +
                               (key >= 0 ? " at " + std::to_string(ours.index[size_t(key)].offset) : "") + "\n" +
                               h.sent().all(),
                           used);
                    continue;
                }
                const index_unit& named = ours.index[size_t(key)];
                if (named.key_frame_offset != 0 || named.frame_kind != 1) {
                    report(f.name, field::seek_key_unit,
                           "decoding starts at unit " + std::to_string(key) + ", whose Key-Frame Offset is " +
                               std::to_string(named.key_frame_offset) + " and frame kind " +
                               std::to_string(named.frame_kind),
                           used);
                }
                const dh::run_result r = h.run(1000000, {ours.stream, 1});
                const dh::stream_log* log = h.log_of(ours.stream);
                if (!log || log->units.empty() || !log->units.front().complete || log->fault_count != 0) {
                    report(f.name, field::seek_unit, "no complete unit after the seek: " + outcome_of(r), used);
                    continue;
                }
                const dh::unit& u = log->units.front();
                const ffmpeg_packet& p = theirs[size_t(key)];
                const bool as_is = u.md5 == p.md5;
                const bool configured = !config.empty() && u.bytes.size() == config.size() + size_t(p.size) &&
                                        u.bytes.compare(0, config.size(), config) == 0 &&
                                        md5_of(u.bytes, config.size()) == p.md5;
                // The index gives the key of a frame-wrapped unit, the first byte
                // of a unit inside a clip.
                const uint64_t indexed = ours.index[size_t(key)].offset;
                const bool offset_ok = u.key_offset == indexed || u.value_offset == indexed;
                if (!(as_is || configured) || !offset_ok || u.timestamp != seek.key_time) {
                    report(f.name, field::seek_unit,
                           "delivered " + std::to_string(u.size) + " bytes " + u.md5 + " at " +
                               std::to_string(u.key_offset) + " time " + std::to_string(u.timestamp) +
                               "; ffmpeg's unit " + std::to_string(key) + ": " + std::to_string(p.size) + " bytes " +
                               p.md5 + ", configuration " + std::to_string(config.size()) + " bytes, key time " +
                               std::to_string(seek.key_time),
                           used);
                }
            }
        }
    }
    EXPECT_GT(seeks, 0);
    RecordProperty("seeks", seeks);
    expect_rows_used(used, {field::seek_key_unit, field::seek_unit});
}

// ---- D-10 AES3 sound as linear PCM -----------------------------------------------------------------------------

TEST_F(CorpusDemux, ConvertedAes3SoundIsFfmpegsPcm) {
    usage used;
    int compared = 0;
    mxfdmux_settings convert{};
    convert.convert_units = 1;
    for (const corpus_file& f : files()) {
        if (f.ours.open_result != 0 || !ffmpeg_copied(f)) continue;
        const demuxed& plain = pushed(f);
        bool any = false;
        for (const dh::stream_log& l : plain.logs) any = any || l.stream_type == aes3_stream_type;
        if (!any) continue;
        SCOPED_TRACE(f.name);
        const demuxed converted = demultiplex(f.name, dh::options{}, convert);
        if (!check_run(f.name, converted, field::converted_sound, used)) continue;
        const auto packets = read_framemd5(base_of(root() / f.name) + ".framemd5");
        for (const stream_pair& p : pairs_of(f)) {
            const dh::stream_log* log = converted.log_of(p.ours);
            if (!log || log->stream_type != aes3_stream_type) continue;
            SCOPED_TRACE(trace_of(p));
            const auto found = packets.find(output_stream_of(f.theirs, p.ffprobe));
            const std::vector<ffmpeg_packet> none;
            compare_units(f.name, complete_units(*log), found == packets.end() ? none : found->second, true,
                          field::converted_sound, field::converted_sound, field::converted_sound, used);
            // A converted unit comes whole, in one piece.
            for (const dh::unit& u : log->units) {
                if (u.pieces != 1 || (u.flags & 0x1005) != 0x1005) {
                    report(f.name, field::converted_sound,
                           "a converted unit in " + std::to_string(u.pieces) + " pieces with flags " +
                               std::to_string(u.flags),
                           used);
                    break;
                }
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
    RecordProperty("streams_compared", compared);
    expect_rows_used(used, {field::converted_sound});
}

}  // namespace
}  // namespace mxf::test
