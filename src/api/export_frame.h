// The frame every exported function shares: a null instance fails at once
// and silently; argument and state checks report "<export> - <reason>"; the
// body runs under a guard so that no exception reaches the C caller.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/call_scope.h"
#include "core/instance.h"

namespace mxf {

class export_frame {
public:
    export_frame(mxfdmux_tt handle, const char* export_name) : inst_(handle), name_(export_name) {}

    // False for a null instance; nothing may be reported then.
    explicit operator bool() const { return inst_ != nullptr; }
    instance& inst() const { return *inst_; }

    // A failed argument check: reports the full message (which begins with
    // the export's name) and returns false.
    template <class... Args>
    bool check(bool ok, const char* message, Args... args) const {
        if (!ok) report_error(*inst_, message, args...);
        return ok;
    }

    // True after "<export> - Not allowed from a callback of this instance"
    // when the export was called from one of the host's callbacks: the
    // exports that change or free what the running call uses refuse there.
    bool refused_in_callback() const { return refuse_inside_callback(*inst_, name_); }
    // Called from one of the host's callbacks (without a message).
    bool in_callback() const { return inside_callback(*inst_); }

    // "<export> - A file is not open" unless a file is open.
    bool require_open() const;
    // Same check, with the message ending in a full stop.
    bool require_open_with_stop() const;

    // The first parser in list order with this number, or null after
    // "<export> - Invalid parser number".
    mxf_parser* find_parser(uint32_t parser_number) const;

private:
    void report_with_name(const char* reason) const;

    instance* inst_;
    const char* name_;
};

// The first parser with that number, without any message.
mxf_parser* find_parser_by_number(const instance& inst, uint32_t parser_number);

// Runs an export's body; an exception (an allocation of a standard container
// or of `new` that failed) ends it with the export's failure value. What the
// body built is released by its owners as the exception unwinds. With an
// instance and a message, the message is reported first: the export's own
// text for an allocation that failed.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <class Result, class Body>
Result guarded(mxfdmux_tt demux, const char* message, Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        try {
            if (demux) report_error(*demux, message);
        } catch (...) {
        }
        return failure;
    }
}

// For the exports that return nothing.
template <class Body, class = std::enable_if_t<std::is_void_v<std::invoke_result_t<Body>>>>
void guarded(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace mxf
