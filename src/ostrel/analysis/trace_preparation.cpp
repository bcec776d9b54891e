// The traced process's one-time preparation: stop lines in the form the engine
// compares with frames, then the project scan and its tables, with every watched
// line also standing shifted for the main script running as "<string>".
#include "ostrel/analysis/internal.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::analysis {

namespace {

// add_lines_lens + 1: the shift of the main script's lines inside the child program.
nb::object main_script_shift() {
    nb::object lens = state::value(OSTREL_KEY("add_lines_lens"));
    nb::object one = py::check(PyLong_FromLong(1));
    return py::check(PyNumber_Add(lens.ptr(), one.ptr()));
}

bool host_is_windows() {
    nb::object os = state::value(OSTREL_KEY("os"));
    nb::object name = py::check(PyObject_GetAttrString(os.ptr(), "name"));
    return py::text_equals(name.ptr(), "nt");
}

} // namespace

void normalise_stop_lines() {
    if (host_is_windows()) {
        nb::object old = py::check(PySequence_List(state::get(OSTREL_KEY("trace_stop_list"))));
        nb::object rebuilt = py::check(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old.ptr()); ++i) {
            PyObject* entry = PyList_GET_ITEM(old.ptr(), i);
            nb::object path = py::check(PySequence_GetItem(entry, 0));
            nb::object line = py::check(PySequence_GetItem(entry, 1));
            nb::object windows_path =
                py::check(PyObject_CallMethod(path.ptr(), "replace", "ss", "/", "\\"));
            nb::object fresh = py::check(PyList_New(2));
            PyList_SET_ITEM(fresh.ptr(), 0, windows_path.release().ptr());
            PyList_SET_ITEM(fresh.ptr(), 1, line.release().ptr());
            py::check_status(PyList_Append(rebuilt.ptr(), fresh.ptr()));
        }
        state::set(OSTREL_KEY("trace_stop_list"), rebuilt);
    }

    nb::object stops = py::check(PySequence_List(state::get(OSTREL_KEY("trace_stop_list"))));
    nb::object main_file = state::value(OSTREL_KEY("project_main_file"));
    nb::object numbers = py::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stops.ptr()); ++i) {
        PyObject* entry = PyList_GET_ITEM(stops.ptr(), i);
        nb::object path = py::check(PySequence_GetItem(entry, 0));
        int same = PyObject_RichCompareBool(path.ptr(), main_file.ptr(), Py_EQ);
        if (same < 0) py::raise_pending();
        if (same) {
            nb::object line = py::check(PySequence_GetItem(entry, 1));
            nb::object shifted = py::check(PyNumber_Add(line.ptr(), main_script_shift().ptr()));
            py::check_status(PySequence_SetItem(entry, 0, OSTREL_KEY("<string>")));
            py::check_status(PySequence_SetItem(entry, 1, shifted.ptr()));
        }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stops.ptr()); ++i) {
        nb::object line = py::check(PySequence_GetItem(PyList_GET_ITEM(stops.ptr(), i), 1));
        py::check_status(PyList_Append(numbers.ptr(), line.ptr()));
    }
    state::set(OSTREL_KEY("stop_line_numbers"), numbers);
}

void prepare_trace_data() {
    py::check(PyObject_CallNoArgs(module_function(OSTREL_KEY("normalise_stop_lines")).ptr()));
    nb::object scan = module_function(OSTREL_KEY("scan_project_for_changes"));
    nb::object tables = py::check(PyObject_CallNoArgs(scan.ptr()));
    PyObject* keys[] = {OSTREL_KEY("watched_statements"), OSTREL_KEY("scanned_files"),
                        OSTREL_KEY("watched_lines")};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        nb::object table = py::check(PySequence_GetItem(tables.ptr(), i));
        state::set(keys[i], table);
    }

    nb::object lines = state::value(OSTREL_KEY("watched_lines"));
    nb::object shift = main_script_shift();
    nb::object shifted = py::check(PyList_New(0));
    nb::object current = py::check(PySequence_List(lines.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(current.ptr()); ++i) {
        nb::object moved = py::check(PyNumber_Add(PyList_GET_ITEM(current.ptr(), i), shift.ptr()));
        py::check_status(PyList_Append(shifted.ptr(), moved.ptr()));
    }
    py::check(PyObject_CallMethodOneArg(lines.ptr(), OSTREL_KEY("extend"), shifted.ptr()));

    nb::object main_file = state::value(OSTREL_KEY("project_main_file"));
    int has_main = PyObject_IsTrue(main_file.ptr());
    if (has_main < 0) py::raise_pending();
    if (!has_main) {
        state::set(OSTREL_KEY("trace_var_list"), py::check(PyList_New(0)));
        state::set(OSTREL_KEY("trace_list_list"), py::check(PyList_New(0)));
    }
}

nb::object read_file_lines(PyObject* filepath) {
    return py::read_source(filepath, OSTREL_KEY("readlines"));
}

} // namespace ostrel::analysis
