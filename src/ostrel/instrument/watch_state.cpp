// Shared steps of registration: the instance condition, the pruning step that ends
// every registration, and the text builder of its records.
#include "ostrel/instrument/registration.hpp"
#include "ostrel/startup/state.hpp"

#include <string>

namespace ostrel::instrument::registration {

namespace {

// The condition compiled as eval compiles a text (leading blanks and tabs dropped),
// kept for the last text seen: every registration evaluates the same condition.
nb::object compiled_condition(PyObject* condition) {
    static PyObject* last_text = nullptr;
    static PyObject* last_code = nullptr;
    if (last_text && (last_text == condition || (PyUnicode_CheckExact(condition) &&
                                                 PyUnicode_Compare(last_text, condition) == 0)))
        return nb::borrow(last_code);
    if (PyErr_Occurred()) py::raise_pending();
    if (!PyUnicode_CheckExact(condition)) return nb::borrow(condition); // eval decides
    static PyObject* made = nullptr; // constant-initialised: no guard
    PyObject* compile = py::once(made, [] { return builtin("compile"); });
    if (!compile) py::raise_pending();
    nb::object text = py::check(PyObject_CallMethod(condition, "lstrip", "s", " \t"));
    nb::object code =
        py::check(PyObject_CallFunction(compile, "Oss", text.ptr(), "<string>", "eval"));
    Py_XDECREF(last_text);
    Py_XDECREF(last_code);
    last_text = Py_NewRef(condition);
    last_code = Py_NewRef(code.ptr());
    return code;
}

} // namespace

bool condition_holds(PyObject* condition, PyObject* locals) {
    nb::object code = compiled_condition(condition);
    nb::object result = module_eval(code.ptr(), locals);
    return truthy(result.ptr());
}

[[noreturn]] void missing_self(const char* fname) {
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'", fname);
    py::raise_pending();
}

bool call_condition_holds(PyObject* condition, PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t skip_kw, Hook* wrapper) {
    nb::object rest = py::check(PyTuple_New(nargs - 1));
    for (Py_ssize_t i = 1; i < nargs; ++i)
        PyTuple_SET_ITEM(rest.ptr(), i - 1, Py_NewRef(args[i]));
    nb::object kwargs = py::check(PyDict_New());
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (k != skip_kw)
            py::check_status(
                PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]));
    nb::object locals = py::check(PyDict_New());
    py::check_status(PyDict_SetItemString(locals.ptr(), "self", self));
    py::check_status(PyDict_SetItemString(locals.ptr(), "args", rest.ptr()));
    py::check_status(PyDict_SetItemString(locals.ptr(), "kwargs", kwargs.ptr()));
    if (wrapper) {
        py::check_status(PyDict_SetItemString(locals.ptr(), "condition_A", condition));
        py::check_status(
            PyDict_SetItemString(locals.ptr(), "original_method",
                                 wrapper->names.wrapped ? wrapper->names.wrapped : Py_None));
    }
    return condition_holds(condition, locals.ptr());
}

void add_property_watch(PyObject* self) {
    nb::object merge = state::value(OSTREL_KEY("merge_into_list_dict"));
    nb::object registry = state::value(OSTREL_KEY("property_watch_instances"));
    nb::object me = py::check(PyList_New(1));
    PyList_SET_ITEM(me.ptr(), 0, Py_NewRef(self));
    PyObject* call_args[] = {registry.ptr(), self, me.ptr()};
    py::check(PyObject_Vectorcall(merge.ptr(), call_args, 3, nullptr));
}

void prune_older_registration() {
    nb::object distance_obj = state::value(OSTREL_KEY("prune_distance"));
    Py_ssize_t distance = PyNumber_AsSsize_t(distance_obj.ptr(), PyExc_OverflowError);
    if (distance == -1 && PyErr_Occurred()) py::raise_pending();
    if (distance == 0) return;
    nb::object created = state::value(OSTREL_KEY("created_instances"));
    Py_ssize_t size = PyObject_Length(created.ptr());
    if (size < 0) py::raise_pending();
    if (size <= distance) return;
    nb::object index = py::check(PyLong_FromSsize_t(-distance - 1));
    nb::object older = py::check(PyObject_GetItem(created.ptr(), index.ptr()));
    // An older entry whose class no longer offers the check (its class was changed by
    // the program) is left alone; the check's own errors propagate.
    nb::object check = read_attr(older.ptr(), OSTREL_KEY("check_self_del_from_watch"));
    if (!check.is_valid()) return;
    py::check(PyObject_CallNoArgs(check.ptr()));
}

Text& Text::add(std::string_view utf8) {
    buffer_.append(utf8);
    return *this;
}

Text& Text::add(PyObject* text) {
    buffer_.append(py::utf8(text));
    return *this;
}

Text& Text::show(PyObject* value) {
    append_shown(buffer_, value);
    return *this;
}

Text& Text::number(long n) {
    buffer_.append(std::to_string(n));
    return *this;
}

Text& Text::place(const records::Place& place) {
    return show(place.file.ptr()).add(" line ").number(place.line).add(":").show(place.text.ptr());
}

nb::object Text::done() const {
    return py::str(buffer_);
}

} // namespace ostrel::instrument::registration
