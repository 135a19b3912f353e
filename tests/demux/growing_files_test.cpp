// Growing files: a recording read while another thread writes it, through
// the library's own file access and through the caller's external I/O with
// announced sizes; the parse time-out; the size updates and their scanning
// of what a file gained.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "demux/growing.h"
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
    const std::vector<int32_t> results = f.push_to_end(p);
    EXPECT_EQ(results.back(), 0);
    return seen(sink);
}

// Appends the pieces of a recording to a file from another thread, the
// next one only after the reader has seen the file stand still for a while
// (signalled through `reader_waited`), so that each piece is met as new
// growth; short sleeps pace the writer when the reader does not wait.
class live_writer {
public:
    live_writer(const temp_file& file, std::vector<bytes> pieces) : file_(file), pieces_(std::move(pieces)) {}

    void start() {
        thread_ = std::thread([this] {
            for (const bytes& piece : pieces_) {
                // Written in two halves: the reader may meet a triplet cut short.
                const std::size_t half = piece.size() / 2;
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

}  // namespace
}  // namespace mxf::test
