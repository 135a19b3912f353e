// The start-of-file check, the random index pack, partition packs, bodies,
// the per-file structure and the pattern and container identification.
#include "klv/partitions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "klv/klv.h"
#include "library_fixture.h"

namespace mxf::test {
namespace {

using library_pack = mxf::partition_pack;

// Copies the 16 bytes of a writer-side label into the library's own label type, so that a label
// read back can be compared with the constant that was written.
mxf_ul to_mxf(const ul& l) {
    mxf_ul out{};
    for (std::size_t i = 0; i < 16; ++i) out.bytes[i] = l[i];
    return out;
}

// A size of -1 stands for "not known", and the structure starts that way. The size is stored only
// after the null check, because creation returns null when an allocation fails and some tests
// provoke that.
owned<file_structure> new_structure(library_fixture& fx, int64_t file_size = -1) {
    owned<file_structure> file = create_file_structure(fx.inst(), 0, "test.mxf");
    if (file) file->file_size = file_size;
    return file;
}

// Comparing a whole message list with this one-element list checks two things at once: that the
// text is right, and that no second message was reported.
std::vector<std::string> one(const std::string& message) { return {message}; }

// ---- The start of the file ----

struct start_case {
    const char* what;
    bytes file;
    // A failure is a final verdict that the bytes cannot be a valid start. need_data means that
    // the bytes ran out before a verdict was possible.
    result expected;
};

// With one label the value is 88 + 16 = 104 bytes. That fits a 1-byte length, so the whole pack
// takes 16 + 1 + 104 = 121 bytes in its shortest form.
partition_pack header_pack() {
    partition_pack p;
    p.essence_containers = {labels::d10_625_50};
    return p;
}

// The run-in is zero bytes, which cannot be mistaken for a key. The form applies to the length
// field of the partition pack alone; the items in `after` are appended exactly as given.
bytes header_then(std::size_t run_in, const std::vector<bytes>& after, ber_form form = ber_shortest) {
    writer w;
    w.raw(bytes(run_in, 0x00));
    w.partition(header_pack(), form);
    for (const bytes& b : after) w.raw(b);
    return w.data();
}

bytes triplet(const ul& key, const bytes& value) {
    writer w;
    w.klv(key, value);
    return w.data();
}

// This constant and the three below must stay above start_cases. Objects in one source file are
// initialised in the order they are written, and the table copies these bytes while it is being
// built.
const bytes primer = triplet(keys::primer_pack, primer_pack{}.value());
const bytes fill = triplet(keys::fill, bytes(10, 0));
const bytes fill_v2 = triplet(keys::fill_v2, bytes(200, 0));
const bytes preface = triplet(keys::preface, bytes(4, 0));

// The value is 80 bytes, 8 short of the 88 bytes of fixed fields. The primer after it is sound, so
// the size of the pack is the one reason to refuse the start.
bytes short_pack() {
    writer w;
    w.klv(keys::header_partition, bytes(80, 0));
    w.raw(primer);
    return w.data();
}

// Three labels would need 88 + 48 = 136 bytes, but the value holds one label and is 104 bytes
// long. A reader that trusted the count would run on into the primer.
bytes overcounted_pack() {
    partition_pack p = header_pack();
    p.label_count = 3;
    writer w;
    w.partition(p);
    w.raw(primer);
    return w.data();
}

// Puts a well-formed partition value under another key. Since the value and the primer are fine, a
// refusal can come only from the key.
bytes first_key(const ul& key) {
    writer w;
    w.klv(key, partition_pack{}.value());
    w.raw(primer);
    return w.data();
}

// Drops everything after the first n bytes, as if the file ended there. An n above the size would
// pad with zeros instead, so callers pass a smaller one.
bytes cut(bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

const start_case start_cases[] = {
    {"pack then primer", header_then(0, {primer}), result::ok},
    {"100 bytes of run-in", header_then(100, {primer}), result::ok},
    {"the longest run-in with a 4-byte length", header_then(65535, {primer}, ber_4_bytes), result::ok},
    {"first key beyond byte 65556", header_then(65600, {primer}), result::failure},
    {"a key crossing byte 65556", header_then(65545, {primer}), result::failure},
    {"no key at all in a large file", bytes(70000, 0x11), result::failure},
    {"a body partition first", first_key(keys::body_partition), result::failure},
    {"a fill item first", first_key(keys::fill), result::failure},
    {"pack, fill, primer", header_then(0, {fill, primer}), result::ok},
    {"pack, version-2 fill, primer", header_then(0, {fill_v2, primer}), result::ok},
    {"pack, two fills, primer", header_then(0, {fill, fill, primer}), result::failure},
    {"pack, preface", header_then(0, {preface}), result::failure},
    {"pack, fill, preface", header_then(0, {fill, preface}), result::failure},
    {"pack shorter than its fixed fields", short_pack(), result::failure},
    {"pack with more labels than bytes", overcounted_pack(), result::failure},
    // A complete file without a header partition key will never be MXF.
    {"empty file", {}, result::failure},
    {"run-in only", bytes(300, 0x00), result::failure},
    {"half a header partition key", cut(header_then(0, {primer}), 10), result::failure},
    {"half a pack", cut(header_then(0, {primer}), 60), result::need_data},
    {"pack only", header_then(0, {}), result::need_data},
    {"pack and half a primer key", cut(header_then(0, {primer}), header_then(0, {}).size() + 8), result::need_data},
    {"pack and a fill without the primer", header_then(0, {fill}), result::need_data},
};

TEST(CheckMxfStart, Cases) {
    // Every case must give the same answer whatever the buffer capacity. With 64 bytes the
    // 121-byte pack cannot fit in the buffer at once, so the check has to work across refills.
    for (uint32_t capacity : {0u, probe_buffer_size, 64u}) {
        for (const auto& c : start_cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", capacity " << capacity);
            library_fixture fx;
            owned<file_structure> file = new_structure(fx, int64_t(c.file.size()));
            file_reader& reader = fx.open_bytes(c.file, capacity);
            // The last argument is the quiet flag. It is off here, so the empty message list below
            // shows that even a refused start is reported through the result alone.
            EXPECT_EQ(check_mxf_start(fx.inst(), reader, *file, false), c.expected);
            // Checked after failures and short files as well as successes. A limit left behind on
            // any of those paths would go on restricting later reads from the same reader.
            EXPECT_EQ(reader.end_limit, 0) << "the limit is cleared";
            EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
            EXPECT_FALSE(file->truncated);
        }
    }
}

TEST(CheckMxfStart, AGrowingFileWithoutAHeaderKeyYetNeedsData) {
    mxfdmux_settings settings{};
    settings.growing_files = 1;
    for (const bytes& data : {bytes{}, bytes(300, 0x00), cut(header_then(0, {primer}), 10)}) {
        SCOPED_TRACE(data.size());
        library_fixture fx(settings);
        owned<file_structure> file = new_structure(fx, int64_t(data.size()));
        file_reader& reader = fx.open_bytes(data);
        EXPECT_EQ(check_mxf_start(fx.inst(), reader, *file, false), result::need_data);
    }
}

// The truncated flag and the warning are checked separately: quiet mode drops the message but
// still sets the flag. A growing file or an unknown size gives no firm end to compare with, so
// neither appears. The start itself is accepted in every case.
TEST(CheckMxfStart, FooterBeyondTheFileMarksItTruncated) {
    const char* warning = "demux_mxf - Stated Footer Partition offset beyond file size. File is truncated.";
    struct truncated_case {
        const char* what;
        // Zero is a placeholder for the real file size, which is not known until the file has been
        // written. That case shows the comparison is strict: a footer offset equal to the size is
        // not beyond it.
        uint64_t footer;
        bool quiet;
        bool growing;
        int64_t structure_size;  // -1: the size is not known
        bool truncated;
        bool warned;
    };
    const truncated_case cases[] = {
        {"footer beyond", 100000, false, false, 0, true, true},
        {"footer beyond, quiet", 100000, true, false, 0, true, false},
        {"footer beyond, growing file", 100000, false, true, 0, false, false},
        {"footer beyond, size unknown", 100000, false, false, -1, false, false},
        {"footer at the file size", 0, false, false, 0, false, false},
        {"footer inside", 20, false, false, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        partition_pack p = header_pack();
        writer w;
        w.partition(p);
        w.raw(primer);
        const std::size_t size = w.size();
        // The offset can be filled in only now, since it may depend on the finished size. The 17
        // skips the 16-byte key and the 1-byte length to reach the start of the value.
        w.patch_u64(17 + partition_pack::footer_partition_at, c.footer ? c.footer : size);

        mxfdmux_settings settings{};
        settings.growing_files = c.growing;
        library_fixture fx(settings);
        owned<file_structure> file = new_structure(fx, c.structure_size < 0 ? -1 : int64_t(size));
        file_reader& reader = fx.open_bytes(w.data());
        EXPECT_EQ(check_mxf_start(fx.inst(), reader, *file, c.quiet), result::ok);
        EXPECT_EQ(bool(file->truncated), c.truncated);
        EXPECT_EQ(fx.messages.warnings, c.warned ? one(warning) : std::vector<std::string>{});
        EXPECT_TRUE(fx.messages.errors.empty());
    }
}

// ---- The random index pack ----

// Header at 0, a body partition, a footer, then the RIP with the given entries (offsets filled in).
struct rip_file {
    bytes data;
    uint64_t body_at = 0, footer_at = 0, rip_at = 0;
};

// In the entries, offset 1 is replaced by the position of the body partition and offset 2 by that
// of the last partition. Other offsets are kept, so 0 points at the header. The last partition
// takes its kind and BodySID from the arguments, which lets a test make it something other than a
// footer.
rip_file file_with_rip(std::vector<random_index_pack::entry> entries, ber_form form = ber_short,
                       partition_kind last = partition_kind::footer, uint32_t last_sid = 2) {
    rip_file f;
    writer w;
    w.partition(header_pack());
    w.raw(primer);
    partition_pack body;
    body.kind = partition_kind::body;
    body.body_sid = 1;
    f.body_at = w.klv(body.key(), body.value()).key;
    partition_pack footer;
    footer.kind = last;
    footer.body_sid = last_sid;
    f.footer_at = w.klv(footer.key(), footer.value()).key;
    for (auto& e : entries) {
        if (e.byte_offset == 1) e.byte_offset = f.body_at;
        if (e.byte_offset == 2) e.byte_offset = f.footer_at;
    }
    random_index_pack rip;
    rip.entries = entries;
    // The pack is written last because its entries need the final offsets of the partitions. Its
    // own position is kept so that tests can patch single fields inside it.
    f.rip_at = w.rip(rip, form).key;
    f.data = w.data();
    return f;
}

TEST(RandomIndexPack, ThreeEntriesGiveThreePartitions) {
    // BodySID 2 of the last entry names the footer, which holds no essence.
    const rip_file f = file_with_rip({{0, 0}, {1, 1}, {2, 2}});
    // 16 + 1 + 3 * 12 + 4 = 57, where an entry is a 4-byte BodySID and an 8-byte offset. Other
    // tests compute patch positions from these sizes, so a change in the layout should stop here
    // first.
    ASSERT_EQ(f.data.size() - f.rip_at, 57u) << "16-byte key, 1-byte length, 3 entries and the overall length";
    library_fixture fx;
    owned<file_structure> file = new_structure(fx, int64_t(f.data.size()));
    file_reader& reader = fx.open_bytes(f.data, 64);
    ASSERT_EQ(read_random_index_pack(fx.inst(), reader, *file), result::ok);
    EXPECT_TRUE(file->rip_read);
    ASSERT_EQ(file->partition_count, 3u);
    ASSERT_EQ(file->partitions->items.size(), 3u);
    const uint64_t offsets[] = {0, f.body_at, f.footer_at};
    const uint32_t sids[] = {0, 1, 2};
    for (uint32_t i = 0; i < 3; ++i) {
        const partition_info& p = *file->partitions->items[i];
        EXPECT_EQ(p.partition_number, i);
        EXPECT_EQ(p.fields.this_partition, offsets[i]);
        EXPECT_EQ(p.fields.body_sid, sids[i]);
    }
    // Three entries leave one body: BodySID 0 never gets one, BodySID 1 does, and BodySID 2 is
    // dropped because the last entry points at a footer.
    ASSERT_EQ(file->bodies->items.size(), 1u);
    EXPECT_EQ(file->bodies->items[0]->body_sid, 1u);
    EXPECT_EQ(find_body(*file, 2), nullptr);
    EXPECT_TRUE(fx.messages.all().empty());
}

// The last entry is judged by the key found at its offset, not by its place in the list. The body
// is left out only when that key is a footer; when another key or none is found there, it is
// added.
TEST(RandomIndexPack, TheLastEntryAddsItsBodyUnlessItIsAFooter) {
    struct last_case {
        const char* what;
        partition_kind last;
        uint64_t points_at;  // 2: the last partition, 1: the body partition
        bool body_added;
    };
    const last_case cases[] = {
        {"a footer", partition_kind::footer, 2, false},
        {"a body partition", partition_kind::body, 2, true},
        {"a generic stream partition", partition_kind::generic_stream, 2, true},
        {"the header partition", partition_kind::footer, 0, true},
        {"no key there", partition_kind::footer, 30, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // BodySID 7 is used both in the last entry and in the last partition, so the lookup at the
        // end depends on the kind of partition alone. The offset 30 is not a placeholder
        // file_with_rip knows, so 0 goes in first and is patched below.
        rip_file f = file_with_rip({{1, 1}, {7, c.points_at == 30 ? 0 : c.points_at}}, ber_4_bytes, c.last, 7);
        if (c.points_at == 30) {
            // Inside the header pack's value; the next key found from there is no footer.
            writer w;
            w.raw(f.data);
            // The second entry's offset lies after the 16-byte key and 4-byte length (20), the
            // first entry (12) and the second entry's own BodySID (4).
            w.patch_u64(f.rip_at + 20 + 12 + 4, 30);
            f.data = w.data();
        }
        library_fixture fx;
        owned<file_structure> file = new_structure(fx, int64_t(f.data.size()));
        file_reader& reader = fx.open_bytes(f.data, 64);
        ASSERT_EQ(read_random_index_pack(fx.inst(), reader, *file), result::ok);
        EXPECT_TRUE(file->rip_read);
        EXPECT_EQ(file->partition_count, 2u);
        EXPECT_NE(find_body(*file, 1), nullptr);
        EXPECT_EQ(find_body(*file, 7) != nullptr, c.body_added);
    }
}

// An offset must lie below the file size, so one equal to it condemns the whole pack. The two
// sound entries before it are dropped too, leaving the structure as if no pack had been found.
// That is a warning and not a failure, so the caller can carry on without the index.
TEST(RandomIndexPack, AnEntryAtTheFileSizeMeansNoRip) {
    rip_file f = file_with_rip({{1, 1}, {2, 2}, {3, 0}});
    writer w;
    w.raw(f.data);
    // Here the length takes 1 byte, so the third entry's offset is found after 17 bytes of key and
    // length, two entries of 12 bytes and the 4-byte BodySID.
    w.patch_u64(f.rip_at + 17 + 24 + 4, f.data.size());
    library_fixture fx;
    owned<file_structure> file = new_structure(fx, int64_t(f.data.size()));
    file_reader& reader = fx.open_bytes(w.data(), 64);
    ASSERT_EQ(read_random_index_pack(fx.inst(), reader, *file), result::ok);
    EXPECT_EQ(fx.messages.warnings, one("demux_mxf - Inconsistent Random Index pack."));
    EXPECT_TRUE(fx.messages.errors.empty());
    EXPECT_FALSE(file->rip_read);
    EXPECT_EQ(file->partition_count, 0u);
    EXPECT_TRUE(file->partitions->items.empty());
}

// A pack that is well formed but lists no partition or just one is an error, unlike a pack that
// cannot be found, which is passed over in silence. With one entry the pack is 16 + 1 + 12 + 4 =
// 33 bytes and its overall length is consistent, so the count is what fails.
TEST(RandomIndexPack, FewerThanTwoEntriesIsCorrupt) {
    for (std::size_t n : {0u, 1u}) {
        SCOPED_TRACE(n);
        std::vector<random_index_pack::entry> entries;
        if (n) entries.push_back({0, 0});
        const rip_file f = file_with_rip(entries);
        library_fixture fx;
        owned<file_structure> file = new_structure(fx, int64_t(f.data.size()));
        file_reader& reader = fx.open_bytes(f.data, 64);
        EXPECT_EQ(read_random_index_pack(fx.inst(), reader, *file), result::failure);
        EXPECT_EQ(fx.messages.errors, one("demux_mxf - File is corrupted, number of partitions in RIP is too few"));
        EXPECT_FALSE(file->rip_read);
    }
}

// The pack is located backwards: the last 4 bytes of the file give its overall length, and the
// file size minus that length is where its key must be. Anything wrong along this path means the
// file has no index, which is allowed, so the result is ok and nothing is reported.
TEST(RandomIndexPack, NoSoundRipMeansNoneSilently) {
    struct no_rip_case {
        const char* what;
        std::optional<uint32_t> overall;  // patched into the last 4 bytes
        std::optional<ul> key;            // written instead of the RIP key
        bool cut_value;                   // the length says more than the pack holds
    };
    // The true overall length is 57, so 58 lands one byte before the key. The three values near
    // the top of the range are markers, because the lengths they stand for depend on the file
    // size.
    const no_rip_case cases[] = {
        {"overall length 0", 0u, std::nullopt, false},
        {"overall length 19", 19u, std::nullopt, false},
        {"overall length one more than the pack", 58u, std::nullopt, false},
        {"overall length equal to the file size", 0xffffffffu, std::nullopt, false},
        {"overall length beyond the file size", 0xfffffff0u, std::nullopt, false},
        {"overall length pointing at the primer", 0xfffffffeu, std::nullopt, false},
        {"wrong key", std::nullopt, keys::fill, false},
        {"RIP key with version 2", std::nullopt, ul_hex("06 0e 2b 34 02 05 01 02 0d 01 02 01 01 11 01 00"), false},
        {"length beyond the file", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rip_file f = file_with_rip({{0, 0}, {1, 1}, {2, 2}});
        writer w;
        w.raw(f.data);
        const std::size_t size = f.data.size();
        if (c.overall) {
            uint32_t v = *c.overall;
            // The file size itself leads back to offset 0, where the header key stands. One more
            // would point before the start of the file. The size less the 121-byte header pack
            // leads to the primer, which is a real key but the wrong one.
            if (v == 0xffffffffu) v = uint32_t(size);
            if (v == 0xfffffff0u) v = uint32_t(size + 1);
            if (v == 0xfffffffeu) v = uint32_t(size - header_then(0, {}).size());
            w.patch_u32(size - 4, v);
        }
        bytes data = w.data();
        // The new key has the same 16 bytes of length as the old one, so everything behind it
        // stays in place and the overall length still leads here.
        if (c.key) std::copy(c.key->begin(), c.key->end(), data.begin() + long(f.rip_at));
        // This is the 1-byte length after the key. It now says 127, while the value has only 57 -
        // 17 = 40 bytes left before the file ends.
        if (c.cut_value) data[f.rip_at + 16] = 0x7f;
        library_fixture fx;
        owned<file_structure> file = new_structure(fx, int64_t(data.size()));
        file_reader& reader = fx.open_bytes(data, 64);
        EXPECT_EQ(read_random_index_pack(fx.inst(), reader, *file), result::ok);
        EXPECT_FALSE(file->rip_read);
        EXPECT_EQ(file->partition_count, 0u);
        EXPECT_TRUE(file->partitions->items.empty());
        EXPECT_TRUE(file->bodies->items.empty());
        EXPECT_TRUE(fx.messages.all().empty());
    }
}

// Sizes 0 and 3 cannot even hold the 4-byte overall length. In the others it equals the file size,
// since the field is big-endian and the last byte carries the whole value. None of them may fail
// or read before the start of the file.
TEST(RandomIndexPack, TinyFilesHaveNone) {
    for (std::size_t n : {0u, 3u, 4u, 19u, 20u, 21u}) {
        SCOPED_TRACE(n);
        library_fixture fx;
        bytes data(n, 0);
        if (n >= 4) data[n - 1] = uint8_t(n);  // the overall length is the file size
        owned<file_structure> file = new_structure(fx, int64_t(n));
        file_reader& reader = fx.open_bytes(data, 64);
        EXPECT_EQ(read_random_index_pack(fx.inst(), reader, *file), result::ok);
        EXPECT_FALSE(file->rip_read);
    }
}

TEST(RandomIndexPack, AllocationFailures) {
    struct alloc_case {
        // Counts allocations from 1, starting at the moment the failure is armed.
        unsigned long failing;
        const char* message;
    };
    // Allocation order: the first entry, the second entry, the second entry's body.
    const alloc_case cases[] = {
        {1, "demux_mxf - Unable to allocate %zu bytes for partition info"},
        {2, "demux_mxf - Unable to allocate %zu bytes for partition info"},
        {3, "demux_mxf - Unable to allocate %zu bytes for body info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        const rip_file f = file_with_rip({{0, 0}, {1, 1}, {2, 2}});
        library_fixture fx;
        owned<file_structure> file = new_structure(fx, int64_t(f.data.size()));
        file_reader& reader = fx.open_bytes(f.data, 64);
        // Armed after the structure and the reader exist, so that their allocations do not count.
        // The first entry has BodySID 0 and so needs no body, which makes the body of the second
        // entry the third allocation.
        mxf::testing::fail_allocation(c.failing);
        EXPECT_EQ(read_random_index_pack(fx.inst(), reader, *file), result::failure);
        // Zero disarms the failure. This comes before the checks so that a failure still pending
        // cannot hit the fixture or the test framework.
        mxf::testing::fail_allocation(0);
        // Compares the format string and not the finished text, so the table needs no sizes. The
        // finished text is checked once, after the loop.
        EXPECT_EQ(fx.messages.error_formats, one(c.message));
        EXPECT_FALSE(file->rip_read);
    }
    library_fixture fx;
    const rip_file f = file_with_rip({{0, 0}, {1, 1}, {2, 2}});
    owned<file_structure> file = new_structure(fx, int64_t(f.data.size()));
    file_reader& reader = fx.open_bytes(f.data, 64);
    mxf::testing::fail_allocation(1);
    read_random_index_pack(fx.inst(), reader, *file);
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(fx.messages.errors, one("demux_mxf - Unable to allocate " + std::to_string(sizeof(partition_info)) +
                                      " bytes for partition info"));
}

// ---- Partition packs ----

partition_pack every_field() {
    partition_pack p;
    p.kind = partition_kind::body;
    p.major_version = 0x0102;
    p.minor_version = 0x0304;
    p.kag_size = 0x05060708;
    p.this_partition = 0x1112131415161718;
    p.previous_partition = 0x2122232425262728;
    p.footer_partition = 0x3132333435363738;
    p.header_byte_count = 0x4142434445464748;
    p.index_byte_count = 0x5152535455565758;
    p.index_sid = 0x61626364;
    p.body_offset = 0x7172737475767778;
    p.body_sid = 0x81828384;
    p.operational_pattern = labels::op_1b;
    p.essence_containers = {labels::mpeg_es_frame, labels::bwf_frame};
    return p;
}

// Covers the fields that both readers fill. The pattern and the labels are not among them and are
// checked separately where a full pack is read.
void expect_every_field(const partition_fields& f) {
    EXPECT_EQ(f.major_version, 0x0102);
    EXPECT_EQ(f.minor_version, 0x0304);
    EXPECT_EQ(f.kag_size, 0x05060708u);
    EXPECT_EQ(f.this_partition, 0x1112131415161718u);
    EXPECT_EQ(f.previous_partition, 0x2122232425262728u);
    EXPECT_EQ(f.footer_partition, 0x3132333435363738u);
    EXPECT_EQ(f.header_byte_count, 0x4142434445464748u);
    EXPECT_EQ(f.index_byte_count, 0x5152535455565758u);
    EXPECT_EQ(f.index_sid, 0x61626364u);
    EXPECT_EQ(f.body_offset, 0x7172737475767778u);
    EXPECT_EQ(f.body_sid, 0x81828384u);
}

// A reader at the value of the first triplet of `data`, and its key.
struct at_value {
    file_reader* reader;
    klv_key key;
};
// EXPECT is used because ASSERT can only appear in a function returning void. The default capacity
// of 32 bytes is less than the fixed fields, so reading them has to cross buffer refills.
at_value open_at_value(library_fixture& fx, const bytes& data, uint32_t capacity = 32) {
    at_value v{&fx.open_bytes(data, capacity), {}};
    EXPECT_EQ(read_klv_key(fx.inst(), *v.reader, v.key), result::ok);
    return v;
}

// The extra bytes go behind the labels but inside the value, so the length counts them. The primer
// serves as a landmark: a reader that stops early or late will not find its key next.
bytes pack_then_primer(const partition_pack& p, const bytes& extra = {}) {
    bytes value = p.value();
    value.insert(value.end(), extra.begin(), extra.end());
    writer w;
    w.klv(p.key(), value);
    w.raw(primer);
    return w.data();
}

TEST(PartitionPack, EveryFieldAndTheLabels) {
    library_fixture fx;
    at_value v = open_at_value(fx, pack_then_primer(every_field(), bytes(5, 0xee)));
    owned<library_pack> pack = read_partition_pack(fx.inst(), *v.reader, 42, v.key.length);
    ASSERT_TRUE(pack);
    expect_every_field(pack->fields);
    EXPECT_EQ(pack->operational_pattern, to_mxf(labels::op_1b));
    EXPECT_EQ(pack->essence_container_count, 2u);
    ASSERT_EQ(pack->essence_containers->items.size(), 2u);
    EXPECT_EQ(*pack->essence_containers->items[0], to_mxf(labels::mpeg_es_frame));
    EXPECT_EQ(*pack->essence_containers->items[1], to_mxf(labels::bwf_frame));
    // The length covers the whole value, 88 + 32 + 5 = 125 bytes, including the 5 trailing bytes
    // that belong to no field.
    EXPECT_EQ(pack->value_length, 88u + 32u + 5u);
    EXPECT_EQ(pack->number, 42u);
    // The bytes after the labels are skipped: the primer follows.
    EXPECT_EQ(logical_position(*v.reader), v.key.value_offset + int64_t(v.key.length));
    klv_key next{};
    ASSERT_EQ(read_klv_key(fx.inst(), *v.reader, next), result::ok);
    EXPECT_EQ(next.kind, key_primer_pack);
    EXPECT_TRUE(fx.messages.errors.empty());
}

// The pack claims labels of 99 bytes, yet both are still read. Using the stated size would ask for
// 198 bytes where the value holds 32.
TEST(PartitionPack, TheLabelSizeFieldIsIgnored) {
    partition_pack p = every_field();
    p.label_size = 99;
    library_fixture fx;
    at_value v = open_at_value(fx, pack_then_primer(p));
    owned<library_pack> pack = read_partition_pack(fx.inst(), *v.reader, 0, v.key.length);
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->essence_containers->items.size(), 2u);
}

TEST(PartitionPack, RefusedShapes) {
    struct refused_case {
        const char* what;
        // Zero leaves the count as the writer would normally set it; any other value replaces it.
        uint32_t label_count;
        std::size_t value_size;  // the value is cut (or padded) to this size
    };
    // The cases sit just past the limits: 87 bytes against 88 of fixed fields, three labels
    // needing 136 bytes where 120 are present, and two labels needing 120 where 119 are present.
    // The largest count would ask for about 68 billion bytes of labels.
    const refused_case cases[] = {
        {"shorter than its fixed fields", 0, 87},          {"only the fixed fields of a partition", 0, 64},
        {"one label more than the bytes", 3, 88 + 32},     {"a label count that cannot be", 0xffffffff, 88 + 32},
        {"a label count with the labels cut", 2, 88 + 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        partition_pack p = every_field();
        p.label_count = c.label_count ? std::optional<uint32_t>(c.label_count) : std::nullopt;
        bytes value = p.value();
        // The value is resized after it is built, so the label count inside still describes the
        // uncut pack. The length is written from the resized value, so the triplet itself is
        // consistent and the primer stands where it should.
        value.resize(c.value_size, 0);
        writer w;
        w.klv(p.key(), value);
        w.raw(primer);
        library_fixture fx;
        at_value v = open_at_value(fx, w.data());
        const unsigned long before = mxf::testing::allocation_count();
        EXPECT_FALSE(read_partition_pack(fx.inst(), *v.reader, 0, v.key.length));
        // The record and its list only: no label is allocated for a count that cannot be.
        EXPECT_LE(mxf::testing::allocation_count() - before, 2u);
        EXPECT_TRUE(fx.messages.errors.empty());
        // A refused pack is not a failed read. The flag stays clear so that a caller can tell bad
        // contents from a reader that can no longer be used.
        EXPECT_FALSE(v.reader->read_error);
    }
}

// Failing to allocate the record or its list is reported and marks the reader with a read error. A
// failure further on, while the labels are being stored, does neither. The caller gets a null pack
// in all four cases and must not expect a message each time.
TEST(PartitionPack, AllocationFailures) {
    struct alloc_case {
        unsigned long failing;
        std::string message;  // empty: none
        bool read_error;
    };
    const alloc_case cases[] = {
        {1,
         "demux_mxf - Unable to allocate " + std::to_string(sizeof(library_pack)) + " bytes for partition header info",
         true},
        {2, "demux_mxf - Unable to allocate vector for essence containers", true},
        {3, "", false},
        {4, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        library_fixture fx;
        at_value v = open_at_value(fx, pack_then_primer(every_field()));
        mxf::testing::fail_allocation(c.failing);
        owned<library_pack> pack = read_partition_pack(fx.inst(), *v.reader, 0, v.key.length);
        mxf::testing::fail_allocation(0);
        EXPECT_FALSE(pack);
        EXPECT_EQ(fx.messages.errors, c.message.empty() ? std::vector<std::string>{} : one(c.message));
        EXPECT_EQ(bool(v.reader->read_error), c.read_error);
    }
}

// This reader takes only the first 64 bytes of the value and skips the pattern and labels. Finding
// the primer next shows that the skip covered the rest, whatever the buffer capacity.
TEST(PartitionFields, FixedFieldsAndTheRestSkipped) {
    for (uint32_t capacity : {16u, 32u, 0u}) {
        SCOPED_TRACE(capacity);
        library_fixture fx;
        at_value v = open_at_value(fx, pack_then_primer(every_field()), capacity);
        partition_info partition{};
        ASSERT_EQ(read_partition_fields(fx.inst(), *v.reader, partition, v.key.length), result::ok);
        expect_every_field(partition.fields);
        klv_key next{};
        ASSERT_EQ(read_klv_key(fx.inst(), *v.reader, next), result::ok);
        EXPECT_EQ(next.kind, key_primer_pack);
    }
}

// A footer may be the last thing in a file. The skip over the unread part of the value then ends
// exactly at the end of the file, which must count as success and not as missing data.
TEST(PartitionFields, APackAtTheFileEnd) {
    partition_pack p = every_field();
    p.kind = partition_kind::footer;
    writer w;
    w.raw(primer);
    w.partition(p);
    library_fixture fx;
    file_reader& reader = fx.open_bytes(w.data(), 32);
    klv_key key{};
    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    // The value of the primer has to be passed over first, because reading a key leaves the reader
    // at the start of the value that follows it.
    ASSERT_EQ(skip_bytes(fx.inst(), reader, int64_t(key.length)), result::ok);
    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    partition_info partition{};
    EXPECT_EQ(read_partition_fields(fx.inst(), reader, partition, key.length), result::ok);
    expect_every_field(partition.fields);
}

TEST(PartitionFields, ShortOrOverstatedValues) {
    library_fixture fx;
    at_value v = open_at_value(fx, pack_then_primer(every_field()));
    partition_info partition{};
    // The fields need 64 bytes, so 63 is one too few. The file holds the complete value, which
    // means that the refusal rests on the length passed in.
    EXPECT_EQ(read_partition_fields(fx.inst(), *v.reader, partition, 63), result::failure);

    library_fixture fx2;
    writer w;
    w.partition(every_field());
    at_value cut_value = open_at_value(fx2, w.data());
    // All the fields are present, but the length claims 10 bytes more than the file has. The skip
    // runs into the end, and that is need_data and not a failure.
    EXPECT_EQ(read_partition_fields(fx2.inst(), *cut_value.reader, partition, cut_value.key.length + 10),
              result::need_data);
}

// ---- Bodies ----

TEST(Bodies, AddAndFind) {
    library_fixture fx;
    owned<file_structure> file = new_structure(fx);
    ASSERT_TRUE(file);
    EXPECT_EQ(add_body(fx.inst(), *file, 0), result::ok);
    EXPECT_TRUE(file->bodies->items.empty()) << "BodySID 0 never gets a body";
    EXPECT_EQ(find_body(*file, 0), nullptr);
    EXPECT_EQ(add_body(fx.inst(), *file, 3), result::ok);
    EXPECT_EQ(add_body(fx.inst(), *file, 1), result::ok);
    // Adding a BodySID again succeeds without creating a second body. The list stays at two, in
    // the order of first addition: 3, then 1.
    EXPECT_EQ(add_body(fx.inst(), *file, 3), result::ok);
    ASSERT_EQ(file->bodies->items.size(), 2u);
    body_info* three = find_body(*file, 3);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three, file->bodies->items[0].get());
    EXPECT_EQ(three->essence_offset, 0u);
    EXPECT_EQ(three->index, nullptr);
    EXPECT_EQ(find_body(*file, 1), file->bodies->items[1].get());
    EXPECT_EQ(find_body(*file, 2), nullptr);
}

TEST(Bodies, AllocationFailure) {
    library_fixture fx;
    owned<file_structure> file = new_structure(fx);
    mxf::testing::fail_allocation(1);
    // The failed body must not stay in the list, even as an empty slot, so the lookup below still
    // finds nothing.
    EXPECT_EQ(add_body(fx.inst(), *file, 5), result::failure);
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(fx.messages.errors,
              one("demux_mxf - Unable to allocate " + std::to_string(sizeof(body_info)) + " bytes for body info"));
    EXPECT_EQ(find_body(*file, 5), nullptr);
}

// ---- The file structure ----

TEST(FileStructure, Creation) {
    library_fixture fx;
    owned<file_structure> file = create_file_structure(fx.inst(), 3, "clip/A001.mxf");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->index, 3u);
    // The size stays unknown until a caller sets it. Both lists already exist at this point, so
    // code that adds partitions or bodies need not create them.
    EXPECT_EQ(file->file_size, -1);
    EXPECT_STREQ(file->file_name.get(), "clip/A001.mxf");
    EXPECT_TRUE(file->partitions);
    EXPECT_TRUE(file->bodies);
    EXPECT_FALSE(file->rip_read);

    owned<file_structure> wide = create_file_structure(fx.inst(), 1, L"caf\u00e9.mxf");
    ASSERT_TRUE(wide);
    EXPECT_EQ(std::wstring(wide->file_name_w.get()), L"caf\u00e9.mxf");
    EXPECT_TRUE(fx.messages.errors.empty());
}

// The order of allocation is the structure, the partition list, the body list and then the file
// name. A failure at any step returns null and not a half-built structure. The name takes 8
// characters and a terminator, hence 9 bytes, or 9 times the size of wchar_t for the wide form.
TEST(FileStructure, AllocationFailures) {
    const std::string narrow = "A001.mxf";
    const std::wstring wide = L"A001.mxf";
    struct alloc_case {
        bool wide;
        unsigned long failing;
        std::string message;
        std::string format;
    };
    const alloc_case cases[] = {
        {false, 1,
         "demux_mxf - Unable to allocate " + std::to_string(sizeof(file_structure)) + " bytes for file info data",
         "demux_mxf - Unable to allocate %zu bytes for file info data"},
        {false, 2, "demux_mxf - Unable to create vector for partition info",
         "demux_mxf - Unable to create vector for partition info"},
        {false, 3, "demux_mxf - Unable to create vector for bodies info",
         "demux_mxf - Unable to create vector for bodies info"},
        {false, 4, "demux_mxf - Unable to allocate 9 bytes for filename array",
         "demux_mxf - Unable to allocate %zu bytes for filename array"},
        {true, 4, "demux_mxf - Unable to allocate " + std::to_string(9 * sizeof(wchar_t)) + " bytes for filename array",
         "demux_mxf - Unable to allocate %d bytes for filename array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "wide " << c.wide << " allocation " << c.failing);
        library_fixture fx;
        mxf::testing::fail_allocation(c.failing);
        owned<file_structure> file = c.wide ? create_file_structure(fx.inst(), 0, wide.c_str())
                                            : create_file_structure(fx.inst(), 0, narrow.c_str());
        mxf::testing::fail_allocation(0);
        EXPECT_FALSE(file);
        EXPECT_EQ(fx.messages.errors, one(c.message));
        // The format is checked as well as the text, because the two name variants report through
        // different format strings.
        EXPECT_EQ(fx.messages.error_formats, one(c.format));
    }
}

// ---- Pattern and containers ----

owned<library_pack> read_pack(library_fixture& fx, const partition_pack& p) {
    at_value v = open_at_value(fx, pack_then_primer(p));
    return read_partition_pack(fx.inst(), *v.reader, 0, v.key.length);
}

TEST(PatternAndContainers, Identification) {
    struct identify_case {
        const char* what;
        ul pattern;
        std::vector<ul> containers;
        result expected;
        // Null means that no error may be reported at all.
        const char* message;
    };
    const ul unknown_container = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 03 01 02 7e 01 00");
    // One known label is enough, so an unknown one beside it does no harm. An empty list gives the
    // same error as a list of unknown labels. The unknown pattern comes with a known container, so
    // that only the pattern can be at fault.
    const identify_case cases[] = {
        {"OP1a with D-10", labels::op_1a, {labels::d10_625_50}, result::ok, nullptr},
        {"OP-Atom with an unknown and a known label",
         labels::op_atom,
         {unknown_container, labels::bwf_clip},
         result::ok,
         nullptr},
        {"unknown pattern",
         ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 07 01 09 00"),
         {labels::d10_625_50},
         result::failure,
         "demux_mxf - Unknown operational pattern"},
        {"unknown containers",
         labels::op_1a,
         {unknown_container},
         result::failure,
         "demux_mxf - Unknown essence containers"},
        {"no containers", labels::op_1a, {}, result::failure, "demux_mxf - Unknown essence containers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        library_fixture fx;
        owned<file_structure> file = new_structure(fx);
        partition_pack p;
        p.operational_pattern = c.pattern;
        p.essence_containers = c.containers;
        owned<library_pack> pack = read_pack(fx, p);
        ASSERT_TRUE(pack);
        // The pack moves into the file's list, which owns it from here on. Identification reads it
        // from there and takes no pack as an argument.
        file->packs.push_back(fx.inst(), std::move(pack));
        EXPECT_EQ(identify_pattern_and_containers(fx.inst(), *file), c.expected);
        EXPECT_EQ(fx.messages.errors, c.message ? one(c.message) : std::vector<std::string>{});
    }
}

// The two packs differ in both pattern and container. The D-10 flag must be clear and the count
// must be 1, which shows that labels are not gathered over all packs. The pattern is stored in the
// library instance, but the containers are stored with the file.
TEST(PatternAndContainers, TheLastPackDecides) {
    library_fixture fx;
    owned<file_structure> file = new_structure(fx);
    partition_pack first;
    first.operational_pattern = labels::op_1a;
    first.essence_containers = {labels::d10_625_50};
    partition_pack last;
    last.operational_pattern = labels::op_atom;
    last.essence_containers = {labels::bwf_clip};
    file->packs.push_back(fx.inst(), read_pack(fx, first));
    file->packs.push_back(fx.inst(), read_pack(fx, last));
    ASSERT_EQ(identify_pattern_and_containers(fx.inst(), *file), result::ok);
    EXPECT_EQ(fx.inst().operational_pattern, op_atom);
    EXPECT_TRUE(fx.inst().op_needs_reposition);
    EXPECT_TRUE(file->containers.ec_bwf_clip);
    EXPECT_FALSE(file->containers.ec_d10);
    EXPECT_EQ(file->containers.recognised_count, 1u);
}

TEST(PatternAndContainers, NoPackFailsSilently) {
    library_fixture fx;
    owned<file_structure> file = new_structure(fx);
    EXPECT_EQ(identify_pattern_and_containers(fx.inst(), *file), result::failure);
    // A null entry at the end of the list is treated like an empty list: it fails without a
    // message and is not followed.
    file->packs.push_back(fx.inst(), nullptr);
    EXPECT_EQ(identify_pattern_and_containers(fx.inst(), *file), result::failure);
    EXPECT_TRUE(fx.messages.all().empty());
}

}  // namespace
}  // namespace mxf::test
