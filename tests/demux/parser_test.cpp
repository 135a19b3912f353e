// Parsers and stream routing: numbering, the checks of the four parser
// exports, child parsers where the pattern needs repositioning, the file and
// first position a parser gets with its first stream, detaching and freeing.
#include "demux/parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/export_frame.h"
#include "core/memory.h"
#include "demux/pull_handler.h"
#include "klv/labels.h"
#include "klv/partitions.h"
#include "library_fixture.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

using strings = std::vector<std::string>;

// A bufstream that only answers its chunk limit.
struct fake_bufstream {
    // The record the library is handed. The constructor stores this object's own address in it, so
    // a fake must stay where it was built: a copy's callback would still answer for the original.
    bufstream_tt bs{};
    // Zero is a special answer: attaching a stream with it installs the pull handler, as
    // ChunkLimitZeroInstallsThePullHandler checks.
    uint32_t limit;
    // Lets a test show that attaching a stream asks for the limit once and keeps the answer in the
    // attached entry.
    int chunk_limit_calls = 0;

    // Static because the bufstream record holds a plain function pointer; the object is found
    // again through private_data.
    static uint32_t chunk_limit(bufstream_tt* b) {
        auto* self = static_cast<fake_bufstream*>(b->private_data);
        ++self->chunk_limit_calls;
        return self->limit;
    }
    // Does no work. Its address is the marker: a test compares info_call with it to see whether an
    // attachment replaced the handler or left it alone.
    static uint32_t own_info(bufstream_tt*, uint32_t, uint32_t, void*, uint32_t) { return 0; }

    explicit fake_bufstream(uint32_t chunk = 4096) : limit(chunk) {
        bs.chunk_limit = chunk_limit;
        bs.info_call = own_info;
        bs.private_data = this;
    }
};

// Body numbers run one ahead of the stream numbers, so code that mixes up the two finds the wrong
// body or none.
constexpr uint32_t main_body_a = 1;  // stream 0
constexpr uint32_t main_body_b = 2;  // stream 1
// The fixture gives this body no stream. Tests that want one call add_stream(further,
// further_body), which makes it stream 2.
constexpr uint32_t further_body = 3;

// Two bodies in the main file, one in a further file of the clip: the
// essence start of each body is the key of an essence element.
struct clip_files {
    // Both files exist on disk because attaching a stream really opens and reads them.
    temp_file main_file;
    temp_file further_file;
    // Offsets of the element keys, not of their values, since a reader has to stand on a key to
    // parse on from there.
    uint64_t body_a_start = 0, body_b_start = 0, further_start = 0;
    uint64_t main_size = 0, further_size = 0;

    // The fill before each element keeps every body start above zero and the two starts in the
    // main file apart. A reader left at the file start or sent to the wrong body therefore shows
    // up in a position check.
    clip_files() {
        writer w;
        w.partition(partition_pack{});
        w.fill(64);
        body_a_start = w.klv(keys::essence_element(0x15, 1, 0x05, 1), bytes(48, 0x11)).key;
        w.fill(64);
        body_b_start = w.klv(keys::essence_element(0x16, 1, 0x01, 1), bytes(48, 0x22)).key;
        w.fill(64);
        main_file.write(w.data());
        main_size = w.size();

        writer f;
        f.fill(40);
        further_start = f.klv(keys::essence_element(0x16, 1, 0x01, 1), bytes(48, 0x33)).key;
        f.fill(40);
        further_file.write(f.data());
        further_size = f.size();
    }
};

// An instance in the state an open leaves: file structures with their
// bodies, and streams whose first source clip names a body.
class parser_world : public ::testing::Test {
protected:
    // Puts the instance together by hand, with no parsing involved. The members fx and files are
    // complete before this body runs, so the names, sizes and offsets used here are already known.
    parser_world() {
        instance& i = inst();
        // The parser exports check this flag before their other arguments, so tests clear it for a
        // moment to reach the "not open" answers.
        i.file_open = 1;
        i.file_name = files.main_file.name();
        i.file_size = int64_t(files.main_size);
        main = add_file(files.main_file.name(), files.main_size);
        further = add_file(files.further_file.name(), files.further_size);
        set_body(*main, main_body_a, files.body_a_start);
        set_body(*main, main_body_b, files.body_b_start);
        set_body(*further, further_body, files.further_start);
        add_stream(main, main_body_a);
        add_stream(main, main_body_b);
    }

    // Runs while fx and files still exist. Parsers go first, which lets go of their file handles
    // before the temporary files are destroyed; the streams follow, and the list is cleared so
    // that no freed pointer stays in it.
    ~parser_world() override {
        instance& i = inst();
        release_all_parsers(i);
        for (stream_record* s : i.streams) record_deleter<stream_record>{&i}(s);
        i.streams.clear();
    }

    instance& inst() { return fx.inst(); }

    // The file number is the length of the list before the new entry goes in: the main file gets 0
    // and the further file 1. The list holds plain pointers, so release() hands the record over to
    // the instance.
    file_structure* add_file(const std::string& name, uint64_t size) {
        owned<file_structure> file = create_file_structure(inst(), uint32_t(inst().files.size()), name.c_str());
        file->file_size = int64_t(size);
        inst().files.push_back(file.release());
        return inst().files.back();
    }
    // Returns void because ASSERT_EQ leaves the function with a plain return, which also keeps it
    // out of the fixture's constructor. After a failure the caller goes on, with the test marked
    // as failed.
    void set_body(file_structure& file, uint32_t sid, uint64_t start) {
        ASSERT_EQ(add_body(inst(), file, sid), result::ok);
        find_body(file, sid)->essence_offset = start;
    }
    // A stream's number is its index in inst().streams, so the first stream a test adds is number
    // 2. The returned reference survives later additions because the list holds pointers, not the
    // records.
    stream_record& add_stream(file_structure* file, uint32_t body_sid) {
        owned<stream_record> s = make_record<stream_record>(inst());
        s->file = file;
        s->essence_refs = make_record<record_list<essence_ref>>(inst());
        owned<essence_ref> ref = make_record<essence_ref>(inst());
        ref->body_sid = body_sid;
        s->essence_refs->items.push_back(std::move(ref));
        inst().streams.push_back(s.release());
        return *inst().streams.back();
    }

    // The pattern code and the repositioning flag are separate fields and nothing here derives one
    // from the other, so a test has to pass a pair that belongs together.
    void use_pattern(op_code code, bool needs_reposition) {
        inst().operational_pattern = code;
        inst().op_needs_reposition = needs_reposition ? 1 : 0;
    }

    // Returns 0 when the export refuses. The small default buffer is taken as given, so it can be
    // told from default_buffer_size, which children get.
    uint32_t new_parser(uint32_t buffer_size = 4096) {
        mxfdmux_parser_settings settings{};
        settings.file_buffer_size = buffer_size;
        return mxfDemuxNewParser(&inst(), &settings);
    }
    // The settings record ends with this call, but the address of the bufstream inside it is kept
    // in the attached entry. The result is 0 for success and 1 for failure.
    int32_t add(uint32_t parser, int32_t stream, fake_bufstream& b) {
        mxfdmux_stream_settings settings{stream, &b.bs};
        return mxfDemuxAddStream(&inst(), parser, &settings);
    }
    // Detaching needs the stream number alone, so the bufstream is left null.
    int32_t remove(uint32_t parser, int32_t stream) {
        mxfdmux_stream_settings settings{stream, nullptr};
        return mxfDemuxRemoveStream(&inst(), parser, &settings);
    }
    // Throws because a reference cannot say "not found"; GoogleTest turns the exception into a
    // failure of the running test. The reference is good until that parser is freed.
    mxf_parser& parser(uint32_t number) {
        mxf_parser* p = find_parser_by_number(inst(), number);
        if (!p) throw std::runtime_error("no parser " + std::to_string(number));
        return *p;
    }
    // Gives the numbers in list order, which is creation order and not numeric order, so comparing
    // the result checks both membership and order.
    std::vector<uint32_t> listed_numbers() {
        std::vector<uint32_t> numbers;
        for (const mxf_parser* p : inst().parsers) numbers.push_back(p->parser_number);
        return numbers;
    }

    // Declaration order matters: files is destroyed before fx, which is why the destructor above
    // has to release the parsers itself.
    library_fixture fx;
    clip_files files;
    // These two pointers own nothing; they refer to records held by inst().files.
    file_structure* main = nullptr;
    file_structure* further = nullptr;
};

// The reader stands at `start` with the bytes of a key in its window.
void expect_at_key(const mxf_parser& p, uint64_t start) {
    // An open file is required first, as position and window mean nothing without one.
    EXPECT_TRUE(p.reader.file_open);
    EXPECT_EQ(logical_position(p.reader), int64_t(start));
    // The SMPTE labels used as keys share these first four bytes, so this shows that real file
    // data is in the window, while the position above tells which key it is. The cast is needed
    // because peeking takes a non-const reader.
    EXPECT_EQ(peek_bits(const_cast<file_reader&>(p.reader), 32), 0x060e2b34u);
}

// ---- Creating and numbering ----

using ParserNumbering = parser_world;

// The list runs 1 2 3, then 1 3 after the first free, then 1 3 2 as the gap is filled. Freeing 1
// leaves 3 2; the next two parsers take 1 and then 4, as no gap is left.
TEST_F(ParserNumbering, LowestFreeNumberFromOne) {
    EXPECT_EQ(new_parser(), 1u);
    EXPECT_EQ(new_parser(), 2u);
    EXPECT_EQ(new_parser(), 3u);
    mxfDemuxFreeParser(&inst(), 2);
    EXPECT_EQ(listed_numbers(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(new_parser(), 2u);
    mxfDemuxFreeParser(&inst(), 1);
    EXPECT_EQ(new_parser(), 1u);
    EXPECT_EQ(new_parser(), 4u);
    EXPECT_EQ(listed_numbers(), (std::vector<uint32_t>{3, 2, 1, 4})) << "the list keeps creation order";
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

// A requested size of 0 selects the default; the other two sizes are taken exactly as asked. The
// parsers are not freed between cases, so each case gets a number of its own.
TEST_F(ParserNumbering, NewParserHasABufferButNoFile) {
    struct {
        uint32_t requested, capacity;
    } const cases[] = {{0, default_buffer_size}, {probe_buffer_size, probe_buffer_size}, {4096, 4096}};
    for (const auto& c : cases) {
        mxfdmux_parser_settings settings{};
        settings.file_buffer_size = c.requested;
        // One nonzero byte in the reserved area shows that the settings are copied whole and not
        // just field by field for the known ones.
        settings.reserved[64] = 0x5a;
        uint32_t number = mxfDemuxNewParser(&inst(), &settings);
        ASSERT_NE(number, 0u);
        const mxf_parser& p = parser(number);
        EXPECT_EQ(p.reader.buffer->size, c.capacity);
        // For a capacity of 4096 this is -4097. A window of 4096 bytes from there ends at -1, so
        // even file position 0 lies outside it and cannot be mistaken for buffered data.
        EXPECT_EQ(p.reader.buffer->file_position, -(int64_t(c.capacity) + 1)) << "nothing buffered";
        EXPECT_EQ(p.reader.buffer->reposition, 1u) << "the first read positions the file";
        EXPECT_EQ(p.reader.descriptor, -1);
        EXPECT_FALSE(p.reader.file_open);
        EXPECT_TRUE(p.attached.empty());
        EXPECT_EQ(p.settings.reserved[64], 0x5a) << "the reserved bytes are kept";
        EXPECT_EQ(p.inst, &inst());
    }
}

// Four calls, two messages. The null instance fails without one, and the call with both a closed
// file and null settings reports the file alone, which proves the order of the checks.
TEST_F(ParserNumbering, NewParserChecksInOrder) {
    mxfdmux_parser_settings settings{};
    EXPECT_EQ(mxfDemuxNewParser(nullptr, &settings), 0u);
    inst().file_open = 0;
    EXPECT_EQ(mxfDemuxNewParser(&inst(), nullptr), 0u);
    inst().file_open = 1;
    EXPECT_EQ(mxfDemuxNewParser(&inst(), nullptr), 0u);
    EXPECT_EQ(fx.messages.errors, (strings{"mxfDemuxNewParser - A file is not open",
                                           "mxfDemuxNewParser - Invalid mxfdmux_parser_settings parameter"}));
    EXPECT_TRUE(inst().parsers.empty());
}

TEST_F(ParserNumbering, AllocationFailuresLeaveNoParserBehind) {
    // Record sizes differ between platforms and builds, so the expected texts are made from
    // sizeof.
    const std::string record = std::to_string(sizeof(mxf_parser));
    const std::string descriptor = std::to_string(sizeof(file_buffer));
    struct {
        // The number counts allocations from the moment fail_allocation is called, so these cases
        // depend on the order in which a parser is built.
        unsigned failing;  // allocation: 1 the record, 2 the buffer descriptor, 3 the data block
        uint32_t buffer_size;
        strings errors;
    } const cases[] = {
        {1,
         0,
         {"demux_mxf - Unable to allocate " + record + " bytes for parser",
          "mxfDemuxNewParser - Couldn't create parser"}},
        {2,
         0,
         {"demux_mxf - Unable to allocate " + descriptor + " bytes for stream buffer",
          "demux_mxf - Unable to create a bitstream buffer", "mxfDemuxNewParser - Failed to initialize parser"}},
        {3,
         0,
         {"demux_mxf - Unable to allocate 1048576 bytes for file buffer",
          "demux_mxf - Unable to create a bitstream buffer", "mxfDemuxNewParser - Failed to initialize parser"}},
        {3,
         5000,
         {"demux_mxf - Unable to allocate 5000 bytes for file buffer",
          "demux_mxf - Unable to create a bitstream buffer", "mxfDemuxNewParser - Failed to initialize parser"}},
    };
    // A parser made beforehand shows that the cleanup after a failure removes the half-made parser
    // and leaves the others in the list.
    ASSERT_EQ(new_parser(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        fx.messages.clear();
        mxf::testing::fail_allocation(c.failing);
        EXPECT_EQ(new_parser(c.buffer_size), 0u);
        // Switched off before anything else runs, so that a failure still pending cannot strike a
        // later allocation.
        mxf::testing::fail_allocation(0);
        // Errors are listed from the innermost layer outwards. When the record itself fails there
        // is nothing to initialize yet, so the last message differs from that of the buffer
        // failures.
        EXPECT_EQ(fx.messages.errors, c.errors);
        EXPECT_EQ(listed_numbers(), std::vector<uint32_t>{1});
    }
    // With position 0, rfind is a prefix test. It checks that the format reaches the callback with
    // its placeholder and not with the number already filled in.
    EXPECT_EQ(fx.messages.error_formats.front().rfind("demux_mxf - Unable to allocate %", 0), 0u);
    EXPECT_EQ(new_parser(), 2u) << "a failed creation holds no number";
}

// ---- Freeing ----

using ParserFree = parser_world;

// While the file is closed, the valid number 1 and the invalid 0 are both ignored: no message and
// nothing freed.
TEST_F(ParserFree, NumberChecks) {
    ASSERT_EQ(new_parser(), 1u);
    mxfDemuxFreeParser(nullptr, 1);
    inst().file_open = 0;
    mxfDemuxFreeParser(&inst(), 1);
    mxfDemuxFreeParser(&inst(), 0);
    inst().file_open = 1;
    EXPECT_TRUE(fx.messages.errors.empty()) << "without an open file nothing is checked";
    EXPECT_EQ(listed_numbers(), std::vector<uint32_t>{1});

    // Three calls give two messages: 0 and 0x80000000, which is -2147483648 as a signed number,
    // are below 1, while 9 is in range but belongs to no parser and passes in silence.
    mxfDemuxFreeParser(&inst(), 0);
    mxfDemuxFreeParser(&inst(), 0x80000000u);  // below 1 read as signed
    mxfDemuxFreeParser(&inst(), 9);            // unknown: ignored
    EXPECT_EQ(fx.messages.errors,
              (strings{"mxfDemuxFreeParser - Invalid parser number", "mxfDemuxFreeParser - Invalid parser number"}));
    EXPECT_EQ(listed_numbers(), std::vector<uint32_t>{1});
    mxfDemuxFreeParser(&inst(), 1);
    EXPECT_TRUE(inst().parsers.empty());
}

// The unrelated parser is 1, the parent 2, and streams 1 and 2 get children 3 and 4. Freeing 2
// must take 3 and 4 with it and spare 1, after which 2 is the lowest free number.
TEST_F(ParserFree, ParentTakesItsChildrenAlong) {
    use_pattern(op_atom, true);
    add_stream(further, further_body);
    fake_bufstream a, b, c;
    uint32_t other = new_parser();
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    ASSERT_EQ(add(p, 1, b), 0);
    ASSERT_EQ(add(p, 2, c), 0);
    EXPECT_EQ(listed_numbers(), (std::vector<uint32_t>{other, p, 3, 4}));
    mxfDemuxFreeParser(&inst(), p);
    EXPECT_EQ(listed_numbers(), std::vector<uint32_t>{other});
    EXPECT_EQ(new_parser(), 2u);
}

// A child can be freed directly by its number. The parent holds two references to it, the child
// list entry and last_turn, and both have to go or the parent would follow a dangling pointer.
TEST_F(ParserFree, FreeingAChildLeavesItsParentConsistent) {
    use_pattern(op_1b, true);
    fake_bufstream a, b;
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    ASSERT_EQ(add(p, 1, b), 0);
    mxf_parser& parent = parser(p);
    ASSERT_TRUE(parent.children);
    ASSERT_EQ(parent.children->items.size(), 1u);
    mxf_parser* child = parent.children->items.front()->parser;
    // Set by hand, since no push has run that would have chosen a child.
    parent.last_turn = child;

    // The number is read before the call; afterwards child points to freed memory and must not be
    // used.
    mxfDemuxFreeParser(&inst(), child->parser_number);
    EXPECT_TRUE(parent.children->items.empty());
    EXPECT_EQ(parent.last_turn, nullptr) << "the rotation must not come back to a freed child";
    EXPECT_EQ(listed_numbers(), std::vector<uint32_t>{p});
    EXPECT_EQ(remove(p, 1), 1) << "the child made for stream 1 is gone";
    EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - Unable to find parser for removing from stream"});
}

// The list holds a parent, an independent parser and the parent's child. The child goes with its
// parent, so the release must not rely on a list that stays the same while it works.
TEST_F(ParserFree, ReleaseAllParsers) {
    use_pattern(op_atom, true);
    fake_bufstream a, b;
    uint32_t p = new_parser();
    new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    ASSERT_EQ(add(p, 1, b), 0);
    ASSERT_EQ(inst().parsers.size(), 3u);
    release_all_parsers(inst());
    EXPECT_TRUE(inst().parsers.empty());
}

// ---- Export checks ----

enum class settings_kind { none, no_bufstream, given };

// One row of the table shared by both exports: the state and arguments of a call, and the one
// message it must give.
struct check_case {
    const char* name;
    uint32_t file_open;
    settings_kind settings;
    int32_t stream_number;
    uint32_t parser_number;
    const char* reason;  // after "<export> - "; null: the check passes
    // Marks a check that AddStream makes and RemoveStream does not. For RemoveStream the same row
    // must then fail at the following check.
    bool add_only = false;
};

// Each case also breaks every later check, so that only the first one can
// be reported. Two streams; parser 1 exists.
const check_case export_checks[] = {
    {"file not open", 0, settings_kind::none, 5, 7, "A file is not open"},
    {"no settings", 1, settings_kind::none, 5, 7, "Invalid mxfdmux_stream_settings parameter"},
    {"no bufstream", 1, settings_kind::no_bufstream, 5, 7, "Invalid info bufstream field", true},
    {"stream number is the stream count", 1, settings_kind::given, 2, 7, "Invalid stream number, range is 0 .. 1"},
    {"negative stream number", 1, settings_kind::given, -1, 7, "Invalid stream number, range is 0 .. 1"},
    {"unknown parser", 1, settings_kind::given, 1, 7, "Invalid parser number"},
    {"parser 0", 1, settings_kind::given, 1, 0, "Invalid parser number"},
};

using ParserExports = parser_world;

// Runs the whole table against both exports through one function pointer type, so their checks are
// held to the same order.
TEST_F(ParserExports, AddAndRemoveCheckInOrder) {
    using export_fn = int32_t (*)(mxfdmux_tt, uint32_t, const mxfdmux_stream_settings*);
    struct {
        const char* name;
        export_fn fn;
        bool is_add;
    } const exports[] = {{"mxfDemuxAddStream", mxfDemuxAddStream, true},
                         {"mxfDemuxRemoveStream", mxfDemuxRemoveStream, false}};
    ASSERT_EQ(new_parser(), 1u);
    fake_bufstream b;
    for (const auto& e : exports) {
        mxfdmux_stream_settings valid{0, &b.bs};
        // Everything but the instance is valid here, so the null handle alone causes the failure.
        EXPECT_EQ(e.fn(nullptr, 1, &valid), 1);
        for (const auto& c : export_checks) {
            SCOPED_TRACE(std::string(e.name) + ": " + c.name);
            fx.messages.clear();
            inst().file_open = c.file_open;
            // The bufstream is filled in for "given" rows alone; "none" rows pass no settings
            // record at all.
            mxfdmux_stream_settings s{c.stream_number, c.settings == settings_kind::given ? &b.bs : nullptr};
            int32_t r = e.fn(&inst(), c.parser_number, c.settings == settings_kind::none ? nullptr : &s);
            // Put back at once, as the closed file belongs to this single call and not to the rows
            // after it.
            inst().file_open = 1;
            EXPECT_EQ(r, 1);
            if (c.add_only && !e.is_add) {
                // RemoveStream takes no bufstream: the stream number is checked next.
                EXPECT_EQ(fx.messages.errors,
                          strings{std::string(e.name) + " - Invalid stream number, range is 0 .. 1"});
            } else {
                EXPECT_EQ(fx.messages.errors, strings{std::string(e.name) + " - " + c.reason});
            }
        }
    }
    // None of the refused calls may have left a stream attached.
    EXPECT_TRUE(parser(1).attached.empty());
}

// Looks at the format string rather than the finished text: the upper end of the range has to be
// passed as an argument.
TEST_F(ParserExports, StreamRangeMessageFormats) {
    ASSERT_EQ(new_parser(), 1u);
    fake_bufstream b;
    EXPECT_EQ(add(1, 2, b), 1);
    EXPECT_EQ(remove(1, 2), 1);
    EXPECT_EQ(fx.messages.error_formats, (strings{"mxfDemuxAddStream - Invalid stream number, range is 0 .. %ld",
                                                  "mxfDemuxRemoveStream - Invalid stream number, range is 0 .. %ld"}));
}

// The upper end is the stream count less one, so with no streams it must print as -1 and not wrap
// to a huge unsigned number.
TEST_F(ParserExports, NoStreamsGiveAnEmptyRange) {
    for (stream_record* s : inst().streams) record_deleter<stream_record>{&inst()}(s);
    // The fixture's destructor walks this list again, so the freed pointers have to be taken out.
    inst().streams.clear();
    ASSERT_EQ(new_parser(), 1u);
    fake_bufstream b;
    EXPECT_EQ(add(1, 0, b), 1);
    EXPECT_EQ(fx.messages.errors, strings{"mxfDemuxAddStream - Invalid stream number, range is 0 .. -1"});
}

// ---- Attaching ----

using ParserAttach = parser_world;

TEST_F(ParserAttach, SharedBodyPatternsReadEveryStreamWithOneParser) {
    struct {
        op_code code;
    } const patterns[] = {{op_1a}, {op_private}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(int(pattern.code));
        use_pattern(pattern.code, false);
        fake_bufstream a(1000), b(2000);
        uint32_t p = new_parser();
        ASSERT_EQ(add(p, 0, a), 0);
        ASSERT_EQ(add(p, 1, b), 0);
        const mxf_parser& parsed = parser(p);
        ASSERT_EQ(parsed.attached.size(), 2u);
        EXPECT_EQ(parsed.attached[0]->stream_number, 0);
        EXPECT_EQ(parsed.attached[1]->stream_number, 1);
        EXPECT_EQ(parsed.attached[0]->read_by, &parsed);
        EXPECT_EQ(parsed.attached[1]->read_by, &parsed);
        EXPECT_EQ(parsed.attached[0]->chunk_limit, 1000u);
        EXPECT_EQ(parsed.attached[1]->chunk_limit, 2000u);
        EXPECT_EQ(a.chunk_limit_calls, 1);
        EXPECT_EQ(parsed.attached[1]->bufstream, &b.bs);
        EXPECT_FALSE(parsed.children);
        EXPECT_EQ(parsed.current_stream, 1);
        // The second stream joins where the parser stands: the first stream's body.
        expect_at_key(parsed, files.body_a_start);
        EXPECT_FALSE(parsed.reader.own_io);
        EXPECT_STREQ(parsed.reader.file_name.get(), files.main_file.name().c_str());
        EXPECT_EQ(parsed.reader.file_size, int64_t(files.main_size));
        EXPECT_EQ(inst().parsers.size(), 1u);
        mxfDemuxFreeParser(&inst(), p);
    }
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

// Stream 1 is attached first on purpose: its body is neither at the file start nor the first in
// the file, so the position can come from that stream's own source clip alone.
TEST_F(ParserAttach, FirstStreamPositionsAtItsBody) {
    use_pattern(op_atom, true);
    fake_bufstream a;
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 1, a), 0);
    expect_at_key(parser(p), files.body_b_start);
    EXPECT_FALSE(parser(p).children) << "a first stream needs no child";
}

// The recorded size is made smaller than the file on disk, so a reader that asked the file system
// would give a different number. The second attachment finds the file already open and must still
// take over the new value.
TEST_F(ParserAttach, ReaderTakesTheSizeRecordedAtOpen) {
    // A growing file: the open saw less than the file holds now.
    main->file_size = int64_t(files.main_size) - 8;
    fake_bufstream a, b;
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    EXPECT_EQ(parser(p).reader.file_size, main->file_size);
    // A stream joining an open parser brings its file's recorded size too.
    main->file_size = int64_t(files.main_size) - 4;
    ASSERT_EQ(add(p, 1, b), 0);
    EXPECT_EQ(parser(p).reader.file_size, main->file_size);
}

// Having no source clips is allowed and leaves the reader at position 0; a source clip naming a
// body that does not exist is an error, as MissingBody shows.
TEST_F(ParserAttach, StreamWithoutSourceClipsStartsAtZero) {
    inst().streams[0]->essence_refs.reset();
    fake_bufstream a;
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    EXPECT_EQ(logical_position(parser(p).reader), 0);
}

// Attachment is recorded per parser, not per stream, so two parsers can read the same stream at
// different positions without moving each other's file handle.
TEST_F(ParserAttach, SameStreamOnTwoParsersHasTwoEntries) {
    fake_bufstream a, b;
    uint32_t p = new_parser(), q = new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    ASSERT_EQ(add(q, 0, b), 0);
    EXPECT_NE(parser(p).attached[0].get(), parser(q).attached[0].get());
    EXPECT_NE(parser(p).reader.descriptor, parser(q).reader.descriptor) << "each parser has its own handle";
}

TEST_F(ParserAttach, RepositioningPatternGivesTheSecondStreamAChild) {
    use_pattern(op_atom, true);
    add_stream(further, further_body);
    fake_bufstream a, b, c;
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    ASSERT_EQ(add(p, 1, b), 0);
    ASSERT_EQ(add(p, 2, c), 0);
    EXPECT_EQ(new_parser(), 4u) << "children take numbers like any parser";

    mxf_parser& parent = parser(p);
    ASSERT_EQ(parent.attached.size(), 1u);
    ASSERT_TRUE(parent.children);
    ASSERT_EQ(parent.children->items.size(), 2u);
    const child_parser& first = *parent.children->items[0];
    const child_parser& second = *parent.children->items[1];
    EXPECT_EQ(first.stream_number, 1);
    EXPECT_EQ(first.parser->parser_number, 2u);
    EXPECT_EQ(second.stream_number, 2);
    EXPECT_EQ(second.parser->parser_number, 3u);
    EXPECT_EQ(inst().parsers[1], first.parser);
    EXPECT_EQ(inst().parsers[2], second.parser);

    // Each child reads its stream at the stream's own body.
    const mxf_parser& reads_1 = *first.parser;
    ASSERT_EQ(reads_1.attached.size(), 1u);
    EXPECT_EQ(reads_1.attached[0]->read_by, &reads_1);
    EXPECT_EQ(reads_1.attached[0]->stream_number, 1);
    EXPECT_EQ(reads_1.current_stream, 1);
    EXPECT_EQ(reads_1.reader.buffer->size, default_buffer_size) << "children have all-zero settings";
    expect_at_key(reads_1, files.body_b_start);
    EXPECT_FALSE(reads_1.reader.own_io);

    // The further file of the clip is read with the library's own file access.
    const mxf_parser& reads_2 = *second.parser;
    expect_at_key(reads_2, files.further_start);
    EXPECT_TRUE(reads_2.reader.own_io);
    EXPECT_STREQ(reads_2.reader.file_name.get(), files.further_file.name().c_str());
    EXPECT_EQ(reads_2.reader.file_size, int64_t(files.further_size));
    EXPECT_EQ(inst().file_size, int64_t(files.main_size)) << "a further file leaves the main file's size";

    expect_at_key(parent, files.body_a_start);
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

// Whether a new stream needs a child depends on the parser having streams of its own, not on it
// having children. Here the child for stream 1 remains while the parser, left without streams,
// takes stream 0 back itself.
TEST_F(ParserAttach, ParserWhoseStreamsWereDetachedReadsAgainItself) {
    use_pattern(op_atom, true);
    fake_bufstream a, b, c;
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    ASSERT_EQ(add(p, 1, b), 0);
    ASSERT_EQ(remove(p, 0), 0);
    EXPECT_FALSE(parser(p).reader.file_open);
    ASSERT_EQ(add(p, 0, c), 0);
    EXPECT_EQ(parser(p).attached.size(), 1u) << "no streams of its own: the parser reads it";
    EXPECT_EQ(parser(p).children->items.size(), 1u);
    expect_at_key(parser(p), files.body_a_start);
}

// One bufstream of each kind goes on the same parser, so the choice of handler is seen to be made
// per bufstream.
TEST_F(ParserAttach, ChunkLimitZeroInstallsThePullHandler) {
    fake_bufstream pull(0), push(512);
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 0, pull), 0);
    ASSERT_EQ(add(p, 1, push), 0);
    const mxf_parser& parsed = parser(p);
    EXPECT_EQ(pull.bs.info_call, &pull_info_handler);
    // The context is the attached entry, which leads from a bare bufstream callback back to the
    // stream and the parser reading it.
    EXPECT_EQ(pull.bs.info_context, parsed.attached[0].get());
    EXPECT_EQ(pull.bs.info_call(&pull.bs, 0, 0xF001000, nullptr, 72), pull_request_refused);
    EXPECT_EQ(push.bs.info_call, &fake_bufstream::own_info) << "a push-mode bufstream keeps its handler";
    EXPECT_EQ(push.bs.info_context, nullptr);
}

TEST_F(ParserAttach, ClipWrappedStreamSetsTheClipRange) {
    stream_record& s = *inst().streams[1];
    s.clip_wrapped = 1;
    s.clip_start = 0x1234;
    s.clip_length = 0x5000;
    fake_bufstream a, b;
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    ASSERT_EQ(add(p, 1, b), 0);
    // The range is the clip-wrapped stream's own: the frame-wrapped one keeps none.
    const parser_stream& frame = *parser(p).attached[0];
    const parser_stream& clip = *parser(p).attached[1];
    EXPECT_EQ(frame.clip_length, 0) << "frame-wrapped: no clip range";
    EXPECT_EQ(clip.clip_start, 0x1234);
    EXPECT_EQ(clip.clip_length, 0x5000);
    EXPECT_EQ(clip.clip_remaining, 0x5000);
}

// The stream is still attached to a sleeping parser; only the opening of the file is put off.
TEST_F(ParserAttach, SleepingParserIsNotReopened) {
    fake_bufstream a;
    uint32_t p = new_parser();
    parser(p).sleeping = 1;
    ASSERT_EQ(add(p, 0, a), 0);
    EXPECT_FALSE(parser(p).reader.file_open) << "waking reopens the file";
    EXPECT_EQ(parser(p).attached.size(), 1u);
}

// ---- Failed attachments ----

// The parser and the bufstream as they were before the failed attachment.
void expect_unchanged(const mxf_parser& p, std::size_t attached, const fake_bufstream& b) {
    EXPECT_EQ(p.attached.size(), attached);
    // A null list and an empty one both pass, because an attachment may fail after the list was
    // created.
    EXPECT_TRUE(!p.children || p.children->items.empty());
    // The failing tests use a chunk limit of 0 here, where the handler would have been replaced,
    // so this also catches a handler left installed for an entry that is gone.
    EXPECT_EQ(b.bs.info_call, &fake_bufstream::own_info);
    EXPECT_EQ(b.bs.info_context, nullptr);
}

using ParserAttachFailure = parser_world;

// Body 7 does not exist in the main file. The first case fails on the parser itself, the second on
// a child made for the stream, and both must be undone completely.
TEST_F(ParserAttachFailure, MissingBody) {
    inst().streams[1]->essence_refs->items.front()->body_sid = 7;
    struct {
        const char* name;
        bool reposition;
        std::size_t attached_before;
    } const cases[] = {{"first stream of the parser", false, 0}, {"stream for a child", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_pattern(c.reposition ? op_atom : op_1a, c.reposition);
        fx.messages.clear();
        fake_bufstream a, pull(0);
        uint32_t p = new_parser();
        if (c.attached_before) {
            ASSERT_EQ(add(p, 0, a), 0);
        }
        EXPECT_EQ(add(p, 1, pull), 1);
        EXPECT_EQ(fx.messages.errors, strings{"Unable to find body for stream 1"});
        const mxf_parser& parsed = parser(p);
        expect_unchanged(parsed, c.attached_before, pull);
        // A parser that already reads stream 0 keeps its file open; one that was opened for the
        // failing stream is closed again.
        EXPECT_EQ(parsed.reader.file_open, c.attached_before ? 1 : 0);
        if (!c.attached_before) {
            EXPECT_FALSE(parsed.reader.file_name) << "the name is released again";
        }
        // In the second case a child had been asked for, so finding the parent alone shows that
        // the child was taken out of the list.
        EXPECT_EQ(listed_numbers(), std::vector<uint32_t>{p});
        mxfDemuxFreeParser(&inst(), p);
    }
}

// The body is registered for the absent file, so the lookup succeeds and the opening is the step
// that fails.
TEST_F(ParserAttachFailure, FileThatCannotBeOpened) {
    file_structure* gone = add_file(files.main_file.name() + ".missing", 100);
    set_body(*gone, 5, 0);
    add_stream(gone, 5);
    fake_bufstream b(0);
    uint32_t p = new_parser();
    EXPECT_EQ(add(p, 2, b), 1);
    EXPECT_EQ(fx.messages.errors, strings{"demux_mxf - Unable to add stream 2 into the parser"});
    expect_unchanged(parser(p), 0, b);
    EXPECT_FALSE(parser(p).reader.file_open);
    EXPECT_FALSE(parser(p).reader.own_io);
}

TEST_F(ParserAttachFailure, AllocationFailures) {
    const std::string record = std::to_string(sizeof(mxf_parser));
    const std::string descriptor = std::to_string(sizeof(file_buffer));
    // One byte more than the name, for the terminating zero.
    const std::string name_bytes = std::to_string(files.main_file.name().size() + 1);
    const strings name_failure = {"demux_mxf - Unable to allocate " + name_bytes + " bytes for filename array",
                                  "demux_mxf - Unable to add stream 1 to parser"};
    // Allocations of a second attachment where a child is needed: the child's
    // record, its buffer descriptor and data, the child list, the child
    // entry, then the child's file name.
    struct {
        unsigned failing;
        strings errors;
    } const cases[] = {
        {1, {"demux_mxf - Unable to allocate " + record + " bytes for parser"}},
        {2,
         {"demux_mxf - Unable to allocate " + descriptor + " bytes for stream buffer",
          "demux_mxf - Unable to create a bitstream buffer"}},
        {3,
         {"demux_mxf - Unable to allocate 1048576 bytes for file buffer",
          "demux_mxf - Unable to create a bitstream buffer"}},
        {4, {}},
        {5, {}},
        {6, name_failure},
    };
    use_pattern(op_2a, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        fake_bufstream a, b(0);
        uint32_t p = new_parser();
        ASSERT_EQ(add(p, 0, a), 0);
        parser(p).children.reset();  // so that the child list is created again
        fx.messages.clear();
        // Armed after stream 0 is attached, so the count starts with the first allocation of the
        // second attachment.
        mxf::testing::fail_allocation(c.failing);
        EXPECT_EQ(add(p, 1, b), 1);
        mxf::testing::fail_allocation(0);
        EXPECT_EQ(fx.messages.errors, c.errors);
        expect_unchanged(parser(p), 1, b);
        // In all six cases the child's number and record must be gone, however far its creation
        // got.
        EXPECT_EQ(listed_numbers(), std::vector<uint32_t>{p});
        mxfDemuxFreeParser(&inst(), p);
    }

    // Without a child, the name is the first allocation.
    use_pattern(op_1a, false);
    fake_bufstream b;
    uint32_t p = new_parser();
    fx.messages.clear();
    mxf::testing::fail_allocation(1);
    EXPECT_EQ(add(p, 1, b), 1);
    mxf::testing::fail_allocation(0);
    // The messages are the same as for a child, because the name is copied for whichever parser
    // reads the stream.
    EXPECT_EQ(fx.messages.errors, name_failure);
    EXPECT_TRUE(parser(p).attached.empty());
    EXPECT_FALSE(parser(p).reader.file_open);
}

// ---- Detaching ----

using ParserDetach = parser_world;

// Covers two ways of not finding the stream: a parser with neither streams nor children, and one
// that has both but none for this stream.
TEST_F(ParserDetach, UnattachedStream) {
    use_pattern(op_atom, true);
    fake_bufstream a, b;
    uint32_t p = new_parser();
    EXPECT_EQ(remove(p, 0), 1) << "no streams, no children";
    ASSERT_EQ(add(p, 0, a), 0);
    ASSERT_EQ(add(p, 1, b), 0);
    // Stream 2 has to exist, or the range check would refuse the call before the search for a
    // parser begins.
    add_stream(further, further_body);
    EXPECT_EQ(remove(p, 2), 1) << "children, none made for the stream";
    EXPECT_EQ(fx.messages.errors, (strings{"demux_mxf - Unable to find parser for removing from stream",
                                           "demux_mxf - Unable to find parser for removing from stream"}));
    EXPECT_EQ(parser(p).attached.size(), 1u);
    EXPECT_EQ(parser(p).children->items.size(), 1u);
}

// Detaching one of two streams leaves the file open; detaching the last closes it and clears the
// reading state, yet the parser stays in the list and can be used again.
TEST_F(ParserDetach, LastStreamClosesTheFileButKeepsTheParser) {
    fake_bufstream a, b, c;
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    ASSERT_EQ(add(p, 1, b), 0);
    mxf_parser& parsed = parser(p);
    ASSERT_EQ(remove(p, 0), 0);
    EXPECT_TRUE(parsed.reader.file_open) << "a stream is still attached";
    ASSERT_EQ(parsed.attached.size(), 1u);
    EXPECT_EQ(parsed.attached[0]->stream_number, 1);

    // These three fields are given nonzero values by hand, so that the checks below can tell a
    // reset from a field that was never set.
    parsed.reader.end_of_data = 1;
    parsed.stay = 1;
    parsed.last_turn = &parsed;
    ASSERT_EQ(remove(p, 1), 0);
    EXPECT_FALSE(parsed.reader.file_open);
    EXPECT_FALSE(parsed.reader.file_name);
    EXPECT_EQ(parsed.reader.end_of_data, 0u);
    EXPECT_EQ(parsed.stay, 0);
    EXPECT_EQ(parsed.last_turn, nullptr);
    EXPECT_EQ(listed_numbers(), std::vector<uint32_t>{p});

    // The next attachment opens the file and positions it anew.
    ASSERT_EQ(add(p, 1, c), 0);
    expect_at_key(parsed, files.body_b_start);
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

// The caller names the parent and the stream; the child that reads it is found and freed behind
// that call, and last_turn is cleared just as when a child is freed directly.
TEST_F(ParserDetach, StreamOfAChildFreesTheChild) {
    use_pattern(op_atom, true);
    fake_bufstream a, b;
    uint32_t p = new_parser();
    ASSERT_EQ(add(p, 0, a), 0);
    ASSERT_EQ(add(p, 1, b), 0);
    mxf_parser& parent = parser(p);
    parent.last_turn = parent.children->items.front()->parser;
    ASSERT_EQ(remove(p, 1), 0);
    EXPECT_TRUE(parent.children->items.empty());
    EXPECT_EQ(parent.last_turn, nullptr);
    EXPECT_EQ(listed_numbers(), std::vector<uint32_t>{p});
    EXPECT_TRUE(parent.reader.file_open) << "the parent keeps its own stream";
    EXPECT_EQ(new_parser(), 2u) << "the child's number is free again";
}

}  // namespace
}  // namespace mxf::test
