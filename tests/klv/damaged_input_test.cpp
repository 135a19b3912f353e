// Every prefix of a small valid file, and the file with single bytes
// damaged, through the start check, the RIP reader and a KLV walk: each
// returns one of its codes and stops. The sanitizer run catches reads
// outside the buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "klv/klv.h"
#include "klv/partitions.h"
#include "library_fixture.h"

namespace mxf::test {
namespace {

// Builds a small file in memory, then cuts it short or overwrites bytes in copies of it, using key
// offsets noted while it was written to find the places to hit. Each damaged copy goes through
// run_all, which uses one reader and one file_structure for the start check, the RIP reader and
// the walk, in that order. A test on the undamaged file proves the starting point, so that
// failures elsewhere come from the damage. Small buffer capacities make keys and fields straddle
// buffer refills.
struct fixture_file {
    bytes data;
    std::size_t primer_at = 0, set_at = 0, footer_at = 0, rip_at = 0;
};

// Header partition pack, primer, a preface set, footer partition, RIP.
fixture_file small_mxf() {
    fixture_file f;
    writer w;
    partition_pack header;
    header.essence_containers = {labels::d10_625_50, labels::bwf_frame};
    const klv_offsets h = w.partition(header);
    primer_pack primer;
    primer.entries = {{0x3c0a, ul_hex("06 0e 2b 34 01 01 01 01 01 01 15 02 00 00 00 00")},
                      {0x3b02, ul_hex("06 0e 2b 34 01 01 01 02 07 02 01 10 02 04 00 00")}};
    f.primer_at = w.primer(primer, ber_4_bytes).key;
    local_set preface(keys::preface);
    preface.add_ul(0x3c0a, ul_hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"));
    preface.add_u16(0x3b05, 0x0103);
    preface.add_batch(0x3b0a, {labels::d10_625_50});
    f.set_at = w.set(preface).key;
    partition_pack footer;
    footer.kind = partition_kind::footer;
    // Taken before the footer is written, so the size so far is the offset its key will get.
    footer.this_partition = w.size();
    f.footer_at = w.partition(footer, ber_8_bytes).key;
    // The header goes out before the footer's offset is known, so both fields are filled in
    // afterwards. The byte count runs from the end of the header pack to the footer's key, which
    // covers the primer and the preface set.
    w.patch_u64(h.value + partition_pack::footer_partition_at, f.footer_at);
    w.patch_u64(h.value + partition_pack::header_byte_count_at, f.footer_at - h.end);
    random_index_pack rip;
    // The second entry must hold the footer's real offset, so the RIP can only be built once the
    // footer is written.
    rip.entries = {{0, 0}, {0, f.footer_at}};
    f.rip_at = w.rip(rip).key;
    f.data = w.data();
    return f;
}

bool is_code(result r, std::initializer_list<result> allowed) {
    for (result a : allowed) {
        if (r == a) return true;
    }
    return false;
}

// Walks the triplets from the start, reading partition packs on the way, and
// returns the number of keys read; fails the test when a code is out of range
// or the walk does not end.
int walk(library_fixture& fx, file_reader& reader) {
    // A key takes at least one byte, so a walk that keeps moving forward runs out of file before
    // this many turns; only one that stands still or goes back reaches the failure after the loop.
    const int bound = int(reader.file_size) + 2;
    int keys_read = 0;
    // The start check and the RIP reader may leave the reader anywhere. The result is not checked,
    // since an empty file may have no position 0 to go to; the first key read then ends the walk.
    set_position(fx.inst(), reader, 0);
    for (int i = 0; i <= bound; ++i) {
        klv_key key{};
        result r = read_klv_key(fx.inst(), reader, key);
        EXPECT_TRUE(is_code(r, {result::ok, result::failure, result::need_data}));
        if (r != result::ok) return keys_read;
        ++keys_read;
        EXPECT_GE(key.key_offset, 0);
        EXPECT_LE(key.value_offset + int64_t(key.length), reader.file_size);
        if (key.kind == key_header_partition) {
            owned<mxf::partition_pack> pack = read_partition_pack(fx.inst(), reader, 1, key.length);
            if (pack) {
                // A label takes 16 bytes, so the count must fit in the pack's value. The product
                // is formed in 64 bits, where a damaged 32-bit count cannot wrap round to a small
                // number.
                EXPECT_LE(uint64_t(pack->essence_container_count) * 16, key.length);
            }
        } else if (key.kind >= key_body_partition && key.kind <= key_generic_stream_partition) {
            partition_info partition{};
            EXPECT_TRUE(is_code(read_partition_fields(fx.inst(), reader, partition, key.length),
                                {result::ok, result::failure, result::need_data}));
        }
        // The target is absolute, so the next key is found however much of the value the partition
        // readers consumed.
        if (skip_to(fx.inst(), reader, key.value_offset + int64_t(key.length)) != result::ok) return keys_read;
    }
    ADD_FAILURE() << "the walk did not end";
    return keys_read;
}

// A failed ASSERT here leaves only this function, so callers test for failures after each call and
// stop at the first damaged input.
void run_all(const bytes& data, uint32_t capacity) {
    library_fixture fx;
    owned<file_structure> file = create_file_structure(fx.inst(), 0, "damaged.mxf");
    ASSERT_TRUE(file);
    file->file_size = int64_t(data.size());
    file_reader& reader = fx.open_bytes(data, capacity);

    EXPECT_TRUE(
        is_code(check_mxf_start(fx.inst(), reader, *file, false), {result::ok, result::failure, result::need_data}));
    EXPECT_EQ(reader.end_limit, 0);
    EXPECT_TRUE(is_code(read_random_index_pack(fx.inst(), reader, *file), {result::ok, result::failure}));
    // The partition list is all or nothing: an accepted RIP gives at least two partitions, all
    // starting inside the file, and a rejected one leaves none behind.
    if (file->rip_read) {
        EXPECT_GE(file->partition_count, 2u);
        for (const auto& p : file->partitions->items) EXPECT_LT(p->fields.this_partition, data.size());
    } else {
        EXPECT_EQ(file->partition_count, 0u);
    }
    walk(fx, reader);
}

TEST(DamagedInput, TheWholeFileIsSound) {
    const fixture_file f = small_mxf();
    library_fixture fx;
    owned<file_structure> file = create_file_structure(fx.inst(), 0, "whole.mxf");
    file->file_size = int64_t(f.data.size());
    file_reader& reader = fx.open_bytes(f.data, 32);
    EXPECT_EQ(check_mxf_start(fx.inst(), reader, *file, false), result::ok);
    EXPECT_EQ(read_random_index_pack(fx.inst(), reader, *file), result::ok);
    EXPECT_TRUE(file->rip_read);
    EXPECT_EQ(file->partition_count, 2u);
    // Header partition, primer, preface, footer partition and RIP.
    EXPECT_EQ(walk(fx, reader), 5);
    EXPECT_TRUE(fx.messages.all().empty()) << fx.messages.all();
}

TEST(DamagedInput, EveryPrefix) {
    const fixture_file f = small_mxf();
    // With 5 or 16 bytes of buffer, a 16-byte key and its length cannot be held at once.
    for (uint32_t capacity : {5u, 16u, 64u, probe_buffer_size}) {
        // Includes both the empty file and the whole one.
        for (std::size_t n = 0; n <= f.data.size(); ++n) {
            SCOPED_TRACE(::testing::Message() << "first " << n << " bytes, capacity " << capacity);
            run_all(bytes(f.data.begin(), f.data.begin() + long(n)), capacity);
            if (HasFatalFailure() || HasNonfatalFailure()) return;
        }
    }
}

TEST(DamagedInput, EveryPrefixOfTheHeaderIsNotYetEnough) {
    // A file cut anywhere before the primer's first bytes may still grow into
    // an MXF file; one that does not grow is MXF once its header partition key is whole.
    const fixture_file f = small_mxf();
    for (bool growing : {true, false}) {
        for (std::size_t n = 0; n < f.primer_at + 16; ++n) {
            SCOPED_TRACE(::testing::Message() << n << (growing ? ", growing" : ""));
            mxfdmux_settings settings{};
            settings.growing_files = growing ? 1 : 0;
            library_fixture fx(settings);
            owned<file_structure> file = create_file_structure(fx.inst(), 0, "cut.mxf");
            file->file_size = int64_t(n);
            file_reader& reader = fx.open_bytes(bytes(f.data.begin(), f.data.begin() + long(n)), 16);
            const result expected = growing || n >= 16 ? result::need_data : result::failure;
            EXPECT_EQ(check_mxf_start(fx.inst(), reader, *file, true), expected);
        }
    }
}

TEST(DamagedInput, SingleByteCorruptions) {
    const fixture_file f = small_mxf();
    const auto damages = [](uint8_t original) {
        return std::vector<uint8_t>{0x00, 0xff, 0x80, 0x7f, 0x06, uint8_t(original ^ 0x01), uint8_t(original ^ 0x80)};
    };
    for (uint32_t capacity : {16u, 64u}) {
        for (std::size_t at = 0; at < f.data.size(); ++at) {
            for (uint8_t v : damages(f.data[at])) {
                // A replacement can equal the original and damage nothing: for 0x06 the list is
                // 00, ff, 80, 7f, 06, 07, 86, and the fifth is skipped.
                if (v == f.data[at]) continue;
                SCOPED_TRACE(::testing::Message() << "byte " << at << " = " << int(v) << ", capacity " << capacity);
                bytes damaged = f.data;
                damaged[at] = v;
                run_all(damaged, capacity);
                if (HasFatalFailure() || HasNonfatalFailure()) return;
            }
        }
    }
}

TEST(DamagedInput, LengthsAndCountsAtTheirExtremes) {
    // Each field that a reader trusts, set to values that overflow or overstate.
    const fixture_file f = small_mxf();
    struct field {
        const char* what;
        std::size_t at;
        unsigned width;
    };
    // A key is 16 bytes, so its length starts at offset 16. The primer's 4-byte and the footer's
    // 8-byte length begin with a byte giving the number of length bytes, left intact here, so 3
    // and 7 bytes from offset 17 are overwritten. The header's and the RIP's length take one byte,
    // which puts their values at 17; the first RIP entry's offset follows its 4-byte stream
    // number.
    const field fields[] = {
        {"primer length", f.primer_at + 17, 3},
        {"header label count", 17 + 80, 4},
        {"header footer offset", 17 + partition_pack::footer_partition_at, 8},
        {"footer length", f.footer_at + 17, 7},
        {"RIP length", f.rip_at + 16, 1},
        {"RIP entry offset", f.rip_at + 17 + 4, 8},
        {"RIP overall length", f.data.size() - 4, 4},
    };
    const uint64_t values[] = {0, 1, 0x7f, 0x80, 0xffffffffull, 0x7fffffffffffffffull, ~0ull};
    for (const auto& fl : fields) {
        for (uint64_t v : values) {
            SCOPED_TRACE(::testing::Message() << fl.what << " = " << v);
            bytes damaged = f.data;
            // Big-endian, keeping only the low bytes that fit: 0x80 in three bytes is 00 00 80,
            // while 0xffffffff becomes ff ff ff there and 00 00 00 00 ff ff ff ff in eight.
            for (unsigned i = 0; i < fl.width; ++i) damaged[fl.at + i] = uint8_t(v >> (8 * (fl.width - 1 - i)));
            run_all(damaged, 16);
            if (HasFatalFailure() || HasNonfatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace mxf::test
