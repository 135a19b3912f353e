// mxfdemux: describes and demultiplexes MXF files through the library's
// public interface only.
#include <cstdio>
#include <string>

#include "../common/binary_stdout.h"
#include "commands.h"
#include "options.h"

int main(int argc, char** argv) {
    mxfdemux::use_binary_stdout();
    mxfdemux::command_line line;
    std::string error;
    if (!mxfdemux::parse_command_line(argc, argv, line, error)) {
        std::fprintf(stderr, "error: %s\n(mxfdemux --help lists the commands and options)\n", error.c_str());
        return 1;
    }
    if (line.help) {
        std::fputs(mxfdemux::help_text(line.command).c_str(), stdout);
        return 0;
    }
    if (line.version) {
        std::fputs(mxfdemux::version_text(MXFDEMUX_VERSION).c_str(), stdout);
        return 0;
    }
    if (line.command == "info") return mxfdemux::run_info(line);
    if (line.command == "index") return mxfdemux::run_index(line);
    if (line.command == "index-check") return mxfdemux::run_index_check(line);
    if (line.command == "packets") return mxfdemux::run_packets(line);
    if (line.command == "dm") return mxfdemux::run_dm(line);
    return mxfdemux::run_extract(line);
}
