// ObservableList: a list subclass whose append, extend, insert, remove, clear and
// item assignment report the new content ("VALUE CHANGED9") to the list's owner,
// unless the content still equals the snapshot of its last record.
//
// A list built other than with an owner (a copy, a deep copy, a pickle, type(x)(items))
// has no owner: it writes nothing and behaves as a plain list.
#include "ostrel/instrument/registration.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::instrument::registration {

namespace {

PyObject* g_list_type = nullptr; // the class made at exec time (strong)

// --- The record ----------------------------------------------------------------------

void write_change_record(PyObject* self, PyObject* owner) {
    nb::object attr_name = read_attr(self, OSTREL_KEY("attr_name"));
    if (!attr_name.is_valid()) attr_name = nb::none();
    records::Place place = current_place();
    report_member_change(owner, "VALUE CHANGED9", place, attr_name.ptr(),
                         [&](Text& record) { record.add(" to ").show(self); });
}

// The list's owner, looked up in its own dictionary (so that an ownerless list pays no
// failed attribute lookup per change); an invalid handle for a list without one.
nb::object owner_of(PyObject* self) {
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) py::raise_pending();
    nb::object own = nb::steal(dict);
    PyObject* owner = PyDict_GetItemWithError(dict, OSTREL_KEY("instanceA"));
    if (!owner) {
        if (PyErr_Occurred()) py::raise_pending();
        return nb::object();
    }
    return nb::borrow(owner);
}

void notify_uncontained(PyObject* self) {
    // A list without an owner reports nothing.
    nb::object owner = owner_of(self);
    if (!owner.is_valid()) return;
    nb::object prev = read_attr(self, OSTREL_KEY("_prev_state"));
    // An equality that raises counts as a change.
    if (prev.is_valid() && !prev.is_none() && same_member(prev.ptr(), self)) return;
    write_change_record(self, owner.ptr());
    nb::object snapshot = py::check(PyList_GetSlice(self, 0, PY_SSIZE_T_MAX));
    store_own(self, OSTREL_KEY("_prev_state"), snapshot.ptr());
}

} // namespace

bool has_owner(PyObject* list) {
    return py::contained([&] { return owner_of(list).is_valid(); }, false);
}

// Our own failures while reporting never reach the program: the change is made. A
// change made while our own code formats or evaluates user values reports nothing.
void notify_list(PyObject* self) {
    if (records::QuietScope::active() || py::exiting()) return;
    records::QuietScope quiet; // the comparison and the record's texts are user code
    try {
        notify_uncontained(self);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

namespace {

// --- Methods -------------------------------------------------------------------------

// The TypeError of a method called on something that is not an ObservableList, as a
// list method called on a wrong object raises it.
void require_list(const char* method, PyObject* self) {
    if (PyObject_TypeCheck(self, observable_list_type())) return;
    PyErr_Format(PyExc_TypeError,
                 "descriptor '%s' requires a 'ObservableList' object but received a '%.100s'",
                 method, Py_TYPE(self)->tp_name);
    py::raise_pending();
}

// Runs the built-in list operation `method` with the same arguments, then reports. The
// operation may run user code as long as the program likes (an iterable, an equality):
// it is called outside any entry and with no handle of ours held; the report runs in an
// entry of its own.
PyObject* forward_and_notify(PyObject* method, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
    // While our code formats user values, and once the program is ending: the list's own
    // operation only.
    bool reported = !records::QuietScope::active() && !py::exiting();
    PyObject* result = PyObject_Vectorcall(method, args, nargsf, kwnames);
    if (!result || !reported || py::exiting()) return result;
    Py_DECREF(result);
    return hook_body([&]() -> PyObject* {
        notify_list(args[0]); // the call succeeded, so there is a list first
        Py_RETURN_NONE;
    });
}

#define OSTREL_FORWARD(fn, name)                                                                   \
    PyObject* fn(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {             \
        static PyObject* made = nullptr; /* constant-initialised: no guard */                      \
        PyObject* method = py::once(made, [] {                                                     \
            return PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyList_Type), name);        \
        });                                                                                        \
        if (!method) return nullptr;                                                               \
        return forward_and_notify(method, args, nargsf, kwnames);                                  \
    }

OSTREL_FORWARD(ol_append, "append")
OSTREL_FORWARD(ol_extend, "extend")
OSTREL_FORWARD(ol_insert, "insert")
OSTREL_FORWARD(ol_remove, "remove")
OSTREL_FORWARD(ol_clear, "clear")
OSTREL_FORWARD(ol_setitem, "__setitem__")

#undef OSTREL_FORWARD

PyObject* ol_notify(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        if (PyVectorcall_NARGS(nargsf) != 1 || kwnames) {
            PyErr_SetString(PyExc_TypeError, "_notify() takes exactly one argument (self)");
            py::raise_pending();
        }
        require_list("_notify", args[0]);
        notify_list(args[0]);
        return nb::none();
    });
}

PyObject* ol_add_callback(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        if (PyVectorcall_NARGS(nargsf) != 2 || kwnames) {
            PyErr_SetString(PyExc_TypeError, "add_callback() takes exactly 2 arguments");
            py::raise_pending();
        }
        nb::object callbacks = py::check(PyObject_GetAttr(args[0], OSTREL_KEY("callbacks")));
        py::check(PyObject_CallMethodOneArg(callbacks.ptr(), OSTREL_KEY("append"), args[1]));
        return nb::none();
    });
}

// Copies, deep copies and pickles rebuild the elements into a list without an owner.
PyObject* ol_reduce(PyObject*, PyObject* const* args, size_t nargsf, PyObject*) {
    return guarded([&] {
        if (PyVectorcall_NARGS(nargsf) < 1) {
            PyErr_SetString(PyExc_TypeError, "__reduce_ex__() needs the list");
            py::raise_pending();
        }
        PyObject* self = args[0];
        nb::object items = py::check(PyObject_GetIter(self));
        return py::check(Py_BuildValue("(O()OO)", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                                       Py_None, items.ptr()));
    });
}

// ObservableList(instanceA, attr_name, *args, **kwargs): the further arguments go to
// the list's own initialisation. Called with at most one positional argument and no
// owner keywords, it is a rebuild without an owner.
PyObject* ol_init(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs < 1) {
            PyErr_SetString(PyExc_TypeError, "__init__() needs the list");
            py::raise_pending();
        }
        PyObject* self = args[0];
        // The list type's own initialiser reads and frees the object as a list.
        require_list("__init__", self);
        PyObject* owner = nargs >= 2 ? args[1] : nullptr;
        PyObject* attr_name = nargs >= 3 ? args[2] : nullptr;
        bool owned = nargs >= 3;
        nb::object kwargs = py::check(PyDict_New());
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            PyObject* value = args[nargs + i];
            if (py::text_equals(key, "instanceA")) {
                if (owner && nargs >= 2) {
                    PyErr_SetString(PyExc_TypeError,
                                    "__init__() got multiple values for argument 'instanceA'");
                    py::raise_pending();
                }
                owner = value;
                owned = true;
            } else if (py::text_equals(key, "attr_name")) {
                if (nargs >= 3) {
                    PyErr_SetString(PyExc_TypeError,
                                    "__init__() got multiple values for argument 'attr_name'");
                    py::raise_pending();
                }
                attr_name = value;
                owned = true;
            } else {
                py::check_status(PyDict_SetItem(kwargs.ptr(), key, value));
            }
        }
        Py_ssize_t first_item = 1;
        if (owned) {
            if (!owner || !attr_name) {
                PyErr_SetString(PyExc_TypeError, "__init__() missing required argument: "
                                                 "'instanceA' and 'attr_name' go together");
                py::raise_pending();
            }
            first_item = nargs >= 3 ? 3 : (nargs >= 2 ? 2 : 1);
        }
        nb::object rest = py::check(PyTuple_New(nargs - first_item));
        for (Py_ssize_t i = first_item; i < nargs; ++i)
            PyTuple_SET_ITEM(rest.ptr(), i - first_item, Py_NewRef(args[i]));
        PyObject* kw = PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
        py::check_status(PyList_Type.tp_init(self, rest.ptr(), kw));

        nb::object callbacks = py::check(PyList_New(0));
        py::check_status(PyObject_GenericSetAttr(self, OSTREL_KEY("callbacks"), callbacks.ptr()));
        if (owned) {
            py::check_status(PyObject_GenericSetAttr(self, OSTREL_KEY("attr_name"), attr_name));
            py::check_status(PyObject_GenericSetAttr(self, OSTREL_KEY("instanceA"), owner));
        }
        py::check_status(PyObject_GenericSetAttr(self, OSTREL_KEY("_prev_state"), Py_None));
        return nb::none();
    });
}

} // namespace

nb::object make_observable_list_class() {
    py::ClassMaker maker("ObservableList",
                         "A list that reports its changes to its owner as trace records.");
    maker.method("__init__", ol_init, "ObservableList(instanceA, attr_name, *args, **kwargs)");
    maker.method("append", ol_append, "Append an element, then report the change.");
    maker.method("extend", ol_extend, "Append the elements of an iterable, then report.");
    maker.method("insert", ol_insert, "Insert an element before an index, then report.");
    maker.method("remove", ol_remove, "Remove the first equal element, then report.");
    maker.method("clear", ol_clear, "Remove every element, then report.");
    maker.method("__setitem__", ol_setitem, "Assign an element or a slice, then report.");
    maker.method("add_callback", ol_add_callback, "Append a callback to the list's callbacks.");
    maker.method("_notify", ol_notify, "Report the content unless it equals the snapshot.");
    maker.method("__reduce_ex__", ol_reduce, "Rebuild as a list without an owner.");
    maker.method("__reduce__", ol_reduce, "Rebuild as a list without an owner.");

    nb::object bases = py::check(Py_BuildValue("(O)", reinterpret_cast<PyObject*>(&PyList_Type)));
    nb::object cls = maker.make(bases.ptr());
    Py_XDECREF(g_list_type);
    g_list_type = Py_NewRef(cls.ptr());
    return cls;
}

PyTypeObject* observable_list_type() {
    return reinterpret_cast<PyTypeObject*>(g_list_type);
}

bool is_observable_list(PyObject* obj) {
    return g_list_type && PyObject_TypeCheck(obj, observable_list_type());
}

nb::object new_observable_list(PyObject* owner, PyObject* attr_name, PyObject* items) {
    PyObject* args[] = {owner, attr_name, items};
    return py::check(PyObject_Vectorcall(g_list_type, args, items ? 3 : 2, nullptr));
}

} // namespace ostrel::instrument::registration
