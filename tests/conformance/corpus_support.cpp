#include "conformance/corpus_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "core/instance.h"
#include "index/index_build.h"
#include "library_fixture.h"
#include "streams/stream_record.h"
#include "vx_demux_mxf.h"

namespace mxf::test::corpus {

using json = nlohmann::json;

fs::path root() { return fs::path(VX_CORPUS_DIR); }

// The error_code overload makes a missing directory a plain false instead of an exception, so a
// test can skip itself when there is no corpus.
bool present() {
    std::error_code error;
    return fs::is_regular_file(root() / "MANIFEST.tsv", error);
}

// A '*' either matches nothing (the pattern moves on) or takes one character and stays, so the
// recursion tries each split. It crosses '/' as well. "gen/opatom_*.mxf" matches
// "gen/opatom_a.mxf": the star takes "a", then ".mxf" must match to the end of the text, since an
// exhausted pattern accepts only exhausted text.
bool matches(const char* pattern, const char* text) {
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '*') return matches(pattern + 1, text) || (*text != '\0' && matches(pattern, text + 1));
    return *pattern == *text && matches(pattern + 1, text + 1);
}

std::vector<std::string> manifest_files() {
    std::vector<std::string> names;
    std::ifstream manifest(root() / "MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line);  // column names
    while (std::getline(manifest, line)) {
        // The name is the first tab-separated column; a line without a tab is taken whole, because
        // find then returns npos.
        const std::string name = line.substr(0, line.find('\t'));
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mxf") == 0) names.push_back(name);
    }
    return names;
}

// Removes only the last extension, so "real/3D.mxf" becomes "real/3D". Callers append the suffixes
// of the files kept beside it, such as ".ffprobe.json" and ".packets.csv".
std::string base_of(const fs::path& mxf) {
    fs::path base = mxf;
    base.replace_extension();
    return base.string();
}

// ---- Values ----------------------------------------------------------------------------------------------------

bool same_value(fraction a, fraction b) { return a.numerator * b.denominator == b.numerator * a.denominator; }

std::string text_of(fraction f) { return std::to_string(f.numerator) + "/" + std::to_string(f.denominator); }

// The drop-frame flag is part of equality: 01:00:00:00 and 01:00:00;00 are different timecodes
// even though the digits agree.
bool operator==(const timecode& a, const timecode& b) {
    return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds && a.frames == b.frames &&
           a.drop_frame == b.drop_frame;
}
bool operator!=(const timecode& a, const timecode& b) { return !(a == b); }

std::string text_of(const std::optional<timecode>& t) {
    if (!t) return "none";
    char text[32];
    // The widths are minimums, so a frame number of three digits is printed in full.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", t->hours, t->minutes, t->seconds,
                  t->drop_frame ? ';' : ':', t->frames);
    return text;
}

// ---- What ffprobe saw ------------------------------------------------------------------------------------------

namespace {

// Gives 0/1 for an absent, unreadable or zero-denominator value such as "0/0". The denominator is
// therefore never zero, and callers recognise an unknown rate by its numerator.
fraction fraction_of(const json& stream, const char* key) {
    fraction f{0, 1};
    if (!stream.contains(key) || !stream[key].is_string()) return f;
    long long n = 0, d = 0;
    if (std::sscanf(stream[key].get<std::string>().c_str(), "%lld/%lld", &n, &d) == 2 && d != 0) f = {n, d};
    return f;
}

// ffprobe writes some numbers as JSON numbers (width) and others as strings (sample_rate), so both
// forms are accepted. -1 means absent or of another type.
int64_t number_of(const json& stream, const char* key) {
    if (!stream.contains(key)) return -1;
    const json& v = stream[key];
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) return std::strtoll(v.get<std::string>().c_str(), nullptr, 10);
    return -1;
}

// duration_ts is in the stream's time base; converted to units of `rate`
// (edit units or samples), or -1 when it is absent or not a whole number.
int64_t duration_in(const json& stream, fraction rate) {
    const int64_t ticks = number_of(stream, "duration_ts");
    const fraction base = fraction_of(stream, "time_base");
    // A time base or rate that fraction_of could not read has numerator 0 and ends here, which
    // also keeps the division below away from meaningless values.
    if (ticks < 0 || base.numerator <= 0 || rate.numerator <= 0) return -1;
    // Multiplying before dividing keeps the result exact. 96096 ticks of 1/48000 at 24000/1001
    // give 2306304000 / 48048000 = 48 units; 96000 ticks leave a remainder and give -1.
    const int64_t numerator = ticks * base.numerator * rate.numerator;
    const int64_t denominator = base.denominator * rate.denominator;
    return numerator % denominator == 0 ? numerator / denominator : -1;
}

// "HH:MM:SS:FF", ';' before the frames for drop frame; ffprobe writes three
// frame digits at rates above 99.
std::optional<timecode> timecode_tag(const json& object) {
    if (!object.contains("tags") || !object["tags"].contains("timecode") || !object["tags"]["timecode"].is_string()) {
        return std::nullopt;
    }
    timecode t;
    char separator = 0;
    const std::string text = object["tags"]["timecode"].get<std::string>();
    // %c takes whatever single character stands before the frames, so one format reads both the
    // drop and non-drop forms. Fewer than five conversions means the text is no timecode.
    if (std::sscanf(text.c_str(), "%u:%u:%u%c%u", &t.hours, &t.minutes, &t.seconds, &separator, &t.frames) != 5) {
        return std::nullopt;
    }
    t.drop_frame = separator == ';' || separator == ',';
    return t;
}

}  // namespace

peer_view read_ffprobe(const fs::path& json_file) {
    peer_view view;
    std::ifstream in(json_file);
    std::stringstream text;
    text << in.rdbuf();
    const json j = json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || (!j.contains("format") && !j.contains("streams"))) return view;
    view.opened = true;
    if (j.contains("format")) view.start = timecode_tag(j["format"]);
    if (!j.contains("streams")) return view;
    for (const json& s : j["streams"]) {
        if (!view.start) view.start = timecode_tag(s);
        const std::string type = s.value("codec_type", "");
        if (type == "video") {
            picture p;
            p.stream = int32_t(number_of(s, "index"));
            p.width = number_of(s, "width");
            p.height = number_of(s, "height");
            p.rate = fraction_of(s, "r_frame_rate");
            p.duration = duration_in(s, p.rate);
            p.time_base = fraction_of(s, "time_base");
            view.pictures.push_back(p);
        } else if (type == "audio") {
            sound a;
            a.stream = int32_t(number_of(s, "index"));
            a.sample_rate = number_of(s, "sample_rate");
            a.channels = number_of(s, "channels");
            a.bits_per_sample = number_of(s, "bits_per_sample");
            a.duration = duration_in(s, {a.sample_rate, 1});
            a.time_base = fraction_of(s, "time_base");
            view.sounds.push_back(a);
        }
    }
    return view;
}

// ---- What the library reports ----------------------------------------------------------------------------------

namespace {

// The rate of each frame rate code of the format record.
constexpr fraction frame_rates[] = {{0, 1},  {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                                    {30, 1}, {50, 1},       {60000, 1001}, {60, 1}, {48, 1}};

// A compact index entry: Temporal Offset, Key-Frame Offset, Flags, then the
// file offset as a big-endian uint64.
constexpr uint32_t compact_temporal_offset = 0;
constexpr uint32_t compact_key_frame_offset = 1;
constexpr uint32_t compact_offset = 3;

uint64_t big_endian_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// The compact index of the stream format with the frame kinds of the
// internal entries; false when the two do not describe the same units. (The
// compact copy is made before completion clears the Temporal and Key-Frame
// Offsets of streams other than pictures, so only offsets are compared.)
bool read_index(const mxfdmux_instance& inst, uint32_t number, const mxfdmux_stream_format_tt& format,
                std::vector<index_unit>& units) {
    const uint32_t count = format.index_entry_count;
    const uint32_t size = format.index_entry_size;
    const uint8_t* compact = format.index_entries;
    // An entry must hold at least 3 + 8 = 11 bytes for the offset to be read. A null pointer is
    // acceptable only for an empty index.
    if (count != 0 && (compact == nullptr || size < compact_offset + 8)) return false;
    if (number >= inst.streams.size() || inst.streams[number] == nullptr) return false;
    const stream_record& record = *inst.streams[number];
    const std::vector<index_entry>& entries = record.index.entries;
    // The loop below walks both arrays with one counter, so unequal counts must end here.
    if (entries.size() != count) return false;
    // The compact copy of these streams points into the element.
    const bool within_element = record.xdcam_proxy || record.wave_0b_audio;
    units.resize(count);
    bool same = true;
    for (uint32_t e = 0; e < count; ++e) {
        // The stride is the entry size the format record reports, which may be larger than the 11
        // bytes read here.
        const uint8_t* c = compact + std::size_t(e) * size;
        units[e].offset = big_endian_u64(c + compact_offset);
        // Both offsets are signed bytes: 0xff is read as -1.
        units[e].temporal_offset = int8_t(c[compact_temporal_offset]);
        units[e].key_frame_offset = int8_t(c[compact_key_frame_offset]);
        units[e].frame_kind = entries[e].frame_kind;
        const uint64_t expected = entries[e].offset + (within_element ? entries[e].in_element_offset : 0);
        // A mismatch does not stop the loop, so `units` is filled completely even when the result
        // is false.
        same = same && expected == units[e].offset;
    }
    return same;
}

// Builds the indexes the open left to their first use; false when that
// fails or changes a compact copy or a format record's counts.
bool built_as_shown(mxfdmux_instance& inst) {
    struct shown {
        // The bytes are copied instead of keeping the pointer; otherwise a change made in place by
        // the deferred build would alter both snapshots and go unnoticed.
        bytes compact;
        int64_t indexed_unit_count;
    };
    auto show = [&] {
        std::vector<shown> out;
        for (std::size_t i = 0; i < inst.streams.size(); ++i) {
            mxfdmux_stream_format_tt format{};
            if (mxfDemuxGetStreamFormat(&inst, &format, int32_t(i)) != 0) return std::vector<shown>{};
            const uint8_t* p = format.index_entries;
            const std::size_t n = std::size_t(format.index_entry_count) * format.index_entry_size;
            out.push_back({p ? bytes(p, p + n) : bytes{}, int64_t{format.indexed_unit_count}});
        }
        return out;
    };
    const std::vector<shown> before = show();
    if (build_deferred_indexes(inst) != result::ok) return false;
    const std::vector<shown> after = show();
    // show() returns an empty list when a format cannot be read. Two such failures would compare
    // equal, so the size is also checked against the number of streams.
    if (before.size() != after.size() || after.size() != inst.streams.size()) return false;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i].compact != after[i].compact || before[i].indexed_unit_count != after[i].indexed_unit_count)
            return false;
    }
    return true;
}

}  // namespace

our_view open_with_library(const fs::path& file) {
    our_view view;
    library_fixture fx;
    mxfdmux_tt demux = &fx.inst();
    view.open_result = mxfDemuxOpen(demux, nullptr, file.string().c_str());
    // Taken before the early return, so that a failed open still delivers its messages.
    view.errors = fx.messages.errors;
    if (view.open_result != 0) return view;
    // The entries are read below as a parser reads them: those the open
    // left to their first use are built, and must show what the open showed.
    if (!built_as_shown(*demux)) view.consistent = false;

    mxfdmux_file_info info{};
    if (mxfDemuxGetFileInfo(demux, &info) != 0) view.consistent = false;
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        mxfdmux_stream_info stream{};
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamInfo(demux, &stream, int32_t(i)) != 0 ||
            mxfDemuxGetStreamFormat(demux, &format, int32_t(i)) != 0) {
            view.consistent = false;
            // The stream enters neither list, so later streams of its kind move up one position;
            // `consistent` records that this happened.
            continue;
        }
        // Picture streams carry the picture descriptor copy; sound streams
        // the audio parameter block; data streams neither.
        if (format.picture_descriptor_count != 0) {
            picture p;
            p.stream = int32_t(i);
            p.width = stream.width;
            p.height = stream.height;
            // The code indexes the table directly: 7 gives 60000/1001. A code past the end gives
            // 0/1, the same as code 0.
            p.rate =
                format.frame_rate_code < std::size(frame_rates) ? frame_rates[format.frame_rate_code] : fraction{0, 1};
            p.duration = format.duration;
            p.frame_layout = format.frame_layout;
            if (!read_index(*demux, i, format, p.index)) view.consistent = false;
            // The reordering flag comes from the internal stream record, not from the public
            // format record.
            p.reordered = i < demux->streams.size() && demux->streams[i] && demux->streams[i]->index.reordered != 0;
            view.pictures.push_back(std::move(p));
        } else if (format.parameters != nullptr) {
            sound a;
            a.stream = int32_t(i);
            a.sample_rate = stream.samples_per_second;
            a.channels = stream.channels;
            a.bits_per_sample = stream.bits_per_sample;
            a.duration = int64_t(format.sample_count);
            if (!read_index(*demux, i, format, a.index)) view.consistent = false;
            view.sounds.push_back(std::move(a));
        }
    }
    vx_time_code_t tc{};
    if (mxfDemuxGetStartTimecode(demux, &tc) == 0) {
        view.start = timecode{tc.hours, tc.minutes, tc.seconds, tc.frames, tc.drop_frame != 0};
    }
    // The close comes last because the index entries are read through pointers held by the open
    // instance; by now the view has its own copies.
    mxfDemuxClose(demux);
    return view;
}

// ---- The corpus, read once -------------------------------------------------------------------------------------

const std::vector<corpus_file>& files() {
    // Initialised once, on the first call, so tests in one process share the result. Files that
    // fail to open stay in the list, with a nonzero open_result for callers to check.
    static const std::vector<corpus_file> all = [] {
        std::vector<corpus_file> list;
        for (const std::string& name : manifest_files()) {
            corpus_file f;
            f.name = name;
            const fs::path mxf = root() / name;
            const std::string base = base_of(mxf);
            f.ours = open_with_library(mxf);
            f.theirs = read_ffprobe(base + ".ffprobe.json");
            f.has_ffprobe_error = fs::exists(base + ".ffprobe.err");
            list.push_back(std::move(f));
        }
        return list;
    }();
    return all;
}

std::map<int32_t, std::vector<packet>> read_packets(const fs::path& csv) {
    std::map<int32_t, std::vector<packet>> streams;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (cells.size() < 7) continue;
        packet p;
        char* end = nullptr;
        const long long pos = std::strtoll(cells[5].c_str(), &end, 10);
        if (end != cells[5].c_str() && *end == '\0') p.pos = pos;
        p.key = cells[6].find('K') != std::string::npos;
        auto whole = [](const std::string& cell) -> std::optional<int64_t> {
            char* stop = nullptr;
            const long long v = std::strtoll(cell.c_str(), &stop, 10);
            if (stop == cell.c_str() || *stop != '\0') return std::nullopt;
            return int64_t(v);
        };
        p.pts = whole(cells[1]);
        p.duration = whole(cells[3]);
        streams[int32_t(std::strtol(cells[0].c_str(), nullptr, 10))].push_back(p);
    }
    return streams;
}

}  // namespace mxf::test::corpus
