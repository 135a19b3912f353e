// Writes the seed corpus of the fuzzer: small, valid files of the kinds the
// library reads, built with the test fixture writers. Usage:
// make_fuzz_seeds FOLDER.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "klv_triplets.h"
#include "mxf_writer.h"
#include "streams/mxf_file_builder.h"

namespace {

using namespace mxf::test;
namespace fb = file_builder;

// A few content packages keep every seed small.
fb::file_layout short_file(fb::file_layout layout) {
    layout.content_packages = 3;
    return layout;
}

// An index table segment of three frame-wrapped units, put after the essence.
fb::file_layout with_index_segment(fb::file_layout layout) {
    index_table_segment segment;
    segment.index_duration = 3;
    segment.index_entries.resize(3);
    for (std::size_t i = 0; i < 3; ++i) {
        segment.index_entries[i].flags = 0x80;
        segment.index_entries[i].stream_offset = 36 * i;
    }
    layout.containers.front().index_sid = 1;
    layout.essence.push_back({keys::index_segment, segment.value()});
    return layout;
}

// Units larger than the fuzzer's chunk limit, so that they arrive in pieces.
fb::file_layout with_large_units(fb::file_layout layout, std::size_t size = 300) {
    layout.element_size = size;
    layout.content_packages = 4;
    return layout;
}

// An MPEG-2 sequence header, its extension, a GOP header and a picture
// start code: what the probe and the seek's configuration check look for.
const bytes mpeg2_unit_start = hex_bytes(
    "00 00 01 b3 2d 02 40 33 ff ff e0 18 00 00 01 b5 14 8a 00 01 00 00 00 00 01 b8 00 08 00 40 00 00 01 00 00 0f "
    "ff f8");

// Writes `head` over the first bytes of the value of every essence element
// keyed `key` (a value shorter than `head` is left alone).
bytes with_unit_heads(bytes file, const ul& key, const bytes& head) {
    for (const mxf::test::klv_at& t : mxf::test::klv_triplets(file)) {
        const bool match = std::equal(key.begin(), key.end(), file.begin() + std::ptrdiff_t(t.key));
        if (match && t.length >= head.size())
            std::copy(head.begin(), head.end(), file.begin() + std::ptrdiff_t(t.value));
    }
    return file;
}

fb::descriptor sub_descriptor(const ul& key) {
    fb::descriptor d;
    d.key = key;
    return d;
}

fb::descriptor with_subs(fb::descriptor d, std::vector<fb::descriptor> subs) {
    d.sub_descriptors = std::move(subs);
    return d;
}

// Files whose units carry bytes the engine looks into.
std::vector<std::pair<std::string, bytes>> seeds_with_content() {
    std::vector<std::pair<std::string, bytes>> out;
    const ul picture_key = fb::element_key(fb::mpeg_picture_track_number);
    out.emplace_back("op1a_mpeg2_units", with_unit_heads(fb::build(with_large_units(fb::op1a_picture_and_sound())),
                                                         picture_key, mpeg2_unit_start));
    out.emplace_back(
        "op1a_mpeg2_units_indexed",
        with_unit_heads(fb::build(with_index_segment(fb::op1a_picture_and_sound())), picture_key, mpeg2_unit_start));
    fb::file_layout atom = with_large_units(fb::op_atom(fb::picture(labels::mpeg_es_frame, 1)));
    out.emplace_back("atom_mpeg2_units", with_unit_heads(fb::build(atom), picture_key, mpeg2_unit_start));
    // AES3 units: 4 header bytes, then 8 channel words of 4 bytes per sample.
    out.emplace_back("op1a_aes3_units",
                     fb::build(with_large_units(fb::op1a_sound_only(labels::aes3_frame), 4 + 32 * 12)));
    out.emplace_back("op1a_bwf_units", fb::build(with_large_units(fb::op1a_sound_only(labels::bwf_frame), 6 * 60)));
    return out;
}

std::vector<std::pair<std::string, fb::file_layout>> seeds() {
    std::vector<std::pair<std::string, fb::file_layout>> out;
    out.emplace_back("op1a_picture_sound", fb::op1a_picture_and_sound());
    out.emplace_back("op1a_picture_sound_indexed", with_index_segment(fb::op1a_picture_and_sound()));
    out.emplace_back("op1a_bwf_frame", fb::op1a_sound_only(labels::bwf_frame));
    fb::file_layout clip = fb::op1a_sound_only(labels::bwf_clip);
    clip.packages[1].tracks[0].track_number = fb::wave_clip_track_number;
    clip.content_packages = 1;
    clip.element_size = 3 * 1920 * 6;  // three units of 1920 samples, 2 channels of 24 bits
    out.emplace_back("op1a_bwf_clip", clip);
    out.emplace_back("op1a_aes3_frame", fb::op1a_sound_only(labels::aes3_frame));
    out.emplace_back("op1a_bwf_indexed", with_index_segment(fb::op1a_sound_only(labels::bwf_frame)));

    fb::file_layout footer = fb::op1a_picture_and_sound();
    footer.metadata_in_footer = true;
    footer.header_status = partition_status::open_incomplete;
    out.emplace_back("op1a_metadata_in_footer", footer);

    fb::file_layout kag = fb::op1a_sound_only();
    kag.kag_size = 512;
    kag.dm_schemes = {ul_hex("06 0e 2b 34 04 01 01 01 0d 01 04 01 01 01 01 00")};
    out.emplace_back("op1a_kag512_dm_scheme", kag);

    fb::file_layout no_rip = fb::op1a_sound_only();
    no_rip.random_index_pack = false;
    out.emplace_back("op1a_no_rip", no_rip);

    out.emplace_back("atom_mpeg", fb::op_atom(fb::picture(labels::mpeg_es_frame, 1)));
    out.emplace_back("atom_d10", fb::op_atom(fb::picture(labels::d10_625_50, 1, keys::cdci_descriptor)));
    out.emplace_back("atom_dv", fb::op_atom(fb::picture(labels::dv25_625_frame, 1, keys::cdci_descriptor)));
    out.emplace_back("atom_vc3", fb::op_atom(fb::picture(labels::vc3_frame, 1, keys::cdci_descriptor)));
    out.emplace_back("atom_avc", fb::op_atom(with_subs(fb::picture(labels::avc_frame, 1, keys::cdci_descriptor),
                                                       {sub_descriptor(keys::avc_sub_descriptor)})));
    out.emplace_back("atom_j2k", fb::op_atom(with_subs(fb::picture(labels::jpeg2000_frame, 1, keys::rgba_descriptor),
                                                       {fb::jpeg2000_sub_descriptor()})));
    out.emplace_back("atom_aes3", fb::op_atom(fb::sound(labels::aes3_clip, 2, keys::aes3_descriptor)));

    for (auto [name, pattern] : {std::pair{"op2a", labels::op_2a}, std::pair{"op3b", labels::op_3b}}) {
        fb::file_layout general = fb::op1a_picture_and_sound();
        general.operational_pattern = pattern;
        out.emplace_back(std::string(name) + "_picture_sound", general);
    }

    fb::file_layout drop = fb::op1a_picture_and_sound();
    drop.packages[0].tracks[0] = fb::timecode_track(1, 107892, 30, true);
    out.emplace_back("op1a_drop_frame_timecode", drop);

    // Two bodies: OP1b-like material played from two file packages.
    fb::file_layout two = fb::op1a_picture_and_sound();
    two.operational_pattern = labels::op_1b;
    two.containers.push_back({1, 2, 0});
    out.emplace_back("op1b_two_bodies", two);

    out.emplace_back("op1a_dm_frameworks", fb::op1a_with_dm_frameworks());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (auto& [name, layout] : seeds()) {
        if (!layout.content_packages) layout = short_file(layout);
        writer().raw(fb::build(layout)).write_file(folder / (name + ".mxf"));
    }
    for (auto& [name, file] : seeds_with_content()) writer().raw(file).write_file(folder / (name + ".mxf"));
    return 0;
}
