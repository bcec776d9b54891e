/*
 * Wraps CPython calls so that failures become C++ exceptions and new references get owners.
 * Results go through check or check_status, which hand a failure to raise_pending; the helpers
 * that contain errors clear the Python error and give a fallback instead. read_utf8 and
 * read_source share read_text, the print overloads share builtin_print, and item_pairs builds on
 * unpack. Callers must hold the GIL.
 */
#include "ostrel/py/py.hpp"

namespace ostrel::py {

void raise_pending() {
    // python_error takes over the pending error, so one must be set before the throw.
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "ostrel: an operation failed without an error");
    throw nb::python_error();
}

bool contain_exception() {
    // Needs a pending error: call it only after a C API call has failed.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

nb::object import(const char* name) {
    return check(PyImport_ImportModule(name));
}

nb::object format(PyObject* value) {
    static PyObject* empty = PyUnicode_InternFromString("");
    return check(PyObject_Format(value, empty));
}

nb::object default_object_text(PyObject* value) {
    SavedError keep;
    // Calling object's own slot directly bypasses any __repr__ the value's class defines, so no
    // such override runs here.
    PyObject* text = PyBaseObject_Type.tp_repr(value);
    if (text) return nb::steal(text);
    PyErr_Clear();
    return check(PyUnicode_FromFormat("<object at %p>", value));
}

nb::object display_text(PyObject* value) {
    PyObject* text = PyObject_Format(value, OSTREL_KEY(""));
    if (text) return nb::steal(text);
    if (!contain_exception()) raise_pending();
    return default_object_text(value);
}

static nb::object builtin_print() {
    static PyObject* made = nullptr; // constant-initialised: no guard
    PyObject* builtins = once(made, [] { return PyImport_ImportModule("builtins"); });
    if (!builtins) raise_pending();
    // Only the module is cached. The name is looked up on each call, so a program that replaces
    // builtins.print is respected.
    return check(PyObject_GetAttr(builtins, OSTREL_KEY("print")));
}

void print(PyObject* text) {
    nb::object fn = builtin_print();
    check(PyObject_CallOneArg(fn.ptr(), text));
}

void print(PyObject* first, PyObject* second) {
    nb::object fn = builtin_print();
    PyObject* args[] = {first, second};
    // Two positional arguments and no keywords: print("a", "b") writes "a b".
    check(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
}

namespace {

nb::object read_text(PyObject* path, PyObject* method, const char* encoding) {
    static PyObject* made = nullptr; // constant-initialised: no guard
    PyObject* open_fn = once(made, [] {
        PyObject* io = PyImport_ImportModule("io");
        PyObject* fn = io ? PyObject_GetAttrString(io, "open") : nullptr;
        // fn holds its own reference, so the module's can go. After a failed import io is null,
        // which XDECREF accepts, and once stores nothing, so a later call tries again.
        Py_XDECREF(io);
        return fn;
    });
    if (!open_fn) raise_pending();
    nb::object args = check(PyTuple_Pack(1, path));
    nb::object kwargs = check(Py_BuildValue("{s:s}", "encoding", encoding));
    nb::object file = check(PyObject_Call(open_fn, args.ptr(), kwargs.ptr()));
    // Not checked yet: throwing here would skip the close below.
    PyObject* content = PyObject_CallMethodNoArgs(file.ptr(), method);
    {
        SavedError keep; // a read error is the one reported
        PyObject* closed = PyObject_CallMethodNoArgs(file.ptr(), OSTREL_KEY("close"));
        if (closed) {
            Py_DECREF(closed);
        } else if (content) {
            // The read succeeded, so keep holds nothing and the close error stays pending. Nulling
            // content makes the final check throw it.
            Py_CLEAR(content);
        } else {
            // Both calls failed: the close error is dropped and keep restores the read error when
            // the block ends.
            PyErr_Clear();
        }
    }
    return check(content);
}

} // namespace

nb::object read_utf8(PyObject* path, PyObject* method) {
    return read_text(path, method, "utf-8");
}

nb::object read_source(PyObject* path, PyObject* method) {
    return read_text(path, method, "utf-8-sig");
}

nb::object str(std::string_view utf8) {
    return check(PyUnicode_FromStringAndSize(utf8.data(), (Py_ssize_t)utf8.size()));
}

std::string_view utf8(PyObject* text) {
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "expected str instance, %.80s found", Py_TYPE(text)->tp_name);
        raise_pending();
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so the returned view is valid only while text is
    // alive.
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) raise_pending();
    return {data, (size_t)size};
}

bool text_equals(PyObject* text, std::string_view utf8) {
    if (!PyUnicode_Check(text)) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    // A str with a lone surrogate has no UTF-8 form; it counts as unequal rather than raising.
    if (!data) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(data, (size_t)size) == utf8;
}

bool truth(PyObject* value) {
    int t = PyObject_IsTrue(value);
    if (t < 0) raise_pending();
    return t == 1;
}

nb::object strip(PyObject* text) {
    return check(PyObject_CallMethodNoArgs(text, OSTREL_KEY("strip")));
}

// out must have room for n values. On an error, the slots filled so far keep their new values.
void unpack(PyObject* item, nb::object* out, Py_ssize_t n) {
    nb::object it = check(PyObject_GetIter(item));
    for (Py_ssize_t got = 0; got < n; ++got) {
        PyObject* v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) raise_pending();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
                         got);
            raise_pending();
        }
        out[got] = nb::steal(v);
    }
    // One more step proves the iterable has ended. With n = 2, "abc" fills out with "a" and "b",
    // then "c" raises the error; an endless iterator is asked for just three values.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        raise_pending();
    }
    if (PyErr_Occurred()) raise_pending();
}

nb::object item_pairs(PyObject* mapping) {
    // A dict's own items are new tuples in a new list already; items() of any other
    // mapping may give its own list, or items of any iterable type.
    if (PyDict_CheckExact(mapping)) return check(PyDict_Items(mapping));
    nb::object items = check(PyMapping_Items(mapping));
    nb::object it = check(PyObject_GetIter(items.ptr()));
    nb::object pairs = check(PyList_New(0));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object kv[2];
        unpack(item.ptr(), kv, 2);
        nb::object pair = check(PyTuple_Pack(2, kv[0].ptr(), kv[1].ptr()));
        check_status(PyList_Append(pairs.ptr(), pair.ptr()));
    }
    // PyIter_Next returns null both at the end and on an error, so only the error indicator tells
    // a complete list from a broken one.
    if (PyErr_Occurred()) raise_pending();
    return pairs;
}

} // namespace ostrel::py
