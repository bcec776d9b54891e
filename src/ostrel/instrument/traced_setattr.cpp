// The replacement __setattr__ of a watched class. A name that the class's
// _regular_attrs_trace does not list costs one table lookup and the previous setter;
// a watched name on a watched instance is compared before and after the assignment,
// and a change is reported to each distinct report user as VALUE CHANGED5.
#include "ostrel/instrument/hook_type.hpp"
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/support.hpp"

#include <vector>

namespace ostrel::instrument {

namespace {

constexpr std::string_view kChanged5 =
    "-\xe2\x86\x93--------VALUE CHANGED5 in {0} line {1}:{2}\xef\xbc\x8c{3}.{4} changed/together "
    "with {5} from {6} to {7}";

// The previous setter with (self, name, value); a null result carries its error.
inline PyObject* pass_on(Hook* hook, PyObject* self, PyObject* name, PyObject* value) {
    if (hook->generic_setter) {
        if (PyObject_GenericSetAttr(self, name, value) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    PyObject* args[] = {self, name, value};
    return PyObject_Vectorcall(hook->field[0], args, 3, nullptr);
}

// The watched assignments that this thread's traced_setattr hooks are making, innermost
// last. A subclass's own __setattr__ that calls super().__setattr__ reaches the base
// class's hook inside the subclass's hook for the same object and name: that inner hook
// only stores, so that one assignment is reported once, by the outer hook, at the
// user's statement. Only traced_setattr inside traced_setattr is affected; the hooks
// of derived watch classes nest as they do.
struct Handling {
    PyObject* self;
    PyObject* name;
};
thread_local std::vector<Handling> t_handling;

bool handled_outside(PyObject* self, PyObject* name) {
    for (const Handling& h : t_handling)
        if (h.self == self &&
            (h.name == name || (PyUnicode_Check(h.name) && PyUnicode_Check(name) &&
                                PyUnicode_Compare(h.name, name) == 0)))
            return true;
    return false;
}

// The previous setter while the assignment is marked as handled by this hook.
PyObject* pass_on_handled(Hook* hook, PyObject* self, PyObject* name, PyObject* value) {
    t_handling.push_back({self, name});
    PyObject* result = pass_on(hook, self, name, value);
    t_handling.pop_back();
    return result;
}

[[gnu::noinline]] PyObject* watched_assignment(Hook* hook, PyObject* self, PyObject* name,
                                               PyObject* value, PyObject* afterstr) {
    if (!t_handling.empty() && handled_outside(self, name)) return pass_on(hook, self, name, value);
    nb::object watching = read_own(self, OSTREL_KEY("watching"));
    if (!watching.is_valid() || !equals_one(watching.ptr()) ||
        !read_own(self, OSTREL_KEY("_report_user_list")).is_valid())
        return pass_on(hook, self, name, value); // not watched: the plain assignment only

    nb::object keep_afterstr = nb::borrow(afterstr);
    nb::object old = read_or_none(self, name);
    PyObject* result = pass_on_handled(hook, self, name, value);
    if (!result) return nullptr; // the user's setter failed: nothing is recorded
    Py_DECREF(result);
    nb::object now = read_or_none(self, name);

    nb::object users = own_report_users(self, true);
    if (!values_equal(old.ptr(), now.ptr()) && users.is_valid())
        report_change(users.ptr(), false, [&](const HookPlace& place) {
            return path_change_record(kChanged5, place, self, name, afterstr, old.ptr(), now.ptr());
        });
    if (users.is_valid()) follow_path(afterstr, old.ptr(), now.ptr(), users.ptr());
    Py_RETURN_NONE;
}

PyObject* traced_setattr_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    Hook* hook = reinterpret_cast<Hook*>(callable);
    PyObject* a[3];
    if (!take_args("traced_setattr", args, nargsf, kwnames, {"self", "name", "value"}, a))
        return nullptr;
    return hook_body([&]() -> PyObject* {
        nb::object afterstr = watched_afterstr(hook, a[0], a[1]);
        if (!afterstr.is_valid()) return pass_on(hook, a[0], a[1], a[2]);
        return watched_assignment(hook, a[0], a[1], a[2], afterstr.ptr());
    });
}

} // namespace

nb::object make_traced_setattr(PyObject* previous_setter) {
    // A class set up after a watched base reads the base's hook as its __setattr__: the
    // new hook wraps what that hook wrapped, so an assignment is reported once.
    PyObject* previous = previous_setter;
    while (Hook* inner = as_hook(previous, HookKind::TracedSetattr))
        previous = inner->field[0];
    nb::object hook = new_hook(HookKind::TracedSetattr, {previous}, traced_setattr_call);
    reinterpret_cast<Hook*>(hook.ptr())->generic_setter = previous == object_setattr();
    return hook;
}

void register_traced_setattr(nb::module_& m) {
    m.def(
        "make_traced_setattr",
        [](nb::handle previous) { return make_traced_setattr(previous.ptr()); },
        nb::arg("previous_setter"),
        "A new traced_setattr over the class's previous __setattr__, to store as __setattr__.");
}

} // namespace ostrel::instrument
