// mxfdemux info and mxfdemux dm: the file opened with the global options,
// then described by info.cpp and dm.cpp, which take an open instance.
#include <cstdio>

#include "commands.h"
#include "dm.h"
#include "host.h"
#include "info.h"

namespace mxfdemux {

int run_info(const command_line& o) {
    int status = 0;
    demux_handle handle = open_file(o.global, o.file, o.global.convert_units, status);
    if (!handle) return status;
    info_output out;
    out.json = o.json;
    if (!print_info(handle.get(), o.file, out)) return 1;
    if (out.json) {
        const std::string& document = out.j.text();
        std::fwrite(document.data(), 1, document.size(), stdout);
        std::printf("\n");
    }
    return 0;
}

int run_dm(const command_line& o) {
    int status = 0;
    demux_handle handle = open_file(o.global, o.file, o.global.convert_units, status);
    if (!handle) return status;
    return dm_command(handle.get(), o);
}

}  // namespace mxfdemux
