// The first-event set-up and the line path: stop lines, the file filter, the pending
// and repeat tests that keep one statement from being reported twice in a row, and
// the hand-over to value prediction.
#include "ostrel/engine/internal.hpp"
#include "ostrel/instrument/support.hpp"
#include "ostrel/records/records.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::engine {

namespace {

bool nonempty_value(PyObject* key) {
    PyObject* v = state::get(key);
    if (!v) py::raise_pending();
    int truth = PyObject_IsTrue(v);
    if (truth < 0) py::raise_pending();
    return truth == 1;
}

bool anything_watched() {
    for (PyObject* key : {OSTREL_KEY("trace_var_list"), OSTREL_KEY("trace_list_list"),
                          OSTREL_KEY("trace_classname_list"), OSTREL_KEY("trace_stop_list")})
        if (nonempty_value(key)) return true;
    return false;
}

// `value` == n by the host's equality (a comparison that raises: no).
bool equals_number(PyObject* value, long n) {
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(value, &overflow);
        return !overflow && v == n;
    }
    nb::object number = py::check(PyLong_FromLong(n));
    return instrument::same_member(value, number.ptr());
}

// [raw file, raw line] is an element of trace_stop_list (list equality).
bool stop_pair_listed(Tables& t, PyObject* raw_name, long raw_line) {
    nb::object line = py::check(PyLong_FromLong(raw_line));
    nb::object pair = py::check(PyList_New(2));
    PyList_SET_ITEM(pair.ptr(), 0, Py_NewRef(raw_name));
    PyList_SET_ITEM(pair.ptr(), 1, line.release().ptr());
    nb::object stop_list = nb::borrow(t.stop_list.bound); // held across user __eq__
    int has = PySequence_Contains(stop_list.ptr(), pair.ptr());
    if (has < 0) py::raise_pending();
    return has == 1;
}

void stop_tracing() {
    nb::object sys = py::import("sys");
    py::check(PyObject_CallMethod(sys.ptr(), "settrace", "O", Py_None));
    state::set(OSTREL_KEY("trace_stopped"), Py_True);
}

// "Trace_stop At:" with the place as records name it, then tracing ends, also when the
// message cannot be printed (a closed standard output): that error comes after.
void stop_at(PyFrameObject* frame) {
    try {
        records::Place place = records::frame_place(frame, false);
        nb::object line = py::check(PyLong_FromLong(place.line));
        nb::object print = py::check(PyObject_GetAttrString(py::import("builtins").ptr(), "print"));
        PyObject* args[] = {OSTREL_KEY("Trace_stop At:"), place.file.ptr(), line.ptr()};
        py::check(PyObject_Vectorcall(print.ptr(), args, 3, nullptr));
    } catch (...) {
        stop_tracing();
        throw;
    }
    stop_tracing();
}

} // namespace

void first_event_setup() {
    bool prepare = false;
    contained_step([&] { prepare = anything_watched(); });
    if (prepare) {
        try {
            nb::object fn = state::value(OSTREL_KEY("prepare_trace_data"));
            py::check(PyObject_CallNoArgs(fn.ptr()));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A failed preparation counts as done: the run goes on with what it filled.
            PySys_FormatStderr("ostrel: the trace preparation failed: %S\n", e.value().ptr());
        }
    }
    state::set(OSTREL_KEY("var_trace_enabled"), prepare ? Py_True : Py_False);
    state::set(OSTREL_KEY("trace_initialised"), Py_True);
    invalidate();
}

bool line_event(Tables& t, PyFrameObject* frame, const CodeInfo& info) {
    long raw_line = PyFrame_GetLineNumber(frame);
    PyObject* raw_name = info.raw_name;
    uint8_t flags = info.flags;

    if ((flags & kMayStop) && contains_line(t.stop_set, t.stop_numbers, raw_line) &&
        stop_pair_listed(t, raw_name, raw_line)) {
        stop_at(frame);
        return true;
    }
    if (!(flags & kScanned)) return true;

    // Pending test: the statement reported last is not examined again while the
    // program stays on it.
    // The values are held while they are compared: a comparison may rebind them.
    nb::object pending_line;
    if (!(t.pending_known && t.pending_line == -1)) {
        pending_line = state::value(OSTREL_KEY("pending_line"));
        int overflow = 0;
        if (PyLong_CheckExact(pending_line.ptr()) &&
            PyLong_AsLongAndOverflow(pending_line.ptr(), &overflow) == -1 && !overflow) {
            t.pending_line = -1; // the value bound now, until it is rebound
            t.pending_known = true;
            pending_line = nb::object();
        }
    }
    if (pending_line.is_valid() && !equals_number(pending_line.ptr(), -1)) {
        nb::object pending_file = state::value(OSTREL_KEY("pending_file"));
        if (equals_number(pending_line.ptr(), raw_line) &&
            instrument::same_member(pending_file.ptr(), raw_name))
            return false;
        set_pending_line(-1);
        state::set(OSTREL_KEY("pending_file"), OSTREL_KEY(""));
    }

    if (!contains_line(t.line_set, t.watched_lines, raw_line)) return false;

    // The place without its text: the text is read only when statements are found.
    records::Place place = records::frame_place(frame, false);

    // Repeat test: a place examined last without a report is skipped.
    nb::object last = state::value(OSTREL_KEY("last_lineno"));
    nb::object pending_file = state::value(OSTREL_KEY("pending_file"));
    if (equals_number(last.ptr(), place.line) &&
        instrument::same_member(pending_file.ptr(), place.file.ptr()))
        return false;
    set_last_examined(place.file.ptr(), place.line);

    predict_and_report(t, frame, raw_name, raw_line, place);
    return false;
}

} // namespace ostrel::engine
