// The shared corpus through the public interface, compared with ffprobe.
//
// Every file of the corpus manifest is opened once, in a fresh instance; its
// picture and sound streams are matched to ffprobe's video and audio streams
// by kind and order (data streams are left out on both sides) and compared
// field by field. ffprobe is a peer, not the truth: where the two disagree
// because of what the MXF says or of what this library is documented to do,
// the case is a row of `known_differences` with its reason. Files that do not
// open here, or that ffprobe cannot open, are rows of `outcomes`. Any other
// difference fails, and so does a row that no file needs any more.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>

#include "conformance/corpus_support.h"

namespace mxf::test {
namespace {

using namespace corpus;

// ---- Tables ----------------------------------------------------------------------------------------------------

enum class field {
    // The two counts are compared once per file. The fields after them, except the timecode, are
    // compared for each pair of streams that exists on both sides.
    picture_streams,
    sound_streams,
    width,
    height,
    frame_rate,
    // One enumerator serves both kinds of stream, so a `known_differences` row on duration applies
    // to the pictures and the sound of its file alike.
    duration,  // edit units for pictures, samples for sound
    sample_rate,
    channels,
    bits_per_sample,
    timecode,
};

// Indexed by the value of `field`, so the names must stand in the order of the enumerators. The
// assertion below checks only how many there are: two swapped names would still compile and
// mislabel the messages.
constexpr const char* field_names[] = {"picture streams", "sound streams", "width",    "height",          "frame rate",
                                       "duration",        "sample rate",   "channels", "bits per sample", "timecode"};
// `timecode` has the value 9, so ten names are expected. It must stay the last enumerator: one
// added after it would not be counted here, and `name_of` would read past the array for it.
static_assert(std::size(field_names) == size_t(field::timecode) + 1, "a name for every field");

const char* name_of(field f) { return field_names[size_t(f)]; }

// What a row tolerates, decided by `explains` for integer values. Frame rate and timecode are
// passed on as text, and there only `differs` is accepted.
enum class relation {
    differs,      // any other value
    fewer,        // ours is smaller (streams the library does not support)
    field_height  // ours is the height of one field: theirs is twice ours, and our frame layout is separate fields
};

// A row is looked up only once two values are unequal. It is chosen by file pattern and field, not
// by stream, so it covers that field in every stream of the file.
struct known_difference {
    const char* files;  // pattern over the manifest path, '*' for any run of characters
    field what;
    relation how;
    const char* reason;
};

// FrameLayout 1 (separate fields): the picture descriptor's heights are those
// of one field, and the library reports them as they stand (DisplayHeight,
// or StoredHeight for the D-10 codings); ffprobe reports the decoded frame.
constexpr char separate_fields[] =
    "FrameLayout 1 (separate fields): the library reports the descriptor's field height, ffprobe the frame";

// The first row that matches file and field decides. `field_height` demands an exact factor of
// two: the D-10 file fits with 304 against 608, while sample.mxf needs `differs`, because twice
// its 288 is 576 and ffprobe reports 608.
constexpr known_difference known_differences[] = {
    {"gen/op1a_mpeg2i_576i25_s16_2ch.mxf", field::height, relation::field_height, separate_fields},
    {"gen/op1a_mpeg2lg_576i25_s16_2ch.mxf", field::height, relation::field_height, separate_fields},
    {"gen/op1a_mpeg2lg422_1080i2997_s24_8x1ch.mxf", field::height, relation::field_height, separate_fields},
    {"gen/op1a_dv25_480i2997_s16_2ch.mxf", field::height, relation::field_height, separate_fields},
    {"gen/opatom_dv25_576i25_video.mxf", field::height, relation::field_height, separate_fields},
    {"real/regxmllib/open-incomplete-header.mxf", field::height, relation::field_height, separate_fields},
    {"gen/d10_imx30_625i25_s24_4ch.mxf", field::height, relation::field_height,
     "D-10 coding (PictureEssenceCoding ..01 02 01 05): the library reports StoredHeight 304, one field of the "
     "coded 720x608 frame ffprobe decodes (FrameLayout 1)"},
    {"real/bmx/sample.mxf", field::height, relation::differs,
     "MPEG-2 422P@ML with FrameLayout 1: the library reports DisplayHeight 288 (one field); ffprobe decodes the "
     "coded frame, VBI lines included, 608 = 2 x StoredHeight 304"},
    {"real/regxmllib/indirect.mxf", field::duration, relation::differs,
     "clip-wrapped VC-3 whose source clips and sequences say 750 edit units; the file holds one frame and its "
     "index table segment one entry, which ffprobe counts"},
};

// The expected result of opening the files that match `files`. A file without a row is expected to
// open both here and in ffprobe, so only the exceptions are listed.
struct outcome {
    const char* files;
    int32_t open_result;  // of mxfDemuxOpen
    bool ffprobe_opens;   // ffprobe's JSON has a format or streams
    // Looked for as a substring of the collected errors, and only when the open really fails. A
    // null pointer leaves the text unchecked.
    const char* message;  // an error the open sends, when it fails
    // For a file that opens here but not in ffprobe: the streams its header metadata describes.
    int picture_streams, sound_streams;
    // Printed when an expectation about the row fails; it has no part in the matching.
    const char* reason;
};

// These three texts are compared with what the library sends, so a change of wording there has to
// be repeated here.
constexpr char edit_rate_message[] = "demux_mxf - Unable to determine stream edit rate";
constexpr char containers_message[] = "demux_mxf - Unknown essence containers";
constexpr char file_type_message[] = "demux_mxf - Unknown file type!";

constexpr char sound_in_samples[] =
    "every track has EditRate 48000/1 and none a frame rate; the library counts sound in frame-rate edit units";
constexpr char timed_text[] = "timed text (essence container 0d 01 03 01 02 13 01 01) is not supported";
constexpr char iab[] = "IAB (essence container 0d 01 03 01 02 1d 01 01) is not supported";
constexpr char encrypted[] = "encrypted essence (essence container 0d 01 03 01 02 0b 01 00) is not supported";
constexpr char isxd[] = "ISXD data (essence container 0e 09 06 07 01 01 01 03) is not supported";
constexpr char aces[] = "ACES pictures (essence container 0d 01 03 01 02 19 01 00) are not supported";
constexpr char mga[] = "MGA / S-ADM sound (essence container 0d 01 03 01 02 25 02 00) is not supported";

// Searched from the top, and the first matching pattern wins. A row whose files are all caught by
// an earlier pattern is never counted, and the test then reports it as matching no file. The two
// stream counts are read only where the open result is 0 and ffprobe refuses the file; the other
// rows carry 0, 0.
constexpr outcome outcomes[] = {
    // Refused here, opened by ffprobe.
    {"real/regxmllib/audio1.mxf", 1, true, edit_rate_message, 0, 0, sound_in_samples},
    {"real/regxmllib/escape-chars.mxf", 1, true, edit_rate_message, 0, 0, sound_in_samples},
    {"real/regmxflib/audio.mxf", 1, true, edit_rate_message, 0, 0, sound_in_samples},
    {"real/photon/AUDIO.null_terminated_strings.mxf", 1, true, edit_rate_message, 0, 0, sound_in_samples},
    {"real/photon/WAV_060fe563-*.mxf", 1, true, edit_rate_message, 0, 0, sound_in_samples},
    {"gen/gst_bwf_s24_8ch_audioonly.mxf", 1, true, edit_rate_message, 0, 0,
     "every track has EditRate 10/1, which is no frame rate of the library"},
    {"real/exiftool/MXF.mxf", 1, true, edit_rate_message, 0, 0,
     "every track has EditRate 1/1, which is no frame rate of the library"},
    {"real/mxf-reader/HFR_2D_120FPS.mxf", 1, true, edit_rate_message, 0, 0,
     "EditRate 120/1 is no frame rate of the library (its highest is 60)"},
    {"gen/gst_alaw_1ch_audioonly.mxf", 1, true, containers_message, 0, 0,
     "A-law sound (essence container 0d 01 03 01 02 0a 01 00) is not supported"},
    {"real/libdcp/2007.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/libdcp/2010.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/libdcp/2014.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/libdcp/broken_smpte.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/libdcp/dummy.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/libdcp/empty_text.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/libdcp/subs.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/libdcp/sub_*.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/mxf-reader/subtitles.images.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/mxf-reader/subtitles_v1.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/photon/*_tt.mxf", 1, true, containers_message, 0, 0, timed_text},
    {"real/regmxflib/IAB_*.mxf", 1, true, containers_message, 0, 0, iab},
    {"real/regmxflib/iab.mxf", 1, true, containers_message, 0, 0, iab},
    {"real/photon/IAB_*.mxf", 1, true, containers_message, 0, 0, iab},
    {"real/photon/meridian_2398_IAB_5f*.mxf", 1, true, containers_message, 0, 0, iab},
    {"real/photon/ST2067-203_audio_track_file__*.mxf", 1, true, containers_message, 0, 0, mga},

    // Refused by both.
    {"real/mxf-reader/subtitles_v9.mxf", 1, false, containers_message, 0, 0, timed_text},
    {"real/mxf-reader/encrypted-key-*.mxf", 1, false, containers_message, 0, 0, encrypted},
    {"real/libdcp/encryption_test__*.mxf", 1, false, containers_message, 0, 0, encrypted},
    {"real/photon/ISXD_TEST_1_01_dovi_isxd.mxf", 1, false, containers_message, 0, 0, isxd},
    {"real/photon/DOLBY_*.mxf", 1, false, containers_message, 0, 0, isxd},
    {"real/mrx-tool/*ISXD.mxf", 1, false, containers_message, 0, 0, isxd},
    {"real/mrx-tool/all.mxf", 1, false, containers_message, 0, 0, isxd},
    {"real/mrx-tool/testdata__rexy_sunbathe_mrx.mxf", 1, false, containers_message, 0, 0, isxd},
    {"real/mrx-tool/rexy_sunbathe_mrx.mxf", 1, false, containers_message, 0, 0,
     "the partition pack lists two essence element keys (01 02 01 05 0e 09 ..., 01 02 01 01 0f 02 ...) where "
     "essence container labels belong"},
    {"real/photon/reel*.mxf", 1, false, containers_message, 0, 0, aces},
    {"real/photon/PhotonApp5TestNoContainerConstraintsSubDescriptor__reel*.mxf", 1, false, containers_message, 0, 0,
     aces},
    {"real/regxmllib/class14.mxf", 1, false, containers_message, 0, 0,
     "Dolby Atmos data (private essence container 0e 09 06 05 00 00 00 00) is not supported"},
    {"real/mxf-reader/broken.mxf", 1, false, file_type_message, 0, 0,
     "the file begins inside header metadata: its first key is an essence container label, no header partition"},
    {"real/mxf-rescue/footer.mxf", 1, false, file_type_message, 0, 0,
     "the file is a footer partition alone, without a header partition"},

    // Opened here, refused by ffprobe.
    {"real/regxmllib/audio2.mxf", 0, false, nullptr, 0, 1,
     "ffprobe refuses the AudioChannelLabelSubDescriptor with MCA channel ID 0; the header metadata describes one "
     "2-channel wave track of 2000 samples"},
    {"real/regxmllib/utf8_embedded_text.mxf", 2, false, "demux_mxf - Unable to process sequential parsing of file", 0,
     0,
     "header metadata without essence (\"no essence\" to ffprobe): the scan for the streams' essence runs to the "
     "end of the data, which the open reports as a file that holds too little data yet"},
    {"real/mxf-rescue/header.mxf", 2, true, nullptr, 0, 0,
     "a header partition alone, cut before its footer: the walk over the essence runs to the end of the data, "
     "which the open reports as a file that holds too little data yet"},
};

// Returns a pointer into the static table, or null when no pattern matches. Callers rely on the
// address: it is the key under which the use of a row is counted.
const outcome* outcome_of(const std::string& file) {
    for (const outcome& row : outcomes) {
        // `row` has to be a reference. The address of a loop copy would dangle after the return
        // and would match no key in the final check for unused rows.
        if (matches(row.files, file.c_str())) return &row;
    }
    return nullptr;
}

class CorpusConformance : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the checks for unused rows do
        // not fail merely because there is no corpus.
        if (!present()) GTEST_SKIP() << "no corpus at " << root();
    }
};

// True when at least one error contains the text. Further errors, before or after it, do not
// matter.
bool has_message(const our_view& ours, const char* message) {
    for (const std::string& e : ours.errors) {
        if (e.find(message) != std::string::npos) return true;
    }
    return false;
}

// Puts each error on a line of its own, with the line break in front, so the result can be
// appended to a failure message and adds nothing when there are no errors.
std::string all_errors(const our_view& ours) {
    std::string text;
    for (const std::string& e : ours.errors) text += "\n  " + e;
    return text;
}

// ---- Opening ---------------------------------------------------------------------------------------------------

TEST_F(CorpusConformance, EveryFileOpensOrFailsAsRecorded) {
    std::map<const outcome*, int> used;
    for (const corpus_file& f : files()) {
        SCOPED_TRACE(f.name);
        const outcome* row = outcome_of(f.name);
        // Without a row the file must open, hence 0. The checks below are all non-fatal, so one
        // bad file does not hide the results of those after it.
        const int32_t expected = row ? row->open_result : 0;
        // A failed open ends with 1, or 2 for a file too short yet; never anything else.
        EXPECT_TRUE(f.ours.open_result >= 0 && f.ours.open_result <= 2) << f.ours.open_result;
        EXPECT_EQ(f.ours.open_result, expected) << (row ? row->reason : "no outcome row") << all_errors(f.ours);
        EXPECT_EQ(f.theirs.opened, row ? row->ffprobe_opens : true);
        // An empty ffprobe result counts as a refusal only if ffprobe left an error with it.
        // Otherwise missing reference data could pass for a file that ffprobe cannot open.
        if (!f.theirs.opened) {
            EXPECT_TRUE(f.has_ffprobe_error) << "ffprobe's JSON is empty but it left no error";
        }
        // Tests the actual result, not the expected one, so a file that opens against its row is
        // still checked for consistent information.
        if (f.ours.open_result == 0) {
            EXPECT_TRUE(f.ours.consistent)
                << "an information export failed after open, or an index disagrees with its compact copy";
        }
        if (f.ours.open_result != 0 && row && row->message) {
            EXPECT_TRUE(has_message(f.ours, row->message)) << row->message << all_errors(f.ours);
        }
        // StreamsMatchFfprobe passes over files ffprobe refuses, so the stream counts are checked
        // here against the row instead. For audio2.mxf that means no picture stream and one sound
        // stream.
        if (row && row->open_result == 0 && !row->ffprobe_opens) {
            EXPECT_EQ(int(f.ours.pictures.size()), row->picture_streams) << row->reason;
            EXPECT_EQ(int(f.ours.sounds.size()), row->sound_streams) << row->reason;
        }
        // Counted even if an expectation above failed: the row did match a file, and should not be
        // reported as unused as well.
        if (row) used[row]++;
    }
    for (const outcome& row : outcomes) {
        // `operator[]` inserts a zero for a row that was never counted, so an absent key and a
        // count of zero give the same failure.
        EXPECT_NE(used[&row], 0) << "no corpus file matches the outcome row " << row.files;
    }
}

// ---- Streams against ffprobe -----------------------------------------------------------------------------------

constexpr uint8_t layout_separate_fields = 1;

// Decides whether two unequal values fit the relation of a row. `our_picture` may be null, as it
// is for stream counts and sound fields; a `field_height` row then explains nothing.
bool explains(const known_difference& row, const picture* our_picture, int64_t ours, int64_t theirs) {
    switch (row.how) {
    case relation::differs:
        // Needs no test of its own, because `check` returns early on equal values.
        return true;
    case relation::fewer:
        return ours < theirs;
    case relation::field_height:
        // With separate fields, 304 here against 608 there is accepted, and 304 against 576 is
        // not. The layout is tested too, so a mere factor of two in another layout still fails.
        return our_picture && our_picture->frame_layout == layout_separate_fields && theirs == 2 * ours;
    }
    // Every enumerator returns above, so this is reached only by a value outside the enumeration.
    return false;
}

// Compares one file. It holds references only, so the file and the usage map must outlive it; the
// map is shared by all files, which lets the test find unused rows at the end.
struct comparison {
    const corpus_file& file;
    std::map<const known_difference*, int>& used;

    void check(field what, int64_t ours, int64_t theirs, const picture* our_picture = nullptr) {
        // Equal values return before the table is searched. A row is therefore not counted once
        // its difference has gone, and so shows up as no longer seen.
        if (ours == theirs) return;
        report(what, std::to_string(ours), std::to_string(theirs),
               [&](const known_difference& row) { return explains(row, our_picture, ours, theirs); });
    }

    // The template parameter hides the free function `explains` inside this method. The decision
    // is made by the callable `explained`, so that text values can bring a test of their own.
    template <class explains>
    void report(field what, const std::string& ours, const std::string& theirs, explains&& explained) {
        for (const known_difference& row : known_differences) {
            if (row.what != what || !matches(row.files, file.name.c_str())) continue;
            // A difference that does not fit its row fails here, and the search ends with that
            // row: a second one for the same file and field would not be tried.
            EXPECT_TRUE(explained(row)) << name_of(what) << ": ours " << ours << ", ffprobe " << theirs
                                        << " does not fit the known difference: " << row.reason;
            // Counted whether or not the difference fitted, so that a misfit gives one failure and
            // not a second one about an unused row.
            used[&row]++;
            return;
        }
        ADD_FAILURE() << name_of(what) << ": ours " << ours << ", ffprobe " << theirs;
    }

    void compare() {
        const our_view& ours = file.ours;
        const peer_view& theirs = file.theirs;
        check(field::picture_streams, int64_t(ours.pictures.size()), int64_t(theirs.pictures.size()));
        check(field::sound_streams, int64_t(ours.sounds.size()), int64_t(theirs.sounds.size()));
        // Streams are paired by rank up to the shorter list. If the counts differ, as 2 against 1,
        // that is reported above and the first pair is still compared.
        for (size_t i = 0; i < ours.pictures.size() && i < theirs.pictures.size(); ++i) {
            SCOPED_TRACE("picture stream " + std::to_string(i));
            const picture& o = ours.pictures[i];
            const picture& t = theirs.pictures[i];
            check(field::width, o.width, t.width, &o);
            check(field::height, o.height, t.height, &o);
            if (!same_value(o.rate, t.rate)) {
                // Rates go to `report` directly, as text, since `check` takes integers. Only a
                // `differs` row can explain them.
                report(field::frame_rate, text_of(o.rate), text_of(t.rate),
                       [](const known_difference& row) { return row.how == relation::differs; });
            }
            check(field::duration, o.duration, t.duration, &o);
        }
        for (size_t i = 0; i < ours.sounds.size() && i < theirs.sounds.size(); ++i) {
            SCOPED_TRACE("sound stream " + std::to_string(i));
            const sound& o = ours.sounds[i];
            const sound& t = theirs.sounds[i];
            check(field::sample_rate, o.sample_rate, t.sample_rate);
            check(field::channels, o.channels, t.channels);
            check(field::bits_per_sample, o.bits_per_sample, t.bits_per_sample);
            check(field::duration, o.duration, t.duration);
        }
        // The start timecode belongs to the file and not to a stream, so it is compared once,
        // outside both loops.
        if (ours.start != theirs.start) {
            report(field::timecode, text_of(ours.start), text_of(theirs.start),
                   [](const known_difference& row) { return row.how == relation::differs; });
        }
    }
};

TEST_F(CorpusConformance, StreamsMatchFfprobe) {
    std::map<const known_difference*, int> used;
    int compared = 0;
    for (const corpus_file& f : files()) {
        // Needs both sides. Files that fail on either are judged by
        // EveryFileOpensOrFailsAsRecorded, and a `known_differences` row for such a file would
        // never be counted.
        if (f.ours.open_result != 0 || !f.theirs.opened) continue;
        SCOPED_TRACE(f.name);
        comparison{f, used}.compare();
        ++compared;
    }
    // Keeps the test from passing when every file was left out by the condition above.
    EXPECT_GT(compared, 0);
    RecordProperty("files_compared", compared);
    for (const known_difference& row : known_differences) {
        EXPECT_NE(used[&row], 0) << "the known difference (" << row.files << ", " << name_of(row.what)
                                 << ") is no longer seen";
    }
}

}  // namespace
}  // namespace mxf::test
