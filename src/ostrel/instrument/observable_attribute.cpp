// ObservableAttribute: the data descriptor that stands on a watched class for a watched
// list attribute. Each instance keeps its value under "_observable_" + name; assigning
// the attribute stores lists and tuples as an ObservableList owned by that instance and
// reports the assignment ("VALUE CHANGED10").
//
// Values the program stored before the descriptor came are never hidden: an entry
// under the attribute's own name in the instance's __dict__ keeps being read and
// assigned as it is, and a class-level list or tuple default stays what instances read
// until they assign the attribute.
#include "ostrel/instrument/registration.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::instrument::registration {

namespace {

PyObject* g_attribute_class = nullptr; // the class made at exec time (strong)

// The descriptor's own attributes, read without its __getattr__.
nb::object own_attr(PyObject* descr, PyObject* key) {
    PyObject* v = PyObject_GenericGetAttr(descr, key);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise_pending();
    PyErr_Clear();
    return nb::object();
}

nb::object required_attr(PyObject* descr, PyObject* key) {
    return py::check(PyObject_GenericGetAttr(descr, key));
}

nb::object storage_key(PyObject* descr) {
    nb::object name = required_attr(descr, OSTREL_KEY("attr_name"));
    nb::object prefix = py::str("_observable_");
    PyObject* key = PyUnicode_Concat(prefix.ptr(), name.ptr());
    if (!key) py::raise_pending();
    PyUnicode_InternInPlace(&key);
    return nb::steal(key);
}

// The entry under the attribute's own name in the instance's __dict__, if any.
nb::object own_dict_entry(PyObject* instance, PyObject* name) {
    if (!PyUnicode_Check(name)) return nb::object();
    PyObject* dict = PyObject_GenericGetDict(instance, nullptr);
    if (!dict) {
        drop_exception();
        return nb::object();
    }
    nb::object d = nb::steal(dict);
    if (!PyDict_Check(dict)) return nb::object();
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v) return nb::borrow(v);
    if (PyErr_Occurred() && !py::contain_exception()) py::raise_pending();
    return nb::object();
}

// What the instance reads when it never assigned the attribute: its own __dict__
// entry, else the class default, else nothing.
nb::object unassigned_value(PyObject* descr, PyObject* instance) {
    nb::object name = required_attr(descr, OSTREL_KEY("attr_name"));
    nb::object own = own_dict_entry(instance, name.ptr());
    if (own.is_valid()) return own;
    return own_attr(descr, OSTREL_KEY("_class_default"));
}

// The list of `instance`, made empty and stored when missing.
nb::object instance_list(PyObject* descr, PyObject* instance) {
    nb::object key = storage_key(descr);
    nb::object value = read_own(instance, key.ptr());
    if (value.is_valid()) return value;
    nb::object fallback = unassigned_value(descr, instance);
    if (fallback.is_valid()) return fallback;
    nb::object name = required_attr(descr, OSTREL_KEY("attr_name"));
    nb::object fresh = new_observable_list(instance, name.ptr(), nullptr);
    store_own(instance, key.ptr(), fresh.ptr());
    return fresh;
}

void notify_uncontained(PyObject* descr, PyObject* instance) {
    nb::object key = storage_key(descr);
    nb::object current = read_own(instance, key.ptr());
    if (!current.is_valid()) current = unassigned_value(descr, instance);
    if (!current.is_valid()) current = nb::none();
    records::Place place = current_place();
    nb::object name = required_attr(descr, OSTREL_KEY("attr_name"));
    if (!truthy(name.ptr())) return;
    report_member_change(instance, "VALUE CHANGED10", place, name.ptr(), [&](Text& record) {
        record.add(" to new value: ").show(current.ptr()).show(instance);
    });
}

// Our own failures while reporting never reach the program. An assignment made while
// our own code formats or evaluates user values reports nothing.
void notify(PyObject* descr, PyObject* instance) {
    if (records::QuietScope::active() || py::exiting()) return;
    records::QuietScope quiet; // the record's texts are user code
    try {
        notify_uncontained(descr, instance);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Lists and tuples become an ObservableList owned by the instance; an ObservableList
// with an owner is kept as it is (with its owner); anything else is stored unchanged.
// An ObservableList without an owner (a copy or a rebuild of one) would report nothing,
// so it is converted like any other list.
nb::object converted(PyObject* descr, PyObject* instance, PyObject* value) {
    if (is_observable_list(value) && has_owner(value)) return nb::borrow(value);
    if (!PyList_Check(value) && !PyTuple_Check(value)) return nb::borrow(value);
    nb::object name = required_attr(descr, OSTREL_KEY("attr_name"));
    try {
        return new_observable_list(instance, name.ptr(), value);
    } catch (nb::python_error& e) {
        // A list subclass whose iteration raises is stored as it is.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(value);
    }
}

void set_value(PyObject* descr, PyObject* instance, PyObject* value) {
    nb::object name = required_attr(descr, OSTREL_KEY("attr_name"));
    nb::object key = storage_key(descr);
    if (!read_own(instance, key.ptr()).is_valid()) {
        PyObject* dict = nullptr;
        nb::object own = own_dict_entry(instance, name.ptr());
        if (own.is_valid()) {
            // A value stored before the descriptor came stays where it is.
            dict = PyObject_GenericGetDict(instance, nullptr);
            if (dict) {
                nb::object d = nb::steal(dict);
                py::check_status(PyDict_SetItem(dict, name.ptr(), value));
                return;
            }
            drop_exception();
        }
    }
    nb::object stored = converted(descr, instance, value);
    if (!store_own(instance, key.ptr(), stored.ptr())) return;
    notify(descr, instance);
}

// The first list or tuple under `name` in the __dict__ of the instance's class or of a
// base, when that is what the instance reads there. Methods, properties and other
// descriptors are no defaults.
nb::object class_default(PyObject* instance, PyObject* name) {
    if (!PyUnicode_Check(name)) return nb::object();
    // Held: a key's __eq__ in a class dictionary may change the class's bases.
    nb::object hold_mro = nb::borrow(Py_TYPE(instance)->tp_mro);
    PyObject* mro = hold_mro.ptr();
    if (!mro) return nb::object();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        nb::object dict = nb::steal(PyType_GetDict(base));
        if (!dict.is_valid()) continue;
        PyObject* v = PyDict_GetItemWithError(dict.ptr(), name);
        if (!v) {
            if (PyErr_Occurred()) py::raise_pending();
            continue;
        }
        if (PyList_Check(v) || PyTuple_Check(v)) return nb::borrow(v);
        if (is_observable_attribute(v)) return own_attr(v, OSTREL_KEY("_class_default"));
        return nb::object();
    }
    return nb::object();
}

void setup(PyObject* descr, PyObject* instance, PyObject* strA, PyObject* attr_name) {
    py::check_status(PyObject_GenericSetAttr(descr, OSTREL_KEY("instance"), instance));
    py::check_status(PyObject_GenericSetAttr(descr, OSTREL_KEY("strA"), strA));
    py::check_status(PyObject_GenericSetAttr(descr, OSTREL_KEY("attr_name"), attr_name));
    nb::object found = class_default(instance, attr_name);
    if (found.is_valid())
        py::check_status(PyObject_GenericSetAttr(descr, OSTREL_KEY("_class_default"), found.ptr()));
}

// The AttributeError of a name that neither the descriptor nor its list has; `name`
// is a str.
[[noreturn]] void no_attribute(PyObject* name) {
    PyErr_Format(PyExc_AttributeError, "'ObservableAttribute' object has no attribute '%U'", name);
    py::raise_pending();
}

PyObject* bound_instance(PyObject* descr, PyObject* name_for_error) {
    PyObject* v = PyObject_GenericGetAttr(descr, OSTREL_KEY("instance"));
    if (v) return v;
    if (name_for_error && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        no_attribute(name_for_error);
    }
    py::raise_pending();
}

// --- Methods -------------------------------------------------------------------------

PyObject* oa_init(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[5];
        bind_arguments("__init__", args, nargsf, kwnames,
                       {"self", "instance", "strA", "attr_name", "current_value"}, 5, a);
        setup(a[0], a[1], a[2], a[3]);
        descriptor_first_value(a[0], a[1], a[4]);
        return nb::none();
    });
}

PyObject* oa_get(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[3];
        bind_arguments("__get__", args, nargsf, kwnames, {"self", "instance", "owner"}, 2, a);
        if (a[1] == Py_None) return nb::borrow(a[0]);
        return instance_list(a[0], a[1]);
    });
}

PyObject* oa_set(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[3];
        bind_arguments("__set__", args, nargsf, kwnames, {"self", "instance", "value"}, 3, a);
        set_value(a[0], a[1], a[2]);
        return nb::none();
    });
}

PyObject* oa_notify(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[2];
        bind_arguments("_notify", args, nargsf, kwnames, {"self", "instance"}, 2, a);
        notify(a[0], a[1]);
        return nb::none();
    });
}

PyObject* oa_set_instance(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[3];
        bind_arguments("set_instance", args, nargsf, kwnames, {"self", "instance", "strA"}, 3, a);
        descriptor_set_instance(a[0], a[1], a[2]);
        return nb::none();
    });
}

PyObject* oa_setitem(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[3];
        bind_arguments("__setitem__", args, nargsf, kwnames, {"self", "index", "value"}, 3, a);
        nb::object instance = nb::steal(bound_instance(a[0], nullptr));
        nb::object list = instance_list(a[0], instance.ptr());
        py::check_status(PyObject_SetItem(list.ptr(), a[1], a[2]));
        notify(a[0], instance.ptr());
        return nb::none();
    });
}

PyObject* oa_getitem(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[2];
        bind_arguments("__getitem__", args, nargsf, kwnames, {"self", "index"}, 2, a);
        nb::object instance = nb::steal(bound_instance(a[0], nullptr));
        nb::object list = instance_list(a[0], instance.ptr());
        return py::check(PyObject_GetItem(list.ptr(), a[1]));
    });
}

PyObject* oa_len(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        bind_arguments("__len__", args, nargsf, kwnames, {"self"}, 1, a);
        nb::object instance = nb::steal(bound_instance(a[0], nullptr));
        nb::object list = instance_list(a[0], instance.ptr());
        Py_ssize_t n = PyObject_Length(list.ptr());
        if (n < 0) py::raise_pending();
        return py::check(PyLong_FromSsize_t(n));
    });
}

PyObject* oa_iter(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[1];
        bind_arguments("__iter__", args, nargsf, kwnames, {"self"}, 1, a);
        nb::object instance = nb::steal(bound_instance(a[0], nullptr));
        nb::object list = instance_list(a[0], instance.ptr());
        return py::check(PyObject_GetIter(list.ptr()));
    });
}

PyObject* oa_getattr(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&] {
        PyObject* a[2];
        bind_arguments("__getattr__", args, nargsf, kwnames, {"self", "name"}, 2, a);
        if (!PyUnicode_Check(a[1])) {
            // As getattr() refuses a name that is not a str.
            PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                         Py_TYPE(a[1])->tp_name);
            py::raise_pending();
        }
        nb::object instance = nb::steal(bound_instance(a[0], a[1]));
        nb::object found = py::contained(
            [&] {
                nb::object list = instance_list(a[0], instance.ptr());
                return py::check(PyObject_GetAttr(list.ptr(), a[1]));
            },
            nb::object());
        if (PyErr_Occurred() && !py::contain_exception()) py::raise_pending();
        if (!found.is_valid()) no_attribute(a[1]);
        return found;
    });
}

} // namespace

nb::object new_descriptor(PyObject* instance, PyObject* strA, PyObject* attr_name) {
    nb::object empty = py::check(PyTuple_New(0));
    nb::object descr = py::check(PyBaseObject_Type.tp_new(
        reinterpret_cast<PyTypeObject*>(g_attribute_class), empty.ptr(), nullptr));
    setup(descr.ptr(), instance, strA, attr_name);
    return descr;
}

void descriptor_first_value(PyObject* descr, PyObject* instance, PyObject* current_value) {
    // With a class default the instance keeps reading it: the record shows it.
    if (own_attr(descr, OSTREL_KEY("_class_default")).is_valid()) {
        notify(descr, instance);
        return;
    }
    set_value(descr, instance, current_value);
}

void descriptor_set_instance(PyObject* descr, PyObject* instance, PyObject* strA) {
    py::check_status(PyObject_GenericSetAttr(descr, OSTREL_KEY("instance"), instance));
    py::check_status(PyObject_GenericSetAttr(descr, OSTREL_KEY("strA"), strA));
}

PyObject* observable_attribute_type() {
    return g_attribute_class;
}

bool is_observable_attribute(PyObject* obj) {
    return g_attribute_class &&
           PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_attribute_class));
}

nb::object make_observable_attribute_class() {
    py::ClassMaker maker(
        "ObservableAttribute",
        "The data descriptor of a watched list attribute: values become observable "
        "lists and every assignment is reported.");
    maker.method("__init__", oa_init, "ObservableAttribute(instance, strA, attr_name, value)");
    maker.method("__get__", oa_get, "The instance's list; the descriptor through the class.");
    maker.method("__set__", oa_set, "Store the value as an observable list and report it.");
    maker.method("__setitem__", oa_setitem, "Item assignment on the bound instance's list.");
    maker.method("__getitem__", oa_getitem, "An element or slice of the bound instance's list.");
    maker.method("__len__", oa_len, "The length of the bound instance's list.");
    maker.method("__iter__", oa_iter, "An iterator over the bound instance's list.");
    maker.method("__getattr__", oa_getattr, "Attributes of the bound instance's list.");
    maker.method("set_instance", oa_set_instance, "Bind another instance and owner.");
    maker.method("_notify", oa_notify, "Report the instance's current value.");

    nb::object bases = py::check(PyTuple_New(0));
    nb::object cls = maker.make(bases.ptr());
    Py_XDECREF(g_attribute_class);
    g_attribute_class = Py_NewRef(cls.ptr());
    return cls;
}

} // namespace ostrel::instrument::registration
