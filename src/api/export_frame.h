// The frame every exported function shares: a null instance fails at once
// and silently; argument and state checks report "<export> - <reason>".
#pragma once

#include <cstdint>
#include <string>

#include "api/instance.h"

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

}  // namespace mxf
