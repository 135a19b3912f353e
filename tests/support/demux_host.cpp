#include "demux_host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "api_sequence.h"
#include "common/md5.h"

namespace mxf::test::demux_host {

namespace {

// Copies the field out with memcpy, since a record is a plain byte array and a field in it need
// not be aligned for T. No bounds are checked here: callers settle the record's size first.
template <class T>
T read_at(const uint8_t* record, std::size_t at) {
    T value;
    std::memcpy(&value, record + at, sizeof value);
    return value;
}

// Text beyond 1023 characters is cut off, as vsnprintf keeps the last byte for the terminator. The
// argument list is used up here, but ending it stays with the caller.
std::string format_text(const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

// Keeps the earliest messages and drops later ones once the list holds max_messages, so a damaged
// input that reports without end cannot grow it further.
void keep(std::vector<std::string>& list, std::string text) {
    if (list.size() < max_messages) list.push_back(std::move(text));
}

// The context is the messages object that callbacks_for put into the callback block. The two
// handlers below differ from this one only in the list they fill.
void on_error(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    keep(static_cast<messages*>(context)->errors, format_text(format, args));
    va_end(args);
}
void on_warning(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    keep(static_cast<messages*>(context)->warnings, format_text(format, args));
    va_end(args);
}
void on_info(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    keep(static_cast<messages*>(context)->infos, format_text(format, args));
    va_end(args);
}
void on_progress(void*, int32_t, const char*, ...) {}

}  // namespace

// Counted afresh from the unit list on each call. A unit that was begun but has not had its
// completing piece yet does not count.
std::size_t stream_log::complete_units() const {
    std::size_t n = 0;
    for (const unit& u : units) n += u.complete ? 1 : 0;
    return n;
}

// Grouped by severity, errors first, so the order between the groups says nothing about the order
// in time. Each message ends with a newline.
std::string messages::all() const {
    std::string text;
    for (const auto* list : {&errors, &warnings, &infos}) {
        for (const std::string& m : *list) text += m + "\n";
    }
    return text;
}

// ---- The recording bufstream -----------------------------------------------------------------------------------

struct host::sink {
    // The library is given the address of this member, so a sink must stay where it is for as long
    // as it is attached. That is why sinks_ holds pointers to sinks and not the sinks themselves.
    bufstream_tt bs{};
    host* owner = nullptr;
    // An index and not a pointer: attach goes on adding logs after earlier sinks were made, and
    // that growth may move them.
    std::size_t log = 0;  // in owner->logs_
    uint32_t parser = 0;
    uint32_t chunk_limit = 0;
    bool in_unit = false;   // a unit has begun and not completed
    bool new_unit = false;  // the piece under way began it
    // After a seek that failed the parser may go on with the unit it was in:
    // the next piece may lack flag 0x1.
    bool may_continue = false;
    uint64_t piece_bytes = 0;  // bytes since the last unit information record
    // Exists only while a unit is open and options_.digests is set; a null pointer means there is
    // nothing to hash.
    std::unique_ptr<vx_md5::md5> digest;

    stream_log& log_of() { return owner->logs_[log]; }

    // Counts every fault but keeps the text of the first max_faults only, so fault_count can
    // exceed faults.size(). The unit named is the latest begun, counted from 0; with no unit yet
    // it also reads 0.
    void fault(const std::string& what) {
        stream_log& l = log_of();
        ++l.fault_count;
        if (l.faults.size() < max_faults) {
            l.faults.push_back("unit " + std::to_string(l.units.empty() ? 0 : l.units.size() - 1) + ": " + what);
        }
    }

    // Gives the open unit, beginning one if none is open. Bytes, timing and unit records all come
    // through here, so whichever arrives first starts the unit and the later ones join it.
    unit& current() {
        if (!in_unit) {
            log_of().units.emplace_back();
            in_unit = true;
            new_unit = true;
            piece_bytes = 0;
            if (owner->options_.digests) digest = std::make_unique<vx_md5::md5>();
        }
        return log_of().units.back();
    }

    void take(const uint8_t* bytes, uint32_t count) {
        // Called before the test for zero bytes, so that an empty piece also begins a unit for its
        // record to land in.
        unit& u = current();
        if (count == 0) return;
        if (bytes == nullptr) {
            fault("null bytes offered");
            return;
        }
        if (digest) digest->update(bytes, count);
        // The head fills up across pieces. With a head_size of 16, pieces of 10 and 20 bytes would
        // give 10 bytes and then 6.
        if (u.head.size() < head_size) {
            u.head.append(reinterpret_cast<const char*>(bytes),
                          std::min<std::size_t>(count, head_size - u.head.size()));
        }
        if (owner->options_.keep_bytes) u.bytes.append(reinterpret_cast<const char*>(bytes), count);
        u.size += count;
        piece_bytes += count;
    }

    // How many of `count` bytes this put_bytes call takes.
    uint32_t take_put(uint32_t count) {
        // Counted before the comparison, so a short_put_at of 1 means the first call. The counter
        // belongs to the host and runs across all its sinks. With short_put_at at 3, the third
        // call offering 100 bytes takes 99.
        ++owner->put_calls_;
        return owner->put_calls_ == owner->options_.short_put_at && count > 0 ? count - 1 : count;
    }

    void timing(const uint8_t* record) {
        unit& u = current();
        ++log_of().timing_records;
        // new_unit stays set until the first unit record clears it, so timing must arrive before
        // that record and at most with the first piece of a unit.
        if (!new_unit) fault("timing record for a piece that does not start a unit");
        const int64_t start = read_at<int64_t>(record, 0);
        const int64_t end = read_at<int64_t>(record, 8);
        // An end of 0 is taken as no end given and leaves the duration at 0, where the subtraction
        // would give a negative one. Start 900 and end 1000 give 100.
        u.duration = end == 0 ? 0 : end - start;
    }

    // Closes the piece under way and checks it against what was delivered. A unit of 5000 bytes in
    // pieces of 4096 and 904 gets two records: the first must carry the start flag, the second
    // must not and must repeat the key offset. If the second carries the completing flag, the unit
    // ends with two pieces.
    void unit_record(const uint8_t* record) {
        unit& u = current();
        const uint32_t size = read_at<uint32_t>(record, unit_piece_size_at);
        const uint32_t flags = read_at<uint32_t>(record, unit_flags_at);
        const uint64_t key = read_at<uint64_t>(record, unit_key_offset_at);
        const uint64_t value = read_at<uint64_t>(record, unit_value_offset_at);
        if (size != piece_bytes) {
            fault("the record gives a piece of " + std::to_string(size) + " bytes, " + std::to_string(piece_bytes) +
                  " were delivered");
        }
        // Offsets and timestamp are taken from the first piece only. A first piece without the
        // start flag is accepted just after a failed seek, and the unit is then marked as
        // continued.
        if (new_unit) {
            if (!(flags & piece_starts_unit) && !may_continue) fault("the first piece lacks flag 0x1");
            u.continued = !(flags & piece_starts_unit);
            u.key_offset = key;
            u.value_offset = value;
            u.timestamp = read_at<int64_t>(record, unit_timestamp_at);
        } else {
            if (flags & piece_starts_unit) fault("flag 0x1 on a piece inside a unit");
            if (key != u.key_offset) fault("the key offset changes inside the unit");
        }
        u.flags |= flags;
        ++u.pieces;
        new_unit = false;
        may_continue = false;
        // The next record is measured from here, so this must come after the size check above.
        piece_bytes = 0;
        // With in_unit cleared, the next bytes or record begin a new unit. A unit that never gets
        // this flag keeps an md5 that was never filled in.
        if (flags & piece_completes_unit) {
            u.complete = true;
            in_unit = false;
            if (digest) u.md5 = digest->hex_digest();
            digest.reset();
        }
    }

    // Forgets the unit under way without completing it. Whoever empties the logs must call this
    // too, or current() would go on to use the last element of an empty unit list.
    void reset(bool seek_failed) {
        may_continue = seek_failed;
        in_unit = new_unit = false;
        piece_bytes = 0;
        digest.reset();
    }
};

namespace {

host::sink& sink_of(bufstream_tt* bs) { return *static_cast<host::sink*>(bs->private_data); }

uint32_t sink_put_bytes(bufstream_tt* bs, const uint8_t* bytes, uint32_t count) {
    host::sink& s = sink_of(bs);
    // Judged by the count offered, before a deliberate short take lowers it.
    if (s.chunk_limit != 0 && count > s.chunk_limit) ++s.log_of().oversized_puts;
    const uint32_t taken = s.take_put(count);
    s.take(bytes, taken);
    return taken;
}

uint32_t sink_chunk_limit(bufstream_tt* bs) { return sink_of(bs).chunk_limit; }

uint32_t sink_info_call(bufstream_tt* bs, uint32_t, uint32_t info_id, void* record, uint32_t record_size) {
    host::sink& s = sink_of(bs);
    if (record == nullptr) {
        s.fault("info_call without a record");
        return 0;
    }
    const auto* r = static_cast<const uint8_t*>(record);
    switch (info_id) {
    case info_unit:
        if (record_size != unit_record_size)
            s.fault("unit information record of " + std::to_string(record_size));
        else
            s.unit_record(r);
        break;
    case info_timing:
        if (record_size != timing_record_size)
            s.fault("timing record of " + std::to_string(record_size));
        else
            s.timing(r);
        break;
    case info_timecode:
        ++s.log_of().timecode_records;
        if (record_size >= sizeof(vx_time_code_t)) {
            vx_time_code_t tc{};
            std::memcpy(&tc, r, sizeof tc);
            s.log_of().timecodes.push_back(tc);
        }
        break;
    case info_colorimetry:
        ++s.log_of().colorimetry_records;
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

// ---- The byte buffer served through external I/O --------------------------------------------------------------

struct host::memory_source {
    api_sequence::memory_file file;
};

// ---- The host --------------------------------------------------------------------------------------------------

host::host(const mxfdmux_settings& settings) : settings_(settings) {}

host::~host() {
    close();
    if (demux_) mxfDemuxFree(demux_);
}

namespace {

// The block keeps the address of m, so the messages object must live as long as the instance that
// reports into it.
vx_callbacks_t callbacks_for(messages& m) {
    vx_callbacks_t cb{};
    cb.context = &m;
    cb.error_message = on_error;
    cb.warning_message = on_warning;
    cb.info_message = on_info;
    cb.progress_message = on_progress;
    return cb;
}

}  // namespace

// The instance is made on the first open and reused by later ones, also after an open that failed.
// Since settings_ is handed over only when it is made, changed settings need a new instance, as
// open_bytes arranges.
int32_t host::open(const std::string& path) {
    close();
    if (!demux_) {
        const vx_callbacks_t cb = callbacks_for(messages_);
        demux_ = mxfDemuxNew(&cb, nullptr, &settings_);
        if (!demux_) return 1;
    }
    const int32_t result = mxfDemuxOpen(demux_, nullptr, path.c_str());
    open_ = result == 0;
    return result;
}

int32_t host::open_wide(const std::wstring& path) {
    close();
    if (!demux_) {
        const vx_callbacks_t cb = callbacks_for(messages_);
        demux_ = mxfDemuxNew(&cb, nullptr, &settings_);
        if (!demux_) return 1;
    }
    const int32_t result = mxfDemuxOpenW(demux_, nullptr, path.c_str());
    open_ = result == 0;
    return result;
}

// Serves the caller's buffer without copying it, so the data must stay valid until the input is
// closed.
int32_t host::open_bytes(const uint8_t* data, std::size_t size) {
    close();
    // The old instance goes first: it was made without the new external I/O, and it may have been
    // given the io_ and source_ objects that are replaced below.
    if (demux_) {
        mxfDemuxFree(demux_);
        demux_ = nullptr;
    }
    source_ = std::make_unique<memory_source>();
    source_->file = {data, size};
    io_ = std::make_unique<mxfdmux_external_io>();
    *io_ = {};
    io_->open = api_sequence::memory_open;
    io_->openW = api_sequence::memory_open_w;
    io_->seek = api_sequence::memory_seek;
    io_->read = api_sequence::memory_read;
    io_->close = api_sequence::memory_close;
    io_->file_size = size;
    io_->io_context = &source_->file;
    settings_.external_io = io_.get();
    return open("input.mxf");
}

void host::close() {
    // Order matters: detach reads stream numbers from logs_ and makes its library calls only while
    // open_ is still true, so both are cleared after it.
    detach();
    logs_.clear();
    if (demux_ && open_) mxfDemuxClose(demux_);
    open_ = false;
}

uint32_t host::stream_count() const {
    mxfdmux_file_info info{};
    if (!demux_ || mxfDemuxGetFileInfo(demux_, &info) != 0) return 0;
    return info.stream_count;
}

uint32_t host::stream_type(int32_t stream) const {
    mxfdmux_stream_format_tt format{};
    if (!demux_ || mxfDemuxGetStreamFormat(demux_, &format, stream) != 0) return 0;
    return format.stream_type;
}

// Replaces any earlier attachment. An empty list chooses every stream. Push mode puts all streams
// on one shared parser, pull mode gives each its own. True means at least one stream was accepted;
// a refused one still gets a log, with attached left false.
bool host::attach(const std::vector<int32_t>& streams, const options& o) {
    detach();
    logs_.clear();
    options_ = o;
    put_calls_ = 0;
    if (!demux_ || !open_) return false;
    std::vector<int32_t> chosen = streams;
    if (chosen.empty()) {
        for (uint32_t n = 0; n < stream_count(); ++n) chosen.push_back(int32_t(n));
    }
    const bool pull = o.mode == delivery::pull;
    mxfdmux_parser_settings parser_settings{};
    parser_settings.file_buffer_size = o.file_buffer_size;
    uint32_t shared = 0;
    if (!pull) {
        shared = mxfDemuxNewParser(demux_, &parser_settings);
        if (shared == 0) return false;
        parsers_.push_back(shared);
    }
    bool any = false;
    for (int32_t number : chosen) {
        stream_log log;
        log.number = number;
        log.stream_type = stream_type(number);
        logs_.push_back(std::move(log));
        const uint32_t parser = pull ? mxfDemuxNewParser(demux_, &parser_settings) : shared;
        if (parser == 0) continue;
        auto s = std::make_unique<sink>();
        s->owner = this;
        s->log = logs_.size() - 1;
        s->parser = parser;
        // A limit of 0 is what selects pull mode, so in push mode a requested 0 is raised to 1.
        s->chunk_limit = pull ? 0 : (o.chunk_limit == 0 ? 1 : o.chunk_limit);
        s->bs.put_bytes = sink_put_bytes;
        s->bs.chunk_limit = sink_chunk_limit;
        s->bs.info_call = sink_info_call;
        s->bs.private_data = s.get();
        mxfdmux_stream_settings stream{number, &s->bs};
        if (mxfDemuxAddStream(demux_, parser, &stream) != 0) {
            // This parser is not in parsers_ yet, so detach would not free it. A shared parser is
            // already listed and stays for the other streams.
            if (pull) mxfDemuxFreeParser(demux_, parser);
            continue;
        }
        if (pull) parsers_.push_back(parser);
        logs_.back().attached = true;
        sinks_.push_back(std::move(s));
        any = true;
    }
    return any;
}

void host::detach() {
    if (demux_ && open_) {
        for (const auto& s : sinks_) {
            mxfdmux_stream_settings stream{logs_[s->log].number, &s->bs};
            mxfDemuxRemoveStream(demux_, s->parser, &stream);
        }
        for (uint32_t parser : parsers_) mxfDemuxFreeParser(demux_, parser);
    }
    sinks_.clear();
    parsers_.clear();
}

const stream_log* host::log_of(int32_t number) const {
    for (const stream_log& l : logs_) {
        if (l.number == number) return &l;
    }
    return nullptr;
}

// Keeps what identifies each stream and wipes the rest. That includes the ended mark, so that
// pulling can resume after a seek.
void host::clear_logs() {
    for (stream_log& l : logs_) {
        const int32_t number = l.number;
        const uint32_t type = l.stream_type;
        const bool attached = l.attached;
        l = stream_log{};
        l.number = number;
        l.stream_type = type;
        l.attached = attached;
    }
    for (const auto& s : sinks_) s->reset(false);
}

// A negative stream number means no rule, and a stream without a log never stops the run. A rule
// of 0 units is met at once.
bool host::stop_now(const stop_rule& stop) const {
    if (stop.stream < 0) return false;
    const stream_log* l = log_of(stop.stream);
    return l && l->complete_units() >= stop.units;
}

run_result host::run(uint64_t max_calls, const stop_rule& stop) {
    if (sinks_.empty()) {
        run_result r;
        r.failed = true;
        r.last = -1;
        return r;
    }
    return options_.mode == delivery::pull ? pull_all(max_calls, stop) : push_all(max_calls, stop);
}

run_result host::push_all(uint64_t max_calls, const stop_rule& stop) {
    run_result r;
    const uint32_t parser = parsers_.front();
    while (!stop_now(stop)) {
        // Tested after the stop rule, so a run that meets its rule on the very last permitted call
        // does not count as having hit the bound.
        if (r.calls >= max_calls) {
            r.bound_reached = true;
            break;
        }
        r.last = mxfDemuxPush(demux_, parser);
        ++r.calls;
        if (r.last > 0) {
            r.bytes += uint64_t(r.last);
        } else if (r.last == 0) {
            r.ended = true;
            break;
        } else {
            r.failed = true;
            break;
        }
    }
    return r;
}

// Takes one piece from each stream in turn until all have ended. Empty answers count as calls too,
// so max_calls also bounds a stream that keeps delivering nothing.
run_result host::pull_all(uint64_t max_calls, const stop_rule& stop) {
    run_result r;
    bool any_open = true;
    while (any_open && !r.failed && !stop_now(stop)) {
        any_open = false;
        for (const auto& s : sinks_) {
            stream_log& l = logs_[s->log];
            if (l.ended) continue;
            if (r.calls >= max_calls) {
                r.bound_reached = true;
                return r;
            }
            uint8_t record[unit_record_size] = {};
            // Attaching in pull mode has pointed info_call at the library's own entry, so this
            // asks the library and does not reach sink_info_call.
            const uint32_t answer = s->bs.info_call(&s->bs, 1, info_unit, record, unit_record_size);
            ++r.calls;
            if (answer != 0) {
                r.failed = true;
                r.last = -1;
                break;
            }
            if (record[unit_end_of_stream_at] == 1) {
                l.ended = true;
                continue;
            }
            any_open = true;
            const auto* bytes = reinterpret_cast<const uint8_t*>(read_at<uint64_t>(record, unit_address_at));
            const uint32_t size = read_at<uint32_t>(record, unit_piece_size_at);
            // A cleared record without the end byte: the read step delivered
            // nothing this time (a push would have returned 1); ask again.
            if (size == 0 && read_at<uint32_t>(record, unit_flags_at) == 0) continue;
            if (size != 0 && bytes == nullptr) {
                s->fault("a piece of " + std::to_string(size) + " bytes without an address");
            } else {
                s->take(bytes, size);
            }
            if (read_at<uint32_t>(record, unit_flags_at) & piece_starts_unit) {
                uint8_t timing[timing_record_size] = {};
                // Asked for between the bytes and the unit record, while the unit still counts as
                // new. This request is not added to the number of calls.
                if (s->bs.info_call(&s->bs, 0, info_timing, timing, timing_record_size) == 0) s->timing(timing);
            }
            s->unit_record(record);
            if (stop_now(stop)) break;
        }
    }
    // Leaving through the stop rule keeps any_open true, so only a full pass in which every stream
    // had ended counts as the end.
    r.ended = !any_open && !r.failed;
    return r;
}

// Every parser is asked, even after one has failed. Each gets its own copy, so that values
// returned by one do not become the request to the next. The caller sees the first parser's answer
// and the first nonzero result: 0, 2, 3 gives 2.
int32_t host::set_positions(mxfdmux_seek_info& info) {
    int32_t result = 0;
    bool first = true;
    for (uint32_t parser : parsers_) {
        mxfdmux_seek_info copy = info;
        const int32_t r = mxfDemuxSetPositions(demux_, parser, &copy);
        if (first) info = copy;
        first = false;
        if (result == 0) result = r;
    }
    clear_logs();
    // Has to follow clear_logs, which resets the sinks as if the seek had worked; this second
    // reset lets them accept a continued unit when it failed.
    for (const auto& s : sinks_) s->reset(result != 0);
    return result;
}

int32_t host::seek_offset(int64_t offset) {
    int32_t result = 0;
    for (uint32_t parser : parsers_) {
        const int32_t r = mxfDemuxSeek(demux_, parser, offset);
        if (result == 0) result = r;
    }
    clear_logs();
    for (const auto& s : sinks_) s->reset(result != 0);
    return result;
}

}  // namespace mxf::test::demux_host

// ---- Robustness sweep -------------------------------------------------------------------------------------------

namespace mxf::test::demux_host {

namespace {

// Adds the logs' totals to the outcome, so it may run once per phase only: a seek or an attach
// must clear the logs before the next, or the same faults would count twice.
void gather_faults(const host& h, sweep_outcome& out, const std::string& phase) {
    for (const stream_log& l : h.logs()) {
        if (l.fault_count != 0 && out.faults == 0) {
            out.first_fault = phase + ": stream " + std::to_string(l.number) + ", " + l.faults.front();
        }
        out.faults += l.fault_count;
        out.oversized_puts += l.oversized_puts;
    }
}

uint64_t complete_units_of(const host& h) {
    uint64_t n = 0;
    for (const stream_log& l : h.logs()) n += l.complete_units();
    return n;
}

// The units of the first attached stream, from its format record.
int64_t units_of_first_stream(const host& h) {
    for (const stream_log& l : h.logs()) {
        if (!l.attached) continue;
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(h.demux(), &format, l.number) != 0) return 0;
        return int64_t(format.index_entry_count);
    }
    return 0;
}

void seeks(host& h, std::size_t size, const sweep_limits& limits, sweep_outcome& out, std::vector<int32_t>& results,
           const std::string& mode) {
    // This is 0 when no stream is attached or its format cannot be read. With 100 units the
    // targets below are units 0, 50, the range 50 to 52, and 110, which lies past the end.
    const int64_t units = units_of_first_stream(h);
    constexpr uint32_t outputs =
        MXFDMUX_SEEK_RETURN_KEY_TIME | MXFDMUX_SEEK_RETURN_KEY_OFFSET | MXFDMUX_SEEK_RETURN_KEY_UNIT;
    struct target {
        int64_t start, stop;
        uint32_t flags;
        uint8_t next, previous;
    };
    const target targets[] = {
        {0, 0, MXFDMUX_SEEK_UNITS | outputs, 0, 0},
        {units / 2, 0, MXFDMUX_SEEK_UNITS | outputs | MXFDMUX_SEEK_RETURN_TIMESTAMPS, 0, 0},
        {units / 2, 0, MXFDMUX_SEEK_UNITS | outputs, 1, 0},
        {units / 2, 0, MXFDMUX_SEEK_UNITS | outputs, 0, 1},
        {units / 2, units / 2 + 2, MXFDMUX_SEEK_UNITS | outputs | MXFDMUX_SEEK_RETURN_TIMESTAMPS, 0, 0},
        {units + 10, 0, MXFDMUX_SEEK_UNITS | outputs, 0, 0},
        {int64_t(27000000) * 1, 0, MXFDMUX_SEEK_TIME | outputs, 0, 0},
        {int64_t(size / 2), 0, MXFDMUX_SEEK_BYTES | outputs, 0, 0},
        {int64_t(size) * 2, 0, MXFDMUX_SEEK_BYTES | outputs, 0, 0},
        // Refused: no position kind, a negative position.
        {0, 0, outputs, 0, 0},
        {-1, 0, MXFDMUX_SEEK_UNITS, 0, 0},
    };
    for (const target& t : targets) {
        mxfdmux_seek_info info{};
        info.start_pos = t.start;
        info.stop_pos = t.stop;
        info.seek_flags = t.flags;
        info.next_key_frame = t.next;
        info.previous_key_frame = t.previous;
        // A refused seek does not end the test: the run that follows shows whether delivery still
        // holds together. The result is stored first, so the phase label counts seeks from 1.
        results.push_back(h.set_positions(info));
        h.run(limits.calls_after_seek);
        gather_faults(h, out, mode + "seek " + std::to_string(results.size()));
    }
    results.push_back(h.seek_offset(0));
    h.run(limits.calls_after_seek);
    gather_faults(h, out, mode + "mxfDemuxSeek to 0");
    for (uint32_t parser : h.parsers()) {
        out.null_record_seeks.push_back(mxfDemuxSetPositions(h.demux(), parser, nullptr));
    }
}

// Each parser put to sleep (twice), refused a push and a seek while asleep,
// woken with its buffered data, told the size of its input, and pushed on
// from a seek to its start.
void sleep_and_wake(host& h, std::size_t size, const sweep_limits& limits, sweep_outcome& out) {
    for (uint32_t parser : h.parsers()) {
        // The second call is made only if the first succeeded, and sleeping twice must succeed as
        // well. A parser that fails here is skipped without being woken.
        if (mxfDemuxSleepParser(h.demux(), parser) != 0 || mxfDemuxSleepParser(h.demux(), parser) != 0) {
            ++out.faults;
            if (out.first_fault.empty()) out.first_fault = "a parser could not be put to sleep";
            continue;
        }
        // These go to the library directly, as the host's own calls would reach all parsers at
        // once and reset the logs.
        if (mxfDemuxPush(h.demux(), parser) != -1 || mxfDemuxSeek(h.demux(), parser, 0) != 1) {
            ++out.faults;
            if (out.first_fault.empty()) out.first_fault = "a sleeping parser was pushed or seeked";
        }
        mxfDemuxWakeParser(h.demux(), parser);
        mxfDemuxUpdateFilesize(h.demux(), parser, size);
    }
    h.seek_offset(0);
    h.run(limits.calls_after_seek);
    gather_faults(h, out, "push after sleep and wake");
}

}  // namespace

// Runs the push tests, then attaches again for the pull tests, which drops the push parsers. A
// failed open does not end it: attach then returns false and the refusal of a push and a seek is
// checked instead.
sweep_outcome sweep(const uint8_t* data, std::size_t size, const mxfdmux_settings& settings,
                    const sweep_limits& limits) {
    sweep_outcome out;
    host h(settings);
    out.open_result = h.open_bytes(data, size);
    out.stream_count = h.stream_count();

    options push;
    push.chunk_limit = limits.chunk_limit;
    push.digests = limits.digests;
    if (h.attach({}, push)) {
        for (const stream_log& l : h.logs()) out.streams_attached += l.attached ? 1 : 0;
        const run_result r = h.run(limits.calls_per_run);
        out.push_ended = r.ended;
        out.bound_reached = out.bound_reached || r.bound_reached;
        out.units_pushed = complete_units_of(h);
        out.bytes_pushed = r.bytes;
        gather_faults(h, out, "push to the end");
        seeks(h, size, limits, out, out.push_seeks, "push mode, ");
        sleep_and_wake(h, size, limits, out);
    } else if (h.demux() && (mxfDemuxPush(h.demux(), 1) != -1 || mxfDemuxSeek(h.demux(), 1, 0) == 0)) {
        // Nothing attached: a push and a seek must both be refused.
        ++out.faults;
        out.first_fault = "a push or a seek without an attached stream was not refused";
    }

    options pull;
    pull.mode = delivery::pull;
    pull.digests = limits.digests;
    if (h.attach({}, pull)) {
        const run_result r = h.run(limits.calls_per_run);
        out.pull_ended = r.ended;
        out.bound_reached = out.bound_reached || r.bound_reached;
        out.units_pulled = complete_units_of(h);
        gather_faults(h, out, "pull to the end");
        seeks(h, size, limits, out, out.pull_seeks, "pull mode, ");
    }
    // Copied before the close, so messages reported while closing are not part of the outcome.
    out.sent = h.sent();
    h.close();
    return out;
}

}  // namespace mxf::test::demux_host
