// The instance exports: creation with every kind of callback and settings
// record, destruction, the extended API query, and the frame the other
// exports share.
#include "core/instance.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "api/export_frame.h"
#include "core/memory.h"
#include "demux/parser.h"
#include "io/file_reader.h"
#include "klv/partitions.h"
#include "library_fixture.h"

namespace mxf::test {
namespace {

// Two tests compare this whole text with the captured error, so any change of wording in the
// library makes both fail.
constexpr char inconsistent_allocation[] =
    "All the malloc and free and realloc fields of the vx_callbacks_t structure must have a value of either NULL or "
    "non-NULL";

// The caller's allocation functions count their calls: the library must never use them.
int caller_allocations = 0;
// Returns null, so a library that did use it would see a failed allocation as well as raise the
// count.
void* caller_malloc(void*, size_t) {
    ++caller_allocations;
    return nullptr;
}
void caller_free(void*, void*) { ++caller_allocations; }
void* caller_realloc(void*, void*, size_t) {
    ++caller_allocations;
    return nullptr;
}

// External I/O functions that are never called: creation only checks that they are there.
int32_t io_open(void*, const char*, void**) { return 0; }
int32_t io_open_w(void*, const wchar_t*, void**) { return 0; }
int32_t io_seek(void*, void*, uint64_t) { return 0; }
int32_t io_read(void*, void*, void*, uint32_t) { return 0; }
void io_close(void*, void**) {}

// The instance's records are byte-packed: gtest's comparisons bind references,
// so packed fields are compared through a copy.
template <class T>
T copy_of(T value) {
    return value;
}

// Starts complete so that a test can take single functions away. The size 1234 and the address of
// caller_allocations are only markers, looked for again in the instance's copy.
mxfdmux_external_io complete_io() {
    mxfdmux_external_io io{};
    io.open = io_open;
    io.openW = io_open_w;
    io.seek = io_seek;
    io.read = io_read;
    io.close = io_close;
    io.file_size = 1234;
    io.io_context = &caller_allocations;
    return io;
}

// Tests hold the instance in a local instance_ptr, which is destroyed before the fixture's
// messages. The capturing callbacks therefore still have their target while the instance is being
// freed.
class InstanceNew : public ::testing::Test {
protected:
    // cb is a local that is gone once this returns, so messages sent later by the instance arrive
    // only because the library copied the record.
    instance_ptr create(const mxfdmux_settings* settings) {
        vx_callbacks_t cb = capturing_callbacks(messages);
        return instance_ptr(mxfDemuxNew(&cb, nullptr, settings));
    }
    instance_ptr create(const mxfdmux_settings& settings) { return create(&settings); }

    // The counter is global to the file. Without the reset, calls counted in one test would show
    // up in the next.
    void SetUp() override { caller_allocations = 0; }

    captured_messages messages;
};

TEST_F(InstanceNew, NullCallbacksGiveAnInstanceWhoseMessagesGoNowhere) {
    mxfdmux_settings settings{};
    instance_ptr inst(mxfDemuxNew(nullptr, nullptr, &settings));
    ASSERT_TRUE(inst);
    // Every message slot holds a function that may be called.
    report_error(*inst, "e %d", 1);
    // Nothing can be captured here; the test is that these calls return. A slot left null would
    // crash instead of failing an expectation.
    report_warning(*inst, "w");
    report_info(*inst, "i");
    report_progress(*inst, 50, "p");
    // Called straight through the record, with the instance's own context, as the library's
    // reporting would do.
    inst->callbacks.spare_message(inst->callbacks.context, "s");
    EXPECT_EQ(copy_of(inst->callbacks.malloc), &library_malloc);
}

// The message arrives although no instance results: the caller's callbacks are already usable when
// the settings are checked.
TEST_F(InstanceNew, NullSettingsFailAfterTheirMessage) {
    EXPECT_FALSE(create(nullptr));
    EXPECT_EQ(messages.errors, std::vector<std::string>{"mxfDemuxNew - Invalid settings parameter"});
}

// With no record there is nowhere to send the message, so the null result is all that can be
// checked.
TEST_F(InstanceNew, NullCallbacksAndNullSettingsFailSilently) {
    EXPECT_EQ(mxfDemuxNew(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(InstanceNew, TheCallerRecordIsCopiedWithDefaultsForMissingMessages) {
    vx_callbacks_t cb = capturing_callbacks(messages);
    cb.info_message = nullptr;
    cb.progress_message = nullptr;
    // A marker in a reserved slot shows that the copy covers the whole record, not just the fields
    // the library knows by name.
    cb.reserved_12_28[3] = &messages;
    mxfdmux_settings settings{};
    instance_ptr inst(mxfDemuxNew(&cb, nullptr, &settings));
    ASSERT_TRUE(inst);
    cb.error_message = nullptr;  // the library keeps its own copy
    report_error(*inst, "after %s", "copy");
    report_info(*inst, "lost");
    report_progress(*inst, 1, "lost");
    EXPECT_EQ(messages.errors, std::vector<std::string>{"after copy"});
    // The two missing functions were replaced by defaults that drop the text, so neither "lost"
    // reaches the capture.
    EXPECT_TRUE(messages.infos.empty());
    EXPECT_TRUE(messages.progress.empty());
    EXPECT_EQ(copy_of(inst->callbacks.reserved_12_28[3]), &messages);
}

// reported is the expected outcome: true when some of the three fields are set and others are not.
struct allocation_fields_case {
    const char* what;
    bool malloc_set, free_set, realloc_set;
    bool reported;
};

// Six of the eight combinations. "all but realloc" sets two and leaves one null, so it is
// reported, while "none" and "all three" are both consistent.
const allocation_fields_case allocation_fields_cases[] = {
    {"none", false, false, false, false},       {"all three", true, true, true, false},
    {"only malloc", true, false, false, true},  {"only free", false, true, false, true},
    {"only realloc", false, false, true, true}, {"all but realloc", true, true, false, true},
};

TEST_F(InstanceNew, AllocationFieldsAreCheckedForConsistencyOnlyAndNeverCalled) {
    for (const auto& c : allocation_fields_cases) {
        SCOPED_TRACE(c.what);
        // The capture belongs to the fixture and would otherwise carry one row's error into the
        // next.
        messages.clear();
        vx_callbacks_t cb = capturing_callbacks(messages);
        if (c.malloc_set) cb.malloc = caller_malloc;
        if (c.free_set) cb.free = caller_free;
        if (c.realloc_set) cb.realloc = caller_realloc;
        mxfdmux_settings settings{};
        instance_ptr inst(mxfDemuxNew(&cb, nullptr, &settings));
        ASSERT_TRUE(inst) << "an inconsistent set of allocation fields is not a failure";
        if (c.reported) {
            EXPECT_EQ(messages.errors, std::vector<std::string>{inconsistent_allocation});
        } else {
            EXPECT_TRUE(messages.errors.empty());
        }
        // The library's wrappers stand in these fields in every row, even when the caller gave a
        // full, consistent set.
        EXPECT_EQ(copy_of(inst->callbacks.malloc), &library_malloc);
        EXPECT_EQ(copy_of(inst->callbacks.free), &library_free);
        EXPECT_EQ(copy_of(inst->callbacks.realloc), &library_realloc);

        // Allocations made for the instance go through the library's wrappers.
        file_reader reader;
        EXPECT_EQ(init_reader(*inst, reader, 64), result::ok);
        // The buffer is given back before the instance goes, so the count below covers the
        // allocation, the release of the buffer and the destruction of the instance.
        reader.buffer.reset();
        inst.reset();
        // SetUp resets the count once for the whole loop, so it must still be zero after the last
        // row.
        EXPECT_EQ(caller_allocations, 0);
    }
}

TEST_F(InstanceNew, SettingsAreCopied) {
    mxfdmux_settings settings{};
    settings.growing_files_open_timeout = 1500;
    settings.growing_files = 1;
    settings.scan_limit = 77;
    settings.index_version_policy = 2;
    instance_ptr inst = create(settings);
    ASSERT_TRUE(inst);
    // Changing the caller's record after creation must not reach the instance, which still has 77
    // below.
    settings.scan_limit = 0;
    EXPECT_EQ(copy_of(inst->settings.growing_files_open_timeout), 1500u);
    EXPECT_EQ(copy_of(inst->settings.growing_files), 1);
    EXPECT_EQ(copy_of(inst->settings.scan_limit), 77);
    EXPECT_EQ(copy_of(inst->settings.index_version_policy), 2);
    // Follows from settings.external_io being null here; ExternalIoNeedsOneOpenAndSeekReadClose
    // covers the other case.
    EXPECT_FALSE(inst->external_io_used);
    EXPECT_EQ(inst->file_open, 0u);
}

// The five flags say which functions stay in the record. message doubles as the expected outcome:
// with a text, creation must fail and report exactly that text.
struct external_io_case {
    const char* what;
    bool open, open_w, seek, read, close;
    const char* message;  // null: accepted
};

// Either open is enough, but seek, read and close are all required. "no open and no seek" fixes
// the order: both are missing, yet only the open message comes.
const external_io_case external_io_cases[] = {
    {"complete", true, true, true, true, true, nullptr},
    {"only the wide open", false, true, true, true, true, nullptr},
    {"only the narrow open", true, false, true, true, true, nullptr},
    {"no open at all", false, false, true, true, true, "mxfDemuxNew - Invalid external I/O open settings parameter"},
    {"no open and no seek", false, false, false, true, true,
     "mxfDemuxNew - Invalid external I/O open settings parameter"},
    {"no seek", true, true, false, true, true, "mxfDemuxNew - Invalid external I/O settings parameter"},
    {"no read", true, true, true, false, true, "mxfDemuxNew - Invalid external I/O settings parameter"},
    {"no close", true, false, true, true, false, "mxfDemuxNew - Invalid external I/O settings parameter"},
};

TEST_F(InstanceNew, ExternalIoNeedsOneOpenAndSeekReadClose) {
    for (const auto& c : external_io_cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        mxfdmux_external_io io = complete_io();
        if (!c.open) io.open = nullptr;
        if (!c.open_w) io.openW = nullptr;
        if (!c.seek) io.seek = nullptr;
        if (!c.read) io.read = nullptr;
        if (!c.close) io.close = nullptr;
        mxfdmux_settings settings{};
        // The settings hold only a pointer, so io has to live until create returns. It may be
        // cleared after that, as the lines below do.
        settings.external_io = &io;
        instance_ptr inst = create(settings);
        if (c.message) {
            EXPECT_FALSE(inst);
            EXPECT_EQ(messages.errors, std::vector<std::string>{c.message});
            // A refused row has no instance, so the checks below would dereference null.
            continue;
        }
        ASSERT_TRUE(inst);
        EXPECT_TRUE(messages.errors.empty());
        EXPECT_TRUE(inst->external_io_used);
        // A copy: the caller's record may go away.
        io = mxfdmux_external_io{};
        EXPECT_EQ(copy_of(inst->external_io.file_size), 1234u);
        EXPECT_EQ(copy_of(inst->external_io.io_context), &caller_allocations);
        EXPECT_EQ(copy_of(inst->external_io.seek), &io_seek);
        // In "only the wide open" the copy's narrow open must stay null: a missing function is not
        // filled with a default as the message slots are.
        EXPECT_EQ(copy_of(inst->external_io.open), c.open ? &io_open : nullptr);
    }
}

struct index_mode_case {
    uint8_t mode;
    bool created, read, write;
};

// Mode 1 sets both flags and mode 2 only the read flag. 3 is the first refused value and 255 the
// largest that fits the field.
const index_mode_case index_mode_cases[] = {
    {0, true, false, false},  {1, true, true, true},      {2, true, true, false},
    {3, false, false, false}, {255, false, false, false},
};

TEST_F(InstanceNew, IndexModeSetsTheExternalIndexFlags) {
    for (const auto& c : index_mode_cases) {
        // A uint8_t would be streamed as a character, so the cast makes the trace show the number.
        SCOPED_TRACE(int(c.mode));
        messages.clear();
        mxfdmux_settings settings{};
        settings.index_mode = c.mode;
        instance_ptr inst = create(settings);
        if (!c.created) {
            EXPECT_FALSE(inst);
            EXPECT_EQ(messages.errors, std::vector<std::string>{"mxfDemuxNew - Invalid index mode settings parameter"});
            continue;
        }
        ASSERT_TRUE(inst);
        EXPECT_TRUE(messages.errors.empty());
        EXPECT_EQ(inst->index_read, c.read);
        EXPECT_EQ(inst->index_write, c.write);
        // Creation only records what the mode allows; even with index_read set, no index counts as
        // loaded yet.
        EXPECT_FALSE(inst->index_loaded);
    }
}

// Both settings are wrong, and the single message shows that the first failed check ends the
// creation.
TEST_F(InstanceNew, ExternalIoIsCheckedBeforeTheIndexMode) {
    mxfdmux_external_io io = complete_io();
    io.read = nullptr;
    mxfdmux_settings settings{};
    settings.external_io = &io;
    settings.index_mode = 3;
    EXPECT_FALSE(create(settings));
    EXPECT_EQ(messages.errors, std::vector<std::string>{"mxfDemuxNew - Invalid external I/O settings parameter"});
}

// The capturing callbacks are in place, so the empty lists mean that the library really sends
// nothing when it cannot allocate the instance; a caller learns of it from the null result alone.
TEST_F(InstanceNew, FailedInstanceAllocationReturnsNullSilently) {
    mxfdmux_settings settings{};
    mxf::testing::fail_allocation(1);
    instance_ptr inst = create(settings);
    // Taken back before the expectations, so that the forced failure cannot reach later
    // allocations.
    mxf::testing::fail_allocation(0);
    EXPECT_FALSE(inst);
    EXPECT_TRUE(messages.errors.empty());
    EXPECT_TRUE(messages.warnings.empty());
}

// The consistency check runs before the allocation, so its message goes out through the caller's
// record even though no instance ever exists.
TEST_F(InstanceNew, AnInconsistentRecordIsStillReportedWhenTheInstanceCannotBeAllocated) {
    vx_callbacks_t cb = capturing_callbacks(messages);
    cb.malloc = caller_malloc;
    mxfdmux_settings settings{};
    mxf::testing::fail_allocation(1);
    instance_ptr inst(mxfDemuxNew(&cb, nullptr, &settings));
    mxf::testing::fail_allocation(0);
    EXPECT_FALSE(inst);
    EXPECT_EQ(messages.errors, std::vector<std::string>{inconsistent_allocation});
}

TEST(InstanceFree, NullIsIgnored) { mxfDemuxFree(nullptr); }

TEST(InstanceFree, ClosesTheOpenFileFirst) {
    // The sanitizer run checks that the file structure is released.
    mxfdmux_settings settings{};
    // A plain handle, because the test calls mxfDemuxFree itself and an instance_ptr would free
    // the instance a second time.
    mxfdmux_tt inst = mxfDemuxNew(nullptr, nullptr, &settings);
    ASSERT_TRUE(inst);
    owned<file_structure> file = create_file_structure(*inst, 0, "name.mxf");
    ASSERT_TRUE(file);
    // Gives the structure a part of its own, so that releasing only the outer object would show as
    // a leak.
    ASSERT_EQ(add_body(*inst, *file, 1), result::ok);
    // release() hands the ownership to the instance's list; from here on only mxfDemuxFree can
    // release the structure.
    inst->files.push_back(file.release());
    // Set by hand, since no real open took place, to make the instance look as it does with a file
    // open.
    inst->file_open = 1;
    inst->file_name = "name.mxf";
    mxfDemuxFree(inst);
}

// ---- Extended API ----

TEST(ApiExt, OnlyQueryCodeOneGivesTheQueryFunction) {
    EXPECT_NE(mxfDemuxGetAPIExt(1), nullptr);
    for (uint32_t code : {0u, 2u, 3u, 0xffffffffu}) EXPECT_EQ(mxfDemuxGetAPIExt(code), nullptr) << code;
}

// written is a std::string with its own length, because the bytes of query 3 include zeros that
// would end a C string.
struct query_case {
    uint32_t query;
    std::string written;  // exact bytes, no terminator
};

// The number as it lies in memory, in the machine's byte order: 01 00 00 00 on a little-endian
// one.
std::string bytes_of_one() {
    const uint32_t one = 1;
    return std::string(reinterpret_cast<const char*>(&one), sizeof one);
}

TEST(ApiExt, QueriesWriteExactlyTheirBytes) {
    const query_case cases[] = {
        {3, bytes_of_one()},
        {4, "15.4.0.20288"},
        {5, "VXPLATFORM_X64"},
    };
    mxfdmux_api_ext_query_fn query = mxfDemuxGetAPIExt(1);
    ASSERT_NE(query, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::array<char, 32> buffer;
        // The filler shows where the writing stops. "15.4.0.20288" has 12 characters, so bytes 12
        // to 31 must still be '#', which also rules out a terminating zero.
        buffer.fill('#');
        EXPECT_EQ(query(c.query, buffer.data()), 0);
        EXPECT_EQ(std::string(buffer.data(), c.written.size()), c.written);
        for (std::size_t i = c.written.size(); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
    }
}

TEST(ApiExt, NullBufferOrUnknownQueryFailsAndWritesNothing) {
    mxfdmux_api_ext_query_fn query = mxfDemuxGetAPIExt(1);
    ASSERT_NE(query, nullptr);
    for (uint32_t q : {3u, 4u, 5u}) EXPECT_EQ(query(q, nullptr), 1) << q;
    // 2 and 6 lie just outside the known queries 3 to 5. 1 is valid for mxfDemuxGetAPIExt but not
    // as a query.
    for (uint32_t q : {0u, 1u, 2u, 6u, 1000u}) {
        std::array<char, 32> buffer;
        buffer.fill('#');
        EXPECT_EQ(query(q, buffer.data()), 1) << q;
        for (char c : buffer) EXPECT_EQ(c, '#');
    }
}

// ---- The frame of the exports ----

TEST(ExportFrame, NullInstanceIsFalse) {
    export_frame frame(nullptr, "mxfDemuxPush");
    EXPECT_FALSE(frame);
}

TEST(ExportFrame, RequiresAnOpenFile) {
    library_fixture fx;
    export_frame frame(&fx.inst(), "mxfDemuxPush");
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame.require_open());
    // The two checks differ only in the full stop that ends the message. The export's name comes
    // from the frame, hence a second frame here.
    EXPECT_FALSE(export_frame(&fx.inst(), "mxfDemuxOpenDMParser").require_open_with_stop());
    EXPECT_EQ(fx.messages.errors, (std::vector<std::string>{"mxfDemuxPush - A file is not open",
                                                            "mxfDemuxOpenDMParser - A file is not open."}));

    fx.messages.clear();
    fx.inst().file_open = 1;
    // The same frame now succeeds, so it reads file_open at each call instead of remembering it
    // from its construction.
    EXPECT_TRUE(frame.require_open());
    EXPECT_TRUE(frame.require_open_with_stop());
    EXPECT_TRUE(fx.messages.errors.empty());
    // No file was really opened, so the flag goes back before the fixture destroys the instance.
    fx.inst().file_open = 0;
}

TEST(ExportFrame, ArgumentChecksReportTheirMessage) {
    library_fixture fx;
    export_frame frame(&fx.inst(), "mxfDemuxGetFileInfo");
    EXPECT_TRUE(frame.check(true, "mxfDemuxGetFileInfo - never sent"));
    // The message is a format: "%s" is filled with "parameter" before it is reported.
    EXPECT_FALSE(frame.check(false, "mxfDemuxGetFileInfo - Invalid %s", "parameter"));
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"mxfDemuxGetFileInfo - Invalid parameter"});
}

TEST(ExportFrame, ParserNumbersAreLookedUpInListOrder) {
    library_fixture fx;
    mxf_parser first{}, second{}, same_number{};
    first.parser_number = 1;
    second.parser_number = 2;
    same_number.parser_number = 2;
    // The list holds addresses of locals, which the instance does not own.
    fx.inst().parsers = {&first, &second, &same_number};

    export_frame frame(&fx.inst(), "mxfDemuxSeek");
    EXPECT_EQ(frame.find_parser(1), &first);
    // Two parsers carry the number 2; the one earlier in the list wins.
    EXPECT_EQ(frame.find_parser(2), &second);
    EXPECT_TRUE(fx.messages.errors.empty());
    EXPECT_EQ(frame.find_parser(0), nullptr);
    EXPECT_EQ(frame.find_parser(3), nullptr);
    EXPECT_EQ(fx.messages.errors, (std::vector<std::string>{"mxfDemuxSeek - Invalid parser number",
                                                            "mxfDemuxSeek - Invalid parser number"}));
    // find_parser_by_number gives the same answer without a frame, and a failed lookup through it
    // would leave the error count at 2.
    EXPECT_EQ(find_parser_by_number(fx.inst(), 2), &second);
    EXPECT_EQ(fx.messages.errors.size(), 2u) << "the plain lookup reports nothing";
    // The parsers are destroyed before fx, so without this the instance would be left with
    // dangling pointers while it is torn down.
    fx.inst().parsers.clear();
}

TEST(ExportFrame, NoParsersMeansAnInvalidNumber) {
    library_fixture fx;
    EXPECT_EQ(export_frame(&fx.inst(), "mxfDemuxPush").find_parser(1), nullptr);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"mxfDemuxPush - Invalid parser number"});
}

}  // namespace
}  // namespace mxf::test
