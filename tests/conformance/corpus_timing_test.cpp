// Unit timing of the shared corpus against ffprobe's packets.
//
// Every corpus file that opens is pushed to the end with every stream
// attached. Each picture and sound stream, matched to ffprobe's video and
// audio streams by kind and order, must give each unit the timestamp and
// duration ffprobe gives its packet (NAME.packets.csv, pts and duration in
// the stream's time base of NAME.ffprobe.json), to the nearest 27 MHz tick.
// Where the two cut a stream into different units (clip-wrapped sound, for
// one), the stream's start and end times are compared instead.
//
// ffprobe is a peer, not the truth: a difference the MXF explains is a row
// of `known_differences` with its reason. Any other difference fails, and
// so does a row that no file needs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "demux_host.h"

namespace mxf::test {
namespace {

using namespace corpus;
namespace dh = demux_host;

enum class field {
    timestamps,  // each unit's timestamp against its packet's pts
    durations,   // each unit's duration against its packet's duration
    span,        // where the unit counts differ: the first timestamp and the end of the last unit
};
constexpr const char* field_names[] = {"timestamps", "durations", "start and end"};

enum class kind { picture, sound };
constexpr const char* kind_names[] = {"picture", "sound"};

// How far a known difference may go: a row explains only the differences
// its rule allows, so that another fault in the same file still fails.
enum class rule {
    any,
    // Ours is within half a tick per unit before it (plus one) of ffprobe's.
    rounding,
    // Ours is the time of ffprobe's packet pts / 2 (two codestreams per edit unit).
    pairs,
};

struct known_difference {
    const char* files;  // pattern over the manifest path, '*' for any run of characters
    kind stream;
    field what;
    rule allows;
    const char* reason;
};

constexpr char sound_rounding[] =
    "the library times sound units by adding up their durations, each rounded to the nearest 27 MHz tick: at "
    "30000/1001 and 60000/1001 units of 1601 or 801 samples at 48 kHz last 900562.5 or 450562.5 ticks, given "
    "as 900563 and 450563, so its timestamps run ahead of ffprobe's exact sample counts by half a tick per such "
    "unit (one tick every five units at 29.97 fps)";
constexpr char clip_sound_in_frames[] =
    "clip-wrapped sound: the library cuts the clip into units of the sample cadence of the file's frame rate, "
    "ffmpeg into packets of its own size; the start and end agree but for the rounding of the unit durations";
constexpr char clip_shorter_than_track[] =
    "the clip holds 35232 samples, fewer than the 18 edit units of 2002 samples that the track's Duration "
    "gives: the library's last unit (7188 bytes, 1198 samples) is timed as a whole edit unit, so the stream "
    "ends at 0.751 s as the track says; ffprobe ends at the last sample, 0.734 s";
constexpr char one_unit_clip[] =
    "clip-wrapped VC-3 whose only index table segment has IndexDuration 1 for a track of 750 units: the library "
    "delivers the element as one unit of one edit unit, ffmpeg cuts two packets";
constexpr char stereoscopic[] =
    "stereoscopic JPEG 2000 (SMPTE 429-10 frame wrapping): two codestreams, left and right eye, per edit unit "
    "of 1/24 s (1/60 s), one index entry per edit unit; the library gives both codestreams the edit unit's "
    "time, ffprobe times each codestream as a frame of its own (48 packets at 1/24 s for a clip of 1 s)";
constexpr char no_index_tables[] =
    "no index table segments: ffprobe gives B pictures their stored position as pts (and I and P pictures "
    "none), having no Temporal Offsets; the library orders the pictures by their temporal_reference, as the "
    "file's writer would have indexed them";

const known_difference known_differences[] = {
    {"gen/*2997*", kind::sound, field::timestamps, rule::rounding, sound_rounding},
    {"gen/*5994*", kind::sound, field::timestamps, rule::rounding, sound_rounding},
    {"gen/opatom_s16_1ch_audio_2997.mxf", kind::sound, field::span, rule::rounding, clip_sound_in_frames},
    {"real/photon/AUDIO_*.mxf", kind::sound, field::span, rule::rounding, clip_sound_in_frames},
    {"real/photon/MERIDIAN_Netflix_Photon_161006_ENG-51_00.mxf", kind::sound, field::span, rule::rounding,
     clip_sound_in_frames},
    {"real/photon/TearsOfSteel_4k_Test_Master_Audio_002.mxf", kind::sound, field::span, rule::any,
     clip_shorter_than_track},
    {"real/regxmllib/indirect.mxf", kind::picture, field::span, rule::any, one_unit_clip},
    {"real/libdcp/dcp_test2__video.mxf", kind::picture, field::timestamps, rule::pairs, stereoscopic},
    {"real/mxf-reader/*3D.mxf", kind::picture, field::timestamps, rule::pairs, stereoscopic},
    {"real/file-type/fixture.mxf", kind::picture, field::timestamps, rule::any, no_index_tables},
    {"real/mrx-tool/freeMXF-mxf1.mxf", kind::picture, field::timestamps, rule::any, no_index_tables},
};

using usage = std::set<const known_difference*>;

// What the comparison of one value found: ours, ffprobe's value in its
// time base, and the unit's place (for the rules).
struct difference {
    int64_t ours;
    int64_t theirs;
    fraction time_base;
    size_t unit;
};

constexpr long double ticks_per_second = 27000000.0L;

// A value in ffprobe's time base as 27 MHz ticks (not rounded).
long double ticks_of(int64_t value, fraction time_base) {
    return (long double)value * (long double)time_base.numerator * ticks_per_second /
           (long double)time_base.denominator;
}

// Ours, a whole number of ticks, is theirs to the nearest tick.
bool near(int64_t ours, long double theirs) { return std::fabs((long double)ours - theirs) < 1.0L; }

bool allowed(rule r, const difference& d) {
    switch (r) {
    case rule::any:
        return true;
    case rule::rounding:
        return std::fabs((long double)d.ours - ticks_of(d.theirs, d.time_base)) <= (long double)(d.unit + 1) / 2 + 1;
    case rule::pairs:
        return near(d.ours, ticks_of(d.theirs / 2, d.time_base));
    }
    return false;
}

// True when a row explains the difference; else it fails.
void report(const std::string& file, kind k, field what, const difference& d, const std::string& detail, usage& used) {
    for (const known_difference& row : known_differences) {
        if (row.stream == k && row.what == what && matches(row.files, file.c_str())) {
            used.insert(&row);
            EXPECT_TRUE(allowed(row.allows, d))
                << file << ": " << kind_names[size_t(k)] << " " << field_names[size_t(what)] << ": " << detail
                << " goes beyond the known difference: " << row.reason;
            return;
        }
    }
    ADD_FAILURE() << file << ": " << kind_names[size_t(k)] << " " << field_names[size_t(what)]
                  << " differ from ffprobe's: " << detail;
}

std::string seconds_of(long double ticks) { return std::to_string(double(ticks / ticks_per_second)) + " s"; }

struct stream_pair {
    kind k;
    size_t ordinal;
    int32_t ours;
    int32_t ffprobe;
    fraction time_base;
};

std::vector<stream_pair> pairs_of(const corpus_file& f) {
    std::vector<stream_pair> pairs;
    for (size_t n = 0; n < f.ours.pictures.size() && n < f.theirs.pictures.size(); ++n) {
        pairs.push_back(
            {kind::picture, n, f.ours.pictures[n].stream, f.theirs.pictures[n].stream, f.theirs.pictures[n].time_base});
    }
    for (size_t n = 0; n < f.ours.sounds.size() && n < f.theirs.sounds.size(); ++n) {
        pairs.push_back(
            {kind::sound, n, f.ours.sounds[n].stream, f.theirs.sounds[n].stream, f.theirs.sounds[n].time_base});
    }
    return pairs;
}

std::vector<const dh::unit*> complete_units(const dh::stream_log& l) {
    std::vector<const dh::unit*> units;
    for (const dh::unit& u : l.units) {
        if (u.complete) units.push_back(&u);
    }
    return units;
}

// One stream's units against ffprobe's packets of its peer. Every unit is
// compared, so that a row's rule holds for all of them.
void compare_stream(const std::string& file, const stream_pair& p, const std::vector<const dh::unit*>& ours,
                    const std::vector<packet>& theirs, usage& used) {
    const fraction tb = p.time_base;
    const std::string base = " (" + std::to_string(tb.numerator) + "/" + std::to_string(tb.denominator) + " s)";
    if (ours.size() != theirs.size()) {
        // Cut into other units: the stream's span must agree.
        if (ours.empty() || theirs.empty() || !theirs.front().pts || !theirs.back().pts || !theirs.back().duration)
            return;
        const int64_t their_end = *theirs.back().pts + *theirs.back().duration;
        const int64_t our_end = ours.back()->timestamp + ours.back()->duration;
        const std::string detail = std::to_string(ours.size()) + " units from " + seconds_of(ours.front()->timestamp) +
                                   " to " + seconds_of(our_end) + ", ffprobe " + std::to_string(theirs.size()) +
                                   " packets from " + seconds_of(ticks_of(*theirs.front().pts, tb)) + " to " +
                                   seconds_of(ticks_of(their_end, tb));
        if (!near(ours.front()->timestamp, ticks_of(*theirs.front().pts, tb))) {
            report(file, p.k, field::span, {ours.front()->timestamp, *theirs.front().pts, tb, 0}, detail, used);
        }
        if (!near(our_end, ticks_of(their_end, tb))) {
            report(file, p.k, field::span, {our_end, their_end, tb, ours.size()}, detail, used);
        }
        return;
    }
    for (size_t i = 0; i < ours.size(); ++i) {
        const dh::unit& u = *ours[i];
        const std::string where = "unit " + std::to_string(i) + " at " + std::to_string(u.key_offset) + ": ";
        if (theirs[i].pts && !near(u.timestamp, ticks_of(*theirs[i].pts, tb))) {
            report(
                file, p.k, field::timestamps, {u.timestamp, *theirs[i].pts, tb, i},
                where + std::to_string(u.timestamp) + " ticks, ffprobe's pts " + std::to_string(*theirs[i].pts) + base,
                used);
        }
        if (theirs[i].duration && !near(u.duration, ticks_of(*theirs[i].duration, tb))) {
            report(file, p.k, field::durations, {u.duration, *theirs[i].duration, tb, 0},
                   where + std::to_string(u.duration) + " ticks, ffprobe's duration " +
                       std::to_string(*theirs[i].duration) + base,
                   used);
        }
    }
}

class CorpusTiming : public ::testing::Test {
protected:
    void SetUp() override {
        if (!present()) GTEST_SKIP() << "no corpus at " << root();
    }
};

TEST_F(CorpusTiming, EveryUnitIsTimedAsFfprobeTimesItsPacket) {
    usage used;
    int streams = 0;
    for (const corpus_file& f : files()) {
        if (f.ours.open_result != 0 || !f.theirs.opened) continue;
        SCOPED_TRACE(f.name);
        const std::map<int32_t, std::vector<packet>> packets = read_packets(base_of(root() / f.name) + ".packets.csv");
        if (packets.empty()) continue;
        dh::host h;
        ASSERT_EQ(h.open((root() / f.name).string()), 0) << h.sent().all();
        dh::options o;
        o.digests = false;
        if (!h.attach({}, o)) continue;
        h.run(1u << 22);
        for (const stream_pair& p : pairs_of(f)) {
            SCOPED_TRACE(std::string(kind_names[size_t(p.k)]) + " stream " + std::to_string(p.ordinal) + " (ours " +
                         std::to_string(p.ours) + ", ffprobe " + std::to_string(p.ffprobe) + ")");
            const dh::stream_log* log = h.log_of(p.ours);
            const auto found = packets.find(p.ffprobe);
            if (!log || found == packets.end() || p.time_base.numerator <= 0) continue;
            compare_stream(f.name, p, complete_units(*log), found->second, used);
            ++streams;
        }
    }
    EXPECT_GT(streams, 0);
    RecordProperty("streams_compared", streams);
    for (const known_difference& row : known_differences) {
        EXPECT_TRUE(used.count(&row)) << "no file needs the row for " << row.files << " ("
                                      << kind_names[size_t(row.stream)] << " " << field_names[size_t(row.what)] << ")";
    }
}

}  // namespace
}  // namespace mxf::test
