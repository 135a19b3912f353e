// A host may call the library back from its callbacks: put_bytes, info_call
// and the message callbacks. The calls that would change or free what the
// running call uses are refused there with a message and their failure
// result, and the running call goes on unharmed; a pull-mode bufstream's
// handler is the host's own again once its stream is detached, whichever way.
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "demux/engine_fixture.h"

namespace mxf::test {
namespace {

constexpr char refusal_suffix[] = " - Not allowed from a callback of this instance";

bytes two_stream_file() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, 6);
    layout.element_size = 300;
    return fb::build(layout);
}

// A host whose callbacks run `action` once, at the first call of the
// callback under test; the instance's messages are kept as text.
struct reentrant_host {
    enum class trigger { put_bytes, info_call, error_message, pull_error };

    trigger when;
    std::function<int64_t(reentrant_host&)> action;
    bool fired = false;
    int64_t action_result = 0;
    captured_messages messages;
    mxfdmux_tt demux = nullptr;
    uint32_t parser = 0;
    bufstream_tt bs{};
    bool short_put = false;  // put_bytes takes one byte fewer: an error mid-push
    uint64_t bytes_taken = 0;

    void fire(trigger t) {
        if (t != when || fired) return;
        fired = true;
        action_result = action(*this);
    }
    static reentrant_host& self(void* p) { return *static_cast<reentrant_host*>(p); }
    static void on_error(void* context, const char* format, ...) {
        va_list args;
        va_start(args, format);
        self(context).messages.errors.push_back(format_message(format, args));
        va_end(args);
        self(context).fire(trigger::error_message);
        self(context).fire(trigger::pull_error);
    }
    static uint32_t on_put(bufstream_tt* b, const uint8_t*, uint32_t n) {
        reentrant_host& h = self(b->private_data);
        h.fire(trigger::put_bytes);
        const uint32_t taken = h.short_put ? n - 1 : n;
        h.bytes_taken += taken;
        return taken;
    }
    static uint32_t on_chunk(bufstream_tt* b) { return self(b->private_data).when == trigger::pull_error ? 0 : 4096; }
    static uint32_t on_info(bufstream_tt* b, uint32_t, uint32_t, void*, uint32_t) {
        self(b->private_data).fire(trigger::info_call);
        return 0;
    }

    reentrant_host(trigger t, std::function<int64_t(reentrant_host&)> a) : when(t), action(std::move(a)) {
        vx_callbacks_t cb{};
        cb.context = this;
        cb.error_message = on_error;
        mxfdmux_settings settings{};
        demux = mxfDemuxNew(&cb, nullptr, &settings);
        bs.put_bytes = on_put;
        bs.chunk_limit = on_chunk;
        bs.info_call = on_info;
        bs.private_data = this;
    }
    ~reentrant_host() { mxfDemuxFree(demux); }
    reentrant_host(const reentrant_host&) = delete;
    reentrant_host& operator=(const reentrant_host&) = delete;

    bool refused(const std::string& name) const {
        for (const std::string& e : messages.errors) {
            if (e == name + refusal_suffix) return true;
        }
        return false;
    }
};

using trigger = reentrant_host::trigger;

struct reentry_case {
    const char* name;                             // the export called from the callback
    int64_t failure;                              // its failure result (0 for the exports without one)
    std::function<int64_t(reentrant_host&)> call;
};


mxfdmux_stream_settings stream0(reentrant_host& h) { return {0, &h.bs}; }

std::vector<reentry_case> reentry_cases(const std::string& file_name) {
    return {
        {"mxfDemuxClose", 0, [](reentrant_host& h) { mxfDemuxClose(h.demux); return int64_t(0); }},
        {"mxfDemuxFree", 0, [](reentrant_host& h) { mxfDemuxFree(h.demux); return int64_t(0); }},
        {"mxfDemuxFreeParser", 0, [](reentrant_host& h) { mxfDemuxFreeParser(h.demux, h.parser); return int64_t(0); }},
        {"mxfDemuxRemoveStream", 1,
         [](reentrant_host& h) {
             mxfdmux_stream_settings s = stream0(h);
             return int64_t(mxfDemuxRemoveStream(h.demux, h.parser, &s));
         }},
        {"mxfDemuxSleepParser", 1, [](reentrant_host& h) { return int64_t(mxfDemuxSleepParser(h.demux, h.parser)); }},
        {"mxfDemuxWakeParser", 1, [](reentrant_host& h) { return int64_t(mxfDemuxWakeParser(h.demux, h.parser)); }},
        {"mxfDemuxPush", -1, [](reentrant_host& h) { return int64_t(mxfDemuxPush(h.demux, h.parser)); }},
        {"mxfDemuxSeek", 1, [](reentrant_host& h) { return int64_t(mxfDemuxSeek(h.demux, h.parser, 0)); }},
        {"mxfDemuxSetPositions", 1,
         [](reentrant_host& h) {
             mxfdmux_seek_info seek{};
             seek.seek_flags = MXFDMUX_SEEK_BYTES;
             return int64_t(mxfDemuxSetPositions(h.demux, h.parser, &seek));
         }},
        {"mxfDemuxNewParser", 0,
         [](reentrant_host& h) {
             mxfdmux_parser_settings s{};
             return int64_t(mxfDemuxNewParser(h.demux, &s));
         }},
        {"mxfDemuxAddStream", 1,
         [](reentrant_host& h) {
             mxfdmux_stream_settings s{1, &h.bs};
             return int64_t(mxfDemuxAddStream(h.demux, h.parser, &s));
         }},
        {"mxfDemuxUpdateFilesize", 1,
         [](reentrant_host& h) { return int64_t(mxfDemuxUpdateFilesize(h.demux, h.parser, 0)); }},
        {"mxfDemuxOpen", 1,
         [file_name](reentrant_host& h) { return int64_t(mxfDemuxOpen(h.demux, nullptr, file_name.c_str())); }},
        {"mxfDemuxOpenDMParser", 1, [](reentrant_host& h) { return int64_t(mxfDemuxOpenDMParser(h.demux)); }},
        {"mxfDemuxCloseDMParser", 1, [](reentrant_host& h) { return int64_t(mxfDemuxCloseDMParser(h.demux)); }},
        {"mxfDemuxGetDMFrameworkData", 1,
         [](reentrant_host& h) {
             uint8_t id[16] = {}, buffer[16];
             return int64_t(mxfDemuxGetDMFrameworkData(h.demux, id, buffer, sizeof buffer));
         }},
    };
}

TEST(CallbackReentry, EveryChangingExportIsRefusedFromEveryCallback) {
    const bytes file = two_stream_file();
    temp_file f;
    f.write(file);
    for (trigger when : {trigger::put_bytes, trigger::info_call, trigger::error_message, trigger::pull_error}) {
        for (const reentry_case& c : reentry_cases(f.name())) {
            SCOPED_TRACE(std::string(c.name) + " from callback " + std::to_string(int(when)));
            reentrant_host h(when, c.call);
            ASSERT_NE(h.demux, nullptr);
            ASSERT_EQ(mxfDemuxOpen(h.demux, nullptr, f.name().c_str()), 0) << h.messages.all();
            mxfdmux_parser_settings ps{};
            h.parser = mxfDemuxNewParser(h.demux, &ps);
            ASSERT_NE(h.parser, 0u);
            mxfdmux_stream_settings s = stream0(h);
            ASSERT_EQ(mxfDemuxAddStream(h.demux, h.parser, &s), 0) << h.messages.all();

            if (when == trigger::pull_error) {
                // A pull request on a sleeping parser fails with a message,
                // from which the host calls back.
                ASSERT_EQ(mxfDemuxSleepParser(h.demux, h.parser), 0);
                uint8_t record[82] = {};
                EXPECT_EQ(h.bs.info_call(&h.bs, 0, 0xD1000, record, sizeof record), 0xFFFFFFFFu);
                ASSERT_TRUE(h.fired);
                EXPECT_EQ(h.action_result, c.failure);
                EXPECT_TRUE(h.refused(c.name)) << h.messages.all();
                // The parser and the file are as they were: awake, it pulls
                // every unit.
                ASSERT_EQ(mxfDemuxWakeParser(h.demux, h.parser), 0) << h.messages.all();
                EXPECT_EQ(pull_all(h.bs).units.size(), 6u);
                continue;
            }
            h.short_put = when == trigger::error_message;
            int32_t r = 0;
            for (int i = 0; i < 100; ++i) {
                r = mxfDemuxPush(h.demux, h.parser);
                if (r <= 0) break;
            }
            ASSERT_TRUE(h.fired);
            EXPECT_EQ(h.action_result, c.failure);
            EXPECT_TRUE(h.refused(c.name)) << h.messages.all();
            if (when == trigger::error_message) {
                EXPECT_EQ(r, -1);
            } else {
                // Nothing the refused call would have done happened: the
                // push went on to the end of the file with every unit.
                EXPECT_EQ(r, 0) << h.messages.all();
                EXPECT_EQ(h.bytes_taken, 6u * 300u);
            }
        }
    }
}

// A host that answers a refusal by calling again from its error callback
// is refused in silence: one message, no recursion.
TEST(CallbackReentry, ARefusalIsReportedOnce) {
    temp_file f;
    f.write(two_stream_file());
    int calls = 0;
    reentrant_host h(trigger::error_message, [&](reentrant_host& host) {
        ++calls;
        host.fired = false;  // the host closes from every error message
        mxfDemuxClose(host.demux);
        return int64_t(0);
    });
    ASSERT_EQ(mxfDemuxOpen(h.demux, nullptr, f.name().c_str()), 0);
    mxfdmux_parser_settings ps{};
    h.parser = mxfDemuxNewParser(h.demux, &ps);
    mxfdmux_stream_settings s = stream0(h);
    ASSERT_EQ(mxfDemuxAddStream(h.demux, h.parser, &s), 0);
    h.short_put = true;
    EXPECT_EQ(mxfDemuxPush(h.demux, h.parser), -1);
    ASSERT_EQ(h.messages.errors.size(), 2u) << h.messages.all();
    EXPECT_EQ(h.messages.errors[1], std::string("mxfDemuxClose") + refusal_suffix);
    EXPECT_EQ(calls, 2);
    // A close from outside every callback works.
    h.action = [](reentrant_host&) { return int64_t(0); };
    mxfDemuxClose(h.demux);
    mxfdmux_file_info info{};
    EXPECT_EQ(mxfDemuxGetFileInfo(h.demux, &info), 1);
}

// The information exports answer from inside a callback.
TEST(CallbackReentry, InformationExportsAnswerFromCallbacks) {
    temp_file f;
    f.write(two_stream_file());
    reentrant_host h(trigger::put_bytes, [](reentrant_host& host) {
        mxfdmux_file_info info{};
        mxfdmux_stream_format_tt format{};
        mxfdmux_stream_info stream{};
        int64_t r = mxfDemuxGetFileInfo(host.demux, &info);
        r += mxfDemuxGetStreamFormat(host.demux, &format, 0);
        r += mxfDemuxGetStreamInfo(host.demux, &stream, 1);
        return r;
    });
    ASSERT_EQ(mxfDemuxOpen(h.demux, nullptr, f.name().c_str()), 0);
    mxfdmux_parser_settings ps{};
    h.parser = mxfDemuxNewParser(h.demux, &ps);
    mxfdmux_stream_settings s = stream0(h);
    ASSERT_EQ(mxfDemuxAddStream(h.demux, h.parser, &s), 0);
    EXPECT_GT(mxfDemuxPush(h.demux, h.parser), 0);
    ASSERT_TRUE(h.fired);
    EXPECT_EQ(h.action_result, 0) << h.messages.all();
    EXPECT_TRUE(h.messages.errors.empty()) << h.messages.all();
}

// After a pull-mode stream is detached, however it is, the bufstream's
// info_call and info_context are the host's again: a request made then
// reaches the host, and the bufstream attached again in push mode gets its
// unit records.
TEST(PullHandlerDetach, TheHostsHandlerComesBackOnEveryDetachPath) {
    enum class detach { remove_stream, free_parser, close, free_instance };
    temp_file file;
    file.write(two_stream_file());
    for (detach how : {detach::remove_stream, detach::free_parser, detach::close, detach::free_instance}) {
        SCOPED_TRACE(int(how));
        captured_messages messages;
        vx_callbacks_t cb = capturing_callbacks(messages);
        mxfdmux_settings settings{};
        mxfdmux_tt demux = mxfDemuxNew(&cb, nullptr, &settings);
        ASSERT_EQ(mxfDemuxOpen(demux, nullptr, file.name().c_str()), 0);
        recording_bufstream sink(0);
        int host_context = 7;
        sink.bs.info_context = &host_context;
        const auto host_handler = sink.bs.info_call;
        mxfdmux_parser_settings ps{};
        const uint32_t parser = mxfDemuxNewParser(demux, &ps);
        mxfdmux_stream_settings s{0, &sink.bs};
        ASSERT_EQ(mxfDemuxAddStream(demux, parser, &s), 0);
        EXPECT_NE(sink.bs.info_call, host_handler);
        EXPECT_EQ(pull(sink.bs).result, 0u);
        switch (how) {
        case detach::remove_stream:
            ASSERT_EQ(mxfDemuxRemoveStream(demux, parser, &s), 0);
            break;
        case detach::free_parser:
            mxfDemuxFreeParser(demux, parser);
            break;
        case detach::close:
            mxfDemuxClose(demux);
            break;
        case detach::free_instance:
            mxfDemuxFree(demux);
            demux = nullptr;
            break;
        }
        EXPECT_EQ(sink.bs.info_call, host_handler);
        EXPECT_EQ(sink.bs.info_context, &host_context);
        // A request now goes to the host's own handler, which records it.
        uint8_t record[82] = {};
        sink.info_ids.clear();
        sink.bs.info_call(&sink.bs, 0, 0xD1000, record, sizeof record);
        EXPECT_EQ(sink.info_ids.size(), 1u);
        if (how == detach::remove_stream || how == detach::free_parser) {
            // Attached again in push mode, the bufstream gets unit records.
            sink.limit = 4096;
            sink.pieces.clear();
            const uint32_t again = mxfDemuxNewParser(demux, &ps);
            ASSERT_EQ(mxfDemuxAddStream(demux, again, &s), 0);
            while (mxfDemuxPush(demux, again) > 0) {
            }
            EXPECT_EQ(sink.units().size(), 6u);
        }
        mxfDemuxFree(demux);
    }
}

}  // namespace
}  // namespace mxf::test
