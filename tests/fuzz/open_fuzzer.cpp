// libFuzzer target: every input is an MXF file, opened and described through
// the exported functions (see api_sequence.h), then demultiplexed: every
// stream pushed to the end with a small chunk limit, seeks of every kind,
// the same in pull mode (demux_host.h's sweep). Each runs once as a finished
// file and once as one that may still grow (converting sound units). A fault of the delivery protocol
// (a piece whose record gives another size than was delivered, a unit
// without its first-piece flag, a key offset that changes inside a unit) is a finding
// like a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "api_sequence.h"
#include "demux_host.h"

namespace {

void check(const mxf::test::demux_host::sweep_outcome& out) {
    if (out.faults == 0) return;
    std::fprintf(stderr, "delivery protocol fault: %s\n", out.first_fault.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    namespace seq = mxf::test::api_sequence;
    namespace dh = mxf::test::demux_host;
    seq::run(data, size);
    seq::run(data, size, nullptr, seq::growing_file_settings());
    check(dh::sweep(data, size));
    // The second sweep converts sound units too.
    mxfdmux_settings growing = seq::growing_file_settings();
    growing.convert_units = 1;
    check(dh::sweep(data, size, growing));
    return 0;
}
