// The lookup of the watched names on the assignment path: a hook's table of the
// _regular_attrs_trace pairs of the class it last served, kept while the class and its
// pair list are unchanged, and the slow scan for the pairs that a table cannot stand for.
#include "ostrel/instrument/hook_type.hpp"
#include "ostrel/instrument/support.hpp"

namespace ostrel::instrument {

namespace {

// Rebuilds the table from the pair list: a tuple of interned names, each followed by
// its afterstr; the first pair naming a name decides its afterstr. A pair that is not
// a two-item list with a str name leaves the table None, and the lookup then compares
// names one by one.
void rebuild_table(Hook* hook, PyObject* list) {
    nb::object names = py::check(PyList_New(0));
    bool regular = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list) && regular; ++i) {
        PyObject* pair = PyList_GET_ITEM(list, i);
        if (!PyList_CheckExact(pair) || PyList_GET_SIZE(pair) != 2 ||
            !PyUnicode_CheckExact(PyList_GET_ITEM(pair, 0))) {
            regular = false;
            break;
        }
        PyObject* name = Py_NewRef(PyList_GET_ITEM(pair, 0));
        PyUnicode_InternInPlace(&name);
        nb::object interned = nb::steal(name);
        bool seen = false;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(names.ptr()); k += 2)
            seen = seen || PyList_GET_ITEM(names.ptr(), k) == name;
        if (seen) continue;
        py::check_status(PyList_Append(names.ptr(), name));
        py::check_status(PyList_Append(names.ptr(), PyList_GET_ITEM(pair, 1)));
    }
    Py_XSETREF(hook->table_list, Py_NewRef(list));
    hook->table_size = PyList_GET_SIZE(list);
    Py_XSETREF(hook->table, regular ? py::check(PyList_AsTuple(names.ptr())).release().ptr()
                                    : Py_NewRef(Py_None));
}

// The slow lookup: item 0 of each pair compared with ==, in order.
nb::object scan_pairs(PyObject* pairs, PyObject* name) {
    nb::object seq = py::check(PySequence_List(pairs));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(seq.ptr(), i);
        PyObject* first = PySequence_GetItem(pair, 0);
        if (!first) {
            drop_exception();
            continue;
        }
        nb::object hold = nb::steal(first);
        if (!same_member(first, name)) continue;
        PyObject* second = PySequence_GetItem(pair, 1);
        if (!second) {
            drop_exception();
            continue;
        }
        return nb::steal(second);
    }
    return nb::object();
}

nb::object watched_afterstr(Hook* hook, PyObject* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    // The table stays valid while the class is unchanged (its version tag, which any
    // class attribute assignment renews) and its pair list keeps its length.
    bool current =
        hook->table_version != 0 && hook->table_type == type &&
        (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
        type->tp_version_tag == hook->table_version &&
        (hook->table_list == Py_None || PyList_GET_SIZE(hook->table_list) == hook->table_size);
    if (!current) {
        PyObject* pairs = _PyType_Lookup(type, OSTREL_KEY("_regular_attrs_trace"));
        if (pairs && !PyList_CheckExact(pairs)) {
            nb::object hold = nb::borrow(pairs);
            hook->table_version = 0;
            return scan_pairs(pairs, name);
        }
        if (!pairs) {
            Py_XSETREF(hook->table_list, Py_NewRef(Py_None));
        } else if (pairs != hook->table_list || PyList_GET_SIZE(pairs) != hook->table_size) {
            rebuild_table(hook, pairs);
        }
        hook->table_type = type;
        hook->table_version =
            (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
    }
    if (hook->table_list == Py_None) return nb::object();
    if (hook->table == Py_None || !PyUnicode_CheckExact(name))
        return scan_pairs(hook->table_list, name);
    PyObject* table = hook->table;
    Py_ssize_t n = PyTuple_GET_SIZE(table);
    for (Py_ssize_t i = 0; i < n; i += 2)
        if (PyTuple_GET_ITEM(table, i) == name) return nb::borrow(PyTuple_GET_ITEM(table, i + 1));
    if (!PyUnicode_CHECK_INTERNED(name)) // a name that the interpreter did not intern
        for (Py_ssize_t i = 0; i < n; i += 2)
            if (PyUnicode_Compare(PyTuple_GET_ITEM(table, i), name) == 0)
                return nb::borrow(PyTuple_GET_ITEM(table, i + 1));
    return nb::object();
}

} // namespace

Found find_watched(Hook* hook, PyObject* self, PyObject* name) noexcept {
    PyObject* afterstr = nullptr;
    int status = hook_step([&] {
        afterstr = watched_afterstr(hook, self, name).release().ptr();
        return afterstr != nullptr;
    });
    return {afterstr, status};
}

} // namespace ostrel::instrument
