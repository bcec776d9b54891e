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

PyObject* call_setter(PyObject* setter, PyObject* instance, PyObject* value) {
    PyObject* args[] = {instance, value};
    return PyObject_Vectorcall(setter, args, 2, nullptr);
}

PyObject* property_assignment(Hook* hook, PyObject* instance, PyObject* value) {
    PyObject* attr_name = hook->field[AttrName];
    PyObject* setter = hook->field[OriginalSetter];
    PyObject* afterstr = hook->field[Afterstr];
    nb::object keep = nb::borrow(reinterpret_cast<PyObject*>(hook));

    // Silent only for an instance whose `watching` is 0, or one never registered.
    nb::object watching = read_own(instance, OSTREL_KEY("watching"));
    nb::object zero = py::check(PyLong_FromLong(0));
    if (!watching.is_valid() || values_equal(watching.ptr(), zero.ptr()) ||
        !read_own(instance, OSTREL_KEY("_report_user_list")).is_valid())
        return call_setter(setter, instance, value);

    nb::object old = read_or_none(instance, attr_name);
    PyObject* result = call_setter(setter, instance, value);
    if (!result) return nullptr;
    Py_DECREF(result);
    nb::object now = read_or_none(instance, attr_name);

    nb::object one = py::check(PyLong_FromLong(1));
    nb::object users = own_report_users(instance, values_equal(watching.ptr(), one.ptr()));
    if (!values_equal(old.ptr(), now.ptr()) && users.is_valid())
        report_change(users.ptr(), true, [&](const HookPlace& place) {
            return path_change_record(kChanged6, place, instance, attr_name, afterstr, old.ptr(),
                                      now.ptr());
        });
    if (users.is_valid()) follow_path(afterstr, old.ptr(), now.ptr(), users.ptr());
    Py_RETURN_NONE;
}

PyObject* property_setter_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
    Hook* hook = reinterpret_cast<Hook*>(callable);
    PyObject* a[2];
    if (!take_args("traced_property_setter", args, nargsf, kwnames, {"instance", "value"}, a))
        return nullptr;
    return hook_body([&] { return property_assignment(hook, a[0], a[1]); });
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

void register_property_hooks(nb::module_& m) {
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
