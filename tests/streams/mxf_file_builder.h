// Small but complete MXF files for the tests that open files through the
// exports: a header partition with its primer pack and header metadata
// (Preface, Identification, Content Storage, Essence Container Data,
// packages with their timeline tracks, sequences and components, the
// descriptors), then essence elements, a footer partition and a random index
// pack. A test describes the packages it needs; the builder gives every set
// its InstanceUID, resolves the references between them and lays the file
// out. Standard library and the fixture writer only, so that the files never
// depend on the code they test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mxf_writer.h"

namespace mxf::test::file_builder {

// The data definition of a track's sequence (SMPTE RP 224).
enum class track_kind : uint8_t { picture, sound, data, timecode };

struct clip {
    int64_t duration = 0;
    int64_t start_position = 0;
    // Index of the package the clip takes its essence from; -1 for the zero
    // UMID that ends a chain of source references.
    int source_package = -1;
    uint32_t source_track_id = 0;
};

struct track {
    track_kind kind = track_kind::picture;
    uint32_t track_id = 1;
    uint32_t track_number = 0;
    rational edit_rate{25, 1};
    int64_t origin = 0;
    std::vector<clip> clips;  // the source clips of the sequence, in order
    // Timecode tracks hold one timecode component instead of clips.
    uint16_t timecode_base = 25;
    int64_t start_timecode = 0;
    bool drop_frame = false;
    int64_t timecode_duration = 100;
    // Written as the sequence's Duration; by default the clips' sum.
    std::optional<int64_t> sequence_duration;
    std::optional<std::u16string> name;  // TrackName (4802), UTF-16BE
};

// ---- Descriptive metadata --------------------------------------------------------------

// A DM segment of a DM track's sequence.
struct dm_segment {
    int64_t duration = 0;
    int64_t event_start = 0;
    std::optional<std::u16string> event_comment;  // 0602, UTF-16BE
    std::vector<uint32_t> track_ids;              // 6102, written when not empty
    // The DM set whose InstanceUID the DMFramework reference (6101) gives:
    // an index of file_layout::dm_sets, or any other number for a UID no set
    // carries; -1 writes no reference.
    int framework = -1;
    // Dynamic items through the primer entries of dm_primer_entries().
    std::optional<ul> plugin_id;
    std::optional<ul> scheme;
    std::optional<bytes> application_environment;
};

// A track of DM segments: a static, timeline or event track set.
struct dm_track {
    int package = 0;  // index of the package that lists it, after its `tracks`
    ul key = keys::static_track;
    uint32_t track_id = 1;
    std::vector<dm_segment> segments;
    bool timecode_first = false;  // the sequence starts with a timecode component
};

// A DM framework or DM set, written after the packages' sets, or directly
// after the first DM segment that references it (`follows_segment`).
struct dm_set {
    ul key{};
    bool uid_first = true;                // InstanceUID (3c0a) as the set's first item
    std::vector<local_item> items;        // after the InstanceUID; tags need primer entries
    std::vector<int> references;          // indexes of dm_sets, as a DMS-1 strong reference batch (tag 0x8103)
    std::optional<int> single_reference;  // one 16-byte DMS-1 strong reference (tag 0x8104)
    std::optional<ul> linked_plugin_id;   // LinkedDescriptiveFrameworkPlugInID (tag 0x8105)
    bool follows_segment = false;
};

// The InstanceUID the builder gives dm_sets[index] (any index, so that a
// segment can name a set that is not there).
ul dm_set_uid(int index);
// The set as the builder writes it: its value is what a reader must hand out.
local_set dm_local_set(const dm_set& set, int index);
// The dynamic tag of a cryptographic context's SourceEssenceContainer, among them.
inline constexpr uint16_t source_essence_container_tag = 0x8107;
// Primer entries of the dynamic tags the DM items above use.
std::vector<primer_pack::entry> dm_primer_entries();

// DMS-1 (SMPTE ST 380) framework keys, and one of a scheme no table lists.
inline constexpr ul dms1_production_framework = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 01 00");
inline constexpr ul dms1_clip_framework = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 02 00");
inline constexpr ul dms1_scene_framework = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 03 00");
inline constexpr ul dms1_titles_set = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 01 02 01 00");
inline constexpr ul unlisted_dm_set = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 05 01 01 00");
inline constexpr ul private_framework = ul_hex("06 0e 2b 34 02 53 01 01 0e 7f 01 01 01 00 00 00");

struct descriptor {
    ul key = keys::cdci_descriptor;  // the set: picture, sound, data, multiple or JPEG 2000 sub-descriptor
    uint32_t linked_track_id = 0;
    rational sample_rate{25, 1};
    ul essence_container{};
    // Picture descriptors.
    std::optional<ul> picture_coding;
    uint32_t stored_width = 720;
    uint32_t stored_height = 576;
    uint8_t frame_layout = 0;  // full frame
    // Sound descriptors.
    rational audio_sampling_rate{48000, 1};
    uint32_t channel_count = 2;
    uint32_t quantization_bits = 24;
    // A multiple descriptor's sub-descriptors, in SubDescriptorUIDs order.
    std::vector<descriptor> sub_descriptors;
    // More items after those above; dynamic tags need file_layout::primer_entries.
    std::vector<local_item> items;
};

struct package {
    bool material = false;
    std::vector<track> tracks;
    std::optional<descriptor> essence_descriptor;  // source packages only
};

struct container_data {
    int package = 0;  // index of the file package it links
    uint32_t body_sid = 1;
    uint32_t index_sid = 0;
};

struct essence_element {
    ul key{};
    bytes value = bytes(16, 0);
};

struct file_layout {
    ul operational_pattern = labels::op_1a;
    std::vector<ul> essence_containers;  // of the partition packs and the Preface
    uint32_t kag_size = 1;
    // One Identification set per ProductUID, in this order.
    std::vector<ul> product_uids = {ul{}};
    std::vector<ul> dm_schemes;
    std::vector<package> packages;  // written in this order, each with its tracks and components
    // Package UMIDs tell packages apart by a number, by default the package's
    // index; a clip's `source_package` beyond the packages of the file
    // references the UMID of that number. Files of one OP-Atom clip give
    // their packages the numbers the others reference.
    std::map<int, int> umid_numbers;  // package index: number
    // The first container's essence follows the header metadata in the header
    // partition; each further container's has a body partition of its own.
    std::vector<container_data> containers;
    // The essence of a container: content packages of one element per
    // essence track of its file package, keyed by the track's TrackNumber
    // (tracks numbered 0 have none), each of `element_size` bytes. By default
    // as many content packages as the package's longest track has units.
    std::optional<uint32_t> content_packages;
    std::size_t element_size = 16;
    std::vector<essence_element> essence;  // more elements, after those of the header partition
    bool random_index_pack = true;
    partition_status header_status = partition_status::closed_complete;
    // The header partition then holds only its primer pack (HeaderByteCount
    // 0) and the essence; the footer partition carries the header metadata.
    bool metadata_in_footer = false;
    std::vector<dm_track> dm_tracks;
    std::vector<dm_set> dm_sets;
    // Primer entries of the dynamic tags of descriptors' own items.
    std::vector<primer_pack::entry> primer_entries;
};

// The bytes of the file.
bytes build(const file_layout& layout);

// Gives every clip of every track of the layout's packages `duration` units.
void set_clip_durations(file_layout& layout, int64_t duration);

// ---- Labels and keys the tests share --------------------------------------------------

// An Identification ProductUID starting with this prefix marks the writer
// family whose essence containers decide its flavour.
inline constexpr ul product_family_a = ul_hex("06 0e 2b 34 04 01 01 03 0e 06 01 20 00 00 00 00");
inline constexpr ul product_family_b = ul_hex("06 0e 2b 34 04 01 01 09 0e 0e 01 01 00 00 00 00");

inline constexpr ul mpeg2_coding = ul_hex("06 0e 2b 34 04 01 01 03 04 01 02 02 01 04 03 00");  // MP@ML long GOP
inline constexpr ul mpeg4_coding = ul_hex("06 0e 2b 34 04 01 01 03 04 01 02 02 01 20 10 03");  // MPEG-4 visual
inline constexpr ul multiple_wrapping = ul_hex("06 0e 2b 34 04 01 01 03 0d 01 03 01 02 7f 01 00");
inline constexpr ul mpeg_es_61_07 = labels::generic_container(0x04, 0x61, 0x07, 0x02);
inline constexpr ul proxy_sound = labels::generic_container(0x0a, 0x03, 0x00);

// TrackNumbers, the last four bytes of their essence element keys (GC
// items, SMPTE ST 379-1): item type, element count, element type, number.
inline constexpr uint32_t mpeg_picture_track_number = 0x15010501;  // frame-wrapped MPEG picture
inline constexpr uint32_t wave_track_number = 0x16010101;          // frame-wrapped wave
inline constexpr uint32_t wave_clip_track_number = 0x16010201;     // clip-wrapped wave
ul element_key(uint32_t track_number);

// ---- Tracks ------------------------------------------------------------------------------

// A timeline track at 25 units per second whose sequence holds `clips`.
track essence_track(track_kind kind, uint32_t track_id, uint32_t track_number, std::vector<clip> clips);
track timecode_track(uint32_t track_id, int64_t start_timecode, uint16_t base = 25, bool drop_frame = false);

// ---- Descriptors -------------------------------------------------------------------------

descriptor picture(const ul& essence_container, uint32_t linked_track_id, const ul& key = keys::mpeg_video_descriptor);
descriptor sound(const ul& essence_container, uint32_t linked_track_id, const ul& key = keys::wave_descriptor);
descriptor multiple(std::vector<descriptor> subs);
descriptor jpeg2000_sub_descriptor();

// ---- Whole files -------------------------------------------------------------------------

// An OP1a file: a material package with a timecode track, a picture track
// and a sound track, each played from the one file package, whose multiple
// descriptor holds an MPEG picture and a wave sound descriptor.
file_layout op1a_picture_and_sound();

// The same with two DMS-1 frameworks, a production framework on a static DM
// track (TrackID 7, a segment with the comment "Take 1") and a scene
// framework with a 300-byte item (0x8106) on an event track (TrackID 8, a
// segment from 12 for 3).
file_layout op1a_with_dm_frameworks();

// An OP1a file with one sound track and a single wave descriptor: the
// smallest file that yields a stream.
file_layout op1a_sound_only(const ul& essence_container = labels::bwf_frame);

// An OP-Atom file: one file package with a picture and a sound track.
file_layout op_atom(descriptor essence_descriptor);

}  // namespace mxf::test::file_builder
