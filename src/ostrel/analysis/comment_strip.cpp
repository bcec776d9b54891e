// A statement's text without its trailing comment: one scan over the line that
// tracks quoted parts (no escapes, no triple quotes) and stops at the first ":"
// outside quotes, so a line holding such a colon keeps its comment.
#include "ostrel/analysis/internal.hpp"

namespace ostrel::analysis {

long find_comment_start(PyObject* code_line) {
    if (!PyUnicode_Check(code_line)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.80s", Py_TYPE(code_line)->tp_name);
        py::raise_pending();
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(code_line);
    int kind = PyUnicode_KIND(code_line);
    const void* data = PyUnicode_DATA(code_line);
    bool quoted = false;
    Py_UCS4 closing = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (quoted) {
            if (c == closing) quoted = false;
        } else if (c == '\'' || c == '"') {
            quoted = true;
            closing = c;
        } else if (c == ':') {
            return -1;
        } else if (c == '#') {
            return (long)i;
        }
    }
    return -1;
}

nb::object strip_trailing_comment(PyObject* code_line) {
    long at = find_comment_start(code_line);
    if (at == -1) return nb::borrow(code_line);
    nb::object head = py::check(PyUnicode_Substring(code_line, 0, at));
    return py::check(PyObject_CallMethodNoArgs(head.ptr(), OSTREL_KEY("rstrip")));
}

} // namespace ostrel::analysis
