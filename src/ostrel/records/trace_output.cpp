// Record lines and call-chain blocks: the file's line grammar and the echo rule.
#include "ostrel/records/records.hpp"
#include "ostrel/records/trace_file.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::records {

namespace {

constexpr std::string_view kHeaderPrefix = "-----------------";
constexpr std::string_view kCallerPrefix = "\xe2\x86\x93-----------------"; // "↓" + 17 hyphens
constexpr std::string_view kRecordPrefix = "-\xe2\x86\x93--------";         // "-↓" + 8 hyphens

// print_directly compared with the host's equality, looked up afresh at every test.
bool print_directly_equals(long n) {
    PyObject* value = state::get(OSTREL_KEY("print_directly"));
    if (!value) py::raise_pending();
    nb::object number = py::check(PyLong_FromLong(n));
    int eq = PyObject_RichCompareBool(value, number.ptr(), Py_EQ);
    if (eq < 0) py::raise_pending();
    return eq == 1;
}

// The first failure of each kind in the process is told on standard error, once.
[[gnu::cold]] void tell_once(bool& told, const char* what, nb::python_error& error) {
    if (told) return;
    told = true;
    PySys_FormatStderr("ostrel: %s: %S\n", what, error.value().ptr());
}

// The line with what the stream's encoding cannot hold written as backslash escapes,
// printed again; nothing is shown when that fails too.
[[gnu::cold]] void echo_escaped(PyObject* text) {
    py::contained(
        [text] {
            nb::object out = nb::borrow(PySys_GetObject("stdout"));
            if (!out.is_valid() || out.is_none()) return false;
            nb::object encoding = py::check(PyObject_GetAttrString(out.ptr(), "encoding"));
            if (!PyUnicode_Check(encoding.ptr())) return false;
            const char* name = PyUnicode_AsUTF8(encoding.ptr());
            if (!name) py::raise_pending();
            nb::object bytes = py::check(PyUnicode_AsEncodedString(text, name, "backslashreplace"));
            nb::object shown = py::check(PyUnicode_FromEncodedObject(bytes.ptr(), name, "strict"));
            py::print(shown.ptr());
            return true;
        },
        false);
}

// Prints one line of a report with the builtin print. A standard output that cannot
// take it (an encoding without the arrow or the full-width comma, a closed or broken
// stream) does not stop the report: the file still receives every line.
void echo(PyObject* text) {
    static bool told = false;
    try {
        py::print(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tell_once(told, "standard output cannot show a trace line; the trace result file has it",
                  e);
        if (e.matches(PyExc_UnicodeEncodeError)) echo_escaped(text);
    }
}

void echo_utf8(std::string_view utf8) {
    nb::object text = py::str(utf8);
    echo(text.ptr());
}

void append_formatted(std::string& line, PyObject* value) {
    nb::object text = py::format(value);
    append_text(line, text.ptr());
}

// Each line is in the file before it is echoed.
void write_then_echo(TraceFileAppend& file, const std::string& line) {
    file.line(line);
    if (!print_directly_equals(1)) return;
    file.flush();
    echo_utf8(line);
}

// Looks `key` up in the store: 1 found (in `stored`), 0 missing, -1 a Python error.
int lookup(PyObject* store, PyObject* key, nb::object& stored) {
    if (PyDict_Check(store)) {
        PyObject* v = PyDict_GetItemWithError(store, key);
        if (v) stored = nb::borrow(v);
        return v ? 1 : (PyErr_Occurred() ? -1 : 0);
    }
    int has = PySequence_Contains(store, key);
    if (has == 1) {
        PyObject* v = PyObject_GetItem(store, key);
        if (!v) return -1;
        stored = nb::steal(v);
    }
    return has;
}

void store_record(PyObject* store, PyObject* instance, PyObject* trace_str_list) {
    nb::object key = store_key(instance);
    nb::object stored;
    int has = lookup(store, key.ptr(), stored);
    if (has < 0) {
        // A target whose equality raises while the store compares keys is kept by identity.
        if (!py::contain_exception()) py::raise_pending();
        key = identity_key(instance);
        has = lookup(store, key.ptr(), stored);
        if (has < 0) py::raise_pending();
    }
    if (!has) {
        py::check_status(PyObject_SetItem(store, key.ptr(), trace_str_list));
    } else if (PyList_CheckExact(stored.ptr())) {
        py::check_status(
            PyList_SetSlice(stored.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, trace_str_list));
    } else {
        py::check(PyObject_CallMethodOneArg(stored.ptr(), OSTREL_KEY("extend"), trace_str_list));
    }
}

} // namespace

void write_trace_record(PyObject* store, PyObject* instance, PyObject* trace_str_list,
                        PyObject* create_instance) {
    // The store compares and hashes the target, and print may reach user code.
    QuietScope quiet;
    // Every instance given here is remembered, whatever its truth value.
    if (create_instance && create_instance != Py_None) {
        nb::object written = state::value(OSTREL_KEY("written_records"));
        if (PyList_Check(written.ptr()))
            py::check_status(PyList_Append(written.ptr(), create_instance));
        else
            py::check(
                PyObject_CallMethodOneArg(written.ptr(), OSTREL_KEY("append"), create_instance));
    }

    static PyObject* separator = PyUnicode_FromString("\xef\xbc\x8c"); // "，"
    nb::object text = py::check(PyUnicode_Join(separator, trace_str_list));

    if (print_directly_equals(1)) {
        echo(text.ptr());
    } else if (print_directly_equals(3)) {
        nb::object short_form = shorten_record(text.ptr());
        echo(short_form.ptr());
    }

    TraceFileAppend file;
    std::string line;
    append_text(line, text.ptr());
    file.line(line);
    file.commit();

    store_record(store, instance, trace_str_list);
}

nb::object shorten_record(PyObject* input_string) {
    // The leftmost run of characters other than "/" and "\" that ends in ".py".
    static PyObject* compiled = nullptr; // constant-initialised: no guard
    PyObject* pattern = py::once(compiled, [] {
        nb::object re = py::import("re");
        return PyObject_CallMethod(re.ptr(), "compile", "s", R"(([^/\\]+\.py))");
    });
    if (!pattern) py::raise_pending();
    nb::object match =
        py::check(PyObject_CallMethodOneArg(pattern, OSTREL_KEY("search"), input_string));
    if (match.is_none()) return nb::borrow(input_string);
    nb::object found = py::check(PyObject_CallMethod(match.ptr(), "group", "i", 0));
    Py_ssize_t start = PyUnicode_Find(input_string, found.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (start < 0) py::raise_pending();
    nb::object rest = py::check(PyUnicode_Substring(input_string, start, PY_SSIZE_T_MAX));
    nb::object prefix = py::str(kRecordPrefix);
    return py::check(PyUnicode_Concat(prefix.ptr(), rest.ptr()));
}

void write_call_chain(PyObject* instance, PyObject* caller_details) {
    QuietScope quiet;     // the target's text form is user code
    TraceFileAppend file; // opened first: a failure to open echoes nothing

    std::string line(kHeaderPrefix);
    nb::object target = py::display_text(instance);
    append_text(line, target.ptr());
    line.push_back(':');
    write_then_echo(file, line);

    nb::object it = py::check(PyObject_GetIter(caller_details));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        nb::object items[3];
        py::unpack(entry.ptr(), items, 3);
        line.assign(kCallerPrefix);
        append_formatted(line, items[0].ptr());
        line.append(" line ");
        append_formatted(line, items[1].ptr());
        line.push_back(':');
        append_formatted(line, items[2].ptr());
        line.append(" CALLED:");
        write_then_echo(file, line);
    }
    if (PyErr_Occurred()) py::raise_pending();
    file.commit();
}

namespace {

// A record that cannot be written (the data folder removed, the disk full) is dropped;
// the first such failure of the process is told on standard error.
void drop_unwritable(nb::python_error& error) {
    static bool told = false;
    tell_once(told, "a trace record could not be written and is dropped", error);
}

} // namespace

void report(PyObject* target, PyObject* caller_chain, PyObject* record_text,
            PyObject* create_instance) {
    try {
        write_call_chain(target, caller_chain);
        nb::object records = py::check(PyList_New(1));
        PyList_SET_ITEM(records.ptr(), 0, Py_NewRef(record_text));
        nb::object store = state::value(OSTREL_KEY("trace_records"));
        write_trace_record(store.ptr(), target, records.ptr(), create_instance);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        drop_unwritable(e);
    }
}

} // namespace ostrel::records
