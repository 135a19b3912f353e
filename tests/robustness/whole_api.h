// One input through every export a host uses, as the robustness sweeps run
// it: open the bytes through external I/O, read every information record
// (each byte the records point to included), attach every stream, push to
// the end in push mode, seek a few ways with a little pushing after each,
// then the same in pull mode with each stream on a parser of its own, and
// close. What breaks the exports' documented results, the delivery protocol
// or the bound on calls is reported as a problem; reads outside a buffer and
// leaks are the sanitizer build's to catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vx_demux_mxf.h"

namespace mxf::test::robustness {

struct run_limits {
    uint32_t chunk_limit = 4096;     // push mode
    uint64_t calls_after_seek = 24;  // pushes or pull requests after each seek
    bool digests = true;             // the bufstreams read every byte they are handed
};

// Pushes (or pull requests) that a run to the end may take: a few calls for
// every 64 bytes of the file and stream, and one for every unit the streams'
// indexes hold (clip-wrapped sound may have units of a sample), no more
// units than bytes; more is taken for a hang.
uint64_t call_bound(std::size_t file_size, uint32_t streams, uint64_t indexed_units);

struct run_report {
    int32_t open_result = -1;
    uint32_t streams = 0;
    uint32_t attached = 0;  // in push mode
    uint64_t units_pushed = 0, units_pulled = 0;
    bool push_ended = false, pull_ended = false;
    std::vector<std::string> problems;  // "phase: what"
    std::string messages;               // what the library sent
    uint64_t checksum = 0;              // of the information records' bytes
};

run_report run_whole_api(const uint8_t* data, std::size_t size, const mxfdmux_settings& settings = {},
                         const run_limits& limits = {});

// Printed when the process aborts (a sanitizer build that finds a fault,
// with abort_on_error=1), so that the case can be found again.
void set_case_label(const std::string& label);

}  // namespace mxf::test::robustness
