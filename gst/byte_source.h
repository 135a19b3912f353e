// The bytes of the MXF file as the library reads them through its external
// I/O: pulled from upstream at any offset (pull mode), or kept from what
// upstream pushed, a file that grows as buffers arrive (push mode).
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <deque>

#include "vx_demux_mxf.h"

namespace vxgst {

class byte_source {
public:
    byte_source();
    ~byte_source();
    byte_source(const byte_source&) = delete;
    byte_source& operator=(const byte_source&) = delete;

    // Reads go to gst_pad_pull_range on `sinkpad` (a file of `size` bytes).
    void use_pull(GstPad* sinkpad, uint64_t size);
    // Reads are served from the buffers given to append().
    void use_push();
    // Push mode: the next buffer of the file (taken over).
    void append(GstBuffer* buffer);
    // Forgets everything (the element went back to READY).
    void reset();

    uint64_t size() const { return size_; }
    // The flow of the last failed pull (GST_FLOW_OK when none failed).
    GstFlowReturn pull_flow() const { return pull_flow_; }
    void clear_pull_flow() { pull_flow_ = GST_FLOW_OK; }
    // Push mode: a read asked for bytes that were already let go.
    bool lost_bytes() const { return lost_bytes_; }

    // The library's external I/O record over this source (its size field is
    // the size at the time of the call).
    mxfdmux_external_io io_record();

    // Push mode keeps this many bytes behind the furthest read, for the
    // library's look-backs; older buffers are released.
    static constexpr uint64_t kept_behind = 64u << 20;

private:
    static int32_t open_file(void* context, const char* name, void** handle);
    static int32_t open_file_w(void* context, const wchar_t* name, void** handle);
    static int32_t seek_file(void* context, void* handle, uint64_t position);
    static int32_t read_file(void* context, void* handle, void* buffer, uint32_t count);
    static void close_file(void* context, void** handle);

    int32_t read_pulled(uint8_t* out, uint32_t count);
    int32_t read_kept(uint8_t* out, uint32_t count);
    void release_behind();

    struct kept_buffer {
        uint64_t offset;
        GstBuffer* buffer;
        uint64_t size;
    };

    GstPad* pad_ = nullptr;
    bool pull_ = false;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    uint64_t furthest_ = 0;
    GstFlowReturn pull_flow_ = GST_FLOW_OK;
    bool lost_bytes_ = false;
    std::deque<kept_buffer> kept_;
};

}  // namespace vxgst
