// One stream's bufstream: takes the pieces the library pushes and the
// records that follow them, and hands over each unit as one GstBuffer with
// its timing, offsets and timecode.
#pragma once

#include <gst/gst.h>

#include <cstdint>

#include "vx_demux_mxf.h"

namespace vxgst {

// A unit as it leaves the bufstream. The receiver takes the buffer by
// setting the field to null; a buffer left there is released.
struct finished_unit {
    GstBuffer* buffer = nullptr;
    int64_t timestamp = 0;     // 27 MHz ticks
    int64_t duration = 0;      // 27 MHz ticks; 0 when unknown
    bool timestamp_valid = false;
    int64_t key_offset = 0;    // file offset of the unit's KLV key
    int64_t value_offset = 0;  // file offset of its first value byte
    uint64_t value_length = 0; // stored length of the value; 0 when not told
    uint32_t flags = 0;        // OR of the pieces' flags
    bool complete = false;     // its last piece was flagged as completing it
    bool has_timecode = false;
    vx_time_code_t timecode{};
};

class unit_output {
public:
    using deliver_fn = void (*)(void* owner, finished_unit& unit);

    unit_output(uint32_t chunk_limit, deliver_fn deliver, void* owner);
    ~unit_output();
    unit_output(const unit_output&) = delete;
    unit_output& operator=(const unit_output&) = delete;

    bufstream_tt* bufstream() { return &bs_; }
    // Forgets the unit being assembled (a seek or a flush).
    void drop();
    // The end of the data: a unit still open is handed over incomplete.
    void finish();

    static constexpr uint32_t unit_info_id = 0xD1000;
    static constexpr uint32_t timing_id = 0xF001000;
    static constexpr uint32_t timecode_id = 0xF000005;
    static constexpr uint32_t starts_unit = 0x1;
    static constexpr uint32_t completes_unit = 0x4;

private:
    static uint32_t put_bytes(bufstream_tt* bs, const uint8_t* bytes, uint32_t count);
    static uint32_t chunk_limit(bufstream_tt* bs);
    static uint32_t info_call(bufstream_tt* bs, uint32_t offset, uint32_t id, void* record, uint32_t size);
    static unit_output* self(bufstream_tt* bs) { return static_cast<unit_output*>(bs->private_data); }

    void piece(const uint8_t* record);
    void start_unit(const uint8_t* record);
    void hand_over();

    bufstream_tt bs_{};
    uint32_t chunk_limit_;
    deliver_fn deliver_;
    void* owner_;

    GstBuffer* piece_ = nullptr;  // bytes of the current piece, until its record
    bool in_unit_ = false;
    finished_unit unit_;

    bool timing_pending_ = false;
    int64_t pending_start_ = 0;
    int64_t pending_end_ = 0;
    uint32_t pending_value_length_ = 0;
    bool timecode_pending_ = false;
    vx_time_code_t pending_timecode_{};
};

}  // namespace vxgst
