// The module vx_demux_mxf._core: the library's messages, the Error exception
// and the registration of the types.
#include <cstdarg>
#include <cstdio>

#include "core.h"

namespace vxpy {

PyObject* error_type = nullptr;

namespace {

PyObject* message_handler = nullptr;  // callable (kind, text), set by the package

std::string format_message(const char* format, va_list args) {
    if (!format) return {};
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (n < 0) return format;
    if (std::size_t(n) < sizeof small) {
        text.assign(small, std::size_t(n));
    } else {
        text.resize(std::size_t(n) + 1);
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(std::size_t(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

void keep(void* context, message_kind kind, const char* format, va_list args) {
    if (!context) return;
    try {
        static_cast<instance*>(context)->messages.push_back({kind, format_message(format, args)});
    } catch (...) {
        // Out of memory while keeping a message: the message is lost, the
        // library goes on.
    }
}

const char* kind_name(message_kind kind) {
    switch (kind) {
        case message_kind::error: return "error";
        case message_kind::warning: return "warning";
        case message_kind::info: return "info";
        case message_kind::progress: return "progress";
    }
    return "info";
}

PyObject* set_message_handler(PyObject*, PyObject* handler) {
    if (handler != Py_None && !PyCallable_Check(handler)) {
        PyErr_SetString(PyExc_TypeError, "the message handler must be callable or None");
        return nullptr;
    }
    Py_XDECREF(message_handler);
    message_handler = handler == Py_None ? nullptr : handler;
    Py_XINCREF(message_handler);
    Py_RETURN_NONE;
}

PyObject* set_error_type(PyObject*, PyObject* type) {
    if (!PyType_Check(type) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                                 reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        PyErr_SetString(PyExc_TypeError, "the error type must be an Exception class");
        return nullptr;
    }
    Py_XDECREF(error_type);
    error_type = type;
    Py_INCREF(error_type);
    Py_RETURN_NONE;
}

PyObject* library_version(PyObject*, PyObject*) {
    mxfdmux_api_ext_query_fn query = mxfDemuxGetAPIExt(1);
    char text[13] = {};
    if (!query || query(4, text) != 0) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(text, 12);
}

PyMethodDef module_methods[] = {
    {"_set_message_handler", guarded_2<set_message_handler>, METH_O,
     "Sets the callable that receives the library's messages as (kind, text)."},
    {"_set_error_type", guarded_2<set_error_type>, METH_O,
     "Sets the exception class raised for failures: called as (text, code, messages)."},
    {"library_version", guarded_2<library_version>, METH_NOARGS,
     "library_version() -> str\n\nThe version of the linked library, e.g. '15.4.0.20288'."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "The C part of vx_demux_mxf; use the package, not this module.", -1,
    module_methods,        nullptr, nullptr,                                                          nullptr,
    nullptr,
};

}  // namespace

void on_error(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    keep(context, message_kind::error, format, args);
    va_end(args);
}

void on_warning(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    keep(context, message_kind::warning, format, args);
    va_end(args);
}

void on_info(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    keep(context, message_kind::info, format, args);
    va_end(args);
}

void on_progress(void* context, int32_t percent, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = format_message(format, args);
    va_end(args);
    if (!context) return;
    try {
        static_cast<instance*>(context)->messages.push_back(
            {message_kind::progress, std::to_string(percent) + "% " + text});
    } catch (...) {
    }
}

bool dispatch(std::vector<message>& messages, std::vector<std::string>* errors) {
    bool ok = true;
    for (message& m : messages) {
        if (m.kind == message_kind::error && errors) {
            errors->push_back(std::move(m.text));
            continue;
        }
        if (!ok || !message_handler) continue;
        PyObject* result = PyObject_CallFunction(message_handler, "ss#", kind_name(m.kind), m.text.data(),
                                                 Py_ssize_t(m.text.size()));
        if (!result) {
            ok = false;
            continue;
        }
        Py_DECREF(result);
    }
    messages.clear();
    return ok;
}

PyObject* raise_error(int code, const std::vector<std::string>& messages, const std::string& fallback) {
    std::string text;
    for (const std::string& m : messages) text += (text.empty() ? "" : "; ") + m;
    if (text.empty()) text = fallback;
    PyObject* list = PyTuple_New(Py_ssize_t(messages.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        PyObject* s = PyUnicode_DecodeUTF8(messages[i].data(), Py_ssize_t(messages[i].size()), "replace");
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyTuple_SET_ITEM(list, Py_ssize_t(i), s);
    }
    if (!error_type) {
        Py_DECREF(list);
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return nullptr;
    }
    PyObject* exc = PyObject_CallFunction(error_type, "s#iO", text.data(), Py_ssize_t(text.size()), code, list);
    Py_DECREF(list);
    if (!exc) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    return nullptr;
}

PyObject* fail(int code, std::vector<message>& messages, const std::string& fallback) {
    std::vector<std::string> errors;
    std::vector<std::string> infos;
    for (const message& m : messages) {
        if (m.kind == message_kind::info) infos.push_back(m.text);
    }
    if (!dispatch(messages, &errors)) return nullptr;
    return raise_error(code, errors.empty() ? infos : errors, fallback);
}

std::string hex(const uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace vxpy

PyMODINIT_FUNC PyInit__core(void) {
    PyObject* module = PyModule_Create(&vxpy::module_def);
    if (!module) return nullptr;
    if (!vxpy::ready_types(module) || !vxpy::ready_unit_types(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
