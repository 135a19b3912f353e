// Growing files: a recording read while another thread writes it, through
// the library's own file access and through the caller's external I/O with
// announced sizes; the parse time-out; the size updates and their scanning
// of what a file gained.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "demux/growing.h"
#include "index/stream_index.h"
#include "klv/partitions.h"
#include "demux_host.h"
#include "engine_fixture.h"
#include "live_recording.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

using strings = std::vector<std::string>;

// What a reader saw of one stream: each unit's bytes, key offset and
// timestamp, in order.
struct seen_unit {
    bytes data;
    uint64_t key_offset;
    int64_t timestamp;
    bool operator==(const seen_unit& o) const {
        return data == o.data && key_offset == o.key_offset && timestamp == o.timestamp;
    }
};

std::vector<seen_unit> seen(const recording_bufstream& sink) {
    std::vector<seen_unit> out;
    bool open = false;
    for (const received_piece& p : sink.pieces) {
        if (!open) out.push_back({{}, p.info.key_offset, p.info.timestamp});
        out.back().data.insert(out.back().data.end(), p.data.begin(), p.data.end());
        open = !(p.info.flags & unit_flag_complete);
    }
    return out;
}

// The units a read of the finished file gives.
std::vector<seen_unit> finished_read(const bytes& whole) {
    opened_file f(whole);
    EXPECT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(20);
    const uint32_t p = f.parser_for({{0, &sink}});
    const std::vector<int32_t> results = f.push_to_end(p, 100000);
    EXPECT_EQ(results.back(), 0);
    return seen(sink);
}

// Appends the pieces of a recording to a file from another thread, paced
// by short sleeps; the reader's waits are what the test is about, not the
// timing.
class live_writer {
public:
    live_writer(const temp_file& file, std::vector<bytes> pieces) : file_(file), pieces_(std::move(pieces)) {}

    void start() {
        thread_ = std::thread([this] {
            for (const bytes& piece : pieces_) {
                // Written in two halves: the reader may meet a triplet cut
                // short. The header metadata goes whole: an open that meets
                // it cut short may take what it holds for all of it.
                const std::size_t half = &piece == &pieces_.front() ? piece.size() : piece.size() / 2;
                file_.append(bytes(piece.begin(), piece.begin() + long(half)));
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                file_.append(bytes(piece.begin() + long(half), piece.end()));
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ~live_writer() { join(); }

private:
    const temp_file& file_;
    std::vector<bytes> pieces_;
    std::thread thread_;
};

mxfdmux_settings growing_settings(uint32_t parse_timeout) {
    mxfdmux_settings s{};
    s.growing_files = 1;
    s.growing_files_open_timeout = 10000;
    s.growing_files_parse_timeout = parse_timeout;
    return s;
}

// A recording opened with its header and first body written (parse
// time-out 0), stream 0 attached to a parser of its own.
struct started_recording {
    temp_file file;
    library_fixture fx{growing_settings(0)};
    recording_bufstream sink;
    uint32_t parser = 0;

    started_recording(const live_recording& rec, uint32_t chunk_limit) : sink(chunk_limit) {
        file.write(rec.pieces[0]);
        file.append(rec.pieces[1]);
    }
    ::testing::AssertionResult open() {
        if (mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()) != 0)
            return ::testing::AssertionFailure() << "open: " << fx.messages.all();
        mxfdmux_parser_settings ps{};
        parser = mxfDemuxNewParser(&fx.inst(), &ps);
        mxfdmux_stream_settings ss{0, &sink.bs};
        if (mxfDemuxAddStream(&fx.inst(), parser, &ss) != 0)
            return ::testing::AssertionFailure() << "attach: " << fx.messages.all();
        return ::testing::AssertionSuccess();
    }
};

void expect_recording_followed(const recording_shape& shape) {
    const live_recording rec = record_live(shape);
    const std::vector<seen_unit> want = finished_read(rec.whole);
    ASSERT_EQ(want.size(), std::size_t(shape.bodies * shape.units_per_body));

    temp_file file;
    library_fixture fx(growing_settings(10000));
    live_writer writer(file, rec.pieces);
    writer.start();
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
    mxfdmux_parser_settings ps{};
    const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
    recording_bufstream sink(20);
    mxfdmux_stream_settings ss{0, &sink.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &ss), 0) << fx.messages.all();
    int32_t r = 1;
    for (int i = 0; i < 100000 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
    writer.join();
    EXPECT_EQ(r, 0) << fx.messages.all();
    EXPECT_TRUE(seen(sink) == want) << "units seen: " << seen(sink).size() << " of " << want.size();
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

TEST(LiveRecording, EveryUnitArrivesOnceInOrderAsTheFinishedFileGivesIt) { expect_recording_followed({}); }

TEST(LiveRecording, AFileIndexedByScanningIsFollowedAsItGrows) {
    recording_shape shape;
    shape.index_segments = false;
    expect_recording_followed(shape);
}

// Over a long recording the memory a follow holds is the index: each
// entry once, in a vector that grows an eighth at a time, and no copy of
// the entries of the index table segments it read on the way.
TEST(LiveRecording, AFollowedIndexHoldsEachEntryOnceWithLittleRoom) {
    for (const bool segments : {true, false}) {
        SCOPED_TRACE(segments ? "index table segments" : "indexed by scanning");
        recording_shape shape;
        shape.bodies = 60;
        shape.units_per_body = 25;
        shape.index_segments = segments;
        const live_recording rec = record_live(shape);
        started_recording live(rec, 2000);
        ASSERT_TRUE(live.open());
        temp_file& file = live.file;
        library_fixture& fx = live.fx;
        const uint32_t parser = live.parser;
        const stream_record& stream = *fx.inst().streams[0];
        // A dozen bodies at a time: more units arrive between two pushes
        // than the room an index keeps.
        constexpr std::size_t step = 12;
        for (std::size_t piece = 2; piece <= rec.pieces.size(); piece += step) {
            int32_t r = 1;
            for (int i = 0; i < 10000 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
            ASSERT_EQ(r, 0) << fx.messages.all();
            const std::vector<index_entry>& entries = stream.index.entries;
            EXPECT_LE(entries.capacity(), entries.size() + entries.size() / 8 + 256) << "after piece " << piece;
            for (const auto& body : fx.inst().files[0]->bodies->items) {
                if (!body->index) continue;
                for (const auto& segment : body->index->segments) {
                    EXPECT_TRUE(segment->index_entries.empty()) << "after piece " << piece;
                }
            }
            if (piece >= rec.pieces.size()) break;
            for (std::size_t k = piece; k < std::min(piece + step, rec.pieces.size()); ++k) file.append(rec.pieces[k]);
            ASSERT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), parser, 0), 0) << fx.messages.all();
        }
        const std::vector<seen_unit> got = seen(live.sink), want = finished_read(rec.whole);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_TRUE(got[k] == want[k]) << "unit " << k << " at " << got[k].key_offset << " ("
                                            << want[k].key_offset << "), time " << got[k].timestamp << " ("
                                            << want[k].timestamp << ")";
        }
        EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
    }
}

// A recording whose second body partition belongs to another body
// (BodySID 7): its elements are not the stream's, whether they carry the
// stream's track number or another one of the same item type (which a file
// with one sound stream would otherwise give to that stream).
TEST(LiveRecording, ElementsOfAnotherBodyAreNotTheStreams) {
    struct body_case {
        const char* name;
        uint32_t track_number;
    };
    const body_case cases[] = {{"the stream's track number", fb::wave_track_number},
                               {"another sound element", fb::wave_track_number + 1}};
    for (const body_case& c : cases) {
        for (const bool segments : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (segments ? ", index table segments" : ", indexed by scanning"));
            recording_shape shape;
            shape.index_segments = segments;
            live_recording rec = record_live(shape);
            // pieces: the header, the four bodies, the footer.
            bytes& other = rec.pieces[2];
            const std::size_t value = other[16] < 0x80 ? 17 : 17 + std::size_t(other[16] - 0x80);
            for (std::size_t i = 0; i < 4; ++i) other[value + 60 + i] = i == 3 ? 7 : 0;
            const ul key = fb::element_key(fb::wave_track_number);
            const ul moved = fb::element_key(c.track_number);
            for (std::size_t at = 0; at + 16 <= other.size(); ++at) {
                if (std::equal(key.begin(), key.end(), other.begin() + long(at)))
                    std::copy(moved.begin(), moved.end(), other.begin() + long(at));
            }

            started_recording live(rec, 200);
            ASSERT_TRUE(live.open());
            for (std::size_t piece = 1; piece < rec.pieces.size(); ++piece) {
                if (piece > 1) live.file.append(rec.pieces[piece]);
                ASSERT_EQ(mxfDemuxUpdateFilesize(&live.fx.inst(), live.parser, 0), 0) << live.fx.messages.all();
                int32_t r = 1;
                for (int i = 0; i < 1000 && r > 0; ++i) r = mxfDemuxPush(&live.fx.inst(), live.parser);
                ASSERT_EQ(r, 0) << live.fx.messages.all();
            }
            std::vector<uint8_t> numbers;
            for (const seen_unit& u : seen(live.sink)) numbers.push_back(u.data.empty() ? 0xFF : u.data[0]);
            std::vector<uint8_t> want;
            for (uint32_t k = 0; k < shape.bodies * shape.units_per_body; ++k) {
                if (k / shape.units_per_body != 1) want.push_back(numbered_value(shape.unit_size, uint8_t(k))[0]);
            }
            EXPECT_EQ(numbers, want);
        }
    }
}

// Pull requests follow a recording as pushes do: every unit, with the
// timestamp and the duration the finished file gives it, although a
// pull-mode parser of a scanned file adds its stream's entries only as it
// reads them, and a request must look at the file's size of now.
namespace dh = demux_host;

TEST(LiveRecording, PullRequestsGetEveryUnitWithTheFinishedFilesTiming) {
    for (bool segments : {true, false}) {
        SCOPED_TRACE(segments ? "index segments" : "indexed by scanning");
        recording_shape shape;
        shape.index_segments = segments;
        const live_recording rec = record_live(shape);
        temp_file finished;
        finished.write(rec.whole);
        dh::host whole;
        ASSERT_EQ(whole.open(finished.name()), 0) << whole.sent().all();
        ASSERT_TRUE(whole.attach({0}, dh::options{}));
        whole.run(100000);
        const std::vector<dh::unit> want = whole.logs().at(0).units;
        ASSERT_EQ(want.size(), std::size_t(shape.bodies * shape.units_per_body));

        temp_file file;
        dh::host h(growing_settings(10000));
        live_writer writer(file, rec.pieces);
        writer.start();
        ASSERT_EQ(h.open(file.name()), 0) << h.sent().all();
        dh::options pull;
        pull.mode = dh::delivery::pull;
        ASSERT_TRUE(h.attach({0}, pull));
        const dh::run_result r = h.run(100000);
        writer.join();
        EXPECT_TRUE(r.ended && !r.failed) << h.sent().all();
        const std::vector<dh::unit>& got = h.logs().at(0).units;
        ASSERT_EQ(got.size(), want.size()) << h.sent().all();
        for (std::size_t k = 0; k < want.size(); ++k) {
            SCOPED_TRACE("unit " + std::to_string(k));
            EXPECT_EQ(got[k].md5, want[k].md5);
            EXPECT_EQ(got[k].key_offset, want[k].key_offset);
            EXPECT_EQ(got[k].timestamp, want[k].timestamp);
            EXPECT_EQ(got[k].duration, want[k].duration);
            EXPECT_GT(got[k].duration, 0);
        }
    }
}

// ---- Pauses longer than the parse time-out ----

TEST(LiveRecording, APauseBeyondTheTimeoutEndsThePushAndMoreGrowthGoesOn) {
    for (bool segments : {true, false}) {
        SCOPED_TRACE(segments ? "index segments" : "indexed by scanning");
        recording_shape shape;
        shape.index_segments = segments;
        const live_recording rec = record_live(shape);
        const std::vector<seen_unit> want = finished_read(rec.whole);

        temp_file file;
        file.write(rec.pieces[0]);
        file.append(rec.pieces[1]);
        library_fixture fx(growing_settings(200));
        ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
        mxfdmux_parser_settings ps{};
        const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
        recording_bufstream sink(20);
        mxfdmux_stream_settings ss{0, &sink.bs};
        ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &ss), 0) << fx.messages.all();
        for (std::size_t piece = 2; piece <= rec.pieces.size(); ++piece) {
            int32_t r = 1;
            for (int i = 0; i < 10000 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
            EXPECT_EQ(r, 0);
            if (piece == rec.pieces.size()) break;
            // The writer paused: the push waited out the time-out.
            EXPECT_EQ(fx.messages.infos.back(), "demux_mxf - parse stopped due to growing_files_parse_timeout=200");
            EXPECT_EQ(seen(sink).size(), (piece - 1) * shape.units_per_body);
            file.append(rec.pieces[piece]);
        }
        EXPECT_TRUE(seen(sink) == want) << "units seen: " << seen(sink).size() << " of " << want.size();
        EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
    }
}

// ---- External I/O: the caller's buffer grows and the caller announces it ----

// A caller's buffer that another thread appends to, served through
// mxfdmux_external_io. Reads past the size announced so far are noted.
struct growing_buffer {
    std::mutex lock;
    bytes data;
    bool finished = false;
    uint64_t furthest_read = 0;
    struct handle {
        growing_buffer* source;
        uint64_t position;
    };
    handle h{this, 0};

    static int32_t open(void* context, const char*, void** out) {
        auto* self = static_cast<growing_buffer*>(context);
        self->h.position = 0;
        *out = &self->h;
        return 0;
    }
    static int32_t seek(void*, void* handle_ptr, uint64_t position) {
        static_cast<handle*>(handle_ptr)->position = position;
        return 0;
    }
    static int32_t read(void*, void* handle_ptr, void* destination, uint32_t count) {
        auto* hd = static_cast<handle*>(handle_ptr);
        std::lock_guard<std::mutex> guard(hd->source->lock);
        const bytes& d = hd->source->data;
        if (hd->position >= d.size()) return 0;
        const uint64_t n = std::min<uint64_t>(count, d.size() - hd->position);
        std::memcpy(destination, d.data() + hd->position, std::size_t(n));
        hd->position += n;
        hd->source->furthest_read = std::max(hd->source->furthest_read, hd->position);
        return int32_t(n);
    }
    static void close(void*, void** handle_ptr) { *handle_ptr = nullptr; }

    mxfdmux_external_io io() {
        mxfdmux_external_io e{};
        e.open = open;
        e.seek = seek;
        e.read = read;
        e.close = close;
        e.io_context = this;
        return e;
    }
    uint64_t size() {
        std::lock_guard<std::mutex> guard(lock);
        return data.size();
    }
    void append(const bytes& b) {
        std::lock_guard<std::mutex> guard(lock);
        data.insert(data.end(), b.begin(), b.end());
    }
};

TEST(LiveRecording, ThroughExternalIoWithAnnouncedSizes) {
    for (bool segments : {true, false}) {
        SCOPED_TRACE(segments ? "index segments" : "indexed by scanning");
        recording_shape shape;
        shape.index_segments = segments;
        const live_recording rec = record_live(shape);
        const std::vector<seen_unit> want = finished_read(rec.whole);

        growing_buffer source;
        mxfdmux_external_io io = source.io();
        mxfdmux_settings settings = growing_settings(10000);
        settings.external_io = &io;
        library_fixture fx(settings);
        std::thread writer([&] {
            for (const bytes& piece : rec.pieces) {
                const std::size_t half = &piece == &rec.pieces.front() ? piece.size() : piece.size() / 2;
                source.append(bytes(piece.begin(), piece.begin() + long(half)));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                source.append(bytes(piece.begin() + long(half), piece.end()));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::lock_guard<std::mutex> guard(source.lock);
            source.finished = true;
        });
        auto finished = [&] {
            std::lock_guard<std::mutex> guard(source.lock);
            return source.finished;
        };

        // Before the open the size goes to the external I/O record; the open
        // is not waited for, so the caller tries again as the buffer grows.
        int32_t opened = 2;
        for (int i = 0; i < 10000 && opened == 2; ++i) {
            const uint64_t size = source.size();
            if (size == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            ASSERT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), 0, size), 0) << fx.messages.all();
            opened = mxfDemuxOpen(&fx.inst(), nullptr, "recording.mxf");
            if (opened == 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(opened, 0) << fx.messages.all();
        mxfdmux_parser_settings ps{};
        const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
        recording_bufstream sink(20);
        mxfdmux_stream_settings ss{0, &sink.bs};
        ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &ss), 0) << fx.messages.all();
        uint64_t announced = uint64_t(fx.inst().file_size);
        for (int i = 0; i < 100000; ++i) {
            int32_t r = mxfDemuxPush(&fx.inst(), parser);
            ASSERT_GE(r, 0) << fx.messages.all();
            if (r > 0) continue;
            // No waiting with external I/O: the push returns 0 at once.
            const bool done = finished();
            const uint64_t size = source.size();
            if (size > announced) {
                ASSERT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), parser, size), 0) << fx.messages.all();
                announced = size;
            } else if (done) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        writer.join();
        EXPECT_TRUE(seen(sink) == want) << "units seen: " << seen(sink).size() << " of " << want.size();
        EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
        EXPECT_TRUE(fx.messages.infos.empty() || fx.messages.infos.back().find("timeout") == std::string::npos);
        EXPECT_EQ(uint64_t(fx.inst().file_info.file_size), uint64_t(rec.whole.size()));
    }
}

// ---- mxfDemuxUpdateFilesize ----

TEST(UpdateFilesize, ArgumentsAndStateAreCheckedInOrder) {
    EXPECT_EQ(mxfDemuxUpdateFilesize(nullptr, 1, 10), 1);
    {
        library_fixture fx;
        EXPECT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), 1, 10), 1);
        EXPECT_EQ(fx.messages.errors, strings{"mxfDemuxUpdateFilesize - A file is not open"});
    }
    {
        library_fixture fx(growing_settings(0));
        EXPECT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), 0, 10), 1);
        EXPECT_EQ(fx.messages.errors, strings{"mxfDemuxUpdateFilesize - Invalid parser number"});
    }
    growing_buffer source;
    mxfdmux_external_io io = source.io();
    for (uint8_t growing : {0, 1}) {
        mxfdmux_settings settings = growing_settings(0);
        settings.growing_files = growing;
        settings.external_io = &io;
        library_fixture fx(settings);
        EXPECT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), 0, 0), 1);
        EXPECT_EQ(fx.messages.errors.back(), growing ? "mxfDemuxUpdateFilesize - Invalid 0 file size"
                                                     : "mxfDemuxUpdateFilesize - A file is not open");
    }
}

TEST(UpdateFilesize, BeforeAnOpenTheSizeIsTheNextOpensFileSize) {
    const live_recording rec = record_live({});
    growing_buffer source;
    source.data = rec.whole;
    mxfdmux_external_io io = source.io();
    mxfdmux_settings settings = growing_settings(0);
    settings.external_io = &io;
    library_fixture fx(settings);
    // 1000 bytes: the open reads no further and finds too little.
    ASSERT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), 0, 1000), 0);
    EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, "recording.mxf"), 2);
    EXPECT_LE(source.furthest_read, 1000u);
    const uint64_t header_and_body = rec.pieces[0].size() + rec.pieces[1].size();
    ASSERT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), 0, header_and_body), 0);
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, "recording.mxf"), 0) << fx.messages.all();
    EXPECT_EQ(uint64_t(fx.inst().file_size), header_and_body);
    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &info), 0);
    EXPECT_EQ(uint64_t(info.file_size), header_and_body);
}

TEST(UpdateFilesize, WithExternalIoASmallerSizeLowersTheParsersSize) {
    const live_recording rec = record_live({});
    growing_buffer source;
    source.data = rec.whole;
    mxfdmux_external_io io = source.io();
    mxfdmux_settings settings{};
    settings.external_io = &io;
    io.file_size = rec.whole.size();
    library_fixture fx(settings);
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, "recording.mxf"), 0) << fx.messages.all();
    mxfdmux_parser_settings ps{};
    const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
    recording_bufstream sink(20);
    mxfdmux_stream_settings ss{0, &sink.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &ss), 0) << fx.messages.all();
    const uint64_t smaller = rec.pieces[0].size() + rec.pieces[1].size();
    EXPECT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), parser, smaller), 0);
    EXPECT_EQ(uint64_t(find_parser_by_number(fx.inst(), parser)->reader.file_size), smaller);
    EXPECT_EQ(uint64_t(fx.inst().file_size), smaller);
    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &info), 0);
    EXPECT_EQ(uint64_t(info.file_size), smaller);
    // The parser reads no further than the size it was given.
    int32_t r = 1;
    for (int i = 0; i < 1000 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen(sink).size(), std::size_t(recording_shape{}.units_per_body));
}

// Without external I/O the sizes come from the file system, and what the
// file gained is scanned at once for a file indexed by scanning: its index
// reaches the new units before any push reads them.
TEST(UpdateFilesize, AGrownFileIndexedByScanningIsScannedOnAtTheUpdate) {
    recording_shape shape;
    shape.index_segments = false;
    const live_recording rec = record_live(shape);
    started_recording live(rec, 20);
    ASSERT_TRUE(live.open());
    temp_file& file = live.file;
    library_fixture& fx = live.fx;
    const uint32_t parser = live.parser;
    const recording_bufstream& sink = live.sink;
    const stream_record& stream = *fx.inst().streams[0];
    ASSERT_TRUE(stream.marked_for_scanning);
    // One push: the first unit only.
    EXPECT_GT(mxfDemuxPush(&fx.inst(), parser), 0);
    ASSERT_EQ(seen(sink).size(), 1u);
    EXPECT_EQ(stream.index.entries.size(), shape.units_per_body);

    file.append(rec.pieces[2]);
    file.append(rec.pieces[3]);
    ASSERT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), parser, 0), 0) << fx.messages.all();
    const uint64_t grown = rec.pieces[0].size() + rec.pieces[1].size() + rec.pieces[2].size() + rec.pieces[3].size();
    EXPECT_EQ(uint64_t(fx.inst().file_size), grown);
    EXPECT_EQ(stream.index.entries.size(), 3 * shape.units_per_body);
    // The push goes on where it stood.
    int32_t r = 1;
    for (int i = 0; i < 1000 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
    EXPECT_EQ(r, 0);
    const std::vector<seen_unit> units = seen(sink);
    ASSERT_EQ(units.size(), 3 * shape.units_per_body);
    for (std::size_t k = 0; k < units.size(); ++k) {
        EXPECT_EQ(units[k].data, numbered_value(shape.unit_size, uint8_t(k))) << k;
        EXPECT_EQ(units[k].timestamp, int64_t(k) * ticks_per_frame) << k;
    }

    // A file that cannot be found any more is reported; the size stays. The
    // file is moved away rather than removed: Windows keeps the name of a
    // removed file that a reader still holds open until it is closed.
    std::filesystem::path moved = file.path();
    moved += ".moved";
    std::filesystem::rename(file.path(), moved);
    EXPECT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), parser, 0), 1);
    EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - Unable to get the size of the input file"});
    EXPECT_EQ(uint64_t(fx.inst().file_size), grown);
    std::filesystem::rename(moved, file.path());
}

}  // namespace
}  // namespace mxf::test
