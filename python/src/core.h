// What the parts of the extension share: the instance with its lock and the
// messages the library sent during a call, the calls made with the
// interpreter lock released, and the errors raised from them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "vx_demux_mxf.h"

namespace vxpy {

enum class message_kind { error, warning, info, progress };

struct message {
    message_kind kind;
    std::string text;
};

// One library instance. Its lock is taken, with the interpreter lock released,
// around every call into the library, so that the library never sees two
// threads at once while other Python threads go on. The message callbacks
// run inside those calls and only append to `messages`.
struct instance {
    mxfdmux_tt demux = nullptr;
    std::mutex lock;
    std::vector<message> messages;
    std::string index_file_name;  // the settings keep a pointer to it
    uint32_t buffer_size = 0;     // the parsers' file buffer; 0: the library's default
    bool growing = false;
    // mxfDemuxClose was called: the parsers and their pull handlers are gone.
    // Set with the lock held; read by iterators without it.
    std::atomic<bool> closed{false};
};

// Runs `call` on the instance without the interpreter lock and with the
// instance's lock, and moves the messages it produced into `out`. A C++
// exception of the call (memory) is rethrown once the interpreter lock is
// back, for `guarded` to turn into a Python exception.
template <class F>
auto call_library(instance& in, std::vector<message>& out, F&& call) -> decltype(call()) {
    decltype(call()) result{};
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    {
        std::lock_guard<std::mutex> guard(in.lock);
        try {
            result = call();
        } catch (...) {
            failure = std::current_exception();
        }
        out.swap(in.messages);
        in.messages.clear();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
    return result;
}

// Runs the body of a function Python calls: no C++ exception leaves it.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "vx_demux_mxf: an unexpected C++ exception");
    }
    return nullptr;
}

// The guarded forms of the functions in the method tables.
template <PyObject* (*F)(PyObject*)>
PyObject* guarded_1(PyObject* a) noexcept {
    return guarded([&] { return F(a); });
}
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* guarded_2(PyObject* a, PyObject* b) noexcept {
    return guarded([&] { return F(a, b); });
}
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded_3(PyObject* a, PyObject* b, PyObject* c) noexcept {
    return guarded([&] { return F(a, b, c); });
}
// A METH_VARARGS | METH_KEYWORDS function as a PyCFunction.
#define VXPY_KEYWORDS(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// The message callbacks given to mxfDemuxNew (context: the instance).
void on_error(void* context, const char* format, ...);
void on_warning(void* context, const char* format, ...);
void on_info(void* context, const char* format, ...);
void on_progress(void* context, int32_t percent, const char* format, ...);

// Hands warnings, information and progress to the Python message handler and
// keeps the error texts in `errors` for an exception. Errors are also handed
// over when `keep_errors` is false (the call succeeded). False when the
// handler raised.
bool dispatch(std::vector<message>& messages, std::vector<std::string>* errors);

// Raises vx_demux_mxf.Error with the result code and the library's messages
// (or `fallback` when there are none). Returns null for the caller to return.
PyObject* raise_error(int code, const std::vector<std::string>& messages, const std::string& fallback);

// Dispatches the messages of a failed call and raises Error with its errors
// (or, without errors, its information messages). Null.
PyObject* fail(int code, std::vector<message>& messages, const std::string& fallback);

// Registered types and objects of the module.
extern PyObject* error_type;
extern PyTypeObject demux_type;
extern PyTypeObject unit_iterator_type;
extern PyTypeObject unit_base_type;
extern PyTypeObject unit_buffer_type;

struct demux_object {
    PyObject_HEAD
    instance* in;
    PyObject* unit_class;  // the Python subclass of the unit type the iterators create
    PyObject* timecode_class;
};

bool ready_types(PyObject* module);
bool ready_unit_types(PyObject* module);

// Lowercase hex of bytes.
std::string hex(const uint8_t* bytes, std::size_t n);

// A new reference to a unit iterator over `demux` (see units.cpp).
PyObject* new_unit_iterator(demux_object* demux, PyObject* args, PyObject* kwargs);

}  // namespace vxpy
