// Source lines as records show them: read once per file into source_lines_cache.
#include "ostrel/records/records.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::records {

namespace {

// The file's lines, read as UTF-8 text with universal newlines; an invalid object when
// the file cannot be read. A failure is not cached, so a later call tries again.
nb::object cached_lines(PyObject* filename) {
    nb::object cache = state::value(OSTREL_KEY("source_lines_cache"));
    PyObject* lines =
        PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), filename) : nullptr;
    if (lines) return nb::borrow(lines);
    if (PyErr_Occurred() && !py::contain_exception()) py::raise_pending();

    nb::object read = py::contained(
        [&] { return py::read_source(filename, OSTREL_KEY("readlines")); }, nb::object());
    if (!read.is_valid()) return read;
    py::check_status(PyObject_SetItem(cache.ptr(), filename, read.ptr()));
    return read;
}

} // namespace

nb::object source_text(PyObject* filename, long lineno) {
    nb::object empty = py::str("");
    if (lineno <= 0) return empty; // never a line counted back from the end
    nb::object hold = cached_lines(filename);
    if (!hold.is_valid()) return empty;
    PyObject* lines = hold.ptr();
    Py_ssize_t count = PySequence_Size(lines);
    if (count < 0) {
        if (!py::contain_exception()) py::raise_pending();
        return empty;
    }
    if (lineno > count) return empty;
    nb::object line = py::check(PySequence_GetItem(lines, (Py_ssize_t)lineno - 1));
    if (!PyUnicode_Check(line.ptr())) return empty;
    return py::strip(line.ptr());
}

// Shift of the main script's lines inside the child program: add_lines_lens + 1.
long main_script_shift() {
    nb::object lens = state::value(OSTREL_KEY("add_lines_lens"));
    long n = PyLong_AsLong(lens.ptr());
    if (n == -1 && PyErr_Occurred()) py::raise_pending();
    return n + 1;
}

nb::object get_source_line(PyObject* filename, PyObject* lineno) {
    nb::object main_file = state::value(OSTREL_KEY("project_main_file"));
    nb::object name = nb::borrow(filename);
    nb::object number = nb::borrow(lineno);
    int is_child = PyObject_RichCompareBool(filename, OSTREL_KEY("<string>"), Py_EQ);
    if (is_child < 0) py::raise_pending();
    int is_main = is_child ? 1 : PyObject_RichCompareBool(filename, main_file.ptr(), Py_EQ);
    if (is_main < 0) py::raise_pending();
    if (is_main) {
        name = main_file;
        nb::object shift = py::check(PyLong_FromLong(main_script_shift()));
        number = py::check(PyNumber_Subtract(lineno, shift.ptr()));
    }
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) py::raise_pending();
    nb::object text = overflow ? py::str("") : source_text(name.ptr(), n);
    return py::check(PyTuple_Pack(2, text.ptr(), number.ptr()));
}

} // namespace ostrel::records
