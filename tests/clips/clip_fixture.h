// OP-Atom clips written to temporary folders: one picture file and one file
// per audio channel, all with the same material package, each holding the
// file package of its own track. File k's elements are 16 + 4k bytes, so a
// unit tells which file it came from; content package u is filled with u.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "streams/mxf_file_builder.h"
#include "support/demux_host.h"
#include "support/mxf_writer.h"

namespace mxf::test::clips {

namespace fs = std::filesystem;
namespace fb = file_builder;

struct clip_plan {
    int material = 7;  // the material number of the material package's UMID
    uint32_t channels = 4;
    int64_t units = 6;
};

// File k of the clip: 0 the picture file, 1 + c the audio file of channel c.
inline int file_package_number(const clip_plan& plan, uint32_t k) { return plan.material * 1000 + int(k) + 1; }
inline std::size_t element_size(uint32_t k) { return 16 + 4 * k; }

// The layout of file k, for tests that add to it.
inline fb::file_layout clip_file_layout(const clip_plan& plan, uint32_t k) {
    fb::file_layout layout;
    layout.operational_pattern = labels::op_atom;
    layout.essence_containers = {k == 0 ? labels::mpeg_es_frame : labels::bwf_frame};
    fb::package material{true, {}, std::nullopt};
    for (uint32_t t = 0; t <= plan.channels; ++t) {
        const fb::clip c{plan.units, 0, file_package_number(plan, t), t + 1};
        material.tracks.push_back(
            fb::essence_track(t == 0 ? fb::track_kind::picture : fb::track_kind::sound, t + 1, 0, {c}));
    }
    fb::package file{
        false, {}, k == 0 ? fb::picture(labels::mpeg_es_frame, k + 1) : fb::sound(labels::bwf_frame, k + 1)};
    file.tracks.push_back(fb::essence_track(k == 0 ? fb::track_kind::picture : fb::track_kind::sound, k + 1,
                                            k == 0 ? fb::mpeg_picture_track_number : fb::wave_track_number,
                                            {{plan.units}}));
    layout.packages = {material, file};
    layout.umid_numbers = {{0, plan.material}, {1, file_package_number(plan, k)}};
    layout.containers = {{1}};
    layout.element_size = element_size(k);
    return layout;
}

inline bytes clip_file(const clip_plan& plan, uint32_t k) { return fb::build(clip_file_layout(plan, k)); }

inline void write_bytes(const fs::path& path, const bytes& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
}

// Every file of the clip, named by `name_of`(k).
template <class Name>
void write_clip(const clip_plan& plan, Name name_of) {
    for (uint32_t k = 0; k <= plan.channels; ++k) write_bytes(name_of(k), clip_file(plan, k));
}

inline mxfdmux_settings clip_settings() {
    mxfdmux_settings s{};
    s.open_external_files = 1;
    return s;
}

// The open clip has the picture stream first, then `files` - 1 sound
// streams, each stream from the file given in `file_of` (k of the clip);
// every unit is pushed, across the child parsers, and again after a seek
// into the middle.
inline void expect_clip_streams(demux_host::host& h, const clip_plan& plan, const std::vector<uint32_t>& file_of) {
    ASSERT_EQ(h.stream_count(), file_of.size()) << h.sent().all();
    for (std::size_t s = 0; s < file_of.size(); ++s) {
        const uint32_t type = h.stream_type(int32_t(s));
        if (file_of[s] == 0) {
            EXPECT_TRUE(type >= 2 && type <= 127) << "stream " << s << " type " << type;
        } else {
            EXPECT_TRUE(type >= 201 && type <= 258) << "stream " << s << " type " << type;
        }
    }
    demux_host::options o;
    o.keep_bytes = true;
    ASSERT_TRUE(h.attach({}, o)) << h.sent().all();
    auto check_units = [&](int64_t first, const char* when) {
        for (std::size_t s = 0; s < file_of.size(); ++s) {
            const demux_host::stream_log* log = h.log_of(int32_t(s));
            ASSERT_NE(log, nullptr);
            ASSERT_EQ(int64_t(log->units.size()), plan.units - first) << when << ", stream " << s;
            for (std::size_t u = 0; u < log->units.size(); ++u) {
                const std::string& b = log->units[u].bytes;
                const std::size_t size = element_size(file_of[s]);
                // A picture unit may carry its decoder configuration before it.
                ASSERT_GE(b.size(), size) << when << ", stream " << s << " unit " << u;
                EXPECT_EQ(b.substr(b.size() - size), std::string(size, char(first + int64_t(u))))
                    << when << ", stream " << s << " unit " << u;
            }
        }
    };
    demux_host::run_result r = h.run(10000);
    EXPECT_TRUE(r.ended && !r.failed) << h.sent().all();
    check_units(0, "pushed");
    mxfdmux_seek_info seek{};
    seek.start_pos = 3;
    seek.seek_flags = MXFDMUX_SEEK_UNITS;
    ASSERT_EQ(h.set_positions(seek), 0) << h.sent().all();
    r = h.run(10000);
    EXPECT_TRUE(r.ended && !r.failed) << h.sent().all();
    check_units(3, "after the seek");
    EXPECT_TRUE(h.sent().errors.empty()) << h.sent().all();
}

// The files of the clip, in stream order: the picture file, then channels.
inline std::vector<uint32_t> all_files(uint32_t channels) {
    std::vector<uint32_t> k;
    for (uint32_t i = 0; i <= channels; ++i) k.push_back(i);
    return k;
}

}  // namespace mxf::test::clips
