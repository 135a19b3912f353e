#include "index/external_index.h"

namespace mxf {

// Reading external index files is not supported yet: the indexes are always
// built from the file itself.
result try_external_index(instance&, file_structure&) { return result::unusable; }

}  // namespace mxf
