// Growing files of long-GOP pictures indexed by scanning. A picture's
// timestamp depends on the pictures stored after it (B pictures are shown
// before the anchor stored ahead of them), so a unit scanned at the end of
// what the file holds so far is held back until the next anchor picture
// is in the file, the footer partition comes, or the file stops growing.
// Every unit a follower receives must carry the timestamp the finished file
// gives it: none may be given out early with a time that would change.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "live_recording.h"

namespace mxf::test {
namespace {

constexpr uint32_t units_per_gop = 12;
constexpr uint32_t gops = 2;
constexpr uint32_t units_per_body = 5;  // bodies end in the middle of GOPs
constexpr std::size_t sound_unit_size = 1920 * 2 * 3;

// Stored order of an open GOP of 12 with two B pictures between anchors, as
// ffmpeg's MPEG-2 encoder gives it (-g 12 -bf 2): temporal_reference and
// picture_coding_type (1 I, 2 P, 3 B).
constexpr uint32_t temporal_references[units_per_gop] = {2, 0, 1, 5, 3, 4, 8, 6, 7, 11, 9, 10};
constexpr uint8_t coding_types[units_per_gop] = {1, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3};

bytes picture_value(uint32_t unit) {
    const uint32_t k = unit % units_per_gop;
    bytes v;
    if (k == 0) {
        v.insert(v.end(), {0, 0, 1, 0xb3, 0x16, 0x00, 0xf0, 0x15, 0xff, 0xff, 0xe0, 0x18});      // sequence header
        v.insert(v.end(), {0, 0, 1, 0xb8, 0x00, 0x08, 0x00, uint8_t(unit == 0 ? 0x40 : 0x00)});  // GOP, closed first
    }
    const uint32_t tr = temporal_references[k];
    v.insert(v.end(), {0, 0, 1, 0x00, uint8_t(tr >> 2), uint8_t((tr & 3) << 6 | coding_types[k] << 3), 0xff, 0xf8});
    v.insert(v.end(), {0, 0, 1, 0x01, uint8_t(unit), uint8_t(unit >> 8)});  // a slice
    v.resize(v.size() + 40 + unit % 7, uint8_t(unit));
    return v;
}

// The system item that starts content package `unit`: its user stamp is
// the SMPTE 12M time address 10:00:00:ff, ff = unit in BCD (SMPTE ST 385).
bytes system_pack(uint32_t unit) {
    bytes pack = hex_bytes("7f 06 00 00 00 00 00");
    pack.resize(7 + 16 + 17, 0);
    const bytes user = {0x81, uint8_t((unit / 10) << 4 | unit % 10), 0x00, 0x00, 0x10};
    pack.insert(pack.end(), user.begin(), user.end());
    pack.resize(7 + 16 + 17 + 17, 0);
    return pack;
}

// A recorder's file of MPEG-2 long-GOP pictures and wave sound without index
// table segments, each content package after a system item, in pieces: the open header partition with its metadata,
// body partitions of `units_per_body` content packages, the footer.
live_recording record_pictures() {
    const uint32_t units = units_per_gop * gops;
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, units);
    layout.header_status = partition_status::open_incomplete;
    layout.content_packages = 0;
    layout.random_index_pack = false;
    layout.containers = {{1, 1, 0}};
    const bytes built = fb::build(layout);

    live_recording rec;
    bytes header(built.begin(), built.begin() + long(key_offset(built, keys::footer_partition)));
    const std::size_t header_value = built[16] < 0x80 ? 17 : 17 + std::size_t(built[16] - 0x80);
    patch_be(header, header_value + partition_pack::footer_partition_at, 0);
    rec.pieces.push_back(header);

    uint64_t at = header.size();
    uint64_t previous = 0;
    uint64_t stream_offset = 0;
    for (uint32_t first = 0; first < units; first += units_per_body) {
        writer w;
        partition_pack body;
        body.kind = partition_kind::body;
        body.status = partition_status::open_incomplete;
        body.this_partition = at;
        body.previous_partition = previous;
        body.body_offset = stream_offset;
        body.body_sid = 1;
        body.essence_containers = layout.essence_containers;
        w.partition(body);
        const std::size_t essence_start = w.size();
        for (uint32_t unit = first; unit < std::min(units, first + units_per_body); ++unit) {
            w.klv(keys::system_item_1, system_pack(unit));
            w.klv(fb::element_key(fb::mpeg_picture_track_number), picture_value(unit));
            w.klv(fb::element_key(fb::wave_track_number), numbered_value(sound_unit_size, uint8_t(unit)));
        }
        stream_offset += w.size() - essence_start;
        previous = at;
        at += w.size();
        rec.pieces.push_back(w.data());
    }
    writer w;
    partition_pack footer;
    footer.kind = partition_kind::footer;
    footer.status = partition_status::closed_complete;
    footer.this_partition = at;
    footer.previous_partition = previous;
    footer.footer_partition = at;
    footer.essence_containers = layout.essence_containers;
    w.partition(footer);
    rec.pieces.push_back(w.data());
    for (const bytes& p : rec.pieces) rec.whole.insert(rec.whole.end(), p.begin(), p.end());
    return rec;
}

// A unit as a follower received it; `frames` of its timecode record (the
// content package's system item), -1 without one.
struct seen_unit {
    bytes data;
    uint64_t key_offset;
    int64_t timestamp;
    int64_t frames;
    bool operator==(const seen_unit& o) const {
        return data == o.data && key_offset == o.key_offset && timestamp == o.timestamp && frames == o.frames;
    }
};

std::vector<seen_unit> seen(const recording_bufstream& sink) {
    std::vector<seen_unit> out;
    bool open = false;
    for (const received_piece& p : sink.pieces) {
        if (!open) out.push_back({{}, p.info.key_offset, p.info.timestamp, p.timecode ? p.timecode->frames : -1});
        out.back().data.insert(out.back().data.end(), p.data.begin(), p.data.end());
        open = !(p.info.flags & unit_flag_complete);
    }
    return out;
}

// The units each stream of `data` gives when it is read as a file that
// does not grow.
std::pair<std::vector<seen_unit>, std::vector<seen_unit>> read_whole(const bytes& data) {
    opened_file f(data);
    EXPECT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream pictures(1 << 20), sound(1 << 20);
    const uint32_t p = f.parser_for({{0, &pictures}, {1, &sound}});
    const std::vector<int32_t> results = f.push_to_end(p, 10000);
    EXPECT_EQ(results.back(), 0);
    return {seen(pictures), seen(sound)};
}

mxfdmux_settings growing_settings(uint32_t parse_timeout) {
    mxfdmux_settings s{};
    s.growing_files = 1;
    s.growing_files_open_timeout = 10000;
    s.growing_files_parse_timeout = parse_timeout;
    return s;
}

bytes joined(const std::vector<bytes>& pieces, std::size_t count) {
    bytes out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), pieces[i].begin(), pieces[i].end());
    return out;
}

std::string timestamps(const std::vector<seen_unit>& units) {
    std::string s;
    for (const seen_unit& u : units) s += std::to_string(u.timestamp / ticks_per_frame) + " ";
    return s;
}

// The fixture is what the tests take it for: the finished file's pictures
// are shown in display order, not stored order, and every unit carries its
// content package's timecode.
TEST(GrowingPictures, TheFinishedFileShowsItsPicturesInDisplayOrder) {
    const live_recording rec = record_pictures();
    const auto [pictures, sound] = read_whole(rec.whole);
    ASSERT_EQ(pictures.size(), std::size_t(units_per_gop * gops));
    ASSERT_EQ(sound.size(), pictures.size());
    for (uint32_t unit = 0; unit < pictures.size(); ++unit) {
        const int64_t shown = (unit / units_per_gop) * units_per_gop + temporal_references[unit % units_per_gop];
        EXPECT_EQ(pictures[unit].timestamp - pictures[1].timestamp, shown * ticks_per_frame)
            << "unit " << unit << ": " << timestamps(pictures);
        EXPECT_EQ(sound[unit].timestamp, int64_t(unit) * ticks_per_frame);
        // Each unit's timecode is its content package's.
        EXPECT_EQ(pictures[unit].frames, unit);
        EXPECT_EQ(sound[unit].frames, unit);
    }
}

// A recorder writes the file in pieces, each in two halves (the follower
// meets elements cut short), while the follower pushes.
TEST(GrowingPictures, AFollowedRecordingGivesEveryUnitTheFinishedFilesTimestamp) {
    const live_recording rec = record_pictures();
    const auto [want_pictures, want_sound] = read_whole(rec.whole);

    temp_file file;
    file.write(rec.pieces.front());
    library_fixture fx(growing_settings(10000));
    std::thread writer([&] {
        for (std::size_t i = 1; i < rec.pieces.size(); ++i) {
            const bytes& piece = rec.pieces[i];
            const std::size_t half = piece.size() / 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            file.append(bytes(piece.begin(), piece.begin() + long(half)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            file.append(bytes(piece.begin() + long(half), piece.end()));
        }
    });
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
    mxfdmux_parser_settings ps{};
    const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
    recording_bufstream pictures(1 << 20), sound(1 << 20);
    mxfdmux_stream_settings s0{0, &pictures.bs}, s1{1, &sound.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &s0), 0) << fx.messages.all();
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &s1), 0) << fx.messages.all();
    int32_t r = 1;
    for (int i = 0; i < 100000 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
    writer.join();
    EXPECT_EQ(r, 0) << fx.messages.all();
    EXPECT_TRUE(seen(pictures) == want_pictures)
        << "got  " << timestamps(seen(pictures)) << "\nwant " << timestamps(want_pictures);
    EXPECT_TRUE(seen(sound) == want_sound) << "sound units " << seen(sound).size() << " of " << want_sound.size();
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

// Through the caller's external I/O the file grows only as the caller
// announces; each push that finds no more data returns 0 at once. The
// pieces are announced in halves; a held-back picture is delivered only
// once the announced data holds the anchor that settles it.
TEST(GrowingPictures, ExternalIoWithAnnouncedSizesHoldsPicturesBackUntilSettled) {
    const live_recording rec = record_pictures();
    const auto [want_pictures, want_sound] = read_whole(rec.whole);
    std::vector<std::size_t> sizes;
    std::size_t total = rec.pieces.front().size();
    for (std::size_t i = 1; i < rec.pieces.size(); ++i) {
        sizes.push_back(total + rec.pieces[i].size() / 2);
        total += rec.pieces[i].size();
        sizes.push_back(total);
    }

    const bytes& data = rec.whole;
    struct source {
        const bytes* data;
        uint64_t position = 0;
    } src{&data};
    mxfdmux_external_io io{};
    io.open = [](void* context, const char*, void** out) -> int32_t {
        *out = context;
        static_cast<source*>(context)->position = 0;
        return 0;
    };
    io.seek = [](void*, void* handle, uint64_t position) -> int32_t {
        static_cast<source*>(handle)->position = position;
        return 0;
    };
    io.read = [](void*, void* handle, void* destination, uint32_t count) -> int32_t {
        auto* s = static_cast<source*>(handle);
        if (s->position >= s->data->size()) return 0;
        const uint64_t n = std::min<uint64_t>(count, s->data->size() - s->position);
        std::memcpy(destination, s->data->data() + s->position, std::size_t(n));
        s->position += n;
        return int32_t(n);
    };
    io.close = [](void*, void** handle) { *handle = nullptr; };
    io.io_context = &src;
    mxfdmux_settings settings = growing_settings(10000);
    settings.external_io = &io;
    library_fixture fx(settings);
    // The open is not waited for with external I/O: it is tried again as
    // the file grows.
    std::size_t next = 0;
    int32_t opened = 2;
    for (; next < sizes.size() && opened == 2; ++next) {
        ASSERT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), 0, sizes[next]), 0);
        opened = mxfDemuxOpen(&fx.inst(), nullptr, "recording.mxf");
    }
    ASSERT_EQ(opened, 0) << fx.messages.all();
    mxfdmux_parser_settings ps{};
    const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
    recording_bufstream pictures(1 << 20), sound(1 << 20);
    mxfdmux_stream_settings s0{0, &pictures.bs}, s1{1, &sound.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &s0), 0) << fx.messages.all();
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &s1), 0) << fx.messages.all();
    for (--next; next < sizes.size(); ++next) {
        const std::size_t size = sizes[next];
        ASSERT_EQ(mxfDemuxUpdateFilesize(&fx.inst(), parser, size), 0);
        int32_t r = 1;
        for (int i = 0; i < 10000 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
        ASSERT_EQ(r, 0) << fx.messages.all();
        // Whatever was delivered so far is what the finished file gives.
        const std::vector<seen_unit> got = seen(pictures);
        ASSERT_LE(got.size(), want_pictures.size());
        for (std::size_t u = 0; u < got.size(); ++u) {
            ASSERT_TRUE(got[u] == want_pictures[u]) << "at size " << size << ", unit " << u << ": " << timestamps(got)
                                                    << "\nwant " << timestamps(want_pictures);
        }
    }
    EXPECT_TRUE(seen(pictures) == want_pictures) << "pictures " << seen(pictures).size();
    EXPECT_TRUE(seen(sound) == want_sound) << "sound units " << seen(sound).size() << " of " << want_sound.size();
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

// A recording that stops before its footer: once the parse time-out has
// passed, the pictures still waiting for an anchor are settled with what
// the file holds and delivered, as a read of the same bytes that does not
// follow growth gives them.
TEST(GrowingPictures, ARecordingThatStopsWithoutFooterDeliversItsLastPicturesAfterTheTimeout) {
    const live_recording rec = record_pictures();
    for (std::size_t bodies : {rec.pieces.size() - 2, std::size_t(3)}) {
        SCOPED_TRACE(std::to_string(bodies) + " bodies");
        const bytes cut = joined(rec.pieces, 1 + bodies);
        const auto [want_pictures, want_sound] = read_whole(cut);
        ASSERT_EQ(want_sound.size(), std::min<std::size_t>(bodies * units_per_body, units_per_gop * gops));
        ASSERT_EQ(want_pictures.size(), want_sound.size());

        temp_file file;
        file.write(cut);
        library_fixture fx(growing_settings(200));
        ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
        mxfdmux_parser_settings ps{};
        const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
        recording_bufstream pictures(1 << 20), sound(1 << 20);
        mxfdmux_stream_settings s0{0, &pictures.bs}, s1{1, &sound.bs};
        ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &s0), 0) << fx.messages.all();
        ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &s1), 0) << fx.messages.all();
        int32_t r = 1;
        for (int i = 0; i < 10000 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
        EXPECT_EQ(r, 0) << fx.messages.all();
        EXPECT_TRUE(seen(pictures) == want_pictures)
            << "got  " << timestamps(seen(pictures)) << "\nwant " << timestamps(want_pictures);
        EXPECT_TRUE(seen(sound) == want_sound) << "sound units " << seen(sound).size();
        ASSERT_FALSE(fx.messages.infos.empty());
        EXPECT_EQ(fx.messages.infos.back(), "demux_mxf - parse stopped due to growing_files_parse_timeout=200");
        EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
    }
}

}  // namespace
}  // namespace mxf::test
