// Objects reached through a dotted watch path report their own changes: the object
// gets a class of ours, a DerivedWatchClass (an empty subclass of its class, one per
// origin class) carrying the hooks for the next step of the path, and the owner's
// report users. Objects that cannot take an attribute or a class change, and classes
// that refuse to be derived from, are left alone with nothing registered.
#include "ostrel/instrument/hook_type.hpp"
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/support.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::instrument {

nb::object make_derived_setattr(PyObject* derived_class);
nb::object make_derived_property_setter(PyObject* derived_class, PyObject* attr_name,
                                        PyObject* original_setter, PyObject* afterstr);

nb::object find_key_by_value(PyObject* d, PyObject* value) {
    nb::object items = py::item_pairs(d);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        PyObject* v = PyTuple_GET_ITEM(item, 1);
        if (v == value || values_equal(v, value)) return nb::borrow(PyTuple_GET_ITEM(item, 0));
    }
    return nb::none();
}

namespace {

// Whether the object can take instance attributes and a change to a subclass of its
// class: a mutable class that allows subclasses, and an instance dictionary.
bool patchable(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) ||
        !(type->tp_flags & Py_TPFLAGS_BASETYPE))
        return false;
    return type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
}

// True when `cls` is one of our derived classes.
bool is_derived(PyObject* origins, PyObject* cls) {
    if (!PyDict_Check(origins)) return false;
    PyObject* v = PyDict_GetItemWithError(origins, cls);
    if (!v && PyErr_Occurred() && !py::contain_exception()) py::raise_pending();
    return v != nullptr;
}

// A class made as an empty class statement would make it, by the origin's metaclass.
nb::object derive_class(PyObject* origin) {
    PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(origin));
    nb::object name = py::str("DerivedWatchClass");
    nb::object bases = py::check(PyTuple_Pack(1, origin));
    nb::object ns;
    PyObject* prepare = nullptr;
    if (_PyObject_LookupAttr(meta, OSTREL_KEY("__prepare__"), &prepare) < 0) py::raise_pending();
    if (prepare) {
        nb::object fn = nb::steal(prepare);
        PyObject* args[] = {name.ptr(), bases.ptr()};
        ns = py::check(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
    } else {
        ns = py::check(PyDict_New());
    }
    nb::object module = py::str("ostrel");
    nb::object qualname = py::str("patch_instance_class.<locals>.DerivedWatchClass");
    py::check_status(PyObject_SetItem(ns.ptr(), OSTREL_KEY("__module__"), module.ptr()));
    py::check_status(PyObject_SetItem(ns.ptr(), OSTREL_KEY("__qualname__"), qualname.ptr()));
    PyObject* args[] = {name.ptr(), bases.ptr(), ns.ptr()};
    return py::check(PyObject_Vectorcall(meta, args, 3, nullptr));
}

nb::object deep_copy(PyObject* value) {
    nb::object fn = py::check(PyObject_GetAttrString(py::import("copy").ptr(), "deepcopy"));
    return py::check(PyObject_CallOneArg(fn.ptr(), value));
}

// Adds the pairs of `pairs` to D's list `list_name` (its own or one it inherits),
// leaving out pairs that it holds already; a D without one gets a deep copy. Returns
// the pairs that were new.
nb::object add_pairs(PyObject* derived, PyObject* list_name, PyObject* pairs) {
    nb::object added = py::check(PyList_New(0));
    PyObject* existing = nullptr;
    if (_PyObject_LookupAttr(derived, list_name, &existing) < 0) py::raise_pending();
    if (!existing) {
        nb::object copy = deep_copy(pairs);
        py::check_status(PyObject_SetAttr(derived, list_name, copy.ptr()));
        // A list of our own, whatever a replaced copy.deepcopy gives.
        nb::object fresh = deep_copy(pairs);
        return py::check(PySequence_List(fresh.ptr()));
    }
    nb::object list = nb::steal(existing);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs, i);
        if (list_contains(list.ptr(), pair)) continue;
        nb::object one = deep_copy(pair), two = deep_copy(pair);
        py::check(PyObject_CallMethodOneArg(list.ptr(), OSTREL_KEY("append"), one.ptr()));
        py::check_status(PyList_Append(added.ptr(), two.ptr()));
    }
    return added;
}

// The four sorted lists of the pairs, as D's base (the origin class) holds them.
nb::object classify_for(PyObject* derived, PyObject* attr_name_list, nb::object& base) {
    nb::object bases = py::check(PyObject_GetAttr(derived, OSTREL_KEY("__bases__")));
    base = py::check(PySequence_GetItem(bases.ptr(), 0));
    return classify_watched_attrs(base.ptr(), attr_name_list);
}

// Gives D the pairs of `lists` (from classify_for) and their hooks.
void install_on_derived(PyObject* derived, PyObject* base_class, PyObject* lists) {
    nb::object base = nb::borrow(base_class);
    PyObject* regular = PyTuple_GET_ITEM(lists, 0);
    PyObject* settable = PyTuple_GET_ITEM(lists, 1);
    PyObject* read_only = PyTuple_GET_ITEM(lists, 2);

    if (PyList_GET_SIZE(regular) > 0) {
        add_pairs(derived, OSTREL_KEY("_regular_attrs_trace"), regular);
        nb::object hook = make_derived_setattr(derived);
        py::check_status(PyObject_SetAttr(derived, OSTREL_KEY("__setattr__"), hook.ptr()));
    }
    if (PyList_GET_SIZE(read_only) > 0)
        add_pairs(derived, OSTREL_KEY("_only_property_attrs_trace_list"), read_only);
    if (PyList_GET_SIZE(settable) > 0) {
        nb::object fresh = add_pairs(derived, OSTREL_KEY("_property_attrs_trace"), settable);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fresh.ptr()); ++i) {
            PyObject* pair = PyList_GET_ITEM(fresh.ptr(), i);
            nb::object name = py::check(PySequence_GetItem(pair, 0));
            nb::object afterstr = py::check(PySequence_GetItem(pair, 1));
            nb::object prop = py::check(PyObject_GetAttr(base.ptr(), name.ptr()));
            nb::object fset = py::check(PyObject_GetAttr(prop.ptr(), OSTREL_KEY("fset")));
            nb::object hook =
                make_derived_property_setter(derived, name.ptr(), fset.ptr(), afterstr.ptr());
            nb::object wrapped =
                py::check(PyObject_CallMethodOneArg(prop.ptr(), OSTREL_KEY("setter"), hook.ptr()));
            py::check_status(PyObject_SetAttr(derived, name.ptr(), wrapped.ptr()));
        }
    }
}

nb::object patch(PyObject* attr_name_list, PyObject* obj, PyObject* original_instances) {
    if (!truthy(obj) || !patchable(obj)) return nb::none();
    nb::object origins = state::value(OSTREL_KEY("patched_class_origins"));
    nb::object origin = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    // Users snapshot first: when the object is its own owner the list grows only once.
    nb::object users_to_add = py::check(PySequence_List(original_instances));

    nb::object derived;
    bool created = false;
    if (is_derived(origins.ptr(), origin.ptr())) {
        derived = origin; // already ours: it gets the new hooks, no further level
    } else {
        derived = find_key_by_value(origins.ptr(), origin.ptr());
        if (derived.is_none()) {
            derived = derive_class(origin.ptr());
            created = true;
        }
    }
    // Every step that may refuse comes before any class list or registry is touched:
    // sorting the pairs, the class swap and the object's report users. A refusal then
    // leaves the object, its class and D's (inherited) lists as they were.
    nb::object base;
    nb::object lists = classify_for(derived.ptr(), attr_name_list, base);

    // The class swap and our bookkeeping use the generic object setter.
    bool swapped = derived.ptr() != origin.ptr();
    if (swapped && !store_own(obj, OSTREL_KEY("__class__"), derived.ptr())) return nb::none();
    auto swap_back = [&] {
        if (swapped) store_own(obj, OSTREL_KEY("__class__"), origin.ptr());
    };
    nb::object users = report_users_of(obj);
    Py_ssize_t users_before = -1;
    if (users.is_valid() && PyList_Check(users.ptr())) {
        users_before = PyList_GET_SIZE(users.ptr());
        py::check_status(
            PyList_SetSlice(users.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, users_to_add.ptr()));
    } else if (!store_own(obj, OSTREL_KEY("_report_user_list"), users_to_add.ptr())) {
        swap_back();
        return nb::none();
    }
    try {
        install_on_derived(derived.ptr(), base.ptr(), lists.ptr());
    } catch (nb::python_error&) {
        swap_back();
        if (users_before >= 0)
            PyList_SetSlice(users.ptr(), users_before, PY_SSIZE_T_MAX, nullptr);
        else
            store_own(obj, OSTREL_KEY("_report_user_list"),
                      users.is_valid() ? users.ptr() : nullptr);
        throw;
    }
    if (created) py::check_status(PyObject_SetItem(origins.ptr(), derived.ptr(), origin.ptr()));
    if (PyList_GET_SIZE(PyTuple_GET_ITEM(lists.ptr(), 2)) > 0) {
        nb::object registry = state::value(OSTREL_KEY("property_watch_instances"));
        // A copy: the registry's entry must not be the owner's own list.
        nb::object entry = py::check(PySequence_List(original_instances));
        merge_into_list_dict(registry.ptr(), obj, entry.ptr());
    }
    return derived;
}

} // namespace

nb::object patch_instance_class(PyObject* attr_name_list, PyObject* instance1,
                                PyObject* original_instances) {
    // An object or class that refuses any of our steps stays as it was: the user's
    // assignment that brought us here goes on unaffected.
    try {
        return patch(attr_name_list, instance1, original_instances);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

void register_sub_object_watcher(py::Module& m) {
    m.def(
        "patch_instance_class",
        [](nb::handle pairs, nb::handle obj, nb::handle users) {
            return patch_instance_class(pairs.ptr(), obj.ptr(), users.ptr());
        },
        nb::arg("attr_name_list"), nb::arg("instance1").none(), nb::arg("original_instances"),
        "Make an object reached through a watched path report its changes to the owner's users.");
    m.def(
        "find_key_by_value",
        [](nb::handle d, nb::handle value) { return find_key_by_value(d.ptr(), value.ptr()); },
        nb::arg("d"), nb::arg("value").none(),
        "The first key of d whose value equals value, else None.");
}

} // namespace ostrel::instrument
