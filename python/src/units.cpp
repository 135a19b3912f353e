// Units iterators: streams attached to parsers with bufstreams of the
// extension's own, pushed (or pulled) with the interpreter lock released, and
// their pieces assembled into units the way mxfdemux packets does. Each unit's
// bytes live in a block of memory that a UnitBuffer object exposes through
// the buffer protocol; blocks go back to a pool when their buffer object goes,
// so that iterating a file allocates nothing per unit once the pool is warm.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "core.h"

#include <structmember.h>

namespace vxpy {
namespace {

constexpr uint32_t unit_info_id = 0xD1000;
constexpr uint32_t unit_info_size = 82;
constexpr uint32_t timing_id = 0xF001000;
constexpr uint32_t timing_size = 72;
constexpr uint32_t timecode_id = 0xF000005;
constexpr uint32_t timecode_size = 64;
constexpr uint32_t failed_request = 0xFFFFFFFF;
constexpr std::size_t end_of_stream_byte = 73;
constexpr uint32_t piece_starts_unit = 0x1;
constexpr uint32_t piece_completes_unit = 0x4;
constexpr uint32_t default_chunk_limit = 1u << 20;
// Blocks kept for reuse, and the largest one worth keeping.
constexpr std::size_t pool_blocks = 80;
constexpr std::size_t pool_block_capacity = std::size_t(64) << 20;

int64_t field_i64(const uint8_t* p) {
    int64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t field_u32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Bytes of one unit.
struct block {
    uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;

    block() = default;
    block(const block&) = delete;
    block& operator=(const block&) = delete;
    ~block() { std::free(data); }

    bool reserve(std::size_t wanted) {
        if (wanted <= capacity) return true;
        std::size_t grown = capacity < 4096 ? 4096 : capacity;
        while (grown < wanted) grown = grown > (SIZE_MAX >> 1) ? wanted : grown * 2;
        void* p = std::realloc(data, grown);
        if (!p) return false;
        data = static_cast<uint8_t*>(p);
        capacity = grown;
        return true;
    }
    bool append(const uint8_t* bytes, std::size_t n) {
        if (n > SIZE_MAX - size || !reserve(size + n)) return false;
        std::memcpy(data + size, bytes, n);
        size += n;
        return true;
    }
};

// Blocks for reuse, shared by an iterator and the buffers it handed out; the
// iterator takes blocks without the interpreter lock, buffers give them back
// with it, hence the mutex.
class block_pool {
public:
    std::unique_ptr<block> take() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!blocks_.empty()) {
                std::unique_ptr<block> b = std::move(blocks_.back());
                blocks_.pop_back();
                b->size = 0;
                return b;
            }
        }
        return std::unique_ptr<block>(new (std::nothrow) block);
    }
    void give(std::unique_ptr<block> b) {
        if (!b || b->capacity > pool_block_capacity) return;
        std::lock_guard<std::mutex> guard(lock_);
        if (blocks_.size() < pool_blocks) blocks_.push_back(std::move(b));
    }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<block>> blocks_;
};

struct unit_fields {
    int32_t stream = 0;
    uint64_t number = 0;
    int64_t key_offset = 0;
    int64_t value_offset = 0;
    int64_t timestamp = 0;
    int64_t duration = 0;
    uint32_t flags = 0;
    bool complete = false;
    bool has_timecode = false;
    vx_time_code_t timecode{};
};

struct attached;

struct ready_unit {
    unit_fields fields;
    std::unique_ptr<block> bytes;
    attached* stream;
    int key = unknown_key;  // 1 key frame, 0 not, -1 outside the index
    static constexpr int unknown_key = -2;  // not looked up yet
};

// Units read ahead of the caller in one release of the interpreter lock, so
// that threads reading files of their own do not pass the lock to each other
// at every small unit; bounded, so memory stays flat. A growing file is read
// one unit at a time: its next unit may be seconds away.
constexpr std::size_t read_ahead_units = 64;
constexpr std::size_t read_ahead_bytes = std::size_t(2) << 20;

struct unit_source;

// One attached stream: its bufstream (which must stay in place while it is
// attached) and the unit being assembled from its pieces.
struct attached {
    bufstream_tt bs{};
    unit_source* source = nullptr;
    int32_t number = 0;
    uint32_t parser = 0;
    uint32_t order_key = 0;
    uint32_t stream_type = 0;
    bool picture = false;
    PyObject* sound = nullptr;  // (stream_type, bits, channels, converted), shared by its units

    std::unique_ptr<block> bytes;  // the open unit's bytes, then the current piece's
    std::size_t piece_begin = 0;   // where the current piece's bytes begin in `bytes`
    bool in_unit = false;
    unit_fields unit;
    bool timing_pending = false;
    int64_t pending_duration = 0;
    bool timecode_pending = false;
    vx_time_code_t pending_timecode{};
    uint64_t next_number = 0;
    bool ended = false;

    // Key frames by unit number from the stream's index: 1 key, 0 not.
    std::vector<uint8_t> keys;
};

// Everything an iterator does without the interpreter lock.
struct unit_source {
    instance* in = nullptr;
    std::shared_ptr<block_pool> pool = std::make_shared<block_pool>();
    std::vector<std::unique_ptr<attached>> streams;
    std::vector<uint32_t> parsers;
    std::deque<ready_unit> ready;
    std::size_t ready_bytes = 0;
    std::size_t keyed = 0;  // ready units whose key frame flag is looked up
    std::vector<std::string> held_errors;  // of a failure met while reading ahead
    bool pull = false;
    bool done = false;
    bool failed = false;
    bool out_of_memory = false;
    std::string failure;  // what failed, when the library sent no message
    std::size_t next_pull = 0;
    bool growing_index = false;  // refresh key frames when the index grows

    // -- assembly, as mxfdemux's unit assembler does it --

    bool bytes(attached& s, const uint8_t* data, std::size_t n) {
        if (n == 0) return true;
        if (!s.bytes) {
            s.bytes = pool->take();
            if (!s.bytes) return memory_failed();
        }
        if (!s.bytes->append(data, n)) return memory_failed();
        return true;
    }

    bool memory_failed() {
        out_of_memory = true;
        return false;
    }

    void timing(attached& s, const uint8_t* record, std::size_t size) {
        if (!record || size < timing_size) return;
        const int64_t start = field_i64(record);
        const int64_t end = field_i64(record + 8);
        s.pending_duration = end == 0 ? 0 : end - start;
        s.timing_pending = true;
    }

    void timecode(attached& s, const uint8_t* record, std::size_t size) {
        if (!record || size < sizeof(vx_time_code_t)) return;
        std::memcpy(&s.pending_timecode, record, sizeof(vx_time_code_t));
        s.timecode_pending = true;
    }

    void start_unit(attached& s, const uint8_t* record) {
        s.unit = unit_fields{};
        s.unit.stream = s.number;
        s.unit.number = s.next_number++;
        s.in_unit = true;
        // Bytes left over at the end form a unit without records.
        if (!record) return;
        s.unit.key_offset = field_i64(record + 16);
        s.unit.value_offset = field_i64(record + 24);
        s.unit.timestamp = field_i64(record + 32);
        s.unit.duration = s.timing_pending ? s.pending_duration : 0;
        s.timing_pending = false;
        s.unit.has_timecode = s.timecode_pending;
        s.unit.timecode = s.pending_timecode;
        s.timecode_pending = false;
    }

    std::size_t held(const attached& s) const { return s.bytes ? s.bytes->size : 0; }

    // Hands the open unit over with the bytes before the current piece; the
    // piece's own bytes stay for the next unit.
    bool hand_over(attached& s) {
        if (!s.in_unit) return true;
        s.in_unit = false;
        std::unique_ptr<block> unit_bytes = std::move(s.bytes);
        const std::size_t tail = unit_bytes ? unit_bytes->size - s.piece_begin : 0;
        if (tail > 0) {
            s.bytes = pool->take();
            if (!s.bytes || !s.bytes->append(unit_bytes->data + s.piece_begin, tail)) return memory_failed();
            unit_bytes->size = s.piece_begin;
        }
        s.piece_begin = 0;
        if (!unit_bytes) {
            unit_bytes = pool->take();
            if (!unit_bytes) return memory_failed();
        }
        ready_bytes += unit_bytes->size;
        ready.push_back(ready_unit{s.unit, std::move(unit_bytes), &s});
        return true;
    }

    bool piece(attached& s, const uint8_t* record, std::size_t size) {
        if (!record || size < unit_info_size) return true;
        const uint32_t flags = field_u32(record + 12);
        // A piece that starts a unit while another is open ends the open one,
        // as does a piece without the start flag when no unit is open.
        if (flags & piece_starts_unit) {
            if (!hand_over(s)) return false;
            start_unit(s, record);
        } else if (!s.in_unit) {
            start_unit(s, record);
        }
        s.unit.flags |= flags;
        s.piece_begin = held(s);
        if (flags & piece_completes_unit) {
            s.unit.complete = true;
            return hand_over(s);
        }
        return true;
    }

    // The end of the stream: bytes after the last unit information record
    // still belong to a unit, the open one or one of their own.
    bool finish(attached& s) {
        if (!s.in_unit && held(s) == 0) return true;
        if (!s.in_unit) start_unit(s, nullptr);
        s.piece_begin = held(s);
        return hand_over(s);
    }

    bool finish_all() {
        for (auto& s : streams) {
            if (!finish(*s)) return false;
        }
        done = true;
        return true;
    }

    // -- reading --

    // Reads until a unit is ready or the streams end; runs with the
    // instance's lock and without the interpreter lock.
    bool wants_more() const {
        if (ready.empty()) return true;
        return !in->growing && ready.size() < read_ahead_units && ready_bytes < read_ahead_bytes;
    }

    ready_unit take() {
        ready_unit r = std::move(ready.front());
        ready.pop_front();
        ready_bytes -= r.bytes ? r.bytes->size : 0;
        if (keyed > 0) --keyed;
        return r;
    }

    void read_on() {
        if (streams.empty()) done = true;
        if (in->closed) {
            // The parsers went with the file, pull handlers included: a push
            // on the first one only fetches the library's message.
            mxfDemuxPush(in->demux, parsers.empty() ? 1 : parsers.front());
            failed = true;
            failure = "the file is closed";
            return;
        }
        while (wants_more() && !done && !failed) {
            if (pull) {
                pull_step();
            } else {
                push_step();
            }
            // Looked up between steps: the library is not called from
            // within its own push.
            for (; keyed < ready.size(); ++keyed) {
                ready_unit& r = ready[keyed];
                r.key = key_of(*r.stream, r.fields.number);
            }
        }
    }

    void push_step() {
        const int32_t r = mxfDemuxPush(in->demux, parsers.front());
        if (r == 0) {
            if (!finish_all()) failed = true;
        } else if (r < 0 || out_of_memory) {
            failed = true;
            if (failure.empty()) failure = "mxfDemuxPush failed";
        }
    }

    void pull_step() {
        std::size_t active = 0;
        for (auto& s : streams) active += s->ended ? 0 : 1;
        if (active == 0) {
            if (!finish_all()) failed = true;
            return;
        }
        while (streams[next_pull % streams.size()]->ended) ++next_pull;
        attached& s = *streams[next_pull % streams.size()];
        ++next_pull;
        uint8_t record[unit_info_size] = {};
        if (s.bs.info_call(&s.bs, 0, unit_info_id, record, unit_info_size) == failed_request) {
            failed = true;
            failure = "stream " + std::to_string(s.number) + ": the pull request failed";
            return;
        }
        if (record[end_of_stream_byte] == 1) {
            s.ended = true;
            return;
        }
        const uint64_t address = uint64_t(field_i64(record));
        const uint32_t size = field_u32(record + 8);
        if (size != 0 && address == 0) {
            failed = true;
            failure = "stream " + std::to_string(s.number) + ": a piece of " + std::to_string(size) +
                      " bytes without an address";
            return;
        }
        if (!bytes(s, reinterpret_cast<const uint8_t*>(uintptr_t(address)), size)) {
            failed = true;
            return;
        }
        if (field_u32(record + 12) & piece_starts_unit) {
            uint8_t timing_record[timing_size] = {};
            if (s.bs.info_call(&s.bs, 0, timing_id, timing_record, timing_size) != failed_request) {
                timing(s, timing_record, timing_size);
            }
        }
        if (!piece(s, record, unit_info_size)) failed = true;
    }

    // Key frames of a stream from its index entries: a picture entry is a key
    // frame when its Key-Frame Offset is 0 and its flags mark it as a random
    // access point or carry no prediction; every entry of other streams is.
    bool read_keys(attached& s) {
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(in->demux, &format, s.number) != 0) return false;
        s.keys.clear();
        if (!format.index_entries || format.index_entry_size < 11) return true;
        s.keys.resize(format.index_entry_count);
        for (uint32_t i = 0; i < format.index_entry_count; ++i) {
            const uint8_t* e = format.index_entries + std::size_t(i) * format.index_entry_size;
            const bool key_frame_offset_zero = e[1] == 0;
            const uint8_t flags = e[2];
            s.keys[i] = !s.picture || (key_frame_offset_zero && ((flags & 0x80) || (flags & 0x03) == 0));
        }
        return true;
    }

    // 1 key frame, 0 not, -1 not known (outside the index).
    int key_of(attached& s, uint64_t number) {
        if (number >= s.keys.size() && growing_index) read_keys(s);
        if (number >= s.keys.size()) return -1;
        return s.keys[number];
    }

    // -- bufstream slots --

    static attached* slot(bufstream_tt* bs) { return static_cast<attached*>(bs->private_data); }

    static uint32_t put_bytes(bufstream_tt* bs, const uint8_t* data, uint32_t count) {
        attached* s = slot(bs);
        return s->source->bytes(*s, data, count) ? count : 0;
    }

    static uint32_t chunk_limit(bufstream_tt* bs) { return slot(bs)->source->pull ? 0 : default_chunk_limit; }

    static uint32_t info_call(bufstream_tt* bs, uint32_t, uint32_t id, void* record, uint32_t size) {
        attached* s = slot(bs);
        const uint8_t* r = static_cast<const uint8_t*>(record);
        if (!r) return 0;
        if (id == timing_id) s->source->timing(*s, r, size);
        if (id == timecode_id && size >= timecode_size) s->source->timecode(*s, r, size);
        if (id == unit_info_id && !s->source->piece(*s, r, size)) return 0;
        return 0;
    }
};

// -- UnitBuffer: the bytes of one unit through the buffer protocol --

struct unit_buffer_object {
    PyObject_HEAD
    block* bytes;
    std::shared_ptr<block_pool>* pool;
};

int unit_buffer_get(PyObject* self, Py_buffer* view, int flags) {
    auto* b = reinterpret_cast<unit_buffer_object*>(self);
    static uint8_t empty = 0;
    void* data = b->bytes->data ? static_cast<void*>(b->bytes->data) : &empty;
    return PyBuffer_FillInfo(view, self, data, Py_ssize_t(b->bytes->size), 1, flags);
}

void unit_buffer_dealloc(PyObject* self) {
    auto* b = reinterpret_cast<unit_buffer_object*>(self);
    std::unique_ptr<block> bytes(b->bytes);
    b->bytes = nullptr;
    if (b->pool) {
        (*b->pool)->give(std::move(bytes));
        delete b->pool;
        b->pool = nullptr;
    }
    Py_TYPE(self)->tp_free(self);
}

PyBufferProcs unit_buffer_procs = {unit_buffer_get, nullptr};

PyObject* new_unit_buffer(std::unique_ptr<block> bytes, const std::shared_ptr<block_pool>& pool) {
    auto* b = PyObject_New(unit_buffer_object, &unit_buffer_type);
    if (!b) return nullptr;
    b->pool = new (std::nothrow) std::shared_ptr<block_pool>(pool);
    b->bytes = bytes.release();
    if (!b->pool) {
        Py_DECREF(b);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(b);
}

// -- Unit --

struct unit_object {
    PyObject_HEAD
    int32_t stream;
    int8_t key;  // 1, 0, or -1 not known
    uint8_t complete;
    uint8_t has_timecode;
    uint32_t flags;
    unsigned long long number;
    long long key_offset;
    long long value_offset;
    long long pts_ticks;
    long long duration_ticks;
    vx_time_code_t timecode;
    PyObject* buffer;  // unit_buffer_object
    PyObject* view;    // memoryview over it, made on first use
    PyObject* sound;   // (stream_type, bits, channels, converted) or None
    PyObject* timecode_class;
};

void unit_dealloc(PyObject* self) {
    auto* u = reinterpret_cast<unit_object*>(self);
    Py_XDECREF(u->view);
    Py_XDECREF(u->buffer);
    Py_XDECREF(u->sound);
    Py_XDECREF(u->timecode_class);
    Py_TYPE(self)->tp_free(self);
}

PyObject* unit_data(PyObject* self, void*) {
    auto* u = reinterpret_cast<unit_object*>(self);
    if (!u->view) {
        u->view = PyMemoryView_FromObject(u->buffer);
        if (!u->view) return nullptr;
    }
    return Py_NewRef(u->view);
}

PyObject* unit_size(PyObject* self, void*) {
    auto* u = reinterpret_cast<unit_object*>(self);
    return PyLong_FromSize_t(reinterpret_cast<unit_buffer_object*>(u->buffer)->bytes->size);
}

PyObject* unit_key(PyObject* self, void*) {
    auto* u = reinterpret_cast<unit_object*>(self);
    if (u->key < 0) Py_RETURN_NONE;
    return PyBool_FromLong(u->key);
}

PyObject* unit_complete(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<unit_object*>(self)->complete);
}

PyObject* unit_timecode(PyObject* self, void*) {
    auto* u = reinterpret_cast<unit_object*>(self);
    if (!u->has_timecode) Py_RETURN_NONE;
    const vx_time_code_t& t = u->timecode;
    if (!u->timecode_class) {
        return Py_BuildValue("(IIIINII)", t.hours, t.minutes, t.seconds, t.frames, PyBool_FromLong(t.drop_frame),
                             t.field, t.frame_rate);
    }
    return PyObject_CallFunction(u->timecode_class, "IIIINII", t.hours, t.minutes, t.seconds, t.frames,
                                 PyBool_FromLong(t.drop_frame), t.field, t.frame_rate);
}

PyObject* unit_sound(PyObject* self, void*) {
    auto* u = reinterpret_cast<unit_object*>(self);
    return Py_NewRef(u->sound ? u->sound : Py_None);
}

PyMemberDef unit_members[] = {
    {"stream", T_INT, offsetof(unit_object, stream), READONLY, "The stream's number."},
    {"number", T_ULONGLONG, offsetof(unit_object, number), READONLY,
     "The unit's number in its stream (after a seek, counted from the key unit)."},
    {"key_offset", T_LONGLONG, offsetof(unit_object, key_offset), READONLY,
     "File offset of the unit's KLV key (clip-wrapped essence: of the clip's value)."},
    {"value_offset", T_LONGLONG, offsetof(unit_object, value_offset), READONLY,
     "File offset of the unit's first value byte."},
    {"pts_ticks", T_LONGLONG, offsetof(unit_object, pts_ticks), READONLY, "The timestamp in 27 MHz ticks."},
    {"duration_ticks", T_LONGLONG, offsetof(unit_object, duration_ticks), READONLY,
     "The duration in 27 MHz ticks (0 when not known)."},
    {"flags", T_UINT, offsetof(unit_object, flags), READONLY,
     "The OR of the flags of the unit's pieces (0x1 start, 0x4 complete, sound type flags)."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef unit_getset[] = {
    {"data", unit_data, nullptr, "The unit's bytes as a read-only memoryview.", nullptr},
    {"size", unit_size, nullptr, "The number of bytes delivered.", nullptr},
    {"key", unit_key, nullptr, "True for a key frame, False for another picture, None outside the index.",
     nullptr},
    {"complete", unit_complete, nullptr, "False for a unit cut short by the end of the file.", nullptr},
    {"timecode", unit_timecode, nullptr,
     "The unit's timecode (from its system item, else counted from the start timecode), or None in pull mode.",
     nullptr},
    {"_sound", unit_sound, nullptr, "(stream_type, bits, channels, converted) of a sound stream, else None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// -- UnitIterator --

struct unit_iterator_object {
    PyObject_HEAD
    demux_object* demux;
    unit_source* source;
    bool busy;
    PyObject* key_unit;  // after a seek, else None
    PyObject* key_time;
    PyObject* key_offset;
};

// Frees the parsers (the bufstreams are then no longer used) and the
// source; with the interpreter lock held.
void release_source(unit_iterator_object* it) {
    unit_source* source = it->source;
    if (!source) return;
    it->source = nullptr;
    instance* in = source->in;
    Py_BEGIN_ALLOW_THREADS
    {
        std::lock_guard<std::mutex> guard(in->lock);
        for (uint32_t p : source->parsers) mxfDemuxFreeParser(in->demux, p);
        // Messages of freeing go nowhere: nobody asked for them.
        in->messages.clear();
    }
    Py_END_ALLOW_THREADS
    for (auto& s : source->streams) Py_XDECREF(s->sound);
    delete source;
}

void unit_iterator_dealloc(PyObject* self) {
    auto* it = reinterpret_cast<unit_iterator_object*>(self);
    release_source(it);
    Py_XDECREF(it->key_unit);
    Py_XDECREF(it->key_time);
    Py_XDECREF(it->key_offset);
    Py_XDECREF(it->demux);
    Py_TYPE(self)->tp_free(self);
}

PyObject* make_unit(unit_iterator_object* it, ready_unit& r) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(it->demux->unit_class);
    auto* u = reinterpret_cast<unit_object*>(type->tp_alloc(type, 0));
    if (!u) return nullptr;
    const unit_fields& f = r.fields;
    u->stream = f.stream;
    u->number = f.number;
    u->key_offset = f.key_offset;
    u->value_offset = f.value_offset;
    u->pts_ticks = f.timestamp;
    u->duration_ticks = f.duration;
    u->flags = f.flags;
    u->complete = f.complete ? 1 : 0;
    u->has_timecode = f.has_timecode ? 1 : 0;
    u->timecode = f.timecode;
    u->key = -1;
    u->sound = Py_XNewRef(r.stream->sound);
    u->timecode_class = Py_XNewRef(it->demux->timecode_class);
    u->buffer = new_unit_buffer(std::move(r.bytes), it->source->pool);
    if (!u->buffer) {
        Py_DECREF(u);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(u);
}

PyObject* unit_iterator_next(PyObject* self) {
    auto* it = reinterpret_cast<unit_iterator_object*>(self);
    unit_source* source = it->source;
    if (!source) return nullptr;
    if (it->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the units iterator is already running in another thread");
        return nullptr;
    }
    std::vector<message> messages;
    if (source->in->closed && !source->ready.empty()) {
        // Units read ahead go with the file.
        source->ready.clear();
        source->ready_bytes = 0;
        source->keyed = 0;
    }
    if (source->ready.empty()) {
        it->busy = true;
        call_library(*source->in, messages, [&] {
            try {
                source->read_on();
            } catch (const std::bad_alloc&) {
                // The assembly is not to be trusted after this: the iterator ends.
                source->ready.clear();
                source->ready_bytes = 0;
                source->keyed = 0;
                source->failed = true;
                source->out_of_memory = true;
            }
            return 0;
        });
        it->busy = false;
    }
    // The errors of a failure met while reading ahead wait for the units read
    // before it.
    const bool ok = dispatch(messages, source->failed ? &source->held_errors : nullptr);
    if (!source->ready.empty()) {
        if (!ok) return nullptr;
        ready_unit r = source->take();
        PyObject* u = make_unit(it, r);
        if (u) reinterpret_cast<unit_object*>(u)->key = int8_t(r.key < -1 ? -1 : r.key);
        return u;
    }
    const bool failed = source->failed;
    const bool out_of_memory = source->out_of_memory;
    const std::string failure = source->failure;
    const std::vector<std::string> errors = source->held_errors;
    // The end: the parsers go at once, not when the iterator does.
    release_source(it);
    if (!ok) return nullptr;
    if (!failed) return nullptr;
    if (out_of_memory) return PyErr_NoMemory();
    return raise_error(1, errors, failure.empty() ? "reading the file failed" : failure);
}

PyObject* unit_iterator_close(PyObject* self, PyObject*) {
    auto* it = reinterpret_cast<unit_iterator_object*>(self);
    if (it->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the units iterator is running in another thread");
        return nullptr;
    }
    release_source(it);
    Py_RETURN_NONE;
}

PyMemberDef unit_iterator_members[] = {
    {"key_unit", T_OBJECT, offsetof(unit_iterator_object, key_unit), READONLY,
     "After a seek: the number of the unit where decoding starts, else None."},
    {"key_time", T_OBJECT, offsetof(unit_iterator_object, key_time), READONLY,
     "After a seek: that unit's timestamp in 27 MHz ticks, else None."},
    {"key_offset", T_OBJECT, offsetof(unit_iterator_object, key_offset), READONLY,
     "After a seek: the smallest file offset the parsers start from, else None."},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef unit_iterator_methods[] = {
    {"close", guarded_2<unit_iterator_close>, METH_NOARGS, "Stops the iterator and frees its parsers."},
    {nullptr, nullptr, 0, nullptr},
};

// Builds the iterator's streams and parsers and seeks; with the instance's
// lock and without the interpreter lock. 0, or 1 with `failure` set when the
// library sent no message.
struct seek_request {
    uint32_t position_flag = 0;  // 0: no seek
    int64_t position = 0;
    bool next_key_frame = false;
    bool previous_key_frame = false;
    int32_t result = 0;
    mxfdmux_seek_info found{};
};

int32_t seek_parser(unit_source& source, uint32_t parser, uint32_t flag, int64_t position, const seek_request& request,
                    mxfdmux_seek_info& info) {
    info = mxfdmux_seek_info{};
    info.seek_flags = flag | MXFDMUX_SEEK_RETURN_KEY_TIME | MXFDMUX_SEEK_RETURN_KEY_OFFSET | MXFDMUX_SEEK_RETURN_KEY_UNIT;
    info.start_pos = position;
    info.next_key_frame = request.next_key_frame ? 1 : 0;
    info.previous_key_frame = request.previous_key_frame ? 1 : 0;
    return mxfDemuxSetPositions(source.in->demux, parser, &info);
}

int32_t attach_streams(unit_source& source, const std::vector<int32_t>& numbers, seek_request& request,
                       std::string& failure) {
    instance& in = *source.in;
    mxfdmux_file_info fi{};
    if (mxfDemuxGetFileInfo(in.demux, &fi) != 0) return 1;
    source.growing_index = in.growing || fi.scanning;
    mxfdmux_parser_settings parser_settings{};
    parser_settings.file_buffer_size = in.buffer_size;
    uint32_t parser = 0;
    for (int32_t number : numbers) {
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(in.demux, &format, number) != 0) return 1;
        if (parser == 0 || source.pull) {
            parser = mxfDemuxNewParser(in.demux, &parser_settings);
            if (parser == 0) return 1;
            source.parsers.push_back(parser);
        }
        std::unique_ptr<attached> s(new attached);
        s->source = &source;
        s->number = number;
        s->parser = parser;
        s->order_key = format.order_key;
        s->stream_type = format.stream_type;
        s->picture = format.picture_descriptor_count != 0;
        s->bs.put_bytes = unit_source::put_bytes;
        s->bs.chunk_limit = unit_source::chunk_limit;
        s->bs.info_call = unit_source::info_call;
        s->bs.private_data = s.get();
        if (!source.read_keys(*s)) return 1;
        source.streams.push_back(std::move(s));
        attached& a = *source.streams.back();
        mxfdmux_stream_settings settings{number, &a.bs};
        if (mxfDemuxAddStream(in.demux, parser, &settings) != 0) {
            failure = "stream " + std::to_string(number) + " cannot be attached";
            return 1;
        }
        if (source.pull && a.bs.info_call == unit_source::info_call) {
            failure = "stream " + std::to_string(number) + ": the library installed no pull-mode handler";
            return 1;
        }
    }
    if (request.position_flag == 0 || source.streams.empty()) return 0;
    // The parser of the stream that comes first in the content package seeks
    // as asked; in pull mode the others go to its key unit, where a shared
    // parser would put them.
    attached* reference = source.streams.front().get();
    for (auto& s : source.streams) {
        if (s->order_key < reference->order_key) reference = s.get();
    }
    request.result = seek_parser(source, reference->parser, request.position_flag, request.position, request,
                                 request.found);
    if (request.result != 0) {
        failure = request.result == 2 ? "the seek failed: the position lies outside the index or at the end of the data"
                                      : "the seek failed";
        return request.result;
    }
    const int64_t key_unit = request.found.key_unit < 0 ? 0 : request.found.key_unit;
    for (auto& s : source.streams) {
        if (s->parser != reference->parser) {
            mxfdmux_seek_info other{};
            const int32_t r = seek_parser(source, s->parser, MXFDMUX_SEEK_UNITS, key_unit, request, other);
            if (r != 0) {
                failure = "the seek of stream " + std::to_string(s->number) + " failed";
                return r;
            }
        }
        s->next_number = uint64_t(key_unit);
    }
    return 0;
}

// A (stream_type, bits, channels, converted) tuple for sound streams, else None.
PyObject* sound_tuple(instance& in, const attached& s, bool converted, const mxfdmux_stream_info& info) {
    if (s.picture || info.channels == 0) Py_RETURN_NONE;
    (void)in;
    return Py_BuildValue("(IIIN)", s.stream_type, info.bits_per_sample, info.channels, PyBool_FromLong(converted));
}

}  // namespace

PyTypeObject unit_buffer_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "vx_demux_mxf._core.UnitBuffer", sizeof(unit_buffer_object),
};
PyTypeObject unit_base_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "vx_demux_mxf._core.Unit", sizeof(unit_object),
};
PyTypeObject unit_iterator_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "vx_demux_mxf._core.UnitIterator", sizeof(unit_iterator_object),
};

// units(streams, seek_kind, position, key_frame, pull, convert_units)
// seek_kind: 0 none, 1 units, 2 ticks, 3 bytes; key_frame: 0 none, 1 previous, 2 next.
PyObject* new_unit_iterator(demux_object* demux, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"streams", "seek_kind", "position", "key_frame", "pull", "converted", nullptr};
    PyObject* stream_list = nullptr;
    int seek_kind = 0, key_frame = 0, pull = 0, converted = 0;
    long long position = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|iLipp", const_cast<char**>(keywords), &stream_list, &seek_kind,
                                     &position, &key_frame, &pull, &converted)) {
        return nullptr;
    }
    instance& in = *demux->in;
    std::vector<int32_t> numbers;
    std::vector<message> messages;
    if (stream_list == Py_None) {
        mxfdmux_file_info fi{};
        const int32_t r = call_library(in, messages, [&] { return mxfDemuxGetFileInfo(in.demux, &fi); });
        if (r != 0) return fail(1, messages, "the file information could not be read");
        if (!dispatch(messages, nullptr)) return nullptr;
        for (uint32_t i = 0; i < fi.stream_count; ++i) numbers.push_back(int32_t(i));
    } else {
        PyObject* seq = PySequence_Fast(stream_list, "streams must be a sequence of stream numbers");
        if (!seq) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            const long n = PyLong_AsLong(PySequence_Fast_GET_ITEM(seq, i));
            if (n == -1 && PyErr_Occurred()) {
                Py_DECREF(seq);
                return nullptr;
            }
            if (n < INT32_MIN || n > INT32_MAX) {
                Py_DECREF(seq);
                PyErr_SetString(PyExc_OverflowError, "stream number out of range");
                return nullptr;
            }
            numbers.push_back(int32_t(n));
        }
        Py_DECREF(seq);
    }

    std::unique_ptr<unit_source> source(new unit_source);
    source->in = &in;
    source->pull = pull != 0;
    seek_request request;
    static const uint32_t flags[] = {0, MXFDMUX_SEEK_UNITS, MXFDMUX_SEEK_TIME, MXFDMUX_SEEK_BYTES};
    if (seek_kind < 0 || seek_kind > 3) {
        PyErr_SetString(PyExc_ValueError, "bad seek kind");
        return nullptr;
    }
    request.position_flag = flags[seek_kind];
    request.position = position;
    request.previous_key_frame = key_frame == 1;
    request.next_key_frame = key_frame == 2;
    std::string failure;
    std::vector<mxfdmux_stream_info> infos(numbers.size());
    const int32_t r = call_library(in, messages, [&] {
        int32_t result = 1;
        try {
            result = attach_streams(*source, numbers, request, failure);
        } catch (const std::bad_alloc&) {
            failure = "out of memory";  // the parsers made so far go with the iterator below
        }
        for (std::size_t i = 0; i < source->streams.size(); ++i) {
            mxfDemuxGetStreamInfo(in.demux, &infos[i], source->streams[i]->number);
        }
        return result;
    });

    auto* it = PyObject_New(unit_iterator_object, &unit_iterator_type);
    if (!it) {
        // The parsers are freed through a temporary iterator-less path.
        Py_BEGIN_ALLOW_THREADS
        {
            std::lock_guard<std::mutex> guard(in.lock);
            for (uint32_t p : source->parsers) mxfDemuxFreeParser(in.demux, p);
        }
        Py_END_ALLOW_THREADS
        return nullptr;
    }
    it->demux = demux;
    Py_INCREF(demux);
    it->source = source.release();
    it->busy = false;
    it->key_unit = Py_NewRef(Py_None);
    it->key_time = Py_NewRef(Py_None);
    it->key_offset = Py_NewRef(Py_None);
    for (std::size_t i = 0; i < it->source->streams.size(); ++i) {
        attached& s = *it->source->streams[i];
        s.sound = sound_tuple(in, s, converted != 0, infos[i]);
        if (!s.sound) {
            Py_DECREF(it);
            return nullptr;
        }
    }
    if (r != 0) {
        Py_DECREF(it);
        return fail(r, messages, failure.empty() ? "the streams could not be attached" : failure);
    }
    if (request.position_flag != 0) {
        Py_SETREF(it->key_unit, PyLong_FromLongLong(request.found.key_unit));
        Py_SETREF(it->key_time, PyLong_FromLongLong(request.found.key_time));
        Py_SETREF(it->key_offset, PyLong_FromLongLong(request.found.key_offset));
        if (!it->key_unit || !it->key_time || !it->key_offset) {
            Py_DECREF(it);
            return nullptr;
        }
    }
    if (!dispatch(messages, nullptr)) {
        Py_DECREF(it);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(it);
}

bool ready_unit_types(PyObject* module) {
    unit_buffer_type.tp_dealloc = unit_buffer_dealloc;
    unit_buffer_type.tp_flags = Py_TPFLAGS_DEFAULT;
    unit_buffer_type.tp_as_buffer = &unit_buffer_procs;
    unit_buffer_type.tp_doc = "The bytes of one unit (read through a memoryview).";

    unit_base_type.tp_dealloc = unit_dealloc;
    unit_base_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    unit_base_type.tp_members = unit_members;
    unit_base_type.tp_getset = unit_getset;
    unit_base_type.tp_doc = "One essence unit: its stream, number, offsets, timing and bytes.";

    unit_iterator_type.tp_dealloc = unit_iterator_dealloc;
    unit_iterator_type.tp_flags = Py_TPFLAGS_DEFAULT;
    unit_iterator_type.tp_iter = PyObject_SelfIter;
    unit_iterator_type.tp_iternext = guarded_1<unit_iterator_next>;
    unit_iterator_type.tp_members = unit_iterator_members;
    unit_iterator_type.tp_methods = unit_iterator_methods;
    unit_iterator_type.tp_doc = "An iterator of the units of the streams it was made for.";

    for (PyTypeObject* t : {&unit_buffer_type, &unit_base_type, &unit_iterator_type}) {
        if (PyType_Ready(t) != 0) return false;
    }
    Py_INCREF(&unit_base_type);
    if (PyModule_AddObject(module, "Unit", reinterpret_cast<PyObject*>(&unit_base_type)) != 0) return false;
    Py_INCREF(&unit_iterator_type);
    if (PyModule_AddObject(module, "UnitIterator", reinterpret_cast<PyObject*>(&unit_iterator_type)) != 0) {
        return false;
    }
    return true;
}

}  // namespace vxpy
