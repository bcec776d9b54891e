// The hooks of a derived watch class: derived_setattr (its __setattr__) and
// derived_property_setter (the setter of each wrapped property). Each stores the value
// as the class would without us, compares before and after, reports a change as
// VALUE CHANGED0 / VALUE CHANGED1 to each distinct report user of the object, and
// keeps a deeper path's watch on the object that now holds it.
#include "ostrel/instrument/hook_type.hpp"
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/support.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::instrument {

namespace {

constexpr std::string_view kChanged0 = "-\xe2\x86\x93--------VALUE CHANGED0 in {0} line "
                                       "{1}:{2}\xef\xbc\x8c"
                                       "Derived class -{3}.{4} from {5} to {6}";
constexpr std::string_view kChanged1 = "-\xe2\x86\x93--------VALUE CHANGED1 in {0} line "
                                       "{1}:{2}\xef\xbc\x8c"
                                       "Derived class-{3}.{4} from {5} to {6}";

// super(D, self).__setattr__(name, value): the next __setattr__ after D in the MRO of
// the object's class.
PyObject* next_setattr(PyObject* derived, PyObject* self, PyObject* name, PyObject* value) {
    // Held: a key's __eq__ in a class dictionary may change the class's bases.
    nb::object hold_mro = nb::borrow(Py_TYPE(self)->tp_mro);
    PyObject* mro = hold_mro.ptr();
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != derived)
        ++i;
    for (++i; i < n; ++i) {
        PyObject* cls = PyTuple_GET_ITEM(mro, i);
        nb::object dict = nb::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
        PyObject* setter = dict.is_valid()
                               ? PyDict_GetItemWithError(dict.ptr(), OSTREL_KEY("__setattr__"))
                               : nullptr;
        if (!setter) {
            if (PyErr_Occurred()) return nullptr;
            continue;
        }
        if (setter == object_setattr()) {
            if (PyObject_GenericSetAttr(self, name, value) < 0) return nullptr;
            Py_RETURN_NONE;
        }
        nb::object hold = nb::borrow(setter);
        if (Py_TYPE(setter)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) {
            PyObject* args[] = {self, name, value};
            return PyObject_Vectorcall(setter, args, 3, nullptr);
        }
        descrgetfunc get = Py_TYPE(setter)->tp_descr_get;
        nb::object bound = hold;
        if (get) {
            PyObject* b = get(setter, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
            if (!b) return nullptr;
            bound = nb::steal(b);
        }
        PyObject* args[] = {name, value};
        return PyObject_Vectorcall(bound.ptr(), args, 2, nullptr);
    }
    if (PyObject_GenericSetAttr(self, name, value) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The origin class of D as the registry names it (D's base when it is not listed).
nb::object origin_of(PyObject* derived) {
    nb::object origins = state::value(OSTREL_KEY("patched_class_origins"));
    PyObject* v = PyObject_GetItem(origins.ptr(), derived);
    if (v) return nb::steal(v);
    drop_exception();
    PyObject* bases = reinterpret_cast<PyTypeObject*>(derived)->tp_bases;
    if (bases && PyTuple_GET_SIZE(bases) > 0) return nb::borrow(PyTuple_GET_ITEM(bases, 0));
    return nb::none();
}

// Steps after the value was stored: the records, then the path below.
void after_store(std::string_view tmpl, PyObject* derived, PyObject* obj, PyObject* name,
                 PyObject* afterstr, nb::object& old, nb::object& now) {
    nb::object users = read_own(obj, OSTREL_KEY("_report_user_list"));
    if (!users.is_valid()) return;
    if (!values_equal(old.ptr(), now.ptr()))
        report_change(users.ptr(), false, [&](const HookPlace& place) {
            nb::object origin = origin_of(derived);
            return fill_template(tmpl, {place.file.ptr(), place.line.ptr(), place.text.ptr(),
                                        origin.ptr(), name, old.ptr(), now.ptr()});
        });
    follow_path(afterstr, old.ptr(), now.ptr(), users.ptr());
}

PyObject* derived_setattr_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
    Hook* hook = reinterpret_cast<Hook*>(callable);
    PyObject* a[3];
    if (!take_args("derived_setattr", args, nargsf, kwnames, {"self", "name", "value"}, a))
        return nullptr;
    return hook_body([&]() -> PyObject* {
        nb::object keep = nb::borrow(callable);
        PyObject* derived = hook->field[0];
        nb::object afterstr = watched_afterstr(hook, a[0], a[1]);
        if (!afterstr.is_valid()) return next_setattr(derived, a[0], a[1], a[2]);
        nb::object old = read_or_none(a[0], a[1]);
        PyObject* r = next_setattr(derived, a[0], a[1], a[2]);
        if (!r) return nullptr;
        Py_DECREF(r);
        nb::object now = read_or_none(a[0], a[1]);
        after_store(kChanged0, derived, a[0], a[1], afterstr.ptr(), old, now);
        Py_RETURN_NONE;
    });
}

enum { Derived, AttrName, OriginalSetter, Afterstr };

PyObject* derived_property_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    Hook* hook = reinterpret_cast<Hook*>(callable);
    PyObject* a[5];
    if (!hook_args("derived_property_setter", args, nargsf, kwnames,
                   {"instance", "value", "attr_name", "original_setter", "afterstr"}, a, 3))
        return nullptr;
    return hook_body([&]() -> PyObject* {
        nb::object keep = nb::borrow(callable);
        PyObject* name = a[2] ? a[2] : hook->field[AttrName];
        PyObject* setter = a[3] ? a[3] : hook->field[OriginalSetter];
        PyObject* afterstr = a[4] ? a[4] : hook->field[Afterstr];
        nb::object old = read_or_none(a[0], name);
        PyObject* call_args[] = {a[0], a[1]};
        PyObject* r = PyObject_Vectorcall(setter, call_args, 2, nullptr);
        if (!r) return nullptr;
        Py_DECREF(r);
        nb::object now = read_or_none(a[0], name);
        after_store(kChanged1, hook->field[Derived], a[0], name, afterstr, old, now);
        Py_RETURN_NONE;
    });
}

} // namespace

nb::object make_derived_setattr(PyObject* derived_class) {
    return new_hook(HookKind::DerivedSetattr, {derived_class}, derived_setattr_call);
}

nb::object make_derived_property_setter(PyObject* derived_class, PyObject* attr_name,
                                        PyObject* original_setter, PyObject* afterstr) {
    return new_hook(HookKind::DerivedPropertySetter,
                    {derived_class, attr_name, original_setter, afterstr}, derived_property_call);
}

} // namespace ostrel::instrument
