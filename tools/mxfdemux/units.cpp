#include "units.h"

#include <cstdio>
#include <cstring>

namespace mxfdemux {
namespace {

constexpr std::size_t unit_info_size = 82;
constexpr std::size_t timing_size = 72;

int64_t field_i64(const uint8_t* p) {
    int64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t field_u32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

unit_assembler::unit_assembler(int32_t stream, uint64_t first_number, bool hash, unit_handler on_unit)
    : stream_(stream), next_number_(first_number), hash_(hash), on_unit_(std::move(on_unit)) {}

void unit_assembler::restart(uint64_t first_number) {
    next_number_ = first_number;
    in_unit_ = false;
    timing_pending_ = false;
    pending_timecode_.clear();
    piece_bytes_ = 0;
    piece_data_.clear();
    md5_ = vx_md5::md5();
}

void unit_assembler::bytes(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    // Until its unit information record arrives, a piece may still turn out
    // to start a new unit: its bytes wait to be hashed.
    if (hash_) piece_data_.insert(piece_data_.end(), data, data + size);
    piece_bytes_ += size;
}

void unit_assembler::timing(const uint8_t* record, std::size_t size) {
    if (!record || size < timing_size) return;
    const int64_t start = field_i64(record);
    const int64_t end = field_i64(record + 8);
    // The timing record comes after the first piece's bytes and before the
    // unit information record that starts the unit.
    pending_duration_ = end == 0 ? 0 : end - start;
    timing_pending_ = true;
}

void unit_assembler::timecode(const uint8_t* record, std::size_t size) {
    pending_timecode_ = format_timecode(record, size);
}

void unit_assembler::start_unit(const uint8_t* record) {
    unit_ = unit_record{};
    unit_.stream = stream_;
    unit_.number = next_number_++;
    unit_.key_offset = field_i64(record + 16);
    unit_.value_offset = field_i64(record + 24);
    unit_.timestamp = field_i64(record + 32);
    unit_.duration = timing_pending_ ? pending_duration_ : 0;
    timing_pending_ = false;
    unit_.timecode = std::move(pending_timecode_);
    pending_timecode_.clear();
    in_unit_ = true;
}

void unit_assembler::piece(const uint8_t* record, std::size_t size) {
    if (!record || size < unit_info_size) return;
    const uint32_t flags = field_u32(record + 12);
    // A piece that starts a unit while another is open ends the open one, as
    // does a piece without the start flag when no unit is open.
    if (flags & piece_starts_unit) {
        hand_over();
        start_unit(record);
    } else if (!in_unit_) {
        start_unit(record);
    }
    unit_.flags |= flags;
    unit_.size += piece_bytes_;
    unit_.announced_size += field_u32(record + 8);
    total_bytes_ += piece_bytes_;
    take_piece_bytes();
    if (flags & piece_completes_unit) {
        unit_.complete = true;
        hand_over();
    }
}

void unit_assembler::hand_over() {
    if (!in_unit_) return;
    if (hash_) {
        unit_.md5 = md5_.hex_digest();
        md5_ = vx_md5::md5();
    }
    in_unit_ = false;
    ++units_;
    if (on_unit_) on_unit_(unit_);
}

void unit_assembler::finish() {
    // Bytes after the last unit information record still belong to a unit:
    // the open one, or one of their own.
    if (!in_unit_ && piece_bytes_ == 0) return;
    if (!in_unit_) {
        unit_ = unit_record{};
        unit_.stream = stream_;
        unit_.number = next_number_++;
        in_unit_ = true;
    }
    unit_.size += piece_bytes_;
    total_bytes_ += piece_bytes_;
    take_piece_bytes();
    hand_over();
}

void unit_assembler::take_piece_bytes() {
    piece_bytes_ = 0;
    if (!hash_) return;
    md5_.update(piece_data_.data(), piece_data_.size());
    piece_data_.clear();
}

std::string format_ticks(int64_t ticks) {
    const bool negative = ticks < 0;
    // Whole milliseconds, rounded down; -INT64_MIN is kept in unsigned arithmetic.
    const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(ticks) : uint64_t(ticks);
    const uint64_t ms = magnitude / 27000;
    char text[40];
    std::snprintf(text, sizeof text, "%s%02llu:%02llu:%02llu.%03llu", negative ? "-" : "",
                  static_cast<unsigned long long>(ms / 3600000), static_cast<unsigned long long>(ms / 60000 % 60),
                  static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000));
    return text;
}

std::string format_seconds(int64_t ticks) {
    const bool negative = ticks < 0;
    const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(ticks) : uint64_t(ticks);
    // Whole microseconds, rounded down.
    const uint64_t us = magnitude / 27;
    char text[40];
    std::snprintf(text, sizeof text, "%s%llu.%06llu", negative ? "-" : "",
                  static_cast<unsigned long long>(us / 1000000), static_cast<unsigned long long>(us % 1000000));
    return text;
}

std::string format_timecode(const uint8_t* record, std::size_t size) {
    constexpr std::size_t time_code_size = 28;
    if (!record || size < time_code_size) return {};
    const uint32_t drop_frame = field_u32(record);
    char text[48];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", field_u32(record + 4), field_u32(record + 8),
                  field_u32(record + 12), drop_frame ? ';' : ':', field_u32(record + 16));
    return text;
}

char picture_type_of(uint8_t flags) {
    switch (flags & 0x30) {
    case 0x00:
        return 'I';
    case 0x20:
        return 'P';
    default:
        return 'B';
    }
}

}  // namespace mxfdemux
