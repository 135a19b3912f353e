#include "essence/picture_scan.h"

#include "essence/mpeg2_headers.h"

namespace mxf {

picture_header picture_scan::read(const uint8_t* data, std::size_t size) {
    switch (coding_) {
    case picture_coding::mpeg2:
        return read_mpeg2_picture(data, size);
    case picture_coding::avc:
        return avc_.read_picture(data, size);
    case picture_coding::hevc:
        return hevc_.read_picture(data, size);
    case picture_coding::none:
        break;
    }
    return {};
}

}  // namespace mxf
