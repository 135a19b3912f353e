#include "essence/picture_order.h"

#include <algorithm>
#include <numeric>

namespace mxf {

namespace {

// Temporal Offsets are 8-bit: no unit is shown further than this from
// where it is stored, so a window without an anchor is settled at this size.
constexpr std::size_t largest_window = 127;

int8_t clamp_offset(int64_t v) { return static_cast<int8_t>(std::clamp<int64_t>(v, -128, 127)); }

bool anchor(const picture_header& h) { return !h.found || h.type != picture_type::bidirectional; }

}  // namespace

void picture_order::add(uint64_t offset, const picture_header& header) {
    // An anchor shows after every unit stored before it: those are settled.
    if (anchor(header) || header.order_restart) settle();
    if (header.order_restart || !header.found) ++epoch_;
    window_.push_back({offset, header, epoch_});
    ++added_;
    if (!header.found) {
        // A unit whose headers could not be read is shown where it lies.
        ++epoch_;
        settle();
    } else if (window_.size() > largest_window) {
        settle();
    }
}

void picture_order::finish() { settle(); }

settled_unit picture_order::take() {
    const settled_unit u = settled_.front();
    settled_.pop_front();
    return u;
}

void picture_order::settle() {
    const std::size_t count = window_.size();
    if (count == 0) return;
    // Display order: by order count within each restart, stored order last.
    ranks_.resize(count);
    std::iota(ranks_.begin(), ranks_.end(), std::size_t(0));
    std::stable_sort(ranks_.begin(), ranks_.end(), [&](std::size_t a, std::size_t b) {
        const pending& x = window_[a];
        const pending& y = window_[b];
        if (x.epoch != y.epoch) return x.epoch < y.epoch;
        return x.header.order < y.header.order;
    });
    // ranks_[d] is the stored unit shown in slot base + d.
    std::vector<std::size_t> shown_at(count);
    for (std::size_t d = 0; d < count; ++d) shown_at[ranks_[d]] = d;

    for (std::size_t i = 0; i < count; ++i) {
        const pending& p = window_[i];
        const uint64_t position = base_ + i;
        settled_unit u{};
        u.position = position;
        u.offset = p.offset;
        u.temporal_offset = clamp_offset(int64_t(ranks_[i]) - int64_t(i));
        const picture_header& h = p.header;
        if (!h.found) {
            u.frame_kind = 1;
            settled_.push_back(u);
            continue;
        }
        uint64_t key = position;
        switch (h.type) {
        case picture_type::intra:
        case picture_type::unknown:
            u.frame_kind = 1;
            if (have_key_) {
                previous_key_ = last_key_;
                have_previous_key_ = true;
            }
            last_key_ = position;
            have_key_ = true;
            predicted_since_key_ = false;
            if (h.gop_header) closed_gop_ = h.closed_gop;
            break;
        case picture_type::predicted:
            u.frame_kind = 2;
            u.flags = flag_forward_prediction | 0x02;
            key = have_key_ ? last_key_ : position;
            predicted_since_key_ = true;
            break;
        case picture_type::bidirectional:
            u.frame_kind = 3;
            u.flags = flag_forward_prediction | flag_backward_prediction | 0x03;
            // B pictures stored before the first P of an open GOP still
            // refer to the GOP before it.
            key = !have_key_                                                   ? position
                  : predicted_since_key_ || closed_gop_ || !have_previous_key_ ? last_key_
                                                                               : previous_key_;
            break;
        }
        u.key_frame_offset = clamp_offset(int64_t(key) - int64_t(position));
        // ffmpeg's writer marks the AVC pictures other than B pictures so.
        if (coding_ == picture_coding::avc && h.type != picture_type::bidirectional) u.flags |= 0x04;
        if (h.sequence_header) u.flags |= flag_sequence_header;
        bool random_access = h.random_access;
        if (coding_ == picture_coding::mpeg2 && h.type == picture_type::intra) {
            // An I picture shown where it is stored has no leading pictures
            // that need the GOP before; a closed GOP's leading pictures need
            // only it.
            random_access = (h.gop_header && (h.closed_gop || h.broken_link)) || shown_at[i] == i;
        }
        if (random_access && h.type == picture_type::intra) u.flags |= flag_random_access;
        settled_.push_back(u);
    }
    base_ += count;
    window_.clear();
}

}  // namespace mxf
