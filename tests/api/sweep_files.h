// The files the whole-API sweeps run over: small fixtures of the layouts the
// library reads in different ways (an interleaved OP1a body with an index
// table, one without that is indexed by scanning, clip-wrapped sound, an
// OP-Atom file), and a few small files of the corpus when it is there.
#pragma once

#include <string>
#include <vector>

#include "mxf_writer.h"

namespace mxf::test::sweep_files {

struct fixture {
    const char* name;
    bytes data;
};

std::vector<fixture> fixtures();

// Paths of small corpus files (under VX_CORPUS_DIR), among them one the
// library refuses; empty without the corpus.
std::vector<std::string> corpus_files();

}  // namespace mxf::test::sweep_files
