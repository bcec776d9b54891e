// The result views. The result file is told apart line by line by its first characters:
// a call-chain header starts with 17 hyphens, a caller line with "↓-", a record line
// with "-↓"; anything else continues a text that spans lines. Grouping collects, per
// header text, every run of lines that starts with that header, in file order.
//
// Host functions (os.path.isfile, os.name, os.uname, os.startfile, subprocess.Popen,
// tempfile.NamedTemporaryFile) and the views' module functions are looked up at call
// time. Reading the grouped result uses the grouping code below directly.
#include "ostrel/startup/state.hpp"
#include "ostrel/window/views.hpp"

#include <utility>

namespace ostrel::window {

namespace {

constexpr Py_UCS4 kHyphen = '-';
constexpr Py_UCS4 kDownArrow = 0x2193;
constexpr Py_ssize_t kHeaderHyphens = 17;

nb::object os_module() {
    return state::value(OSTREL_KEY("os"));
}

// data_folder joined with `name`.
nb::object data_path(const char* name) {
    nb::object join = os_module().attr("path").attr("join");
    return join(state::value(OSTREL_KEY("data_folder")), name);
}

// The function bound under `key` in the module namespace, called with `args`.
template <typename... Args> nb::object call_module_function(PyObject* key, Args&&... args) {
    return state::value(key)(std::forward<Args>(args)...);
}

using py::truth;

// Whether a str starts with the two characters `first`, `second`.
bool starts_with_pair(PyObject* text, Py_UCS4 first, Py_UCS4 second) {
    if (PyUnicode_GET_LENGTH(text) < 2) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    return PyUnicode_READ(kind, data, 0) == first && PyUnicode_READ(kind, data, 1) == second;
}

// A call-chain header: exactly 17 hyphens open the stripped line. The target's text form
// follows, whatever it looks like (a variable's "<name>", a data class's own text); a
// longer run of hyphens is some other text, such as a rule inside a value's text form.
bool is_header(PyObject* stripped) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(stripped);
    if (size < kHeaderHyphens) return false;
    int kind = PyUnicode_KIND(stripped);
    const void* data = PyUnicode_DATA(stripped);
    for (Py_ssize_t i = 0; i < kHeaderHyphens; ++i)
        if (PyUnicode_READ(kind, data, i) != kHyphen) return false;
    return size == kHeaderHyphens || PyUnicode_READ(kind, data, kHeaderHyphens) != kHyphen;
}

// The bounds [start, end) of text[start:end].strip(): str.strip's own rule,
// Py_UNICODE_ISSPACE at both ends.
void strip_bounds(PyObject* text, Py_ssize_t& start, Py_ssize_t& end) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start)))
        ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1)))
        --end;
}

// line.strip(). An exact str is stripped here without a method call; anything else has
// its strip method called, which must give a str.
nb::object strip_line(PyObject* line) {
    if (!PyUnicode_CheckExact(line)) {
        nb::object stripped = py::strip(line);
        if (!PyUnicode_Check(stripped.ptr())) {
            PyErr_Format(PyExc_TypeError, "a stripped line must be str, not %.80s",
                         Py_TYPE(stripped.ptr())->tp_name);
            py::raise_pending();
        }
        return stripped;
    }
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(line);
    strip_bounds(line, start, end);
    if (start == 0 && end == PyUnicode_GET_LENGTH(line)) return nb::borrow(line);
    return py::check(PyUnicode_Substring(line, start, end));
}

// Builds grouped_data from stripped lines given in file order. Each line goes straight
// into its header's group; that gives the same map as collecting a run and adding it at
// the next header, since keys are added in the order of their first header either way.
class Grouper {
  public:
    Grouper() : grouped_(py::check(PyDict_New())) {}

    void add(const nb::object& stripped) {
        if (is_header(stripped.ptr())) {
            PyObject* found = PyDict_GetItemWithError(grouped_.ptr(), stripped.ptr());
            if (found) {
                group_ = nb::borrow(found);
            } else {
                if (PyErr_Occurred()) py::raise_pending();
                group_ = py::check(PyList_New(0));
                py::check_status(PyDict_SetItem(grouped_.ptr(), stripped.ptr(), group_.ptr()));
            }
        }
        // Lines before the first header belong to no group.
        if (group_.is_valid()) py::check_status(PyList_Append(group_.ptr(), stripped.ptr()));
    }

    nb::object result() const { return grouped_; }

  private:
    nb::object grouped_;
    nb::object group_;
};

// Groups the lines of a whole text as readlines() would give them (each ended by "\n",
// the last one perhaps not), each line cut out of the text already stripped: one new
// string per line instead of two.
nb::object group_text_lines(PyObject* text) {
    Grouper grouper;
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t pos = 0; pos < size;) {
        Py_ssize_t newline = PyUnicode_FindChar(text, '\n', pos, size, 1);
        if (newline == -2) py::raise_pending();
        Py_ssize_t next = newline < 0 ? size : newline + 1;
        Py_ssize_t start = pos, end = next;
        strip_bounds(text, start, end);
        grouper.add(py::check(PyUnicode_Substring(text, start, end)));
        pos = next;
    }
    return grouper.result();
}

nb::object target_heading(Py_ssize_t number) {
    return nb::str("\u00a5\u00a5\u00a5\u00a5\u00a5\u00a5Target No.{0}:").attr("format")(number);
}

nb::object open_with_default_app(nb::handle path) {
    nb::object os = os_module();
    if (!truth(os.attr("path").attr("isfile")(path).ptr())) {
        py::print(nb::str("File {0} does not exist.").attr("format")(path).ptr());
        return nb::none();
    }
    nb::object name = os.attr("name");
    if (py::text_equals(name.ptr(), "nt")) {
        os.attr("startfile")(path);
        return nb::none();
    }
    if (!py::text_equals(name.ptr(), "posix")) return nb::none();
    nb::object system = os.attr("uname")().attr("sysname").attr("lower")();
    int mac = PySequence_Contains(system.ptr(), nb::str("darwin").ptr());
    if (mac < 0) py::raise_pending();
    // An argument list and no shell: the path reaches the opener as that very file,
    // whatever blanks, quotes or shell characters it holds. Nobody waits for it.
    nb::list args;
    args.append(nb::str(mac ? "open" : "xdg-open"));
    args.append(path);
    return state::value(OSTREL_KEY("subprocess")).attr("Popen")(args);
}

nb::object open_trace_result() {
    return call_module_function(OSTREL_KEY("open_with_default_app"), data_path("trace_result.txt"));
}

nb::object open_history_file() {
    return call_module_function(OSTREL_KEY("open_with_default_app"), data_path("history.txt"));
}

void clear_trace_records() {
    nb::object path = data_path("trace_result.txt");
    nb::object lines = py::read_utf8(path.ptr(), OSTREL_KEY("readlines"));
    nb::object kept = py::check(PyList_New(0));
    nb::object it = py::check(PyObject_GetIter(lines.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object line = nb::steal(raw);
        if (PyUnicode_Check(raw) && (starts_with_pair(raw, kDownArrow, kHyphen) ||
                                     starts_with_pair(raw, kHyphen, kDownArrow)))
            continue;
        py::check_status(PyList_Append(kept.ptr(), raw));
    }
    if (PyErr_Occurred()) py::raise_pending();
    // Rewritten in place, so a traced run that is appending a block to this file at the
    // moment keeps writing into it. The kept text is written over the start before the
    // file is cut; when that write fails (a full disk), the text read is written back
    // over it (it takes no more room than the file had), so the records stay as they were.
    nb::object text = py::check(PyUnicode_Join(OSTREL_KEY(""), kept.ptr()));
    nb::object file = py::import("io").attr("open")(path, "r+", nb::arg("encoding") = "utf-8");
    try {
        file.attr("write")(text);
        file.attr("truncate")();
    } catch (nb::python_error&) {
        py::contained(
            [&] {
                nb::object old = py::check(PyUnicode_Join(OSTREL_KEY(""), lines.ptr()));
                file.attr("seek")(0);
                return file.attr("write")(old);
            },
            nb::none());
        py::contained([&] { return file.attr("close")(); }, nb::none());
        throw;
    }
    file.attr("close")();
}

nb::object group_lines_by_instance(nb::handle lines) {
    Grouper grouper;
    nb::object it = py::check(PyObject_GetIter(lines.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object line = nb::steal(raw);
        grouper.add(strip_line(raw));
    }
    if (PyErr_Occurred()) py::raise_pending();
    return grouper.result();
}

void print_grouped_data(nb::handle grouped_data) {
    nb::object groups = py::check(PyMapping_Values(grouped_data.ptr()));
    nb::object empty = nb::str("");
    Py_ssize_t number = 0;
    nb::object it = py::check(PyObject_GetIter(groups.ptr()));
    while (PyObject* raw_group = PyIter_Next(it.ptr())) {
        nb::object group = nb::steal(raw_group);
        py::print(target_heading(++number).ptr());
        nb::object lines = py::check(PyObject_GetIter(raw_group));
        while (PyObject* raw = PyIter_Next(lines.ptr())) {
            nb::object line = nb::steal(raw);
            py::print(raw);
        }
        if (PyErr_Occurred()) py::raise_pending();
        py::print(empty.ptr());
    }
    if (PyErr_Occurred()) py::raise_pending();
}

// The file is read whole and grouped as group_lines_by_instance groups its lines: each
// line is cut out of the text already stripped, so a line costs one new string instead
// of the two that readlines() and strip() would make.
nb::object read_grouped_trace_result() {
    nb::object text = nb::str("");
    nb::object path = data_path("trace_result.txt");
    try {
        text = py::read_utf8(path.ptr(), OSTREL_KEY("read"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print(nb::str("Err when read trace_result_file:").ptr(), e.value().ptr());
    }
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_SetString(PyExc_TypeError, "the trace result file did not read as text");
        py::raise_pending();
    }
    return group_text_lines(text.ptr());
}

void print_trace_result_by_instance() {
    nb::object grouped = call_module_function(OSTREL_KEY("read_grouped_trace_result"));
    call_module_function(OSTREL_KEY("print_grouped_data"), grouped);
}

// The text of one group as the grouped result file holds it: the heading, each line,
// then an empty line, every one ended by a line break.
nb::object group_text(Py_ssize_t number, PyObject* group) {
    nb::object newline = nb::str("\n");
    nb::object pieces = py::check(PyList_New(0));
    py::check_status(PyList_Append(pieces.ptr(), target_heading(number).ptr()));
    py::check_status(PyList_Append(pieces.ptr(), newline.ptr()));
    nb::object it = py::check(PyObject_GetIter(group));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object line = nb::steal(raw);
        py::check_status(PyList_Append(pieces.ptr(), raw));
        py::check_status(PyList_Append(pieces.ptr(), newline.ptr()));
    }
    if (PyErr_Occurred()) py::raise_pending();
    py::check_status(PyList_Append(pieces.ptr(), newline.ptr()));
    return py::check(PyUnicode_Join(OSTREL_KEY(""), pieces.ptr()));
}

nb::object show_trace_result_by_instance() {
    nb::object grouped = call_module_function(OSTREL_KEY("read_grouped_trace_result"));
    nb::object file =
        state::value(OSTREL_KEY("tempfile"))
            .attr("NamedTemporaryFile")(nb::arg("delete") = false, nb::arg("mode") = "w",
                                        nb::arg("encoding") = "utf-8", nb::arg("suffix") = ".txt");
    nb::object path = file.attr("name");
    try {
        nb::object groups = py::check(PyMapping_Values(grouped.ptr()));
        nb::object it = py::check(PyObject_GetIter(groups.ptr()));
        Py_ssize_t number = 0;
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object group = nb::steal(raw);
            file.attr("write")(group_text(++number, raw));
        }
        if (PyErr_Occurred()) py::raise_pending();
    } catch (nb::python_error&) {
        py::contained([&] { return file.attr("close")(); }, nb::none());
        throw;
    }
    file.attr("close")();
    return call_module_function(OSTREL_KEY("open_with_default_app"), path);
}

} // namespace

void register_views(py::Module& m) {
    m.def("open_trace_result", &open_trace_result,
          "Open the trace result file with the system's default application.");
    m.def("clear_trace_records", &clear_trace_records,
          "Remove the caller and record lines from the trace result file, keeping the "
          "call-chain headers and every other line.");
    m.def("group_lines_by_instance", &group_lines_by_instance, nb::arg("lines"),
          "Group result lines (stripped) per call-chain header, in file order.");
    m.def("print_grouped_data", &print_grouped_data, nb::arg("grouped_data"),
          "Print each group under its numbered heading, then an empty line.");
    m.def("read_grouped_trace_result", &read_grouped_trace_result,
          "The trace result file grouped per report target.");
    m.def("print_trace_result_by_instance", &print_trace_result_by_instance,
          "Print the trace result file grouped per report target.");
    m.def("show_trace_result_by_instance", &show_trace_result_by_instance,
          "Write the grouped trace result into a new temporary text file and open it.");
    m.def("open_history_file", &open_history_file,
          "Open the input history file with the system's default application.");
    m.def("open_with_default_app", &open_with_default_app, nb::arg("trace_result_file_path"),
          "Open a file with the system's default application, without waiting; None when "
          "no opener process was started.");
}

} // namespace ostrel::window
