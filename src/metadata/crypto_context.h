// The cryptographic context of encrypted essence (SMPTE ST 429-6): a DM set
// whose SourceEssenceContainer names the essence container of the elements
// before they were encrypted.
#pragma once

#include "klv/klv.h"
#include "metadata/local_set.h"

namespace mxf {

bool is_crypto_context_key(const mxf_ul& key);

// Reads the set's SourceEssenceContainer into the file's header metadata
// (crypto_source_container, crypto_context_met). 1 only for a failure of the
// set walk.
result read_crypto_context(set_context& ctx);

}  // namespace mxf
