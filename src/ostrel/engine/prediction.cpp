// Value prediction for watched names: at a watched line, before it runs, each
// statement recorded there is applied to a deep copy of the name's current value, and
// one VALUE CHANGED3 record per statement reports the value before and the value
// predicted. The prediction works on the copy only: an operand that is its own
// iterator is never consumed, and nothing live is changed.
#include "ostrel/analysis/analysis.hpp"
#include "ostrel/engine/internal.hpp"
#include "ostrel/instrument/support.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::engine {

namespace {

struct Change {
    nb::object target, old, now;
};

nb::object item(PyObject* record, Py_ssize_t n) {
    return py::check(PySequence_GetItem(record, n));
}

// iter(v) is v: a generator, a file, an iterator. Passing one to an operation would
// consume what the program is about to read.
bool own_iterator(PyObject* value) {
    PyObject* it = PyObject_GetIter(value);
    if (!it) {
        instrument::drop_exception();
        return false;
    }
    Py_DECREF(it);
    return it == value;
}

// A value of the host's immutable kinds, which its own deep copy may return as it is.
bool immutable(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyComplex_CheckExact(v) || PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) ||
           PyTuple_CheckExact(v) || PyFrozenSet_CheckExact(v);
}

nb::object text(const char* s) {
    return py::str(s);
}

nb::object call_method(PyObject* method, std::initializer_list<PyObject*> args) {
    std::vector<PyObject*> v(args);
    return py::check(PyObject_Vectorcall(method, v.data(), v.size(), nullptr));
}

// The predicted new value of one change_record (block B). `copy` is None when the
// value could not be copied. `shared`: the deep copy is the value itself (a class, a
// function, an object whose __deepcopy__ returns it), so nothing may change it in place:
// the in-place operators become their plain forms, and the other kinds meet None, as
// for a value that could not be copied.
nb::object predict(const Evaluator& ev, PyObject* record, PyObject* kind, PyObject* value,
                   bool shared) {
    PyObject* copy = shared ? Py_None : value;
    auto e = [&](Py_ssize_t n) { return ev.eval(item(record, n).ptr()); };
    auto method = [&](const char* name) { return py::check(PyObject_GetAttrString(copy, name)); };
    auto is = [&](const char* word) { return py::text_equals(kind, word); };

    if (is("Function Value")) return text("Function Value");
    if (is("=")) return e(3);
    if (is("append")) {
        nb::object v = e(3);
        call_method(method("append").ptr(), {v.ptr()});
        return nb::borrow(copy);
    }
    if (is("extend") || is("update")) {
        nb::object m = method(is("extend") ? "extend" : "update");
        nb::object v = e(3);
        if (own_iterator(v.ptr())) return text("unknown");
        call_method(m.ptr(), {v.ptr()});
        return nb::borrow(copy);
    }
    if (is("insert") || is("setdefault")) {
        nb::object m = method(is("insert") ? "insert" : "setdefault");
        nb::object a = e(3);
        nb::object b = e(4);
        call_method(m.ptr(), {a.ptr(), b.ptr()});
        return nb::borrow(copy);
    }
    if (is("remove")) {
        nb::object m = method("remove");
        nb::object v = e(3);
        call_method(m.ptr(), {v.ptr()});
        return nb::borrow(copy);
    }
    if (is("pop")) {
        nb::object m = method("pop");
        nb::object first = item(record, 3);
        int no_argument = PySequence_Contains(first.ptr(), OSTREL_KEY("Method Call"));
        if (no_argument < 0) py::raise_pending();
        if (no_argument) {
            call_method(m.ptr(), {});
        } else {
            nb::object v = e(3);
            call_method(m.ptr(), {v.ptr()});
        }
        return nb::borrow(copy);
    }
    for (const char* name : {"sort", "reverse", "clear"}) {
        if (!is(name)) continue;
        call_method(method(name).ptr(), {});
        return nb::borrow(copy);
    }
    if (is("Delete")) {
        nb::object k = ev.eval_index(item(record, 3).ptr());
        py::check_status(PyObject_DelItem(copy, k.ptr()));
        return nb::borrow(copy);
    }
    using Operator = PyObject* (*)(PyObject*, PyObject*);
    struct Operators {
        const char* name;
        Operator in_place, plain;
    };
    const Operators operators[] = {{"Add", PyNumber_InPlaceAdd, PyNumber_Add},
                                   {"Mult", PyNumber_InPlaceMultiply, PyNumber_Multiply},
                                   {"Sub", PyNumber_InPlaceSubtract, PyNumber_Subtract},
                                   {"Div", PyNumber_InPlaceTrueDivide, PyNumber_TrueDivide}};
    for (const Operators& op : operators) {
        if (!is(op.name)) continue;
        nb::object v = e(3);
        // None (no copy) refuses the operand without reading it.
        if (op.in_place == PyNumber_InPlaceAdd && value != Py_None && own_iterator(v.ptr()))
            return text("unknown");
        return py::check(shared ? op.plain(value, v.ptr()) : op.in_place(value, v.ptr()));
    }
    Py_ssize_t size = PySequence_Size(record);
    if (size < 0) py::raise_pending();
    nb::object label = item(record, size - 1);
    int subscript = PySequence_Contains(label.ptr(), OSTREL_KEY("Subscript Assign"));
    if (subscript < 0) py::raise_pending();
    if (subscript) {
        nb::object k = ev.eval_index(item(record, 2).ptr());
        nb::object v = e(3);
        if (PySlice_Check(k.ptr()) && copy != Py_None && own_iterator(v.ptr()))
            return text("unknown");
        py::check_status(PyObject_SetItem(copy, k.ptr(), v.ptr()));
        return nb::borrow(copy);
    }
    return text("unknown");
}

Change examine(const Evaluator& ev, PyObject* record) {
    Change change{item(record, 1), nb::none(), nb::none()};
    nb::object kind = item(record, 2);
    nb::object copy = nb::none();
    records::QuietScope quiet; // the program's own code run for the prediction reports nothing
    try {
        change.old = ev.eval(change.target.ptr());
        copy = deep_copy(change.old.ptr());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        copy = nb::none();
    }
    try {
        bool shared = copy.ptr() == change.old.ptr() && !immutable(copy.ptr());
        change.now = predict(ev, record, kind.ptr(), copy.ptr(), shared);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        change.now = text("unknown 2");
        contained_step([&] {
            nb::object label = text("err when predict variable_copy:");
            py::print(label.ptr(), e.value().ptr());
        });
    }
    return change;
}

// "<" + target + ">".
nb::object report_key(PyObject* target) {
    std::string key = "<";
    instrument::append_shown(key, target);
    key.push_back('>');
    return py::str(key);
}

// One VALUE CHANGED3 record; `chain` and `line` are the event's, the same for each change.
void report_change(PyObject* raw_name, long raw_line, const records::Place& place, PyObject* line,
                   PyObject* chain, PyObject* source, const Change& change) {
    nb::object key = report_key(change.target.ptr());
    nb::object record;
    {
        records::QuietScope quiet; // text forms of the program's values
        record = instrument::fill_template(
            "-\xe2\x86\x93--------VALUE CHANGED3 in {0} line {1}:{2} Variable:{3}\xef\xbc\x8c"
            "from {4} to {5}",
            {place.file.ptr(), line, source, change.target.ptr(), change.old.ptr(),
             change.now.ptr()});
    }
    records::report(key.ptr(), chain, record.ptr());
    // The reported place, in the running program's terms, for the pending test.
    state::set(OSTREL_KEY("pending_file"), raw_name);
    set_pending_line(raw_line);
}

} // namespace

void predict_and_report(Tables& t, PyFrameObject* frame, PyObject* raw_name, long raw_line,
                        const records::Place& place) {
    const std::vector<nb::object>* found = statements_at(t, place.file.ptr(), place.line);
    if (!found) return;
    std::vector<nb::object> recs = *found; // user code below may rebuild the tables
    std::vector<Change> changes;
    Evaluator ev(frame);
    for (const nb::object& record : recs)
        contained_step([&] { changes.push_back(examine(ev, record.ptr())); });
    nb::object text = records::source_text(place.file.ptr(), place.line);
    nb::object source = analysis::strip_trailing_comment(text.ptr());
    source = py::strip(source.ptr());
    if (changes.empty()) return;
    nb::object chain = records::get_caller_chain(reinterpret_cast<PyObject*>(frame), 0);
    nb::object line = py::check(PyLong_FromLong(place.line));
    for (const Change& change : changes)
        contained_step([&] {
            report_change(raw_name, raw_line, place, line.ptr(), chain.ptr(), source.ptr(), change);
        });
}

} // namespace ostrel::engine
