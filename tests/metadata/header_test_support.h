// Shared pieces of the header metadata tests: a file's structure record, a
// parser over fixture bytes, and the fixture values the tests compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "demux/parser.h"
#include "klv/partitions.h"
#include "library_fixture.h"
#include "metadata/store.h"

namespace mxf::test {

// 16 bytes n, n+1, ..., so that every reference in a test differs.
inline ul uid(uint8_t n) {
    ul u{};
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(n + i);
    return u;
}

inline mxf_ul as_mxf(const ul& u) {
    mxf_ul out{};
    std::copy(u.begin(), u.end(), out.bytes);
    return out;
}

inline ul as_ul(const mxf_ul& u) {
    ul out{};
    std::copy(std::begin(u.bytes), std::end(u.bytes), out.begin());
    return out;
}

inline umid umid_of(uint8_t n) {
    umid out{};
    for (std::size_t i = 0; i < sizeof out.bytes; ++i) out.bytes[i] = uint8_t(n + i);
    return out;
}

inline bytes umid_bytes(uint8_t n) {
    umid u = umid_of(n);
    return bytes(std::begin(u.bytes), std::end(u.bytes));
}

// A file_structure as the open sequence creates it, released like the close
// sequence releases it (header metadata included).
class structure_holder {
public:
    explicit structure_holder(instance& inst)
        : inst_(inst), file_(create_file_structure(inst, 0, "test.mxf").release()) {
        if (!file_) ADD_FAILURE() << "create_file_structure failed";
    }
    ~structure_holder() { release_file_structure(inst_, file_); }
    structure_holder(const structure_holder&) = delete;
    structure_holder& operator=(const structure_holder&) = delete;

    file_structure& operator*() const { return *file_; }
    file_structure* operator->() const { return file_; }
    file_structure* get() const { return file_; }
    // Hands the record to someone else who releases it (the instance's list).
    file_structure* release() { return std::exchange(file_, nullptr); }

private:
    instance& inst_;
    file_structure* file_;
};

// A parser whose reader is opened on fixture bytes, as the open sequence's
// temporary parser is.
class parser_holder {
public:
    parser_holder(library_fixture& fx, const bytes& content, uint32_t buffer_size = probe_buffer_size)
        : inst_(fx.inst()), file_(std::make_unique<temp_file>()) {
        file_->write(content);
        open(fx, file_->path(), buffer_size);
    }
    // Over an existing file.
    parser_holder(library_fixture& fx, const std::filesystem::path& path, uint32_t buffer_size = probe_buffer_size)
        : inst_(fx.inst()) {
        open(fx, path, buffer_size);
    }
    ~parser_holder() { close_file(inst_, parser_->reader); }
    parser_holder(const parser_holder&) = delete;
    parser_holder& operator=(const parser_holder&) = delete;

    mxf_parser& operator*() const { return *parser_; }
    mxf_parser* operator->() const { return parser_.get(); }
    file_reader& reader() const { return parser_->reader; }

private:
    void open(library_fixture& fx, const std::filesystem::path& path, uint32_t buffer_size) {
        file_reader& reader = parser_->reader;
        if (init_reader(inst_, reader, buffer_size) != result::ok ||
            attach_file(inst_, reader, path.string().c_str(), true) != result::ok ||
            open_file(inst_, reader) != result::ok) {
            ADD_FAILURE() << "cannot open " << path << ": " << fx.messages.all();
        }
        set_position(inst_, reader, 0);
    }

    instance& inst_;
    std::unique_ptr<temp_file> file_;
    std::unique_ptr<mxf_parser> parser_ = std::make_unique<mxf_parser>();
};

}  // namespace mxf::test
