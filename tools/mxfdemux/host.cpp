#include "host.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace mxfdemux {
namespace {

// ---- Progress ---------------------------------------------------------------------

// One pass (indexing at open, or the pushes of an extract) at a time: a bar
// on a terminal once the pass has run longer than bar_delay, plain lines
// with --progress, nothing otherwise.
constexpr auto bar_delay = std::chrono::milliseconds(500);

struct progress_state {
    bool bar = false;    // stderr is a terminal and --progress was not given
    bool lines = false;  // --progress
    bool in_pass = false;
    bool drawn = false;
    std::chrono::steady_clock::time_point pass_start;
    std::string last_line;  // lines mode: the last line printed, not repeated
    std::string pass_text;  // what the last indexing message said
};
progress_state progress;

// Clears the bar's line, so that a message or the end of the pass leaves nothing behind.
void clear_bar() {
    if (!progress.drawn) return;
    std::fprintf(stderr, "\r%*s\r", 79, "");
    std::fflush(stderr);
    progress.drawn = false;
}

void print_message(const char* prefix, const char* format, va_list args) {
    clear_bar();
    std::fprintf(stderr, "%s: ", prefix);
    std::vfprintf(stderr, format, args);
    std::size_t n = std::strlen(format);
    if (n == 0 || format[n - 1] != '\n') std::fputc('\n', stderr);
}

// The library's indexing messages, whose stream numbers count from 0 and
// whose total is the last stream's number: shown as "stream 1/2" for the
// first of two.
constexpr const char indexing_in_progress[] = "Indexing stream in progress [%u/%lu]%s...";
constexpr const char indexing_complete[] = "Indexing stream complete [%u/%lu] ...";

// ---- Messages -----------------------------------------------------------------------

// The error messages of the current open, for the line that ends a failed
// open, and whether the library waits for a growing file to appear.
struct open_state {
    std::vector<std::string> errors;
    std::string last_info;
    bool growing = false;
    bool waiting_told = false;
    std::string file;
    uint32_t open_timeout = 0;
    bool file_was_missing = false;
};
open_state opening;

// A seek in progress: the library's range messages are told in the units the
// user gave.
struct seek_state {
    bool active = false;
    seek_kind kind = seek_kind::none;
};
seek_state seeking;

std::string text_of(const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string kept = text;
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r' || kept.back() == ' ')) kept.pop_back();
    return kept;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void on_error(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const std::string text = text_of(format, copy);
    va_end(copy);
    // While --growing waits for the file to appear, its absence is no error.
    if (opening.growing && starts_with(text, "demux_mxf - File not found")) {
        opening.file_was_missing = true;
        if (!opening.waiting_told) {
            clear_bar();
            std::fprintf(stderr, "waiting: %s does not exist yet (--open-timeout %u ms)\n", opening.file.c_str(),
                         opening.open_timeout);
            opening.waiting_told = true;
        }
        va_end(args);
        return;
    }
    opening.errors.push_back(text);
    print_message("error", format, args);
    va_end(args);
}

void on_warning(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_message("warning", format, args);
    va_end(args);
}

// "12 units", "0.480 s" or "1024 bytes" for a position of the library's
// messages (units, 27 MHz ticks or bytes).
std::string in_user_units(long long position) {
    char text[64];
    if (seeking.kind == seek_kind::time) {
        std::snprintf(text, sizeof text, "%.3f s", double(position) / 27000000.0);
    } else {
        std::snprintf(text, sizeof text, "%lld %s", position, seeking.kind == seek_kind::offset ? "bytes" : "units");
    }
    return text;
}

// The seek's range messages, given with the position and the range's end in
// the user's units; false for any other message.
bool seek_range_message(const char* format, va_list args) {
    if (!seeking.active) return false;
    long long position = 0, range = 0;
    int stream = 0;
    if (std::strcmp(format, "demux_mxf - Stream %d, Seek position %lld is out of the index range %lld.") == 0) {
        stream = va_arg(args, int);
        position = va_arg(args, long long);
        range = va_arg(args, long long);
    } else if (std::strcmp(format, "demux_mxf - Seek position %lld is out of the index range %lld for stream %d") ==
               0) {
        position = va_arg(args, long long);
        range = va_arg(args, long long);
        stream = va_arg(args, int);
    } else {
        return false;
    }
    clear_bar();
    std::fprintf(stderr, "info: stream %d: seek position %s lies beyond its index, which ends at %s\n", stream,
                 in_user_units(position).c_str(), in_user_units(range).c_str());
    return true;
}

void on_info(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    bool told = seek_range_message(format, copy);
    va_end(copy);
    // The waiting line said it already, once.
    if (opening.waiting_told && std::strcmp(format, "demux_mxf - File does not yet exist or no data in file!") == 0) {
        told = true;
    }
    if (!told) {
        va_copy(copy, args);
        opening.last_info = text_of(format, copy);
        va_end(copy);
        print_message("info", format, args);
    }
    va_end(args);
}

void on_progress(void*, int32_t percent, const char* format, ...) {
    if (!progress.bar && !progress.lines) return;
    va_list args;
    va_start(args, format);
    std::string text;
    if (std::strcmp(format, indexing_in_progress) == 0) {
        const unsigned stream = va_arg(args, unsigned);
        const unsigned long last = va_arg(args, unsigned long);
        const char* note = va_arg(args, const char*);
        text = "indexing stream " + std::to_string(stream + 1ul) + "/" + std::to_string(last + 1ul);
        if (note && *note) text += " (the file is truncated: the share is a guess)";
        progress.pass_text = text;
    } else if (std::strcmp(format, indexing_complete) == 0) {
        // Told only when the stream's indexing showed progress before.
        va_end(args);
        if (progress.in_pass) show_progress(100, progress.pass_text);
        return;
    } else {
        text = text_of(format, args);
    }
    va_end(args);
    show_progress(percent, text);
}

}  // namespace

void show_progress(int percent, const std::string& text) {
    if (!progress.bar && !progress.lines) return;
    const auto now = std::chrono::steady_clock::now();
    if (!progress.in_pass) {
        progress.in_pass = true;
        progress.pass_start = now;
    }
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    if (progress.lines) {
        // A line for every tenth of the pass and for each new text.
        char line[256];
        std::snprintf(line, sizeof line, "progress: %s: %d%%", text.c_str(), percent / 10 * 10);
        if (progress.last_line != line) {
            std::fprintf(stderr, "%s\n", line);
            progress.last_line = line;
        }
        return;
    }
    if (now - progress.pass_start < bar_delay) return;
    constexpr int width = 40;
    const int filled = percent * width / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%% %.30s", filled, "========================================", width - filled,
                 "", percent, text.c_str());
    std::fflush(stderr);
    progress.drawn = true;
}

void end_progress() {
    clear_bar();
    progress.in_pass = false;
    progress.last_line.clear();
    progress.pass_text.clear();
}

void begin_seek(seek_kind kind) {
    seeking.active = true;
    seeking.kind = kind;
}

void end_seek() { seeking.active = false; }

std::string most_specific_error(const std::vector<std::string>& errors) {
    // The library ends a refused open with a generic message after the one
    // that says what was wrong.
    for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
        if (*it != "demux_mxf - Unknown file type!" && !starts_with(*it, "demux_mxf - File open timed out")) {
            return *it;
        }
    }
    return errors.empty() ? std::string() : errors.back();
}

namespace {

void report_open_failure(const std::string& file, const std::string& reason) {
    end_progress();
    std::fprintf(stderr, "mxfdemux: cannot open %s: %s\n", file.c_str(), reason.c_str());
}

// Why `file` cannot be opened, or empty when it looks like a file the library
// can read. A file that does not exist yet is left to the library when it is
// to wait for a growing file.
std::string check_file(const std::string& file, bool growing) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(fs::path(file), ec);
    // This must precede the test of ec, which may also be set for a missing path and would hide
    // the growing case.
    if (st.type() == fs::file_type::not_found) return growing ? std::string() : "no such file";
    if (ec) return "the file cannot be read (" + ec.message() + ")";
    if (st.type() == fs::file_type::directory) return "it is a folder, not a file";
    // Pipes and devices stop here, before fopen, which could block on a pipe that has no writer.
    if (st.type() != fs::file_type::regular) return "it is not a regular file";
    errno = 0;
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
        // Saved before the strings are built, since their allocations may change errno.
        const int error = errno;
        return std::string("the file cannot be read") + (error ? std::string(" (") + std::strerror(error) + ")" : "");
    }
    std::fclose(f);
    return {};
}

}  // namespace

void set_progress_mode(const global_options& options) {
    progress.lines = options.show_progress;
    progress.bar = !options.show_progress && isatty(STDERR_FILENO);
}

demux_handle open_file(const global_options& options, const std::string& file, bool convert_units, int& status) {
    status = 1;
    const std::string problem = check_file(file, options.growing);
    if (!problem.empty()) {
        report_open_failure(file, problem);
        return nullptr;
    }
    vx_callbacks_t callbacks{};
    callbacks.error_message = on_error;
    callbacks.warning_message = on_warning;
    callbacks.info_message = on_info;
    callbacks.progress_message = on_progress;
    set_progress_mode(options);
    const mxfdmux_settings settings = make_settings(options, convert_units);
    opening = open_state{};
    opening.growing = options.growing;
    opening.file = file;
    opening.open_timeout = options.open_timeout;
    demux_handle demux(mxfDemuxNew(&callbacks, nullptr, &settings));
    if (!demux) {
        const std::string reason = most_specific_error(opening.errors);
        report_open_failure(file, reason.empty() ? "the library could not make an instance" : reason);
        return nullptr;
    }
    int32_t opened = mxfDemuxOpen(demux.get(), nullptr, file.c_str());
    end_progress();
    const open_state done = opening;
    opening.growing = false;
    if (opened != 0) {
        status = opened == 2 ? 2 : 1;
        std::string reason = most_specific_error(done.errors);
        std::error_code ec;
        if (done.file_was_missing && !std::filesystem::exists(file, ec)) {
            reason = "no such file: it did not appear within " + std::to_string(done.open_timeout) + " ms";
        } else if (reason.empty() && opened == 2) {
            // Without an error message, a file that is too short yet is only
            // told about in an information message.
            reason =
                "not enough data to read it as MXF yet" + (done.last_info.empty() ? "" : " (" + done.last_info + ")");
        }
        if (reason.empty()) reason = "the library gave no reason";
        report_open_failure(file, reason);
        return nullptr;
    }
    status = 0;
    return demux;
}

tool_bufstream::tool_bufstream(uint32_t chunk_limit) : chunk_limit_(chunk_limit) {
    bs_.put_bytes = put_bytes;
    bs_.chunk_limit = tool_bufstream::chunk_limit;
    bs_.info_call = info_call;
    // The callbacks are static and reach the object through this pointer, so the object must stay
    // where it is while the library uses the table; copying is deleted for that reason.
    bs_.private_data = this;
}

bool tool_bufstream::pull_handler_installed() const { return bs_.info_call != info_call; }

uint32_t tool_bufstream::request(uint32_t id, uint8_t* record, uint32_t size) {
    // Calls whatever pointer is installed now. Before the library replaces it, that is this
    // class's own info_call, which hands the record to on_info and answers 0.
    return bs_.info_call(&bs_, 0, id, record, size);
}

uint32_t tool_bufstream::put_bytes(bufstream_tt* bs, const uint8_t* bytes, uint32_t count) {
    tool_bufstream* s = self(bs);
    // A handler that returns false is reported as 0 bytes taken; with no handler set, the bytes
    // are dropped and counted as taken.
    if (s->on_bytes && !s->on_bytes(bytes, count)) return 0;
    return count;
}

uint32_t tool_bufstream::chunk_limit(bufstream_tt* bs) { return self(bs)->chunk_limit_; }

uint32_t tool_bufstream::info_call(bufstream_tt* bs, uint32_t, uint32_t id, void* record, uint32_t size) {
    tool_bufstream* s = self(bs);
    if (s->on_info && record) s->on_info(id, static_cast<const uint8_t*>(record), size);
    return 0;
}

int64_t read_i64(const uint8_t* p) {
    int64_t v = 0;
    // Copying avoids a misaligned read, as a field may start at any byte of a record.
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t read_u32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace mxfdemux
