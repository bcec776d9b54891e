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

// The next __setattr__ after D in the MRO of the object's class, as super(D, self)
// finds it: status 1 to call with (self, name, value), 2 to call with (name, value)
// (bound), 0 for object.__setattr__ (no value), -1 with the error set.
[[gnu::noinline]] Found next_setter(PyObject* derived, PyObject* self) noexcept {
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
            if (PyErr_Occurred()) return {nullptr, -1};
            continue;
        }
        if (setter == object_setattr()) return {nullptr, 0};
        if (Py_TYPE(setter)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) return {Py_NewRef(setter), 1};
        descrgetfunc get = Py_TYPE(setter)->tp_descr_get;
        if (!get) return {Py_NewRef(setter), 2};
        nb::object hold = nb::borrow(setter);
        PyObject* bound = get(setter, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
        return {bound, bound ? 2 : -1};
    }
    return {nullptr, 0};
}

// super(D, self).__setattr__(name, value) with (self, name, value) in `sv`.
PyObject* next_setattr(PyObject* derived, PyObject* const* sv) {
    Found next = next_setter(derived, sv[0]);
    if (next.status < 0) return nullptr;
    if (next.status == 0) {
        if (PyObject_GenericSetAttr(sv[0], sv[1], sv[2]) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    PyObject* result = next.status == 1 ? PyObject_Vectorcall(next.value, sv, 3, nullptr)
                                        : PyObject_Vectorcall(next.value, sv + 1, 2, nullptr);
    Py_DECREF(next.value);
    return result;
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

// The value before the assignment, read quietly for the record (a new reference; a
// read that raises counts as None).
[[gnu::noinline]] Found value_before(PyObject* obj, PyObject* name) noexcept {
    PyObject* old = nullptr;
    int status = hook_step([&] {
        records::QuietScope quiet;
        old = read_or_none(obj, name).release().ptr();
        return true;
    });
    return {old, status};
}

// Steps after the value was stored: the records, then the path below. Takes over
// `old`, `result` and a reference to the hook.
[[gnu::noinline, gnu::cold]] PyObject* after_store(std::string_view tmpl, Hook* hook, PyObject* obj,
                                                   PyObject* name, PyObject* afterstr,
                                                   PyObject* old, PyObject* result) noexcept {
    nb::object keep_hook = nb::steal(reinterpret_cast<PyObject*>(hook));
    nb::object keep_afterstr = nb::borrow(afterstr), before = nb::steal(old);
    if (!result) return nullptr;
    Py_DECREF(result);
    if (py::exiting()) Py_RETURN_NONE; // the program ended while the setter ran
    return hook_body([&]() -> PyObject* {
        records::QuietScope quiet;
        PyObject* derived = hook->field[0];
        nb::object now = read_or_none(obj, name);
        nb::object users = read_own(obj, OSTREL_KEY("_report_user_list"));
        if (!users.is_valid()) Py_RETURN_NONE;
        if (!values_equal(before.ptr(), now.ptr()))
            report_change(users.ptr(), false, [&](const HookPlace& place) {
                nb::object origin = origin_of(derived);
                return fill_template(tmpl, {place.file.ptr(), place.line.ptr(), place.text.ptr(),
                                            origin.ptr(), name, before.ptr(), now.ptr()});
            });
        follow_path(afterstr, before.ptr(), now.ptr(), users.ptr());
        Py_RETURN_NONE;
    });
}

// The assignment with (self, name, value) in `sv` of a name the class watches.
[[gnu::noinline]] PyObject* derived_assignment(Hook* hook, PyObject* const* sv,
                                               PyObject* afterstr) {
    PyObject* derived = hook->field[0];
    Found old = {nullptr, 0};
    if (!records::QuietScope::active() && !py::exiting()) old = value_before(sv[0], sv[1]);
    if (old.status <= 0) {
        Py_DECREF(afterstr);
        return old.status < 0 ? nullptr : next_setattr(derived, sv);
    }
    Py_INCREF(hook); // the class's setter may drop the class's last reference to the hook
    PyObject* result = next_setattr(derived, sv);
    PyObject* done = after_store(kChanged0, hook, sv[0], sv[1], afterstr, old.value, result);
    Py_DECREF(afterstr);
    return done;
}

PyObject* derived_setattr_entry(Hook* hook, PyObject* const* sv) {
    Found afterstr = find_watched(hook, sv[0], sv[1]);
    if (afterstr.status == 0) return next_setattr(hook->field[0], sv);
    if (afterstr.status < 0) return nullptr;
    return derived_assignment(hook, sv, afterstr.value);
}

[[gnu::noinline]] PyObject* derived_setattr_bound(Hook* hook, PyObject* const* args, size_t nargsf,
                                                  PyObject* kwnames) {
    PyObject* a[3];
    if (!hook_args("derived_setattr", args, nargsf, kwnames, {"self", "name", "value"}, a))
        return nullptr;
    return derived_setattr_entry(hook, a);
}

PyObject* derived_setattr_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
    Hook* hook = reinterpret_cast<Hook*>(callable);
    if (kwnames || PyVectorcall_NARGS(nargsf) != 3)
        return derived_setattr_bound(hook, args, nargsf, kwnames);
    return derived_setattr_entry(hook, args);
}

enum { Derived, AttrName, OriginalSetter, Afterstr };

// The assignment with (instance, value) in `iv` through `setter`.
PyObject* derived_property_assignment(Hook* hook, PyObject* const* iv, PyObject* name,
                                      PyObject* setter, PyObject* afterstr) {
    if (records::QuietScope::active() || py::exiting())
        return PyObject_Vectorcall(setter, iv, 2, nullptr);
    Found old = value_before(iv[0], name);
    if (old.status < 0) return nullptr;
    Py_INCREF(hook); // the setter may drop the property's last reference to the hook
    PyObject* result = PyObject_Vectorcall(setter, iv, 2, nullptr);
    return after_store(kChanged1, hook, iv[0], name, afterstr, old.value, result);
}

// A call that names the bound values itself (they are its last three parameters).
[[gnu::noinline]] PyObject* derived_property_bound(Hook* hook, PyObject* const* args, size_t nargsf,
                                                   PyObject* kwnames) {
    PyObject* a[5];
    if (!hook_args("derived_property_setter", args, nargsf, kwnames,
                   {"instance", "value", "attr_name", "original_setter", "afterstr"}, a, 3))
        return nullptr;
    // Held: a setter given here is no field of the hook.
    nb::object name = nb::borrow(a[2] ? a[2] : hook->field[AttrName]);
    nb::object setter = nb::borrow(a[3] ? a[3] : hook->field[OriginalSetter]);
    nb::object afterstr = nb::borrow(a[4] ? a[4] : hook->field[Afterstr]);
    return derived_property_assignment(hook, a, name.ptr(), setter.ptr(), afterstr.ptr());
}

PyObject* derived_property_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    Hook* hook = reinterpret_cast<Hook*>(callable);
    if (kwnames || PyVectorcall_NARGS(nargsf) != 2)
        return derived_property_bound(hook, args, nargsf, kwnames);
    return derived_property_assignment(hook, args, hook->field[AttrName],
                                       hook->field[OriginalSetter], hook->field[Afterstr]);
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
