// The tool's command line: the global options, which set fields of the
// library's settings records, and the options of each command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vx_demux_mxf.h"

namespace mxfdemux {

// One field of mxfdmux_settings or of mxfdmux_parser_settings per option.
struct global_options {
    bool growing = false;
    uint32_t open_timeout = 0;
    uint32_t parse_timeout = 0;
    bool convert_units = false;
    bool keep_unit_header = false;
    uint16_t scan_limit = 0;
    uint8_t index_mode = 0;
    std::optional<std::string> index_file;
    uint8_t index_version_policy = 0;
    bool open_external_files = false;
    uint32_t buffer_size = 0;  // 0: the library's default
    bool show_progress = false;
    // open_all_essence 0: only the essence of the library's tables opens.
    bool known_essence_only = false;
    bool map_files = false;  // map_pulled_files
};

enum class seek_kind { none, unit, time, offset };

struct command_line {
    std::string command;
    std::string file;
    bool help = false;
    bool version = false;
    global_options global;

    bool json = false;                 // info
    bool csv = false;                  // index, packets
    std::vector<int32_t> streams;      // index, packets, extract: empty means every stream
    bool md5 = false;                  // packets
    bool pull = false;                 // packets
    uint32_t chunk = 1024 * 1024;      // packets: chunk limit of the tool's bufstreams
    seek_kind seek = seek_kind::none;  // packets
    int64_t seek_position = 0;         // unit number, 27 MHz ticks or byte offset
    std::string seek_text;             // the position as given, for messages
    bool next_key_frame = false;       // packets
    bool previous_key_frame = false;   // packets
    int64_t stop_unit = 0;             // packets: 0 none
    std::optional<uint64_t> count;     // packets
    std::string output_dir;            // extract; dm: the file a framework's value goes to
    bool force = false;                // extract: overwrite existing stream files
    // dm: the framework whose value is written, as 32 hex digits.
    std::optional<std::string> framework;
};

// Parses argv; on failure returns false with a one-line message (without the
// "error: " prefix) in `error`.
bool parse_command_line(int argc, const char* const* argv, command_line& line, std::string& error);

// The library's settings for these options; `convert_units` replaces the
// option's value where a command needs the conversion for some streams.
// The settings keep a pointer into `options` (the index file name).
mxfdmux_settings make_settings(const global_options& options, bool convert_units);
mxfdmux_parser_settings make_parser_settings(const global_options& options);

// The help of a command (its own options, pointing to the main help for the
// global ones), or with an empty or unknown command the main help, which
// lists the commands and the global options.
std::string help_text(const std::string& command);
// "mxfdemux TOOL_VERSION\nlibvx_demux_mxf LIBRARY_VERSION\n", the library's
// version from its extended query 4.
std::string version_text(const char* tool_version);
// The long names of the options a command takes, global options included.
std::vector<std::string> option_names_of(const std::string& command);

}  // namespace mxfdemux
