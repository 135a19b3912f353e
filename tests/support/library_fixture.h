// Test harness around the library: an instance whose messages are captured
// as formatted text, and readers over fixture bytes written to a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/instance.h"
#include "demux/parser.h"
#include "io/file_reader.h"
#include "mxf_writer.h"
#include "vx_demux_mxf.h"

namespace mxf::test {

// The vectors filled by one callback grow in step: errors[i] was made from error_formats[i], and
// progress[i] belongs to percents[i]. Code that adds to one must add to the other.
struct captured_messages {
    std::vector<std::string> errors, warnings, infos, progress;
    std::vector<int> percents;
    // Formats as given, before any argument is applied.
    std::vector<std::string> error_formats;

    // Assigns over the object instead of replacing it, so its address, which the callbacks hold as
    // their context, stays valid.
    void clear() { *this = captured_messages{}; }
    // Groups the messages by kind, not by time of arrival, and leaves progress out.
    std::string all() const {
        std::string s;
        for (auto* list : {&errors, &warnings, &infos}) {
            for (auto& m : *list) s += m + "\n";
        }
        return s;
    }
};

// Text beyond 2047 characters is cut off, as vsnprintf keeps room for the terminator. The call
// uses up args, so a caller needing the arguments twice must copy them first.
inline std::string format_message(const char* format, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

inline void capture_error(void* context, const char* format, ...) {
    auto* m = static_cast<captured_messages*>(context);
    va_list args;
    va_start(args, format);
    m->errors.push_back(format_message(format, args));
    va_end(args);
    m->error_formats.push_back(format);
}
inline void capture_warning(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    static_cast<captured_messages*>(context)->warnings.push_back(format_message(format, args));
    va_end(args);
}
inline void capture_info(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    static_cast<captured_messages*>(context)->infos.push_back(format_message(format, args));
    va_end(args);
}
inline void capture_progress(void* context, int32_t percent, const char* format, ...) {
    auto* m = static_cast<captured_messages*>(context);
    va_list args;
    va_start(args, format);
    m->progress.push_back(format_message(format, args));
    va_end(args);
    m->percents.push_back(percent);
}

// The context is a plain pointer to messages, which must therefore outlive whatever uses these
// callbacks.
inline vx_callbacks_t capturing_callbacks(captured_messages& messages) {
    vx_callbacks_t cb{};
    cb.context = &messages;
    cb.error_message = capture_error;
    cb.warning_message = capture_warning;
    cb.info_message = capture_info;
    cb.progress_message = capture_progress;
    return cb;
}

struct instance_deleter {
    void operator()(mxfdmux_instance* inst) const { mxfDemuxFree(inst); }
};
using instance_ptr = std::unique_ptr<mxfdmux_instance, instance_deleter>;

// An instance with captured messages, and readers over files of fixture bytes.
class library_fixture {
public:
    explicit library_fixture(const mxfdmux_settings& settings = {}) {
        vx_callbacks_t cb = capturing_callbacks(messages);
        inst_.reset(mxfDemuxNew(&cb, nullptr, &settings));
        if (!inst_) ADD_FAILURE() << "mxfDemuxNew failed: " << messages.all();
    }

    mxfdmux_instance& inst() { return *inst_; }

    // A reader opened on `content`, written to a fresh temporary file.
    file_reader& open_bytes(const bytes& content, uint32_t capacity = 0) {
        files_.push_back(std::make_unique<temp_file>());
        files_.back()->write(content);
        return open_path(files_.back()->name(), capacity);
    }

    // The returned reference stays valid while later files are opened, because the vector holds
    // pointers and growing it does not move the readers. A failed step marks the test as failed
    // without leaving this method.
    file_reader& open_path(const std::string& path, uint32_t capacity = 0) {
        auto reader = std::make_unique<file_reader>();
        if (init_reader(*inst_, *reader, capacity) != result::ok) ADD_FAILURE() << "init_reader failed";
        if (attach_file(*inst_, *reader, path.c_str(), true) != result::ok) ADD_FAILURE() << "attach failed";
        if (open_file(*inst_, *reader) != result::ok) ADD_FAILURE() << "open failed";
        set_position(*inst_, *reader, 0);
        readers_.push_back(std::move(reader));
        return *readers_.back();
    }

    // Runs before any member is destroyed, so the instance still exists while the readers are
    // closed.
    ~library_fixture() {
        for (auto& r : readers_) close_file(*inst_, *r);
    }

    captured_messages messages;

private:
    // Members are destroyed in reverse order: readers, then the temporary files they had open,
    // then the instance, and last the messages its callbacks write to. Keep this order of
    // declaration.
    instance_ptr inst_;
    std::vector<std::unique_ptr<temp_file>> files_;
    std::vector<std::unique_ptr<file_reader>> readers_;
};

}  // namespace mxf::test
