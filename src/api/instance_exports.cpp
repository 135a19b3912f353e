// mxfDemuxNew, mxfDemuxFree and mxfDemuxGetAPIExt.
#include <cstring>
#include <new>

#include "api/close.h"
#include "api/export_frame.h"
#include "core/instance.h"

namespace mxf {

namespace {

// Stands in for message callbacks the caller left null, so that the report functions can call
// through the fields without testing them.
void ignore_message(void*, const char*, ...) {}
void ignore_progress(void*, int32_t, const char*, ...) {}

constexpr char library_version[] = "15.4.0.20288";
constexpr char platform_tag[] = "VXPLATFORM_X64";

// Answers by writing into the caller's buffer, whose size is not passed in: it must have room for
// 4 bytes for query 3, 12 for query 4 and 14 for query 5. A null buffer or another query code
// gives 1 and writes nothing.
int32_t api_ext_query(uint32_t query, void* buffer) {
    if (!buffer) return 1;
    switch (query) {
    case 3: {
        const uint32_t one = 1;
        // Copied bytewise because the caller's buffer need not be aligned for a uint32_t.
        std::memcpy(buffer, &one, sizeof one);
        return 0;
    }
    case 4:
        // The terminator is left out here and in the next case, so a caller that wants a C string
        // must zero the buffer beforehand.
        std::memcpy(buffer, library_version, sizeof library_version - 1);
        return 0;
    case 5:
        std::memcpy(buffer, platform_tag, sizeof platform_tag - 1);
        return 0;
    default:
        return 1;
    }
}

// The instance lies in memory from its own callbacks, so they are copied out before the destructor
// ends the record that holds them. The destructor does not release what the raw pointers in files,
// streams and parsers own; the close sequence has to run first if anything was opened.
void destroy(instance* inst) {
    vx_callbacks_t callbacks = inst->callbacks;
    inst->~mxfdmux_instance();
    callbacks.free(callbacks.context, inst);
}

// Fails the half-built instance after its message.
mxfdmux_tt fail_new(instance* inst, const char* message) {
    // The message must go out before destroy, because the callback it uses is stored in the
    // instance.
    report_error(*inst, message);
    destroy(inst);
    return nullptr;
}

// Builds an instance in three stages: complete the callbacks, allocate and construct the record,
// then check the settings. A null result means failure; once the record exists, a failure is also
// reported and the record released.
mxfdmux_tt new_instance(const vx_callbacks_t* callbacks, const mxfdmux_settings* settings) {
    // Zeroed, so a null callbacks argument leaves every field null and the defaults below fill
    // them all.
    vx_callbacks_t local{};
    if (callbacks) local = *callbacks;
    // The defaults come before the check of the allocation fields, which already reports through
    // error_message.
    if (!local.error_message) local.error_message = ignore_message;
    if (!local.warning_message) local.warning_message = ignore_message;
    if (!local.info_message) local.info_message = ignore_message;
    if (!local.spare_message) local.spare_message = ignore_message;
    if (!local.progress_message) local.progress_message = ignore_progress;

    bool all_null = !local.malloc && !local.free && !local.realloc;
    bool all_set = local.malloc && local.free && local.realloc;
    if (!all_null && !all_set) {
        local.error_message(local.context,
                            "All the malloc and free and realloc fields of the vx_callbacks_t structure must have a "
                            "value of either NULL or non-NULL");
    }
    // Replaced whatever the caller passed, so a mix of null and non-null fields leads to the
    // message above but does not stop the creation.
    local.malloc = library_malloc;
    local.free = library_free;
    local.realloc = library_realloc;

    void* block = local.malloc(local.context, sizeof(instance));
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(instance));
    instance* inst = new (block) instance();
    // Has to precede the settings checks, since fail_new both reports and frees through the
    // instance's callbacks.
    inst->callbacks = local;

    if (!settings) return fail_new(inst, "mxfDemuxNew - Invalid settings parameter");
    inst->settings = *settings;

    if (settings->external_io) {
        const mxfdmux_external_io& io = *settings->external_io;
        // One of the two open functions is enough, whereas seek, read and close are all required.
        if (!io.open && !io.openW) return fail_new(inst, "mxfDemuxNew - Invalid external I/O open settings parameter");
        if (!io.seek || !io.read || !io.close)
            return fail_new(inst, "mxfDemuxNew - Invalid external I/O settings parameter");
        // Copied by value: a size set through mxfDemuxUpdateFilesize before an open changes this
        // copy.
        inst->external_io = io;
        inst->external_io_used = true;
    }

    // Mode 0 leaves index files alone, 1 both reads and writes them, 2 only reads them. Any other
    // value fails the creation.
    switch (settings->index_mode) {
    case 0:
        break;
    case 1:
        inst->index_read = inst->index_write = true;
        break;
    case 2:
        inst->index_read = true;
        break;
    default:
        return fail_new(inst, "mxfDemuxNew - Invalid index mode settings parameter");
    }
    return inst;
}

}  // namespace

}  // namespace mxf

using namespace mxf;

extern "C" MXFDMUX_API mxfdmux_tt mxfDemuxNew(const vx_callbacks_t* callbacks, void*,
                                              const mxfdmux_settings* settings) {
    return guarded(mxfdmux_tt(nullptr), [&] { return new_instance(callbacks, settings); });
}

extern "C" MXFDMUX_API void mxfDemuxFree(mxfdmux_tt demux) {
    if (!demux) return;
    bool refused = false;
    // The record goes whatever the close sequence meets.
    guarded([&] {
        export_frame frame(demux, "mxfDemuxFree");
        refused = frame.refused_in_callback();
        if (!refused) close_instance(*demux);
    });
    if (!refused) destroy(demux);
}

extern "C" MXFDMUX_API mxfdmux_api_ext_query_fn mxfDemuxGetAPIExt(uint32_t query_code) {
    // Only code 1 yields the query function; any other code yields null, so the caller must test
    // the pointer before calling it.
    return guarded(mxfdmux_api_ext_query_fn(nullptr), [&] { return query_code == 1 ? api_ext_query : nullptr; });
}
