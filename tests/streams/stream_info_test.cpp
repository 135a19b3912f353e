// The information exports over opened files: their checks in order, the
// file, stream and format records, the start timecode and its conversion,
// the file kind, and the allocation failures of completing the file
// information.
#include "streams/stream_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "klv/partitions.h"
#include "library_fixture.h"
#include "metadata/store.h"
#include "mxf_file_builder.h"
#include "platform/platform.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;
using strings = std::vector<std::string>;

// Turns the fixture's UTF-8 file name into the wide string that mxfDemuxOpenW takes, so one test
// can open the same file by either kind of name.
std::wstring platform_name(const std::string& name) { return platform::from_utf8(name.c_str()); }

// An instance with a file built from a description open in it.
class opened_file {
public:
    // A constructor cannot use the ASSERT macros, because they return from the function. A failed
    // open is therefore recorded with ADD_FAILURE and the test body still runs. Clearing the
    // messages at the end lets a test compare the log with exactly what its own calls report.
    explicit opened_file(const fb::file_layout& layout) {
        file_.write(fb::build(layout));
        result_ = mxfDemuxOpen(&fx.inst(), nullptr, file_.name().c_str());
        if (result_ != 0) ADD_FAILURE() << "open failed: " << fx.messages.all();
        fx.messages.clear();
    }
    instance& inst() { return fx.inst(); }
    // Uses at(), so a test whose open left no file gets an exception here instead of reading past
    // the end of the list.
    file_structure& main_file() { return *fx.inst().files.at(0); }
    std::string name() const { return file_.name(); }

    // Public because tests read and clear the messages through it, and the table of checks picks
    // between this fixture and one without a file.
    library_fixture fx;

private:
    temp_file file_;
    int32_t result_ = 1;
};

// Three streams: a picture and two sounds of a multiple descriptor.
fb::file_layout three_streams() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::package& file = layout.packages[1];
    // This clip lasts 40 edit units, while the picture from the base layout lasts 100. That makes
    // it the shortest stream, and the file information is expected to report its 40 as the
    // duration of the file.
    file.tracks.push_back(fb::essence_track(fb::track_kind::sound, 3, 0x16010102, {{40}}));
    file.essence_descriptor->sub_descriptors.push_back(fb::sound(labels::bwf_frame, 3));
    // The material package needs a matching track. The trailing 1 and 3 of the clip point at
    // packages[1] and at track 3, which was added to it above.
    layout.packages[0].tracks.push_back(fb::essence_track(fb::track_kind::sound, 4, 0, {{40, 0, 1, 3}}));
    return layout;
}

// ---- Checks of the exports ------------------------------------------------------------------

struct info_export {
    std::string name;
    std::string null_record_message;
    // Decides which rows the check test adds: out-of-range numbers for exports that select a
    // stream, or one plain successful call for those that do not.
    bool takes_stream_number;
    // Calls the export with a record (or null) of 256 bytes, ample for each.
    std::function<int32_t(mxfdmux_tt, void* record, int32_t stream_number)> call;
};

// Wraps the four exports in lambdas of one signature so that a single loop can test them. The
// record travels as void* and is cast back to the type of each export; the two exports without a
// stream number ignore that argument. The table is a function-local static, built on the first
// call and shared afterwards.
const std::vector<info_export>& info_exports() {
    static const std::vector<info_export> exports = {
        {"mxfDemuxGetFileInfo", "Invalid file_info_struct parameter", false,
         [](mxfdmux_tt d, void* r, int32_t) { return mxfDemuxGetFileInfo(d, static_cast<mxfdmux_file_info*>(r)); }},
        {"mxfDemuxGetStreamInfo", "Invalid stream_info_struct parameter", true,
         [](mxfdmux_tt d, void* r, int32_t n) {
             return mxfDemuxGetStreamInfo(d, static_cast<mxfdmux_stream_info*>(r), n);
         }},
        {"mxfDemuxGetStreamFormat", "Invalid mxfdmux_stream_format_tt parameter", true,
         [](mxfdmux_tt d, void* r, int32_t n) {
             return mxfDemuxGetStreamFormat(d, static_cast<mxfdmux_stream_format_tt*>(r), n);
         }},
        {"mxfDemuxGetStartTimecode", "Invalid vx_time_code_t parameter", false,
         [](mxfdmux_tt d, void* r, int32_t) { return mxfDemuxGetStartTimecode(d, static_cast<vx_time_code_t*>(r)); }},
    };
    return exports;
}

// Runs each export against two instances, one with three streams open and one with nothing open.
// Each refusal must return 1 and log exactly one error, so a call that fails several checks shows
// which of them comes first.
TEST(InfoExports, ChecksInOrderWithTheirMessages) {
    opened_file open(three_streams());
    library_fixture closed;
    for (const info_export& e : info_exports()) {
        SCOPED_TRACE(e.name);
        struct row {
            const char* what;
            bool file_open;
            bool null_record;
            int32_t stream_number;
            std::string error;  // empty: success
        };
        // The first row breaks two rules at once, a null record and no open file, and expects the
        // message about the record. The third does the same with a null record and stream 3 of a
        // three-stream file. Both fix the record check as the first one.
        std::vector<row> rows = {
            {"null record, no file", false, true, 0, e.name + " - " + e.null_record_message},
            {"no file", false, false, 0, e.name + " - A file is not open"},
            {"null record before the stream number", true, true, 3, e.name + " - " + e.null_record_message},
        };
        if (e.takes_stream_number) {
            // With three streams the valid numbers are 0 to 2, so 3 and -1 sit just outside each
            // end and 2 is the highest that must succeed. The parameter is signed, which is why a
            // negative number has to be refused explicitly and is printed as -1.
            const std::string bad = e.name + " - Invalid stream number ";
            rows.push_back({"one past the last stream", true, false, 3, bad + "3, range is 0 .. 2"});
            rows.push_back({"negative", true, false, -1, bad + "-1, range is 0 .. 2"});
            rows.push_back({"the last stream", true, false, 2, ""});
        } else {
            rows.push_back({"open", true, false, 0, ""});
        }
        for (const row& r : rows) {
            SCOPED_TRACE(r.what);
            library_fixture& fx = r.file_open ? open.fx : closed;
            fx.messages.clear();
            uint8_t record[256];
            // A non-zero pattern is needed here: if the record started as zeros, a refused call
            // that cleared it would go unnoticed.
            std::memset(record, 0xa5, sizeof record);
            int32_t got = e.call(&fx.inst(), r.null_record ? nullptr : record, r.stream_number);
            if (r.error.empty()) {
                EXPECT_EQ(got, 0);
                EXPECT_EQ(fx.messages.all(), "");
                // A successful call fills the record, so the comparison with the 0xa5 pattern
                // below applies to refusals alone.
                continue;
            }
            EXPECT_EQ(got, 1);
            EXPECT_EQ(fx.messages.errors, strings{r.error});
            // A refused call leaves the caller's record alone.
            EXPECT_TRUE(std::all_of(record, record + sizeof record, [](uint8_t b) { return b == 0xa5; }));
        }
        // Without an instance there is no message log to look at, so the return value is the whole
        // check. The record is valid, which leaves the null instance as the reason for the
        // refusal.
        uint8_t record[256];
        EXPECT_EQ(e.call(nullptr, record, 0), 1);
    }
}

// ---- The records --------------------------------------------------------------------------------

TEST(InfoExports, FileInformation) {
    fb::file_layout layout = three_streams();
    // The two labels differ in their 14th byte. That lets the comparison of the 32 returned bytes,
    // two labels of 16, prove their order as well as their content.
    layout.dm_schemes = {ul_hex("06 0e 2b 34 04 01 01 01 0d 01 04 01 01 01 01 00"),
                       ul_hex("06 0e 2b 34 04 01 01 01 0d 01 04 01 01 02 01 00")};
    opened_file open(layout);
    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(&open.inst(), &info), 0);
    // The unary plus yields a temporary holding the promoted value. EXPECT_EQ then binds its
    // reference to that temporary and not to the record's member, and narrow integers are printed
    // as numbers instead of characters.
    EXPECT_EQ(+info.stream_count, 3u);
    EXPECT_EQ(+info.duration, 40);  // the shortest stream
    EXPECT_EQ(+info.file_size, std::filesystem::file_size(open.name()));
    EXPECT_EQ(+info.operational_pattern, op_1a);
    EXPECT_EQ(+info.file_kind, 10u);
    EXPECT_EQ(+info.scanning, 0);
    EXPECT_EQ(+info.truncated, 0);
    ASSERT_EQ(+info.dm_scheme_count, 2);
    EXPECT_EQ(
        bytes(info.dm_schemes, info.dm_schemes + 32),
        hex_bytes("06 0e 2b 34 04 01 01 01 0d 01 04 01 01 01 01 00 06 0e 2b 34 04 01 01 01 0d 01 04 01 01 02 01 00"));
    // With no descriptive metadata frameworks the count is 0 and the pointer is null, so a caller
    // must go by the count before reading the identifiers.
    EXPECT_EQ(+info.dm_framework_count, 0u);
    EXPECT_EQ(+info.dm_frameworks, nullptr);
}

// Opens a file by narrow and by wide name, since learning the size again must work after either
// open. The file grows by 1000 bytes after opening: the instance keeps the old size until a stream
// is marked for scanning, and the next information call then picks up the new one.
TEST(InfoExports, FileSizeIsLearntAgainWhileStreamsAreScanned) {
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        temp_file file;
        file.write(fb::build(fb::op1a_sound_only()));
        // Measured before the append, so it is the size the library saw while opening.
        const uint64_t size = std::filesystem::file_size(file.path());
        library_fixture fx;
        int32_t opened = wide ? mxfDemuxOpenW(&fx.inst(), nullptr, platform_name(file.name()).c_str())
                              : mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str());
        ASSERT_EQ(opened, 0) << fx.messages.all();
        file.append(bytes(1000, 0));

        mxfdmux_file_info info{};
        ASSERT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &info), 0);
        EXPECT_EQ(+info.scanning, 0);
        EXPECT_EQ(uint64_t(fx.inst().file_size), size);

        // A stream indexed by scanning: the file may still grow.
        fx.inst().streams[0]->marked_for_scanning = 1;
        ASSERT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &info), 0);
        EXPECT_EQ(+info.scanning, 1);
        EXPECT_EQ(uint64_t(fx.inst().file_size), size + 1000);
        EXPECT_EQ(+info.file_size, size);  // the record's own size is not changed here
        EXPECT_EQ(fx.messages.all(), "");
    }
}

TEST(InfoExports, StreamInformationAndFormat) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    // A VBI data stream after the picture and the sound.
    layout.essence_containers.push_back(labels::generic_container(0x0d, 0x00, 0x00));
    layout.packages[1].tracks.push_back(fb::essence_track(fb::track_kind::data, 3, 0x17010201, {{100}}));
    // The sound helper also serves for the data stream: the key passed last makes the result a VBI
    // descriptor. The 3 ties it to track 3 of the file package, added just above.
    layout.packages[1].essence_descriptor->sub_descriptors.push_back(
        fb::sound(labels::generic_container(0x0d, 0x00, 0x00), 3, keys::vbi_descriptor));
    layout.packages[0].tracks.push_back(fb::essence_track(fb::track_kind::data, 4, 0, {{100, 0, 1, 3}}));
    opened_file open(layout);
    ASSERT_EQ(open.inst().streams.size(), 3u);

    mxfdmux_stream_info picture{}, sound{}, vbi{};
    ASSERT_EQ(mxfDemuxGetStreamInfo(&open.inst(), &picture, 0), 0);
    ASSERT_EQ(mxfDemuxGetStreamInfo(&open.inst(), &sound, 1), 0);
    ASSERT_EQ(mxfDemuxGetStreamInfo(&open.inst(), &vbi, 2), 0);
    EXPECT_EQ(+picture.stream_kind, 1u);  // MPEG-2 video
    EXPECT_EQ(+picture.stream_number, 0u);
    EXPECT_EQ(+picture.width, 720u);
    EXPECT_EQ(+picture.height, 576u);
    EXPECT_EQ(+picture.frame_rate_code, 3);
    // Members that belong to the other kind of stream stay 0: no sample size for the picture here,
    // and no width for the sound below.
    EXPECT_EQ(+picture.bits_per_sample, 0u);
    EXPECT_EQ(+sound.stream_kind, 7u);  // PCM
    EXPECT_EQ(+sound.stream_number, 1u);
    EXPECT_EQ(+sound.samples_per_second, 48000u);
    EXPECT_EQ(+sound.channels, 2u);
    EXPECT_EQ(+sound.bits_per_sample, 24u);
    EXPECT_EQ(+sound.audio_frame_rate_code, 3);
    EXPECT_EQ(+sound.width, 0u);
    EXPECT_EQ(+vbi.stream_kind, 0u);
    EXPECT_EQ(+vbi.stream_number, 2u);

    // One format record is reused for the three calls on purpose. The sound call must replace the
    // picture descriptor count of 1 with 0, and the VBI call must replace the pointer to the audio
    // block with null, so values left by an earlier call would be caught.
    mxfdmux_stream_format_tt format{};
    ASSERT_EQ(mxfDemuxGetStreamFormat(&open.inst(), &format, 0), 0);
    EXPECT_EQ(+format.number, 0u);
    EXPECT_EQ(+format.stream_type, 3u);
    EXPECT_EQ(+format.duration, 100);
    // The pointer leads into the stream object held by the instance and is not a copy, so it must
    // not be used after that stream is gone.
    EXPECT_EQ(+format.parameters, &open.inst().streams[0]->video_block);
    EXPECT_EQ(+format.picture_descriptor_count, 1u);
    ASSERT_EQ(mxfDemuxGetStreamFormat(&open.inst(), &format, 1), 0);
    EXPECT_EQ(+format.parameters, &open.inst().streams[1]->audio_block);
    EXPECT_EQ(+format.picture_descriptor_count, 0u);
    // A VBI stream has neither parameters nor a picture descriptor.
    ASSERT_EQ(mxfDemuxGetStreamFormat(&open.inst(), &format, 2), 0);
    EXPECT_EQ(+format.stream_type, 300u);
    EXPECT_EQ(+format.parameters, nullptr);
    EXPECT_EQ(+format.picture_descriptor_count, 0u);
    EXPECT_EQ(+format.picture_descriptor, nullptr);
    // One edit unit at 25 per second, in ticks of a 27 MHz clock: 27000000 / 25 = 1080000.
    EXPECT_EQ(open.inst().streams[2]->unit_duration_27mhz, 1080000);
    EXPECT_EQ(open.inst().data_stream_count, 1u);
}

// ---- Start timecode -------------------------------------------------------------------------------

TEST(TimecodeFromCount, FramesToTimecode) {
    struct row {
        const char* what;
        uint64_t start;
        uint16_t rate;
        bool drop_frame;
        uint8_t frame_rate_code;
        uint32_t offset;
        vx_time_code_t expected;  // drop frame, h, m, s, frames, field, rate
    };
    // Drop frame skips numbers 0 and 1 at the start of each minute except every tenth. Minute 0
    // holds 1800 frames, so count 1800 is 00:01:00;02. Minute 1 holds 1798, so 3597 is its last
    // frame, 00:01:59;29. Ten minutes hold 18000 - 9 * 2 = 17982 frames, and 24 hours hold 144 *
    // 17982 = 2589408, which wraps to zero.
    const row rows[] = {
        {"one hour at 25", 90000, 25, false, 3, 0, {0, 1, 0, 0, 0, 0, 25}},
        {"offset added", 90000, 25, false, 3, 37, {0, 1, 0, 1, 12, 0, 25}},
        {"drop frame: the first frames of minute 1 are dropped", 1800, 30, true, 4, 0, {1, 0, 1, 0, 2, 0, 30}},
        {"drop frame: minute 10 drops none", 17982, 30, true, 4, 0, {1, 0, 10, 0, 0, 0, 30}},
        {"drop frame: last frame before minute 2", 3597, 30, true, 4, 0, {1, 0, 1, 59, 29, 0, 30}},
        {"fields at 50 counted by a 25 timecode", 100, 25, false, 6, 0, {0, 0, 0, 2, 0, 0, 25}},
        {"second field", 101, 25, false, 6, 0, {0, 0, 0, 2, 0, 1, 25}},
        {"50 timecode at 50: frames", 101, 50, false, 6, 0, {0, 0, 0, 2, 1, 0, 50}},
        {"60 at a 30 timecode: fields", 61, 30, false, 8, 0, {0, 0, 0, 1, 0, 1, 30}},
        {"59.94 drop frame at a 60 timecode", 3600, 60, true, 7, 0, {1, 0, 1, 0, 4, 0, 60}},
        // Fields of a 30 timecode drop like the frames of a 60 one: field 3601
        // is in frame 1800, 00:01:00;02.
        {"59.94 drop frame at a 30 timecode: fields", 121, 30, true, 7, 0, {1, 0, 0, 2, 0, 1, 30}},
        {"59.94 drop frame at a 30 timecode: the first minute", 3601, 30, true, 7, 0, {1, 0, 1, 0, 2, 1, 30}},
        {"wraps at 24 hours", 25 * 86400 + 26, 25, false, 3, 0, {0, 0, 0, 1, 1, 0, 25}},
        {"drop frame wraps at 24 hours", 2589408, 30, true, 4, 0, {1, 0, 0, 0, 0, 0, 30}},
    };
    library_fixture fx;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The conversion takes start, rate and drop flag from the instance, so they are set
        // directly and no file is needed. When the stream runs at twice the timecode rate, the
        // count is in fields: 101 at 50 over a 25 timecode is frame 50, second field, giving 2
        // seconds, frame 0, field 1.
        fx.inst().start_timecode = r.start;
        fx.inst().timecode_rate = r.rate;
        fx.inst().timecode_drop_frame = r.drop_frame ? 1 : 0;
        vx_time_code_t tc{};
        ASSERT_EQ(timecode_from_count(fx.inst(), tc, r.frame_rate_code, r.offset), result::ok);
        const vx_time_code_t& e = r.expected;
        // Comparing the seven members as one vector of wide integers makes a mismatch print the
        // whole timecode as numbers.
        EXPECT_EQ(
            std::vector<uint32_t>(
                {tc.drop_frame, tc.hours, tc.minutes, tc.seconds, tc.frames, tc.field, tc.frame_rate}),
            std::vector<uint32_t>({e.drop_frame, e.hours, e.minutes, e.seconds, e.frames, e.field, e.frame_rate}));
    }
    // A rate of 0 stands for no timecode and must be refused before anything is divided by it. The
    // refusal is silent: it returns failure and logs nothing.
    fx.inst().timecode_rate = 0;
    vx_time_code_t tc{};
    EXPECT_EQ(timecode_from_count(fx.inst(), tc, 3, 0), result::failure);
    EXPECT_EQ(fx.messages.all(), "");
}

TEST(StartTimecode, FromTheFirstTimecodeComponentNotOfASourcePackage) {
    struct row {
        const char* what;
        std::optional<int64_t> file_package_start;  // a timecode track of the file package, read first
        std::optional<int64_t> material_start;
        std::optional<uint32_t> expected_seconds;  // none: no timecode
    };
    // At 25 frames a second a start of 250 reads as 10 seconds and one of 25 as 1 second, so the
    // seconds tell which package supplied the timecode. The second row has both, with the file
    // package read first, and still expects 10; the third shows that the file package serves when
    // there is nothing else.
    const row rows[] = {
        {"material package", std::nullopt, 250, 10},
        {"material package after the file package", 25, 250, 10},
        {"file package only", 25, std::nullopt, 1},
        {"none", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The file package is written first, then the material package.
        fb::file_layout layout = fb::op1a_sound_only();
        std::swap(layout.packages[0], layout.packages[1]);
        // The swap moved the file package from index 1 to 0, and packages are referred to by
        // index, so the material clip must follow or it would point at its own package.
        layout.packages[1].tracks[0].clips[0].source_package = 0;
        layout.containers = {{0}};
        if (r.file_package_start) layout.packages[0].tracks.push_back(fb::timecode_track(5, *r.file_package_start));
        if (r.material_start) layout.packages[1].tracks.push_back(fb::timecode_track(5, *r.material_start));
        opened_file open(layout);

        vx_time_code_t tc{};
        int32_t got = mxfDemuxGetStartTimecode(&open.inst(), &tc);
        // Checked before the branch because a file without a timecode is not logged as an error:
        // the export returns 1 and leaves the log empty.
        EXPECT_EQ(open.fx.messages.all(), "");
        if (!r.expected_seconds) {
            EXPECT_EQ(got, 1);
            continue;
        }
        ASSERT_EQ(got, 0);
        EXPECT_EQ(tc.seconds, *r.expected_seconds);
        EXPECT_EQ(tc.frame_rate, 25u);
        // Close forgets the timecode.
        mxfDemuxClose(&open.inst());
        // A rate of 0 is the state in which the conversion refuses to work, so a closed instance
        // cannot hand out the timecode of its previous file.
        EXPECT_EQ(open.inst().timecode_rate, 0);
    }
}

// ---- File kind -------------------------------------------------------------------------------------

TEST(FileKind, WriterFlavours) {
    const ul zero{};
    const ul& a = fb::product_family_a;
    const ul& b = fb::product_family_b;
    struct row {
        const char* what;
        std::vector<ul> product_uids;  // one Identification set each
        std::vector<ul> containers;    // listed besides the sound's own
        bool op_atom;
        uint32_t kind;
    };
    // The kind comes from the writer's product identifiers combined with the listed container
    // labels. Some rows come in pairs that change one factor: the 61 07 label gives 21 for two
    // different writers, so the label decides, while MPEG ES clips give 11 in OP-Atom and 10
    // outside it. The value 10 is the result when nothing more specific matches.
    const row rows[] = {
        {"any other writer", {zero}, {}, false, 10},
        {"B with DV clips", {b}, {labels::generic_container(0x02, 0x3f, 0x02)}, false, 18},
        {"B with mapping 10 clips", {b}, {labels::generic_container(0x10, 0x60, 0x02, 0x0a)}, false, 19},
        {"A with MPEG ES frames", {a}, {labels::mpeg_es_frame}, false, 5},
        {"A with D-10", {a}, {labels::d10_625_50}, false, 6},
        {"A with MPEG ES 61 07", {a}, {fb::mpeg_es_61_07}, false, 21},
        {"another writer with MPEG ES 61 07", {zero}, {fb::mpeg_es_61_07}, false, 21},
        {"A with IEC DV 625 frames", {a}, {labels::dv_iec_625_frame}, false, 9},
        {"OP-Atom with KAG 1 and MPEG ES clips", {zero}, {labels::mpeg_es_clip}, true, 11},
        {"MPEG ES clips outside OP-Atom", {zero}, {labels::mpeg_es_clip}, false, 10},
        {"audio 0b writers have no kind of their own",
         {zero},
         {labels::generic_container(0x06, 0x0b, 0x00)},
         false,
         10},
        {"A alone", {a}, {}, false, 10},
        // Two Identification sets set two flags; the first row of the table wins.
        {"B's DV clips before A's MPEG ES frames",
         {a, b},
         {labels::mpeg_es_frame, labels::generic_container(0x02, 0x3f, 0x02)},
         false,
         18},
        {"A's MPEG ES frames before 61 07", {a, zero}, {labels::mpeg_es_frame, fb::mpeg_es_61_07}, false, 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fb::file_layout layout = fb::op1a_sound_only();
        layout.product_uids = r.product_uids;
        // The labels are added to the list of containers while the essence stays a plain sound
        // track, so these kinds are recognised from the declared labels and not from the streams.
        layout.essence_containers.insert(layout.essence_containers.end(), r.containers.begin(), r.containers.end());
        if (r.op_atom) layout.operational_pattern = labels::op_atom;
        opened_file open(layout);
        mxfdmux_file_info info{};
        ASSERT_EQ(mxfDemuxGetFileInfo(&open.inst(), &info), 0);
        EXPECT_EQ(+info.file_kind, r.kind);
    }
}

// A D-10 file: CDCI picture and generic sound of one multiple descriptor,
// KAGSize 512.
fb::file_layout d10_file() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.kag_size = 512;
    // Replaces the list inherited from the base layout, leaving D-10 as the one declared
    // container.
    layout.essence_containers = {labels::d10_625_50};
    fb::descriptor picture = fb::picture(labels::d10_625_50, 1, keys::cdci_descriptor);
    picture.picture_coding = ul_hex("06 0e 2b 34 04 01 01 01 04 01 02 02 01 02 01 01");
    // The order matters to the rows of the profile test: the sound is sub_descriptors[1], which
    // one row turns into an AES3 descriptor and another removes with pop_back.
    layout.packages[1].essence_descriptor =
        fb::multiple({picture, fb::sound(labels::d10_625_50, 2, keys::generic_sound_descriptor)});
    return layout;
}

TEST(FileKind, D10Profile) {
    constexpr uint32_t d10_50_625_unit = 312832;  // essence code 16
    struct row {
        const char* what;
        // Applied to a fresh layout for each row, so changes do not add up and each result can be
        // put down to a single difference.
        std::function<void(fb::file_layout&)> change;
        uint32_t edit_unit_byte_count;
        uint32_t kind;
    };
    // The first row meets the whole profile and gives 6. Leaving out the sound keeps that result,
    // but a sound of the wrong descriptor type does not. An unknown edit unit size of 0 counts as
    // a mismatch, just like the size of another bit rate, and falls back to 10.
    const row rows[] = {
        {"D-10", [](fb::file_layout&) {}, d10_50_625_unit, 6},
        {"edit units of another bit rate", [](fb::file_layout&) {}, 177664, 10},
        {"edit unit size not known", [](fb::file_layout&) {}, 0, 10},
        {"without sound", [](fb::file_layout& s) { s.packages[1].essence_descriptor->sub_descriptors.pop_back(); },
         d10_50_625_unit, 6},
        {"KAG 1", [](fb::file_layout& s) { s.kag_size = 1; }, d10_50_625_unit, 10},
        {"AES3 sound descriptor",
         [](fb::file_layout& s) { s.packages[1].essence_descriptor->sub_descriptors[1].key = keys::aes3_descriptor; },
         d10_50_625_unit, 10},
        {"OP1b", [](fb::file_layout& s) { s.operational_pattern = labels::op_1b; }, d10_50_625_unit, 10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fb::file_layout layout = d10_file();
        r.change(layout);
        opened_file open(layout);
        ASSERT_FALSE(open.inst().streams.empty());
        EXPECT_EQ(open.inst().streams[0]->essence_code, 16u);
        // Calls the classification directly, because the edit unit size is an argument here and
        // can be varied without building files that have such an index.
        EXPECT_EQ(file_kind_code(open.inst(), open.main_file(), r.edit_unit_byte_count), r.kind);
    }

    // A second body is one too many.
    opened_file open(d10_file());
    // The layout is the one that gave 6 in the first row, with the same edit unit size, so the
    // change to 10 comes from the extra body alone.
    ASSERT_EQ(add_body(open.inst(), open.main_file(), 2), result::ok);
    EXPECT_EQ(file_kind_code(open.inst(), open.main_file(), d10_50_625_unit), 10u);
}

// ---- Completing the file information ------------------------------------------------------------

TEST(CompleteFileInfo, AllocationFailures) {
    fb::file_layout layout = fb::op1a_sound_only();
    layout.dm_schemes = {ul_hex("06 0e 2b 34 04 01 01 01 0d 01 04 01 01 01 01 00")};
    opened_file with_schemes(layout);
    // Makes the next allocation fail, and passing 0 switches that off again. The check in between
    // is an EXPECT because an ASSERT would leave the test before the reset, and the failure would
    // then hit whatever allocates next.
    mxf::testing::fail_allocation(1);
    EXPECT_EQ(complete_file_info(with_schemes.inst(), with_schemes.main_file()), result::failure);
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(with_schemes.fx.messages.errors,
              strings{"demux_mxf - Unable to allocate 16 bytes for file info DM schemes"});

    // Three DM frameworks, as descriptive metadata reading leaves them.
    opened_file with_frameworks(fb::op1a_sound_only());
    instance& inst = with_frameworks.inst();
    // Held by reference so that the new list lands in the metadata of the open file, where
    // complete_file_info looks for it. The file was opened without frameworks, so they reach the
    // file information only when that function runs again.
    auto& frameworks = with_frameworks.main_file().metadata->dm.frameworks;
    frameworks = make_record<record_list<dm_framework_record>>(inst);
    ASSERT_TRUE(frameworks);
    for (uint8_t i = 1; i <= 3; ++i) {
        frameworks->items.push_back(make_record<dm_framework_record>(inst));
        // Setting just the last byte gives each framework a distinct identifier that is easy to
        // find in the copied block.
        frameworks->items.back()->instance_uid.bytes[15] = i;
    }
    mxf::testing::fail_allocation(1);
    EXPECT_EQ(complete_file_info(inst, with_frameworks.main_file()), result::failure);
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(with_frameworks.fx.messages.errors,
              strings{"demux_mxf - Unable to allocate 48 bytes for file info DM framework sets"});

    with_frameworks.fx.messages.clear();
    // The same call succeeds once memory is available, so a failed attempt leaves the instance fit
    // for another try.
    ASSERT_EQ(complete_file_info(inst, with_frameworks.main_file()), result::ok);
    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(&inst, &info), 0);
    ASSERT_EQ(+info.dm_framework_count, 3u);
    bytes expected(48, 0);
    // The identifiers lie end to end in list order, 16 bytes each, so their last bytes are at 15,
    // 31 and 47.
    expected[15] = 1, expected[31] = 2, expected[47] = 3;
    EXPECT_EQ(bytes(info.dm_frameworks, info.dm_frameworks + 48), expected);
}

}  // namespace
}  // namespace mxf::test
