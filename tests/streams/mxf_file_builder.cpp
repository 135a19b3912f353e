#include "mxf_file_builder.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace mxf::test::file_builder {

namespace {

// SMPTE RP 210 labels of the static local tags the builder writes, for the
// primer pack. Only dynamic tags are resolved through the primer by readers,
// but a file lists every tag it uses.
const std::map<uint16_t, ul>& static_tag_labels() {
    static const std::map<uint16_t, ul> labels = {
        {0x3c0a, ul_hex("06 0e 2b 34 01 01 01 01 01 01 15 02 00 00 00 00")},  // InstanceUID
        {0x3c09, ul_hex("06 0e 2b 34 01 01 01 02 05 20 07 01 01 00 00 00")},  // ThisGenerationUID
        {0x3c01, ul_hex("06 0e 2b 34 01 01 01 02 05 20 07 01 02 01 00 00")},  // CompanyName
        {0x3c02, ul_hex("06 0e 2b 34 01 01 01 02 05 20 07 01 03 01 00 00")},  // ProductName
        {0x3c04, ul_hex("06 0e 2b 34 01 01 01 02 05 20 07 01 05 01 00 00")},  // VersionString
        {0x3c05, ul_hex("06 0e 2b 34 01 01 01 02 05 20 07 01 07 00 00 00")},  // ProductUID
        {0x3b02, ul_hex("06 0e 2b 34 01 01 01 02 07 02 01 10 02 04 00 00")},  // LastModifiedDate
        {0x3b05, ul_hex("06 0e 2b 34 01 01 01 02 03 01 02 01 05 00 00 00")},  // Version
        {0x3b06, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 04 06 04 00 00")},  // Identifications
        {0x3b03, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 04 02 01 00 00")},  // ContentStorage
        {0x3b09, ul_hex("06 0e 2b 34 01 01 01 05 01 02 02 03 00 00 00 00")},  // OperationalPattern
        {0x3b0a, ul_hex("06 0e 2b 34 01 01 01 05 01 02 02 10 02 01 00 00")},  // EssenceContainers
        {0x3b0b, ul_hex("06 0e 2b 34 01 01 01 05 01 02 02 10 02 02 00 00")},  // DMSchemes
        {0x1901, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 04 05 01 00 00")},  // Packages
        {0x1902, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 04 05 02 00 00")},  // EssenceContainerData
        {0x2701, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 06 01 00 00 00")},  // LinkedPackageUID
        {0x3f06, ul_hex("06 0e 2b 34 01 01 01 04 01 03 04 05 00 00 00 00")},  // IndexSID
        {0x3f07, ul_hex("06 0e 2b 34 01 01 01 04 01 03 04 04 00 00 00 00")},  // BodySID
        {0x4401, ul_hex("06 0e 2b 34 01 01 01 01 01 01 15 10 00 00 00 00")},  // PackageUID
        {0x4403, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 04 06 05 00 00")},  // Tracks
        {0x4701, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 04 02 03 00 00")},  // Descriptor
        {0x4801, ul_hex("06 0e 2b 34 01 01 01 02 01 07 01 01 00 00 00 00")},  // TrackID
        {0x4804, ul_hex("06 0e 2b 34 01 01 01 02 01 04 01 03 00 00 00 00")},  // TrackNumber
        {0x4802, ul_hex("06 0e 2b 34 01 01 01 02 01 07 01 02 01 00 00 00")},  // TrackName
        {0x4b01, ul_hex("06 0e 2b 34 01 01 01 02 05 30 04 05 00 00 00 00")},  // EditRate
        {0x4b02, ul_hex("06 0e 2b 34 01 01 01 02 07 02 01 03 01 03 00 00")},  // Origin
        {0x4803, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 04 02 04 00 00")},  // Sequence
        {0x0201, ul_hex("06 0e 2b 34 01 01 01 02 04 07 01 00 00 00 00 00")},  // DataDefinition
        {0x0202, ul_hex("06 0e 2b 34 01 01 01 02 07 02 02 01 01 03 00 00")},  // Duration
        {0x1001, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 04 06 09 00 00")},  // StructuralComponents
        {0x1201, ul_hex("06 0e 2b 34 01 01 01 02 07 02 01 03 01 04 00 00")},  // StartPosition
        {0x1101, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 03 01 00 00 00")},  // SourcePackageID
        {0x1102, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 03 02 00 00 00")},  // SourceTrackID
        {0x1501, ul_hex("06 0e 2b 34 01 01 01 02 07 02 01 03 01 05 00 00")},  // StartTimecode
        {0x1502, ul_hex("06 0e 2b 34 01 01 01 02 04 04 01 01 02 06 00 00")},  // RoundedTimecodeBase
        {0x1503, ul_hex("06 0e 2b 34 01 01 01 01 04 04 01 01 05 00 00 00")},  // DropFrame
        {0x3006, ul_hex("06 0e 2b 34 01 01 01 05 06 01 01 03 05 00 00 00")},  // LinkedTrackID
        {0x3001, ul_hex("06 0e 2b 34 01 01 01 01 04 06 01 01 00 00 00 00")},  // SampleRate
        {0x3004, ul_hex("06 0e 2b 34 01 01 01 02 06 01 01 04 01 02 00 00")},  // EssenceContainer
        {0x3f01, ul_hex("06 0e 2b 34 01 01 01 04 06 01 01 04 06 0b 00 00")},  // SubDescriptorUIDs
        {0x3201, ul_hex("06 0e 2b 34 01 01 01 02 04 01 06 01 00 00 00 00")},  // PictureEssenceCoding
        {0x320c, ul_hex("06 0e 2b 34 01 01 01 01 04 01 03 01 04 00 00 00")},  // FrameLayout
        {0x3203, ul_hex("06 0e 2b 34 01 01 01 01 04 01 05 02 02 00 00 00")},  // StoredWidth
        {0x3202, ul_hex("06 0e 2b 34 01 01 01 01 04 01 05 02 01 00 00 00")},  // StoredHeight
        {0x3d03, ul_hex("06 0e 2b 34 01 01 01 05 04 02 03 01 01 01 00 00")},  // AudioSamplingRate
        {0x3d07, ul_hex("06 0e 2b 34 01 01 01 05 04 02 01 01 04 00 00 00")},  // ChannelCount
        {0x3d01, ul_hex("06 0e 2b 34 01 01 01 04 04 02 03 03 04 00 00 00")},  // QuantizationBits
        {0x3d0a, ul_hex("06 0e 2b 34 01 01 01 05 04 02 03 02 01 00 00 00")},  // BlockAlign
        {0x3d09, ul_hex("06 0e 2b 34 01 01 01 05 04 02 03 03 05 00 00 00")},  // AvgBps
        {0x0601, ul_hex("06 0e 2b 34 01 01 01 02 07 02 01 03 03 03 00 00")},  // EventStartPosition
        {0x0602, ul_hex("06 0e 2b 34 01 01 01 02 05 30 04 04 01 00 00 00")},  // EventComment
        {0x6102, ul_hex("06 0e 2b 34 01 01 01 04 01 07 01 05 00 00 00 00")},  // TrackIDs
        {0x6101, ul_hex("06 0e 2b 34 01 01 01 05 06 01 01 04 02 0c 00 00")},  // DMFramework
    };
    return labels;
}

// SMPTE RP 224 data definitions.
ul data_definition(track_kind kind) {
    // There is no default case, so a compiler can warn when a new track_kind is left out. Timecode
    // breaks out to the final return, which also gives the function a value for every path.
    switch (kind) {
    case track_kind::picture:
        return ul_hex("06 0e 2b 34 04 01 01 01 01 03 02 02 01 00 00 00");
    case track_kind::sound:
        return ul_hex("06 0e 2b 34 04 01 01 01 01 03 02 02 02 00 00 00");
    case track_kind::data:
        return ul_hex("06 0e 2b 34 04 01 01 01 01 03 02 02 03 00 00 00");
    case track_kind::timecode:
        break;
    }
    return ul_hex("06 0e 2b 34 04 01 01 01 01 03 02 01 01 00 00 00");
}

// SMPTE RP 224 Descriptive Metadata data definition.
constexpr ul dm_data_definition = ul_hex("06 0e 2b 34 04 01 01 01 01 03 02 01 10 00 00 00");

// Dynamic tags of the DM items the builder writes.
constexpr uint16_t plugin_id_tag = 0x8101;
constexpr uint16_t scheme_tag = 0x8102;
constexpr uint16_t references_tag = 0x8103;
constexpr uint16_t single_reference_tag = 0x8104;
constexpr uint16_t linked_plugin_tag = 0x8105;
constexpr uint16_t application_environment_tag = 0x8106;

bool is_one_of(const ul& key, std::initializer_list<ul> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_picture_key(const ul& key) {
    return is_one_of(key, {keys::generic_picture_descriptor, keys::cdci_descriptor, keys::rgba_descriptor,
                           keys::mpeg_video_descriptor});
}

bool is_sound_key(const ul& key) {
    return is_one_of(key, {keys::generic_sound_descriptor, keys::wave_descriptor, keys::aes3_descriptor});
}

// Big-endian, as MXF stores its integers: the loop counts i down from width - 1, so the highest
// byte goes out first. be(0x0102, 4) gives 00 00 01 02. Bytes above the width are dropped, and a
// width over 8 would shift by more than the 64 bits of v.
bytes be(uint64_t v, unsigned width) {
    bytes out;
    for (unsigned i = width; i-- > 0;) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// A basic UMID (SMPTE ST 330) whose material number tells the packages apart;
// index -1 gives the zero UMID.
bytes umid(int package_index) {
    // The result is 32 bytes on both paths: here all zero, otherwise a 16-byte prefix and a
    // 16-byte material number.
    if (package_index < 0) return bytes(32, 0);
    bytes u = hex_bytes("06 0a 2b 34 01 01 01 05 01 01 0d 20 13 00 00 00");
    // One is added so that index 0 does not yield an all-zero counter. Index 0 gives the number 0f
    // 1e 2d 3c 00 00 00 01, filled up with eight bytes of aa; index 1 differs only in its counter,
    // 00 00 00 02.
    bytes number = be(uint32_t(package_index + 1), 4);
    number.insert(number.begin(), {0x0f, 0x1e, 0x2d, 0x3c});
    number.resize(16, 0xaa);
    u.insert(u.end(), number.begin(), number.end());
    return u;
}

class builder {
public:
    explicit builder(const file_layout& layout) : layout_(layout) {}

    bytes build() {
        // The UIDs of the top-level sets are all drawn before any set is written, because the
        // Preface and the Content Storage come early in the file and refer to sets that follow
        // them. The order of the draws fixes the UID values, so the same layout gives the same
        // UIDs each time.
        ul preface_uid = next_uid();
        std::vector<ul> identification_uids;
        for (std::size_t i = 0; i < layout_.product_uids.size(); ++i) identification_uids.push_back(next_uid());
        ul storage_uid = next_uid();
        std::vector<ul> container_uids;
        for (std::size_t i = 0; i < layout_.containers.size(); ++i) container_uids.push_back(next_uid());
        std::vector<ul> package_uids;
        for (std::size_t i = 0; i < layout_.packages.size(); ++i) package_uids.push_back(next_uid());

        local_set preface(keys::preface);
        preface.add_ul(0x3c0a, preface_uid)
            .add(0x3b02, hex_bytes("07 e8 01 01 0c 00 00 00"))
            .add_u16(0x3b05, 259)
            .add_batch(0x3b06, identification_uids)
            .add_ul(0x3b03, storage_uid)
            .add_ul(0x3b09, layout_.operational_pattern)
            .add_batch(0x3b0a, layout_.essence_containers)
            .add_batch(0x3b0b, layout_.dm_schemes);
        sets_.push_back(preface);

        for (std::size_t i = 0; i < layout_.product_uids.size(); ++i) {
            local_set identification(keys::identification);
            // Entry i pairs with the UID the Preface batch lists at position i, so the sets appear
            // in the file in the order of their references.
            identification.add_ul(0x3c0a, identification_uids[i])
                .add_ul(0x3c09, ul{})
                .add_utf16(0x3c01, u"vx tests")
                .add_utf16(0x3c02, u"mxf_file_builder")
                .add_utf16(0x3c04, u"1")
                .add_ul(0x3c05, layout_.product_uids[i]);
            sets_.push_back(identification);
        }

        local_set storage(keys::content_storage);
        // The package batch follows layout order, and so do the packages written below; the
        // container batch likewise matches the loop that follows.
        storage.add_ul(0x3c0a, storage_uid).add_batch(0x1901, package_uids).add_batch(0x1902, container_uids);
        sets_.push_back(storage);

        for (std::size_t i = 0; i < layout_.containers.size(); ++i) {
            const container_data& c = layout_.containers[i];
            local_set set(keys::essence_container_data);
            set.add_ul(0x3c0a, container_uids[i])
                .add(0x2701, package_umid(c.package))
                .add_u32(0x3f06, c.index_sid)
                .add_u32(0x3f07, c.body_sid);
            sets_.push_back(set);
        }

        // Packages go before add_dm_sets(), because writing their DM segments records in
        // written_dm_sets_ which DM sets are already out. lay_out() comes last, since it reads the
        // finished sets_.
        for (std::size_t i = 0; i < layout_.packages.size(); ++i) add_package(int(i), package_uids[i]);
        add_dm_sets();
        return lay_out();
    }

private:
    // The one place that maps a package index to its UMID, used for the package itself, for clips
    // and for container links, so that the three agree. An index outside the file is taken as a
    // number directly. If another file has umid_numbers {0: 5}, its package 0 gets umid(5), and a
    // clip here with source_package 5 names that package as long as this file has five packages or
    // fewer.
    bytes package_umid(int index) const {
        if (index < 0 || std::size_t(index) >= layout_.packages.size()) return umid(index);
        auto number = layout_.umid_numbers.find(index);
        return umid(number == layout_.umid_numbers.end() ? index : number->second);
    }

    // The counter goes into bytes 2 to 5, so the first UID is 7c 1e 00 00 00 01 followed by ten
    // bytes of 55. The leading 7c keeps these apart from the UIDs of dm_set_uid(), which start
    // with d0. Counting starts at 1 because the increment comes first.
    ul next_uid() {
        ul u{};
        u.fill(0x55);
        u[0] = 0x7c;
        u[1] = 0x1e;
        bytes n = be(++uid_count_, 4);
        std::copy(n.begin(), n.end(), u.begin() + 2);
        return u;
    }

    // Draws every UID the package needs first, then writes the package set, its timeline tracks,
    // its DM tracks and its descriptor. The package set precedes the sets it refers to, so their
    // UIDs have to exist by then.
    void add_package(int index, const ul& package_uid) {
        const package& p = layout_.packages[std::size_t(index)];
        std::vector<ul> track_uids, sequence_uids;
        std::vector<std::vector<ul>> component_uids;
        for (const track& t : p.tracks) {
            track_uids.push_back(next_uid());
            sequence_uids.push_back(next_uid());
            // A timecode track has exactly one component whatever its clips hold, and add_track()
            // relies on that when it reads components[0]. For the other kinds there is one UID per
            // clip, in clip order.
            std::size_t components = t.kind == track_kind::timecode ? 1 : t.clips.size();
            component_uids.emplace_back();
            for (std::size_t c = 0; c < components; ++c) component_uids.back().push_back(next_uid());
        }
        // The pointers refer to elements of layout_.dm_tracks, which stays unchanged while the
        // builder runs. A DM track whose package index matches no package is never picked up, and
        // so is not written.
        std::vector<const dm_track*> dm_tracks;
        for (const dm_track& t : layout_.dm_tracks) {
            if (t.package == index) dm_tracks.push_back(&t);
        }
        std::vector<ul> dm_track_uids, dm_sequence_uids;
        for (std::size_t i = 0; i < dm_tracks.size(); ++i) {
            dm_track_uids.push_back(next_uid());
            dm_sequence_uids.push_back(next_uid());
            // DM tracks are appended after the timeline tracks, so track_uids[i] still belongs to
            // p.tracks[i] in the loop further down, while the package's Tracks batch lists both
            // kinds.
            track_uids.push_back(dm_track_uids.back());
        }
        std::optional<ul> descriptor_uid;
        if (p.essence_descriptor) descriptor_uid = next_uid();

        local_set set(p.material ? keys::material_package : keys::source_package);
        set.add_ul(0x3c0a, package_uid).add(0x4401, package_umid(index)).add_batch(0x4403, track_uids);
        // The Descriptor item is left out altogether when the package has none, rather than
        // written as a zero reference.
        if (descriptor_uid) set.add_ul(0x4701, *descriptor_uid);
        sets_.push_back(set);

        for (std::size_t i = 0; i < p.tracks.size(); ++i)
            add_track(p.tracks[i], track_uids[i], sequence_uids[i], component_uids[i]);
        for (std::size_t i = 0; i < dm_tracks.size(); ++i)
            add_dm_track(*dm_tracks[i], dm_track_uids[i], dm_sequence_uids[i]);
        if (p.essence_descriptor) add_descriptor(*p.essence_descriptor, *descriptor_uid);
    }

    void add_track(const track& t, const ul& track_uid, const ul& sequence_uid, const std::vector<ul>& components) {
        local_set set(keys::timeline_track);
        set.add_ul(0x3c0a, track_uid)
            .add_u32(0x4801, t.track_id)
            .add_u32(0x4804, t.track_number)
            .add_rational(0x4b01, t.edit_rate)
            .add_u64(0x4b02, uint64_t(t.origin))
            .add_ul(0x4803, sequence_uid);
        if (t.name) set.add_utf16(0x4802, *t.name);
        sets_.push_back(set);

        // Wrapping: tests give clips of extreme durations.
        uint64_t duration = uint64_t(t.kind == track_kind::timecode ? t.timecode_duration : 0);
        for (const clip& c : t.clips) duration += uint64_t(c.duration);
        local_set sequence(keys::sequence);
        sequence.add_ul(0x3c0a, sequence_uid)
            .add_ul(0x0201, data_definition(t.kind))
            .add_u64(0x0202, t.sequence_duration ? uint64_t(*t.sequence_duration) : duration)
            .add_batch(0x1001, components);
        sets_.push_back(sequence);

        if (t.kind == track_kind::timecode) {
            local_set timecode(keys::timecode_component);
            timecode.add_ul(0x3c0a, components[0])
                .add_ul(0x0201, data_definition(t.kind))
                .add_u64(0x0202, uint64_t(t.timecode_duration))
                .add_u16(0x1502, t.timecode_base)
                .add_u64(0x1501, uint64_t(t.start_timecode))
                .add_u8(0x1503, t.drop_frame ? 1 : 0);
            sets_.push_back(timecode);
            return;
        }
        for (std::size_t i = 0; i < t.clips.size(); ++i) {
            const clip& c = t.clips[i];
            local_set source_clip(keys::source_clip);
            source_clip.add_ul(0x3c0a, components[i])
                .add_ul(0x0201, data_definition(t.kind))
                .add_u64(0x1201, uint64_t(c.start_position))
                .add_u64(0x0202, uint64_t(c.duration))
                .add(0x1101, package_umid(c.source_package))
                .add_u32(0x1102, c.source_track_id);
            sets_.push_back(source_clip);
        }
    }

    // Differs from add_track() in drawing its component UIDs itself, after the package's own have
    // been handed out. It may also write a DM set between two segments.
    void add_dm_track(const dm_track& t, const ul& track_uid, const ul& sequence_uid) {
        local_set set(t.key);
        set.add_ul(0x3c0a, track_uid).add_u32(0x4801, t.track_id).add_u32(0x4804, 0);
        // A static track has no time axis, so it carries neither EditRate nor Origin. The other
        // track kinds get 25 units per second from 0.
        if (t.key != keys::static_track) set.add_rational(0x4b01, {25, 1}).add_u64(0x4b02, 0);
        set.add_ul(0x4803, sequence_uid);
        sets_.push_back(set);

        std::vector<ul> components;
        std::optional<ul> timecode_uid;
        // The assignment stores the UID for the timecode set written below, and its result goes
        // into the list. It is pushed before the segments so that the sequence starts with the
        // timecode component.
        if (t.timecode_first) components.push_back(*(timecode_uid = next_uid()));
        uint64_t duration = 0;
        // The sum wraps as in add_track(), because it is kept unsigned. The timecode component, if
        // there is one, reuses this total and adds nothing to it.
        for (const dm_segment& segment : t.segments) {
            components.push_back(next_uid());
            duration += uint64_t(segment.duration);
        }
        local_set sequence(keys::sequence);
        sequence.add_ul(0x3c0a, sequence_uid)
            .add_ul(0x0201, dm_data_definition)
            .add_u64(0x0202, duration)
            .add_batch(0x1001, components);
        sets_.push_back(sequence);

        if (timecode_uid) {
            local_set timecode(keys::timecode_component);
            timecode.add_ul(0x3c0a, *timecode_uid)
                .add_ul(0x0201, data_definition(track_kind::timecode))
                .add_u64(0x0202, duration)
                .add_u16(0x1502, 25)
                .add_u64(0x1501, 0)
                .add_u8(0x1503, 0);
            sets_.push_back(timecode);
        }
        // Skips the timecode UID at the front of the list: with a timecode, segment 0 takes
        // components[1]; without one it takes components[0].
        std::size_t first = timecode_uid ? 1 : 0;
        for (std::size_t i = 0; i < t.segments.size(); ++i) {
            const dm_segment& d = t.segments[i];
            local_set segment(keys::dm_segment);
            segment.add_ul(0x3c0a, components[first + i])
                .add_ul(0x0201, dm_data_definition)
                .add_u64(0x0202, uint64_t(d.duration))
                .add_u64(0x0601, uint64_t(d.event_start));
            if (d.event_comment) segment.add_utf16(0x0602, *d.event_comment);
            // The batch declares a 4-byte item size, which has to equal the width given to be().
            // An empty list leaves the item out instead of writing an empty batch.
            if (!d.track_ids.empty()) {
                std::vector<bytes> ids;
                for (uint32_t id : d.track_ids) ids.push_back(be(id, 4));
                segment.add(0x6102, batch(ids, 4));
            }
            // An index past the end of dm_sets still gets a reference, to a UID that no set
            // carries. Only the lookup further down needs the range check.
            if (d.framework >= 0) segment.add_ul(0x6101, dm_set_uid(d.framework));
            if (d.plugin_id) segment.add_ul(plugin_id_tag, *d.plugin_id);
            if (d.scheme) segment.add_ul(scheme_tag, *d.scheme);
            if (d.application_environment) segment.add(application_environment_tag, *d.application_environment);
            sets_.push_back(segment);
            // A set of no listed scheme is only recognised right after the
            // segment that references it.
            if (d.framework >= 0 && std::size_t(d.framework) < layout_.dm_sets.size()) {
                const dm_set& framework = layout_.dm_sets[std::size_t(d.framework)];
                // The insert succeeds only the first time a set is referenced, so a set shared by
                // two segments is written once, after the first of them. Later segments refer back
                // to it by UID.
                if (framework.follows_segment && written_dm_sets_.insert(d.framework).second)
                    sets_.push_back(dm_local_set(framework, d.framework));
            }
        }
    }

    // Writes the DM sets that no segment has placed yet. A set marked follows_segment but never
    // referenced by a written segment is not in written_dm_sets_, so it is still written here.
    void add_dm_sets() {
        for (std::size_t i = 0; i < layout_.dm_sets.size(); ++i) {
            if (layout_.dm_sets[i].follows_segment && written_dm_sets_.count(int(i))) continue;
            sets_.push_back(dm_local_set(layout_.dm_sets[i], int(i)));
        }
    }

    void add_descriptor(const descriptor& d, const ul& uid) {
        local_set set(d.key);
        set.add_ul(0x3c0a, uid);
        if (d.key == keys::jpeg2000_sub_descriptor) {
            sets_.push_back(set);
            return;
        }
        if (d.key == keys::multiple_descriptor) {
            // Readers keep nothing of a JPEG 2000 sub-descriptor, its InstanceUID
            // included: only a zero reference finds one, so that is what it gets.
            std::vector<ul> sub_uids;
            for (const descriptor& sub : d.sub_descriptors) {
                sub_uids.push_back(sub.key == keys::jpeg2000_sub_descriptor ? ul{} : next_uid());
            }
            set.add_rational(0x3001, d.sample_rate).add_ul(0x3004, d.essence_container).add_batch(0x3f01, sub_uids);
            sets_.push_back(set);
            for (std::size_t i = 0; i < d.sub_descriptors.size(); ++i)
                add_descriptor(d.sub_descriptors[i], sub_uids[i]);
            return;
        }
        set.add_u32(0x3006, d.linked_track_id).add_rational(0x3001, d.sample_rate).add_ul(0x3004, d.essence_container);
        if (is_picture_key(d.key)) {
            if (d.picture_coding) set.add_ul(0x3201, *d.picture_coding);
            set.add_u8(0x320c, d.frame_layout).add_u32(0x3203, d.stored_width).add_u32(0x3202, d.stored_height);
        } else if (is_sound_key(d.key)) {
            set.add_rational(0x3d03, d.audio_sampling_rate)
                .add_u32(0x3d07, d.channel_count)
                .add_u32(0x3d01, d.quantization_bits);
            if (d.key != keys::generic_sound_descriptor) {
                uint32_t block_align = d.channel_count * ((d.quantization_bits + 7) / 8);
                uint32_t rate =
                    d.audio_sampling_rate.den ? uint32_t(d.audio_sampling_rate.num / d.audio_sampling_rate.den) : 0;
                set.add_u16(0x3d0a, uint16_t(block_align)).add_u32(0x3d09, block_align * rate);
            }
        }
        for (const local_item& item : d.items) set.items.push_back(item);
        sets_.push_back(set);
    }

    primer_pack primer() const {
        std::set<uint16_t> tags;
        for (const local_set& set : sets_) {
            for (const local_item& item : set.items) tags.insert(item.tag);
        }
        primer_pack primer;
        std::vector<primer_pack::entry> dynamic = dm_primer_entries();
        dynamic.insert(dynamic.end(), layout_.primer_entries.begin(), layout_.primer_entries.end());
        for (uint16_t tag : tags) {
            auto found = static_tag_labels().find(tag);
            auto dynamic_entry = std::find_if(dynamic.begin(), dynamic.end(),
                                              [&](const primer_pack::entry& e) { return e.local_tag == tag; });
            if (found != static_tag_labels().end()) {
                primer.entries.push_back({tag, found->second});
            } else if (dynamic_entry != dynamic.end()) {
                primer.entries.push_back(*dynamic_entry);
            } else {
                throw std::logic_error("mxf_file_builder: no label for a tag");
            }
        }
        return primer;
    }

    // Writes front to back and keeps the offsets of each partition pack. Each pack links back to
    // the one before it at once, while the footer offset is filled in at the end, when it is
    // known.
    bytes lay_out() const {
        writer w;
        partition_pack header;
        header.kind = partition_kind::header;
        header.status = layout_.header_status;
        header.kag_size = layout_.kag_size;
        // The header partition carries the first container's essence and therefore its BodySID;
        // without containers it is 0.
        header.body_sid = layout_.containers.empty() ? 0 : layout_.containers[0].body_sid;
        header.operational_pattern = layout_.operational_pattern;
        header.essence_containers = layout_.essence_containers;
        klv_offsets header_pack = w.partition(header);
        std::vector<klv_offsets> partitions = {header_pack};
        random_index_pack rip;
        rip.entries.push_back({header.body_sid, 0});

        // Taken after the partition pack, so the header byte count covers the primer and the sets
        // but not the pack itself.
        std::size_t metadata_start = w.size();
        if (layout_.metadata_in_footer) {
            w.primer(primer_pack{});
        } else {
            write_metadata(w);
            // The pack is already written when the metadata size becomes known, so the count is
            // patched into its value. Only the written bytes change; the header struct, copied for
            // later partitions, does not carry the count along.
            w.patch_u64(header_pack.value + partition_pack::header_byte_count_at, w.size() - metadata_start);
        }
        if (!layout_.containers.empty()) write_essence(w, layout_.containers[0]);
        // These extra elements are written even when the layout has no container, and stay ahead
        // of any body partition.
        for (const essence_element& e : layout_.essence) w.klv(e.key, e.value);

        for (std::size_t i = 1; i < layout_.containers.size(); ++i) {
            // The copy brings over the KAG size, operational pattern and essence containers. The
            // fields set below are those that differ, and the status is closed and complete
            // whatever header_status says.
            partition_pack body = header;
            body.kind = partition_kind::body;
            body.status = partition_status::closed_complete;
            body.this_partition = w.size();
            // Must be read before the new pack is pushed, while back() is still the preceding
            // partition.
            body.previous_partition = partitions.back().key;
            body.body_sid = layout_.containers[i].body_sid;
            partitions.push_back(w.partition(body));
            rip.entries.push_back({body.body_sid, body.this_partition});
            write_essence(w, layout_.containers[i]);
        }

        partition_pack footer = header;
        footer.kind = partition_kind::footer;
        footer.status = partition_status::closed_complete;
        footer.this_partition = w.size();
        footer.previous_partition = partitions.back().key;
        footer.footer_partition = w.size();
        // The footer holds no essence, so its BodySID is 0, both here and in its random index pack
        // entry.
        footer.body_sid = 0;
        klv_offsets footer_pack = w.partition(footer);
        partitions.push_back(footer_pack);
        rip.entries.push_back({0, footer_pack.key});
        // Runs over all partitions once the footer's offset is known. The header and body packs
        // could not hold it when they were written; the footer already has its own offset.
        for (const klv_offsets& p : partitions)
            w.patch_u64(p.value + partition_pack::footer_partition_at, footer_pack.key);
        if (layout_.metadata_in_footer) {
            // Same count as for the header, now patched into the footer pack; the metadata must
            // follow that pack directly for the difference to be right.
            std::size_t footer_metadata_start = w.size();
            write_metadata(w);
            w.patch_u64(footer_pack.value + partition_pack::header_byte_count_at, w.size() - footer_metadata_start);
        }

        // Last in the file, where readers look for it, and after every partition has added its
        // entry.
        if (layout_.random_index_pack) w.rip(rip);
        return w.data();
    }

    // Content packages of the container's file package, one element per
    // numbered essence track.
    void write_essence(writer& w, const container_data& c) const {
        // A container may name a package that does not exist; its partition then stays in the file
        // without essence from it.
        if (c.package < 0 || std::size_t(c.package) >= layout_.packages.size()) return;
        const package& p = layout_.packages[std::size_t(c.package)];
        std::vector<uint32_t> numbers;
        // The longest track decides the number of content packages. Shorter tracks still get an
        // element in each, so all content packages have the same shape.
        uint64_t longest = 0;
        for (const track& t : p.tracks) {
            if (t.kind == track_kind::timecode || t.track_number == 0) continue;
            numbers.push_back(t.track_number);
            uint64_t units = 0;  // wrapping, as above
            for (const clip& cl : t.clips) units += uint64_t(cl.duration);
            longest = std::max(longest, units);
        }
        // An explicit content_packages wins, so that extreme clip durations need not decide how
        // much essence is written. Otherwise the low 32 bits of the longest duration count.
        uint32_t packages = layout_.content_packages.value_or(uint32_t(longest));
        for (uint32_t i = 0; i < packages; ++i) {
            // Elements are interleaved: package 0 holds one element per track, then package 1, and
            // so on. Each is filled with its package number, repeating after 256, so package 3
            // consists of 03 bytes. Two tracks of 100 units give 200 elements.
            for (uint32_t number : numbers) w.klv(element_key(number), bytes(layout_.element_size, uint8_t(i)));
        }
    }

    // Shared by the header and footer variants of lay_out(). The primer goes first because the
    // local tags of the sets are resolved through it.
    void write_metadata(writer& w) const {
        w.primer(primer());
        for (const local_set& set : sets_) w.set(set);
    }

    // Held by reference, so the layout must outlive the builder; build() below uses a temporary
    // builder within the caller's argument lifetime.
    const file_layout& layout_;
    // Number of UIDs handed out so far; next_uid() increments it before use.
    uint32_t uid_count_ = 0;
    // Indexes of the dm_sets already written after a segment, so that add_dm_sets() does not write
    // them twice.
    std::set<int> written_dm_sets_;
    // The header metadata in file order, starting with the Preface.
    std::vector<local_set> sets_;
};

}  // namespace

bytes build(const file_layout& layout) { return builder(layout).build(); }

// Changes source clips only. Sequence durations follow when the file is built, unless a track sets
// sequence_duration; timecode_duration keeps its value.
void set_clip_durations(file_layout& layout, int64_t duration) {
    for (package& p : layout.packages) {
        for (track& t : p.tracks) {
            for (clip& c : t.clips) c.duration = duration;
        }
    }
}

// Depends on nothing but the index, so tests can work out a reference without running the builder.
// Index 1 gives d0, eleven bytes of d5, then 00 00 00 01.
ul dm_set_uid(int index) {
    ul u{};
    u.fill(0xd5);
    u[0] = 0xd0;
    bytes n = be(uint32_t(index), 4);
    std::copy(n.begin(), n.end(), u.begin() + 12);
    return u;
}

// The order of items is part of the result: InstanceUID first, or at the very end when uid_first
// is false, with the test's own items ahead of the references. A reader under test can thus meet
// the InstanceUID after other items.
local_set dm_local_set(const dm_set& set, int index) {
    local_set out(set.key);
    if (set.uid_first) out.add_ul(0x3c0a, dm_set_uid(index));
    for (const local_item& item : set.items) out.items.push_back(item);
    if (!set.references.empty()) {
        std::vector<ul> uids;
        // References are turned into UIDs without a range check, so an index with no set gives a
        // dangling reference.
        for (int r : set.references) uids.push_back(dm_set_uid(r));
        out.add_batch(references_tag, uids);
    }
    if (set.single_reference) out.add_ul(single_reference_tag, dm_set_uid(*set.single_reference));
    if (set.linked_plugin_id) out.add_ul(linked_plugin_tag, *set.linked_plugin_id);
    if (!set.uid_first) out.add_ul(0x3c0a, dm_set_uid(index));
    return out;
}

std::vector<primer_pack::entry> dm_primer_entries() {
    return {
        {plugin_id_tag, ul_hex("06 0e 2b 34 01 01 01 0c 05 20 07 01 0e 00 00 00")},
        {scheme_tag, ul_hex("06 0e 2b 34 01 01 01 0c 04 06 08 04 00 00 00 00")},
        // DMS-1 strong references: a batch (Titles, say) and a single one (Participant).
        {references_tag, ul_hex("06 0e 2b 34 01 01 01 05 06 01 01 04 05 40 15 00")},
        {single_reference_tag, ul_hex("06 0e 2b 34 01 01 01 05 06 01 01 04 02 40 1d 00")},
        {linked_plugin_tag, ul_hex("06 0e 2b 34 01 01 01 0c 05 20 07 01 0c 00 00 00")},
        {application_environment_tag, ul_hex("06 0e 2b 34 01 01 01 0c 05 20 07 01 10 00 00 00")},
        // SourceEssenceContainer of a cryptographic context (SMPTE ST 429-6).
        {source_essence_container_tag, ul_hex("06 0e 2b 34 01 01 01 09 06 01 01 02 02 00 00 00")},
    };
}

ul element_key(uint32_t track_number) {
    // Splits the number into its four bytes, highest first: 0x15010501 passes 15, 01, 05 and 01.
    return keys::essence_element(uint8_t(track_number >> 24), uint8_t(track_number >> 16), uint8_t(track_number >> 8),
                                 uint8_t(track_number));
}

// Leaves edit rate, origin and sequence duration at their defaults; a test that needs others sets
// them on the returned track.
track essence_track(track_kind kind, uint32_t track_id, uint32_t track_number, std::vector<clip> clips) {
    track t;
    t.kind = kind;
    t.track_id = track_id;
    t.track_number = track_number;
    t.clips = std::move(clips);
    return t;
}

// The component's length stays at the default timecode_duration of 100 units, which matches the
// 100-unit clips of the layouts below.
track timecode_track(uint32_t track_id, int64_t start_timecode, uint16_t base, bool drop_frame) {
    track t;
    t.kind = track_kind::timecode;
    t.track_id = track_id;
    t.start_timecode = start_timecode;
    t.timecode_base = base;
    t.drop_frame = drop_frame;
    return t;
}

descriptor picture(const ul& essence_container, uint32_t linked_track_id, const ul& key) {
    descriptor d;
    d.key = key;
    d.essence_container = essence_container;
    d.linked_track_id = linked_track_id;
    // Set for whatever key is passed, so a test of another coding, or of a descriptor without one,
    // has to change picture_coding afterwards.
    d.picture_coding = mpeg2_coding;
    return d;
}

descriptor sound(const ul& essence_container, uint32_t linked_track_id, const ul& key) {
    descriptor d;
    d.key = key;
    d.essence_container = essence_container;
    d.linked_track_id = linked_track_id;
    // Replaces the 25/1 default with the rate of audio samples. audio_sampling_rate is a separate
    // item and keeps its own default of 48000/1.
    d.sample_rate = {48000, 1};
    return d;
}

descriptor multiple(std::vector<descriptor> subs) {
    descriptor d;
    // Only the sample rate, the container label and the sub-descriptors of this descriptor reach
    // the file.
    d.key = keys::multiple_descriptor;
    d.essence_container = multiple_wrapping;
    d.sub_descriptors = std::move(subs);
    return d;
}

// Meant for the list given to multiple(), where its reference and its InstanceUID are both written
// as zero.
descriptor jpeg2000_sub_descriptor() {
    descriptor d;
    d.key = keys::jpeg2000_sub_descriptor;
    return d;
}

file_layout op1a_picture_and_sound() {
    file_layout layout;
    layout.essence_containers = {labels::mpeg_es_frame, labels::bwf_frame};
    package material{true, {}, std::nullopt};
    // At 25 units per second, 90000 units are 3600 seconds, so the timecode starts at 01:00:00:00.
    material.tracks.push_back(timecode_track(1, 90000));
    // The clip reads: 100 units from position 0, out of package 1 (the file package), track 1. The
    // track number is 0 because a material package has no essence elements of its own.
    material.tracks.push_back(essence_track(track_kind::picture, 2, 0, {{100, 0, 1, 1}}));
    material.tracks.push_back(essence_track(track_kind::sound, 3, 0, {{100, 0, 1, 2}}));

    package file{false, {}, multiple({picture(labels::mpeg_es_frame, 1), sound(labels::bwf_frame, 2)})};
    file.tracks.push_back(essence_track(track_kind::picture, 1, mpeg_picture_track_number, {{100}}));
    file.tracks.push_back(essence_track(track_kind::sound, 2, wave_track_number, {{100}}));

    // The order matters: the clips above and the container link below refer to the file package by
    // index 1.
    layout.packages = {material, file};
    layout.containers = {{1}};
    return layout;
}

file_layout op1a_with_dm_frameworks() {
    file_layout l = op1a_picture_and_sound();
    l.dm_sets.resize(2);
    l.dm_sets[0].key = dms1_production_framework;
    l.dm_sets[1].key = dms1_scene_framework;
    // The tag is application_environment_tag, so the primer finds a label for it among the dynamic
    // entries.
    l.dm_sets[1].items.push_back({0x8106, bytes(300, 0x5a), std::nullopt});
    // Both DM tracks keep package 0, so the material package lists them, after its own three
    // tracks.
    dm_track fixed;
    fixed.track_id = 7;
    dm_segment s;
    s.framework = 0;
    s.event_comment = u"Take 1";
    fixed.segments = {s};
    dm_track event;
    event.key = keys::event_track;
    event.track_id = 8;
    // The segment is reused: the framework, start and duration are overwritten, and the comment
    // has to be reset or "Take 1" would appear on the event track as well.
    s.framework = 1;
    s.event_start = 12;
    s.duration = 3;
    s.event_comment.reset();
    event.segments = {s};
    l.dm_tracks = {fixed, event};
    return l;
}

file_layout op1a_sound_only(const ul& essence_container) {
    file_layout layout;
    layout.essence_containers = {essence_container};
    package material{true, {}, std::nullopt};
    material.tracks.push_back(essence_track(track_kind::sound, 1, 0, {{100, 0, 1, 1}}));
    package file{false, {}, sound(essence_container, 1)};
    file.tracks.push_back(essence_track(track_kind::sound, 1, wave_track_number, {{100}}));
    layout.packages = {material, file};
    layout.containers = {{1}};
    return layout;
}

// The caller supplies the file package's descriptor, so a test decides whether both tracks are
// described or just one. The tracks themselves are the same in either case, and there is no
// timecode track.
file_layout op_atom(descriptor essence_descriptor) {
    file_layout layout;
    layout.operational_pattern = labels::op_atom;
    layout.essence_containers = {labels::mpeg_es_frame, labels::bwf_frame};
    package material{true, {}, std::nullopt};
    material.tracks.push_back(essence_track(track_kind::picture, 1, 0, {{100, 0, 1, 1}}));
    material.tracks.push_back(essence_track(track_kind::sound, 2, 0, {{100, 0, 1, 2}}));
    package file{false, {}, std::move(essence_descriptor)};
    file.tracks.push_back(essence_track(track_kind::picture, 1, mpeg_picture_track_number, {{100}}));
    file.tracks.push_back(essence_track(track_kind::sound, 2, wave_track_number, {{100}}));
    layout.packages = {material, file};
    layout.containers = {{1}};
    return layout;
}

}  // namespace mxf::test::file_builder
