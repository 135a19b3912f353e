#include "../../tools/mxfdemux/units.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/common/md5.h"
#include "../../tools/mxfdemux/host.h"

namespace {

using mxfdemux::unit_record;

std::vector<uint8_t> unit_info(uint32_t size, uint32_t flags, int64_t key, int64_t value, int64_t timestamp,
                               const uint8_t* address = nullptr) {
    std::vector<uint8_t> r(82, 0);
    const uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(address));
    std::memcpy(&r[0], &a, 8);
    std::memcpy(&r[8], &size, 4);
    std::memcpy(&r[12], &flags, 4);
    std::memcpy(&r[16], &key, 8);
    std::memcpy(&r[24], &value, 8);
    std::memcpy(&r[32], &timestamp, 8);
    return r;
}

std::vector<uint8_t> timing(int64_t start, int64_t end) {
    std::vector<uint8_t> r(72, 0);
    std::memcpy(&r[0], &start, 8);
    std::memcpy(&r[8], &end, 8);
    return r;
}

std::string md5_of(const uint8_t* data, std::size_t size) {
    vx_md5::md5 h;
    h.update(data, size);
    return h.hex_digest();
}

// Plays the library's side of push mode against the tool's bufstream, through
// its C members: a unit of `size` bytes cut into pieces of at most `chunk`,
// the timing and timecode records after the first piece, the unit information
// record after every piece.
class push_sequence {
public:
    explicit push_sequence(uint32_t chunk) : bs_(chunk) {}
    mxfdemux::tool_bufstream& bufstream() { return bs_; }

    void unit(const std::vector<uint8_t>& bytes, int64_t key, int64_t timestamp, int64_t duration,
              uint32_t type_flags = 0) {
        bufstream_tt* bs = bs_.get();
        const uint32_t chunk = bs->chunk_limit(bs);
        std::size_t at = 0;
        do {
            const uint32_t piece = uint32_t(std::min<std::size_t>(chunk, bytes.size() - at));
            // Runs of at most 7 bytes, as a refilling file buffer hands them out.
            for (uint32_t run = 0; run < piece; run += 7) {
                const uint32_t n = std::min<uint32_t>(7, piece - run);
                ASSERT_EQ(bs->put_bytes(bs, bytes.data() + at + run, n), n);
            }
            uint32_t flags = type_flags;
            if (at == 0) {
                flags |= 0x1;
                std::vector<uint8_t> t = timing(timestamp, duration > 0 ? timestamp + duration : 0);
                bs->info_call(bs, 0, 0xF001000, t.data(), 72);
                std::vector<uint8_t> timecode(64, 0);
                bs->info_call(bs, 0, 0xF000005, timecode.data(), 64);
            }
            at += piece;
            if (at == bytes.size()) flags |= 0x4;
            std::vector<uint8_t> info = unit_info(piece, flags, key, key + 20, timestamp);
            bs->info_call(bs, 0, 0xD1000, info.data(), 82);
        } while (at < bytes.size());
    }

private:
    mxfdemux::tool_bufstream bs_;
};

struct collected {
    std::vector<unit_record> units;
    mxfdemux::unit_assembler::unit_handler handler() {
        return [this](const unit_record& u) { units.push_back(u); };
    }
};

void connect(mxfdemux::tool_bufstream& bs, mxfdemux::unit_assembler& units) {
    bs.on_bytes = [&units](const uint8_t* b, uint32_t n) {
        units.bytes(b, n);
        return true;
    };
    bs.on_info = [&units](uint32_t id, const uint8_t* record, uint32_t size) {
        if (id == mxfdemux::timing_id) units.timing(record, size);
        if (id == mxfdemux::unit_info_id) units.piece(record, size);
    };
}

std::vector<uint8_t> pattern(std::size_t size, uint8_t first) {
    std::vector<uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = uint8_t(first + i * 31);
    return b;
}

// Whatever the chunk limit, a unit is the bytes of all its pieces with the
// first piece's offsets and timing, the OR of the flags and one MD5.
TEST(tool_units, push_pieces_make_one_unit_whatever_the_chunk_limit) {
    const std::vector<uint8_t> first = pattern(2500, 1);
    const std::vector<uint8_t> second = pattern(1, 9);
    for (uint32_t chunk : {1u, 999u, 1000u, 2499u, 2500u, 1u << 20}) {
        SCOPED_TRACE(chunk);
        push_sequence library(chunk);
        collected out;
        mxfdemux::unit_assembler units(3, 0, true, out.handler());
        connect(library.bufstream(), units);
        library.unit(first, 1000, 0, 1080000, 0x1000);
        library.unit(second, 4000, 1080000, 0);
        ASSERT_EQ(out.units.size(), 2u);
        const unit_record& a = out.units[0];
        EXPECT_EQ(a.stream, 3);
        EXPECT_EQ(a.number, 0u);
        EXPECT_EQ(a.key_offset, 1000);
        EXPECT_EQ(a.value_offset, 1020);
        EXPECT_EQ(a.size, 2500u);
        EXPECT_EQ(a.announced_size, 2500u);
        EXPECT_EQ(a.timestamp, 0);
        EXPECT_EQ(a.duration, 1080000);
        EXPECT_EQ(a.flags, 0x1005u);
        EXPECT_TRUE(a.complete);
        EXPECT_EQ(a.md5, md5_of(first.data(), first.size()));
        const unit_record& b = out.units[1];
        EXPECT_EQ(b.number, 1u);
        EXPECT_EQ(b.key_offset, 4000);
        EXPECT_EQ(b.timestamp, 1080000);
        EXPECT_EQ(b.duration, 0);  // a timing record whose end is 0
        EXPECT_EQ(b.flags, 0x5u);
        EXPECT_EQ(b.md5, md5_of(second.data(), second.size()));
        EXPECT_EQ(units.units(), 2u);
        EXPECT_EQ(units.total_bytes(), 2501u);
    }
}

// Pull mode: the tool reads each piece at the address of its record and asks
// for the timing record after a first piece; the unit is the same.
TEST(tool_units, pull_pieces_read_at_their_address) {
    const std::vector<uint8_t> bytes = pattern(3000, 5);
    collected out;
    mxfdemux::unit_assembler units(0, 0, true, out.handler());
    for (std::size_t at = 0; at < bytes.size(); at += 1200) {
        const uint32_t size = uint32_t(std::min<std::size_t>(1200, bytes.size() - at));
        const uint32_t flags = (at == 0 ? 0x1 : 0) | (at + size == bytes.size() ? 0x4 : 0);
        const std::vector<uint8_t> info = unit_info(size, flags, 500, 520, 2160000, bytes.data() + at);
        units.bytes(reinterpret_cast<const uint8_t*>(uintptr_t(mxfdemux::read_i64(info.data()))),
                    mxfdemux::read_u32(info.data() + 8));
        if (flags & 0x1) {
            const std::vector<uint8_t> t = timing(2160000, 3240000);
            units.timing(t.data(), t.size());
        }
        units.piece(info.data(), info.size());
    }
    ASSERT_EQ(out.units.size(), 1u);
    EXPECT_EQ(out.units[0].size, 3000u);
    EXPECT_EQ(out.units[0].duration, 1080000);
    EXPECT_EQ(out.units[0].timestamp, 2160000);
    EXPECT_EQ(out.units[0].md5, md5_of(bytes.data(), bytes.size()));
}

// A sequence that breaks off: a new first piece ends the unit left open, and
// the end of the stream hands over what is still open, both without flag 0x4.
TEST(tool_units, broken_sequences_still_account_for_every_byte) {
    const std::vector<uint8_t> a = pattern(10, 1), b = pattern(20, 2), c = pattern(30, 3);
    collected out;
    mxfdemux::unit_assembler units(1, 7, true, out.handler());
    units.bytes(a.data(), a.size());
    units.piece(unit_info(10, 0x1, 100, 110, 0).data(), 82);
    units.bytes(b.data(), b.size());
    units.piece(unit_info(20, 0x1, 200, 210, 5).data(), 82);  // starts a unit: the first one ends unfinished
    units.bytes(c.data(), c.size());
    units.piece(unit_info(30, 0x0, 0, 0, 0).data(), 82);
    units.finish();
    ASSERT_EQ(out.units.size(), 2u);
    EXPECT_EQ(out.units[0].number, 7u);
    EXPECT_EQ(out.units[0].size, 10u);
    EXPECT_FALSE(out.units[0].complete);
    EXPECT_EQ(out.units[0].md5, md5_of(a.data(), a.size()));
    EXPECT_EQ(out.units[1].number, 8u);
    EXPECT_EQ(out.units[1].key_offset, 200);
    EXPECT_EQ(out.units[1].size, 50u);
    EXPECT_FALSE(out.units[1].complete);
    std::vector<uint8_t> bc = b;
    bc.insert(bc.end(), c.begin(), c.end());
    EXPECT_EQ(out.units[1].md5, md5_of(bc.data(), bc.size()));

    // After a seek the numbering starts at the key unit and nothing of before is kept.
    units.bytes(a.data(), a.size());
    units.restart(40);
    units.bytes(b.data(), b.size());
    units.piece(unit_info(20, 0x5, 300, 310, 9).data(), 82);
    ASSERT_EQ(out.units.size(), 3u);
    EXPECT_EQ(out.units[2].number, 40u);
    EXPECT_EQ(out.units[2].size, 20u);
    EXPECT_EQ(out.units[2].md5, md5_of(b.data(), b.size()));
}

// A piece whose record announces another size than the bytes delivered keeps
// the delivered count and shows the difference.
TEST(tool_units, delivered_and_announced_sizes_are_kept_apart) {
    const std::vector<uint8_t> a = pattern(10, 1);
    collected out;
    mxfdemux::unit_assembler units(0, 0, false, out.handler());
    units.bytes(a.data(), a.size());
    units.piece(unit_info(12, 0x5, 0, 16, 0).data(), 82);
    units.piece(unit_info(0, 0x5, 0, 16, 0).data(), 80);  // a short record is not a piece
    ASSERT_EQ(out.units.size(), 1u);
    EXPECT_EQ(out.units[0].size, 10u);
    EXPECT_EQ(out.units[0].announced_size, 12u);
    EXPECT_TRUE(out.units[0].md5.empty());
}

TEST(tool_units, bufstream_modes) {
    mxfdemux::tool_bufstream push(1000);
    EXPECT_EQ(push.get()->chunk_limit(push.get()), 1000u);
    EXPECT_FALSE(push.pull_handler_installed());
    push.on_bytes = [](const uint8_t*, uint32_t) { return false; };
    const uint8_t byte = 0;
    // A sink that fails takes nothing, which the library reports and stops on.
    EXPECT_EQ(push.get()->put_bytes(push.get(), &byte, 1), 0u);

    mxfdemux::tool_bufstream pull(0);
    EXPECT_EQ(pull.get()->chunk_limit(pull.get()), 0u);
    pull.get()->info_call = [](bufstream_tt*, uint32_t, uint32_t, void*, uint32_t) -> uint32_t { return 7; };
    EXPECT_TRUE(pull.pull_handler_installed());
    uint8_t record[82] = {};
    EXPECT_EQ(pull.request(0xD1000, record, 82), 7u);
}

TEST(tool_units, times_are_shown_as_hours_minutes_seconds_and_milliseconds) {
    EXPECT_EQ(mxfdemux::format_ticks(0), "00:00:00.000");
    EXPECT_EQ(mxfdemux::format_ticks(1080000), "00:00:00.040");
    EXPECT_EQ(mxfdemux::format_ticks(900900), "00:00:00.033");
    EXPECT_EQ(mxfdemux::format_ticks(27000000LL * 3723 + 27000 * 5), "01:02:03.005");
    EXPECT_EQ(mxfdemux::format_ticks(-27000000), "-00:00:01.000");
    EXPECT_EQ(mxfdemux::format_ticks(27000000LL * 3600 * 100), "100:00:00.000");
    EXPECT_EQ(mxfdemux::format_ticks(INT64_MIN), "-94890658:48:55.362");
}

TEST(tool_units, pts_time_timecode_and_picture_type_as_the_packets_columns_show_them) {
    EXPECT_EQ(mxfdemux::format_seconds(0), "0.000000");
    EXPECT_EQ(mxfdemux::format_seconds(648000), "0.024000");
    EXPECT_EQ(mxfdemux::format_seconds(900900), "0.033366");
    EXPECT_EQ(mxfdemux::format_seconds(27000000LL * 3600 + 27), "3600.000001");
    EXPECT_EQ(mxfdemux::format_seconds(-1080000), "-0.040000");
    EXPECT_EQ(mxfdemux::format_seconds(INT64_MIN), "-341606371735.362066");

    // drop frame, hours, minutes, seconds, frames, field, rate
    const auto record = [](uint32_t drop, uint32_t h, uint32_t m, uint32_t sec, uint32_t f) {
        vx_time_code_t tc{drop, h, m, sec, f, 0, 30};
        std::vector<uint8_t> bytes(64);
        std::memcpy(bytes.data(), &tc, sizeof tc);
        return bytes;
    };
    const std::vector<uint8_t> ndf = record(0, 10, 0, 0, 0), df = record(1, 0, 1, 0, 2);
    EXPECT_EQ(mxfdemux::format_timecode(ndf.data(), ndf.size()), "10:00:00:00");
    EXPECT_EQ(mxfdemux::format_timecode(df.data(), df.size()), "00:01:00;02");
    EXPECT_EQ(mxfdemux::format_timecode(df.data(), 27), "");
    EXPECT_EQ(mxfdemux::format_timecode(nullptr, 64), "");

    // SMPTE ST 377-1 Flags: bit 5 forward, bit 4 backward prediction; the
    // other bits do not matter.
    const std::pair<uint8_t, char> types[] = {{0x00, 'I'}, {0x80, 'I'}, {0xc0, 'I'}, {0x40, 'I'},
                                              {0xc4, 'I'}, {0x20, 'P'}, {0x22, 'P'}, {0x26, 'P'},
                                              {0x30, 'B'}, {0x33, 'B'}, {0x10, 'B'}, {0x13, 'B'}};
    for (const auto& [flags, type] : types) EXPECT_EQ(mxfdemux::picture_type_of(flags), type) << int(flags);
}

}  // namespace
