// Essence outside the library's tables, opened with open_all_essence: the
// essence codes and stream types of its labels, the labels and keys the
// setting counts, and whole files through the exports, both ways: refused
// (or skipped, with the track named) without the setting, streams whose
// elements are delivered as stored with it.
#include "streams/other_essence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "demux_host.h"
#include "klv/labels.h"
#include "library_fixture.h"
#include "metadata/structural_records.h"
#include "mxf_file_builder.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;
namespace dh = demux_host;

mxf_ul label_of(const ul& u) {
    mxf_ul out{};
    std::copy(u.begin(), u.end(), out.bytes);
    return out;
}

mxf_ul label(std::string_view hex) { return label_of(ul_hex(hex)); }

// ---- Essence codes and stream types ------------------------------------------------------------------------------

TEST(OtherEssence, CodesTypesAndCategoriesOfTheLabels) {
    struct row {
        const char* label;
        uint32_t kind;
        uint32_t code;
        uint32_t stream_type;
        char category;  // p picture, s sound, d data
        bool encrypted;
    };
    const row rows[] = {
        {"06 0e 2b 34 04 01 01 01 0d 01 03 01 02 05 7f 01", descriptor_cdci, 61, 100, 'p', false},
        {"06 0e 2b 34 04 01 01 0d 0d 01 03 01 02 1b 01 00", descriptor_cdci, 62, 101, 'p', false},
        {"06 0e 2b 34 04 01 01 0d 0d 01 03 01 02 19 01 00", descriptor_rgba, 63, 102, 'p', false},
        {"06 0e 2b 34 04 01 01 0d 0d 01 03 01 02 1d 01 01", descriptor_other, 64, 250, 's', false},
        {"06 0e 2b 34 04 01 01 0d 0d 01 03 01 02 25 02 00", descriptor_wave_audio, 65, 251, 's', false},
        {"06 0e 2b 34 04 01 01 01 0d 01 03 01 02 0a 01 00", descriptor_generic_sound, 66, 252, 's', false},
        {"06 0e 2b 34 04 01 01 0a 0d 01 03 01 02 13 01 01", descriptor_other, 67, 302, 'd', false},
        {"06 0e 2b 34 04 01 01 05 0e 09 06 07 01 01 01 03", descriptor_other, 68, 303, 'd', false},
        {"06 0e 2b 34 04 01 01 05 0e 09 06 05 00 00 00 00", descriptor_other, 69, 304, 'd', false},
        // Encrypted: the descriptor's kind decides, and the flag is set.
        {"06 0e 2b 34 04 01 01 07 0d 01 03 01 02 0b 01 00", descriptor_rgba, 63, 102, 'p', true},
        {"06 0e 2b 34 04 01 01 07 0d 01 03 01 02 0b 01 00", descriptor_wave_audio, 66, 252, 's', true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        bool encrypted = !r.encrypted;
        EXPECT_EQ(identify_other_essence(label(r.label), r.kind, encrypted), r.code);
        EXPECT_EQ(encrypted, r.encrypted);
        EXPECT_TRUE(is_other_essence(r.code));
        stream_record stream{};
        stream.essence_code = r.code;
        stream.clip_wrapped = 1;
        ASSERT_EQ(set_other_stream_type(stream), 0);
        EXPECT_EQ(stream.format.stream_type, r.stream_type);
        EXPECT_EQ(stream.clip_wrapped, 0) << "every element is a unit";
        EXPECT_EQ(stream.is_video != 0, r.category == 'p');
        EXPECT_EQ(stream.is_audio != 0, r.category == 's');
        EXPECT_EQ(stream.is_other_data != 0, r.category == 'd');
        EXPECT_EQ(stream.is_anc | stream.is_vbi | stream.is_mpeg_audio, 0);
    }
    for (uint32_t code : {0u, 60u, 70u}) {
        stream_record stream{};
        stream.essence_code = code;
        EXPECT_FALSE(is_other_essence(code));
        EXPECT_EQ(set_other_stream_type(stream), 1);
    }
}

TEST(OtherEssence, UncompressedCodingsFromTheDescriptor) {
    EXPECT_EQ(uncompressed_coding(descriptor_cdci, 8), coding_uncompressed_yuv);
    EXPECT_EQ(uncompressed_coding(descriptor_cdci, 10), coding_uncompressed_v210);
    EXPECT_EQ(uncompressed_coding(descriptor_cdci, 12), coding_uncompressed_other);
    EXPECT_EQ(uncompressed_coding(descriptor_rgba, 0), coding_uncompressed_rgb);
    EXPECT_EQ(uncompressed_coding(descriptor_generic_picture, 8), 0u);
}

// Labels of the labels registry count; bytes that are no label (an essence
// element key where a label belongs) do not.
TEST(OtherEssence, TheSettingCountsEveryRegistryLabel) {
    essence_container_flags flags;
    classify_other_essence_container(flags, label("06 0e 2b 34 04 01 01 0d 0d 01 03 01 02 1d 01 01"));
    EXPECT_TRUE(flags.ec_other);
    EXPECT_FALSE(flags.ec_encrypted);
    EXPECT_EQ(flags.recognised_count, 1u);
    classify_other_essence_container(flags, label("06 0e 2b 34 01 02 01 05 0e 09 05 02 01 00 01 01"));
    classify_other_essence_container(flags, label("06 0e 2b 35 04 01 01 0d 0d 01 03 01 02 1d 01 01"));
    EXPECT_EQ(flags.recognised_count, 1u);
    classify_other_essence_container(flags, label("06 0e 2b 34 04 01 01 07 0d 01 03 01 02 0b 01 00"));
    EXPECT_TRUE(flags.ec_encrypted);
    EXPECT_EQ(flags.recognised_count, 2u);
}

TEST(OtherEssence, ElementKeysOfPrivateRegistriesAndTriplets) {
    EXPECT_EQ(classify_other_essence_key(label("06 0e 2b 34 01 02 01 05 0e 09 05 02 01 00 01 01")),
              key_essence_element);
    EXPECT_EQ(classify_other_essence_key(label("06 0e 2b 34 01 02 01 05 0e 09 06 01 00 00 00 01")),
              key_essence_element);
    EXPECT_EQ(classify_other_essence_key(label("06 0e 2b 34 02 04 01 01 0d 01 03 01 02 7e 01 00")),
              key_essence_element);
    EXPECT_EQ(classify_other_essence_key(label("06 0e 2b 34 02 04 01 01 0d 01 03 01 02 7f 01 00")), key_unknown);
    EXPECT_EQ(classify_other_essence_key(label("06 0e 2b 34 01 02 01 05 0e 0a 05 02 01 00 01 01")), key_unknown);
    EXPECT_EQ(classify_other_essence_key(label("06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 7b 00")), key_unknown);
}

// ---- Whole files ---------------------------------------------------------------------------------------------

constexpr ul iab_container = labels::generic_container(0x1d, 0x01, 0x01, 0x0d);
constexpr ul alaw_container = labels::generic_container(0x0a, 0x01, 0x00);
constexpr ul iab_descriptor = keys::set(0x7b);
constexpr ul physical_descriptor = keys::set(0x4a);

mxfdmux_settings settings_with(uint8_t open_all_essence) {
    mxfdmux_settings s{};
    s.open_all_essence = open_all_essence;
    return s;
}

class OtherEssenceFile : public ::testing::Test {
protected:
    int32_t open(const fb::file_layout& layout, uint8_t open_all_essence) {
        host = std::make_unique<dh::host>(settings_with(open_all_essence));
        content = fb::build(layout);
        file.write(content);
        return host->open(file.name());
    }

    mxfdmux_stream_format_tt format(int32_t n) {
        mxfdmux_stream_format_tt f{};
        EXPECT_EQ(mxfDemuxGetStreamFormat(host->demux(), &f, n), 0);
        return f;
    }
    mxfdmux_stream_info info(int32_t n) {
        mxfdmux_stream_info i{};
        EXPECT_EQ(mxfDemuxGetStreamInfo(host->demux(), &i, n), 0);
        return i;
    }
    uint32_t stream_count() { return host->stream_count(); }

    std::unique_ptr<dh::host> host;
    temp_file file;
    bytes content;
};

// An OP1a file of sound in a descriptor set the library has no table for
// (the IAB essence descriptor): refused without the setting; with it one
// sound stream of type 250 whose 100 elements are its units, as stored.
TEST_F(OtherEssenceFile, ADescriptorOfAnotherKindBecomesAStream) {
    fb::file_layout layout = fb::op1a_sound_only(iab_container);
    layout.packages[1].essence_descriptor->key = iab_descriptor;
    layout.element_size = 40;
    EXPECT_EQ(open(layout, 0), 1);
    EXPECT_NE(host->sent().all().find("demux_mxf - Unknown essence containers"), std::string::npos);

    ASSERT_EQ(open(layout, 1), 0) << host->sent().all();
    ASSERT_EQ(stream_count(), 1u);
    const mxfdmux_stream_format_tt f = format(0);
    EXPECT_EQ(+f.stream_type, 250u);
    EXPECT_EQ(+info(0).stream_kind, 14u);
    EXPECT_EQ(+info(0).encrypted, 0);
    EXPECT_EQ(+f.edit_rate_numerator, 25u);
    EXPECT_EQ(+f.edit_rate_denominator, 1u);
    EXPECT_EQ(+f.frame_rate_code, 3);
    EXPECT_EQ(int64_t(f.duration), 100);
    ASSERT_TRUE(f.essence_container_label != nullptr);
    EXPECT_TRUE(std::equal(iab_container.begin(), iab_container.end(), f.essence_container_label));
    EXPECT_TRUE(f.essence_coding_label == nullptr);

    ASSERT_TRUE(host->attach({}, dh::options{}));
    const dh::run_result run = host->run(100000);
    EXPECT_TRUE(run.ended && !run.failed);
    const dh::stream_log& log = host->logs().at(0);
    EXPECT_EQ(log.complete_units(), 100u);
    for (const dh::unit& u : log.units) EXPECT_EQ(u.size, 40u);
    // The units follow one another at 1/25 s.
    ASSERT_GE(log.units.size(), 2u);
    EXPECT_EQ(log.units[1].timestamp - log.units[0].timestamp, 1080000);
}

// A sound track of a container no table names, beside an MPEG picture track:
// without the setting the picture stream opens and the sound track is named
// in an information message, with the stream numbers skipping it; with the
// setting it is stream 1, of type 252.
TEST_F(OtherEssenceFile, ATrackWithoutAStreamIsNamed) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.essence_containers = {labels::mpeg_es_frame, alaw_container};
    layout.packages[1].essence_descriptor->sub_descriptors[1].essence_container = alaw_container;
    ASSERT_EQ(open(layout, 0), 0) << host->sent().all();
    EXPECT_EQ(stream_count(), 1u);
    EXPECT_EQ(host->sent().infos, std::vector<std::string>{
                                      "demux_mxf - Track 2 (TrackNumber 0x16010101) of a file package is not a stream: "
                                      "essence container not supported; the stream numbers skip it\n"});

    ASSERT_EQ(open(layout, 1), 0) << host->sent().all();
    ASSERT_EQ(stream_count(), 2u);
    EXPECT_EQ(+format(0).stream_type, 3u);
    EXPECT_EQ(+format(1).stream_type, 252u);
    EXPECT_EQ(+info(1).stream_kind, 16u);
    EXPECT_EQ(+info(1).samples_per_second, 48000u);
    EXPECT_TRUE(host->sent().infos.empty());
}

// A track of sound in a package whose one descriptor describes its picture
// track: named as a track without a stream, with or without the setting.
TEST_F(OtherEssenceFile, ATrackNoDescriptorDescribesIsNamed) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.packages[1].essence_descriptor = fb::picture(labels::mpeg_es_frame, 1);
    for (uint8_t setting : {0, 1}) {
        SCOPED_TRACE(int(setting));
        ASSERT_EQ(open(layout, setting), 0) << host->sent().all();
        EXPECT_EQ(stream_count(), 1u);
        EXPECT_EQ(host->sent().infos,
                  std::vector<std::string>{"demux_mxf - Track 2 (TrackNumber 0x16010101) of a file package is not a "
                                           "stream: no descriptor describes its essence; the stream numbers skip "
                                           "it\n"});
    }
}

// Encrypted essence: a descriptor that gives the encrypted container, and a
// cryptographic context whose SourceEssenceContainer names wave sound. With
// the setting the stream is PCM sound, flagged encrypted, with the source
// container in its format record; without the context it is sound outside
// the tables; without the setting the file is refused.
TEST_F(OtherEssenceFile, EncryptedEssenceHasTheKindOfItsCryptographicContext) {
    const ul encrypted_container = labels::generic_container(0x0b, 0x01, 0x00, 0x07);
    fb::file_layout layout = fb::op1a_sound_only(encrypted_container);
    EXPECT_EQ(open(layout, 1), 0) << host->sent().all();
    EXPECT_EQ(+format(0).stream_type, 252u);
    EXPECT_EQ(+info(0).encrypted, 1);

    fb::dm_set context;
    context.key = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 02 02 00 00");
    context.items.push_back({fb::source_essence_container_tag, bytes(labels::bwf_frame.begin(), labels::bwf_frame.end()),
                             std::nullopt});
    layout.dm_sets = {context};
    EXPECT_EQ(open(layout, 0), 1);
    ASSERT_EQ(open(layout, 1), 0) << host->sent().all();
    const mxfdmux_stream_format_tt f = format(0);
    EXPECT_EQ(+f.stream_type, 201u);
    EXPECT_EQ(+info(0).encrypted, 1);
    ASSERT_TRUE(f.essence_container_label != nullptr);
    EXPECT_TRUE(std::equal(labels::bwf_frame.begin(), labels::bwf_frame.end(), f.essence_container_label));
    ASSERT_TRUE(host->attach({}, dh::options{}));
    ASSERT_TRUE(host->run(1000).ended);
    EXPECT_EQ(host->logs().at(0).complete_units(), 100u);
}

// A sub-descriptor of a kind without a table that names no essence
// container (a physical or import descriptor) describes no essence in the
// file. Without the setting the multiple descriptor cannot find it and the
// open fails as before; with it the set is read but yields no stream.
TEST_F(OtherEssenceFile, ADescriptorWithoutAnEssenceContainerIsNoStream) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.packages[1].essence_descriptor->sub_descriptors[1].key = physical_descriptor;
    layout.packages[1].essence_descriptor->sub_descriptors[1].essence_container = ul{};
    EXPECT_EQ(open(layout, 0), 1);
    EXPECT_NE(host->sent().all().find("demux_mxf - Unable to find sub-descriptor for multiple descriptor"),
              std::string::npos);

    ASSERT_EQ(open(layout, 1), 0) << host->sent().all();
    EXPECT_EQ(stream_count(), 1u);
    EXPECT_EQ(+format(0).stream_type, 3u);
    EXPECT_EQ(host->sent().infos.size(), 1u);
}

// Clip-wrapped sound timed in samples (EditRate 48000/1) in a file with no
// frame rate: refused without the setting; with it cut into units of 1920
// samples, the last one holding the 160 that remain, with exact sample
// counts, durations and seeks.
TEST_F(OtherEssenceFile, SoundTimedInSamplesIsCutIntoUnitsOf1920Samples) {
    constexpr int64_t samples = 4000;
    constexpr uint32_t frame_bytes = 2 * 3;  // 2 channels of 24 bits
    fb::file_layout layout = fb::op1a_sound_only(labels::bwf_clip);
    for (fb::package& p : layout.packages) {
        for (fb::track& t : p.tracks) {
            t.edit_rate = {48000, 1};
            for (fb::clip& c : t.clips) c.duration = samples;
        }
    }
    layout.packages[1].tracks[0].track_number = fb::wave_clip_track_number;
    layout.packages[1].essence_descriptor->sample_rate = {48000, 1};
    layout.content_packages = 1;
    layout.element_size = std::size_t(samples) * frame_bytes;
    EXPECT_EQ(open(layout, 0), 1);
    EXPECT_NE(host->sent().all().find("demux_mxf - Unable to determine stream edit rate"), std::string::npos);

    ASSERT_EQ(open(layout, 1), 0) << host->sent().all();
    const mxfdmux_stream_format_tt f = format(0);
    EXPECT_EQ(+f.frame_rate_code, 3);
    EXPECT_EQ(+f.edit_rate_numerator, 48000u);
    EXPECT_EQ(int64_t(f.duration), 3);
    EXPECT_EQ(uint64_t(f.sample_count), uint64_t(samples));

    ASSERT_TRUE(host->attach({}, dh::options{}));
    ASSERT_TRUE(host->run(1000).ended);
    const dh::stream_log& log = host->logs().at(0);
    ASSERT_EQ(log.complete_units(), 3u);
    EXPECT_EQ(log.units[0].size, 1920u * frame_bytes);
    EXPECT_EQ(log.units[1].size, 1920u * frame_bytes);
    EXPECT_EQ(log.units[2].size, 160u * frame_bytes);
    EXPECT_EQ(log.units[2].timestamp, 2 * 1080000);

    // The last unit by its number, and by its time.
    for (uint32_t how : {MXFDMUX_SEEK_UNITS, MXFDMUX_SEEK_TIME}) {
        SCOPED_TRACE(how);
        mxfdmux_seek_info seek{};
        seek.start_pos = how == MXFDMUX_SEEK_UNITS ? 2 : 2 * 1080000;
        seek.seek_flags = how | MXFDMUX_SEEK_RETURN_KEY_UNIT | MXFDMUX_SEEK_RETURN_KEY_TIME;
        ASSERT_EQ(host->set_positions(seek), 0) << host->sent().all();
        EXPECT_EQ(int64_t(seek.key_unit), 2);
        EXPECT_EQ(int64_t(seek.key_time), 2 * 1080000);
        ASSERT_TRUE(host->run(1000).ended);
        ASSERT_EQ(host->logs().at(0).complete_units(), 1u);
        EXPECT_EQ(host->logs().at(0).units[0].size, 160u * frame_bytes);
    }
}

}  // namespace
}  // namespace mxf::test
