// Item property tracing and line waiting: functions that code importing the module may
// call. patch_from_watch_list moves one object to a derived watch class;
// add_item_property_trace evaluates member specifications for one named item;
// wait_line_trace waits in one frame for a line; resolve_attr_chain follows names.
#include "ostrel/instrument/hook_type.hpp"
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/support.hpp"
#include "ostrel/records/records.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::instrument {

namespace {

// The placeholders follow the order of the list that item_setter_call passes: file name, line
// number, line text, expression, value before, value after. A change to the order on one side must
// be made on the other too.
constexpr std::string_view kChanged2 =
    "-\xe2\x86\x93--------VALUE CHANGED2 in {0} line {1}:{2}\xef\xbc\x8c-{3} from {4} to {5}";

// The mapping is searched by value: its keys are the derived classes and its values the classes
// they were made from. A class already derived for another object is thus reused for this one.
// Only when the lookup gives nothing true are the specifications parsed and handed to
// patch_instance_class.
void patch_from_watch_list(PyObject* instance) {
    nb::object origins = state::value(OSTREL_KEY("patched_class_origins"));
    nb::object cls = py::check(PyObject_GetAttr(instance, OSTREL_KEY("__class__")));
    nb::object derived = find_key_by_value(origins.ptr(), cls.ptr());
    if (truthy(derived.ptr())) {
        // An object that refuses a class change stays as it is.
        store_own(instance, OSTREL_KEY("__class__"), derived.ptr());
        return;
    }
    nb::object specs = state::value(OSTREL_KEY("trace_class_var_list"));
    nb::object pairs = parse_attr_specs(specs.ptr());
    nb::object users = py::check(PyList_New(1));
    // PyList_SET_ITEM takes over a reference, and `instance` is only borrowed from the caller, so
    // the list gets a new one.
    PyList_SET_ITEM(users.ptr(), 0, Py_NewRef(instance));
    patch_instance_class(pairs.ptr(), instance, users.ptr());
}

// Every occurrence is replaced, as str.replace does: "$item.lid.size" with the item name "box"
// becomes "box.lid.size". An item name that is not a str raises TypeError, which goes on to the
// caller.
nb::object replace_item(PyObject* text, PyObject* itemname) {
    return py::check(PyObject_CallMethod(text, "replace", "sO", "$item", itemname));
}

// The last name of a dotted expression: the property that an item setter stands for.
nb::object last_name(PyObject* expression) {
    // At most one split, taken from the right: "box.lid.size" gives "box.lid" and "size", and
    // "size" is returned. An expression without a dot gives one part, so n - 1 is 0 and the whole
    // text comes back.
    nb::object parts = py::check(PyObject_CallMethod(expression, "rsplit", "si", ".", 1));
    Py_ssize_t n = PySequence_Size(parts.ptr());
    return py::check(PySequence_GetItem(parts.ptr(), n - 1));
}

// Positions in the hook's field array. They must match the order in which add_item_property_trace
// lists the values when it creates the hook.
enum { Setter, Index, Expression, FileName, Line, LineNo };

// The property's setter runs outside any entry and with no handle of ours held across
// it; reading the value before and the record after run in entries of their own.
PyObject* item_setter_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    Hook* hook = reinterpret_cast<Hook*>(callable);
    PyObject* a[2];
    if (!hook_args("item_property_setter", args, nargsf, kwnames, {"self", "value"}, a))
        return nullptr;
    // The assignment itself still takes place here; only the reading of values and the record are
    // left out. The setter's own result or exception is returned as it is.
    if (records::QuietScope::active() || py::exiting())
        return PyObject_Vectorcall(hook->field[Setter], a, 2, nullptr);
    // From/to show the property's value before and after the assignment.
    PyObject* name = nullptr;
    // Raw pointers, because no handle may live across the setter call. The first step fills them
    // with owned references, and the last one takes those back.
    PyObject* old = nullptr;
    // The fields are still needed for the record after the setter has run. This reference is given
    // back on the early failure path, or by `keep` in the final step.
    Py_INCREF(callable); // the getter or the setter may drop the last reference to this hook
    if (hook_step([&] {
            nb::object last = last_name(hook->field[Expression]);
            // The getter is user code. While this scope is active, a watched item property that it
            // assigns takes the short path above and writes no record.
            records::QuietScope quiet;
            // This is the last call here that can fail, and it fails before `old` is filled. A
            // failed step therefore leaves both pointers null and the early return has nothing
            // more to drop. In that case the setter is not called.
            old = read_or_none(a[0], last.ptr()).release().ptr();
            name = last.release().ptr();
            return true;
        }) < 0) {
        Py_DECREF(callable);
        return nullptr;
    }
    PyObject* r = PyObject_Vectorcall(hook->field[Setter], a, 2, nullptr);
    // Entered even when the setter failed, since the references kept across the call have to be
    // dropped either way.
    return hook_body([&]() -> PyObject* {
        // Taken over before anything else, so that each later return or exception releases all
        // three.
        nb::object keep = nb::steal(callable), last = nb::steal(name), before = nb::steal(old);
        // The setter's exception is still pending and reaches the assigning code; a failed
        // assignment writes no record.
        if (!r) return nullptr;
        Py_DECREF(r);
        if (py::exiting()) Py_RETURN_NONE; // the program ended while the setter ran
        records::QuietScope quiet;
        // The property is read again instead of showing the assigned value, because a setter may
        // change what it is given. If it limits values to 10 and the program assigns 12 over 3,
        // the record says from 3 to 10.
        nb::object now = read_or_none(a[0], last.ptr());
        nb::object record =
            fill_template(kChanged2, {hook->field[FileName], hook->field[LineNo], hook->field[Line],
                                      hook->field[Expression], before.ptr(), now.ptr()});
        nb::object records = py::check(PyList_New(1));
        PyList_SET_ITEM(records.ptr(), 0, record.release().ptr());
        nb::object store = state::value(OSTREL_KEY("trace_records"));
        records::write_trace_record(store.ptr(), a[0], records.ptr(), nullptr);
        Py_RETURN_NONE;
    });
}

// Specifications and conditions are paired by index. A specification whose condition is false is
// skipped; for the others the value is added to the result when `novalue` matches 0, in
// specification order. `addtrace` decides separately whether a value that is a property object
// leads to watching.
nb::object add_item_property_trace(PyObject* item, PyObject* itemname, PyObject* addtrace,
                                   PyObject* use_all, PyObject* filename, PyObject* line,
                                   PyObject* lineno, PyObject* novalue) {
    nb::object results = py::check(PyList_New(0));
    nb::object specs = state::value(OSTREL_KEY("trace_class_var_list"));
    nb::object conditions = state::value(OSTREL_KEY("item_conditions"));

    // The names that condition and specification texts can use when they are evaluated: the
    // parameters below, plus the item under its own name.
    nb::object locals = py::check(PyDict_New());
    const std::pair<const char*, PyObject*> params[] = {
        {"item", item},         {"itemname", itemname},
        {"addtrace", addtrace}, {"use_all_class_instances", use_all},
        {"filename", filename}, {"line", line},
        {"lineno", lineno},     {"novalue", novalue}};
    for (auto& [key, v] : params)
        py::check_status(PyDict_SetItemString(locals.ptr(), key, v));
    // Stored last, so an item named like a parameter, such as "line", hides that parameter in the
    // evaluated texts.
    py::check_status(PyObject_SetItem(locals.ptr(), itemname, item));

    nb::object zero = py::check(PyLong_FromLong(0));
    bool with_value = same_member(novalue, zero.ptr());
    Py_ssize_t count = PyObject_Length(specs.ptr());
    if (count < 0) py::raise_pending();
    for (Py_ssize_t i = 0; i < count; ++i) {
        // There must be at least as many conditions as specifications. A shorter list raises
        // IndexError here, and the values collected so far are lost with it.
        nb::object raw = py::check(PySequence_GetItem(conditions.ptr(), i));
        nb::object condition = replace_item(raw.ptr(), itemname);
        // A condition of length zero sets no restriction: "1" is evaluated in its place and is
        // true.
        if (PyUnicode_Check(condition.ptr()) && PyUnicode_GET_LENGTH(condition.ptr()) == 0)
            condition = py::str("1");
        nb::object holds = module_eval(condition.ptr(), locals.ptr());
        int t = PyObject_IsTrue(holds.ptr());
        if (t < 0) py::raise_pending();
        if (!t) continue;
        nb::object spec = py::check(PySequence_GetItem(specs.ptr(), i));
        nb::object expression = replace_item(spec.ptr(), itemname);
        int trace = PyObject_IsTrue(addtrace);
        if (trace < 0) py::raise_pending();
        nb::object value;
        if (with_value) {
            value = module_eval(expression.ptr(), locals.ptr());
            py::check_status(PyList_Append(results.ptr(), value.ptr()));
        } else if (trace) {
            // Without a value of its own to collect, the test below still looks at
            // this specification's value.
            value = module_eval(expression.ptr(), locals.ptr());
        }
        // `value` is unset when it was neither collected nor needed for tracing; testing `trace`
        // first keeps the type check from seeing a null pointer. The expression gives a property
        // object when it reads the attribute through a class; read through an instance, it gives
        // the property's value.
        if (!trace || !PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) continue;
        // A true value selects the setter hook. A false one leads to patching the owner only if it
        // also matches 0; otherwise neither branch runs.
        int all = PyObject_IsTrue(use_all);
        if (all < 0) py::raise_pending();
        if (all) {
            nb::object fset = py::check(PyObject_GetAttr(value.ptr(), OSTREL_KEY("fset")));
            nb::object index = py::check(PyLong_FromSsize_t(i));
            // The values are listed in the order of the field enum above, which item_setter_call
            // uses to find them.
            nb::object setter =
                new_hook(HookKind::ItemPropertySetter,
                         {fset.ptr(), index.ptr(), expression.ptr(), filename, line, lineno},
                         item_setter_call);
            value = py::check(
                PyObject_CallMethodOneArg(value.ptr(), OSTREL_KEY("setter"), setter.ptr()));
        } else if (same_member(use_all, zero.ptr())) {
            nb::object parts = py::check(PyObject_CallMethod(expression.ptr(), "split", "s", "."));
            Py_ssize_t n = PySequence_Size(parts.ptr());
            nb::object first = py::check(PySequence_GetItem(parts.ptr(), 0));
            nb::object owner = module_eval(first.ptr(), locals.ptr());
            // Stops before the last name, which is the property itself. For "box.lid.size" n is 3,
            // so only "lid" is followed and box.lid is patched. For "box.size" the loop does not
            // run and `box` is patched.
            for (Py_ssize_t k = 1; k < n - 1; ++k) {
                nb::object part = py::check(PySequence_GetItem(parts.ptr(), k));
                owner = py::check(PyObject_GetAttr(owner.ptr(), part.ptr()));
            }
            patch_from_watch_list(owner.ptr());
        }
    }
    return results;
}

// Declared ahead because wait_call calls this function, and its definition in turn creates hooks
// that run wait_call.
nb::object wait_line_trace(PyObject* frame, PyObject* event, PyObject* arg, PyObject* last_line_no,
                           PyObject* instance);

// The trace function is looked up at each event, so a replacement takes effect at the next one.
// Its result is passed back unchanged: CPython makes what a local trace function returns, unless
// None, the frame's next local trace function.
PyObject* forward_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                       PyObject* kwnames) {
    PyObject* a[3];
    if (!hook_args("forward_to_trace", args, nargsf, kwnames, {"frame", "event", "arg"}, a))
        return nullptr;
    (void)callable;
    if (py::exiting()) Py_RETURN_NONE; // nothing more is traced
    return hook_body([&]() -> PyObject* {
        nb::object trace = state::value(OSTREL_KEY("trace_fun_class_or_var"));
        return py::check(PyObject_Vectorcall(trace.ptr(), a, 3, nullptr)).release().ptr();
    });
}

PyObject* wait_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Hook* hook = reinterpret_cast<Hook*>(callable);
    PyObject* a[3];
    if (!hook_args("wait_line_trace", args, nargsf, kwnames, {"frame", "event", "arg"}, a))
        return nullptr;
    if (py::exiting()) Py_RETURN_NONE; // nothing more is traced
    return hook_body([&]() -> PyObject* {
        // The two fields are passed on as borrowed pointers while Python code may run, so the hook
        // that owns them is held until the call is over.
        nb::object keep = nb::borrow(callable);
        return wait_line_trace(a[0], a[1], a[2], hook->field[0], hook->field[1]).release().ptr();
    });
}

nb::object wait_line_trace(PyObject* frame, PyObject* event, PyObject* arg, PyObject* last_line_no,
                           PyObject* instance) {
    (void)event;
    (void)arg;
    nb::object lineno = py::check(PyObject_GetAttr(frame, OSTREL_KEY("f_lineno")));
    // Compared by equality, so the line number may be a different int object. A value that equals
    // no line number, such as None, keeps the hook waiting for as long as the frame is traced.
    int at = PyObject_RichCompareBool(lineno.ptr(), last_line_no, Py_EQ);
    if (at < 0) py::raise_pending();
    if (at) {
        // Python sends a line event before the line runs, so on such an event the object has its
        // watch class by the time the awaited line executes.
        patch_from_watch_list(instance);
        return new_hook(HookKind::ForwardTrace, {}, forward_call);
    }
    // The field order is what wait_call reads back: line number at 0, instance at 1.
    return new_hook(HookKind::WaitLine, {last_line_no, instance}, wait_call);
}

// Each name is read from the result of the one before: "lid" then "size" gives instance.lid.size.
// With no names the instance itself is returned. A plain str is iterated by character, so "ab"
// asks for "a" and then "b".
nb::object resolve_attr_chain(PyObject* instance, PyObject* attributes) {
    nb::object current = nb::borrow(instance);
    nb::object it = py::check(PyObject_GetIter(attributes));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object name = nb::steal(raw);
        PyObject* v = PyObject_GetAttr(current.ptr(), name.ptr());
        if (v) {
            current = nb::steal(v);
        } else {
            // Only a missing attribute counts as None. Another exception, for example from a
            // property's getter, goes on to the caller.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise_pending();
            PyErr_Clear();
            current = nb::none();
        }
        if (current.is_none()) return nb::none();
    }
    // PyIter_Next returns null both at the end and on failure. Without this test a failing
    // iterator would pass for a finished one and a partly followed chain would be returned.
    if (PyErr_Occurred()) py::raise_pending();
    return current;
}

} // namespace

void register_item_property(py::Module& m) {
    m.def("empty_function", [] {}, "Does nothing.");
    m.def(
        "patch_from_watch_list", [](nb::handle instance) { patch_from_watch_list(instance.ptr()); },
        nb::arg("instance").none(), "Give one object a derived watch class.");
    // With the defaults, the call only returns the values of the specifications whose conditions
    // hold; nothing is watched until `addtrace` is true.
    m.def(
        "add_item_property_trace",
        [](nb::handle item, nb::handle itemname, nb::handle addtrace, nb::handle use_all,
           nb::handle filename, nb::handle line, nb::handle lineno, nb::handle novalue) {
            return add_item_property_trace(item.ptr(), itemname.ptr(), addtrace.ptr(),
                                           use_all.ptr(), filename.ptr(), line.ptr(), lineno.ptr(),
                                           novalue.ptr());
        },
        nb::arg("item").none(), nb::arg("itemname"), nb::arg("addtrace").none() = 0,
        nb::arg("use_all_class_instances").none() = 0, nb::arg("filename").none() = nb::none(),
        nb::arg("line").none() = nb::none(), nb::arg("lineno").none() = nb::none(),
        nb::arg("novalue").none() = 0,
        "Evaluate the member specifications for one item and prepare property watching.");
    // Called from Python it needs all five arguments. The hook it returns takes the usual three of
    // a trace function and carries the line number and instance itself.
    m.def(
        "wait_line_trace",
        [](nb::handle frame, nb::handle event, nb::handle arg, nb::handle last_line_no,
           nb::handle instance) {
            return wait_line_trace(frame.ptr(), event.ptr(), arg.ptr(), last_line_no.ptr(),
                                   instance.ptr());
        },
        nb::arg("frame"), nb::arg("event").none(), nb::arg("arg").none(),
        nb::arg("last_line_no").none(), nb::arg("instance").none(),
        "A local trace function body that waits in one frame for a line.");
    m.def(
        "resolve_attr_chain",
        [](nb::handle instance, nb::handle attributes) {
            return resolve_attr_chain(instance.ptr(), attributes.ptr());
        },
        nb::arg("instance").none(), nb::arg("attributes"),
        "Follow attribute names from an object; None as soon as a step gives None.");
}

} // namespace ostrel::instrument
