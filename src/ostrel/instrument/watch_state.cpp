// Shared steps of registration: contained comparisons and reads on user values, the
// generic setter for our bookkeeping, the current place, the instance condition and
// the pruning step that ends every registration.
#include "ostrel/instrument/registration.hpp"
#include "ostrel/startup/state.hpp"

#include <string>

namespace ostrel::instrument::registration {

namespace {

// Drops an ordinary Exception; anything else (KeyboardInterrupt) is raised on.
void drop_exception() {
    if (!py::contain_exception()) py::raise_pending();
}

} // namespace

void bind_arguments(const char* fname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                    std::initializer_list<const char*> names, size_t required, PyObject** out) {
    size_t count = names.size();
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    for (size_t i = 0; i < count; ++i)
        out[i] = nullptr;
    if ((size_t)nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                     fname, count, nargs);
        py::raise_pending();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
        for (const char* name : names) {
            if (py::text_equals(key, name)) break;
            ++i;
        }
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                         key);
            py::raise_pending();
        }
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
            py::raise_pending();
        }
        out[i] = args[nargs + k];
    }
    size_t i = 0;
    for (const char* name : names) {
        if (i < required && !out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%s'", fname, name);
            py::raise_pending();
        }
        ++i;
    }
}

bool equal_contained(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) {
        drop_exception();
        return false;
    }
    return eq == 1;
}

bool truthy_contained(PyObject* v) {
    int t = PyObject_IsTrue(v);
    if (t < 0) {
        drop_exception();
        return false;
    }
    return t == 1;
}

bool contains_identity(PyObject* sequence, PyObject* item) {
    if (PyList_Check(sequence)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i)
            if (PyList_GET_ITEM(sequence, i) == item) return true;
        return false;
    }
    PyObject* it = PyObject_GetIter(sequence);
    if (!it) {
        drop_exception();
        return false;
    }
    nb::object iter = nb::steal(it);
    while (PyObject* raw = PyIter_Next(it)) {
        nb::object element = nb::steal(raw);
        if (raw == item) return true;
    }
    if (PyErr_Occurred()) drop_exception();
    return false;
}

bool contains_contained(PyObject* sequence, PyObject* item) {
    if (contains_identity(sequence, item)) return true;
    PyObject* it = PyObject_GetIter(sequence);
    if (!it) {
        drop_exception();
        return false;
    }
    nb::object iter = nb::steal(it);
    while (PyObject* raw = PyIter_Next(it)) {
        nb::object element = nb::steal(raw);
        if (equal_contained(raw, item)) return true;
    }
    if (PyErr_Occurred()) drop_exception();
    return false;
}

nb::object getattr_contained(PyObject* obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj, name);
    if (v) return nb::steal(v);
    drop_exception();
    return nb::object();
}

bool generic_set(PyObject* obj, PyObject* name, PyObject* value) {
    if (PyObject_GenericSetAttr(obj, name, value) == 0) return true;
    drop_exception();
    return false;
}

bool hashable(PyObject* obj) {
    if (PyObject_Hash(obj) != -1) return true;
    drop_exception();
    return false;
}

nb::object class_name(PyObject* obj) {
    nb::object cls = getattr_contained(obj, OSTREL_KEY("__class__"));
    if (!cls.is_valid()) return nb::none();
    nb::object name = getattr_contained(cls.ptr(), OSTREL_KEY("__name__"));
    return name.is_valid() ? name : nb::none();
}

bool equals_one(PyObject* obj) {
    static PyObject* one = PyLong_FromLong(1);
    return equal_contained(obj, one);
}

PyFrameObject* current_frame() {
    return PyEval_GetFrame();
}

records::Place current_place() {
    PyFrameObject* frame = current_frame();
    if (!frame) return {py::str(""), 0, py::str("")};
    return records::frame_place(frame);
}

nb::object current_chain() {
    PyFrameObject* frame = current_frame();
    return records::get_caller_chain(frame ? reinterpret_cast<PyObject*>(frame) : Py_None, 0);
}

namespace {

PyObject* builtin(const char* name) {
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) return nullptr;
    PyObject* fn = PyObject_GetAttrString(builtins, name);
    Py_DECREF(builtins);
    return fn;
}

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
    static PyObject* compile = builtin("compile");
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
    static PyObject* eval = builtin("eval");
    if (!eval) py::raise_pending();
    nb::object code = compiled_condition(condition);
    PyObject* args[] = {code.ptr(), state::dict(), locals};
    nb::object result = py::check(PyObject_Vectorcall(eval, args, 3, nullptr));
    return truthy_contained(result.ptr());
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
    nb::object check = getattr_contained(older.ptr(), OSTREL_KEY("check_self_del_from_watch"));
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
    nb::object text = py::display_text(value);
    // A text form that is no str, or that cannot be written as UTF-8 (lone
    // surrogates), is shown in the default object form.
    Py_ssize_t size = 0;
    const char* data =
        PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
    if (!data) {
        if (PyErr_Occurred()) drop_exception();
        text = py::default_object_text(value);
        data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!data) py::raise_pending();
    }
    buffer_.append(data, (size_t)size);
    return *this;
}

Text& Text::number(long n) {
    buffer_.append(std::to_string(n));
    return *this;
}

nb::object Text::done() const {
    return py::str(buffer_);
}

} // namespace ostrel::instrument::registration
