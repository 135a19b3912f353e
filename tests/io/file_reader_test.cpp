// The file reader: the bit window over a small buffer, positioning, raw
// byte reads, the end limit, external I/O and the naming failures.
#include "io/file_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/memory.h"
#include "klv/labels.h"
#include "byte_pattern.h"
#include "library_fixture.h"
#include "platform/platform.h"

namespace mxf::test {
namespace {

// n bits of `data` from bit `bit` on, most significant first.
uint32_t bits_at(const bytes& data, std::size_t bit, int n) {
    uint32_t v = 0;
    // Byte bit / 8 holds the bit and the shift 7 - bit % 8 brings it to the bottom. The pattern
    // starts 0x01, 0x08, so 8 bits from bit 4 are 0001 and 0000, which gives 0x10. There is no
    // bounds check: the caller keeps bit + n within the data.
    for (int i = 0; i < n; ++i, ++bit) v = v << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
    return v;
}

// File offset of the buffer's first byte. The tests compare it before and after a call to see
// whether the call refilled the buffer. It is negative between init_reader and the first fill, and
// it needs a reader whose init_reader succeeded.
int64_t buffer_position(const file_reader& reader) { return reader.buffer->file_position; }

// ---- Bit reads ----

TEST(FileReaderBits, ReadsAcrossRefillsWithSmallBuffers) {
    const bytes data = pattern(300);
    // The widths add up to 186 bits, two more than a multiple of 8, so each pass through the table
    // starts two bits further into a byte and the same width meets different alignments. The
    // 32-bit entries take a whole window at once.
    const int widths[] = {1, 3, 8, 5, 13, 32, 7, 16, 24, 2, 32, 32, 11};
    // Capacities below the window's four bytes are raised to four.
    for (uint32_t capacity : {1u, 2u, 3u, 4u, 5u, 7u, 16u, 17u, 32u, 4096u}) {
        SCOPED_TRACE(capacity);
        library_fixture fx;
        file_reader& reader = fx.open_bytes(data, capacity);
        std::size_t bit = 0;
        // Stopping when fewer than 32 bits remain keeps the widest read inside the data, for the
        // reader and for bits_at alike. The end of the file has its own tests below.
        for (std::size_t i = 0; bit + 32 <= data.size() * 8; ++i) {
            int n = widths[i % std::size(widths)];
            ASSERT_EQ(read_bits(fx.inst(), reader, n), bits_at(data, bit, n)) << "bit " << bit << " width " << n;
            bit += std::size_t(n);
            // logical_position counts whole bytes, so it can be compared only where the bits
            // consumed end on a byte boundary.
            if (bit % 8 == 0) {
                ASSERT_EQ(logical_position(reader), int64_t(bit / 8));
            }
        }
        EXPECT_FALSE(reader.read_error);
        EXPECT_TRUE(fx.messages.errors.empty());
    }
}

TEST(FileReaderBits, TheLastBytesStayReadableAtTheEnd) {
    library_fixture fx;
    const bytes data = pattern(40);
    file_reader& reader = fx.open_bytes(data, 16);
    // Six of the 40 bytes remain after this skip. The 16-bit read takes 34 and 35, which leaves
    // exactly one full window, 36 to 39.
    ASSERT_EQ(skip_bytes(fx.inst(), reader, 34), result::ok);
    EXPECT_EQ(read_bits(fx.inst(), reader, 16), uint32_t(at(34)) << 8 | at(35));
    // The window holds the file's last four bytes; end of data is already known.
    EXPECT_EQ(read_bits(fx.inst(), reader, 32), uint32_t(at(36)) << 24 | uint32_t(at(37)) << 16 | at(38) << 8 | at(39));
    EXPECT_TRUE(reader.end_of_data);
    // A read past the end gives 0 and does not advance: the logical position stays at the file
    // size.
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), 0u);
    EXPECT_EQ(logical_position(reader), 40);
}

TEST(FileReaderBits, PeekAtTheFileEndSetsEndOfData) {
    library_fixture fx;
    file_reader& reader = fx.open_bytes(pattern(8), 16);
    EXPECT_EQ(peek_bits(reader, 8), at(0));
    // The second peek starts at byte 0 again, because peeking consumes nothing. Bytes 4 to 7 are
    // still to come behind the window, so the end is not yet flagged.
    EXPECT_EQ(peek_bits(reader, 32), uint32_t(at(0)) << 24 | uint32_t(at(1)) << 16 | at(2) << 8 | at(3));
    EXPECT_FALSE(reader.end_of_data);
    read_bits(fx.inst(), reader, 32);
    // The window now holds the last four bytes and no byte is left to enter it.
    EXPECT_EQ(peek_bits(reader, 8), 0u);
    EXPECT_TRUE(reader.end_of_data);
}

// ---- Positioning ----

TEST(FileReaderPosition, InsideTheBufferUsesItWithinTheLastThreeBytesRefills) {
    struct position_case {
        int64_t position;
        bool from_buffer;
    };
    // A 32-byte buffer filled from 0: it holds a position with 4 more bytes up to 28.
    const position_case cases[] = {{0, true}, {20, true}, {28, true}, {29, false}, {31, false}, {40, false}};
    // The file is rewritten with inverted bytes while the reader is open, so the value read tells
    // its source: at(i) came from the buffer, the inverse from a refill. Each case takes a new
    // fixture, so that each starts with the buffer filled from 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        library_fixture fx;
        temp_file file;
        file.write(pattern(100));
        file_reader& reader = fx.open_path(file.name(), 32);
        ASSERT_EQ(buffer_position(reader), 0);
        file.write(changed(100));  // what a refill now reads

        ASSERT_EQ(set_position(fx.inst(), reader, c.position), result::ok);
        // A refill starts the buffer exactly at the requested position, with no rounding down to a
        // block boundary.
        EXPECT_EQ(buffer_position(reader), c.from_buffer ? 0 : c.position);
        // The operator ~ works on int, so the cast back to a byte is needed: at(29) is 0xcc, its
        // complement as int is 0xffffff33, and the cast leaves 0x33.
        uint8_t expected = c.from_buffer ? at(std::size_t(c.position)) : uint8_t(~at(std::size_t(c.position)));
        EXPECT_EQ(read_bits(fx.inst(), reader, 8), expected);
        EXPECT_EQ(logical_position(reader), c.position + 1);
    }
}

TEST(FileReaderPosition, ClearsTheFlagsAndSetsTheMark) {
    library_fixture fx;
    file_reader& reader = fx.open_bytes(pattern(64), 32);
    // These fields are set by hand to stand for a reader that has hit an error, the end and a
    // half-handled key. Position 10 lies inside the 32 bytes already buffered, so the clearing
    // cannot depend on a refill.
    reader.read_error = 1;
    reader.end_of_data = 1;
    reader.reread_key = true;
    reader.pending_value_start = 5;
    reader.pending_value_length = 9;
    ASSERT_EQ(set_position(fx.inst(), reader, 10), result::ok);
    EXPECT_FALSE(reader.read_error);
    EXPECT_FALSE(reader.end_of_data);
    EXPECT_FALSE(reader.reread_key);
    EXPECT_EQ(reader.pending_value_length, 0u);
    // mark_offset counts from the start of the buffer, so the sum of the two is the mark's place
    // in the file.
    EXPECT_EQ(buffer_position(reader) + reader.mark_offset, 10);
}

TEST(FileReaderPosition, TheMarkKeepsItsFilePositionAcrossRefills) {
    library_fixture fx;
    file_reader& reader = fx.open_bytes(pattern(200), 16);
    ASSERT_EQ(set_position(fx.inst(), reader, 50), result::ok);
    // Forty bytes from 50 lead to 90, well past what a 16-byte buffer starting at 50 can hold.
    // Each refill moves the buffer's start, so mark_offset has to drop by the same amount and ends
    // up negative.
    for (int i = 0; i < 40; ++i) read_bits(fx.inst(), reader, 8);
    EXPECT_NE(buffer_position(reader), 50) << "the buffer was refilled";
    EXPECT_EQ(buffer_position(reader) + reader.mark_offset, 50);
}

TEST(FileReaderPosition, BeyondTheFileIsEndOfData) {
    library_fixture fx;
    file_reader& reader = fx.open_bytes(pattern(64), 32);
    EXPECT_EQ(set_position(fx.inst(), reader, 65), result::need_data);
    EXPECT_TRUE(reader.end_of_data);
    // The file size itself counts as beyond the file: 64 bytes end at offset 63, so there is
    // nothing to load at 64.
    EXPECT_EQ(set_position(fx.inst(), reader, 64), result::need_data);
    EXPECT_TRUE(reader.end_of_data);
    // End of data is not final. Going back to a position inside the file clears it and reading
    // works again.
    EXPECT_EQ(set_position(fx.inst(), reader, 3), result::ok);
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(3));
}

// A failed positioning must not leave the old buffer looking valid: once the
// file has grown, the new bytes are read, not what the buffer held before.
TEST(FileReaderPosition, AFailedPositioningForgetsTheBuffer) {
    library_fixture fx;
    temp_file file;
    file.write(pattern(100));
    file_reader& reader = fx.open_path(file.name(), 64);
    // The first fill holds 0 to 63, and 61 plus the window's four bytes would need byte 64, so
    // this refills from 61.
    ASSERT_EQ(set_position(fx.inst(), reader, 61), result::ok);  // buffers 61..99
    ASSERT_EQ(buffer_position(reader), 61);
    EXPECT_EQ(set_position(fx.inst(), reader, 110), result::need_data);

    file.write(changed(130));
    reader.file_size = 130;
    ASSERT_EQ(set_position(fx.inst(), reader, 110), result::ok);
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), uint8_t(~at(110)));
    // 70 lay inside the old range 61 to 99. A reader that still took that range as buffered would
    // give at(70) instead of the inverted byte.
    ASSERT_EQ(set_position(fx.inst(), reader, 70), result::ok);
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), uint8_t(~at(70)));
}

// ---- Skipping ----

struct skip_case {
    const char* what;
    int64_t start;
    // Relative to start; it may be negative or close to the top of the type.
    int64_t n;
    result expected;
};

// The limits belong to the test's 100-byte file. A skip is stricter than set_position near the
// end: it needs a byte left over behind the new window, so 95 succeeds while 96, where the window
// would take exactly the last four, gives need_data. In the last row start + n does not fit an
// int64_t, so the distance has to be checked without forming that sum.
const skip_case skip_bytes_cases[] = {
    {"nothing", 10, 0, result::ok},
    {"inside the buffer", 2, 9, result::ok},
    {"to the buffer's last byte but one", 0, 11, result::ok},
    {"past the buffer", 0, 30, result::ok},
    {"far", 3, 80, result::ok},
    {"backwards", 20, -1, result::failure},
    {"to the fifth byte from the end", 0, 95, result::ok},
    {"to the fourth byte from the end", 0, 96, result::need_data},
    {"to the last byte", 0, 99, result::need_data},
    {"to the end", 10, 90, result::need_data},
    {"beyond the end", 10, 1000, result::need_data},
    {"by a huge count", 10, INT64_MAX - 2, result::need_data},
};

TEST(FileReaderSkip, SkipBytes) {
    // Four bytes is the smallest buffer, just the window, so nearly every skip has to go to the
    // file. Passing 0 to init_reader selects default_buffer_size, which holds the whole 100 bytes
    // and lets the same skips stay in memory.
    for (uint32_t capacity : {4u, 5u, 16u, 0u}) {
        for (const auto& c : skip_bytes_cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", capacity " << capacity);
            library_fixture fx;
            file_reader& reader = fx.open_bytes(pattern(100), capacity);
            ASSERT_EQ(set_position(fx.inst(), reader, c.start), result::ok);
            EXPECT_EQ(skip_bytes(fx.inst(), reader, c.n), c.expected);
            // The sum start + n is formed only for rows that succeed, which keeps the huge count
            // from overflowing here. For the backwards row the result alone is checked.
            if (c.expected == result::ok) {
                EXPECT_EQ(logical_position(reader), c.start + c.n);
                EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(std::size_t(c.start + c.n)));
                EXPECT_FALSE(reader.end_of_data);
            } else if (c.expected == result::need_data) {
                EXPECT_TRUE(reader.end_of_data);
            }
        }
    }
}

TEST(FileReaderSkip, SkipToForwardAndBackward) {
    for (uint32_t capacity : {4u, 16u, 0u}) {
        SCOPED_TRACE(capacity);
        library_fixture fx;
        file_reader& reader = fx.open_bytes(pattern(100), capacity);
        struct step {
            int64_t to;
            result expected;
        };
        // The steps share one reader, so each starts where the one before left it: no move at all,
        // short and long moves back, and a valid target straight after a failed one, which shows
        // that skip_to recovers from end of data.
        const step steps[] = {{5, result::ok},         {5, result::ok},  {12, result::ok},        {2, result::ok},
                              {60, result::ok},        {59, result::ok}, {95, result::ok},        {0, result::ok},
                              {96, result::need_data}, {40, result::ok}, {200, result::need_data}};
        for (const auto& s : steps) {
            SCOPED_TRACE(s.to);
            EXPECT_EQ(skip_to(fx.inst(), reader, s.to), s.expected);
            if (s.expected != result::ok) {
                EXPECT_TRUE(reader.end_of_data);
                // Where the reader stands after a failed skip is left open, so the position and
                // the byte are not checked.
                continue;
            }
            EXPECT_EQ(logical_position(reader), s.to);
            // Peeking instead of reading leaves the reader at s.to, the starting point of the next
            // step.
            EXPECT_EQ(peek_bits(reader, 8), at(std::size_t(s.to)));
        }
    }
}

TEST(FileReaderSkip, SkipToFromAnUnalignedWindow) {
    library_fixture fx;
    file_reader& reader = fx.open_bytes(pattern(100), 16);
    // Three bits are gone from byte 0, so 29 remain in the window. skip_to takes a byte position
    // and has to drop those leftovers, or the read below would give byte 9 shifted by three bits.
    read_bits(fx.inst(), reader, 3);
    ASSERT_EQ(skip_to(fx.inst(), reader, 9), result::ok);
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(9));
}

// After raw reads refilled the buffer the window no longer matches it; a skip
// must take its window bytes from the file, never from before the buffer.
TEST(FileReaderSkip, SkipAfterRawReadsThatRefilledTheBuffer) {
    // The first fill holds 0 to 15 and the window has taken 0 to 3, so 12 raw bytes are left. Each
    // of these counts is more than 12 and forces a refill.
    for (uint32_t take : {13u, 14u, 15u, 17u}) {
        SCOPED_TRACE(take);
        library_fixture fx;
        file_reader& reader = fx.open_bytes(pattern(100), 16);
        uint8_t dest[32];
        ASSERT_EQ(read_bytes(fx.inst(), reader, dest, take), take);  // from byte 4, the one after the window
        EXPECT_EQ(dest[0], at(4));
        ASSERT_EQ(skip_bytes(fx.inst(), reader, 1), result::ok);
        // The window's four bytes still count as unread after raw reads. With take 13 the raw
        // position is 17 and the logical one 13, and the skip makes it 14. The new window then
        // starts with bytes 14 and 15, which came in with the first fill.
        EXPECT_EQ(logical_position(reader), int64_t(take) + 1);
        EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(take + 1));
    }
}

// ---- Raw bytes ----

TEST(FileReaderBytes, ReadBytesTakesWhatFollowsTheWindow) {
    library_fixture fx;
    const bytes data = pattern(100);
    file_reader& reader = fx.open_bytes(data, 16);
    // The window now holds 6 to 9, so the raw copy starts at 10. Forty bytes are more than the
    // 16-byte buffer holds, so the copy has to go on from the file.
    ASSERT_EQ(set_position(fx.inst(), reader, 6), result::ok);
    bytes dest(40);
    EXPECT_EQ(read_bytes(fx.inst(), reader, dest.data(), 40), 40u);
    EXPECT_EQ(dest, bytes(data.begin() + 10, data.begin() + 50));
    // position is where the next raw byte comes from: 10 + 40. Unlike logical_position it takes
    // nothing off for bytes waiting in the window.
    EXPECT_EQ(reader.position, 50);
}

TEST(FileReaderBytes, ReadBytesAlignedStartsWithTheWindow) {
    library_fixture fx;
    const bytes data = pattern(100);
    file_reader& reader = fx.open_bytes(data, 16);
    ASSERT_EQ(set_position(fx.inst(), reader, 6), result::ok);
    bytes dest(40);
    // The same start as in the test above, but the four window bytes 6 to 9 are delivered first
    // and 36 raw bytes follow, so the copy ends before 46 instead of 50.
    EXPECT_EQ(read_bytes_aligned(fx.inst(), reader, dest.data(), 40), 40u);
    EXPECT_EQ(dest, bytes(data.begin() + 6, data.begin() + 46));
    // The window is loaded again after the copy.
    EXPECT_EQ(logical_position(reader), 46);
    EXPECT_EQ(read_bits(fx.inst(), reader, 16), uint32_t(at(46)) << 8 | at(47));
}

TEST(FileReaderBytes, ReadBytesAlignedDropsAPartlyReadByte) {
    library_fixture fx;
    const bytes data = pattern(100);
    file_reader& reader = fx.open_bytes(data, 16);
    read_bits(fx.inst(), reader, 12);  // one and a half bytes
    // The second byte is half consumed, so the copy starts at byte 2: bytes 2 and 3 come from the
    // window, 4 to 6 from behind it.
    bytes dest(5);
    EXPECT_EQ(read_bytes_aligned(fx.inst(), reader, dest.data(), 5), 5u);
    EXPECT_EQ(dest, bytes(data.begin() + 2, data.begin() + 7));
}

TEST(FileReaderBytes, ReadsStopAtTheFileEnd) {
    library_fixture fx;
    const bytes data = pattern(50);
    file_reader& reader = fx.open_bytes(data, 16);
    ASSERT_EQ(set_position(fx.inst(), reader, 30), result::ok);
    // The fill value marks what was not written. 20 bytes are left from offset 30, so dest[20]
    // must still be 0xee after a request for 64.
    bytes dest(64, 0xee);
    EXPECT_EQ(read_bytes_aligned(fx.inst(), reader, dest.data(), 64), 20u);
    EXPECT_EQ(bytes(dest.begin(), dest.begin() + 20), bytes(data.begin() + 30, data.end()));
    EXPECT_EQ(dest[20], 0xee);
    EXPECT_TRUE(reader.end_of_data);
    EXPECT_EQ(read_bytes(fx.inst(), reader, dest.data(), 8), 0u);
}

TEST(FileReaderBytes, ReadBytesAlignedAtTheEndGivesTheWindowBytes) {
    library_fixture fx;
    const bytes data = pattern(40);
    file_reader& reader = fx.open_bytes(data, 16);
    // With four bytes left the window takes all of them and nothing follows it. The aligned read
    // must still count them, giving 4 and not 0.
    ASSERT_EQ(set_position(fx.inst(), reader, 36), result::ok);
    bytes dest(8, 0xee);
    EXPECT_EQ(read_bytes_aligned(fx.inst(), reader, dest.data(), 8), 4u);
    EXPECT_EQ(bytes(dest.begin(), dest.begin() + 4), bytes(data.begin() + 36, data.end()));
}

TEST(FileReaderBytes, ReadByteAcrossRefillsAndAtTheEnd) {
    library_fixture fx;
    file_reader& reader = fx.open_bytes(pattern(60), 16);
    // The reader stands with the window holding bytes 0..3; raw bytes follow it.
    for (std::size_t i = 4; i < 60; ++i) {
        ASSERT_EQ(read_byte(fx.inst(), reader), at(i)) << i;
        // The flag reports failure, not the value, since a byte read past the end cannot be told
        // from data. It is therefore checked after each good read, and it alone is checked after
        // the one past the end.
        ASSERT_FALSE(reader.read_error) << i;
    }
    EXPECT_EQ(reader.position, 60);
    read_byte(fx.inst(), reader);
    EXPECT_TRUE(reader.read_error);
}

// ---- Buffer growth ----

TEST(FileReaderBuffer, GrowKeepsContentAndOffsets) {
    library_fixture fx;
    const bytes data = pattern(200);
    file_reader& reader = fx.open_bytes(data, 16);
    ASSERT_EQ(set_position(fx.inst(), reader, 3), result::ok);
    read_bits(fx.inst(), reader, 8);
    // These offsets count from the start of the buffer. Growth copies the bytes to the same
    // offsets in a larger block, so none of the three may change.
    const int64_t read_offset = reader.read_offset, mark = reader.mark_offset, end = reader.data_end;
    const int64_t where = buffer_position(reader);

    ASSERT_EQ(grow_buffer(fx.inst(), reader, 64), result::ok);
    EXPECT_EQ(reader.buffer->size, 64u);
    EXPECT_EQ(reader.read_offset, read_offset);
    EXPECT_EQ(reader.mark_offset, mark);
    EXPECT_EQ(reader.data_end, end);
    EXPECT_EQ(buffer_position(reader), where);
    // Only the first data_end bytes carry file data; the rest of the 64 has not been filled yet.
    EXPECT_EQ(std::memcmp(reader.buffer->data.get(), data.data() + where, std::size_t(end)), 0);

    // Reading goes on seamlessly, and later refills use the new capacity.
    for (std::size_t i = 4; i < 150; ++i) ASSERT_EQ(read_bits(fx.inst(), reader, 8), at(i)) << i;
    // More than 16 valid bytes can only come from a refill that used the enlarged buffer.
    EXPECT_GT(reader.data_end, 16);

    EXPECT_EQ(grow_buffer(fx.inst(), reader, 32), result::ok) << "never shrinks";
    EXPECT_EQ(reader.buffer->size, 64u);
}

TEST(FileReaderBuffer, FailedGrowthKeepsTheOldBuffer) {
    library_fixture fx;
    file_reader& reader = fx.open_bytes(pattern(100), 16);
    // The argument is the number of the coming allocation that fails, so 1 hits the very next one,
    // and 0 switches the failure off. Switch it off before going on, or it could hit an allocation
    // the test does not mean.
    mxf::testing::fail_allocation(1);
    EXPECT_EQ(grow_buffer(fx.inst(), reader, 1 << 20), result::failure);
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(reader.buffer->size, 16u);
    // Fifty bytes need several refills of the 16-byte buffer, so this covers both the old content
    // and the old buffer's further use.
    for (std::size_t i = 0; i < 50; ++i) ASSERT_EQ(read_bits(fx.inst(), reader, 8), at(i));
}

// ---- End limit ----

TEST(FileReaderLimit, RefillsStopAtTheLimit) {
    library_fixture fx;
    file_reader& reader = fx.open_bytes(pattern(100), 64);
    reader.end_limit = 40;
    // Opening has already buffered 64 bytes, past the limit of 40. Without discarding them
    // set_position(0) would be served from memory, and the limit, which acts on refills, would not
    // show.
    discard_buffer(reader);
    ASSERT_EQ(set_position(fx.inst(), reader, 0), result::ok);
    EXPECT_EQ(reader.data_end, 40) << "the refill reads only up to the limit";
    EXPECT_FALSE(reader.end_of_data);
    // The window holds bytes 36 to 39 once byte 35 is read; taking byte 36
    // asks for byte 40, and that refill finds the limit.
    for (std::size_t i = 0; i < 36; ++i) ASSERT_EQ(read_bits(fx.inst(), reader, 8), at(i)) << i;
    EXPECT_FALSE(reader.end_of_data);
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(36));
    EXPECT_TRUE(reader.end_of_data);
    for (std::size_t i = 37; i < 40; ++i) EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(i)) << i;
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), 0u);
    EXPECT_EQ(logical_position(reader), 40);

    // An end_limit of 0 means no limit.
    reader.end_limit = 0;
    ASSERT_EQ(set_position(fx.inst(), reader, 36), result::ok);
    // The buffer was read anew from 36: a full 64 bytes reach exactly to the file's end at 100.
    // The limited fill had held only 40.
    EXPECT_EQ(reader.data_end, 64);
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(36));
}

TEST(FileReaderLimit, ReadingGoesOnOnceTheLimitIsLifted) {
    // Consuming 36 bytes leaves the window full with 36 to 39, 37 leaves three bytes in it, 38
    // leaves two and 40 none. No set_position follows, so the reader itself has to complete the
    // window after the limit is lifted.
    for (int consumed : {36, 37, 38, 40}) {
        SCOPED_TRACE(consumed);
        library_fixture fx;
        file_reader& reader = fx.open_bytes(pattern(100), 64);
        reader.end_limit = 40;
        discard_buffer(reader);
        ASSERT_EQ(set_position(fx.inst(), reader, 0), result::ok);
        for (int i = 0; i < consumed; ++i) read_bits(fx.inst(), reader, 8);
        reader.end_limit = 0;
        // The window the failed refill left short is loaded again before a read.
        const std::size_t from = std::size_t(consumed);
        EXPECT_EQ(read_bits(fx.inst(), reader, 32),
                  uint32_t(at(from)) << 24 | uint32_t(at(from + 1)) << 16 | at(from + 2) << 8 | at(from + 3));
        // Two more bytes show that the reload neither repeated nor dropped a byte behind the
        // window.
        EXPECT_EQ(read_bits(fx.inst(), reader, 16), uint32_t(at(from + 4)) << 8 | at(from + 5));
    }
}

// ---- External I/O ----

// The caller's file, in memory.
struct memory_io {
    bytes data;
    // Read offset into data. Inside this type the name hides the pattern function at().
    uint64_t at = 0;
    int opens = 0, wide_opens = 0, seeks = 0, reads = 0, closes = 0;
    std::string opened_name;
    std::wstring opened_wide_name;
    // Returned by both open functions; a value other than 0 refuses the open.
    int32_t open_result = 0;
    bool read_fails = false;
    void** closed_handle = nullptr;

    // The context is the io_context set in record(), the address of this object, so the object
    // must stay in place for as long as the reader can call back.
    static memory_io& of(void* context) { return *static_cast<memory_io*>(context); }
    static int32_t open(void* context, const char* name, void** handle) {
        auto& io = of(context);
        ++io.opens;
        io.opened_name = name ? name : "";
        *handle = &io;
        return io.open_result;
    }
    static int32_t open_w(void* context, const wchar_t* name, void** handle) {
        auto& io = of(context);
        ++io.wide_opens;
        io.opened_wide_name = name ? name : L"";
        *handle = &io;
        return io.open_result;
    }
    // Returns 0 on success. A position equal to the size is accepted, one past it is refused
    // without moving, so `at` never exceeds the size, which read relies on for its subtraction.
    static int32_t seek(void* context, void* handle, uint64_t position) {
        auto& io = of(context);
        EXPECT_EQ(handle, &io);
        ++io.seeks;
        if (position > io.data.size()) return 1;
        io.at = position;
        return 0;
    }
    // Returns the number of bytes delivered, which is less than asked near the end and 0 at the
    // end, or -1 on failure.
    static int32_t read(void* context, void* handle, void* buffer, uint32_t count) {
        auto& io = of(context);
        EXPECT_EQ(handle, &io);
        ++io.reads;
        if (io.read_fails) return -1;
        uint64_t n = std::min<uint64_t>(count, io.data.size() - io.at);
        std::memcpy(buffer, io.data.data() + io.at, std::size_t(n));
        io.at += n;
        return int32_t(n);
    }
    // Takes the address of the handle, not the handle. It is kept so that a test can see that one
    // was passed.
    static void close(void* context, void** handle) {
        auto& io = of(context);
        ++io.closes;
        io.closed_handle = handle;
    }

    // Fill data before calling this: file_size is a copy of the size at this moment. The record
    // also points back to this object.
    mxfdmux_external_io record() {
        mxfdmux_external_io r{};
        r.open = open;
        r.openW = open_w;
        r.seek = seek;
        r.read = read;
        r.close = close;
        r.file_size = data.size();
        r.io_context = this;
        return r;
    }
};

// The settings keep a pointer to the caller's record. In the tests the memory_io and the record
// are declared before the fixture, so they are destroyed after it and are still there when its
// destructor closes the file.
mxfdmux_settings with_io(mxfdmux_external_io& io) {
    mxfdmux_settings s{};
    s.external_io = &io;
    return s;
}

TEST(FileReaderExternalIo, ReadsSeeksAndClosesThroughTheCallersFunctions) {
    memory_io mem;
    mem.data = pattern(300);
    mxfdmux_external_io io = mem.record();
    io.file_size = 250;  // the caller's size is taken as it is
    {
        library_fixture fx(with_io(io));
        file_reader& reader = fx.open_path("virtual.mxf", 32);
        EXPECT_EQ(mem.opens, 1);
        EXPECT_EQ(mem.opened_name, "virtual.mxf");
        EXPECT_EQ(reader.file_size, 250);
        EXPECT_EQ(std::string(reader.file_name.get()), "virtual.mxf");

        for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(read_bits(fx.inst(), reader, 8), at(i)) << i;
        ASSERT_EQ(set_position(fx.inst(), reader, 200), result::ok);
        EXPECT_EQ(mem.at, 232u) << "positioned at 200, then a whole buffer read";
        EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(200));
        // The data has 300 bytes, so 260 exists; it is the stated 250 that makes it out of range.
        EXPECT_EQ(set_position(fx.inst(), reader, 260), result::need_data) << "beyond the stated size";
        EXPECT_TRUE(fx.messages.errors.empty());
    }
    // Leaving the block destroyed the fixture, and with it the open reader was closed, once.
    EXPECT_EQ(mem.closes, 1);
    EXPECT_NE(mem.closed_handle, nullptr);
}

TEST(FileReaderExternalIo, WideNamesUseOpenW) {
    memory_io mem;
    mem.data = pattern(64);
    mxfdmux_external_io io = mem.record();
    library_fixture fx(with_io(io));
    // wide_name has to match the attach_file overload used; it decides whether open or openW is
    // called.
    fx.inst().wide_name = 1;
    // The test drives a local reader through the full order itself: init_reader, attach_file,
    // open_file, set_position to load the first bytes, and close_file at the end.
    file_reader reader{};
    ASSERT_EQ(init_reader(fx.inst(), reader, 16), result::ok);
    ASSERT_EQ(attach_file(fx.inst(), reader, L"caf\u00e9.mxf", true), result::ok);
    ASSERT_EQ(open_file(fx.inst(), reader), result::ok);
    EXPECT_EQ(mem.wide_opens, 1);
    EXPECT_EQ(mem.opens, 0);
    EXPECT_EQ(mem.opened_wide_name, L"caf\u00e9.mxf");
    ASSERT_EQ(set_position(fx.inst(), reader, 20), result::ok);
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(20));
    close_file(fx.inst(), reader);
    EXPECT_EQ(mem.closes, 1);
    close_file(fx.inst(), reader);
    EXPECT_EQ(mem.closes, 1) << "closing a closed file does nothing";
}

TEST(FileReaderExternalIo, MissingOpenFunctionForTheNameWidth) {
    struct open_case {
        bool wide;
        const char* message;
    };
    const open_case cases[] = {
        {false, "demux_mxf - Invalid pfn_vx_external_open function pointer"},
        {true, "demux_mxf - Invalid pfn_vx_external_openW function pointer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wide);
        memory_io mem;
        mem.data = pattern(64);
        mxfdmux_external_io io = mem.record();
        if (c.wide)
            io.openW = nullptr;
        else
            io.open = nullptr;
        library_fixture fx(with_io(io));
        fx.inst().wide_name = c.wide;
        file_reader reader{};
        ASSERT_EQ(init_reader(fx.inst(), reader, 16), result::ok);
        result attached =
            c.wide ? attach_file(fx.inst(), reader, L"x.mxf", true) : attach_file(fx.inst(), reader, "x.mxf", true);
        // Attaching succeeds without the open function, since the size comes from the record. The
        // missing pointer is reported by open_file.
        ASSERT_EQ(attached, result::ok);
        EXPECT_EQ(open_file(fx.inst(), reader), result::failure);
        EXPECT_EQ(fx.messages.errors, std::vector<std::string>{c.message});
        EXPECT_FALSE(reader.file_open);
        // The function for the other name width is present but is not used as a substitute.
        EXPECT_EQ(mem.opens + mem.wide_opens, 0);
    }
}

TEST(FileReaderExternalIo, ARefusedOpenFailsWithoutAMessage) {
    memory_io mem;
    // The open function sets the handle even when it refuses, so the reader has to go by the
    // result, not by the handle.
    mem.open_result = 5;
    mxfdmux_external_io io = mem.record();
    library_fixture fx(with_io(io));
    file_reader reader{};
    ASSERT_EQ(init_reader(fx.inst(), reader, 16), result::ok);
    ASSERT_EQ(attach_file(fx.inst(), reader, "x.mxf", true), result::ok);
    EXPECT_EQ(open_file(fx.inst(), reader), result::failure);
    EXPECT_TRUE(fx.messages.errors.empty());
    EXPECT_FALSE(reader.file_open);
}

TEST(FileReaderExternalIo, AFailedReadIsEndOfData) {
    memory_io mem;
    mem.data = pattern(64);
    mem.read_fails = true;
    mxfdmux_external_io io = mem.record();
    library_fixture fx(with_io(io));
    file_reader& reader = fx.open_path("x.mxf", 16);
    // open_path already tries to fill the buffer, so the failed read shows before anything is
    // asked for. Later reads give 0.
    EXPECT_TRUE(reader.end_of_data);
    EXPECT_EQ(read_bits(fx.inst(), reader, 32), 0u);
}

TEST(FileReaderExternalIo, RefillsPositionFirstWhenThePatternNeedsIt) {
    struct pattern_case {
        const char* what;
        uint8_t needs_reposition;
        uint8_t operational_pattern;
        bool seeks_every_refill;
    };
    // Both conditions matter: OP1b seeks because op_needs_reposition is set, while OP-Atom has the
    // same flag and still reads on without seeking.
    const pattern_case cases[] = {
        {"OP1a", 0, op_1a, false},
        {"OP1b", 1, op_1b, true},
        {"OP-Atom", 1, op_atom, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memory_io mem;
        mem.data = pattern(200);
        mxfdmux_external_io io = mem.record();
        library_fixture fx(with_io(io));
        fx.inst().op_needs_reposition = c.needs_reposition;
        fx.inst().operational_pattern = c.operational_pattern;
        file_reader& reader = fx.open_path("x.mxf", 16);
        // Counted from here, so the calls made by the opening itself do not enter the comparison.
        int seeks = mem.seeks, reads = mem.reads;
        for (std::size_t i = 0; i < 150; ++i) ASSERT_EQ(read_bits(fx.inst(), reader, 8), at(i));
        int refills = mem.reads - reads;
        // Guards the next check, which would hold trivially for the seeking case if no refill had
        // taken place.
        EXPECT_GT(refills, 5);
        EXPECT_EQ(mem.seeks - seeks, c.seeks_every_refill ? refills : 0);
    }
}

TEST(FileReaderExternalIo, OwnIoUsesTheFileFunctions) {
    memory_io mem;
    mxfdmux_external_io io = mem.record();
    library_fixture fx(with_io(io));
    temp_file file;
    file.write(pattern(80));
    file_reader reader{};
    // Set before the file is attached: it makes this reader use the real file although the
    // instance has external I/O. The size of 80 therefore comes from the disk and not from the
    // record, whose size is 0.
    reader.own_io = 1;
    ASSERT_EQ(init_reader(fx.inst(), reader, 16), result::ok);
    ASSERT_EQ(attach_file(fx.inst(), reader, file.name().c_str(), true), result::ok);
    EXPECT_EQ(reader.file_size, 80);
    EXPECT_EQ(fx.inst().file_size, 0) << "a further file does not change the instance's size";
    ASSERT_EQ(open_file(fx.inst(), reader), result::ok);
    ASSERT_EQ(set_position(fx.inst(), reader, 40), result::ok);
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(40));
    close_file(fx.inst(), reader);
    EXPECT_EQ(mem.opens + mem.seeks + mem.reads + mem.closes, 0);
}

// ---- Attaching and opening files ----

TEST(FileReaderAttach, TheInstanceLearnsTheSizeOfANarrowName) {
    library_fixture fx;
    temp_file file;
    file.write(pattern(77));
    file_reader reader{};
    ASSERT_EQ(init_reader(fx.inst(), reader, 0), result::ok);
    // A capacity of 0 selects the default size. Nothing is loaded yet, and the negative buffer
    // position below keeps an empty buffer from passing for one filled at 0.
    EXPECT_EQ(reader.buffer->size, default_buffer_size);
    EXPECT_LT(buffer_position(reader), 0);
    ASSERT_EQ(attach_file(fx.inst(), reader, file.name().c_str(), true), result::ok);
    EXPECT_EQ(reader.file_size, 77);
    EXPECT_EQ(fx.inst().file_size, 77);
    EXPECT_EQ(std::string(reader.file_name.get()), file.name());
}

TEST(FileReaderAttach, MissingFiles) {
    temp_dir dir;
    const std::string missing = dir.file("gone.mxf").string();
    const std::wstring missing_w = platform::from_utf8(missing.c_str());
    struct missing_case {
        bool wide;
        bool report;
        std::vector<std::string> errors;
    };
    const missing_case cases[] = {
        {false, true, {"demux_mxf - File not found: " + missing}},
        {true, true, {"demux_mxf - File not found"}},
        {false, false, {}},
        {true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "wide " << c.wide << " report " << c.report);
        library_fixture fx;
        fx.inst().wide_name = c.wide;
        file_reader reader{};
        ASSERT_EQ(init_reader(fx.inst(), reader, 16), result::ok);
        // A stale size, to show that a failed attach resets it to 0.
        reader.file_size = 5;
        // The report argument decides only about the message; the result is need_data either way.
        // The wide form leaves the name out of its message.
        result r = c.wide ? attach_file(fx.inst(), reader, missing_w.c_str(), c.report)
                          : attach_file(fx.inst(), reader, missing.c_str(), c.report);
        EXPECT_EQ(r, result::need_data);
        EXPECT_EQ(reader.file_size, 0);
        EXPECT_EQ(fx.messages.errors, c.errors);
    }
}

TEST(FileReaderAttach, FailedNameCopyIsReported) {
    temp_file file;
    const std::string name = file.name();
    const std::wstring wide = platform::from_utf8(name.c_str());
    struct copy_case {
        bool wide;
        // Size of the name with its terminator. A name of 10 characters takes 11 bytes, or 11 *
        // sizeof(wchar_t) when wide.
        int bytes;
    };
    const copy_case cases[] = {
        {false, int(name.size() + 1)},
        {true, int((wide.size() + 1) * sizeof(wchar_t))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wide);
        library_fixture fx;
        fx.inst().wide_name = c.wide;
        file_reader reader{};
        ASSERT_EQ(init_reader(fx.inst(), reader, 16), result::ok);
        // Armed after init_reader, which allocates twice itself, so that the next allocation is
        // the copy of the name.
        mxf::testing::fail_allocation(1);
        result r = c.wide ? attach_file(fx.inst(), reader, wide.c_str(), true)
                          : attach_file(fx.inst(), reader, name.c_str(), true);
        mxf::testing::fail_allocation(0);
        EXPECT_EQ(r, result::failure);
        EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"demux_mxf - Unable to allocate " +
                                                               std::to_string(c.bytes) + " bytes for filename array"});
        // The format is captured apart from the finished text and is the same for both widths;
        // only the byte count differs.
        EXPECT_EQ(fx.messages.error_formats,
                  std::vector<std::string>{"demux_mxf - Unable to allocate %d bytes for filename array"});
    }
}

TEST(FileReaderAttach, WideNameWithNonAsciiCharacters) {
    temp_dir dir;
    // The escaped bytes are the UTF-8 form of U+65E5 U+672C, the same two characters as in the
    // wide literal below, so both spell one file name.
    const std::filesystem::path path = dir.path() / std::filesystem::u8path("\xe6\x97\xa5\xe6\x9c\xac.mxf");
    {
        // The content is written under a temporary name and copied to the wanted one; the block
        // ends the staging file's life before the reader starts.
        temp_file staging;
        staging.write(pattern(30));
        std::filesystem::copy_file(staging.path(), path);
    }
    library_fixture fx;
    fx.inst().wide_name = 1;
    const std::wstring wide = platform::from_utf8(dir.path().string().c_str()) + L"/\u65e5\u672c.mxf";
    file_reader reader{};
    ASSERT_EQ(init_reader(fx.inst(), reader, 16), result::ok);
    ASSERT_EQ(attach_file(fx.inst(), reader, wide.c_str(), true), result::ok);
    EXPECT_EQ(reader.file_size, 30);
    ASSERT_EQ(open_file(fx.inst(), reader), result::ok);
    ASSERT_EQ(set_position(fx.inst(), reader, 12), result::ok);
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), at(12));
    close_file(fx.inst(), reader);
}

TEST(FileReaderOpen, AFileThatVanishedIsReportedWithErrno) {
    library_fixture fx;
    // Held by pointer so that the file can be removed between attach_file, which finds it and
    // takes its size, and open_file, which then fails. Errno 2 is ENOENT.
    auto file = std::make_unique<temp_file>();
    const std::string name = file->name();
    file_reader reader{};
    ASSERT_EQ(init_reader(fx.inst(), reader, 16), result::ok);
    ASSERT_EQ(attach_file(fx.inst(), reader, name.c_str(), true), result::ok);
    file.reset();
    EXPECT_EQ(open_file(fx.inst(), reader), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"demux_mxf - Unable to open file " + name + " errno: 2"});
    EXPECT_FALSE(reader.file_open);
    close_file(fx.inst(), reader);  // harmless
}

TEST(FileReaderOpen, InitFailuresAreReported) {
    struct init_case {
        // Which allocation of init_reader fails: the first is the file_buffer record, the second
        // its 64 bytes of storage.
        unsigned long failing;
        std::string message;
    };
    const init_case cases[] = {
        {1, "demux_mxf - Unable to allocate " + std::to_string(sizeof(file_buffer)) + " bytes for stream buffer"},
        {2, "demux_mxf - Unable to allocate 64 bytes for file buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        library_fixture fx;
        file_reader reader{};
        mxf::testing::fail_allocation(c.failing);
        EXPECT_EQ(init_reader(fx.inst(), reader, 64), result::failure);
        mxf::testing::fail_allocation(0);
        EXPECT_EQ(fx.messages.errors, std::vector<std::string>{c.message});
        // Holds for both rows: when the storage fails, the record allocated just before it is
        // given up too, so a half-made buffer is not left behind.
        EXPECT_FALSE(reader.buffer);
    }
}

}  // namespace
}  // namespace mxf::test
