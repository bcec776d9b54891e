// Dotted watch paths: the objects met along a path, and detaching a replaced object
// (and the objects below it on the path) from the report users of its former owner.
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/support.hpp"

namespace ostrel::instrument {

nb::object objects_on_attr_path(PyObject* instance, PyObject* attr_str) {
    // Walks iteratively; the result is what the recursive definition gives:
    // [x.a, x.a.b, ...], ended early by the first step that is missing or None.
    // The values feed records and snapshots: the getters run quietly.
    records::QuietScope quiet;
    nb::object parts = py::check(PyObject_CallMethod(attr_str, "split", "s", "."));
    // A tuple of our own: split() of a str subclass may give a list that the getters
    // below could change.
    nb::object names = py::check(PySequence_Tuple(parts.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
    nb::object result = py::check(PyList_New(0));
    nb::object current = nb::borrow(instance);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A read for a record or a snapshot: any Exception counts as a missing value.
        current = read_or_none(current.ptr(), PyTuple_GET_ITEM(names.ptr(), i));
        py::check_status(PyList_Append(result.ptr(), current.ptr()));
        if (current.is_none()) break;
    }
    return result;
}

namespace {

// Removes the first item of `users` that is (or equals) `user`; true when one was found.
bool remove_first(PyObject* users, PyObject* user) {
    if (PyList_Check(users)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(users); ++i) {
            nb::object entry = nb::borrow(PyList_GET_ITEM(users, i));
            if (same_member(entry.ptr(), user)) {
                // The list may have changed under a user's __eq__: find the entry again.
                if (i < PyList_GET_SIZE(users) && PyList_GET_ITEM(users, i) == entry.ptr())
                    py::check_status(PySequence_DelItem(users, i));
                return true;
            }
        }
        return false;
    }
    if (!list_contains(users, user)) return false;
    PyObject* r = PyObject_CallMethodOneArg(users, OSTREL_KEY("remove"), user);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    drop_exception();
    return false;
}

} // namespace

void prune_report_users(PyObject* obj, PyObject* attr_str, PyObject* fixed_list) {
    nb::object current = nb::borrow(obj);
    nb::object path = nb::borrow(attr_str);
    nb::object fixed = py::check(PySequence_List(fixed_list)); // our own snapshot
    while (true) {
        // A shallow copy of a watched object gets its own list first: the source's
        // list keeps its users.
        nb::object users = report_users_of(current.ptr());
        if (!users.is_valid()) users = py::check(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fixed.ptr()); ++i)
            remove_first(users.ptr(), PyList_GET_ITEM(fixed.ptr(), i));
        // Stored back every time, by the generic setter; an object that cannot take an
        // attribute (a number, a tuple, a slotted object) is left as it is.
        store_own(current.ptr(), OSTREL_KEY("_report_user_list"), users.ptr());

        nb::object head, rest;
        nb::object parts = py::check(PyObject_CallMethod(path.ptr(), "split", "si", ".", 1));
        if (PySequence_Size(parts.ptr()) < 2) return; // the last name's value is not visited
        head = py::check(PySequence_GetItem(parts.ptr(), 0));
        rest = py::check(PySequence_GetItem(parts.ptr(), 1));
        nb::object sub = read_or_none(current.ptr(), head.ptr());
        if (!truthy(sub.ptr())) return;
        current = sub;
        path = rest;
    }
}

void register_paths(py::Module& m) {
    m.def(
        "objects_on_attr_path",
        [](nb::handle instance, nb::handle attr_str) {
            return objects_on_attr_path(instance.ptr(), attr_str.ptr());
        },
        nb::arg("instance").none(), nb::arg("attr_str"),
        "The objects along a dotted path, up to and including the first None.");
    m.def(
        "prune_report_users",
        [](nb::handle obj, nb::handle attr_str, nb::handle fixed_list) {
            prune_report_users(obj.ptr(), attr_str.ptr(), fixed_list.ptr());
        },
        nb::arg("obj").none(), nb::arg("attr_str"), nb::arg("fixed_list"),
        "Remove the given report users from obj and from the objects along the path.");
}

} // namespace ostrel::instrument
