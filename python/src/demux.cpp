// The Demux type: an instance with one open file (or OP-Atom clip), its
// information as mxfdemux info --json gives it, its descriptive metadata and
// the units iterators made over it.
#include <cstring>
#include <memory>
#include <new>

#include "../../tools/common/code_names.h"
#include "../../tools/mxfdemux/info.h"
#include "core.h"

namespace vxpy {
namespace {

using mxfdemux::code_table;
using mxfdemux::name_of;

// Builds a dict member by member; the first failure is kept and later
// members are skipped.
class dict_builder {
public:
    dict_builder() : dict_(PyDict_New()) {}
    ~dict_builder() { Py_XDECREF(dict_); }
    dict_builder(const dict_builder&) = delete;
    dict_builder& operator=(const dict_builder&) = delete;

    // Takes the reference to `value`.
    void put(const char* key, PyObject* value) {
        if (!dict_ || !value) {
            Py_XDECREF(value);
            fail();
            return;
        }
        if (PyDict_SetItemString(dict_, key, value) != 0) fail();
        Py_DECREF(value);
    }
    void number(const char* key, long long v) { put(key, PyLong_FromLongLong(v)); }
    void unsigned_number(const char* key, unsigned long long v) { put(key, PyLong_FromUnsignedLongLong(v)); }
    void boolean(const char* key, bool v) { put(key, PyBool_FromLong(v)); }
    void none(const char* key) { put(key, Py_NewRef(Py_None)); }
    void string(const char* key, const std::string& v) {
        put(key, PyUnicode_DecodeUTF8(v.data(), Py_ssize_t(v.size()), "replace"));
    }
    // A code and its name under key + "_name"; None when the code does not
    // apply (the picture codes of a sound stream).
    void code(const char* key, uint32_t code, const code_table& names, bool applies = true) {
        number(key, code);
        const std::string name_key = std::string(key) + "_name";
        if (applies) {
            string(name_key.c_str(), name_of(names, code));
        } else {
            none(name_key.c_str());
        }
    }
    void pair(const char* key, long long a, long long b) { put(key, Py_BuildValue("[LL]", a, b)); }

    // The dict (a new reference), or null with the exception set.
    PyObject* release() {
        if (!dict_) return nullptr;
        PyObject* d = dict_;
        dict_ = nullptr;
        return d;
    }

private:
    void fail() {
        Py_CLEAR(dict_);
        if (!PyErr_Occurred()) PyErr_NoMemory();
    }
    PyObject* dict_;
};

// Appends and takes the reference; false with the exception set.
bool append(PyObject* list, PyObject* item) {
    if (!item) return false;
    const int r = PyList_Append(list, item);
    Py_DECREF(item);
    return r == 0;
}

// A UTF-16BE string of the library's, up to its two zero bytes.
struct raw_text {
    bool present = false;
    std::string bytes;
};

raw_text copy_utf16be(const uint8_t* p) {
    raw_text text;
    if (!p) return text;
    std::size_t n = 0;
    while (p[n] || p[n + 1]) n += 2;
    text.present = true;
    text.bytes.assign(reinterpret_cast<const char*>(p), n);
    return text;
}

// The text as a str; None when absent.
PyObject* utf16be_string(const raw_text& text) {
    if (!text.present) Py_RETURN_NONE;
    int order = 1;
    return PyUnicode_DecodeUTF16(text.bytes.data(), Py_ssize_t(text.bytes.size()), "replace", &order);
}

demux_object* self_of(PyObject* self) { return reinterpret_cast<demux_object*>(self); }

// A DM segment with what its pointers point to.
struct dm_segment {
    mxfdmux_dm_segment_info_tt record{};  // its pointers are not used once the lock is released
    std::vector<uint32_t> track_ids;
    raw_text comment;
    raw_text application_environment;
};

struct dm_track {
    mxfdmux_dm_track_info_tt record{};
    std::vector<dm_segment> segments;
};

// The descriptive metadata, copied out in one call, so that the Python
// objects are built without the instance's lock (building them may free
// objects whose release takes that lock).
struct dm_data {
    std::vector<dm_track> tracks;
    std::vector<mxfdmux_dm_framework_info_tt> frameworks;
};

// Runs with the instance's lock held and without the interpreter lock.
int32_t read_dm(mxfdmux_tt demux, dm_data& data) {
    mxfdmux_file_info file{};
    if (mxfDemuxGetFileInfo(demux, &file) != 0) return 1;
    // Frameworks the file information counts but the library does not list
    // (a file without DM segments) are left out, as mxfdemux does.
    for (uint32_t i = 0; i < file.dm_track_count; ++i) {
        dm_track track;
        if (mxfDemuxGetDMTrackInfo(demux, &track.record, i) != 0) continue;
        for (uint32_t s = 0; track.record.segments && s < track.record.segment_count; ++s) {
            dm_segment segment;
            segment.record = track.record.segments[s];
            if (segment.record.track_ids) {
                segment.track_ids.assign(segment.record.track_ids,
                                         segment.record.track_ids + segment.record.track_id_count);
            }
            segment.comment = copy_utf16be(segment.record.event_comment);
            segment.application_environment = copy_utf16be(segment.record.application_environment);
            track.segments.push_back(std::move(segment));
        }
        data.tracks.push_back(std::move(track));
    }
    for (uint32_t i = 0; i < file.dm_framework_count; ++i) {
        mxfdmux_dm_framework_info_tt framework{};
        if (mxfDemuxGetDMFrameworkInfo(demux, &framework, nullptr, i) == 0) data.frameworks.push_back(framework);
    }
    return 0;
}

// Reads the descriptive metadata and builds from it; null with Error raised
// when the library fails (a closed file among others).
template <class Build>
PyObject* with_dm(PyObject* self, Build build) {
    instance& in = *self_of(self)->in;
    dm_data data;
    std::vector<message> messages;
    const int32_t status = call_library(in, messages, [&] { return read_dm(in.demux, data); });
    if (status != 0) return fail(1, messages, "the library could not describe the file");
    PyObject* result = build(data);
    if (!result) return nullptr;
    if (!dispatch(messages, nullptr)) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// The document mxfdemux info --json prints, as a str: built by the tool's
// own code (tools/mxfdemux/info.cpp, compiled into the extension) with the
// instance's lock held, so that every member the tool has, File.info has.
// Names are UTF-8; file names that are not come back with surrogate escapes,
// as os.fsdecode gives them.
PyObject* demux_info_json(PyObject* self, PyObject*) {
    instance& in = *self_of(self)->in;
    std::string document;
    std::vector<message> messages;
    const bool described = call_library(in, messages, [&] { return mxfdemux::info_json(in.demux, document); });
    if (!described) return fail(1, messages, "the library could not describe the file");
    PyObject* text = PyUnicode_DecodeUTF8(document.data(), Py_ssize_t(document.size()), "surrogateescape");
    if (!text) return nullptr;
    if (!dispatch(messages, nullptr)) {
        Py_DECREF(text);
        return nullptr;
    }
    return text;
}

PyObject* demux_dm_tracks(PyObject* self, PyObject*) {
    return with_dm(self, [](const dm_data& data) -> PyObject* {
        PyObject* list = PyList_New(0);
        if (!list) return nullptr;
        for (const dm_track& track : data.tracks) {
            PyObject* segments = PyList_New(0);
            for (std::size_t s = 0; segments && s < track.segments.size(); ++s) {
                const dm_segment& segment = track.segments[s];
                const mxfdmux_dm_segment_info_tt& seg = segment.record;
                PyObject* ids = PyList_New(0);
                for (std::size_t i = 0; ids && i < segment.track_ids.size(); ++i) {
                    if (!append(ids, PyLong_FromUnsignedLong(segment.track_ids[i]))) Py_CLEAR(ids);
                }
                dict_builder d;
                d.number("start", seg.event_start);
                d.number("duration", seg.duration);
                d.string("framework_id", hex(seg.framework_ref, 16));
                d.code("scheme_code", seg.scheme_code, mxfdemux::dm_scheme_names);
                d.string("scheme", hex(seg.scheme, 16));
                d.string("plugin_id", hex(seg.plugin_id, 16));
                d.put("track_ids", ids);
                d.put("comment", utf16be_string(segment.comment));
                d.put("application_environment", utf16be_string(segment.application_environment));
                if (!append(segments, d.release())) Py_CLEAR(segments);
            }
            dict_builder t;
            t.unsigned_number("track_id", track.record.track_id);
            t.code("kind", track.record.track_kind, mxfdemux::dm_track_kind_names);
            t.number("duration", track.record.duration);
            t.put("segments", segments);
            if (!append(list, t.release())) {
                Py_DECREF(list);
                return nullptr;
            }
        }
        return list;
    });
}

PyObject* demux_dm_frameworks(PyObject* self, PyObject*) {
    return with_dm(self, [](const dm_data& data) -> PyObject* {
        PyObject* list = PyList_New(0);
        if (!list) return nullptr;
        for (const mxfdmux_dm_framework_info_tt& f : data.frameworks) {
            dict_builder d;
            d.string("id", hex(f.instance_uid, 16));
            d.string("key", hex(f.key, 16));
            d.unsigned_number("length", f.length);
            d.code("scheme_code", f.scheme_code, mxfdemux::dm_scheme_names);
            d.string("linked_plugin_id", hex(f.linked_plugin_id, 16));
            if (!append(list, d.release())) {
                Py_DECREF(list);
                return nullptr;
            }
        }
        return list;
    });
}

PyObject* demux_framework_data(PyObject* self, PyObject* arg) {
    instance& in = *self_of(self)->in;
    Py_buffer id{};
    if (PyObject_GetBuffer(arg, &id, PyBUF_SIMPLE) != 0) return nullptr;
    if (id.len != 16) {
        PyBuffer_Release(&id);
        PyErr_SetString(PyExc_ValueError, "a framework id is 16 bytes");
        return nullptr;
    }
    uint8_t uid[16];
    std::memcpy(uid, id.buf, 16);
    PyBuffer_Release(&id);

    std::vector<message> messages;
    mxfdmux_dm_framework_info_tt framework{};
    const int32_t found =
        call_library(in, messages, [&] { return mxfDemuxGetDMFrameworkInfo(in.demux, &framework, uid, 0); });
    if (found != 0) return fail(1, messages, "there is no DM framework with the id " + hex(uid, 16));
    if (!dispatch(messages, nullptr)) return nullptr;
    if (framework.length > uint64_t(PY_SSIZE_T_MAX) || framework.length > (uint64_t(1) << 31)) {
        return raise_error(1, {}, "the framework's value of " + std::to_string(framework.length) +
                                      " bytes is too large to copy");
    }
    // One byte more than the value, so that an empty value still has a buffer.
    PyObject* value = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(framework.length) + 1);
    if (!value) return nullptr;
    uint8_t* buffer = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(value));
    const int32_t read = call_library(in, messages, [&] {
        if (mxfDemuxOpenDMParser(in.demux) != 0) return 1;
        const int32_t r = mxfDemuxGetDMFrameworkData(in.demux, uid, buffer, framework.length);
        mxfDemuxCloseDMParser(in.demux);
        return r;
    });
    if (read != 0) {
        Py_DECREF(value);
        return fail(1, messages, "the framework's value could not be read");
    }
    if (!dispatch(messages, nullptr) || _PyBytes_Resize(&value, Py_ssize_t(framework.length)) != 0) {
        Py_XDECREF(value);
        return nullptr;
    }
    return value;
}

PyObject* demux_decoder_config(PyObject* self, PyObject* arg) {
    instance& in = *self_of(self)->in;
    const long number = PyLong_AsLong(arg);
    if (number == -1 && PyErr_Occurred()) return nullptr;
    if (number < INT32_MIN || number > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "stream number out of range");
        return nullptr;
    }
    std::vector<message> messages;
    std::string config;
    const int32_t r = call_library(in, messages, [&] {
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(in.demux, &format, int32_t(number)) != 0) return 1;
        if (format.decoder_config && format.decoder_config_length) {
            config.assign(reinterpret_cast<const char*>(format.decoder_config), format.decoder_config_length);
        }
        return 0;
    });
    if (r != 0) return fail(1, messages, "the stream's format could not be read");
    if (!dispatch(messages, nullptr)) return nullptr;
    return PyBytes_FromStringAndSize(config.data(), Py_ssize_t(config.size()));
}

PyObject* demux_close(PyObject* self, PyObject*) {
    instance& in = *self_of(self)->in;
    std::vector<message> messages;
    call_library(in, messages, [&] {
        mxfDemuxClose(in.demux);
        in.closed = true;
        return 0;
    });
    if (!dispatch(messages, nullptr)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* demux_units(PyObject* self, PyObject* args, PyObject* kwargs) {
    return new_unit_iterator(self_of(self), args, kwargs);
}

void demux_dealloc(PyObject* self) {
    demux_object* d = self_of(self);
    if (d->in) {
        Py_BEGIN_ALLOW_THREADS
        {
            std::lock_guard<std::mutex> guard(d->in->lock);
            mxfDemuxFree(d->in->demux);
            d->in->demux = nullptr;
        }
        Py_END_ALLOW_THREADS
        delete d->in;
        d->in = nullptr;
    }
    Py_XDECREF(d->unit_class);
    Py_XDECREF(d->timecode_class);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef demux_methods[] = {
    {"info_json", guarded_2<demux_info_json>, METH_NOARGS, "The document mxfdemux info --json prints, as a str."},
    {"dm_tracks", guarded_2<demux_dm_tracks>, METH_NOARGS, "The DM tracks with their segments, as dicts."},
    {"dm_frameworks", guarded_2<demux_dm_frameworks>, METH_NOARGS, "The DM frameworks, as dicts."},
    {"framework_data", guarded_2<demux_framework_data>, METH_O, "The value bytes of the DM framework with a 16-byte id."},
    {"decoder_config", guarded_2<demux_decoder_config>, METH_O, "A stream's decoder configuration bytes."},
    {"close", guarded_2<demux_close>, METH_NOARGS, "Closes the file; the instance stays for the library's messages."},
    {"units", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(demux_units)), METH_VARARGS | METH_KEYWORDS,
     "A units iterator (see vx_demux_mxf.File.units)."},
    {nullptr, nullptr, 0, nullptr},
};

// open(path: bytes, ...) -> Demux
PyObject* open_demux(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path",        "growing",          "open_timeout", "parse_timeout",
                                     "convert_units", "keep_unit_header", "scan_limit",   "index_mode",
                                     "index_file",    "index_version_policy", "open_external_files",
                                     "buffer_size",   "open_all_essence", "unit_class",   "timecode_class", nullptr};
    const char* path = nullptr;
    int growing = 0, convert_units = 0, keep_unit_header = 0, open_external_files = 0, open_all_essence = 0;
    unsigned int open_timeout = 0, parse_timeout = 0, buffer_size = 0;
    unsigned short scan_limit = 0;
    unsigned char index_mode = 0, index_version_policy = 0;
    PyObject* index_file = nullptr;
    PyObject* unit_class = nullptr;
    PyObject* timecode_class = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y|pIIppHbObpIpOO", const_cast<char**>(keywords), &path, &growing,
                                     &open_timeout, &parse_timeout, &convert_units, &keep_unit_header, &scan_limit,
                                     &index_mode, &index_file, &index_version_policy, &open_external_files,
                                     &buffer_size, &open_all_essence, &unit_class, &timecode_class)) {
        return nullptr;
    }
    if (unit_class && (!PyType_Check(unit_class) ||
                       !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(unit_class), &unit_base_type))) {
        PyErr_SetString(PyExc_TypeError, "unit_class must be a subclass of the unit type");
        return nullptr;
    }
    std::unique_ptr<instance> in(new instance);
    in->growing = growing != 0;
    in->buffer_size = buffer_size;
    const bool has_index_file = index_file && index_file != Py_None;
    if (has_index_file) {
        if (!PyBytes_Check(index_file)) {
            PyErr_SetString(PyExc_TypeError, "index_file must be bytes or None");
            return nullptr;
        }
        in->index_file_name.assign(PyBytes_AS_STRING(index_file), std::size_t(PyBytes_GET_SIZE(index_file)));
    }

    mxfdmux_settings settings{};
    settings.growing_files = growing ? 1 : 0;
    settings.growing_files_open_timeout = open_timeout;
    settings.growing_files_parse_timeout = parse_timeout;
    settings.convert_units = convert_units ? 1 : 0;
    settings.keep_unit_header = keep_unit_header ? 1 : 0;
    settings.scan_limit = scan_limit;
    settings.index_mode = index_mode;
    settings.index_file_name = has_index_file ? in->index_file_name.c_str() : nullptr;
    settings.index_version_policy = index_version_policy;
    settings.open_external_files = open_external_files ? 1 : 0;
    settings.open_all_essence = open_all_essence ? 1 : 0;

    vx_callbacks_t callbacks{};
    callbacks.context = in.get();
    callbacks.error_message = on_error;
    callbacks.warning_message = on_warning;
    callbacks.info_message = on_info;
    callbacks.progress_message = on_progress;

    std::vector<message> messages;
    const int32_t opened = call_library(*in, messages, [&] {
        in->demux = mxfDemuxNew(&callbacks, nullptr, &settings);
        if (!in->demux) return int32_t(-1);
        const int32_t r = mxfDemuxOpen(in->demux, nullptr, path);
        if (r != 0) {
            mxfDemuxFree(in->demux);
            in->demux = nullptr;
        }
        return r;
    });
    if (opened != 0) {
        if (opened < 0) return fail(1, messages, "the library could not make an instance");
        return fail(opened, messages,
                    opened == 2 ? "not enough data to read it as MXF yet" : "the library gave no reason");
    }
    auto* object = PyObject_New(demux_object, &demux_type);
    if (!object) {
        Py_BEGIN_ALLOW_THREADS
        mxfDemuxFree(in->demux);
        Py_END_ALLOW_THREADS
        return nullptr;
    }
    object->in = in.release();
    object->unit_class = unit_class ? Py_NewRef(unit_class) : Py_NewRef(reinterpret_cast<PyObject*>(&unit_base_type));
    object->timecode_class = timecode_class && timecode_class != Py_None ? Py_NewRef(timecode_class) : nullptr;
    if (!dispatch(messages, nullptr)) {
        Py_DECREF(object);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(object);
}

// frame_rate(code) -> (numerator, denominator, timecode_base) or None
PyObject* frame_rate(PyObject*, PyObject* arg) {
    const unsigned long code = PyLong_AsUnsignedLong(arg);
    if (code == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    mxfdemux::frame_rate rate{};
    if (code > UINT32_MAX || !mxfdemux::frame_rate_of(uint32_t(code), rate)) Py_RETURN_NONE;
    return Py_BuildValue("(III)", rate.numerator, rate.denominator, rate.timecode_base);
}

PyMethodDef frame_rate_method = {"frame_rate", guarded_2<frame_rate>, METH_O,
                                 "frame_rate(code) -> (numerator, denominator, timecode_base) or None"};

PyMethodDef open_method = {
    "open", VXPY_KEYWORDS(guarded_3<open_demux>), METH_VARARGS | METH_KEYWORDS,
    "open(path: bytes, **settings) -> Demux\n\nOpens a file; the package's open() checks the settings first."};

}  // namespace

PyTypeObject demux_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "vx_demux_mxf._core.Demux", /* tp_name */
    sizeof(demux_object),                                         /* tp_basicsize */
};

bool ready_types(PyObject* module) {
    demux_type.tp_dealloc = demux_dealloc;
    demux_type.tp_flags = Py_TPFLAGS_DEFAULT;
    demux_type.tp_doc = "An instance of the library with one open file.";
    demux_type.tp_methods = demux_methods;
    if (PyType_Ready(&demux_type) != 0) return false;
    Py_INCREF(&demux_type);
    if (PyModule_AddObject(module, "Demux", reinterpret_cast<PyObject*>(&demux_type)) != 0) return false;
    for (PyMethodDef* def : {&open_method, &frame_rate_method}) {
        PyObject* function = PyCFunction_NewEx(def, nullptr, nullptr);
        if (!function) return false;
        if (PyModule_AddObject(module, def->ml_name, function) != 0) {
            Py_DECREF(function);
            return false;
        }
    }
    return true;
}

}  // namespace vxpy
