// Member specifications of a watched class as attr_spec pairs [attribute name,
// afterstr], sorted by what the class holds under each name; the merge of report users
// into a dictionary of lists; the copy methods given to a class that has none.
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/support.hpp"

namespace ostrel::instrument {

namespace {

nb::object make_pair(PyObject* name, PyObject* afterstr) {
    nb::object pair = py::check(PyList_New(2));
    PyList_SET_ITEM(pair.ptr(), 0, Py_NewRef(name));
    PyList_SET_ITEM(pair.ptr(), 1, Py_NewRef(afterstr));
    return pair;
}

// name.endswith("$List") as the host's str method answers it.
bool is_list_member(PyObject* name) {
    if (PyUnicode_Check(name))
        return PyUnicode_Tailmatch(name, OSTREL_KEY("$List"), 0, PY_SSIZE_T_MAX, 1) == 1;
    nb::object r =
        py::check(PyObject_CallMethodOneArg(name, OSTREL_KEY("endswith"), OSTREL_KEY("$List")));
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) py::raise_pending();
    return t == 1;
}

// name[:-5]
nb::object without_suffix(PyObject* name) {
    nb::object stop = py::check(PyLong_FromLong(-5));
    nb::object slice = py::check(PySlice_New(nullptr, stop.ptr(), nullptr));
    return py::check(PyObject_GetItem(name, slice.ptr()));
}

} // namespace

nb::object parse_attr_specs(PyObject* specs) {
    nb::object result = py::check(PyList_New(0));
    nb::object it = py::check(PyObject_GetIter(specs));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object text = nb::steal(raw);
        nb::object parts = py::check(PyObject_CallMethod(text.ptr(), "split", "si", ".", 2));
        Py_ssize_t n = PySequence_Size(parts.ptr());
        if (n < 0) py::raise_pending();
        if (n < 2) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            py::raise_pending();
        }
        nb::object name = py::check(PySequence_GetItem(parts.ptr(), 1));
        nb::object rest = n == 3 ? py::check(PySequence_GetItem(parts.ptr(), 2)) : py::str("");
        nb::object pair = make_pair(name.ptr(), rest.ptr());
        py::check_status(PyList_Append(result.ptr(), pair.ptr()));
    }
    if (PyErr_Occurred()) py::raise_pending();
    return result;
}

nb::object classify_watched_attrs(PyObject* cls, PyObject* attr_name_list) {
    nb::object lists[4] = {py::check(PyList_New(0)), py::check(PyList_New(0)),
                           py::check(PyList_New(0)), py::check(PyList_New(0))};
    enum { Regular, Settable, ReadOnly, Members };
    nb::object it = py::check(PyObject_GetIter(attr_name_list));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object values[2];
        py::unpack(item.ptr(), values, 2);
        nb::object name = values[0], afterstr = values[1];
        int target = Regular;
        nb::object shown_name = name;
        if (is_list_member(name.ptr())) {
            target = Members;
            shown_name = without_suffix(name.ptr());
        } else {
            // getattr(cls, name, None): only AttributeError counts as missing.
            PyObject* v = PyObject_GetAttr(cls, name.ptr());
            nb::object value;
            if (v) {
                value = nb::steal(v);
            } else {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise_pending();
                PyErr_Clear();
            }
            if (value.is_valid() && PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
                nb::object fset = py::check(PyObject_GetAttr(value.ptr(), OSTREL_KEY("fset")));
                int t = PyObject_IsTrue(fset.ptr());
                if (t < 0) py::raise_pending();
                target = t ? Settable : ReadOnly;
            }
        }
        nb::object pair = make_pair(shown_name.ptr(), afterstr.ptr());
        py::check_status(PyList_Append(lists[target].ptr(), pair.ptr()));
    }
    if (PyErr_Occurred()) py::raise_pending();
    return py::check(
        PyTuple_Pack(4, lists[0].ptr(), lists[1].ptr(), lists[2].ptr(), lists[3].ptr()));
}

void merge_into_list_dict(PyObject* dict, PyObject* key, PyObject* value_list) {
    // A key that cannot be hashed (or whose hash raises) has no entry: it is skipped.
    if (!hashable(key)) return;
    int has = PySequence_Contains(dict, key);
    if (has < 0) {
        // A key whose equality raises while the dictionary compares keys is skipped too.
        drop_exception();
        return;
    }
    if (!has) {
        py::check_status(PyObject_SetItem(dict, key, value_list));
        return;
    }
    nb::object entry = py::check(PyObject_GetItem(dict, key));
    // All new items are chosen against the entry as it was, before anything is added.
    nb::object snapshot = py::check(PySequence_List(entry.ptr()));
    nb::object added = py::check(PyList_New(0));
    nb::object it = py::check(PyObject_GetIter(value_list));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object v = nb::steal(raw);
        if (!list_contains(snapshot.ptr(), v.ptr()))
            py::check_status(PyList_Append(added.ptr(), v.ptr()));
    }
    if (PyErr_Occurred()) py::raise_pending();
    if (PyList_GET_SIZE(added.ptr()) == 0) return;
    if (PyList_Check(entry.ptr())) {
        py::check_status(PyList_SetSlice(entry.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, added.ptr()));
    } else {
        py::check(PyObject_CallMethodOneArg(entry.ptr(), OSTREL_KEY("extend"), added.ptr()));
    }
}

namespace {

nb::object copy_function(PyObject* name) {
    nb::object copy = py::import("copy");
    return py::check(PyObject_GetAttr(copy.ptr(), name));
}

} // namespace

void register_watch_spec(py::Module& m) {
    m.def(
        "parse_attr_specs", [](nb::handle specs) { return parse_attr_specs(specs.ptr()); },
        nb::arg("trace_class_var_list_info"),
        "attr_spec pairs [attribute name, afterstr] of member specifications.");
    m.def(
        "classify_watched_attrs",
        [](nb::handle cls, nb::handle pairs) {
            return classify_watched_attrs(cls.ptr(), pairs.ptr());
        },
        nb::arg("cls"), nb::arg("attr_name_list"),
        "(regular, settable properties, read-only properties, list members) of a class.");
    m.def(
        "merge_into_list_dict",
        [](nb::handle d, nb::handle key, nb::handle values) {
            merge_into_list_dict(d.ptr(), key.ptr(), values.ptr());
        },
        nb::arg("dict"), nb::arg("key"), nb::arg("value_list"),
        "Add the values not yet listed under key, or store value_list itself as the entry.");
    m.def(
        "default_copy_method",
        [](nb::handle self) {
            nb::object fn = copy_function(OSTREL_KEY("copy"));
            return py::check(PyObject_CallOneArg(fn.ptr(), self.ptr()));
        },
        nb::arg("self"), "copy.copy(self)");
    m.def(
        "default_deepcopy_method",
        [](nb::handle self, nb::handle memo) {
            nb::object fn = copy_function(OSTREL_KEY("deepcopy"));
            PyObject* args[] = {self.ptr(), memo.ptr()};
            return py::check(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
        },
        nb::arg("self"), nb::arg("memo").none() = nb::none(), "copy.deepcopy(self, memo)");
}

} // namespace ostrel::instrument
