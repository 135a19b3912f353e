// The read-ahead block beneath a reader's buffer: positions inside it cost
// no read, positions before it or far beyond it go to the file, a read at
// or past its end always goes to the file (a growing file's new bytes are
// never hidden), and a reader reading ahead gives exactly what a reader
// without the block gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/file_reader.h"
#include "byte_pattern.h"
#include "library_fixture.h"

namespace mxf::test {
namespace {


// A reader over a file of its own, opened as the open's temporary parser's
// is: with a small buffer and, when asked, the read-ahead block.
struct open_reader {
    open_reader(library_fixture& f, const std::string& path, uint32_t capacity, bool read_ahead) : fx(f) {
        EXPECT_EQ(init_reader(fx.inst(), reader, capacity), result::ok);
        reader.read_ahead = read_ahead ? 1 : 0;
        EXPECT_EQ(attach_file(fx.inst(), reader, path.c_str(), true), result::ok);
        EXPECT_EQ(open_file(fx.inst(), reader), result::ok);
        EXPECT_EQ(set_position(fx.inst(), reader, 0), result::ok);
    }
    ~open_reader() { close_file(fx.inst(), reader); }
    open_reader(const open_reader&) = delete;
    open_reader& operator=(const open_reader&) = delete;

    uint8_t byte_at(int64_t position) {
        EXPECT_EQ(set_position(fx.inst(), reader, position), result::ok) << position;
        return uint8_t(read_bits(fx.inst(), reader, 8));
    }

    library_fixture& fx;
    file_reader reader{};
};

constexpr uint32_t small_buffer = 64;
constexpr std::size_t file_bytes = 4 * read_ahead_size;

// Steps forward a little beyond the block's end, as a pass over small
// elements does, until the block is read whole; returns its start.
int64_t grow_block(open_reader& r) {
    for (int i = 0; i < 20 && r.reader.ahead->length < int64_t(read_ahead_size); ++i) {
        r.byte_at(r.reader.ahead->start + r.reader.ahead->length + 16);
    }
    EXPECT_EQ(r.reader.ahead->length, int64_t(read_ahead_size));
    return r.reader.ahead->start;
}

TEST(ReadAhead, OnlyTheLibrarysOwnFileAccessReadsAhead) {
    library_fixture fx;
    temp_file file;
    file.write(pattern(1000));
    {
        open_reader r(fx, file.name(), small_buffer, false);
        EXPECT_FALSE(r.reader.ahead);
    }
    open_reader r(fx, file.name(), small_buffer, true);
    ASSERT_TRUE(r.reader.ahead);
    close_file(fx.inst(), r.reader);
    EXPECT_FALSE(r.reader.ahead) << "closing the file drops the block";
    ASSERT_EQ(open_file(fx.inst(), r.reader), result::ok);
    ASSERT_TRUE(r.reader.ahead);
    EXPECT_EQ(r.byte_at(900), at(900));
}

// Which positions are served from what the block holds and which from the
// file: the file is rewritten once the block has been filled, so an old byte
// comes from the block and a changed one from the file.
TEST(ReadAhead, PositionsInsideTheBlockAreServedFromItOthersFromTheFile) {
    struct position_case {
        const char* what;
        int64_t from_start;  // the position, from the block's start
        bool from_block;
    };
    constexpr int64_t size = read_ahead_size;
    const position_case cases[] = {
        {"just inside the block", 10, true},
        {"well inside the block", size / 2, true},
        {"the block's last byte but four", size - 5, true},
        {"at the block's end", size, false},
        {"just beyond the block", size + 100, false},
        {"far beyond the block", 2 * size + 100, false},
        {"before the block", -1000, false},
    };
    for (const position_case& c : cases) {
        SCOPED_TRACE(c.what);
        library_fixture fx;
        temp_file file;
        file.write(pattern(file_bytes));
        open_reader r(fx, file.name(), small_buffer, true);
        const int64_t block_start = grow_block(r);
        const int64_t block_end = block_start + size;
        ASSERT_GE(block_start, 1000);

        file.write(changed(file_bytes));
        const int64_t position = block_start + c.from_start;
        const std::size_t p = std::size_t(position);
        EXPECT_EQ(r.byte_at(position), c.from_block ? at(p) : changed_at(p));
        // The bytes that follow are right too, across the buffer's refills.
        std::vector<uint8_t> next(3 * small_buffer);
        ASSERT_EQ(read_bytes_aligned(fx.inst(), r.reader, next.data(), uint32_t(next.size())), next.size());
        for (std::size_t i = 0; i < next.size(); ++i) {
            const std::size_t q = p + 1 + i;
            const bool old = c.from_block && int64_t(q) < block_end;
            ASSERT_EQ(next[i], old ? at(q) : changed_at(q)) << "byte " << q;
        }
    }
}

// Discarding the buffer is how the layers above ask for the file's bytes
// again (a key to be read again, an end limit set by a seek): what was read
// ahead goes too.
TEST(ReadAhead, DiscardingTheBufferDropsTheBlock) {
    library_fixture fx;
    temp_file file;
    file.write(pattern(file_bytes));
    open_reader r(fx, file.name(), small_buffer, true);
    const int64_t block_start = grow_block(r);
    file.write(changed(file_bytes));
    discard_buffer(r.reader);
    const int64_t inside = block_start + 1000;
    EXPECT_EQ(r.byte_at(inside), changed_at(std::size_t(inside)));
}

// How much a read from the file takes: after a positioning far from the
// block only what the buffer asks for, twice as much after each short step
// beyond the block's end, and as much again while the reader reads on from
// the block's end.
TEST(ReadAhead, ReadsGrowWithShortStepsForward) {
    library_fixture fx;
    temp_file file;
    file.write(pattern(file_bytes));
    open_reader r(fx, file.name(), small_buffer, true);
    auto block_end = [&r] { return r.reader.ahead->start + r.reader.ahead->length; };
    const int64_t far = 2 * read_ahead_size + 1000;
    EXPECT_EQ(r.byte_at(far), at(std::size_t(far)));
    EXPECT_EQ(r.reader.ahead->start, far);
    EXPECT_EQ(r.reader.ahead->length, int64_t(small_buffer));

    EXPECT_EQ(r.byte_at(block_end() + 100), at(std::size_t(far + small_buffer + 100)));
    EXPECT_EQ(r.reader.ahead->length, int64_t(2 * small_buffer));
    EXPECT_EQ(r.byte_at(block_end() + 100), at(std::size_t(far + 3 * small_buffer + 200)));
    EXPECT_EQ(r.reader.ahead->length, int64_t(4 * small_buffer));

    // Reading on from the block's end keeps the size.
    const int64_t end = block_end();
    std::vector<uint8_t> run(std::size_t(end - logical_position(r.reader)) + 10);
    ASSERT_EQ(read_bytes_aligned(fx.inst(), r.reader, run.data(), uint32_t(run.size())), run.size());
    EXPECT_EQ(r.reader.ahead->start, end);
    EXPECT_EQ(r.reader.ahead->length, int64_t(4 * small_buffer));

    // Far again: back to what the buffer asks for.
    EXPECT_EQ(r.byte_at(1000), at(1000));
    EXPECT_EQ(r.reader.ahead->length, int64_t(small_buffer));
    grow_block(r);
}

// A growing file: the block holds what the file held when it was read; the
// bytes the file gains afterwards are read from the file once its size is
// updated, and until then the reader ends where the known size ends.
TEST(ReadAhead, AGrowingFilesNewBytesAreNeverHidden) {
    library_fixture fx;
    temp_file file;
    const std::size_t first = read_ahead_size / 2;
    file.write(pattern(first));
    open_reader r(fx, file.name(), small_buffer, true);

    std::vector<uint8_t> all(first);
    EXPECT_EQ(read_bytes_aligned(fx.inst(), r.reader, all.data(), uint32_t(all.size())), all.size());
    EXPECT_EQ(all, pattern(first));
    EXPECT_LE(r.reader.ahead->start + r.reader.ahead->length, int64_t(first)) << "nothing beyond the known size";

    const bytes whole = pattern(first + 5000);
    file.append(bytes(whole.begin() + std::ptrdiff_t(first), whole.end()));
    // The size is not updated yet: the data still ends where it ended.
    uint8_t more = 0;
    EXPECT_EQ(read_bytes(fx.inst(), r.reader, &more, 1), 0u);
    EXPECT_TRUE(r.reader.end_of_data);

    r.reader.file_size = int64_t(whole.size());
    for (int64_t p : {int64_t(first) - 10, int64_t(first), int64_t(first) + 4000}) {
        SCOPED_TRACE(p);
        std::vector<uint8_t> got(100);
        ASSERT_EQ(set_position(fx.inst(), r.reader, p), result::ok);
        ASSERT_EQ(read_bytes_aligned(fx.inst(), r.reader, got.data(), uint32_t(got.size())), got.size());
        EXPECT_EQ(got, bytes(whole.begin() + p, whole.begin() + p + 100));
    }
}

// A read that finds no data (the file is shorter than the reader believes)
// ends the data as a read without the block does, also when the block held
// the first part of what was asked for; the reader reads again once the
// bytes are there.
TEST(ReadAhead, AReadThatFindsNoDataIsEndOfDataAndTheReaderRecovers) {
    library_fixture fx;
    temp_file file;
    const bytes data = pattern(file_bytes);
    file.write(data);
    open_reader r(fx, file.name(), small_buffer, true);
    EXPECT_EQ(r.byte_at(100), at(100));
    const int64_t block_end = r.reader.ahead->start + r.reader.ahead->length;
    ASSERT_GT(block_end, 100 + small_buffer);

    file.write(pattern(std::size_t(block_end)));  // cut at the block's end under the reader
    ASSERT_EQ(set_position(fx.inst(), r.reader, block_end - 20), result::ok);
    std::vector<uint8_t> got(small_buffer);
    EXPECT_EQ(read_bytes_aligned(fx.inst(), r.reader, got.data(), uint32_t(got.size())), 20u);
    EXPECT_TRUE(r.reader.end_of_data);
    EXPECT_EQ(bytes(got.begin(), got.begin() + 20), bytes(data.begin() + (block_end - 20), data.begin() + block_end));
    EXPECT_EQ(set_position(fx.inst(), r.reader, 2 * int64_t(read_ahead_size)), result::need_data);
    EXPECT_TRUE(r.reader.end_of_data);

    file.write(data);
    EXPECT_EQ(r.byte_at(block_end), at(std::size_t(block_end)));
    EXPECT_EQ(r.byte_at(2 * int64_t(read_ahead_size)), at(2 * read_ahead_size));
}

// The same operations on two readers of one file, one reading ahead: every
// result, byte, position and flag is the same.
TEST(ReadAhead, ReadsAsAReaderWithoutTheBlockReads) {
    const bytes data = pattern(file_bytes);
    for (uint32_t capacity : {4u, 64u, 10240u}) {
        for (unsigned round = 1; round <= 4; ++round) {
            SCOPED_TRACE("capacity " + std::to_string(capacity) + " round " + std::to_string(round));
            library_fixture fx;
            temp_file file;
            file.write(data);
            open_reader plain(fx, file.name(), capacity, false);
            open_reader ahead(fx, file.name(), capacity, true);
            std::mt19937 random(round);
            auto below = [&](int64_t n) { return int64_t(random() % uint64_t(n)); };
            for (int step = 0; step < 3000; ++step) {
                const int64_t size = int64_t(data.size());
                const int op = int(below(8));
                int64_t a = 0, b = 0;
                switch (op) {
                case 0: {  // forward steps of the size of elements, small and large
                    const int64_t n = below(4) == 0 ? below(200000) : below(30000);
                    a = int64_t(skip_bytes(fx.inst(), plain.reader, n));
                    b = int64_t(skip_bytes(fx.inst(), ahead.reader, n));
                    break;
                }
                case 1: {
                    const int64_t p = below(size + 10);
                    a = int64_t(set_position(fx.inst(), plain.reader, p));
                    b = int64_t(set_position(fx.inst(), ahead.reader, p));
                    break;
                }
                case 2: {
                    const int64_t p = logical_position(plain.reader) + below(70000) - 1000;
                    a = int64_t(skip_to(fx.inst(), plain.reader, p));
                    b = int64_t(skip_to(fx.inst(), ahead.reader, p));
                    break;
                }
                case 3: {
                    const int n = int(below(33));
                    a = read_bits(fx.inst(), plain.reader, n);
                    b = read_bits(fx.inst(), ahead.reader, n);
                    break;
                }
                case 4: {
                    std::vector<uint8_t> x(std::size_t(below(3000))), y(x.size());
                    a = read_bytes_aligned(fx.inst(), plain.reader, x.data(), uint32_t(x.size()));
                    b = read_bytes_aligned(fx.inst(), ahead.reader, y.data(), uint32_t(y.size()));
                    ASSERT_EQ(x, y) << "step " << step;
                    break;
                }
                case 5:
                    a = read_byte(fx.inst(), plain.reader);
                    b = read_byte(fx.inst(), ahead.reader);
                    break;
                case 6: {
                    // A key read again from the file: discard, then position.
                    const int64_t p = logical_position(plain.reader);
                    discard_buffer(plain.reader);
                    discard_buffer(ahead.reader);
                    a = int64_t(set_position(fx.inst(), plain.reader, p));
                    b = int64_t(set_position(fx.inst(), ahead.reader, p));
                    break;
                }
                default: {
                    const uint8_t* x = nullptr;
                    const uint8_t* y = nullptr;
                    uint32_t nx = 0, ny = 0;
                    const uint32_t max = uint32_t(below(20000));
                    a = int64_t(buffered_run(fx.inst(), plain.reader, max, x, nx));
                    b = int64_t(buffered_run(fx.inst(), ahead.reader, max, y, ny));
                    ASSERT_EQ(nx, ny) << "step " << step;
                    ASSERT_EQ(bytes(x, x + nx), bytes(y, y + ny)) << "step " << step;
                    a += int64_t(consume_run(fx.inst(), plain.reader, nx)) << 4;
                    b += int64_t(consume_run(fx.inst(), ahead.reader, ny)) << 4;
                    break;
                }
                }
                ASSERT_EQ(a, b) << "operation " << op << " at step " << step;
                ASSERT_EQ(logical_position(plain.reader), logical_position(ahead.reader)) << "step " << step;
                ASSERT_EQ(plain.reader.window, ahead.reader.window) << "step " << step;
                ASSERT_EQ(plain.reader.window_bits, ahead.reader.window_bits) << "step " << step;
                ASSERT_EQ(plain.reader.end_of_data, ahead.reader.end_of_data) << "step " << step;
                ASSERT_EQ(plain.reader.read_error, ahead.reader.read_error) << "step " << step;
                ASSERT_EQ(plain.reader.buffer->file_position, ahead.reader.buffer->file_position) << "step " << step;
                ASSERT_EQ(plain.reader.data_end, ahead.reader.data_end) << "step " << step;
            }
        }
    }
}

}  // namespace
}  // namespace mxf::test
