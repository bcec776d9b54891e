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

// The previous setter with `sv` = (self, name, value); a null result carries its error.
[[gnu::always_inline]] inline PyObject* pass_on(Hook* hook, PyObject* const* sv) {
    if (hook->generic_setter) {
        if (PyObject_GenericSetAttr(sv[0], sv[1], sv[2]) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    return PyObject_Vectorcall(hook->field[0], sv, 3, nullptr);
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

[[gnu::noinline]] bool handled_outside(PyObject* self, PyObject* name) noexcept {
    for (const Handling& h : t_handling)
        if (h.self == self &&
            (h.name == name || (PyUnicode_Check(h.name) && PyUnicode_Check(name) &&
                                PyUnicode_Compare(h.name, name) == 0)))
            return true;
    return false;
}

[[gnu::noinline]] bool mark_handled(PyObject* self, PyObject* name) noexcept {
    return hook_step([&] {
               t_handling.push_back({self, name});
               return true;
           }) == 1;
}

[[gnu::noinline]] void unmark_handled() noexcept {
    t_handling.pop_back();
}

// Before the previous setter runs: found (the value before) for a watched instance,
// not found for one that is not watched.
[[gnu::noinline]] Found before_store(PyObject* self, PyObject* name) noexcept {
    PyObject* old = nullptr;
    int status = hook_step([&] {
        records::QuietScope quiet;
        nb::object watching = read_own(self, OSTREL_KEY("watching"));
        if (!watching.is_valid() || !equals_one(watching.ptr()) ||
            !read_own(self, OSTREL_KEY("_report_user_list")).is_valid())
            return false; // not watched: the plain assignment only
        old = read_or_none(self, name).release().ptr();
        return true;
    });
    return {old, status};
}

// After the previous setter gave `result`: compares, reports and follows the path.
// Takes over `old`, `result` and a reference to the hook.
[[gnu::noinline, gnu::cold]] PyObject* after_store(Hook* hook, PyObject* self, PyObject* name,
                                                   PyObject* afterstr, PyObject* old,
                                                   PyObject* result) noexcept {
    nb::object keep_hook = nb::steal(reinterpret_cast<PyObject*>(hook));
    nb::object keep_afterstr = nb::steal(afterstr), before = nb::steal(old);
    if (!result) return nullptr; // the user's setter failed: nothing is recorded
    Py_DECREF(result);
    if (py::exiting()) Py_RETURN_NONE; // the program ended while the setter ran
    return hook_body([&]() -> PyObject* {
        records::QuietScope quiet;
        nb::object now = read_or_none(self, name);
        nb::object users = own_report_users(self, true);
        if (!values_equal(before.ptr(), now.ptr()) && users.is_valid())
            report_change(users.ptr(), false, [&](const HookPlace& place) {
                return path_change_record(kChanged5, place, self, name, afterstr, before.ptr(),
                                          now.ptr());
            });
        if (users.is_valid()) follow_path(afterstr, before.ptr(), now.ptr(), users.ptr());
        Py_RETURN_NONE;
    });
}

// The assignment of a watched name. It stays small: it is the C frame that recursion
// through a watched __setattr__ adds per level (the call below it is the user's).
[[gnu::noinline]] PyObject* watched_assignment(Hook* hook, PyObject* const* sv,
                                               PyObject* afterstr) {
    Found old = {nullptr, 0};
    if (!records::QuietScope::active() && !py::exiting() &&
        (t_handling.empty() || !handled_outside(sv[0], sv[1])))
        old = before_store(sv[0], sv[1]);
    if (old.status <= 0) {
        Py_DECREF(afterstr);
        return old.status < 0 ? nullptr : pass_on(hook, sv);
    }
    Py_INCREF(hook); // the user's setter may drop the class's last reference to it
    PyObject* result = nullptr;
    if (mark_handled(sv[0], sv[1])) {
        result = pass_on(hook, sv);
        unmark_handled();
    }
    return after_store(hook, sv[0], sv[1], afterstr, old.value, result);
}

// Entry with (self, name, value) in `sv`: an unwatched name costs the table lookup.
inline PyObject* assignment(Hook* hook, PyObject* const* sv) {
    Found afterstr = find_watched(hook, sv[0], sv[1]);
    if (afterstr.status == 0) return pass_on(hook, sv);
    if (afterstr.status < 0) return nullptr;
    return watched_assignment(hook, sv, afterstr.value);
}

[[gnu::noinline]] PyObject* bound_call(Hook* hook, PyObject* const* args, size_t nargsf,
                                       PyObject* kwnames) {
    PyObject* a[3];
    if (!hook_args("traced_setattr", args, nargsf, kwnames, {"self", "name", "value"}, a))
        return nullptr;
    return assignment(hook, a);
}

PyObject* traced_setattr_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    Hook* hook = reinterpret_cast<Hook*>(callable);
    if (kwnames || PyVectorcall_NARGS(nargsf) != 3) return bound_call(hook, args, nargsf, kwnames);
    return assignment(hook, args);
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

void register_traced_setattr(py::Module& m) {
    m.def(
        "make_traced_setattr",
        [](nb::handle previous) { return make_traced_setattr(previous.ptr()); },
        nb::arg("previous_setter"),
        "A new traced_setattr over the class's previous __setattr__, to store as __setattr__.");
}

} // namespace ostrel::instrument
