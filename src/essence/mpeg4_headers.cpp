#include "essence/mpeg4_headers.h"

#include "essence/start_codes.h"

namespace mxf {

namespace {

constexpr uint8_t vop_start_code = 0xb6;

}  // namespace

void list_vop_units(const uint8_t* data, std::size_t size, std::vector<vop_unit>& units) {
    units.clear();
    std::size_t unit_start = 0;
    bool header_pending = false;
    for (std::size_t i = find_start_code(data, size, 0); i + 3 < size; i = find_start_code(data, size, i + 4)) {
        const uint8_t code = data[i + 3];
        if (code == vop_start_code) {
            const std::size_t at = units.empty() ? 0 : (header_pending ? unit_start : i);
            const uint8_t coding_type = i + 4 < size ? data[i + 4] >> 6 : 0;
            units.push_back({at, coding_type});
            header_pending = false;
        } else if (!header_pending) {
            unit_start = i;
            header_pending = true;
        }
    }
    if (units.empty()) units.push_back({0, 0});
}

}  // namespace mxf
