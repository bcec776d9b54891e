// Parsing with syntax-error repair. A line that does not parse is blanked and the
// text parsed again, at most five times; the sixth error cuts the text above the
// offending line. A blanked line stays as an empty line, so no line number moves.
#include "ostrel/analysis/internal.hpp"
#include "ostrel/startup/state.hpp"

#include <optional>
#include <string_view>

namespace ostrel::analysis {

namespace {

constexpr long kMaxRepairs = 5;

nb::object none_pair() {
    return py::check(PyTuple_Pack(2, Py_None, Py_None));
}

nb::object pair(PyObject* lines, PyObject* tree) {
    return py::check(PyTuple_Pack(2, lines, tree));
}

// The line the error names (element 1 of its location details), or nothing when the
// error carries no usable location.
std::optional<long> error_line(PyObject* error) {
    try {
        nb::object args = py::check(PyObject_GetAttr(error, OSTREL_KEY("args")));
        nb::object details = py::check(PySequence_GetItem(args.ptr(), 1));
        nb::object line = py::check(PySequence_GetItem(details.ptr(), 1));
        nb::object number = py::check(PyNumber_Long(line.ptr()));
        long value = PyLong_AsLong(number.ptr());
        if (value == -1 && PyErr_Occurred()) py::raise_pending();
        return value;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// The error's message as UTF-8, empty when it has none that is text.
std::string error_message(PyObject* error) {
    PyObject* msg = nullptr;
    if (_PyObject_LookupAttr(error, OSTREL_KEY("msg"), &msg) < 0) {
        if (!py::contain_exception()) py::raise_pending();
        return {};
    }
    nb::object hold = nb::steal(msg);
    if (!msg || !PyUnicode_Check(msg)) return {};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(msg, &size);
    if (!data) {
        PyErr_Clear();
        return {};
    }
    return std::string(data, (size_t)size);
}

// The header's line when the message of a missing block names it ("expected an
// indented block after 'if' statement on line 7"), else 0.
long header_line_in_message(std::string_view message) {
    constexpr std::string_view marker = " on line ";
    size_t at = message.rfind(marker);
    if (at == std::string_view::npos) return 0;
    long value = 0;
    size_t i = at + marker.size();
    size_t digits = 0;
    for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i, ++digits) {
        if (value > 100000000) return 0;
        value = value * 10 + (message[i] - '0');
    }
    return digits ? value : 0;
}

// The leading blanks and tabs of `line` followed by "\n".
nb::object blank_like(PyObject* line) {
    if (!PyUnicode_Check(line)) {
        PyErr_Format(PyExc_TypeError, "expected string, got %.80s", Py_TYPE(line)->tp_name);
        py::raise_pending();
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    Py_ssize_t i = 0;
    while (i < n) {
        Py_UCS4 c = PyUnicode_READ_CHAR(line, i);
        if (c != ' ' && c != '\t') break;
        ++i;
    }
    nb::object prefix = py::check(PyUnicode_Substring(line, 0, i));
    return py::check(PyUnicode_Concat(prefix.ptr(), OSTREL_KEY("\n")));
}

// Replaces entry `index` by an empty line that keeps the indentation of the line above.
void blank_entry(PyObject* lines, Py_ssize_t index) {
    nb::object replacement;
    if (index > 0)
        replacement = blank_like(PyList_GET_ITEM(lines, index - 1));
    else
        replacement = py::str("");
    py::check_status(PyList_SetItem(lines, index, replacement.release().ptr()));
}

nb::object combine_through(PyObject* self, PyObject* lines) {
    return py::check(PyObject_CallMethodOneArg(self, OSTREL_KEY("combine_code"), lines));
}

} // namespace

// Leaves the warnings context again; its own failure never hides the error in flight.
void QuietWarnings::leave() {
    if (!manager_.is_valid()) return;
    py::SavedError keep;
    PyObject* exited =
        PyObject_CallMethod(manager_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    if (exited)
        Py_DECREF(exited);
    else
        PyErr_Clear();
    manager_.reset();
}

QuietWarnings::QuietWarnings() {
    nb::object warnings = py::import("warnings");
    manager_ = py::check(PyObject_CallMethod(warnings.ptr(), "catch_warnings", nullptr));
    py::check(PyObject_CallMethod(manager_.ptr(), "__enter__", nullptr));
    PyObject* done = PyObject_CallMethod(warnings.ptr(), "simplefilter", "s", "ignore");
    if (!done) {
        leave();
        py::raise_pending();
    }
    Py_DECREF(done);
}

QuietWarnings::~QuietWarnings() {
    leave();
}

PyObject* parse_text(PyObject* text) {
    PyObject* ast = state::get(OSTREL_KEY("ast"));
    if (!ast) return nullptr;
    PyObject* parse = PyObject_GetAttr(ast, OSTREL_KEY("parse"));
    if (!parse) return nullptr;
    PyObject* tree = PyObject_CallOneArg(parse, text);
    Py_DECREF(parse);
    return tree;
}

nb::object split_lines(PyObject* text) {
    nb::object lines = py::check(PyList_New(0));
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t start = 0;
    while (start < n) {
        Py_ssize_t end = PyUnicode_FindChar(text, '\n', start, n, 1);
        if (end == -2) py::raise_pending();
        Py_ssize_t stop = end < 0 ? n : end + 1;
        nb::object line = py::check(PyUnicode_Substring(text, start, stop));
        py::check_status(PyList_Append(lines.ptr(), line.ptr()));
        start = stop;
    }
    return lines;
}

nb::object combine_code(PyObject* code_lines) {
    nb::object seq = py::check(PySequence_List(code_lines));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
        PyObject* entry = PyList_GET_ITEM(seq.ptr(), i);
        if (PyUnicode_Check(entry) && PyUnicode_GET_LENGTH(entry) == 0) {
            PyObject* newline = OSTREL_KEY("\n");
            Py_INCREF(newline);
            PyList_SET_ITEM(seq.ptr(), i, newline);
            Py_DECREF(entry);
        }
    }
    return py::check(PyUnicode_Join(OSTREL_KEY(""), seq.ptr()));
}

long first_non_blank_above(PyObject* lines, long start_index) {
    for (long i = start_index; i >= 0; --i) {
        nb::object entry = py::check(PySequence_GetItem(lines, i));
        nb::object stripped = py::strip(entry.ptr());
        Py_ssize_t size = PyObject_Length(stripped.ptr());
        if (size < 0) py::raise_pending();
        if (size > 0) return i;
    }
    return -1;
}

nb::object exclude_error_line(PyObject* self, PyObject* code_lines, PyObject* first_error) {
    nb::object lines = py::check(PySequence_List(code_lines));
    QuietWarnings quiet;
    long errors = 0;
    nb::object error = nb::borrow(first_error);
    for (;;) {
        if (!error.is_valid()) {
            nb::object text = combine_through(self, lines.ptr());
            PyObject* tree = parse_text(text.ptr());
            if (tree) return pair(lines.ptr(), nb::steal(tree).ptr());
            if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) {
                if (py::contain_exception()) return none_pair();
                py::raise_pending();
            }
            error = nb::steal(PyErr_GetRaisedException());
        }
        std::optional<long> line = error_line(error.ptr());
        if (!line) return none_pair();
        ++errors;
        const long count = (long)PyList_GET_SIZE(lines.ptr());
        const long L = *line;

        if (error_message(error.ptr()).find("expected an indented block") != std::string::npos) {
            // A block header without a body: blank the header. The message names the
            // header's line; without it, search upward from the line above the error.
            long header = -1;
            long named = header_line_in_message(error_message(error.ptr()));
            if (named >= 1 && named <= count) {
                header = named - 1;
            } else {
                if (L - 2 >= count) return none_pair();
                nb::object found = py::check(PyObject_CallMethod(
                    self, "get_index_of_the_first_up_no_empty_line", "Ol", lines.ptr(), L - 2));
                header = PyLong_AsLong(found.ptr());
                if (header == -1 && PyErr_Occurred()) py::raise_pending();
            }
            if (header >= 0 && header < count) {
                if (errors > kMaxRepairs) {
                    lines = py::check(PyList_GetSlice(lines.ptr(), 0, header));
                    break;
                }
                blank_entry(lines.ptr(), header);
                error.reset();
                continue;
            }
            // No header line found: the error line itself is repaired below.
        }

        if (L < 1 || L > count) return none_pair(); // never index from the end
        if (errors > kMaxRepairs) {
            lines = py::check(PyList_GetSlice(lines.ptr(), 0, L - 1));
            break;
        }
        blank_entry(lines.ptr(), L - 1);
        error.reset();
    }

    // The cut text: parsed once more, whatever goes wrong gives no tree.
    try {
        nb::object text = combine_through(self, lines.ptr());
        PyObject* tree = parse_text(text.ptr());
        if (!tree) py::raise_pending();
        return pair(lines.ptr(), nb::steal(tree).ptr());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return none_pair();
    }
}

} // namespace ostrel::analysis
