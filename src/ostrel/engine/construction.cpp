// The first construction of a watched class. At the call event of an __init__, the
// class entries of the watch configuration are walked; an entry whose class is the
// one being constructed, whose instance-name condition holds and whose class still
// has its own initialiser is set up (its hooks and wrappers installed before the
// initialiser's body runs) and the instance is registered as the first one.
#include "ostrel/engine/internal.hpp"
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/registration.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::engine {

namespace {

using namespace instrument;
using namespace instrument::registration;

struct SetUp {
    nb::object condition_A;
    nb::object list_attrs;
};

void set_class_attr(PyObject* cls, const char* name, PyObject* value) {
    py::check_status(PyObject_SetAttrString(cls, name, value));
}

nb::object get_attr(PyObject* obj, const char* name) {
    return py::check(PyObject_GetAttrString(obj, name));
}

bool contains(PyObject* container, PyObject* item) {
    int has = PySequence_Contains(container, item);
    if (has < 0) py::raise_pending();
    return has == 1;
}

// Appends deep copies of the pairs of `pairs` that the class list `list_name` does not
// hold yet; the copies are also added to `also` when given.
void add_new_pairs(PyObject* cls, const char* list_name, PyObject* pairs,
                   PyObject* also = nullptr) {
    nb::object iter = py::check(PyObject_GetIter(pairs));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object pair = nb::steal(raw);
        nb::object list = get_attr(cls, list_name);
        if (contains(list.ptr(), pair.ptr())) continue;
        if (also) py::check_status(PyList_Append(also, deep_copy(pair.ptr()).ptr()));
        py::check(PyObject_CallMethodOneArg(list.ptr(), OSTREL_KEY("append"),
                                            deep_copy(pair.ptr()).ptr()));
    }
    if (PyErr_Occurred()) py::raise_pending();
}

// The class's method `name` (own or inherited), or the module's default method when
// the lookup fails.
nb::object method_or_default(PyObject* cls, const char* name, PyObject* default_key) {
    PyObject* m = PyObject_GetAttrString(cls, name);
    if (m) return nb::steal(m);
    drop_exception();
    return state::value(default_key);
}

// The class set-up: the watch lists on the class, then the hooks and wrappers.
SetUp set_up_class(PyObject* cls, PyObject* class_var_list, PyObject* class_name) {
    nb::object specs = parse_attr_specs(class_var_list);
    set_class_attr(cls, "attr_name_list", deep_copy(specs.ptr()).ptr());
    for (const char* name :
         {"_only_property_attrs_trace_list", "_regular_attrs_trace", "_property_attrs_trace"})
        set_class_attr(cls, name, py::check(PyList_New(0)).ptr());
    nb::object sorted = classify_watched_attrs(cls, specs.ptr());
    nb::object kinds[4];
    py::unpack(sorted.ptr(), kinds, 4);
    nb::object &regular = kinds[0], &settable = kinds[1], &read_only = kinds[2],
               &list_attrs = kinds[3];

    nb::object info = state::value(OSTREL_KEY("class_trace_info"));
    nb::object lines;
    if (truthy(info.ptr()) && contains(info.ptr(), class_name))
        lines = deep_copy(py::check(PyObject_GetItem(info.ptr(), class_name)).ptr());
    else
        lines = py::check(PyList_New(0));
    set_class_attr(cls, "_trace_info_list111qadfe", lines.ptr());

    if (truthy(regular.ptr())) {
        add_new_pairs(cls, "_regular_attrs_trace", regular.ptr());
        nb::object previous = get_attr(cls, "__setattr__");
        set_class_attr(cls, "__setattr__", make_traced_setattr(previous.ptr()).ptr());
    }
    if (truthy(read_only.ptr()))
        add_new_pairs(cls, "_only_property_attrs_trace_list", read_only.ptr());
    if (truthy(settable.ptr())) {
        nb::object to_hook = py::check(PyList_New(0));
        add_new_pairs(cls, "_property_attrs_trace", settable.ptr(), to_hook.ptr());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(to_hook.ptr()); ++i) {
            nb::object pair[2];
            py::unpack(PyList_GET_ITEM(to_hook.ptr(), i), pair, 2);
            PyObject* found = nullptr;
            if (_PyObject_LookupAttr(cls, pair[0].ptr(), &found) < 0) py::raise_pending();
            nb::object prop = found ? nb::steal(found) : nb::none();
            if (!truthy(prop.ptr())) continue;
            nb::object fset = get_attr(prop.ptr(), "fset");
            nb::object hook =
                make_property_setter_hook(pair[0].ptr(), fset.ptr(), pair[1].ptr(), cls);
            // The property's own setter(): its type, getter, deleter and doc stay. A
            // property type whose constructor takes other arguments refuses that; such a
            // property is left as it is (unwatched), so the class behaves as it did, and
            // the rest of the set-up goes on.
            nb::object replaced =
                nb::steal(PyObject_CallMethodOneArg(prop.ptr(), OSTREL_KEY("setter"), hook.ptr()));
            if (!replaced.is_valid()) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise_pending();
                PyErr_Clear();
                continue;
            }
            py::check_status(PyObject_SetAttr(cls, pair[0].ptr(), replaced.ptr()));
        }
    }

    nb::object condition = state::value(OSTREL_KEY("instance_condition"));
    nb::object condition_A =
        py::check(PyObject_CallMethod(condition.ptr(), "replace", "ss", "$item", "self"));

    nb::object init = get_attr(cls, "__init__");
    set_class_attr(
        cls, "__init__",
        wrap_init_for_watch(init.ptr(), class_var_list, condition_A.ptr(), list_attrs.ptr()).ptr());
    nb::object copy = method_or_default(cls, "copy", OSTREL_KEY("default_copy_method"));
    set_class_attr(cls, "copy",
                   wrap_copy_for_watch(copy.ptr(), class_var_list, condition_A.ptr()).ptr());
    nb::object deepcopy = method_or_default(cls, "deepcopy", OSTREL_KEY("default_deepcopy_method"));
    set_class_attr(cls, "deepcopy",
                   wrap_copy_for_watch(deepcopy.ptr(), class_var_list, condition_A.ptr()).ptr());
    set_class_attr(cls, "check_self_del_from_watch", make_unwatch_check(condition_A.ptr()).ptr());
    return {condition_A, list_attrs};
}

void add_list_descriptors(PyObject* self, PyObject* list_attrs) {
    nb::object cls = read_attr(self, OSTREL_KEY("__class__"));
    if (!cls.is_valid() || !PyType_Check(cls.ptr()))
        cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    set_class_attr(cls.ptr(), "list_attrs", list_attrs);
    nb::object make = state::value(OSTREL_KEY("ObservableAttribute"));
    nb::object iter = py::check(PyObject_GetIter(list_attrs));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object pair[2];
        py::unpack(item.ptr(), pair, 2);
        nb::object empty = py::check(PyList_New(0));
        PyObject* args[] = {self, self, pair[0].ptr(), empty.ptr()};
        nb::object descr = py::check(PyObject_Vectorcall(make.ptr(), args, 4, nullptr));
        // The type's own setter: a metaclass __setattr__ does not see our descriptor.
        py::check_status(PyType_Type.tp_setattro(cls.ptr(), pair[0].ptr(), descr.ptr()));
        PyObject* bind[] = {descr.ptr(), self, self};
        py::check(PyObject_VectorcallMethod(OSTREL_KEY("set_instance"), bind, 3, nullptr));
    }
    if (PyErr_Occurred()) py::raise_pending();
}

// Registers the first instance; false when the instance condition rejects it.
bool register_first(PyFrameObject* frame, PyObject* self, const SetUp& setup, PyObject* event,
                    PyObject* arg) {
    if (!mark_watched(self)) return true;

    nb::object use_condition = state::value(OSTREL_KEY("use_instance_condition"));
    if (truthy(use_condition.ptr())) {
        nb::object locals = py::check(PyDict_New());
        py::check_status(PyDict_SetItemString(locals.ptr(), "self", self));
        py::check_status(
            PyDict_SetItemString(locals.ptr(), "frame", reinterpret_cast<PyObject*>(frame)));
        py::check_status(PyDict_SetItemString(locals.ptr(), "event", event));
        py::check_status(PyDict_SetItemString(locals.ptr(), "arg", arg ? arg : Py_None));
        if (!condition_holds(setup.condition_A.ptr(), locals.ptr())) return false;
    }

    // The creation site: the frame that called __init__, or, when that is code the
    // interpreter generated (a data class's __init__), the first frame below it that is
    // not, as the other records name it.
    PyFrameObject* back = PyFrame_GetBack(frame);
    nb::object caller = back ? nb::steal(reinterpret_cast<PyObject*>(back)) : nb::none();
    nb::object site = back ? records::reporting_frame(back) : nb::none();
    PyFrameObject* at = back ? reinterpret_cast<PyFrameObject*>(site.ptr()) : nullptr;
    record_registration(self, "Class Created9-", at, place_of(at));
    if (truthy(setup.list_attrs.ptr())) add_list_descriptors(self, setup.list_attrs.ptr());
    return true;
}

enum class Outcome { Next, Rejected };

Outcome examine_entry(PyFrameObject* frame, PyObject* globals, PyObject* entry, PyObject* event,
                      PyObject* arg) {
    nb::object parts[3];
    py::unpack(entry, parts, 3);
    state::set(OSTREL_KEY("current_class_name"), parts[0]);
    nb::object name = state::value(OSTREL_KEY("current_class_name"));
    if (!contains(globals, name.ptr())) return Outcome::Next;
    nb::object cls = py::check(PyObject_GetItem(globals, name.ptr()));
    PyObject* raw_self = PyFrame_GetVar(frame, OSTREL_KEY("self"));
    if (!raw_self) py::raise_pending();
    nb::object self = nb::steal(raw_self);
    nb::object own_class = get_attr(self.ptr(), "__class__");
    nb::object own_name = get_attr(own_class.ptr(), "__name__");
    int same = PyObject_RichCompareBool(own_name.ptr(), name.ptr(), Py_EQ);
    if (same < 0) py::raise_pending();
    if (!same) return Outcome::Next;

    if (truthy(parts[2].ptr())) {
        PyFrameObject* back = PyFrame_GetBack(frame);
        if (!back) return Outcome::Next;
        nb::object caller = nb::steal(reinterpret_cast<PyObject*>(back));
        records::Place site = records::frame_place(back, false);
        nb::object line = py::check(PyLong_FromLong(site.line));
        if (!is_instance_line(site.file.ptr(), line.ptr(), own_name.ptr(), parts[2].ptr()))
            return Outcome::Next;
    }

    nb::object init = get_attr(cls.ptr(), "__init__");
    nb::object init_code = get_attr(init.ptr(), "__code__");
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    int own = PyObject_RichCompareBool(init_code.ptr(), code.ptr(), Py_EQ);
    if (own < 0) py::raise_pending();
    if (!own) return Outcome::Next;

    SetUp setup = set_up_class(cls.ptr(), parts[1].ptr(), own_name.ptr());
    return register_first(frame, self.ptr(), setup, event, arg) ? Outcome::Next : Outcome::Rejected;
}

} // namespace

bool first_construction(PyFrameObject* frame, PyObject* event, PyObject* arg) {
    nb::object classes = nb::borrow(tables().classes); // held: iterating runs user code
    nb::object entries = py::check(PySequence_List(classes.ptr()));
    nb::object globals = py::check(PyFrame_GetGlobals(frame));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        Outcome outcome = Outcome::Next;
        contained_step([&] {
            outcome =
                examine_entry(frame, globals.ptr(), PyList_GET_ITEM(entries.ptr(), i), event, arg);
        });
        if (outcome == Outcome::Rejected) return false;
    }
    return true;
}

} // namespace ostrel::engine
