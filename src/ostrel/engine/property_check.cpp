// The read-only property check: at every call event, the watched read-only properties
// of every registered object are read again and compared with the values last
// reported; a difference is reported as VALUE CHANGED4 to each of the object's report
// users.
#include "ostrel/engine/internal.hpp"
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/support.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::engine {

namespace {

// The property_value_list of `obj`: per watched read-only property its value, followed
// by the objects along its dotted rest.
nb::object current_values(PyObject* obj, PyObject* specs) {
    nb::object values = py::check(PyList_New(0));
    nb::object iter = py::check(PyObject_GetIter(specs));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object spec = nb::steal(raw);
        nb::object pair[2];
        py::unpack(spec.ptr(), pair, 2);
        nb::object value = instrument::read_or_none(obj, pair[0].ptr());
        nb::object entry = instrument::value_list(value.ptr(), pair[1].ptr());
        py::check_status(PyList_Append(values.ptr(), entry.ptr()));
    }
    if (PyErr_Occurred()) py::raise_pending();
    return values;
}

// The last attr_spec of the list: its name and afterstr.
void last_spec(PyObject* specs, nb::object& attr, nb::object& afterstr) {
    nb::object all = py::check(PySequence_List(specs));
    Py_ssize_t n = PyList_GET_SIZE(all.ptr());
    if (n == 0) {
        attr = nb::none();
        afterstr = nb::none();
        return;
    }
    nb::object pair[2];
    py::unpack(PyList_GET_ITEM(all.ptr(), n - 1), pair, 2);
    attr = pair[0];
    afterstr = pair[1];
}

// The stored snapshot of `obj`, or None.
nb::object snapshot_of(PyObject* snapshots, PyObject* obj) {
    int has = PySequence_Contains(snapshots, obj);
    if (has < 0) py::raise_pending();
    if (!has) return nb::none();
    return py::check(PyObject_GetItem(snapshots, obj));
}

// Names of the calling place, taken once per event and only when something changed.
struct CallingPlace {
    nb::object file, function, chain;
};

CallingPlace calling_place(PyFrameObject* frame, PyFrameObject* caller) {
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(caller)));
    records::Place place = records::frame_place(caller, false);
    return {place.file, nb::borrow(reinterpret_cast<PyCodeObject*>(code.ptr())->co_name),
            records::get_caller_chain(reinterpret_cast<PyObject*>(frame), 1)};
}

void check_one(PyFrameObject* frame, PyFrameObject* caller, PyObject* obj, PyObject* users,
               PyObject* snapshots, CallingPlace& where, bool& have_place) {
    nb::object specs = instrument::read_attr(obj, OSTREL_KEY("_only_property_attrs_trace_list"));
    if (!specs.is_valid()) return;
    nb::object values, attr, afterstr;
    {
        records::QuietScope quiet; // the getters are the program's code
        values = current_values(obj, specs.ptr());
    }
    last_spec(specs.ptr(), attr, afterstr);
    nb::object old = snapshot_of(snapshots, obj);
    bool same;
    {
        records::QuietScope quiet;
        same = instrument::values_equal(old.ptr(), values.ptr());
    }
    if (same) return;
    if (!have_place) {
        where = calling_place(frame, caller);
        have_place = true;
    }
    nb::object record;
    {
        records::QuietScope quiet;
        record = instrument::fill_template("-\xe2\x86\x93--------VALUE CHANGED4 in {0} "
                                           "Function\xef\xbc\x9a{1}\xef\xbc\x8c-{2}.{3} "
                                           "changed/together with {4} from {5} to {6}",
                                           {where.file.ptr(), where.function.ptr(), obj, attr.ptr(),
                                            afterstr.ptr(), old.ptr(), values.ptr()});
    }
    nb::object list = py::check(PySequence_List(users));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i)
        records::report(PyList_GET_ITEM(list.ptr(), i), where.chain.ptr(), record.ptr());
    py::check_status(PyObject_SetItem(snapshots, obj, values.ptr()));
}

} // namespace

void check_property_snapshots(PyFrameObject* frame) {
    // Read afresh (user code run since the tables were validated may have rebound it)
    // and held: the truth test and the items can run user code that rebinds it.
    PyObject* bound =
        PyDict_GetItemWithError(state::dict(), OSTREL_KEY("property_watch_instances"));
    if (!bound) {
        if (PyErr_Occurred()) py::raise_pending();
        return;
    }
    nb::object held = nb::borrow(bound);
    PyObject* registry = held.ptr();
    if (PyDict_CheckExact(registry) ? PyDict_GET_SIZE(registry) == 0
                                    : PyObject_IsTrue(registry) != 1) {
        PyErr_Clear();
        return;
    }
    // A call with no calling frame (the interpreter's own shutdown, exit handlers) has
    // no place to name.
    PyFrameObject* back = PyFrame_GetBack(frame);
    if (!back) return;
    nb::object caller = nb::steal(reinterpret_cast<PyObject*>(back));

    // A snapshot of the registry: getters that register objects do not change the walk.
    nb::object items = py::check(PyMapping_Items(registry));
    nb::object snapshots = state::value(OSTREL_KEY("property_snapshots"));
    CallingPlace where;
    bool have_place = false;
    nb::object iter = py::check(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object entry = nb::steal(raw);
        contained_step([&] {
            nb::object pair[2];
            py::unpack(entry.ptr(), pair, 2);
            check_one(frame, back, pair[0].ptr(), pair[1].ptr(), snapshots.ptr(), where,
                      have_place);
        });
    }
    if (PyErr_Occurred()) py::raise_pending();
}

} // namespace ostrel::engine
