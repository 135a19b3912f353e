// The host's callbacks (messages, put_bytes, info_call) may call the library
// back. The calls that would change or free what the running call uses are
// refused there: the instance counts its running callbacks.
#pragma once

#include "core/instance.h"

namespace mxf {

// Called from one of the instance's running callbacks.
inline bool inside_callback(const instance& inst) { return inst.callbacks_running > 0; }

// True, after "<call> - Not allowed from a callback of this instance" (sent
// once: a callback that calls again while the refusal is being reported is
// refused in silence), when a callback of the instance is running.
inline bool refuse_inside_callback(const instance& inst, const char* call_name) {
    if (!inside_callback(inst)) return false;
    if (!inst.reporting_refusal) {
        inst.reporting_refusal = true;
        report_error(inst, "%s - Not allowed from a callback of this instance", call_name);
        inst.reporting_refusal = false;
    }
    return true;
}

}  // namespace mxf
