// From the picture headers of a stream in stored order to what a writer's
// index table says of each unit: where it is shown (Temporal Offset), which
// key frame it needs (Key-Frame Offset) and its Flags, as SMPTE ST 377-1
// clause 11.3.2 and the writers' tables use them. A unit's place in display
// order is settled once the next anchor picture (I or P) is known, so units
// wait in a window until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "essence/picture_header.h"

namespace mxf {

// Index entry Flags (SMPTE ST 377-1 clause 11.3.2.1).
inline constexpr uint8_t flag_random_access = 0x80;
inline constexpr uint8_t flag_sequence_header = 0x40;
inline constexpr uint8_t flag_forward_prediction = 0x20;
inline constexpr uint8_t flag_backward_prediction = 0x10;

enum class picture_coding : uint8_t { none, mpeg2, avc, hevc };

// One settled unit: its stored position and what its entry holds, and the
// Temporal Offset of the presentation slot with the same number.
struct settled_unit {
    uint64_t position;       // stored order
    uint64_t offset;         // as given to add()
    int8_t temporal_offset;  // of slot `position`
    int8_t key_frame_offset;
    uint8_t flags;
    uint8_t frame_kind;  // 1 I, 2 P, 3 B
};

class picture_order {
public:
    explicit picture_order(picture_coding coding) : coding_(coding) {}

    // The next unit in stored order, at file offset `offset`.
    void add(uint64_t offset, const picture_header& header);
    // No unit follows (the end of the essence): the window is settled.
    void finish();

    // Settled units not taken yet, in stored order.
    bool has_settled() const { return !settled_.empty(); }
    settled_unit take();

    uint64_t added() const { return added_; }
    // Units added but not settled, and the offset of the last one.
    std::size_t waiting() const { return window_.size(); }
    uint64_t last_offset() const { return window_.empty() ? 0 : window_.back().offset; }

private:
    struct pending {
        uint64_t offset;
        picture_header header;
        uint64_t epoch;  // display order count restarts
    };
    void settle();

    picture_coding coding_;
    std::deque<pending> window_;
    std::deque<settled_unit> settled_;
    std::vector<std::size_t> ranks_;
    uint64_t added_ = 0;
    uint64_t base_ = 0;  // stored position of the window's first unit
    uint64_t epoch_ = 0;

    // Key frames for the Key-Frame Offsets: the last I picture, the one
    // before it, and whether a P picture has come since the last one (the
    // B pictures before it still depend on the GOP before).
    bool have_key_ = false;
    bool have_previous_key_ = false;
    uint64_t last_key_ = 0;
    uint64_t previous_key_ = 0;
    bool predicted_since_key_ = false;
    bool closed_gop_ = false;
};

}  // namespace mxf
