// Units assembled from the pieces a stream's bufstream receives: the bytes of
// each piece, the timing record after a unit's first piece and the unit
// information record after every piece.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../common/md5.h"

namespace mxfdemux {

struct unit_record {
    int32_t stream = 0;
    uint64_t number = 0;          // in its stream; after a seek counted from the key unit
    int64_t key_offset = 0;       // of the first piece's unit information record
    int64_t value_offset = 0;     // same
    uint64_t size = 0;            // bytes delivered over all pieces, an inserted configuration included
    int64_t timestamp = 0;        // 27 MHz ticks
    int64_t duration = 0;         // end minus start of the timing record; 0 when the end is 0
    uint32_t flags = 0;           // OR of the pieces' flags
    std::string md5;              // lowercase hex, when hashing
    bool complete = false;        // a piece flagged 0x4 ended it
    uint64_t announced_size = 0;  // the sum of the pieces' size fields
    std::string timecode;         // of the unit's timecode record (HH:MM:SS:FF, ';' for drop frame); empty without one
};

inline constexpr uint32_t piece_starts_unit = 0x1;
inline constexpr uint32_t piece_completes_unit = 0x4;

class unit_assembler {
public:
    using unit_handler = std::function<void(const unit_record&)>;

    unit_assembler(int32_t stream, uint64_t first_number, bool hash, unit_handler on_unit);

    // The bytes of the current piece, as they arrive.
    void bytes(const uint8_t* data, std::size_t size);
    // A timing record (0xF001000): it belongs to the next unit that starts.
    void timing(const uint8_t* record, std::size_t size);
    // A timecode record (0xF000005): like the timing record, it belongs to
    // the next unit that starts.
    void timecode(const uint8_t* record, std::size_t size);
    // The unit information record (0xD1000) that closes a piece.
    void piece(const uint8_t* record, std::size_t size);
    // The end of the stream: a unit still open is handed over incomplete.
    void finish();

    // Numbers the next unit `first_number` (after a seek: the key unit).
    void restart(uint64_t first_number);

    uint64_t units() const { return units_; }
    uint64_t total_bytes() const { return total_bytes_; }

private:
    void start_unit(const uint8_t* record);
    void hand_over();
    void take_piece_bytes();

    int32_t stream_;
    uint64_t next_number_;
    bool hash_;
    unit_handler on_unit_;

    bool in_unit_ = false;
    bool timing_pending_ = false;
    int64_t pending_duration_ = 0;
    std::string pending_timecode_;
    uint64_t piece_bytes_ = 0;         // bytes of the current piece so far
    std::vector<uint8_t> piece_data_;  // the same bytes, when hashing
    unit_record unit_;
    vx_md5::md5 md5_;
    uint64_t units_ = 0;
    uint64_t total_bytes_ = 0;
};

// 27 MHz ticks as HH:MM:SS.mmm (a leading '-' when negative).
std::string format_ticks(int64_t ticks);

// 27 MHz ticks as seconds with six decimals (a leading '-' when negative).
std::string format_seconds(int64_t ticks);

// The first 28 bytes of a timecode record (a vx_time_code_t: drop frame,
// hours, minutes, seconds, frames, ...) as HH:MM:SS:FF, with ';' before the
// frames for drop frame; empty when the record is shorter.
std::string format_timecode(const uint8_t* record, std::size_t size);

// The picture type an index entry's Flags give (SMPTE ST 377-1: bit 5
// forward, bit 4 backward prediction): 'I', 'P' or 'B'.
char picture_type_of(uint8_t flags);

}  // namespace mxfdemux
