// Shared pieces of the walk and scanning tests: a file of fixture bytes with
// its structure record and a parser over it, as the open hands them to the
// walks, and stream records made the way stream discovery leaves them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "demux/parser.h"
#include "klv/partitions.h"
#include "library_fixture.h"
#include "streams/stream_record.h"

namespace mxf::test {

// Frame-wrapped generic container elements; the key's last four bytes are
// the track number.
inline constexpr ul picture_element = keys::essence_element(0x15, 0x01, 0x05, 0x01);
inline constexpr uint32_t picture_track = 0x15010501;
inline constexpr ul sound_element = keys::essence_element(0x16, 0x01, 0x01, 0x01);
inline constexpr uint32_t sound_track = 0x16010101;

inline mxfdmux_settings settings_with(uint8_t growing_files, uint8_t index_mode = 0, uint16_t scan_limit = 0) {
    mxfdmux_settings s{};
    s.growing_files = growing_files;
    s.index_mode = index_mode;
    s.scan_limit = scan_limit;
    return s;
}

class walk_fixture {
public:
    explicit walk_fixture(const mxfdmux_settings& settings = {}) : fx(settings) {}
    ~walk_fixture() {
        if (parser_) close_file(fx.inst(), parser_->reader);
    }

    instance& inst() { return fx.inst(); }
    captured_messages& messages() { return fx.messages; }
    mxf_parser& parser() { return *parser_; }
    file_structure& file() { return *inst().files.front(); }

    // The bytes as the open's main file: its structure (listed in the
    // instance, which releases it) and a parser positioned at 0. With
    // `read_rip` the random index pack is read as the open reads it.
    file_structure& open(const bytes& content, bool read_rip = false) {
        file_ = std::make_unique<temp_file>();
        file_->write(content);
        parser_ = std::make_unique<mxf_parser>();
        parser_->inst = &inst();
        file_reader& reader = parser_->reader;
        if (init_reader(inst(), reader, probe_buffer_size) != result::ok ||
            attach_file(inst(), reader, file_->name().c_str(), true) != result::ok ||
            open_file(inst(), reader) != result::ok) {
            ADD_FAILURE() << "cannot open the fixture: " << messages().all();
        }
        inst().file_size = reader.file_size;
        owned<file_structure> structure = create_file_structure(inst(), 0, file_->name().c_str());
        structure->file_size = reader.file_size;
        inst().files.push_back(structure.release());
        if (read_rip && read_random_index_pack(inst(), reader, file()) != result::ok) {
            ADD_FAILURE() << "read_random_index_pack failed: " << messages().all();
        }
        set_position(inst(), reader, 0);
        return file();
    }

    // A stream of the open file whose essence lies in body `body_sid` under
    // `track_number`; the body is created as an essence container data set
    // would create it.
    stream_record& add_stream(uint32_t body_sid, uint32_t track_number, bool picture = true) {
        add_body(inst(), file(), body_sid);
        owned<stream_record> stream = make_record<stream_record>(inst());
        stream->file = &file();
        stream->format.number = uint32_t(inst().streams.size());
        stream->essence_code = picture ? 1 : 40;
        stream->index.essence_code = stream->essence_code;
        stream->index.unit_count = -1;
        stream->is_video = picture;
        stream->is_audio = !picture;
        stream->essence_refs = make_record<record_list<essence_ref>>(inst());
        owned<essence_ref> ref = make_record<essence_ref>(inst());
        ref->body_sid = body_sid;
        ref->track_number = track_number;
        ref->body = find_body(file(), body_sid);
        stream->essence_refs->items.push_back(std::move(ref));
        inst().streams.push_back(stream.release());
        return *inst().streams.back();
    }

    library_fixture fx;

private:
    std::unique_ptr<temp_file> file_;
    std::unique_ptr<mxf_parser> parser_;
};

// A partition pack whose ThisPartition is where it is written.
inline klv_offsets write_partition(writer& w, partition_kind kind, uint32_t body_sid, uint32_t index_sid = 0) {
    partition_pack pack;
    pack.kind = kind;
    pack.this_partition = w.offset();
    pack.body_sid = body_sid;
    pack.index_sid = index_sid;
    return w.partition(pack);
}

inline klv_offsets write_element(writer& w, const ul& key, std::size_t size = 32) {
    return w.klv(key, bytes(size, 0x5a));
}

}  // namespace mxf::test
