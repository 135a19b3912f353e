// mxfDemuxTranslateLocalTag: the argument checks, and the lookup in the main
// file's primer as the header metadata reader leaves it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "metadata/header_reader.h"
#include "metadata/header_test_support.h"

namespace mxf::test {
namespace {

using identifier = std::array<uint8_t, 16>;

// Puts file structures into the instance as an open would, and takes them
// out again before they are released.
class TranslateLocalTag : public ::testing::Test {
protected:
    // This body runs before the members are destroyed. holders goes before fx, so without the
    // clearing the instance would still list freed structures when its own turn comes.
    ~TranslateLocalTag() override {
        fx.inst().files.clear();
        fx.inst().file_open = 0;
    }

    // A new file structure listed in the instance, with a store holding
    // `entries` as its primer table.
    file_structure& add_file(const std::vector<std::pair<uint16_t, ul>>& entries) {
        // Each holder is allocated on its own, so the reference returned for one file stays valid
        // when the vector grows for the next.
        holders.push_back(std::make_unique<structure_holder>(fx.inst()));
        file_structure& file = **holders.back();
        header_metadata* store = ensure_metadata(fx.inst(), file);
        store->primer = make_array<primer_entry>(fx.inst(), entries.size());
        store->primer_count = uint32_t(entries.size());
        // Two bytes of tag and sixteen of identifier make one item.
        store->primer_item_length = 18;
        for (std::size_t i = 0; i < entries.size(); ++i)
            store->primer[i] = {entries[i].first, as_mxf(entries[i].second)};
        fx.inst().files.push_back(&file);
        fx.inst().file_open = 1;
        return file;
    }

    int32_t translate(uint16_t tag, identifier& out) { return mxfDemuxTranslateLocalTag(&fx.inst(), tag, out.data()); }

    // Declared before holders because the structures are made with this instance and must be gone
    // before it is.
    library_fixture fx;
    std::vector<std::unique_ptr<structure_holder>> holders;
};

// What the output holds after a failed lookup in a file that is listed, as opposed to no file at
// all, where it is not written.
const identifier zeros{};

TEST_F(TranslateLocalTag, ArgumentChecks) {
    identifier out{};
    EXPECT_EQ(mxfDemuxTranslateLocalTag(nullptr, 0x3c0a, out.data()), 1);
    EXPECT_TRUE(fx.messages.errors.empty());
    // The tag is present in the primer, so the null output is the only reason left for the failure
    // below.
    add_file({{0x3c0a, uid(1)}});
    EXPECT_EQ(mxfDemuxTranslateLocalTag(&fx.inst(), 0x3c0a, nullptr), 1);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"mxfDemuxTranslateLocalTag - Invalid identifier parameter"});
}

TEST_F(TranslateLocalTag, NoFileLeavesTheOutputAlone) {
    identifier out;
    // A filler other than zero tells an untouched output from a cleared one.
    out.fill(0xaa);
    EXPECT_EQ(translate(0x3c0a, out), 1);
    identifier untouched;
    untouched.fill(0xaa);
    EXPECT_EQ(out, untouched);
    EXPECT_TRUE(fx.messages.errors.empty());
}

TEST_F(TranslateLocalTag, LooksTheTagUpInThePrimer) {
    add_file({{0x3c0a, uid(0x10)}, {0x8001, uid(0x20)}, {0x8001, uid(0x30)}, {0xffff, uid(0x40)}});
    struct row {
        uint16_t tag;
        int32_t result;
        identifier expected;
    };
    const row rows[] = {
        {0x3c0a, 0, uid(0x10)}, {0x8001, 0, uid(0x20)},  // the first entry with the tag
        {0xffff, 0, uid(0x40)}, {0x8002, 1, zeros},     {0x0000, 1, zeros},
    };
    for (const row& r : rows) {
        identifier out;
        // Filled again for each row, so that a result left from the row before cannot pass for a
        // fresh one. The row 0x8002 must turn this filler into zeros.
        out.fill(0xaa);
        EXPECT_EQ(translate(r.tag, out), r.result) << std::hex << r.tag;
        EXPECT_EQ(out, r.expected) << std::hex << r.tag;
    }
    EXPECT_TRUE(fx.messages.errors.empty());
}

TEST_F(TranslateLocalTag, FileWithoutPrimerAnswersNothing) {
    file_structure& file = add_file({});
    // The metadata store stays but its table is gone; the release further down then removes the
    // store as well. Both cases must fail and clear the output.
    file.metadata->primer.reset();
    identifier out;
    out.fill(0xaa);
    EXPECT_EQ(translate(0x3c0a, out), 1);
    EXPECT_EQ(out, zeros);
    file.release_metadata(fx.inst(), file);
    out.fill(0xaa);
    EXPECT_EQ(translate(0x3c0a, out), 1);
    EXPECT_EQ(out, zeros);
}

// The main file answers, not the further files of a clip.
TEST_F(TranslateLocalTag, TheMainFileAnswers) {
    add_file({{0x8001, uid(0x10)}});
    add_file({{0x8001, uid(0x20)}, {0x8002, uid(0x30)}});
    identifier out{};
    EXPECT_EQ(translate(0x8001, out), 0);
    EXPECT_EQ(out, uid(0x10));
    // 0x8002 exists only in the second file, so a miss in the main file does not lead to a search
    // of the others.
    EXPECT_EQ(translate(0x8002, out), 1);
}

// Header and footer primers: the footer's, read last, answers.
TEST_F(TranslateLocalTag, TheLastPrimerReadAnswers) {
    partition_pack pack;
    pack.header_byte_count = 1000;
    pack.essence_containers = {labels::mpeg_es_frame};
    primer_pack header_primer, footer_primer;
    header_primer.entries = {{0x8001, uid(0x10)}, {0x8003, uid(0x50)}};
    footer_primer.entries = {{0x8001, uid(0x20)}, {0x8002, uid(0x30)}};
    writer w;
    w.partition(pack);
    w.primer(header_primer);
    w.klv(keys::essence_element(0x15, 0x01, 0x05, 0x01), bytes(64, 0));
    // Taken before the footer is written, since its pack and the random index pack both need the
    // offset at which it starts.
    std::size_t footer_offset = w.size();
    pack.kind = partition_kind::footer;
    pack.this_partition = footer_offset;
    w.partition(pack);
    w.primer(footer_primer);
    random_index_pack rip;
    rip.entries = {{1, 0}, {0, footer_offset}};
    w.rip(rip);

    // Starts with an empty primer, so the answers below can only come from the two reads.
    file_structure& file = add_file({});
    parser_holder parser(fx, w.data());
    // The pack lists both partitions, which are then read by index: 0 is the header, 1 the footer.
    ASSERT_EQ(read_random_index_pack(fx.inst(), parser.reader(), file), result::ok);
    ASSERT_EQ(read_partition_metadata(fx.inst(), parser->reader, file, 0), result::ok) << fx.messages.all();
    identifier out{};
    EXPECT_EQ(translate(0x8001, out), 0);
    EXPECT_EQ(out, uid(0x10));
    ASSERT_EQ(read_partition_metadata(fx.inst(), parser->reader, file, 1), result::ok) << fx.messages.all();
    EXPECT_EQ(translate(0x8001, out), 0);
    EXPECT_EQ(out, uid(0x20));
    EXPECT_EQ(translate(0x8002, out), 0);
    // 0x8003 was only in the header's primer. Its loss shows that the footer's table replaces the
    // earlier one and is not merged with it.
    EXPECT_EQ(translate(0x8003, out), 1);
}

}  // namespace
}  // namespace mxf::test
