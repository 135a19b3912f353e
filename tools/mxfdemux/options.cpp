#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "dm.h"

namespace mxfdemux {

namespace {

// The help of each command: what it does and its own options. Global options
// are listed in every help, since every command takes them.
struct command_help {
    const char* name;
    const char* synopsis;  // after "mxfdemux [global options] "
    const char* summary;   // the lines of the command list in the main help
    const char* options;
};

constexpr command_help command_helps[] = {
    {"info", "info [options] FILE", "  info FILE          print the file's information and every stream\n",
     "info options:\n"
     "  --json             print one JSON object instead of text\n"},
    {"index", "index [options] FILE",
     "  index FILE         print each stream's index: offset, temporal offset,\n"
     "                     key-frame offset and flags of every edit unit\n",
     "index options:\n"
     "  --stream N         only stream N (repeat for more)\n"
     "  --csv              print the index as CSV with the header line\n"
     "                     stream,entry,offset,temporal_offset,key_frame_offset,flags\n"},
    {"packets", "packets [options] FILE", "  packets FILE       demultiplex the streams and print one line per unit\n",
     "packets options:\n"
     "  --stream N         attach stream N (repeat for more; default: every stream)\n"
     "  --csv              print CSV with the header line\n"
     "                     stream,unit,key_offset,value_offset,size,timestamp,duration,flags,md5,\n"
     "                     pts_time,key,picture_type,timecode\n"
     "                     (timestamp and duration in 27 MHz ticks, pts_time in seconds;\n"
     "                     key 1 for a key frame by the unit's index entry; picture_type\n"
     "                     I, P or B; timecode HH:MM:SS:FF, ';' before FF for drop frame)\n"
     "  --md5              print the MD5 of every unit's bytes\n"
     "  --pull             pull mode: ask each stream for its units in turn\n"
     "  --chunk BYTES      push mode: most bytes a bufstream takes at once (default 1048576)\n"
     "  --seek-unit N      start at unit N ...\n"
     "  --seek-time SECONDS\n"
     "                     ... or at the unit at that time ...\n"
     "  --seek-offset BYTES\n"
     "                     ... or at the unit at that file offset\n"
     "  --next-key-frame   with a seek: start at the next key frame\n"
     "  --previous-key-frame\n"
     "                     with a seek: start at the previous key frame\n"
     "  --stop-unit N      stop delivering at unit N (with --seek-unit or no seek)\n"
     "  --count N          stop after N units\n"},
    {"index-check", "index-check FILE.idx",
     "  index-check FILE.idx\n"
     "                     whether the library reads an external index file, and\n"
     "                     the header of each of its blocks\n",
     "index-check has no options of its own; the global options are ignored.\n"},
    {"dm", "dm [options] FILE",
     "  dm FILE            list the descriptive metadata tracks and frameworks\n"
     "  dm FILE --framework ID -o PATH\n"
     "                     write the raw value of framework ID to PATH\n",
     "dm options:\n"
     "  --framework ID     the framework's InstanceUID, 32 hex digits\n"
     "  -o, --output PATH  the file its value is written to\n"},
    {"extract", "extract [options] FILE -o DIR",
     "  extract FILE -o DIR\n"
     "                     write each stream to DIR/stream<N>.<ext>: elementary\n"
     "                     streams as delivered (.m2v .h264 .h265 .dv .dnxhd .j2c\n"
     "                     .mp2, else .raw), sound as RIFF WAVE (.wav)\n",
     "extract options:\n"
     "  -o, --output DIR   folder for the stream files (made when missing)\n"
     "  --stream N         only stream N (repeat for more)\n"
     "  --force            overwrite stream files that exist already\n"},
};

constexpr const char global_help[] =
    "global options (each sets one field of the library's settings):\n"
    "  --growing                  the file may still be being written (growing_files)\n"
    "  --open-timeout MS          ms an open waits for a growing file\n"
    "  --parse-timeout MS         ms a push waits for a growing file\n"
    "  --convert-units            convert sound units before delivery (convert_units)\n"
    "  --keep-unit-header         deliver D-10 AES3 units with their 4-byte header\n"
    "  --scan-limit N             stop indexing past N units, 0 to 65535 (0: no limit)\n"
    "  --index-mode 0|1|2         external index file: 0 unused, 1 read and write,\n"
    "                             2 read only\n"
    "  --index-file PATH          external index file (default: FILE.idx)\n"
    "  --index-version-policy N   index file of another version: 0 ignore, 1 fail,\n"
    "                             other values up to 255 rebuild\n"
    "  --open-external-files      OP-Atom: also open the files holding the essence\n"
    "  --known-essence-only       refuse essence outside the library's tables\n"
    "                             (open_all_essence 0; the tool sets 1 by default)\n"
    "  --buffer-size BYTES        the parser's file buffer (0: 1 MiB)\n"
    "  --map-files                pull mode: hand out pieces from a read-only mapping\n"
    "                             of the file (map_pulled_files; a file cut while it\n"
    "                             is read then ends the process on POSIX)\n"
    "  --progress                 print progress as plain lines on stderr, for logs\n"
    "                             (without it, a bar is drawn on a terminal while\n"
    "                             indexing or extracting runs longer than 0.5 s)\n"
    "  --version                  print the tool's and the library's versions\n"
    "  -h, --help                 print this help; after a command, that command's help\n"
    "\n"
    "Options take their value as '--option VALUE' or '--option=VALUE'; '--' ends\n"
    "the options, so that a FILE may begin with '-'.\n";

constexpr const char closing_help[] =
    "Messages of the library go to stderr as 'error: ...', 'warning: ...'\n"
    "and 'info: ...'. A file that cannot be opened ends with the line\n"
    "'mxfdemux: cannot open FILE: REASON'.\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 the file holds too little data yet\n";

const command_help* find_help(const std::string& command) {
    for (const command_help& h : command_helps) {
        if (command == h.name) return &h;
    }
    return nullptr;
}

}  // namespace

std::string help_text(const std::string& command) {
    std::string text;
    const command_help* help = find_help(command);
    if (help) {
        // A command's own options; the global ones are in the main help.
        return std::string("usage: mxfdemux [global options] ") + help->synopsis + "\n\n" + help->summary + "\n" +
               help->options + "\n" + "The global options (--growing, --index-mode, --progress ...) are listed by\n" +
               "'mxfdemux --help'.\n\n" + closing_help;
    } else {
        text =
            "usage: mxfdemux [global options] <command> [options] FILE\n"
            "       mxfdemux <command> --help   the options of one command\n"
            "       mxfdemux --version          the tool's and the library's versions\n"
            "\n"
            "commands:\n";
        for (const command_help& h : command_helps) text += h.summary;
        text += "\n";
    }
    return text + global_help + "\n" + closing_help;
}

namespace {

enum command_bit : unsigned {
    for_info = 1,
    for_index = 2,
    for_packets = 4,
    for_extract = 8,
    for_dm = 16,
    for_index_check = 32,
    for_all = 63,
};

struct command_name {
    const char* name;
    unsigned bit;
};
constexpr command_name commands[] = {{"info", for_info},       {"index", for_index}, {"packets", for_packets},
                                     {"extract", for_extract}, {"dm", for_dm},       {"index-check", for_index_check}};

// Decimal digits only, no sign, at most `max`.
bool parse_unsigned(const char* text, uint64_t max, uint64_t& value) {
    if (!text || !*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        const unsigned digit = unsigned(*p - '0');
        if (digit > max || v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

// Seconds as a decimal number, to 27 MHz ticks.
bool parse_seconds(const char* text, int64_t& ticks) {
    if (!text || !*text || *text == '-' || *text == '+') return false;
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text, &end);
    if (errno != 0 || !end || *end || !std::isfinite(seconds) || seconds < 0) return false;
    const double value = std::round(seconds * 27000000.0);
    if (value >= 9.2e18) return false;
    ticks = int64_t(value);
    return true;
}

using setter = std::function<bool(const char* value, command_line& line)>;

struct option_row {
    const char* name;
    const char* alias;
    unsigned commands;
    const char* value_kind;  // null: a flag; else what the value must be, for the message
    setter set;
};

template <typename T>
setter unsigned_into(T command_line::*field, uint64_t max) {
    return [field, max](const char* value, command_line& line) {
        uint64_t v = 0;
        if (!parse_unsigned(value, max, v)) return false;
        line.*field = T(v);
        return true;
    };
}

template <typename T>
setter global_unsigned_into(T global_options::*field, uint64_t max) {
    return [field, max](const char* value, command_line& line) {
        uint64_t v = 0;
        if (!parse_unsigned(value, max, v)) return false;
        line.global.*field = T(v);
        return true;
    };
}

setter global_flag(bool global_options::*field) {
    return [field](const char*, command_line& line) {
        line.global.*field = true;
        return true;
    };
}

setter flag(bool command_line::*field) {
    return [field](const char*, command_line& line) {
        line.*field = true;
        return true;
    };
}

setter seek_into(seek_kind kind) {
    return [kind](const char* value, command_line& line) {
        uint64_t v = 0;
        if (kind == seek_kind::time) {
            if (!parse_seconds(value, line.seek_position)) return false;
        } else if (parse_unsigned(value, uint64_t(std::numeric_limits<int64_t>::max()), v)) {
            line.seek_position = int64_t(v);
        } else {
            return false;
        }
        line.seek = kind;
        line.seek_text = value;
        return true;
    };
}

const std::vector<option_row>& option_table() {
    constexpr uint64_t u32 = std::numeric_limits<uint32_t>::max();
    constexpr uint64_t i64 = uint64_t(std::numeric_limits<int64_t>::max());
    static const std::vector<option_row> table = {
        {"--help", "-h", for_all, nullptr, flag(&command_line::help)},
        {"--growing", nullptr, for_all, nullptr, global_flag(&global_options::growing)},
        {"--open-timeout", nullptr, for_all, "milliseconds from 0 to 4294967295",
         global_unsigned_into(&global_options::open_timeout, u32)},
        {"--parse-timeout", nullptr, for_all, "milliseconds from 0 to 4294967295",
         global_unsigned_into(&global_options::parse_timeout, u32)},
        {"--convert-units", nullptr, for_all, nullptr, global_flag(&global_options::convert_units)},
        {"--keep-unit-header", nullptr, for_all, nullptr, global_flag(&global_options::keep_unit_header)},
        {"--scan-limit", nullptr, for_all, "a unit count from 0 to 65535",
         global_unsigned_into(&global_options::scan_limit, 65535)},
        {"--index-mode", nullptr, for_all, "0, 1 or 2", global_unsigned_into(&global_options::index_mode, 2)},
        {"--index-file", nullptr, for_all, "a file name",
         [](const char* value, command_line& line) {
             if (!*value) return false;
             line.global.index_file = value;
             return true;
         }},
        {"--index-version-policy", nullptr, for_all, "a code from 0 to 255",
         global_unsigned_into(&global_options::index_version_policy, 255)},
        {"--open-external-files", nullptr, for_all, nullptr, global_flag(&global_options::open_external_files)},
        {"--known-essence-only", nullptr, for_all, nullptr, global_flag(&global_options::known_essence_only)},
        {"--map-files", nullptr, for_all, nullptr, global_flag(&global_options::map_files)},
        {"--buffer-size", nullptr, for_all, "a byte count from 0 to 2147483647",
         global_unsigned_into(&global_options::buffer_size, uint64_t(std::numeric_limits<int32_t>::max()))},
        {"--progress", nullptr, for_all, nullptr, global_flag(&global_options::show_progress)},
        {"--version", nullptr, for_all, nullptr, flag(&command_line::version)},
        {"--force", nullptr, for_extract, nullptr, flag(&command_line::force)},
        {"--json", nullptr, for_info, nullptr, flag(&command_line::json)},
        {"--csv", nullptr, for_index | for_packets, nullptr, flag(&command_line::csv)},
        {"--stream", nullptr, for_index | for_packets | for_extract, "a stream number from 0 to 2147483647",
         [](const char* value, command_line& line) {
             uint64_t v = 0;
             if (!parse_unsigned(value, uint64_t(std::numeric_limits<int32_t>::max()), v)) return false;
             line.streams.push_back(int32_t(v));
             return true;
         }},
        {"--md5", nullptr, for_packets, nullptr, flag(&command_line::md5)},
        {"--pull", nullptr, for_packets, nullptr, flag(&command_line::pull)},
        {"--chunk", nullptr, for_packets, "a byte count from 1 to 4294967295",
         [](const char* value, command_line& line) {
             uint64_t v = 0;
             if (!parse_unsigned(value, u32, v) || v == 0) return false;
             line.chunk = uint32_t(v);
             return true;
         }},
        {"--seek-unit", nullptr, for_packets, "a unit number from 0", seek_into(seek_kind::unit)},
        {"--seek-time", nullptr, for_packets, "seconds from 0", seek_into(seek_kind::time)},
        {"--seek-offset", nullptr, for_packets, "a byte offset from 0", seek_into(seek_kind::offset)},
        {"--next-key-frame", nullptr, for_packets, nullptr, flag(&command_line::next_key_frame)},
        {"--previous-key-frame", nullptr, for_packets, nullptr, flag(&command_line::previous_key_frame)},
        {"--stop-unit", nullptr, for_packets, "a unit number from 1",
         [](const char* value, command_line& line) {
             uint64_t v = 0;
             if (!parse_unsigned(value, i64, v) || v == 0) return false;
             line.stop_unit = int64_t(v);
             return true;
         }},
        {"--count", nullptr, for_packets, "a unit count from 1",
         [](const char* value, command_line& line) {
             uint64_t v = 0;
             if (!parse_unsigned(value, std::numeric_limits<uint64_t>::max(), v) || v == 0) return false;
             line.count = v;
             return true;
         }},
        {"--framework", nullptr, for_dm, "an identifier of 32 hex digits",
         [](const char* value, command_line& line) {
             uint8_t id[16];
             if (!parse_framework_id(value, id)) return false;
             line.framework = value;
             return true;
         }},
        {"--output", "-o", for_extract | for_dm, "a folder name (extract) or a file name (dm)",
         [](const char* value, command_line& line) {
             if (!*value) return false;
             line.output_dir = value;
             return true;
         }},
    };
    return table;
}

unsigned command_bit_of(const std::string& command) {
    for (const command_name& c : commands) {
        if (command == c.name) return c.bit;
    }
    return 0;
}

const option_row* find_option(const std::string& name) {
    for (const option_row& row : option_table()) {
        if (name == row.name || (row.alias && name == row.alias)) return &row;
    }
    return nullptr;
}

std::string names_of(unsigned bits) {
    std::string text;
    for (const command_name& c : commands) {
        if (!(bits & c.bit)) continue;
        if (!text.empty()) text += " and ";
        text += c.name;
    }
    return text;
}

// Checks that need the whole line: options that belong together or exclude each other.
bool check_combinations(const command_line& line, std::string& error) {
    if (line.command == "packets") {
        if (line.next_key_frame && line.previous_key_frame) {
            error = "--next-key-frame and --previous-key-frame exclude each other";
            return false;
        }
        if ((line.next_key_frame || line.previous_key_frame) && line.seek == seek_kind::none) {
            error = std::string(line.next_key_frame ? "--next-key-frame" : "--previous-key-frame") +
                    " needs a seek (--seek-unit, --seek-time or --seek-offset)";
            return false;
        }
        if (line.stop_unit != 0 && line.seek != seek_kind::none && line.seek != seek_kind::unit) {
            error = "--stop-unit goes with --seek-unit or no seek: the library reads the stop in the seek's unit";
            return false;
        }
    }
    if (line.command == "extract" && line.output_dir.empty()) {
        error = "extract needs -o DIR";
        return false;
    }
    if (line.command == "dm" && line.framework.has_value() != !line.output_dir.empty()) {
        error = line.framework ? "dm --framework needs -o PATH" : "dm -o PATH goes with --framework ID";
        return false;
    }
    if (line.file.empty()) {
        error = line.command + " needs a FILE";
        return false;
    }
    return true;
}

}  // namespace

bool parse_command_line(int argc, const char* const* argv, command_line& line, std::string& error) {
    std::vector<const option_row*> given;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (!options_ended && argument == "--") {
            options_ended = true;
            continue;
        }
        if (!options_ended && argument.size() > 1 && argument[0] == '-') {
            // "--name=value" gives an option its value in the same word.
            std::optional<std::string> inline_value;
            const std::size_t equals = argument.find('=');
            if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
                inline_value = argument.substr(equals + 1);
                argument.resize(equals);
            }
            const option_row* row = find_option(argument);
            if (!row) {
                error = "unknown option " + argument;
                return false;
            }
            const char* value = "";
            if (row->value_kind) {
                if (inline_value) {
                    value = inline_value->c_str();
                } else if (i + 1 >= argc) {
                    error = argument + " needs " + row->value_kind;
                    return false;
                } else {
                    value = argv[++i];
                }
            } else if (inline_value) {
                error = argument + " takes no value";
                return false;
            }
            if (std::strncmp(row->name, "--seek-", 7) == 0 && line.seek != seek_kind::none) {
                error = "--seek-unit, --seek-time and --seek-offset exclude each other";
                return false;
            }
            if (!row->set(value, line)) {
                error = argument + " needs " + row->value_kind + ", not '" + value + "'";
                return false;
            }
            given.push_back(row);
        } else if (line.command.empty()) {
            line.command = argument;
        } else if (line.file.empty()) {
            line.file = argument;
        } else {
            error = "unexpected argument " + argument;
            return false;
        }
    }
    if ((line.help || line.version) && line.command.empty()) return true;
    if (line.command.empty()) {
        error = "no command given";
        return false;
    }
    const unsigned bit = command_bit_of(line.command);
    if (bit == 0) {
        error = "unknown command " + line.command;
        return false;
    }
    // A command's help needs nothing else of the line.
    if (line.help || line.version) return true;
    for (const option_row* row : given) {
        if (!(row->commands & bit)) {
            error = std::string(row->name) + " is an option of " + names_of(row->commands) + ", not of " + line.command;
            return false;
        }
        if (line.pull && std::strcmp(row->name, "--chunk") == 0) {
            error = "--chunk sets the chunk limit of push mode; it does not go with --pull";
            return false;
        }
    }
    return check_combinations(line, error);
}

std::string version_text(const char* tool_version) {
    std::string text = std::string("mxfdemux ") + tool_version + "\n";
    constexpr uint32_t version_query = 4;
    constexpr std::size_t version_size = 12;  // "15.4.0.20288", without a terminating zero
    char version[version_size + 1] = {};
    const mxfdmux_api_ext_query_fn query = mxfDemuxGetAPIExt(1);
    if (query && query(version_query, version) == 0) {
        text += std::string("libvx_demux_mxf ") + version + "\n";
    } else {
        text += "libvx_demux_mxf: the library does not tell its version\n";
    }
    return text;
}

std::vector<std::string> option_names_of(const std::string& command) {
    std::vector<std::string> names;
    const unsigned bit = command_bit_of(command);
    for (const option_row& row : option_table()) {
        if (row.commands & bit) names.push_back(row.name);
    }
    return names;
}

mxfdmux_settings make_settings(const global_options& options, bool convert_units) {
    mxfdmux_settings settings{};
    settings.growing_files_open_timeout = options.open_timeout;
    settings.open_external_files = options.open_external_files ? 1 : 0;
    settings.convert_units = convert_units ? 1 : 0;
    settings.growing_files = options.growing ? 1 : 0;
    settings.keep_unit_header = options.keep_unit_header ? 1 : 0;
    settings.growing_files_parse_timeout = options.parse_timeout;
    settings.scan_limit = options.scan_limit;
    settings.index_mode = options.index_mode;
    settings.index_file_name = options.index_file ? options.index_file->c_str() : nullptr;
    settings.index_version_policy = options.index_version_policy;
    settings.open_all_essence = options.known_essence_only ? 0 : 1;
    settings.map_pulled_files = options.map_files ? 1 : 0;
    return settings;
}

mxfdmux_parser_settings make_parser_settings(const global_options& options) {
    mxfdmux_parser_settings settings{};
    settings.file_buffer_size = options.buffer_size;
    return settings;
}

}  // namespace mxfdemux
