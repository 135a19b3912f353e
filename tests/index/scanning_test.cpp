/*
 * Checks how offsets of essence units become entries of a stream index, from a single append up to
 * scans over whole streams. The first tests call add_scanned_unit directly and watch its progress
 * hook. The following ones build an index from element offsets already recorded in a stream
 * record, and the last ones run the passes that scan a file, index its streams at open or extend
 * the index later. The larger tests share one pattern: walk_fixture opens bytes made in memory,
 * streams are added and their fields set by hand, then one function is called and its result,
 * entries and messages are compared.
 */
#include "demux/push.h"
#include "index/scanning.h"

#include <gtest/gtest.h>

#include "index/stream_index.h"
#include "walk_fixture.h"

namespace mxf::test {
namespace {

// Starts with a full stop because it is placed straight after the closing bracket of the counter,
// and the format's own three dots follow it.
const char* const truncated = ". File is truncated, real progress value is unknown";

// Builds the expected progress text, so in_progress(1, 2) gives "Indexing stream in progress
// [1/2]...". The text must match the reported message exactly. The buffer holds 199 characters,
// and snprintf would silently cut a longer note.
std::string in_progress(uint32_t stream, unsigned long last, const char* note = "") {
    char text[200];
    std::snprintf(text, sizeof text, "Indexing stream in progress [%u/%lu]%s...", stream, last, note);
    return text;
}

// ---- Appending scanned units and their progress --------------------------------

struct hook_calls {
    std::vector<uint64_t> offsets;
    // Static, so that it converts to the plain function pointer the index stores. The object
    // travels separately as the untyped context, which must therefore point to a hook_calls that
    // is still alive whenever a unit is added.
    static void record(void* context, uint64_t offset) { static_cast<hook_calls*>(context)->offsets.push_back(offset); }
};

// An offset is taken only if it is greater than that of the last entry. After 1000, both a second
// 1000 and 999 are refused, and a refused unit must not reach the hook either, so the hook sees
// just 1000 and 2000.
TEST(ScannedUnit, AppendsBeyondTheLastEntryOnly) {
    stream_index index{};
    hook_calls calls;
    index.progress_hook = hook_calls::record;
    index.progress_context = &calls;

    EXPECT_TRUE(add_scanned_unit(index, 1000, true));
    EXPECT_FALSE(add_scanned_unit(index, 1000, true));
    EXPECT_FALSE(add_scanned_unit(index, 999, true));
    EXPECT_TRUE(add_scanned_unit(index, 2000, false));

    ASSERT_EQ(index.entries.size(), 2u);
    EXPECT_EQ(calls.offsets, (std::vector<uint64_t>{1000, 2000}));
    const index_entry& picture = index.entries[0];
    // The unary plus hands the macro a promoted copy of the value, so no reference is bound to the
    // field itself and small integer types are printed as numbers.
    EXPECT_EQ(+picture.offset, 1000u);
    EXPECT_EQ(+picture.frame_kind, 1);
    EXPECT_EQ(+picture.timestamp, -1);
    EXPECT_EQ(+picture.duration, 0);
    EXPECT_EQ(+picture.flags, 0);
    EXPECT_EQ(+picture.key_frame_offset, 0);
    EXPECT_EQ(+picture.in_element_offset, 0u);
    EXPECT_EQ(+index.entries[1].frame_kind, 0);
}

TEST(ScannedUnit, WorksWithoutHook) {
    stream_index index{};
    // Offset 0 is a valid first unit: an empty index has no last entry to compare with.
    EXPECT_TRUE(add_scanned_unit(index, 0, false));
    EXPECT_EQ(index.entries.size(), 1u);
}

// Ties an index to the real scan_progress_hook, with stream 1 and last stream 2 as the numbers
// shown in the messages. The index holds a pointer to the progress member of the same object, so a
// copied fixture would still report through the original.
struct progress_fixture {
    library_fixture fx;
    scan_progress progress{};
    stream_index index{};

    explicit progress_fixture(int64_t file_size) {
        fx.inst().file_size = file_size;
        progress = scan_progress{&fx.inst(), 1, 2, -1};
        index.progress_hook = scan_progress_hook;
        index.progress_context = &progress;
    }
};

TEST(ScanProgress, ReportsEachPercentOnce) {
    progress_fixture t(1000000);
    // The percentage is rounded down: 500000, 500001 and 509999 of 1000000 all give 50, and 510000
    // is the first to give 51. Four units are added but only two messages appear.
    for (uint64_t offset : {500000, 500001, 509999, 510000}) add_scanned_unit(t.index, offset, true);
    EXPECT_EQ(t.fx.messages.percents, (std::vector<int>{50, 51}));
    EXPECT_EQ(t.fx.messages.progress, (std::vector<std::string>{in_progress(1, 2), in_progress(1, 2)}));
}

TEST(ScanProgress, UnitBeyondTheFileSizeIsReportedAsTruncated) {
    progress_fixture t(1000000);
    // One byte past the end is enough for the truncation note, and the percentage is held at 100.
    add_scanned_unit(t.index, 1000001, true);
    EXPECT_EQ(t.fx.messages.percents, (std::vector<int>{100}));
    EXPECT_EQ(t.fx.messages.progress, (std::vector<std::string>{in_progress(1, 2, truncated)}));
}

TEST(ScanProgress, UnitAtTheFileSizeIsComplete) {
    progress_fixture t(1000);
    // The boundary case: 999 of 1000 rounds down to 99, and 1000 of 1000 gives 100 without the
    // truncation note, since only an offset greater than the size counts as truncated.
    add_scanned_unit(t.index, 999, true);
    add_scanned_unit(t.index, 1000, true);
    EXPECT_EQ(t.fx.messages.percents, (std::vector<int>{99, 100}));
    EXPECT_EQ(t.fx.messages.progress.back(), in_progress(1, 2));
}

TEST(ScanProgress, NothingWhileTheFileSizeIsUnknown) {
    // A size of -1 stands for unknown. No percentage can be derived from it, so the hook stays
    // silent.
    progress_fixture t(-1);
    add_scanned_unit(t.index, 10, true);
    EXPECT_TRUE(t.fx.messages.progress.empty());
}

// ---- Mode 5 from element offsets -------------------------------------------------

TEST(OffsetIndex, EachRecordedOffsetFromTheStartBecomesAnEntry) {
    walk_fixture t;
    t.open(bytes(100, 0));
    stream_record& stream = t.add_stream(1, picture_track);
    // Deliberately out of order. With a start of 200, the 100 is dropped, and the rest are
    // appended in recorded order rather than sorted.
    stream.element_offsets = {100, 300, 200, 400};

    EXPECT_EQ(build_index_from_offsets(t.inst(), t.parser().reader, stream, 200), result::ok);
    std::vector<uint64_t> offsets;
    for (const index_entry& e : stream.index.entries) offsets.push_back(uint64_t{e.offset});
    // 200 is not beyond 300 once 300 is in.
    EXPECT_EQ(offsets, (std::vector<uint64_t>{300, 400}));
    EXPECT_EQ(+stream.index.entries[0].frame_kind, 1);
}

TEST(OffsetIndex, NothingWithoutRecordedOffsets) {
    walk_fixture t;
    t.open(bytes(100, 0));
    stream_record& stream = t.add_stream(1, picture_track);
    EXPECT_EQ(build_index_from_offsets(t.inst(), t.parser().reader, stream, 0), result::ok);
    EXPECT_TRUE(stream.index.entries.empty());
}

// A clip-wrapped element holds many units behind one recorded offset, so the entries are computed
// by stepping through the clip in units of constant size. With 4000-byte units the clip is 42000
// bytes long and the entries run from 5000 to 41000.
TEST(OffsetIndex, ClipWrappedElementGivesOneEntryPerUnit) {
    struct row {
        const char* name;
        uint32_t frame_size;
        int32_t cadence;
        uint64_t unit_size;
    };
    const row rows[] = {
        {"fixed frame size", 4000, 0, 4000}, {"constant sound cadence", 0, 1920, 1920 * 3 * 2},  // 24-bit stereo
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        walk_fixture t;
        t.open(bytes(100, 0));
        stream_record& stream = t.add_stream(1, sound_track, r.frame_size != 0);
        stream.clip_wrapped = 1;
        stream.frame_size = r.frame_size;
        // Equal values in every slot make the sound unit size constant: 1920 samples of 3 bytes in
        // 2 channels are 11520 bytes. In the other row the cadence is zero, so the size has to
        // come from frame_size.
        for (int32_t& c : stream.audio_cadence) c = r.cadence;
        stream.audio_block.bits_per_sample = 24;
        stream.audio_block.channels = 2;
        stream.clip_length = 10 * r.unit_size + r.unit_size / 2;  // a cut unit at the end is not one
        stream.element_offsets = {5000};

        EXPECT_EQ(build_index_from_offsets(t.inst(), t.parser().reader, stream, 0), result::ok);
        ASSERT_EQ(stream.index.entries.size(), 10u);
        for (uint64_t k = 0; k < 10; ++k) EXPECT_EQ(+stream.index.entries[k].offset, 5000 + k * r.unit_size);
    }
}

TEST(OffsetIndex, ClipWrappedElementWithoutConstantUnitSizeStaysOneEntry) {
    walk_fixture t;
    t.open(bytes(100, 0));
    stream_record& stream = t.add_stream(1, sound_track, false);
    stream.clip_wrapped = 1;
    stream.clip_length = 100000;
    // Units alternate between 1602 and 1601 samples, which at 4 bytes per sample pair means 6408
    // and 6404 bytes. No single step fits, so only the recorded offset itself is indexed.
    const int32_t cadence[5] = {1602, 1601, 1602, 1601, 1602};
    std::copy(std::begin(cadence), std::end(cadence), stream.audio_cadence);
    stream.audio_block.bits_per_sample = 16;
    stream.audio_block.channels = 2;
    stream.element_offsets = {5000};
    build_index_from_offsets(t.inst(), t.parser().reader, stream, 0);
    EXPECT_EQ(stream.index.entries.size(), 1u);
}

// ---- Index state and the open-time pass --------------------------------------------

TEST(IndexState, IncompleteUntilEveryStreamAndBodyIsKnown) {
    // Each incomplete row changes what one complete row needs. A length is known through either
    // the unit count or the duration: a count of 0 counts as known while -1 does not, and a
    // duration of 0 does not help.
    struct row {
        const char* name;
        bool essence_found;
        int64_t unit_count;
        int64_t duration;
        bool body_complete;
        bool incomplete;
    };
    const row rows[] = {
        {"everything known", true, -1, 100, true, false},      {"unit count known", true, 0, 0, true, false},
        {"no essence found", false, -1, 100, true, true},      {"no length", true, -1, 0, true, true},
        {"body index incomplete", true, -1, 100, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        walk_fixture t;
        file_structure& file = t.open(bytes(100, 0));
        stream_record& stream = t.add_stream(1, picture_track);
        stream.essence_found = r.essence_found;
        stream.index.unit_count = r.unit_count;
        stream.format.duration = r.duration;
        find_body(file, 1)->index_complete = r.body_complete;
        EXPECT_EQ(index_state_incomplete(t.inst(), file), r.incomplete);
    }
}

TEST(SequentialScanPass, ScansInSequentialStateWithModeFive) {
    walk_fixture t;
    writer w;
    write_partition(w, partition_kind::header, 1);
    klv_offsets element = write_element(w, picture_element);
    write_partition(w, partition_kind::footer, 0);
    file_structure& file = t.open(w.data());
    // The partition list is filled by hand, and its body_sid has to match the body number given to
    // add_stream for the scan to relate the element to the stream.
    file.partitions->items.push_back(make_record<partition_info>(t.inst()));
    file.partitions->items[0]->fields.body_sid = 1;
    stream_record& stream = t.add_stream(1, picture_track);

    EXPECT_EQ(sequential_scan_pass(t.inst(), t.parser().reader, file), result::ok);
    EXPECT_TRUE(t.messages().errors.empty()) << t.messages().all();
    // The scan state is only set for the duration of the pass and must be back at 0 afterwards,
    // while the sequential mode and the recorded key offset remain.
    EXPECT_EQ(stream.scan_state, 0u);
    EXPECT_EQ(stream.index.mode, index_mode::sequential);
    EXPECT_EQ(stream.element_offsets, (std::vector<uint64_t>{element.key}));
}

TEST(SequentialScanPass, StreamStillWithoutEssenceFailsWithTheScanResult) {
    walk_fixture t;
    writer w;
    write_partition(w, partition_kind::header, 1);
    write_element(w, picture_element);
    file_structure& file = t.open(w.data());
    file.partitions->items.push_back(make_record<partition_info>(t.inst()));
    file.partitions->items[0]->fields.body_sid = 1;
    t.add_stream(1, picture_track);
    // No sound element was written, so this stream is still without essence when the data ends.
    // The picture stream being found is not enough for the pass to succeed.
    stream_record& missing = t.add_stream(1, sound_track, false);

    EXPECT_EQ(sequential_scan_pass(t.inst(), t.parser().reader, file), result::need_data);
    EXPECT_EQ(t.messages().errors,
              (std::vector<std::string>{"demux_mxf - Unable to process sequential parsing of file"}));
    // The state is reset on the failing path too.
    EXPECT_EQ(missing.scan_state, 0u);
}

TEST(IndexStreamsAtOpen, BuildsEveryStreamWithProgress) {
    walk_fixture t;
    file_structure& file = t.open(bytes(1000, 0));
    // This reference is used again after the second add_stream, so the fixture has to keep earlier
    // records in place when it adds more.
    stream_record& picture = t.add_stream(1, picture_track);
    stream_record& sound = t.add_stream(1, sound_track, false);
    for (stream_record* s : {&picture, &sound}) {
        s->index.mode = index_mode::sequential;
        s->unit_duration_27mhz = 1080000;
    }
    picture.element_offsets = {500, 600};
    sound.element_offsets = {550};

    EXPECT_EQ(index_streams_at_open(t.inst(), t.parser().reader, file), result::ok) << t.messages().all();
    EXPECT_EQ(picture.index.entries.size(), 2u);
    EXPECT_EQ(sound.index.entries.size(), 1u);
    // The hook is detached once the build is over, so units added later do not report through a
    // finished progress context.
    EXPECT_EQ(picture.index.progress_hook, nullptr);
    EXPECT_EQ(t.messages().progress,
              (std::vector<std::string>{in_progress(0, 1), in_progress(0, 1), "Indexing stream complete [0/1] ...",
                                        in_progress(1, 1), "Indexing stream complete [1/1] ..."}));
    // Against 1000 bytes, offsets 500 and 600 give 50 and 60, then completion reports 100. The
    // second stream starts afresh with 55 and its own 100.
    EXPECT_EQ(t.messages().percents, (std::vector<int>{50, 60, 100, 55, 100}));
}

TEST(IndexStreamsAtOpen, FailingStreamEndsTheBuild) {
    walk_fixture t;
    file_structure& file = t.open(bytes(1000, 0));
    t.add_stream(1, picture_track);  // no index tables and not scanned: no mode
    stream_record& second = t.add_stream(1, sound_track, false);
    // This stream could be indexed on its own, so its empty index shows that the build stops at
    // the first failure instead of skipping to the next stream.
    second.index.mode = index_mode::sequential;
    second.element_offsets = {550};

    EXPECT_EQ(index_streams_at_open(t.inst(), t.parser().reader, file), result::failure);
    EXPECT_TRUE(second.index.entries.empty());
    EXPECT_TRUE(t.messages().progress.empty());
}

TEST(ExtendIndex, NoScanUnlessEveryStreamIsMarked) {
    walk_fixture t;
    t.open(bytes(1000, 0));
    stream_record& a = t.add_stream(1, picture_track);
    t.add_stream(1, sound_track, false);
    // Only one of the two streams is marked, which is not enough to start a scan. The call still
    // returns ok.
    a.marked_for_scanning = 1;
    set_position(t.inst(), t.parser().reader, 100);
    EXPECT_EQ(extend_index(t.inst(), t.parser(), 5000), result::ok);
    EXPECT_EQ(logical_position(t.parser().reader), 100);
}

TEST(ExtendIndex, ParserReturnsToItsPosition) {
    walk_fixture t;
    t.open(bytes(1000, 0));
    t.add_stream(1, picture_track).marked_for_scanning = 1;
    // Differs from the current position of 100, so a reader left at the furthest point would be
    // noticed by the last check.
    t.parser().furthest_position = 600;
    set_position(t.inst(), t.parser().reader, 100);
    EXPECT_EQ(extend_index(t.inst(), t.parser(), 5000), result::ok);
    EXPECT_EQ(logical_position(t.parser().reader), 100);
}

}  // namespace
}  // namespace mxf::test
