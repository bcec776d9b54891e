// The construction wrapper: every construction of a watched class registers the new
// instance ("Class created8", the registries, the list descriptors) before the class's
// own initialiser runs. Also the creation-line lookup the trace engine uses.
#include "ostrel/instrument/registration.hpp"
#include "ostrel/startup/state.hpp"

#include <vector>

namespace ostrel::instrument::registration {

namespace {

// Instances whose construction a wrapper of this thread is running.
using Constructing = InProgress<struct ConstructKind>;

// Whether `frame` runs `code` with `self` as its first argument.
bool runs_for(PyFrameObject* frame, PyCodeObject* code, PyObject* self) {
    nb::object running = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (running.ptr() != reinterpret_cast<PyObject*>(code) || code->co_argcount < 1) return false;
    nb::object names = nb::steal(PyCode_GetVarnames(code));
    if (!names.is_valid()) {
        drop_exception();
        return false;
    }
    PyObject* first = PyFrame_GetVar(frame, PyTuple_GET_ITEM(names.ptr(), 0));
    if (!first) {
        drop_exception();
        return false;
    }
    Py_DECREF(first);
    return first == self;
}

// The trace engine registers the first instance of a watched class itself and then runs
// the class's own initialiser unwrapped: while that initialiser runs for `self` on this
// thread, the construction is already registered, and a base's wrapper reached from it
// (through super()) is part of that construction.
bool constructed_by_engine(PyObject* wrapper, PyObject* self) {
    PyObject* init = _PyType_Lookup(Py_TYPE(self), OSTREL_KEY("__init__"));
    Hook* own = init && init != wrapper ? as_hook(init, HookKind::WatchedInit) : nullptr;
    if (!own || !own->names.wrapped || !PyFunction_Check(own->names.wrapped)) return false;
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(own->names.wrapped));
    PyFrameObject* innermost = PyEval_GetFrame();
    if (!innermost) return false;
    nb::object frame = nb::borrow(reinterpret_cast<PyObject*>(innermost));
    while (true) {
        PyFrameObject* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
        if (runs_for(f, code, self)) return true;
        PyFrameObject* back = PyFrame_GetBack(f);
        if (!back) return false;
        frame = nb::steal(reinterpret_cast<PyObject*>(back));
    }
}

// The construction site matches a recorded creation line of the class.
bool on_creation_line(PyObject* entries, const records::Place& place) {
    nb::object site_line = py::check(PyLong_FromLong(place.line));
    return any_item(entries, [&](PyObject* entry) {
        nb::object zero = py::check(PyLong_FromLong(0));
        nb::object one = py::check(PyLong_FromLong(1));
        return py::contained(
            [&] {
                nb::object file = py::check(PyObject_GetItem(entry, zero.ptr()));
                if (!same_member(file.ptr(), place.file.ptr())) return false;
                nb::object lines = py::check(PyObject_GetItem(entry, one.ptr()));
                int has = PySequence_Contains(lines.ptr(), site_line.ptr());
                if (has < 0) py::raise_pending();
                return has == 1;
            },
            false);
    });
}

// The class's list attributes get the class's shared descriptor bound to `self`, or a
// new one when the class holds none.
void bind_list_descriptors(PyObject* self) {
    nb::object cls = read_attr(self, OSTREL_KEY("__class__"));
    if (!cls.is_valid() || !PyType_Check(cls.ptr()))
        cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    nb::object list_attrs = read_attr(cls.ptr(), OSTREL_KEY("list_attrs"));
    if (!list_attrs.is_valid() || !truthy(list_attrs.ptr())) return;
    nb::object iter = py::check(PyObject_GetIter(list_attrs.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object pair = py::check(PySequence_Tuple(item.ptr()));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "list_attrs items unpack into 2 values, not %zd",
                         PyTuple_GET_SIZE(pair.ptr()));
            py::raise_pending();
        }
        PyObject* name = PyTuple_GET_ITEM(pair.ptr(), 0);
        nb::object current = read_attr(cls.ptr(), name);
        if (current.is_valid() && is_observable_attribute(current.ptr())) {
            descriptor_set_instance(current.ptr(), self, self);
            continue;
        }
        nb::object descr = new_descriptor(self, self, name);
        // The type's own setter: a metaclass __setattr__ does not see our descriptor.
        // A class that refuses it keeps its attribute, and nothing is reported for it.
        if (PyType_Type.tp_setattro(cls.ptr(), name, descr.ptr()) < 0) {
            drop_exception();
            continue;
        }
        nb::object empty = py::check(PyList_New(0));
        descriptor_first_value(descr.ptr(), self, empty.ptr());
    }
    if (PyErr_Occurred()) py::raise_pending();
}

void register_instance(Hook* wrapper, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Py_ssize_t first_kw) {
    if (!mark_watched(self)) return;

    nb::object use_condition = state::value(OSTREL_KEY("use_instance_condition"));
    if (truthy(use_condition.ptr()) &&
        !call_condition_holds(wrapper->field[0], self, args, nargs, kwnames, first_kw, wrapper))
        return;

    HookFrame site;
    records::Place place = place_of(site.get());
    nb::object lines = read_attr(self, OSTREL_KEY("_trace_info_list111qadfe"));
    if (lines.is_valid() && truthy(lines.ptr()) && !on_creation_line(lines.ptr(), place)) return;

    record_registration(self, "Class created8-", site.get(), place);
    bind_list_descriptors(self);
}

// The wrapped initialiser's call; None for its result, as it gives the construction.
PyObject* run_initialiser(PyObject* wrapped, PyObject* const* call_args, Py_ssize_t nargs,
                          PyObject* call_kwnames) {
    PyObject* result = PyObject_Vectorcall(wrapped, call_args, (size_t)nargs, call_kwnames);
    if (!result) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

// The construction of `self` = call_args[0]: registers it unless this thread already
// registers it or our own code is formatting user values, then runs the wrapped
// initialiser. Our steps run in entries of their own; the initialiser, which may run as
// long as the program likes, is called outside any entry and with no handle of ours held.
PyObject* construct(PyObject* callable, PyObject* const* call_args, Py_ssize_t nargs,
                    PyObject* call_kwnames) {
    Hook* wrapper = reinterpret_cast<Hook*>(callable);
    PyObject* self = call_args[0];
    int fresh = records::QuietScope::active() ? 0 : hook_step([&] {
        return !Constructing::contains(self) && !constructed_by_engine(callable, self);
    });
    if (fresh < 0) return nullptr;
    if (!fresh) return run_initialiser(wrapper->names.wrapped, call_args, nargs, call_kwnames);
    Constructing mark(self);
    if (hook_step([&] {
            register_instance(wrapper, self, call_args, nargs, call_kwnames, -1);
            return true;
        }) < 0)
        return nullptr;
    return run_initialiser(wrapper->names.wrapped, call_args, nargs, call_kwnames);
}

// A call that gives the instance as the keyword self: it becomes the first positional
// argument of the construction.
[[gnu::noinline, gnu::cold]] PyObject*
construct_by_keyword(PyObject* callable, PyObject* const* args, PyObject* kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject*> moved;
    PyObject* moved_names = nullptr; // a new reference when it is made
    if (hook_step([&] {
            Py_ssize_t self_kw = -1;
            for (Py_ssize_t k = 0; k < nkw; ++k)
                if (py::text_equals(PyTuple_GET_ITEM(kwnames, k), "self")) self_kw = k;
            if (self_kw < 0) missing_self("watched_init");
            moved.push_back(args[self_kw]);
            nb::object names = py::check(PyTuple_New(nkw - 1));
            for (Py_ssize_t k = 0, j = 0; k < nkw; ++k) {
                if (k == self_kw) continue;
                moved.push_back(args[k]);
                PyTuple_SET_ITEM(names.ptr(), j++, Py_NewRef(PyTuple_GET_ITEM(kwnames, k)));
            }
            if (nkw > 1) moved_names = names.release().ptr();
            return true;
        }) < 0)
        return nullptr;
    PyObject* result = construct(callable, moved.data(), 1, moved_names);
    Py_XDECREF(moved_names);
    return result;
}

PyObject* watched_init(PyObject* callable, PyObject* const* args, size_t nargsf,
                       PyObject* kwnames) {
    if (py::exiting()) // the program is ending: its own initialiser only
        return PyObject_Vectorcall(reinterpret_cast<Hook*>(callable)->names.wrapped, args, nargsf,
                                   kwnames);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 0) return construct_by_keyword(callable, args, kwnames);
    return construct(callable, args, nargs, kwnames);
}

} // namespace

bool mark_watched(PyObject* self) {
    // Bookkeeping goes through the generic setter; an object that refuses it (slots,
    // a class without instance dictionaries) stays unwatched.
    nb::object users = py::check(PyList_New(1));
    PyList_SET_ITEM(users.ptr(), 0, Py_NewRef(self));
    if (!store_own(self, OSTREL_KEY("_report_user_list"), users.ptr())) return false;
    nb::object one = py::check(PyLong_FromLong(1));
    if (!store_own(self, OSTREL_KEY("watching"), one.ptr())) {
        // Nothing stays half-registered.
        if (PyObject_GenericSetAttr(self, OSTREL_KEY("_report_user_list"), nullptr) < 0 &&
            !py::contain_exception())
            py::raise_pending();
        return false;
    }
    nb::object watching = read_attr(self, OSTREL_KEY("watching"));
    return watching.is_valid() && equals_one(watching.ptr());
}

void record_registration(PyObject* self, std::string_view label, PyFrameObject* site,
                         const records::Place& place) {
    nb::object chain = current_chain(site);
    nb::object created = state::value(OSTREL_KEY("created_instances"));
    py::check(PyObject_CallMethodOneArg(created.ptr(), OSTREL_KEY("append"), self));
    nb::object cls_name = class_name(self);
    Text record;
    record.add("-\xe2\x86\x93--------").add(label).show(cls_name.ptr()).add(" in ").place(place);
    nb::object text = record.done();
    py::contained(
        [&] {
            records::report(self, chain.ptr(), text.ptr(), self);
            return true;
        },
        false);

    nb::object props = read_attr(self, OSTREL_KEY("_only_property_attrs_trace_list"));
    if (props.is_valid() && truthy(props.ptr()) && hashable(self)) add_property_watch(self);
    prune_older_registration();
}

nb::object wrap_init_for_watch(PyObject* original_method, PyObject*, PyObject* condition_A,
                               PyObject*) {
    // A set-up over an inherited wrapper wraps what that wrapper wrapped.
    PyObject* original = original_method;
    while (Hook* inner = as_hook(original, HookKind::WatchedInit)) {
        if (!inner->names.wrapped) break;
        original = inner->names.wrapped;
    }
    // Its name, doc and other attributes are those of the initialiser it wraps.
    nb::object fn = new_named_hook(HookKind::WatchedInit, "watched_init", "watched_init", nullptr,
                                   watched_init, original, {condition_A});
    // A code object of its own: never the wrapped initialiser's.
    PyCodeObject* code = PyCode_NewEmpty("<ostrel>", "watched_init", 1);
    if (!code) py::raise_pending();
    reinterpret_cast<Hook*>(fn.ptr())->names.code = reinterpret_cast<PyObject*>(code);
    return fn;
}

bool is_instance_line(PyObject* filename, PyObject* linenoA, PyObject* this_class_name,
                      PyObject* instance_names) {
    auto member = [](PyObject* container, PyObject* key) {
        int has = PySequence_Contains(container, key);
        if (has < 0) py::raise_pending();
        return has == 1;
    };
    nb::object files = state::value(OSTREL_KEY("trace_class_lines_dict"));
    if (!member(files.ptr(), filename)) return false;
    nb::object classes = py::check(PyObject_GetItem(files.ptr(), filename));
    if (!member(classes.ptr(), this_class_name)) return false;
    nb::object names = py::check(PyObject_GetItem(classes.ptr(), this_class_name));
    nb::object iter = py::check(PyObject_GetIter(instance_names));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object name = nb::steal(raw);
        if (!member(names.ptr(), name.ptr())) continue;
        nb::object lines = py::check(PyObject_GetItem(names.ptr(), name.ptr()));
        if (member(lines.ptr(), linenoA)) return true;
    }
    if (PyErr_Occurred()) py::raise_pending();
    return false;
}

} // namespace ostrel::instrument::registration
