// libFuzzer target: every input is an MXF file, opened and described through
// the exported functions (see api_sequence.h), once as a finished file and
// once as one that may still grow.
#include <cstddef>
#include <cstdint>

#include "api_sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    namespace seq = mxf::test::api_sequence;
    seq::run(data, size);
    seq::run(data, size, nullptr, seq::growing_file_settings());
    return 0;
}
