#include "../../tools/mxfdemux/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using mxfdemux::command_line;
using mxfdemux::seek_kind;

// Parses "mxfdemux " + the words given.
bool parse(std::vector<std::string> words, command_line& line, std::string& error) {
    // The pointers refer to the strings in words, which die when this function returns, so the
    // parser has to copy any text it keeps in line. No null pointer ends the array; the count
    // passed along is the limit.
    std::vector<const char*> argv{"mxfdemux"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    // Several tests reuse one line for many calls. Without this reset the command "extract" of one
    // call would still stand when the bare --help after it is checked for an empty command.
    line = command_line{};
    error.clear();
    return mxfdemux::parse_command_line(int(argv.size()), argv.data(), line, error);
}

TEST(tool_options, every_global_option_sets_its_settings_field) {
    command_line line;
    std::string error;
    ASSERT_TRUE(parse({"--growing",
                       "--open-timeout",
                       "4000",
                       "--parse-timeout",
                       "4294967295",
                       "--convert-units",
                       "--keep-unit-header",
                       "--scan-limit",
                       "65535",
                       "--index-mode",
                       "2",
                       "--index-file",
                       "x.idx",
                       "--index-version-policy",
                       "255",
                       "--open-external-files",
                       "--map-files",
                       "--buffer-size",
                       "2147483647",
                       "info",
                       "f.mxf"},
                      line, error))
        << error;
    EXPECT_EQ(line.command, "info");
    EXPECT_EQ(line.file, "f.mxf");

    const mxfdmux_settings s = mxfdemux::make_settings(line.global, line.global.convert_units);
    EXPECT_EQ(s.growing_files, 1);
    EXPECT_EQ(s.growing_files_open_timeout, 4000u);
    EXPECT_EQ(s.growing_files_parse_timeout, 4294967295u);
    EXPECT_EQ(s.convert_units, 1);
    EXPECT_EQ(s.keep_unit_header, 1);
    EXPECT_EQ(s.scan_limit, 65535);
    EXPECT_EQ(s.index_mode, 2);
    // Packed fields are copied before gtest takes references to them.
    const char* index_file_name = s.index_file_name;
    ASSERT_NE(index_file_name, nullptr);
    EXPECT_STREQ(index_file_name, "x.idx");
    EXPECT_EQ(s.index_version_policy, 255);
    EXPECT_EQ(s.open_external_files, 1);
    EXPECT_EQ(s.map_pulled_files, 1);
    EXPECT_TRUE(s.external_io == nullptr);
    EXPECT_EQ(mxfdemux::make_parser_settings(line.global).file_buffer_size, 2147483647u);

    // A command that needs the conversion for some streams overrides the option.
    EXPECT_EQ(mxfdemux::make_settings(line.global, false).convert_units, 0);
}

TEST(tool_options, without_options_the_settings_are_the_librarys_defaults) {
    command_line line;
    std::string error;
    ASSERT_TRUE(parse({"packets", "f.mxf"}, line, error)) << error;
    const mxfdmux_settings s = mxfdemux::make_settings(line.global, false);
    // The tool opens all essence unless --known-essence-only is given.
    mxfdmux_settings expected{};
    expected.open_all_essence = 1;
    EXPECT_EQ(std::memcmp(&s, &expected, sizeof s), 0);
    EXPECT_EQ(mxfdemux::make_parser_settings(line.global).file_buffer_size, 0u);
    EXPECT_EQ(line.chunk, 1024u * 1024u);
    EXPECT_EQ(line.seek, seek_kind::none);
    EXPECT_FALSE(line.count.has_value());
}

TEST(tool_options, known_essence_only_clears_open_all_essence) {
    command_line line;
    std::string error;
    ASSERT_TRUE(parse({"info", "--known-essence-only", "f.mxf"}, line, error)) << error;
    EXPECT_EQ(mxfdemux::make_settings(line.global, false).open_all_essence, 0);
}

TEST(tool_options, packets_options) {
    command_line line;
    std::string error;
    ASSERT_TRUE(parse({"packets", "--stream", "2", "--stream", "0", "--csv", "--md5", "--chunk", "1000", "--seek-unit",
                       "12", "--previous-key-frame", "--stop-unit", "20", "--count", "5", "f.mxf"},
                      line, error))
        << error;
    // The streams keep the order of the command line, 2 before 0; they are not sorted.
    EXPECT_EQ(line.streams, (std::vector<int32_t>{2, 0}));
    EXPECT_TRUE(line.csv && line.md5 && line.previous_key_frame && !line.next_key_frame && !line.pull);
    EXPECT_EQ(line.chunk, 1000u);
    EXPECT_EQ(line.seek, seek_kind::unit);
    // seek_position is a unit number, a tick count or an offset depending on the seek kind, so the
    // two fields have to be read together.
    EXPECT_EQ(line.seek_position, 12);
    EXPECT_EQ(line.stop_unit, 20);
    EXPECT_EQ(line.count, 5u);

    // Seconds become 27 MHz ticks, rounded to the nearest tick.
    ASSERT_TRUE(parse({"packets", "--seek-time", "1.5", "--next-key-frame", "f.mxf"}, line, error)) << error;
    EXPECT_EQ(line.seek, seek_kind::time);
    // 1.5 s times 27000000 ticks per second is 40500000.
    EXPECT_EQ(line.seek_position, 40500000);
    // 0.04 has no exact binary form, so the product with 27000000 may fall just beside 1080000;
    // rounding gives the whole tick where cutting off could give 1079999.
    ASSERT_TRUE(parse({"packets", "--seek-time", "0.04", "f.mxf"}, line, error)) << error;
    EXPECT_EQ(line.seek_position, 1080000);

    ASSERT_TRUE(parse({"packets", "--pull", "--seek-offset", "9223372036854775807", "f.mxf"}, line, error)) << error;
    EXPECT_EQ(line.seek, seek_kind::offset);
    // A double cannot hold this value, as it has 53 significant bits and the number needs 63; the
    // offset has to be parsed as an integer all the way.
    EXPECT_EQ(line.seek_position, INT64_MAX);
    EXPECT_TRUE(line.pull);

    // Options may follow the FILE as well as precede it.
    ASSERT_TRUE(parse({"extract", "f.mxf", "-o", "out", "--stream", "1"}, line, error)) << error;
    EXPECT_EQ(line.output_dir, "out");
    EXPECT_EQ(line.streams, (std::vector<int32_t>{1}));

    ASSERT_TRUE(parse({"--help"}, line, error));
    EXPECT_TRUE(line.help);
}

// Each bad line is refused with a message that names what is wrong.
TEST(tool_options, bad_lines_are_refused_with_a_message) {
    // Many number rows sit one past a limit, so a parser that wraps or clamps fails: 4294967296
    // would become 0 in 32 bits. '10' and '1M' show that the whole word has to be valid and not
    // just its first digit. 'nan' needs care because every ordered comparison with it is false, so
    // a plain test for less than 0 lets it pass.
    const struct {
        // In the row that puts --csv before info, the message names a command that comes later on
        // the line, so an option can be matched against its command only once that command is
        // known.
        std::vector<std::string> words;
        // The text is compared in full, so rewording a message in the parser means changing its
        // row here. A value that is missing altogether leaves out the "not '...'" ending, as the
        // row ending in --open-timeout shows.
        std::string message;
    } cases[] = {
        {{"--index-mode", "3", "info", "f"}, "--index-mode needs 0, 1 or 2, not '3'"},
        {{"--index-mode", "10", "info", "f"}, "--index-mode needs 0, 1 or 2, not '10'"},
        {{"--scan-limit", "65536", "info", "f"}, "--scan-limit needs a unit count from 0 to 65535, not '65536'"},
        {{"--open-timeout", "4294967296", "info", "f"},
         "--open-timeout needs milliseconds from 0 to 4294967295, not "
         "'4294967296'"},
        {{"--parse-timeout", "-1", "info", "f"}, "--parse-timeout needs milliseconds from 0 to 4294967295, not '-1'"},
        {{"--buffer-size", "2147483648", "info", "f"},
         "--buffer-size needs a byte count from 0 to 2147483647, not "
         "'2147483648'"},
        {{"--buffer-size", "1M", "info", "f"}, "--buffer-size needs a byte count from 0 to 2147483647, not '1M'"},
        {{"--index-version-policy", "256", "info", "f"},
         "--index-version-policy needs a code from 0 to 255, not "
         "'256'"},
        {{"--index-file", "", "info", "f"}, "--index-file needs a file name, not ''"},
        {{"info", "f", "--open-timeout"}, "--open-timeout needs milliseconds from 0 to 4294967295"},
        {{"packets", "--chunk", "0", "f"}, "--chunk needs a byte count from 1 to 4294967295, not '0'"},
        {{"packets", "--stream", "x", "f"}, "--stream needs a stream number from 0 to 2147483647, not 'x'"},
        {{"packets", "--seek-time", "-1", "f"}, "--seek-time needs seconds from 0, not '-1'"},
        {{"packets", "--seek-time", "nan", "f"}, "--seek-time needs seconds from 0, not 'nan'"},
        {{"packets", "--seek-unit", "1", "--seek-time", "1", "f"},
         "--seek-unit, --seek-time and --seek-offset exclude each other"},
        {{"packets", "--seek-unit", "1", "--next-key-frame", "--previous-key-frame", "f"},
         "--next-key-frame and --previous-key-frame exclude each other"},
        {{"packets", "--previous-key-frame", "f"},
         "--previous-key-frame needs a seek (--seek-unit, --seek-time or --seek-offset)"},
        {{"packets", "--seek-offset", "100", "--stop-unit", "3", "f"},
         "--stop-unit goes with --seek-unit or no seek: the library reads the stop in the seek's unit"},
        {{"packets", "--stop-unit", "0", "f"}, "--stop-unit needs a unit number from 1, not '0'"},
        {{"packets", "--count", "0", "f"}, "--count needs a unit count from 1, not '0'"},
        {{"packets", "--pull", "--chunk", "10", "f"},
         "--chunk sets the chunk limit of push mode; it does not go with --pull"},
        {{"info", "--md5", "f"}, "--md5 is an option of packets, not of info"},
        {{"--csv", "info", "f"}, "--csv is an option of index and packets, not of info"},
        {{"extract", "f"}, "extract needs -o DIR"},
        {{"packets"}, "packets needs a FILE"},
        {{"play", "f"}, "unknown command play"},
        {{"info", "--frobnicate", "f"}, "unknown option --frobnicate"},
        {{"info", "f", "g"}, "unexpected argument g"},
        {{}, "no command given"},
    };
    for (const auto& c : cases) {
        command_line line;
        std::string error;
        // EXPECT lets the remaining rows run after a failure, and the expected message serves as
        // the label of the row.
        EXPECT_FALSE(parse(c.words, line, error)) << c.message;
        EXPECT_EQ(error, c.message);
    }
}

// Whether a help line begins with the option, alone or after its short alias.
bool lists_option(const std::string& help, const std::string& option) {
    // The match is tied to the start of a line and two spaces, so an option mentioned inside a
    // description does not count, and the space or newline after it keeps a longer name with the
    // same beginning out. The name goes into the pattern unescaped, which works while it holds
    // only letters, digits and hyphens.
    return std::regex_search(help, std::regex("(^|\\n)  (-[a-z], )?" + option + "( |\\n)"));
}

// Each command's help lists the options of its own and points to the main
// help for the global ones; the main help lists the commands and every
// global option (index-check takes only those).
TEST(tool_options, help_lists_the_options_of_each_command) {
    const std::vector<std::string> commands = {"info", "index", "packets", "extract", "dm"};
    const std::vector<std::string> globals = mxfdemux::option_names_of("index-check");
    const std::string main_help = mxfdemux::help_text("");
    for (const std::string& option : globals) EXPECT_TRUE(lists_option(main_help, option)) << option;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(std::regex_search(main_help, std::regex("\\n  " + command + " FILE")));
        const std::string help = mxfdemux::help_text(command);
        EXPECT_EQ(help.rfind("usage: mxfdemux [global options] " + command + " ", 0), 0u) << help;
        EXPECT_NE(help.find("'mxfdemux --help'"), std::string::npos) << help;
        const std::vector<std::string> all = mxfdemux::option_names_of(command);
        std::vector<std::string> own;
        for (const std::string& option : all) {
            if (std::find(globals.begin(), globals.end(), option) == globals.end()) own.push_back(option);
        }
        ASSERT_FALSE(own.empty());
        for (const std::string& option : own)
            EXPECT_TRUE(lists_option(help, option)) << option << " is not in the help";
        for (const std::string& option : globals) EXPECT_FALSE(lists_option(help, option)) << option;
        for (const std::string& other : commands) {
            for (const std::string& option : mxfdemux::option_names_of(other)) {
                if (std::find(all.begin(), all.end(), option) != all.end()) continue;
                EXPECT_FALSE(lists_option(help, option)) << option << " is not an option of it";
            }
        }
    }
}

// "--name=value" is "--name value"; "--" ends the options; --version needs no command.
TEST(tool_options, values_in_the_same_word_and_the_end_of_the_options) {
    command_line line;
    std::string error;
    ASSERT_TRUE(parse({"--buffer-size=4096", "packets", "--stream=1", "--stream", "2", "--seek-time=1.5", "f.mxf"},
                      line, error))
        << error;
    EXPECT_EQ(line.global.buffer_size, 4096u);
    EXPECT_EQ(line.streams, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(line.seek_position, 40500000);
    EXPECT_EQ(line.seek_text, "1.5");
    EXPECT_EQ(line.file, "f.mxf");

    line = command_line{};
    ASSERT_TRUE(parse({"info", "--json", "--", "-odd name.mxf"}, line, error)) << error;
    EXPECT_TRUE(line.json);
    EXPECT_EQ(line.file, "-odd name.mxf");

    line = command_line{};
    ASSERT_TRUE(parse({"extract", "--force", "f.mxf", "--output=out"}, line, error)) << error;
    EXPECT_TRUE(line.force);
    EXPECT_EQ(line.output_dir, "out");

    line = command_line{};
    ASSERT_TRUE(parse({"--version"}, line, error)) << error;
    EXPECT_TRUE(line.version);

    const struct {
        std::vector<std::string> words;
        const char* error;
    } bad[] = {
        {{"info", "--json=1", "f.mxf"}, "--json takes no value"},
        {{"packets", "--stream=x", "f.mxf"}, "--stream needs a stream number from 0 to 2147483647, not 'x'"},
        {{"packets", "--stream=", "f.mxf"}, "--stream needs a stream number from 0 to 2147483647, not ''"},
        {{"info", "--", "a.mxf", "b.mxf"}, "unexpected argument b.mxf"},
        {{"info", "--force", "f.mxf"}, "--force is an option of extract, not of info"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.error);
        line = command_line{};
        EXPECT_FALSE(parse(b.words, line, error));
        EXPECT_EQ(error, b.error);
    }
}

// The tool's version and the library's, from its extended query.
TEST(tool_options, version_names_the_tool_and_the_library) {
    EXPECT_EQ(mxfdemux::version_text("1.2.3"), "mxfdemux 1.2.3\nlibvx_demux_mxf 15.4.0.20288\n");
}

// --help goes with a command or alone, and needs nothing else of the line.
TEST(tool_options, help_with_a_command) {
    command_line line;
    std::string error;
    ASSERT_TRUE(parse({"info", "--help"}, line, error)) << error;
    EXPECT_TRUE(line.help);
    EXPECT_EQ(line.command, "info");
    ASSERT_TRUE(parse({"extract", "-h"}, line, error)) << error;  // no FILE and no -o needed
    EXPECT_TRUE(line.help);
    EXPECT_EQ(line.command, "extract");
    ASSERT_TRUE(parse({"--help"}, line, error)) << error;
    EXPECT_TRUE(line.command.empty());
    // Asking for help lifts the need for a FILE or -o, but the command word is still checked.
    EXPECT_FALSE(parse({"play", "--help"}, line, error));
    EXPECT_EQ(error, "unknown command play");
    // help_text itself reports no error for an unknown command; it falls back to the main help.
    EXPECT_EQ(mxfdemux::help_text("play"), mxfdemux::help_text(""));
}

}  // namespace
