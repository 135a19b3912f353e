// The descriptive metadata exports over opened files: DM tracks of every
// track kind with their segments, frameworks of known and unlisted schemes,
// each framework's bytes against the value the writer wrote, the buffer
// size check, the DM parser in every order of calls, external I/O, and
// damaged framework lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "demux_host.h"
#include "dm/dm_lists.h"
#include "library_fixture.h"
#include "metadata/dm_records.h"
#include "streams/mxf_file_builder.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;
namespace dh = demux_host;

// Indexes of the DM sets of dm_layout().
enum : int {
    // The values index layout.dm_sets, name a segment's framework and are passed to dm_set_uid, so
    // 0 to 7 must match the eight slots that dm_layout makes.
    production = 0,  // referenced by the static track's segment; references titles
    clip_framework = 1,
    scene = 2,  // references the unlisted set through a single reference
    titles = 3,
    unlisted = 4,
    private_set = 5,    // of no listed key, right after the segment that references it
    stray_private = 6,  // of no listed key elsewhere: not a DM set
    large = 7,          // the last set of the header metadata, with a value of two length bytes
    missing = 99,       // named by a segment, carried by no set
};

constexpr ul plugin = ul_hex("06 0e 2b 34 04 01 01 0c 0d 01 04 01 aa bb cc 01");
constexpr ul scheme_label = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 04 01 01 00 00 00");
constexpr ul linked_plugin = ul_hex("06 0e 2b 34 04 01 01 0c 0d 01 04 01 aa bb cc 02");

fb::dm_set dm(const ul& key) {
    fb::dm_set s;
    s.key = key;
    return s;
}

fb::dm_segment segment(int framework, int64_t duration, int64_t event_start = 0) {
    fb::dm_segment s;
    s.framework = framework;
    s.duration = duration;
    s.event_start = event_start;
    return s;
}

// An OP1a picture and sound file whose material package carries a static,
// a timeline and an event DM track.
fb::file_layout dm_layout() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    std::vector<fb::dm_set>& sets = layout.dm_sets;
    sets.resize(8);
    sets[production] = dm(fb::dms1_production_framework);
    sets[production].references = {titles};
    sets[production].linked_plugin_id = linked_plugin;
    sets[clip_framework] = dm(fb::dms1_clip_framework);
    sets[scene] = dm(fb::dms1_scene_framework);
    sets[scene].single_reference = unlisted;
    sets[titles] = dm(fb::dms1_titles_set);
    sets[unlisted] = dm(fb::unlisted_dm_set);
    sets[private_set] = dm(fb::private_framework);
    // Places the set directly behind its segment. stray_private has the same key but not this
    // setting, so the key cannot be what gets private_set listed.
    sets[private_set].follows_segment = true;
    sets[stray_private] = dm(fb::private_framework);
    sets[large] = dm(fb::dms1_production_framework);
    // 400 bytes push the value past 255, so its BER length takes the form 82 and two more bytes,
    // which with_large_set_length looks for and rewrites.
    sets[large].items.push_back({0x8106, bytes(400, 0x4c), std::nullopt});

    fb::dm_track fixed;
    fixed.key = keys::static_track;
    fixed.track_id = 10;
    // The one segment with its optional fields set; the track test reads them back from track
    // index 0. Segments without them must yield null pointers and zero counts.
    fb::dm_segment described = segment(production, 0);
    described.event_comment = u"Hi";
    described.track_ids = {2, 3};
    described.plugin_id = plugin;
    described.scheme = scheme_label;
    described.application_environment = bytes{'e', 'n', 'v'};
    fixed.segments = {described};

    fb::dm_track timeline;
    timeline.key = keys::timeline_track;
    timeline.track_id = 11;
    timeline.timecode_first = true;
    timeline.segments = {segment(clip_framework, 40), segment(scene, 60)};

    fb::dm_track event;
    event.key = keys::event_track;
    event.track_id = 12;
    // Three events of duration 1 add up to a track duration of 3, and the different starts tell
    // them apart. The middle one names a set that the file lacks.
    event.segments = {segment(private_set, 1, 7), segment(missing, 1, 9), segment(large, 1, 11)};

    // This order is the track index that mxfDemuxGetDMTrackInfo takes: static 0, timeline 1, event
    // 2.
    layout.dm_tracks = {fixed, timeline, event};
    return layout;
}

// The value the builder wrote for a DM set: what the library must hand out.
bytes value_of(const fb::file_layout& layout, int index) {
    // Encodes the set anew from the layout and takes its value without key and length, so the
    // expected bytes do not come from the library under test. The size of this value is what the
    // library must report as the framework's length.
    return fb::dm_local_set(layout.dm_sets[std::size_t(index)], index).value();
}

bool contains(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// An instance with a file open in it.
class dm_file : public ::testing::Test {
protected:
    // Writes the content to a temporary file and opens it by name. A failed ASSERT here leaves
    // just this helper, not the test that called it.
    void open(const bytes& content) {
        file_.write(content);
        ASSERT_EQ(mxfDemuxOpen(demux(), nullptr, file_.name().c_str()), 0) << fx.messages.all();
        // Messages from the open would otherwise mix with those that a test looks for in errors().
        fx.messages.clear();
    }
    void open(const fb::file_layout& layout) { open(fb::build(layout)); }
    mxfdmux_tt demux() { return &fx.inst(); }
    const std::vector<std::string>& errors() const { return fx.messages.errors; }

    // Fetches a set's value into a buffer filled with 0xee and one byte longer than the library is
    // told. The spare byte shows a write past the stated size, and bytes that the library left
    // alone can be recognised. The return code comes back through status.
    std::vector<uint8_t> data(int index, uint64_t buffer_size, int32_t& status) {
        std::vector<uint8_t> buffer(std::size_t(buffer_size) + 1, 0xee);
        const ul id = fb::dm_set_uid(index);
        status = mxfDemuxGetDMFrameworkData(demux(), id.data(), buffer.data(), buffer_size);
        return buffer;
    }

    library_fixture fx;
    temp_file file_;
};

// ---- DM tracks ---------------------------------------------------------------------------------

TEST_F(dm_file, lists_each_dm_track_of_every_kind_with_its_segments_in_component_order) {
    open(dm_layout());
    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(demux(), &info), 0);
    // The unary plus yields a temporary copy, so the comparison macro binds its reference to the
    // copy and not to a field that may be unaligned.
    EXPECT_EQ(+info.dm_track_count, 3u);

    struct expected_track {
        uint32_t id, kind;
        int64_t duration;
        std::vector<int> frameworks;
        std::vector<uint32_t> scheme_codes;
    };
    // Track kinds are 0 for timeline, 1 for static and 2 for event. The duration is the sum over
    // the segments, such as 40 + 60 = 100, and scheme_codes runs parallel to frameworks.
    const expected_track expected[] = {
        {10, 1, 0, {production}, {10}},
        // The timecode component before the segments is not listed.
        {11, 0, 100, {clip_framework, scene}, {11, 12}},
        // A set of no listed scheme gets code 0; so does a segment whose framework is missing.
        {12, 2, 3, {private_set, missing, large}, {0, 0, 10}},
    };
    for (uint32_t t = 0; t < 3; ++t) {
        SCOPED_TRACE("track index " + std::to_string(t));
        mxfdmux_dm_track_info_tt track{};
        ASSERT_EQ(mxfDemuxGetDMTrackInfo(demux(), &track, t), 0) << fx.messages.all();
        EXPECT_EQ(+track.track_id, expected[t].id);
        EXPECT_EQ(+track.track_kind, expected[t].kind);
        EXPECT_EQ(+track.duration, expected[t].duration);
        ASSERT_EQ(+track.segment_count, expected[t].frameworks.size());
        ASSERT_NE(+track.segments, nullptr);
        for (uint32_t s = 0; s < track.segment_count; ++s) {
            const mxfdmux_dm_segment_info_tt& seg = track.segments[s];
            // The reference is reported as the segment gives it, so the missing set's uid appears
            // here too although no set carries it.
            const ul ref = fb::dm_set_uid(expected[t].frameworks[s]);
            EXPECT_EQ(std::memcmp(seg.framework_ref, ref.data(), 16), 0) << "segment " << s;
            EXPECT_EQ(+seg.scheme_code, expected[t].scheme_codes[s]) << "segment " << s;
        }
    }

    mxfdmux_dm_track_info_tt track{};
    ASSERT_EQ(mxfDemuxGetDMTrackInfo(demux(), &track, 0), 0);
    const mxfdmux_dm_segment_info_tt& seg = track.segments[0];
    ASSERT_EQ(+seg.track_id_count, 2u);
    EXPECT_EQ(+seg.track_ids[0], 2u);
    EXPECT_EQ(+seg.track_ids[1], 3u);
    EXPECT_EQ(std::memcmp(seg.plugin_id, plugin.data(), 16), 0);
    EXPECT_EQ(std::memcmp(seg.scheme, scheme_label.data(), 16), 0);
    // Raw bytes as in the file, UTF-16BE for the comment, ending in two zero bytes.
    ASSERT_NE(+seg.event_comment, nullptr);
    // Six bytes: 00 48 00 69 for the text and two zero bytes to end it. This needs memcmp, since a
    // string function would stop at the first byte.
    EXPECT_EQ(std::memcmp(seg.event_comment, "\0H\0i\0\0", 6), 0);
    ASSERT_NE(+seg.application_environment, nullptr);
    EXPECT_EQ(std::memcmp(seg.application_environment, "env\0\0", 5), 0);

    // The second timeline segment has none of the optional fields. They come back as null pointers
    // with a count of 0, so a caller must test them before reading.
    mxfDemuxGetDMTrackInfo(demux(), &track, 1);
    EXPECT_EQ(+track.segments[1].event_comment, nullptr);
    EXPECT_EQ(+track.segments[1].application_environment, nullptr);
    EXPECT_EQ(+track.segments[1].track_id_count, 0u);
    EXPECT_EQ(+track.segments[1].track_ids, nullptr);
    EXPECT_EQ(+track.segments[1].duration, 60);
    mxfDemuxGetDMTrackInfo(demux(), &track, 2);
    EXPECT_EQ(+track.segments[1].event_start, 9);
}

TEST_F(dm_file, track_info_refuses_an_index_past_the_last_and_zeroes_the_record) {
    open(dm_layout());
    mxfdmux_dm_track_info_tt track;
    // Filled with ones so that the zeroing on failure becomes visible; a caller then finds no
    // stale pointers in the record.
    std::memset(&track, 0xff, sizeof track);
    EXPECT_EQ(mxfDemuxGetDMTrackInfo(demux(), &track, 3), 1);
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMTrackInfo - Invalid track index 3, range is 0 .. 2"))
        << fx.messages.all();
    const mxfdmux_dm_track_info_tt zero{};
    EXPECT_EQ(std::memcmp(&track, &zero, sizeof track), 0);
    EXPECT_EQ(mxfDemuxGetDMTrackInfo(demux(), nullptr, 0), 1);
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMTrackInfo - Invalid mxfdmux_dm_track_info_tt parameter"));
}

TEST_F(dm_file, a_file_without_dm_has_empty_lists) {
    open(fb::op1a_picture_and_sound());
    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(demux(), &info), 0);
    EXPECT_EQ(+info.dm_track_count, 0u);
    EXPECT_EQ(+info.dm_framework_count, 0u);
    mxfdmux_dm_track_info_tt track{};
    EXPECT_EQ(mxfDemuxGetDMTrackInfo(demux(), &track, 0), 1);
    // The upper end is the count less one, printed as a signed number, so an empty list gives -1
    // and index 0 is already out of range.
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMTrackInfo - Invalid track index 0, range is 0 .. -1"));
    mxfdmux_dm_framework_info_tt framework{};
    EXPECT_EQ(mxfDemuxGetDMFrameworkInfo(demux(), &framework, nullptr, 0), 1);
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMFrameworkInfo - Invalid framework set index 0, range is 0 .. -1"));
}

// ---- DM frameworks -----------------------------------------------------------------------------

TEST_F(dm_file, lists_the_framework_sets_in_reading_order_with_their_keys_and_lengths) {
    const fb::file_layout layout = dm_layout();
    open(layout);
    // The set that follows its segment is read first; the stray one is not a DM set.
    const int order[] = {private_set, production, clip_framework, scene, titles, unlisted, large};
    // Parallel to order: production and large have the same key and so the same code 10, while the
    // private and the unlisted set get 0.
    const uint32_t codes[] = {0, 10, 11, 12, 13, 0, 10};
    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(demux(), &info), 0);
    ASSERT_EQ(+info.dm_framework_count, 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE("framework index " + std::to_string(i));
        mxfdmux_dm_framework_info_tt f{};
        ASSERT_EQ(mxfDemuxGetDMFrameworkInfo(demux(), &f, nullptr, i), 0) << fx.messages.all();
        const ul uid = fb::dm_set_uid(order[i]);
        EXPECT_EQ(std::memcmp(f.instance_uid, uid.data(), 16), 0);
        // dm_frameworks is a run of 16-byte uids in the order of the framework index, so entry i
        // starts at byte 16 * i.
        EXPECT_EQ(std::memcmp(info.dm_frameworks + 16 * i, uid.data(), 16), 0);
        EXPECT_EQ(+f.scheme_code, codes[i]);
        EXPECT_EQ(std::memcmp(f.key, layout.dm_sets[std::size_t(order[i])].key.data(), 16), 0);
        EXPECT_EQ(+f.length, value_of(layout, order[i]).size());
        const ul expected_plugin = order[i] == production ? linked_plugin : ul{};
        EXPECT_EQ(std::memcmp(f.linked_plugin_id, expected_plugin.data(), 16), 0);
    }
}

TEST_F(dm_file, framework_info_by_id_ignores_the_index_and_fails_for_an_unknown_id) {
    open(dm_layout());
    mxfdmux_dm_framework_info_tt f{};
    const ul scene_uid = fb::dm_set_uid(scene);
    // With an id given, the lookup goes by the id, and index 1000, far beyond the seven sets, is
    // not range-checked. With a null id, as further down, the index counts.
    ASSERT_EQ(mxfDemuxGetDMFrameworkInfo(demux(), &f, scene_uid.data(), 1000), 0) << fx.messages.all();
    EXPECT_EQ(+f.scheme_code, 12u);

    std::memset(&f, 0xff, sizeof f);
    const ul unknown = fb::dm_set_uid(missing);
    EXPECT_EQ(mxfDemuxGetDMFrameworkInfo(demux(), &f, unknown.data(), 0), 1);
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMFrameworkInfo - DM Framework not found")) << fx.messages.all();
    const mxfdmux_dm_framework_info_tt zero{};
    EXPECT_EQ(std::memcmp(&f, &zero, sizeof f), 0);

    EXPECT_EQ(mxfDemuxGetDMFrameworkInfo(demux(), &f, nullptr, 7), 1);
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMFrameworkInfo - Invalid framework set index 7, range is 0 .. 6"));
    EXPECT_EQ(mxfDemuxGetDMFrameworkInfo(demux(), nullptr, nullptr, 0), 1);
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMFrameworkInfo - Invalid mxfdmux_dm_framework_info_tt parameter"));
}

TEST_F(dm_file, every_framework_value_is_the_bytes_the_writer_wrote) {
    const fb::file_layout layout = dm_layout();
    open(layout);
    ASSERT_EQ(mxfDemuxOpenDMParser(demux()), 0) << fx.messages.all();
    for (int index : {private_set, production, clip_framework, scene, titles, unlisted, large}) {
        SCOPED_TRACE("set " + std::to_string(index));
        const bytes expected = value_of(layout, index);
        int32_t status = 1;
        // Exactly the value's size, then more than it needs: the value and nothing after it.
        for (uint64_t size : {uint64_t(expected.size()), uint64_t(expected.size() + 1)}) {
            std::vector<uint8_t> got = data(index, size, status);
            ASSERT_EQ(status, 0) << fx.messages.all();
            EXPECT_EQ(bytes(got.begin(), got.begin() + std::ptrdiff_t(expected.size())), expected);
            // With the exact size this is the spare byte behind the stated buffer; with one byte
            // more it lies inside the stated size and still must not be written.
            EXPECT_EQ(got[expected.size()], 0xee);
        }
    }
    EXPECT_TRUE(errors().empty()) << fx.messages.all();
}

TEST_F(dm_file, a_buffer_one_byte_short_is_refused_with_both_sizes_and_left_untouched) {
    const fb::file_layout layout = dm_layout();
    open(layout);
    ASSERT_EQ(mxfDemuxOpenDMParser(demux()), 0);
    const std::size_t length = value_of(layout, large).size();
    int32_t status = 0;
    // One byte less than needed is the closest size that must be refused. There is no partial
    // copy: the size is compared before the first byte is written.
    std::vector<uint8_t> got = data(large, length - 1, status);
    EXPECT_EQ(status, 1);
    const std::string message = "mxfDemuxGetDMFrameworkData - insufficient buffer size " + std::to_string(length - 1) +
                                ", required " + std::to_string(length);
    EXPECT_TRUE(contains(errors(), message)) << fx.messages.all();
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0xee; }));
}

TEST_F(dm_file, framework_data_checks_its_arguments_in_order) {
    open(dm_layout());
    const ul uid = fb::dm_set_uid(production);
    uint8_t buffer[1024];
    // Id and buffer are null too, yet the message names the parser, so that check comes first. The
    // steps below remove one cause at a time, which brings up the next check: id, buffer, then the
    // lookup.
    EXPECT_EQ(mxfDemuxGetDMFrameworkData(demux(), nullptr, nullptr, sizeof buffer), 1);
    EXPECT_EQ(errors().back(), "mxfDemuxGetDMFrameworkData - A DM parser is not open");
    ASSERT_EQ(mxfDemuxOpenDMParser(demux()), 0);
    EXPECT_EQ(mxfDemuxGetDMFrameworkData(demux(), nullptr, nullptr, sizeof buffer), 1);
    EXPECT_EQ(errors().back(), "mxfDemuxGetDMFrameworkData - Invalid framework_id parameter");
    EXPECT_EQ(mxfDemuxGetDMFrameworkData(demux(), uid.data(), nullptr, sizeof buffer), 1);
    EXPECT_EQ(errors().back(), "mxfDemuxGetDMFrameworkData - Invalid framework_buffer parameter");
    const ul unknown = fb::dm_set_uid(missing);
    EXPECT_EQ(mxfDemuxGetDMFrameworkData(demux(), unknown.data(), buffer, sizeof buffer), 1);
    EXPECT_EQ(errors().back(), "mxfDemuxGetDMFrameworkData - DM Framework not found");
}

TEST_F(dm_file, sets_no_segment_references_know_the_framework_sets_that_reference_them) {
    open(dm_layout());
    // Returns the library's own record by reference, so that records can be compared by address. A
    // reference cannot be null, and ASSERT does not work in a lambda that returns a value, so a
    // set that is not found throws.
    auto record = [&](int index) -> const dm_framework_record& {
        const dm_framework_entry* entry = find_dm_framework(fx.inst(), mxf_ul{});
        EXPECT_EQ(entry, nullptr);
        ul uid = fb::dm_set_uid(index);
        mxf_ul id{};
        std::memcpy(id.bytes, uid.data(), 16);
        entry = find_dm_framework(fx.inst(), id);
        if (!entry) throw std::runtime_error("no framework " + std::to_string(index));
        return *entry->record;
    };
    const dm_framework_record& production_set = record(production);
    EXPECT_EQ(production_set.referenced_by_segment, 1);
    ASSERT_NE(production_set.referencing_segment, nullptr);
    EXPECT_EQ(production_set.referencing_segment->duration, 0);
    // No other set references production, which shows as a null pointer and not as an empty list.
    EXPECT_EQ(production_set.referencing_sets, nullptr);
    // Titles through the production framework's batch, the unlisted set
    // through the scene framework's single reference.
    for (auto [target, source] : {std::pair{titles, production}, std::pair{unlisted, scene}}) {
        const dm_framework_record& referenced = record(target);
        EXPECT_EQ(referenced.referenced_by_segment, 0);
        ASSERT_NE(referenced.referencing_sets, nullptr) << target;
        ASSERT_EQ(referenced.referencing_sets->items.size(), 1u);
        // The address must be that of the listed record itself, not of a copy with the same
        // contents.
        EXPECT_EQ(referenced.referencing_sets->items[0], &record(source));
    }
}

// ---- The DM parser in every order of calls --------------------------------------------------------

TEST_F(dm_file, dm_parser_calls_in_every_order) {
    const fb::file_layout layout = dm_layout();
    open(layout);
    int32_t status = 0;
    data(production, 4096, status);
    EXPECT_EQ(status, 1);

    ASSERT_EQ(mxfDemuxOpenDMParser(demux()), 0);
    ASSERT_EQ(mxfDemuxOpenDMParser(demux()), 0);  // already open: said, and not a failure
    EXPECT_TRUE(contains(errors(), "mxfDemuxOpenDMParser - The parser is already open."));
    data(production, 4096, status);
    EXPECT_EQ(status, 0);

    // The DM parser is not one of the numbered parsers: parser exports cannot reach it.
    mxfdmux_parser_settings settings{};
    const uint32_t number = mxfDemuxNewParser(demux(), &settings);
    EXPECT_EQ(number, 1u);
    mxfDemuxFreeParser(demux(), number);
    // Number 2 was not given out. Freeing it, like freeing number 1, must leave the DM parser
    // usable, as the next fetch shows.
    mxfDemuxFreeParser(demux(), 2);
    data(production, 4096, status);
    EXPECT_EQ(status, 0) << fx.messages.all();

    EXPECT_EQ(mxfDemuxCloseDMParser(demux()), 0);
    // Closing a second time is no failure, so a caller need not track whether the DM parser is
    // open.
    EXPECT_EQ(mxfDemuxCloseDMParser(demux()), 0);
    // The first fetch of this test left the same text in the list; without clearing, contains
    // would find that old message.
    fx.messages.clear();
    data(production, 4096, status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMFrameworkData - A DM parser is not open"));

    // Closing the file with the DM parser open forgets it with everything else.
    ASSERT_EQ(mxfDemuxOpenDMParser(demux()), 0);
    mxfDemuxClose(demux());
    fx.messages.clear();
    data(production, 4096, status);
    EXPECT_EQ(status, 1);
    // The file check comes before the parser check, so the message is about the file although no
    // DM parser is open either.
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMFrameworkData - A file is not open"));
    EXPECT_EQ(mxfDemuxOpenDMParser(demux()), 1);
    EXPECT_TRUE(contains(errors(), "mxfDemuxOpenDMParser - A file is not open."));
    mxfdmux_dm_track_info_tt track{};
    EXPECT_EQ(mxfDemuxGetDMTrackInfo(demux(), &track, 0), 1);
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMTrackInfo - A file is not open"));
    mxfdmux_dm_framework_info_tt framework{};
    EXPECT_EQ(mxfDemuxGetDMFrameworkInfo(demux(), &framework, nullptr, 0), 1);
    EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMFrameworkInfo - A file is not open"));
    EXPECT_EQ(mxfDemuxCloseDMParser(demux()), 0);

    // A new open starts without a DM parser.
    ASSERT_EQ(mxfDemuxOpen(demux(), nullptr, file_.name().c_str()), 0);
    fx.messages.clear();
    EXPECT_EQ(mxfDemuxOpenDMParser(demux()), 0);
    // Opening returns 0 even when a parser is already open, so the absence of this message is what
    // shows that the old one was forgotten.
    EXPECT_FALSE(contains(errors(), "mxfDemuxOpenDMParser - The parser is already open."));
    std::vector<uint8_t> got = data(scene, value_of(layout, scene).size(), status);
    EXPECT_EQ(status, 0);
}

// Each step of creating the DM parser that fails is told with its own
// message and nothing else; the open file stays usable and a later call
// succeeds.
TEST_F(dm_file, a_dm_parser_that_cannot_be_created_says_only_so) {
    const fb::file_layout layout = dm_layout();
    open(layout);
    mxf::testing::fail_allocation(1);  // the parser record
    EXPECT_EQ(mxfDemuxOpenDMParser(demux()), 1);
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(errors(), std::vector<std::string>{"mxfDemuxOpenDMParser - Failed to create parser."});
    fx.messages.clear();
    mxf::testing::fail_allocation(2);  // its file buffer
    EXPECT_EQ(mxfDemuxOpenDMParser(demux()), 1);
    mxf::testing::fail_allocation(0);
    EXPECT_TRUE(contains(errors(), "mxfDemuxOpenDMParser - Failed to init parser.")) << fx.messages.all();
    EXPECT_FALSE(contains(errors(), "mxfDemuxOpenDMParser - Failed to create parser.")) << fx.messages.all();
    fx.messages.clear();
    ASSERT_EQ(mxfDemuxOpenDMParser(demux()), 0) << fx.messages.all();
    int32_t status = 1;
    data(production, 4096, status);
    EXPECT_EQ(status, 0) << fx.messages.all();
}

TEST(dm_exports, freeing_an_instance_with_the_dm_parser_open_releases_it) {
    temp_file file;
    file.write(fb::build(dm_layout()));
    // Goes through mxfDemuxNew and mxfDemuxFree and not the fixture, because the release of a
    // whole instance is what is tested here.
    const mxfdmux_settings settings{};
    mxfdmux_tt demux = mxfDemuxNew(nullptr, nullptr, &settings);
    ASSERT_NE(demux, nullptr);
    ASSERT_EQ(mxfDemuxOpen(demux, nullptr, file.name().c_str()), 0);
    EXPECT_EQ(mxfDemuxOpenDMParser(demux), 0);
    mxfDemuxFree(demux);  // the sanitizer build sees a leak or a double release
}

// A file opened from a buffer through the caller's external I/O: the DM
// parser reads through it too, and fetching framework values between pushes
// moves no demultiplexing parser.
TEST(dm_exports, the_dm_parser_reads_through_external_io_between_pushes) {
    const fb::file_layout layout = dm_layout();
    const bytes content = fb::build(layout);
    // Plays the file from a new host and returns one digest per unit. The two runs differ in
    // nothing but the fetches in the middle, so equal results mean that fetching did not disturb
    // delivery.
    auto run = [&](bool fetch_between) {
        dh::host host;
        EXPECT_EQ(host.open_bytes(content.data(), content.size()), 0) << host.sent().all();
        EXPECT_TRUE(host.attach({}, dh::options{}));
        // Stops early so that the fetches fall between pushes; the later call runs to the end.
        host.run(5);
        if (fetch_between) {
            EXPECT_EQ(mxfDemuxOpenDMParser(host.demux()), 0) << host.sent().all();
            for (int index : {production, large, private_set}) {
                const bytes expected = value_of(layout, index);
                bytes got(expected.size());
                const ul id = fb::dm_set_uid(index);
                EXPECT_EQ(mxfDemuxGetDMFrameworkData(host.demux(), id.data(), got.data(), got.size()), 0)
                    << host.sent().all();
                EXPECT_EQ(got, expected) << "set " << index;
            }
        }
        const dh::run_result r = host.run(100000);
        EXPECT_TRUE(r.ended);
        std::vector<std::string> digests;
        for (const dh::stream_log& log : host.logs()) {
            // Content and position in one string: a unit with the right bytes from the wrong place
            // would differ as well.
            for (const dh::unit& u : log.units) digests.push_back(u.md5 + "@" + std::to_string(u.value_offset));
        }
        return digests;
    };
    const std::vector<std::string> plain = run(false);
    // Two empty lists would compare equal, so the plain run has to deliver something.
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(run(true), plain);
}

// The framework set written last before the essence, with its 2-byte BER
// length replaced.
bytes with_large_set_length(const fb::file_layout& layout, uint64_t length_from_value) {
    bytes content = fb::build(layout);
    const bytes value = value_of(layout, large);
    auto at = std::search(content.begin(), content.end(), value.begin(), value.end());
    // The three bytes before the value hold its length, where 82 means that two length bytes
    // follow. The distance is checked first so that the read stays inside the content. With two
    // bytes to write, length_from_value must stay below 65536; 500 is written as 01 F4.
    if (at == content.end() || at - content.begin() < 3 || *(at - 3) != 0x82)
        throw std::runtime_error("large set not found");
    *(at - 2) = uint8_t(length_from_value >> 8);
    *(at - 1) = uint8_t(length_from_value);
    // The size of the content is unchanged, so offsets taken from the plain file still hold.
    return content;
}

std::size_t value_offset_of_large(const fb::file_layout& layout, const bytes& content) {
    const bytes value = value_of(layout, large);
    return std::size_t(std::search(content.begin(), content.end(), value.begin(), value.end()) - content.begin());
}

std::size_t footer_offset(const bytes& content) {
    const ul footer_key = keys::footer_partition;
    return std::size_t(std::search(content.begin(), content.end(), footer_key.begin(), footer_key.end()) -
                       content.begin());
}

// The set's length swallows the essence that follows the header metadata:
// the file no longer opens, and nothing of it is left behind.
TEST(dm_exports, a_framework_length_past_its_partition_fails_the_open_cleanly) {
    const fb::file_layout layout = dm_layout();
    const bytes plain = fb::build(layout);
    // Counted from the value, the distance to the footer plus 8 makes the set end 8 bytes inside
    // the footer partition, beyond its own partition but not beyond the file.
    const uint64_t past = footer_offset(plain) - value_offset_of_large(layout, plain) + 8;
    temp_file file;
    file.write(with_large_set_length(layout, past));
    library_fixture fx;
    EXPECT_NE(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0);
    // A failed open must leave no lists behind, or later calls could answer for a file that is not
    // open.
    EXPECT_EQ(fx.inst().file_open, 0u);
    EXPECT_TRUE(fx.inst().dm_tracks.empty());
    EXPECT_TRUE(fx.inst().dm_frameworks.empty());
}

// A framework record whose value would run past the partition that holds
// it, or past the end of the file, is not read: the bytes there belong to
// something else, or are not there.
TEST_F(dm_file, a_framework_value_past_its_partition_or_the_file_is_not_handed_out) {
    const fb::file_layout layout = dm_layout();
    const bytes content = fb::build(layout);
    open(content);
    ASSERT_EQ(mxfDemuxOpenDMParser(demux()), 0);
    const ul id = fb::dm_set_uid(large);
    mxf_ul uid{};
    std::memcpy(uid.bytes, id.data(), 16);
    // The record is changed in memory after a successful open. Such a length in the file would
    // already fail the open, and the check in the data call would not be reached.
    const dm_framework_entry* entry = find_dm_framework(fx.inst(), uid);
    ASSERT_NE(entry, nullptr);
    // position is the file offset of the value's first byte, so this is the room left before the
    // footer.
    const uint64_t to_footer = footer_offset(content) - uint64_t(entry->record->position);
    // One byte into the footer, one byte past the file, and two lengths so large that position +
    // length overflows, signed or unsigned. The range check must not rest on such a sum.
    for (uint64_t length : {to_footer + 1, uint64_t(content.size()) - uint64_t(entry->record->position) + 1,
                            uint64_t(INT64_MAX), ~uint64_t(0)}) {
        SCOPED_TRACE("length " + std::to_string(length));
        entry->record->length = length;
        fx.messages.clear();
        std::vector<uint8_t> buffer(4096, 0xee);
        // The largest possible size is claimed to get past the buffer size check. The real buffer
        // has 4096 bytes, so the refusal must come before anything is copied.
        EXPECT_EQ(mxfDemuxGetDMFrameworkData(demux(), id.data(), buffer.data(), ~uint64_t(0)), 1);
        EXPECT_TRUE(contains(errors(), "mxfDemuxGetDMFrameworkData - Failed to read framework data."))
            << fx.messages.all();
    }
    // Up to the next partition is still this partition's.
    entry->record->length = to_footer;
    // The limit is inclusive: a value may end exactly where the footer begins. The buffer is as
    // long as that, since here the copy does take place.
    std::vector<uint8_t> buffer(static_cast<std::size_t>(to_footer), 0);
    EXPECT_EQ(mxfDemuxGetDMFrameworkData(demux(), id.data(), buffer.data(), buffer.size()), 0) << fx.messages.all();
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), content.begin() + entry->record->position));
}

TEST(dm_exports, a_framework_set_cut_short_by_the_end_of_the_file_leaves_the_file_unopened) {
    const fb::file_layout layout = dm_layout();
    const bytes plain = fb::build(layout);
    // 100 bytes more than the file holds from the value on, so the set runs past the file and not
    // just past its partition.
    const uint64_t past_end = plain.size() - value_offset_of_large(layout, plain) + 100;
    temp_file file;
    file.write(with_large_set_length(layout, past_end));
    library_fixture fx;
    // Exactly 2 is expected below, while the test with a length past its partition accepts any
    // code but 0.
    const int32_t opened = mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str());
    // The header metadata does not fit the file (yet): a file still being written.
    EXPECT_EQ(opened, 2) << fx.messages.all();
    EXPECT_EQ(fx.inst().file_open, 0u);
    EXPECT_TRUE(fx.inst().dm_tracks.empty());
    EXPECT_TRUE(fx.inst().dm_frameworks.empty());
    EXPECT_EQ(mxfDemuxOpenDMParser(&fx.inst()), 1);
}

// The other arguments are valid, so the missing instance is the sole cause and the return code the
// only report. Closing the DM parser fails here, while on an instance without an open one it
// succeeds.
TEST(dm_exports, a_null_instance_fails_silently) {
    uint8_t id[16] = {};
    uint8_t buffer[16];
    mxfdmux_dm_track_info_tt track{};
    mxfdmux_dm_framework_info_tt framework{};
    EXPECT_EQ(mxfDemuxGetDMTrackInfo(nullptr, &track, 0), 1);
    EXPECT_EQ(mxfDemuxGetDMFrameworkInfo(nullptr, &framework, id, 0), 1);
    EXPECT_EQ(mxfDemuxGetDMFrameworkData(nullptr, id, buffer, sizeof buffer), 1);
    EXPECT_EQ(mxfDemuxOpenDMParser(nullptr), 1);
    EXPECT_EQ(mxfDemuxCloseDMParser(nullptr), 1);
}

}  // namespace
}  // namespace mxf::test
