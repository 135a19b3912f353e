// The tool's commands; each returns the process's exit status.
#pragma once

#include "options.h"

namespace mxfdemux {

int run_info(const command_line& line);
int run_index(const command_line& line);
int run_packets(const command_line& line);
int run_extract(const command_line& line);
int run_dm(const command_line& line);
int run_index_check(const command_line& line);

// Checks the --stream numbers against the file's stream count; an empty list
// becomes every stream. False (with the message printed) on a bad number.
bool select_streams(const std::vector<int32_t>& named, uint32_t stream_count, std::vector<int32_t>& selected);

}  // namespace mxfdemux
