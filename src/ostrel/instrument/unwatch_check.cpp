// The unwatch check: when the instance condition is false for an instance, it leaves
// the registries, its in-memory record is retired, and it gets back the class it had
// before a derived watch class replaced it (or its watching flag becomes 0).
#include "ostrel/instrument/registration.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::instrument::registration {

namespace {

// Removes the first element that is `item` or equal to it (comparisons that raise
// count as different).
void remove_first(PyObject* list, PyObject* item) {
    Py_ssize_t size = PyObject_Length(list);
    if (size < 0) py::raise_pending();
    for (Py_ssize_t i = 0; i < size; ++i) {
        nb::object element = py::check(PySequence_GetItem(list, i));
        if (element.ptr() == item || same_member(element.ptr(), item)) {
            py::check_status(PySequence_DelItem(list, i));
            return;
        }
    }
}

// registry[key], or an empty object when missing or when the lookup raises.
nb::object entry(PyObject* registry, PyObject* key) {
    PyObject* v = PyObject_GetItem(registry, key);
    if (v) return nb::steal(v);
    drop_exception();
    return nb::object();
}

void drop_entry(PyObject* registry, PyObject* key) {
    if (!entry(registry, key).is_valid()) return;
    if (PyObject_DelItem(registry, key) < 0 && !py::contain_exception()) py::raise_pending();
}

// The class the object had before its class was swapped, if one is recorded.
nb::object origin_class(PyObject* self) {
    nb::object cls = read_attr(self, OSTREL_KEY("__class__"));
    if (!cls.is_valid()) return nb::object();
    nb::object origins = state::value(OSTREL_KEY("patched_class_origins"));
    nb::object items = py::item_pairs(origins.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject* derived = PyTuple_GET_ITEM(pair, 0);
        if (same_member(derived, cls.ptr())) return nb::borrow(PyTuple_GET_ITEM(pair, 1));
    }
    return nb::object();
}

void leave_watch(PyObject* self) {
    nb::object created = state::value(OSTREL_KEY("created_instances"));
    remove_first(created.ptr(), self);

    nb::object store = state::value(OSTREL_KEY("trace_records"));
    nb::object key = records::store_key(self);
    nb::object record = entry(store.ptr(), key.ptr());
    if (record.is_valid()) {
        nb::object retired = state::value(OSTREL_KEY("retired_instance_records"));
        if (PyObject_SetItem(retired.ptr(), key.ptr(), record.ptr()) < 0 &&
            !py::contain_exception())
            py::raise_pending();
        drop_entry(store.ptr(), key.ptr());
    }

    // An object that cannot be hashed has no entry in these.
    if (hashable(self)) {
        for (PyObject* name :
             {OSTREL_KEY("instance_path_values"), OSTREL_KEY("property_watch_instances"),
              OSTREL_KEY("property_snapshots")}) {
            nb::object registry = state::value(name);
            drop_entry(registry.ptr(), self);
        }
    }

    nb::object origin = origin_class(self);
    if (origin.is_valid() && truthy(origin.ptr()) &&
        store_own(self, OSTREL_KEY("__class__"), origin.ptr()))
        return;
    nb::object zero = py::check(PyLong_FromLong(0));
    store_own(self, OSTREL_KEY("watching"), zero.ptr());
}

PyObject* check_self_del_from_watch(PyObject* callable, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) {
    if (py::exiting()) Py_RETURN_NONE; // the registries are no longer kept
    return guarded([&]() -> nb::object {
        Hook* check = reinterpret_cast<Hook*>(callable);
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs == 0) missing_self("check_self_del_from_watch");
        PyObject* self = args[0];
        if (call_condition_holds(check->field[0], self, args, nargs, kwnames)) return nb::none();
        leave_watch(self);
        return nb::none();
    });
}

} // namespace

nb::object make_unwatch_check(PyObject* condition_A) {
    return new_named_hook(HookKind::UnwatchCheck, "check_self_del_from_watch",
                          "check_self_del_from_watch",
                          "Takes the instance out of the watch when the instance condition is "
                          "false for it.",
                          check_self_del_from_watch, nullptr, {condition_A});
}

} // namespace ostrel::instrument::registration
