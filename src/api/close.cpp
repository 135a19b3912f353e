#include "api/close.h"

#include "klv/partitions.h"

namespace mxf {

void close_instance(instance& inst) {
    for (auto& file : inst.files) release_file_structure(inst, file);
    inst.files.clear();
    inst.file_name.clear();
    inst.file_name_w.clear();
    inst.file_open = 0;
    inst.wide_name = 0;
    inst.operational_pattern = 0;
}

}  // namespace mxf
