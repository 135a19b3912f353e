#include "byte_source.h"

#include <algorithm>
#include <cstring>

namespace vxgst {

byte_source::byte_source() = default;

byte_source::~byte_source() { reset(); }

void byte_source::use_pull(GstPad* sinkpad, uint64_t size) {
    reset();
    pad_ = sinkpad;
    pull_ = true;
    size_ = size;
}

void byte_source::use_push() {
    reset();
    pull_ = false;
}

void byte_source::reset() {
    for (kept_buffer& k : kept_) gst_buffer_unref(k.buffer);
    kept_.clear();
    pad_ = nullptr;
    pull_ = false;
    size_ = 0;
    position_ = 0;
    furthest_ = 0;
    pull_flow_ = GST_FLOW_OK;
    lost_bytes_ = false;
}

void byte_source::append(GstBuffer* buffer) {
    const uint64_t n = gst_buffer_get_size(buffer);
    if (n == 0) {
        gst_buffer_unref(buffer);
        return;
    }
    kept_.push_back({size_, buffer, n});
    size_ += n;
    release_behind();
}

mxfdmux_external_io byte_source::io_record() {
    mxfdmux_external_io io{};
    io.open = open_file;
    io.openW = open_file_w;
    io.seek = seek_file;
    io.read = read_file;
    io.close = close_file;
    io.file_size = size_;
    io.io_context = this;
    return io;
}

int32_t byte_source::open_file(void* context, const char*, void** handle) {
    auto* self = static_cast<byte_source*>(context);
    self->position_ = 0;
    *handle = self;
    return 0;
}

int32_t byte_source::open_file_w(void* context, const wchar_t*, void** handle) {
    return open_file(context, nullptr, handle);
}

int32_t byte_source::seek_file(void* context, void*, uint64_t position) {
    auto* self = static_cast<byte_source*>(context);
    if (position > self->size_) return 1;
    self->position_ = position;
    return 0;
}

int32_t byte_source::read_file(void* context, void*, void* buffer, uint32_t count) {
    auto* self = static_cast<byte_source*>(context);
    if (!buffer || count == 0 || self->position_ >= self->size_) return 0;
    const uint64_t left = self->size_ - self->position_;
    count = uint32_t(std::min<uint64_t>(count, left));
    // The library's read result is signed.
    count = std::min<uint32_t>(count, uint32_t(INT32_MAX));
    auto* out = static_cast<uint8_t*>(buffer);
    return self->pull_ ? self->read_pulled(out, count) : self->read_kept(out, count);
}

void byte_source::close_file(void*, void** handle) {
    if (handle) *handle = nullptr;
}

int32_t byte_source::read_pulled(uint8_t* out, uint32_t count) {
    // Upstream fills the library's own memory where it can (filesrc does),
    // which saves a copy; an element that hands back a buffer of its own is
    // copied from.
    GstBuffer* target = gst_buffer_new_wrapped_full(GstMemoryFlags(0), out, count, 0, count, nullptr, nullptr);
    GstBuffer* got = target;
    const GstFlowReturn flow = gst_pad_pull_range(pad_, position_, count, &got);
    if (flow != GST_FLOW_OK) {
        if (got == target) gst_buffer_unref(target);
        pull_flow_ = flow;
        return 0;
    }
    gsize n = gst_buffer_get_size(got);
    if (n > count) n = count;
    if (got != target) {
        gst_buffer_extract(got, 0, out, n);
        gst_buffer_unref(got);
        gst_buffer_unref(target);
    } else {
        gst_buffer_unref(got);
    }
    position_ += n;
    return int32_t(n);
}

int32_t byte_source::read_kept(uint8_t* out, uint32_t count) {
    if (kept_.empty() || position_ < kept_.front().offset) {
        lost_bytes_ = true;
        return 0;
    }
    // The buffer holding position_: the last one that starts at or before it.
    auto it = std::upper_bound(kept_.begin(), kept_.end(), position_,
                               [](uint64_t pos, const kept_buffer& k) { return pos < k.offset; });
    --it;
    uint32_t done = 0;
    while (done < count && it != kept_.end()) {
        const uint64_t inside = position_ - it->offset;
        const uint64_t n = std::min<uint64_t>(it->size - inside, count - done);
        gst_buffer_extract(it->buffer, gsize(inside), out + done, gsize(n));
        done += uint32_t(n);
        position_ += n;
        ++it;
    }
    furthest_ = std::max(furthest_, position_);
    return int32_t(done);
}

void byte_source::release_behind() {
    // Buffers wholly behind the kept window go; the newest one always stays.
    if (furthest_ <= kept_behind) return;
    const uint64_t keep_from = furthest_ - kept_behind;
    while (kept_.size() > 1 && kept_.front().offset + kept_.front().size <= keep_from &&
           kept_[1].offset + kept_[1].size <= keep_from) {
        gst_buffer_unref(kept_.front().buffer);
        kept_.pop_front();
    }
}

}  // namespace vxgst
