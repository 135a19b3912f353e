/*
 * Opens an MXF file through the library on behalf of the commands and carries the library's
 * messages to stderr. open_file checks the path, registers the callbacks, makes an instance and
 * opens the file. The callbacks print each message at once and also keep the last error and
 * information text, from which the line for a failed open is built. Messages, progress and the
 * failure line share one progress state, so that a bar on screen is ended before other text is
 * printed. tool_bufstream ties the library's table of C function pointers to the handlers a
 * command sets, finding its object again through private_data.
 */
#include "host.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace mxfdemux {
namespace {

void print_message(const char* prefix, const char* format, va_list args) {
    end_progress();
    std::fprintf(stderr, "%s: ", prefix);
    std::vfprintf(stderr, format, args);
    // The newline test looks at the format, not at the expanded text. An empty format is caught
    // first, because format[n - 1] would then read before the string.
    std::size_t n = std::strlen(format);
    if (n == 0 || format[n - 1] != '\n') std::fputc('\n', stderr);
}

// The last error and information messages of the library, kept for the line
// that ends a failed open.
std::string last_error;
std::string last_info;

void keep_message(std::string& kept, const char* format, va_list args) {
    char text[1024];
    // Longer messages are cut to 1023 characters. Line ends are stripped because the text is later
    // placed inside a line of its own.
    std::vsnprintf(text, sizeof text, format, args);
    kept = text;
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r' || kept.back() == ' ')) kept.pop_back();
}

void on_error(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Printing uses up a va_list, and this message is expanded twice, so the kept text is made
    // from a copy.
    va_list copy;
    va_copy(copy, args);
    keep_message(last_error, format, copy);
    va_end(copy);
    print_message("error", format, args);
    va_end(args);
}
void on_warning(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_message("warning", format, args);
    va_end(args);
}
void on_info(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    keep_message(last_info, format, copy);
    va_end(copy);
    print_message("info", format, args);
    va_end(args);
}

// Progress of indexing by scanning: a bar on a terminal, plain lines when
// asked for, nothing otherwise.
struct progress_state {
    bool bar = false;
    bool lines = false;
    // True while the cursor stands behind a bar with no line end; end_progress relies on it to
    // print one newline per bar, however often it is called.
    bool drawn = false;
};
progress_state progress;

void on_progress(void*, int32_t percent, const char* format, ...) {
    if (!progress.bar && !progress.lines) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (progress.lines) {
        std::fprintf(stderr, "progress: %3d%% %s\n", int(percent), text);
        return;
    }
    draw_progress_bar(percent, text);
    // Reaching 100 alone does not end the bar; the text must also contain "complete", so further
    // steps can redraw the same line.
    if (percent >= 100 && std::strstr(text, "complete")) end_progress();
}

}  // namespace

void draw_progress_bar(int percent, const std::string& text) {
    if (!isatty(STDERR_FILENO)) return;
    constexpr int width = 40;
    // Keeps the precision and the padding below from going negative: 50 fills 20 of 40 cells, 130
    // fills 40 and -5 none.
    int filled = percent < 0 ? 0 : percent > 100 ? width : percent * width / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%% %.60s", filled, "========================================", width - filled,
                 "", percent, text.c_str());
    progress.drawn = true;
}

void end_progress() {
    if (progress.drawn) std::fputc('\n', stderr);
    progress.drawn = false;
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
    progress.lines = options.show_progress;
    progress.bar = !options.show_progress && isatty(STDERR_FILENO);
    const mxfdmux_settings settings = make_settings(options, convert_units);
    // Both texts outlive a call, so without this an earlier open could supply the reason for this
    // one.
    last_error.clear();
    last_info.clear();
    demux_handle demux(mxfDemuxNew(&callbacks, nullptr, &settings));
    if (!demux) {
        report_open_failure(file, last_error.empty() ? "the library could not make an instance" : last_error);
        return nullptr;
    }
    int32_t opened = mxfDemuxOpen(demux.get(), nullptr, file.c_str());
    end_progress();
    if (opened != 0) {
        // Only 2 is passed on; every other nonzero answer becomes 1. The handle frees the instance
        // on the return below.
        status = opened == 2 ? 2 : 1;
        // Without an error message, a file that is too short yet is only
        // told about in an information message.
        std::string reason = last_error;
        if (reason.empty() && opened == 2) {
            reason = "not enough data to read it as MXF yet" + (last_info.empty() ? "" : " (" + last_info + ")");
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
