// The two text rules of the collectors: a field's text as a list of names, and as a
// list of line numbers. Names are separated by ",", the full-width comma and the space
// only; other white space is stripped from the ends of a part.
#include "ostrel/editor/editor.hpp"

namespace ostrel::editor {

namespace {

// The text with "，" and " " turned into ",", split at ",".
nb::object comma_parts(PyObject* text) {
    nb::object s = nb::borrow(text);
    s = py::check(PyObject_CallMethod(s.ptr(), "replace", "ss", "\xef\xbc\x8c", ","));
    s = py::check(PyObject_CallMethod(s.ptr(), "replace", "ss", " ", ","));
    nb::object parts = py::check(PyObject_CallMethod(s.ptr(), "split", "s", ","));
    return py::check(PySequence_List(parts.ptr())); // a list of our own
}

} // namespace

nb::object split_names(PyObject* text) {
    nb::object parts = comma_parts(text);
    nb::object names = py::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.ptr()); ++i) {
        nb::object part = py::strip(PyList_GET_ITEM(parts.ptr(), i));
        if (py::truth(part.ptr())) py::check_status(PyList_Append(names.ptr(), part.ptr()));
    }
    return names;
}

nb::object split_line_numbers(PyObject* text) {
    nb::object parts = comma_parts(text);
    nb::object numbers = py::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.ptr()); ++i) {
        nb::object part = py::strip(PyList_GET_ITEM(parts.ptr(), i));
        nb::object digits = py::check(PyObject_CallMethod(part.ptr(), "isdigit", nullptr));
        if (!py::truth(digits.ptr())) continue;
        // A part of digits that int() cannot read (a superscript or circled digit) is
        // dropped like any other part that is no number.
        PyObject* number = PyNumber_Long(part.ptr());
        if (!number) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) py::raise_pending();
            PyErr_Clear();
            continue;
        }
        nb::object owned = nb::steal(number);
        py::check_status(PyList_Append(numbers.ptr(), owned.ptr()));
    }
    return numbers;
}

} // namespace ostrel::editor
