// The copy wrapper: a call of copy() or deepcopy() on a watched object registers the
// object again, in memory only (a "VALUE INIT" text in trace_records, its watched path
// objects in instance_path_values), then runs the wrapped method.
#include "ostrel/instrument/registration.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::instrument::registration {

namespace {

// Objects that a copy wrapper of this thread is copying right now.
using Copying = InProgress<struct CopyKind>;

// The object is among its own report users. A watched object whose list does not hold
// itself shares another object's list (a shallow copy of it): it gets a list of its own,
// so the other object's list never gains the copy.
void ensure_own_report_user(PyObject* self) {
    nb::object users = read_attr(self, OSTREL_KEY("_report_user_list"));
    if (users.is_valid()) {
        nb::object watching = read_attr(self, OSTREL_KEY("watching"));
        bool watched = watching.is_valid() && equals_one(watching.ptr());
        if (watched && !contains_identity(users.ptr(), self)) {
            users = nb::object();
        } else {
            if (contains_contained(users.ptr(), self)) return;
            PyObject* r = PyObject_CallMethodOneArg(users.ptr(), OSTREL_KEY("append"), self);
            if (!r && !py::contain_exception()) py::raise_pending();
            Py_XDECREF(r);
            return;
        }
    }
    nb::object fresh = py::check(PyList_New(1));
    PyList_SET_ITEM(fresh.ptr(), 0, Py_NewRef(self));
    store_own(self, OSTREL_KEY("_report_user_list"), fresh.ptr());
}

// registry[key] = value where the key's own comparison may raise (then skipped).
void set_entry(PyObject* registry, PyObject* key, PyObject* value) {
    if (PyObject_SetItem(registry, key, value) < 0 && !py::contain_exception()) py::raise_pending();
}

void register_copy(Hook* wrapper, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    PyObject* class_var_list = wrapper->field[0];
    PyObject* condition = wrapper->field[1];
    ensure_own_report_user(self);

    nb::object watching = read_attr(self, OSTREL_KEY("watching"));
    if (!watching.is_valid() || !equals_one(watching.ptr())) return;

    nb::object use_condition = state::value(OSTREL_KEY("use_instance_condition"));
    if (truthy(use_condition.ptr()) &&
        !call_condition_holds(condition, self, args, nargs, kwnames, -1, wrapper))
        return;

    records::Place place = current_place();
    nb::object paths;
    {
        records::QuietScope quiet; // the values along the paths feed the record
        paths = collect_watched_path_objects(self, class_var_list);
    }

    nb::object created = state::value(OSTREL_KEY("created_instances"));
    py::check(PyObject_CallMethodOneArg(created.ptr(), OSTREL_KEY("append"), self));

    nb::object cls_name = class_name(self);
    Text record;
    record.add("-\xe2\x86\x93--------VALUE INIT in ")
        .place(place)
        .add("\xef\xbc\x8c"
             "CREATING Class-")
        .show(cls_name.ptr())
        .add("\xef\xbc\x8c")
        .show(class_var_list)
        .add(" : ")
        .show(paths.ptr());
    nb::object text = record.done();
    nb::object texts = py::check(PyList_New(1));
    PyList_SET_ITEM(texts.ptr(), 0, text.release().ptr());
    nb::object store = state::value(OSTREL_KEY("trace_records"));
    {
        records::QuietScope quiet; // the store hashes and compares the object
        nb::object key = records::store_key(self);
        set_entry(store.ptr(), key.ptr(), texts.ptr());
    }

    bool can_key = hashable(self);
    if (can_key) {
        nb::object path_values = state::value(OSTREL_KEY("instance_path_values"));
        set_entry(path_values.ptr(), self, paths.ptr());
    }

    nb::object props = read_attr(self, OSTREL_KEY("_only_property_attrs_trace_list"));
    if (props.is_valid() && truthy(props.ptr()) && can_key) add_property_watch(self);
    prune_older_registration();
}

// The registration runs in an entry of its own; the wrapped method, which may run as long
// as the program likes, is called outside any entry and with no handle of ours held.
PyObject* watched_copy(PyObject* callable, PyObject* const* args, size_t nargsf,
                       PyObject* kwnames) {
    Hook* wrapper = reinterpret_cast<Hook*>(callable);
    if (py::exiting()) // the program is ending: its own method only
        return PyObject_Vectorcall(wrapper->names.wrapped, args, nargsf, kwnames);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 0) return hook_body([]() -> PyObject* { missing_self("watched_copy"); });
    PyObject* self = args[0];
    if (records::QuietScope::active() || Copying::contains(self))
        return PyObject_Vectorcall(wrapper->names.wrapped, args, (size_t)nargs, kwnames);
    Copying mark(self);
    if (hook_step([&] {
            register_copy(wrapper, self, args, nargs, kwnames);
            return true;
        }) < 0)
        return nullptr;
    return PyObject_Vectorcall(wrapper->names.wrapped, args, (size_t)nargs, kwnames);
}

} // namespace

nb::object wrap_copy_for_watch(PyObject* original_method, PyObject* class_var_list,
                               PyObject* condition_A) {
    // A set-up over an inherited wrapper wraps what that wrapper wrapped.
    PyObject* original = original_method;
    while (Hook* inner = as_hook(original, HookKind::WatchedCopy)) {
        if (!inner->names.wrapped) break;
        original = inner->names.wrapped;
    }
    // Its name, doc and other attributes are those of the method it wraps.
    return new_named_hook(HookKind::WatchedCopy, "watched_copy", "watched_copy", nullptr,
                          watched_copy, original, {class_var_list, condition_A});
}

nb::object collect_watched_path_objects(PyObject* instance, PyObject* class_var_list) {
    nb::object result = py::check(PyList_New(0));
    nb::object iter = py::check(PyObject_GetIter(class_var_list));
    nb::object prefix = py::str("$item.");
    nb::object empty = py::str("");
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object spec = nb::steal(raw);
        nb::object path = py::check(PyObject_CallMethodObjArgs(spec.ptr(), OSTREL_KEY("replace"),
                                                               prefix.ptr(), empty.ptr(), nullptr));
        nb::object walk = state::value(OSTREL_KEY("objects_on_attr_path"));
        PyObject* call_args[] = {instance, path.ptr()};
        nb::object objects = py::check(PyObject_Vectorcall(walk.ptr(), call_args, 2, nullptr));
        nb::object extended = py::check(PySequence_InPlaceConcat(result.ptr(), objects.ptr()));
    }
    if (PyErr_Occurred()) py::raise_pending();
    return result;
}

void check_attr_path_prefixes(PyObject* instance, PyObject* name, PyObject* afterstr) {
    // The path is name followed by the components of afterstr; every prefix of it,
    // from name alone to the whole path, is followed from the instance.
    nb::object parts = py::check(PyList_New(1));
    PyList_SET_ITEM(parts.ptr(), 0, Py_NewRef(name));
    if (truthy(afterstr)) {
        nb::object rest = py::check(PyObject_CallMethod(afterstr, "split", "s", "."));
        py::check_status(PyList_SetSlice(parts.ptr(), 1, 1, rest.ptr()));
    }
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    for (Py_ssize_t i = 1; i <= n; ++i) {
        nb::object prefix = py::check(PyList_GetSlice(parts.ptr(), 0, i));
        nb::object resolve = state::value(OSTREL_KEY("resolve_attr_chain"));
        PyObject* call_args[] = {instance, prefix.ptr()};
        py::check(PyObject_Vectorcall(resolve.ptr(), call_args, 2, nullptr));
    }
}

} // namespace ostrel::instrument::registration
