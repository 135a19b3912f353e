// The inputs the robustness sweeps damage: files built with the project's
// fixture builder for the layouts the engine reads in different ways, the
// sample that ships with the project, and a few small files of the shared
// corpus, one per kind of essence the library reads (read when the corpus
// is there).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "mxf_writer.h"

namespace mxf::test::robustness {

struct sweep_input {
    const char* name;
    // The file's bytes; empty when it is not there.
    std::function<bytes()> load;
    // Single-byte corruptions in a default run, sized so that the whole
    // sweep stays quick in the sanitizer build: every case reads the file
    // to its end twice.
    std::size_t corruptions;
};

const std::vector<sweep_input>& sweep_inputs();

// The corpus file at `path` below the corpus folder; empty when absent.
bytes corpus_file(const std::string& path);

}  // namespace mxf::test::robustness
