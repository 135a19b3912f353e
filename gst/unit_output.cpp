#include "unit_output.h"

#include <cstring>

namespace vxgst {
namespace {

constexpr uint32_t unit_info_size = 82;
constexpr uint32_t timing_size = 72;

template <typename T>
T field(const uint8_t* p) {
    T v{};
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

unit_output::unit_output(uint32_t chunk_limit, deliver_fn deliver, void* owner)
    : chunk_limit_(chunk_limit), deliver_(deliver), owner_(owner) {
    bs_.put_bytes = put_bytes;
    bs_.chunk_limit = unit_output::chunk_limit;
    bs_.info_call = info_call;
    bs_.private_data = this;
}

unit_output::~unit_output() { drop(); }

void unit_output::drop() {
    if (piece_) gst_buffer_unref(piece_);
    piece_ = nullptr;
    if (unit_.buffer) gst_buffer_unref(unit_.buffer);
    unit_ = finished_unit{};
    in_unit_ = false;
    timing_pending_ = false;
    timecode_pending_ = false;
}

uint32_t unit_output::put_bytes(bufstream_tt* bs, const uint8_t* bytes, uint32_t count) {
    unit_output* s = self(bs);
    if (count == 0) return 0;
    // One memory per piece: a unit that fits the chunk limit is one memory,
    // copied once out of the library's buffer.
    GstMemory* memory = gst_allocator_alloc(nullptr, count, nullptr);
    if (!memory) return 0;
    GstMapInfo map;
    if (!gst_memory_map(memory, &map, GST_MAP_WRITE)) {
        gst_memory_unref(memory);
        return 0;
    }
    std::memcpy(map.data, bytes, count);
    gst_memory_unmap(memory, &map);
    if (!s->piece_) s->piece_ = gst_buffer_new();
    gst_buffer_append_memory(s->piece_, memory);
    return count;
}

uint32_t unit_output::chunk_limit(bufstream_tt* bs) { return self(bs)->chunk_limit_; }

uint32_t unit_output::info_call(bufstream_tt* bs, uint32_t, uint32_t id, void* record, uint32_t size) {
    unit_output* s = self(bs);
    const auto* r = static_cast<const uint8_t*>(record);
    if (!r) return 0;
    if (id == timing_id && size >= timing_size) {
        // It follows a unit's first piece and comes before the record that
        // starts the unit.
        s->pending_start_ = field<int64_t>(r);
        s->pending_end_ = field<int64_t>(r + 8);
        s->pending_value_length_ = field<uint32_t>(r + 16);
        s->timing_pending_ = true;
    } else if (id == timecode_id && size >= sizeof(vx_time_code_t)) {
        std::memcpy(&s->pending_timecode_, r, sizeof(vx_time_code_t));
        s->timecode_pending_ = true;
    } else if (id == unit_info_id && size >= unit_info_size) {
        s->piece(r);
    }
    return 0;
}

void unit_output::start_unit(const uint8_t* record) {
    unit_ = finished_unit{};
    unit_.buffer = gst_buffer_new();
    unit_.key_offset = field<int64_t>(record + 16);
    unit_.value_offset = field<int64_t>(record + 24);
    unit_.timestamp = field<int64_t>(record + 32);
    unit_.timestamp_valid = unit_.timestamp >= 0;
    if (timing_pending_) {
        if (pending_end_ != 0) unit_.duration = pending_end_ - pending_start_;
        unit_.value_length = pending_value_length_;
    }
    if (timecode_pending_) {
        unit_.timecode = pending_timecode_;
        unit_.has_timecode = true;
    }
    timing_pending_ = false;
    timecode_pending_ = false;
    in_unit_ = true;
}

void unit_output::piece(const uint8_t* record) {
    const uint32_t flags = field<uint32_t>(record + 12);
    // A piece that starts a unit ends the one still open, as a piece without
    // the start flag starts one when none is open.
    if (flags & starts_unit) {
        hand_over();
        start_unit(record);
    } else if (!in_unit_) {
        start_unit(record);
    }
    unit_.flags |= flags;
    if (piece_) {
        unit_.buffer = gst_buffer_append(unit_.buffer, piece_);
        piece_ = nullptr;
    }
    if (flags & completes_unit) {
        unit_.complete = true;
        hand_over();
    }
}

void unit_output::hand_over() {
    if (!in_unit_) return;
    in_unit_ = false;
    finished_unit u = unit_;
    unit_ = finished_unit{};
    deliver_(owner_, u);
    if (u.buffer) gst_buffer_unref(u.buffer);
}

void unit_output::finish() {
    if (piece_) {
        if (!in_unit_) {
            unit_ = finished_unit{};
            unit_.buffer = gst_buffer_new();
            in_unit_ = true;
        }
        unit_.buffer = gst_buffer_append(unit_.buffer, piece_);
        piece_ = nullptr;
    }
    hand_over();
}

}  // namespace vxgst
