// Reference resolution over stores built record by record: the links of a
// complete tree, duplicate and missing references, search orders, the
// checks with their messages, allocation failures, and references that
// point back at themselves.
#include "metadata/references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "header_test_support.h"
#include "metadata/header_reader.h"

namespace mxf::test {
namespace {

// A null list counts as empty here, because linking may leave a list pointer unset. Tests assert
// this size before they index, so a missing list ends the test with a message instead of a null
// dereference.
template <class R>
std::size_t size_of(const owned<record_list<R>>& list) {
    return list ? list->items.size() : 0;
}

// Public so that the damage and build steps of table rows can use it.
class References : public ::testing::Test {
public:
    // Builds the file and the parser from the member order below, then fetches the metadata store
    // that the helpers write into and that linking reads through the file. A constructor cannot
    // hold a fatal ASSERT, so a missing store is recorded with ADD_FAILURE.
    References() : file(fx.inst()), parser(std::make_unique<mxf_parser>()) {
        store = ensure_metadata(fx.inst(), *file);
        if (!store) ADD_FAILURE() << "no store";
    }

    // Returned by reference so that a test can assign a fresh structural_store over it between
    // table rows. The store pointer stays the same after that, but references to records from the
    // earlier row are dangling.
    structural_store& structural() { return store->structural; }
    descriptor_store& descriptors() { return store->descriptors; }

    // Creates the list on first use, so a kind that a test never adds keeps a null list. The items
    // are owning pointers: growing the list moves the pointers and not the records, which is why
    // tests may hold the returned reference while they add more.
    template <class R>
    R& add(owned<record_list<R>>& list) {
        if (!list) list = make_record<record_list<R>>(fx.inst());
        list->items.push_back(make_record<R>(fx.inst()));
        return *list->items.back();
    }

    // Writes the count and the list from the same vector, so the two agree until a test changes
    // one of them. An empty vector gives count 0 with a list that exists but has no items.
    void set_batch(ul_batch& batch, const std::vector<ul>& uids) {
        batch.count = uint32_t(uids.size());
        batch.list = make_record<ul_vector>(fx.inst());
        for (const ul& u : uids) batch.list->items.push_back(as_mxf(u));
    }

    // Sets neither a package UID nor a descriptor reference, so nothing is expected to resolve to
    // this package and its descriptor stays null after linking.
    package_record& material(const std::vector<ul>& tracks) {
        package_record& p = add(structural().material_packages);
        set_batch(p.track_uids, tracks);
        return p;
    }
    // The byte given as package_uid goes through umid_of, as it does in essence_data and in the
    // source given to clip. Passing the same byte, such as 0x80, in those places is what ties the
    // records together.
    package_record& file_package(uint8_t package_uid, const std::vector<ul>& tracks, const ul& descriptor = {}) {
        package_record& p = add(structural().file_packages);
        p.is_file_package = 1;
        p.package_uid = umid_of(package_uid);
        p.descriptor_uid = as_mxf(descriptor);
        set_batch(p.track_uids, tracks);
        return p;
    }
    // Timeline is the default because the check demands a sequence for such tracks. Static and
    // event tracks pass without one, so tests that have no sequences to offer choose another kind.
    track_record& track(const ul& id, const ul& sequence_uid, uint32_t kind = track_timeline) {
        track_record& t = add(structural().tracks);
        t.instance_uid = as_mxf(id);
        t.sequence_uid = as_mxf(sequence_uid);
        t.track_kind = kind;
        return t;
    }
    sequence_record& sequence(const ul& id, const std::vector<ul>& components) {
        sequence_record& s = add(structural().sequences);
        s.instance_uid = as_mxf(id);
        set_batch(s.component_uids, components);
        return s;
    }
    // With the default source the clip names no file package, and source_package stays null after
    // linking. The check accepts that, as clip 23 of the complete tree shows.
    source_clip_record& clip(const ul& id, const umid& source = {}) {
        source_clip_record& c = add(structural().source_clips);
        c.instance_uid = as_mxf(id);
        c.source_package_id = source;
        return c;
    }
    // Serves the lists whose records need nothing but an InstanceUID to be found: timecode
    // components, fillers, and the DM segments and source clips.
    template <class R>
    R& component(owned<record_list<R>>& list, const ul& id) {
        R& r = add(list);
        r.instance_uid = as_mxf(id);
        return r;
    }
    essence_container_data_record& essence_data(uint8_t linked) {
        essence_container_data_record& e = add(structural().essence_container_data);
        e.linked_package_uid = umid_of(linked);
        return e;
    }
    // Unlike the other references, these UIDs are stored as one run of raw bytes beside a separate
    // count: three sub-descriptors give count 3 and 48 bytes. Keeping the two apart lets a test
    // make them disagree.
    multiple_descriptor_record& multiple(const ul& id, const std::vector<ul>& subs) {
        multiple_descriptor_record& m = add(descriptors().multiple_descriptors);
        m.instance_uid = as_mxf(id);
        m.subdescriptor_count = uint32_t(subs.size());
        m.subdescriptor_item_length = 16;
        m.subdescriptor_uid_bytes = make_record<byte_list>(fx.inst());
        for (const ul& u : subs)
            m.subdescriptor_uid_bytes->bytes.insert(m.subdescriptor_uid_bytes->bytes.end(), u.begin(), u.end());
        return m;
    }
    template <class R>
    R& descriptor(owned<record_list<R>>& list, const ul& id) {
        R& r = add(list);
        r.instance_uid = as_mxf(id);
        return r;
    }

    // Resolves UIDs into pointers and has to run before check, which judges the pointers it wrote.
    // The reader is passed along because one allocation failure is also recorded in its
    // read_error.
    result link() { return link_header_metadata(fx.inst(), parser->reader, *file); }
    result check() { return check_header_metadata(fx.inst(), *file); }

    // Material package 10 -> timeline track 11 -> sequence 12 -> (source clip
    // 13 of file package 80, timecode 14); file package 80 (descriptor 30)
    // -> timeline track 21 -> sequence 22 -> source clip 23; essence
    // container data of package 80; CDCI descriptor 30.
    void complete_tree() {
        // The order of these calls fixes the positions in the lists: the material side is item 0
        // of the tracks, sequences and source clips, and the file side is item 1. The damage
        // functions and the assertions address records by those positions, so reordering the calls
        // would aim them at the wrong record.
        material({uid(0x11)});
        track(uid(0x11), uid(0x12));
        sequence(uid(0x12), {uid(0x13), uid(0x14)});
        clip(uid(0x13), umid_of(0x80));
        component(structural().timecode_components, uid(0x14));
        file_package(0x80, {uid(0x21)}, uid(0x30));
        track(uid(0x21), uid(0x22));
        sequence(uid(0x22), {uid(0x23)});
        clip(uid(0x23));
        essence_data(0x80);
        descriptor(descriptors().cdci_descriptors, uid(0x30));
    }

    // Members are built in this order and destroyed in reverse. The fixture comes first because
    // the file and its records are created through its instance, so it must also outlive them.
    library_fixture fx;
    structure_holder file;
    std::unique_ptr<mxf_parser> parser;
    // A plain pointer that owns nothing: the store belongs to the file, and find_descriptor
    // reaches the same records through the file.
    header_metadata* store = nullptr;
};

TEST_F(References, LinksACompleteTree) {
    complete_tree();
    // Fatal, because the lines below dereference pointers that exist only after a successful link.
    // The collected messages are printed to show which reference went wrong.
    ASSERT_EQ(link(), result::ok) << fx.messages.all();
    EXPECT_EQ(check(), result::ok) << fx.messages.all();
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();

    package_record& m = *structural().material_packages->items[0];
    package_record& f = *structural().file_packages->items[0];
    track_record& t1 = *structural().tracks->items[0];
    track_record& t2 = *structural().tracks->items[1];
    sequence_record& s1 = *structural().sequences->items[0];
    sequence_record& s2 = *structural().sequences->items[1];
    source_clip_record& c1 = *structural().source_clips->items[0];
    source_clip_record& c2 = *structural().source_clips->items[1];
    timecode_component_record& tc = *structural().timecode_components->items[0];

    ASSERT_TRUE(m.child_tracks);
    EXPECT_EQ(m.child_tracks->items, std::vector<track_record*>{&t1});
    EXPECT_EQ(t1.parent_package, &m);
    EXPECT_EQ(t1.sequence, &s1);
    EXPECT_EQ(s1.parent_track, &t1);
    ASSERT_EQ(size_of(s1.components), 2u);
    // Entries keep the order of the sequence's UIDs, clip 13 and then timecode 14, although the
    // two records live in different lists. The kind stored beside the untyped pointer tells which
    // type it points to.
    EXPECT_EQ(s1.components->items[0]->component, &c1);
    EXPECT_EQ(s1.components->items[0]->component_kind, uint32_t(component_source_clip));
    EXPECT_EQ(s1.components->items[1]->component, &tc);
    EXPECT_EQ(s1.components->items[1]->component_kind, uint32_t(component_timecode));
    EXPECT_EQ(c1.parent_sequence, &s1);
    EXPECT_EQ(tc.parent_sequence, &s1);
    // Clip 13 carries the package UID of 0x80 and gets the file package. Clip 23 was given no
    // source, so its pointer stays null without an error.
    EXPECT_EQ(c1.source_package, &f);
    EXPECT_EQ(c2.source_package, nullptr);

    EXPECT_EQ(t2.parent_package, &f);
    EXPECT_EQ(t2.sequence, &s2);
    EXPECT_EQ(c2.parent_sequence, &s2);
    ASSERT_TRUE(f.descriptor);
    EXPECT_EQ(f.descriptor->descriptor, descriptors().cdci_descriptors->items[0].get());
    EXPECT_EQ(f.descriptor->descriptor_kind, uint32_t(descriptor_cdci));
    // Essence container data is matched by the package UID, not by an InstanceUID, and this link
    // also decides whether the file package gets checked.
    EXPECT_EQ(structural().essence_container_data->items[0]->file_package, &f);
    EXPECT_EQ(m.descriptor, nullptr);
    EXPECT_EQ(s1.dm_segment_count, 0u);
    EXPECT_EQ(t1.has_dm_segments, 0);
}

// Duplicate InstanceUIDs: every matching track becomes a child, in the order
// of the package's references and then of the track list.
TEST_F(References, ChildTracksFollowTheReferencesAndKeepDuplicates) {
    // The references ask for 33, 11, 22 while the tracks lie in the order 11, 22, 11, 33.
    // Reference 33 yields d, reference 11 yields a and then c, and reference 22 yields b, so the
    // result is d, a, c, b.
    package_record& m = material({uid(0x33), uid(0x11), uid(0x22)});
    track_record& a = track(uid(0x11), uid(0x90), track_static);
    track_record& b = track(uid(0x22), uid(0x90), track_static);
    track_record& c = track(uid(0x11), uid(0x90), track_static);
    track_record& d = track(uid(0x33), uid(0x90), track_static);
    // No package names this track, so it must stay out of the child list and keep a null parent.
    track(uid(0x44), uid(0x90), track_static);
    ASSERT_EQ(link(), result::ok);
    ASSERT_TRUE(m.child_tracks);
    EXPECT_EQ(m.child_tracks->items, (std::vector<track_record*>{&d, &a, &c, &b}));
    EXPECT_EQ(structural().tracks->items[4]->parent_package, nullptr);
    // Static tracks are not checked, so the missing sequences pass.
    EXPECT_EQ(check(), result::ok) << fx.messages.all();
}

TEST_F(References, ComponentEntriesFollowStructuralComponents) {
    track_record& t = track(uid(0x01), uid(0x02));
    material({uid(0x01)});
    // The UIDs mix the kinds on purpose, so that entries grouped by kind or by record list would
    // differ from the expected order. No record at all has UID 0x70.
    sequence_record& s = sequence(uid(0x02), {uid(0x70), uid(0x74), uid(0x71), uid(0x75), uid(0x72), uid(0x73)});
    source_clip_record& c = clip(uid(0x71));
    dm_segment_record& dm = component(store->dm.segments, uid(0x72));
    timecode_component_record& tc = component(structural().timecode_components, uid(0x73));
    filler_record& fl = component(structural().fillers, uid(0x74));
    // A DM source clip is not searched for: its entry stays unresolved.
    component(store->dm.source_clips, uid(0x75));

    ASSERT_EQ(link(), result::ok);
    ASSERT_EQ(size_of(s.components), 6u);
    // An unresolved UID keeps its slot with a null pointer and component_none, so entry i always
    // belongs to UID i. Dropping such entries would shift the ones behind them.
    const std::vector<std::pair<void*, uint32_t>> expected = {
        {nullptr, component_none}, {&fl, component_filler},     {&c, component_source_clip},
        {nullptr, component_none}, {&dm, component_dm_segment}, {&tc, component_timecode},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.components->items[i]->component, expected[i].first) << i;
        EXPECT_EQ(s.components->items[i]->component_kind, expected[i].second) << i;
    }
    EXPECT_EQ(c.parent_sequence, &s);
    EXPECT_EQ(dm.parent_sequence, &s);
    EXPECT_EQ(tc.parent_sequence, &s);
    EXPECT_EQ(fl.parent_sequence, &s);
    // Of the six entries one resolves to a DM segment. The DM source clip is not resolved and adds
    // nothing to the count.
    EXPECT_EQ(s.dm_segment_count, 1u);
    EXPECT_EQ(t.has_dm_segments, 1);
    // Unresolved entries and DM segments are not checked.
    EXPECT_EQ(check(), result::ok) << fx.messages.all();
}

// A sequence read before its track is linked still raises the track's flag:
// tracks are linked to sequences first.
TEST_F(References, DmSegmentMarksTheTrackWhateverTheSetOrder) {
    sequence_record& s = sequence(uid(0x02), {uid(0x72), uid(0x73)});
    component(store->dm.segments, uid(0x72));
    component(store->dm.segments, uid(0x73));
    track_record& t = track(uid(0x01), uid(0x02));
    ASSERT_EQ(link(), result::ok);
    // The sequence counts both segments, while the track holds a flag that is 1 however many there
    // are. No package exists here, so tracks and sequences are linked without one.
    EXPECT_EQ(s.dm_segment_count, 2u);
    EXPECT_EQ(t.has_dm_segments, 1);
}

TEST_F(References, ComponentKindsAreSearchedInOrder) {
    struct row {
        const char* name;
        bool clip, segment, timecode, filler;
        uint32_t expected;
    };
    // All the records in a row share UID 0x50, and each row leaves out the kind that won the row
    // before. The next kind in the search order then has to show itself.
    const row rows[] = {
        {"all four", true, true, true, true, component_source_clip},
        {"segment, timecode, filler", false, true, true, true, component_dm_segment},
        {"timecode, filler", false, false, true, true, component_timecode},
        {"filler", false, false, false, true, component_filler},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both stores are emptied, since the DM segments live outside the structural store. A
        // segment left over from an earlier row would win over the timecode and the filler.
        structural() = structural_store{};
        store->dm = dm_store{};
        sequence_record& s = sequence(uid(0x02), {uid(0x50)});
        if (r.clip) clip(uid(0x50));
        if (r.segment) component(store->dm.segments, uid(0x50));
        if (r.timecode) component(structural().timecode_components, uid(0x50));
        if (r.filler) component(structural().fillers, uid(0x50));
        ASSERT_EQ(link(), result::ok);
        ASSERT_EQ(size_of(s.components), 1u);
        EXPECT_EQ(s.components->items[0]->component_kind, r.expected);
    }
}

TEST_F(References, FirstMatchingSequenceAndFilePackageAreLinked) {
    track_record& t = track(uid(0x01), uid(0x02));
    // Duplicates are treated differently here than among child tracks: a track has one sequence
    // pointer and a clip one package pointer, so the first record in list order wins. The losing
    // sequence keeps a null parent track.
    sequence_record& first = sequence(uid(0x02), {});
    sequence_record& second = sequence(uid(0x02), {});
    package_record& p1 = file_package(0x80, {});
    file_package(0x80, {});
    source_clip_record& c = clip(uid(0x03), umid_of(0x80));
    essence_container_data_record& e = essence_data(0x80);
    ASSERT_EQ(link(), result::ok);
    EXPECT_EQ(t.sequence, &first);
    EXPECT_EQ(first.parent_track, &t);
    EXPECT_EQ(second.parent_track, nullptr);
    EXPECT_EQ(c.source_package, &p1);
    EXPECT_EQ(e.file_package, &p1);
}

// ---- Descriptors --------------------------------------------------------------------------

TEST_F(References, FindDescriptorSearchesEveryListWithItsKind) {
    struct row {
        const char* name;
        void* record;
        uint32_t kind;
    };
    // The initialisers add the records while the table is built, and row i must use UID i + 1
    // because the loop below derives the UID from the index. A row inserted in the middle needs
    // the later UIDs moved up as well.
    const std::vector<row> rows = {
        {"multiple", &multiple(uid(0x01), {}), descriptor_multiple},
        {"generic picture", &descriptor(descriptors().generic_picture_descriptors, uid(0x02)),
         descriptor_generic_picture},
        {"CDCI", &descriptor(descriptors().cdci_descriptors, uid(0x03)), descriptor_cdci},
        {"MPEG", &descriptor(descriptors().mpeg_descriptors, uid(0x04)), descriptor_mpeg_video},
        {"RGBA", &descriptor(descriptors().rgba_descriptors, uid(0x05)), descriptor_rgba},
        {"JPEG 2000", &descriptor(descriptors().jpeg2000_subdescriptors, uid(0x06)), descriptor_jpeg2000_sub},
        {"generic sound", &descriptor(descriptors().generic_sound_descriptors, uid(0x07)), descriptor_generic_sound},
        {"wave", &descriptor(descriptors().wave_descriptors, uid(0x08)), descriptor_wave_audio},
        {"AES3", &descriptor(descriptors().aes3_descriptors, uid(0x09)), descriptor_aes3_audio},
        {"VBI", &descriptor(descriptors().vbi_descriptors, uid(0x0a)), descriptor_vbi_data},
        {"ANC", &descriptor(descriptors().anc_descriptors, uid(0x0b)), descriptor_anc_data},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        uint32_t kind = 0;
        EXPECT_EQ(find_descriptor(*file, as_mxf(uid(uint8_t(i + 1))), kind, false), rows[i].record);
        EXPECT_EQ(kind, rows[i].kind);
        kind = 0;
        // The last argument selects the search for sub-descriptors, which leaves out multiple
        // descriptors. Row 0 therefore gives null in this mode, and the other ten rows give the
        // same record as before.
        void* in_sub_mode = find_descriptor(*file, as_mxf(uid(uint8_t(i + 1))), kind, true);
        EXPECT_EQ(in_sub_mode, rows[i].kind == descriptor_multiple ? nullptr : rows[i].record);
    }
    // UID 0x0c belongs to a record in a list that is not searched, and 0x0d to no record at all.
    // Both have to look the same to the caller.
    descriptor(descriptors().hevc_subdescriptors, uid(0x0c));
    uint32_t kind = 0;
    EXPECT_EQ(find_descriptor(*file, as_mxf(uid(0x0c)), kind, false), nullptr);
    EXPECT_EQ(find_descriptor(*file, as_mxf(uid(0x0d)), kind, false), nullptr);
}

TEST_F(References, FindDescriptorTakesTheFirstListInSearchOrder) {
    // The records are added in the reverse of the search order, so a result that followed the
    // order of creation would fail. All four share one UID.
    descriptor(descriptors().anc_descriptors, uid(0x01));
    auto& sound = descriptor(descriptors().generic_sound_descriptors, uid(0x01));
    auto& cdci = descriptor(descriptors().cdci_descriptors, uid(0x01));
    auto& mul = multiple(uid(0x01), {});
    uint32_t kind = 0;
    EXPECT_EQ(find_descriptor(*file, as_mxf(uid(0x01)), kind, false), &mul);
    EXPECT_EQ(find_descriptor(*file, as_mxf(uid(0x01)), kind, true), &cdci);
    EXPECT_EQ(kind, uint32_t(descriptor_cdci));
    // Taking away the winning list exposes the next one: the search goes on to generic sound and
    // not to ANC. The cdci reference is dangling from here on.
    descriptors().cdci_descriptors.reset();
    EXPECT_EQ(find_descriptor(*file, as_mxf(uid(0x01)), kind, true), &sound);
}

// Linking uses the same search as find_descriptor.
TEST_F(References, FilePackageDescriptorFollowsTheSearchOrder) {
    package_record& p = file_package(0x80, {}, uid(0x01));
    descriptor(descriptors().wave_descriptors, uid(0x01));
    // The sub-descriptor must exist, because a multiple descriptor that cannot resolve one makes
    // the whole link fail before the package can be examined.
    auto& mul = multiple(uid(0x01), {uid(0x02)});
    auto& sound = descriptor(descriptors().generic_sound_descriptors, uid(0x02));
    ASSERT_EQ(link(), result::ok);
    ASSERT_TRUE(p.descriptor);
    EXPECT_EQ(p.descriptor->descriptor, &mul);
    EXPECT_EQ(p.descriptor->descriptor_kind, uint32_t(descriptor_multiple));
    ASSERT_EQ(size_of(mul.subdescriptor_refs), 1u);
    EXPECT_EQ(mul.subdescriptor_refs->items[0]->descriptor, &sound);
}

TEST_F(References, FilePackageWithoutItsDescriptorKeepsNone) {
    // HEVC and AVC sub-descriptors are never searched; a missing Descriptor
    // item leaves a zero reference, which names nothing.
    package_record& named = file_package(0x80, {}, uid(0x01));
    package_record& unnamed = file_package(0x81, {});
    descriptor(descriptors().hevc_subdescriptors, uid(0x01));
    add(descriptors().avc_subdescriptors);
    // A file package without its descriptor is tolerated in silence, unlike a multiple descriptor
    // without its sub-descriptor, which fails the link with a message.
    ASSERT_EQ(link(), result::ok);
    EXPECT_EQ(named.descriptor, nullptr);
    EXPECT_EQ(unnamed.descriptor, nullptr);
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

TEST_F(References, MultipleDescriptorLinksItsSubDescriptorsInOrder) {
    auto& sound = descriptor(descriptors().wave_descriptors, uid(0x03));
    auto& picture = descriptor(descriptors().rgba_descriptors, uid(0x02));
    // UID 0x02 is listed twice and gives two entries that point to the same picture record. The
    // sound record was added first, yet it comes second, because the UID list sets the order.
    auto& mul = multiple(uid(0x01), {uid(0x02), uid(0x03), uid(0x02)});
    ASSERT_EQ(link(), result::ok);
    ASSERT_EQ(size_of(mul.subdescriptor_refs), 3u);
    const std::vector<std::pair<void*, uint32_t>> expected = {
        {&picture, descriptor_rgba}, {&sound, descriptor_wave_audio}, {&picture, descriptor_rgba}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(mul.subdescriptor_refs->items[i]->descriptor, expected[i].first);
        EXPECT_EQ(mul.subdescriptor_refs->items[i]->descriptor_kind, expected[i].second);
    }
    EXPECT_EQ(check(), result::ok);
}

// A multiple descriptor naming a descriptor that is absent, itself or
// another multiple descriptor fails at once: multiple descriptors are not
// searched for sub-descriptors, so resolution cannot go round in a circle.
TEST_F(References, MultipleDescriptorWithAnUnresolvedSubDescriptorFailsTheLink) {
    struct row {
        const char* name;
        ul sub;
    };
    const row rows[] = {{"absent", uid(0x09)}, {"itself", uid(0x01)}, {"another multiple", uid(0x05)}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fx.messages.clear();
        descriptors() = descriptor_store{};
        descriptor(descriptors().cdci_descriptors, uid(0x02));
        // This second multiple descriptor is valid in itself, so in the last row the failure comes
        // from its being a multiple descriptor and not from a fault of its own.
        multiple(uid(0x05), {uid(0x02)});
        // The first UID resolves in every row, so the fault is met after one success. The
        // comparison below also requires exactly one message.
        multiple(uid(0x01), {uid(0x02), r.sub});
        EXPECT_EQ(link(), result::failure);
        EXPECT_EQ(fx.messages.errors,
                  std::vector<std::string>{"demux_mxf - Unable to find sub-descriptor for multiple descriptor"});
    }
}

TEST_F(References, MultipleDescriptorMustResolveItsWholeCount) {
    struct row {
        const char* name;
        uint32_t count;
        std::size_t uid_bytes;
    };
    // The bytes hold 32 / 16 = 2 whole UIDs, then 20 / 16 = 1 with four bytes left over, then
    // none. Against counts of 3, 2 and 2 each falls short. A count of 0 fails too, although
    // nothing is missing from it.
    const row rows[] = {
        {"count 0", 0, 0},
        {"count beyond the UID bytes", 3, 32},
        {"a partial UID", 2, 20},
        {"no UID bytes", 2, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fx.messages.clear();
        descriptors() = descriptor_store{};
        descriptor(descriptors().cdci_descriptors, uid(0x02));
        auto& mul = multiple(uid(0x01), {uid(0x02), uid(0x02)});
        mul.subdescriptor_count = r.count;
        mul.subdescriptor_uid_bytes->bytes.resize(r.uid_bytes);
        // Both rows with zero bytes lose the byte list itself, so linking must also cope with a
        // null list.
        if (r.uid_bytes == 0) mul.subdescriptor_uid_bytes.reset();
        // Linking accepts the shortfall and leaves the verdict to the check. No package names this
        // descriptor, so multiple descriptors are checked whether or not anything uses them.
        EXPECT_EQ(link(), result::ok);
        EXPECT_EQ(size_of(mul.subdescriptor_refs), r.uid_bytes / 16);
        EXPECT_EQ(check(), result::failure);
        EXPECT_EQ(fx.messages.errors,
                  std::vector<std::string>{"demux_mxf - Unable to find sub-descriptor for multiple descriptor"});
    }
}

// ---- Checks -------------------------------------------------------------------------------

TEST_F(References, EmptySequenceIsReportedForMaterialAndFatalForEssence) {
    material({uid(0x11)});
    track(uid(0x11), uid(0x12));
    sequence(uid(0x12), {});
    ASSERT_EQ(link(), result::ok);
    // The same fault has two outcomes: under a material package the message is written but the
    // check still succeeds, and under a file package it fails.
    EXPECT_EQ(check(), result::ok);
    const std::vector<std::string> message = {
        "demux_mxf - Unable to find child source clips or timecode component for sequence"};
    EXPECT_EQ(fx.messages.errors, message);

    fx.messages.clear();
    structural() = structural_store{};
    file_package(0x80, {uid(0x21)});
    track(uid(0x21), uid(0x22));
    sequence(uid(0x22), {});
    // Without this record the file package would be skipped by the check, and the empty sequence
    // would go unnoticed.
    essence_data(0x80);
    ASSERT_EQ(link(), result::ok);
    EXPECT_EQ(check(), result::failure);
    EXPECT_EQ(fx.messages.errors, message);
}

TEST_F(References, FilePackageNobodyReferencesIsNotChecked) {
    file_package(0x80, {uid(0x21)});
    // The track names sequence 0x22, which does not exist. That would fail the check if essence
    // container data pointed to the package.
    track(uid(0x21), uid(0x22));
    ASSERT_EQ(link(), result::ok);
    EXPECT_EQ(check(), result::ok);
    EXPECT_TRUE(fx.messages.errors.empty());
}

TEST_F(References, EssenceContainerDataWithoutItsFilePackageFails) {
    complete_tree();
    // The tree already has valid essence container data for package 0x80, so one good record does
    // not excuse a second one that names an absent package.
    essence_data(0x99);
    ASSERT_EQ(link(), result::ok);
    EXPECT_EQ(check(), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{
                                      "demux_mxf - Unable to find referenced file package for essence container data"});
}

// Faults of a complete tree, one at a time, with what the check makes of them.
TEST_F(References, CheckFaultsAndTheirMessages) {
    struct row {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture anything and receive the fixture
        // as an argument instead.
        void (*damage)(References& t);
        result expected;
        const char* message;
    };
    // The first two rows clear the count but leave the UID in the list, so they also show that
    // linking goes by the count. A null message means that nothing may be reported.
    const row rows[] = {
        {"material package without tracks",
         [](References& t) { t.structural().material_packages->items[0]->track_uids.count = 0; }, result::failure,
         "demux_mxf - Unable to find child tracks for package"},
        {"file package without tracks",
         [](References& t) { t.structural().file_packages->items[0]->track_uids.count = 0; }, result::failure,
         "demux_mxf - Unable to find child tracks for package"},
        {"material track without sequence",
         [](References& t) { t.structural().tracks->items[0]->sequence_uid = as_mxf(uid(0x99)); }, result::failure,
         "demux_mxf - Unable to find child sequence for track"},
        {"file track without sequence",
         [](References& t) { t.structural().tracks->items[1]->sequence_uid = as_mxf(uid(0x99)); }, result::failure,
         "demux_mxf - Unable to find child sequence for track"},
        {"static material track without sequence",
         [](References& t) {
             t.structural().tracks->items[0]->sequence_uid = as_mxf(uid(0x99));
             t.structural().tracks->items[0]->track_kind = track_static;
         },
         result::ok, nullptr},
        {"event file track without sequence",
         [](References& t) {
             t.structural().tracks->items[1]->sequence_uid = as_mxf(uid(0x99));
             t.structural().tracks->items[1]->track_kind = track_event;
         },
         result::ok, nullptr},
        {"unresolved component", [](References& t) { t.structural().timecode_components.reset(); }, result::ok,
         nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fx.messages.clear();
        structural() = structural_store{};
        descriptors() = descriptor_store{};
        complete_tree();
        // The damage comes before linking, so the fault travels through resolution as it would
        // from a file. Linking itself succeeds in all rows.
        r.damage(*this);
        ASSERT_EQ(link(), result::ok);
        EXPECT_EQ(check(), r.expected);
        EXPECT_EQ(fx.messages.errors, r.message ? std::vector<std::string>{r.message} : std::vector<std::string>{});
    }
}

// Links that resolution always writes together, broken after linking: the
// check still tells each one.
TEST_F(References, CheckTellsEveryMissingBackLink) {
    struct row {
        const char* name;
        void (*damage)(References& t);
        result expected;
        const char* message;
    };
    // A missing parent track is reported but tolerated for the material sequence, and fatal for
    // the file sequence. The other rows fail even though most of their records sit on the material
    // side.
    const row rows[] = {
        {"track without parent package",
         [](References& t) { t.structural().tracks->items[0]->parent_package = nullptr; }, result::failure,
         "demux_mxf - Unable to find parent package for track"},
        {"material sequence without parent track",
         [](References& t) { t.structural().sequences->items[0]->parent_track = nullptr; }, result::ok,
         "demux_mxf - Unable to find parent track for sequence"},
        {"file sequence without parent track",
         [](References& t) { t.structural().sequences->items[1]->parent_track = nullptr; }, result::failure,
         "demux_mxf - Unable to find parent track for sequence"},
        {"source clip without parent sequence",
         [](References& t) { t.structural().source_clips->items[0]->parent_sequence = nullptr; }, result::failure,
         "demux_mxf - Unable to find parent sequence for source clip"},
        {"timecode without parent sequence",
         [](References& t) { t.structural().timecode_components->items[0]->parent_sequence = nullptr; },
         result::failure, "demux_mxf - Unable to find parent sequence for timecode component"},
        {"filler without parent sequence",
         [](References& t) { t.structural().fillers->items[0]->parent_sequence = nullptr; }, result::failure,
         "demux_mxf - Unable to find parent sequence for P2 spanned filler"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fx.messages.clear();
        structural() = structural_store{};
        descriptors() = descriptor_store{};
        complete_tree();
        // A filler in the material sequence, for the filler row.
        sequence_record& s1 = *structural().sequences->items[0];
        s1.component_uids.list->items.push_back(as_mxf(uid(0x15)));
        // The complete tree gives this sequence two components, so the count goes from 2 to 3
        // along with the third UID.
        s1.component_uids.count = 3;
        component(structural().fillers, uid(0x15));
        ASSERT_EQ(link(), result::ok);
        // Here the damage must follow linking. Linking would write the pointers again and undo it.
        r.damage(*this);
        EXPECT_EQ(check(), r.expected);
        EXPECT_EQ(fx.messages.errors, std::vector<std::string>{r.message});
    }
}

// Sets that name themselves, or close a circle through a package, are
// linked like any others and checked without following the links.
TEST_F(References, SelfReferencesTerminate) {
    // The second track UID, 0x80, matches no track and is passed over, since one child track is
    // enough for the check.
    file_package(0x80, {uid(0x21), uid(0x80)});
    // Track and sequence share UID 0x21 without a clash, because a track's reference is looked up
    // among sequences alone.
    track(uid(0x21), uid(0x21));                  // its own sequence UID
    sequence(uid(0x21), {uid(0x21), uid(0x23)});  // itself as a component
    clip(uid(0x23), umid_of(0x80));               // a clip of its own package
    essence_data(0x80);
    ASSERT_EQ(link(), result::ok);
    const source_clip_record& c = *structural().source_clips->items[0];
    EXPECT_EQ(c.source_package, structural().file_packages->items[0].get());
    // Sequences are not among the kinds searched for components, so the reference of the sequence
    // to itself ends as an unresolved entry and cannot form a loop.
    EXPECT_EQ(structural().sequences->items[0]->components->items[0]->component_kind, uint32_t(component_none));
    EXPECT_EQ(check(), result::ok) << fx.messages.all();
}

// Hostile header metadata: many packages listing many track UIDs over many
// tracks. A resolution made of nested scans would take hours here.
TEST_F(References, ManyReferencesAreResolvedByIndex) {
    std::vector<ul> uids;
    for (uint32_t i = 0; i < 2000; ++i) {
        ul u{};
        // Two bytes keep the 2000 UIDs distinct: 1999 becomes 7 and 207, as 7 * 256 + 207 = 1999.
        // One byte would repeat after 256 and create duplicates, which would raise the child
        // counts.
        u[0] = uint8_t(i >> 8), u[1] = uint8_t(i);
        uids.push_back(u);
    }
    for (const ul& u : uids) track(u, u, track_static);
    // Every package names every track, which makes 200 * 2000 = 400,000 references to resolve.
    for (int i = 0; i < 200; ++i) material(uids);
    ASSERT_EQ(link(), result::ok);
    // Naming a track in many packages does not use it up: it appears among the children of all
    // 200. The fatal assertion stops at the first wrong package.
    for (const auto& p : structural().material_packages->items) ASSERT_EQ(p->child_tracks->items.size(), 2000u);
}

// ---- Allocation failures ------------------------------------------------------------------

TEST_F(References, AllocationFailuresAreReported) {
    // The messages contain the structure sizes, which depend on the platform, so the expected text
    // is computed.
    const std::string ref_size = std::to_string(sizeof(descriptor_ref));
    const std::string component_size = std::to_string(sizeof(component_ref));
    struct row {
        const char* name;
        void (*build)(References& t);
        // Says which allocation fails, counted from the moment the failure is armed. The number
        // depends on the order in which linking allocates.
        unsigned long failing;
        std::string message;
        uint32_t read_error;
    };
    // The order of allocation differs between the two list cases: for components the list comes
    // first and the entry second, for sub-descriptors the entry comes first and the list second.
    // The component rows need no record with UID 0x13, because an entry is allocated for an
    // unresolved UID too.
    const row rows[] = {
        {"child tracks",
         [](References& t) {
             t.material({uid(0x11)});
             t.track(uid(0x11), uid(0x12));
         },
         1, "demux_mxf - Unable to allocate vector for child tracks", 1},
        {"descriptor",
         [](References& t) {
             t.file_package(0x80, {}, uid(0x30));
             t.descriptor(t.descriptors().cdci_descriptors, uid(0x30));
         },
         1, "demux_mxf - Unable to allocate " + ref_size + " bytes for descriptor structure", 0},
        {"component list", [](References& t) { t.sequence(uid(0x12), {uid(0x13)}); }, 1,
         "demux_mxf - Unable to allocate vector for child structural components", 0},
        {"component", [](References& t) { t.sequence(uid(0x12), {uid(0x13)}); }, 2,
         "demux_mxf - Unable to allocate " + component_size + " bytes for child structural component", 0},
        {"sub-descriptor",
         [](References& t) {
             // The sub-descriptor has to be found before its entry is allocated. Without this
             // record the link would fail with the message for a missing sub-descriptor.
             t.descriptor(t.descriptors().cdci_descriptors, uid(0x30));
             t.multiple(uid(0x31), {uid(0x30)});
         },
         1, "demux_mxf - Unable to allocate " + ref_size + " bytes for sub-descriptor structure", 0},
        {"sub-descriptor list",
         [](References& t) {
             t.descriptor(t.descriptors().cdci_descriptors, uid(0x30));
             t.multiple(uid(0x31), {uid(0x30)});
         },
         2, "demux_mxf - Unable to allocate vector for sub-descriptors", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fx.messages.clear();
        structural() = structural_store{};
        descriptors() = descriptor_store{};
        // The first row leaves this at 1, and the later rows expect 0, so it has to be cleared for
        // each row.
        parser->reader.read_error = 0;
        r.build(*this);
        // Armed after the build step, because building the records allocates as well and would use
        // up the count.
        testing::fail_allocation(r.failing);
        EXPECT_EQ(link(), result::failure);
        // Disarmed before the comparisons, which build strings and vectors of their own and must
        // not run into the failure.
        testing::fail_allocation(0);
        EXPECT_EQ(fx.messages.errors, std::vector<std::string>{r.message});
        // Of these failures, the one for child tracks alone also marks the reader. The others are
        // told by the result and the message.
        EXPECT_EQ(parser->reader.read_error, r.read_error);
    }
}

}  // namespace
}  // namespace mxf::test
