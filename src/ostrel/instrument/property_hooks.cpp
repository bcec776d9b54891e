// The wrapped setter of a watched settable property of a watched class. It stores
// through the property's previous setter and reports a change as VALUE CHANGED6 to
// the distinct report users that were registered with a creation record.
#include "ostrel/instrument/hook_type.hpp"
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/support.hpp"

#include <vector>

namespace ostrel::instrument {

namespace {

constexpr std::string_view kChanged6 =
    "-\xe2\x86\x93--------VALUE CHANGED6 in {0} line {1}:{2}\xef\xbc\x8c{3}.{4} changed/together "
    "with.{5} from {6} to {7}";

enum { AttrName, OriginalSetter, Afterstr, Owner };

[[gnu::always_inline]] inline PyObject* call_setter(PyObject* setter, PyObject* const* iv) {
    return PyObject_Vectorcall(setter, iv, 2, nullptr);
}

// Before the setter runs: the value before (a new reference) for a watched instance;
// nothing for an instance whose `watching` is 0, or one never registered.
struct Before {
    PyObject* old;
    int status; // 2: watched with `watching` 1, 1: watched, 0: not, -1: an error is set
};

[[gnu::noinline]] Before before_assignment(Hook* hook, PyObject* instance) noexcept {
    PyObject* old = nullptr;
    bool is_one = false;
    int status = hook_step([&] {
        records::QuietScope quiet;
        nb::object watching = read_own(instance, OSTREL_KEY("watching"));
        nb::object zero = py::check(PyLong_FromLong(0));
        if (!watching.is_valid() || values_equal(watching.ptr(), zero.ptr()) ||
            !read_own(instance, OSTREL_KEY("_report_user_list")).is_valid())
            return false;
        is_one = equals_one(watching.ptr());
        old = read_or_none(instance, hook->field[AttrName]).release().ptr();
        return true;
    });
    return {old, status == 1 && is_one ? 2 : status};
}

// After the setter gave `result`: compares, reports and follows the path. Takes over
// `old`, `result` and a reference to the hook.
[[gnu::noinline, gnu::cold]] PyObject* after_assignment(Hook* hook, PyObject* instance,
                                                        PyObject* old, PyObject* result,
                                                        bool require_self) noexcept {
    nb::object keep_hook = nb::steal(reinterpret_cast<PyObject*>(hook));
    nb::object before = nb::steal(old);
    if (!result) return nullptr;
    Py_DECREF(result);
    if (py::exiting()) Py_RETURN_NONE; // the program ended while the setter ran
    return hook_body([&]() -> PyObject* {
        records::QuietScope quiet;
        PyObject* attr_name = hook->field[AttrName];
        PyObject* afterstr = hook->field[Afterstr];
        nb::object now = read_or_none(instance, attr_name);
        nb::object users = own_report_users(instance, require_self);
        if (!values_equal(before.ptr(), now.ptr()) && users.is_valid())
            report_change(users.ptr(), true, [&](const HookPlace& place) {
                return path_change_record(kChanged6, place, instance, attr_name, afterstr,
                                          before.ptr(), now.ptr());
            });
        if (users.is_valid()) follow_path(afterstr, before.ptr(), now.ptr(), users.ptr());
        Py_RETURN_NONE;
    });
}

// The assignment with (instance, value) in `iv`. It stays small: it is the C frame that
// recursion through a watched property setter adds per level.
PyObject* property_assignment(Hook* hook, PyObject* const* iv) {
    PyObject* setter = hook->field[OriginalSetter];
    if (records::QuietScope::active() || py::exiting()) return call_setter(setter, iv);
    Before before = before_assignment(hook, iv[0]);
    if (before.status <= 0) return before.status < 0 ? nullptr : call_setter(setter, iv);
    Py_INCREF(hook); // the setter may drop the property's last reference to the hook
    PyObject* result = call_setter(setter, iv);
    return after_assignment(hook, iv[0], before.old, result, before.status == 2);
}

[[gnu::noinline]] PyObject* bound_call(Hook* hook, PyObject* const* args, size_t nargsf,
                                       PyObject* kwnames) {
    PyObject* a[2];
    if (!hook_args("traced_property_setter", args, nargsf, kwnames, {"instance", "value"}, a))
        return nullptr;
    return property_assignment(hook, a);
}

PyObject* property_setter_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
    Hook* hook = reinterpret_cast<Hook*>(callable);
    if (kwnames || PyVectorcall_NARGS(nargsf) != 2) return bound_call(hook, args, nargsf, kwnames);
    return property_assignment(hook, args);
}

bool same_pair(Hook* h, PyObject* attr_name, PyObject* afterstr) {
    return same_member(h->field[AttrName], attr_name) && same_member(h->field[Afterstr], afterstr);
}

nb::object property_hook(PyObject* attr_name, PyObject* setter, PyObject* afterstr,
                         PyObject* owner) {
    return new_hook(HookKind::TracedPropertySetter, {attr_name, setter, afterstr, owner},
                    property_setter_call);
}

} // namespace

nb::object make_property_setter_hook(PyObject* attr_name, PyObject* original_setter,
                                     PyObject* afterstr, PyObject* owner_class) {
    // Hooks of one property chain when one class's set-up watches it with several paths
    // below it. A class set up after a watched base finds the base's hooks as the
    // property's setter: the new hook wraps what those wrapped, so that one assignment
    // is reported once, for the class's own paths. The hooks that stay (this class's
    // own, or, without an owner class, those for another pair) are rebuilt over it.
    PyObject* owner = owner_class && owner_class != Py_None ? owner_class : nullptr;
    auto stays = [&](Hook* h) {
        if (owner && h->field[Owner] != owner) return false;
        return !same_pair(h, attr_name, afterstr);
    };
    std::vector<Hook*> chain; // outermost first
    PyObject* bottom = original_setter;
    while (Hook* h = as_hook(bottom, HookKind::TracedPropertySetter)) {
        chain.push_back(h);
        bottom = h->field[OriginalSetter];
    }
    bool rebuild = false;
    for (Hook* h : chain)
        rebuild = rebuild || !stays(h);
    nb::object under = nb::borrow(original_setter);
    if (rebuild) {
        under = nb::borrow(bottom);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if (stays(*it))
                under = property_hook((*it)->field[AttrName], under.ptr(), (*it)->field[Afterstr],
                                      (*it)->field[Owner]);
    }
    return property_hook(attr_name, under.ptr(), afterstr, owner ? owner : Py_None);
}

void register_property_hooks(py::Module& m) {
    m.def(
        "make_property_setter_hook",
        [](nb::handle attr_name, nb::handle original_setter, nb::handle afterstr,
           nb::handle owner_class) {
            return make_property_setter_hook(attr_name.ptr(), original_setter.ptr(), afterstr.ptr(),
                                             owner_class.ptr());
        },
        nb::arg("attr_name"), nb::arg("original_setter").none(), nb::arg("afterstr"), nb::kw_only(),
        nb::arg("owner_class").none() = nb::none(),
        "A new traced_property_setter for one watched settable property.");
}

} // namespace ostrel::instrument
