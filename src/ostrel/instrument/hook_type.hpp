// The native callable type of every hook, wrapper and method that we store on user
// classes and objects. A hook binds like a function (stored as a class's __setattr__
// it receives the instance first), is called through vectorcall without pushing a
// Python frame, and takes part in garbage collection. Each kind is its own type whose
// attributes name the values the hook carries; a hook may also carry a name, a doc,
// the callable it wraps (__wrapped__) and a code object (__code__) of its own. The
// registration wrappers (the replacement __init__, copy and deepcopy) read otherwise as
// the callable they wrap.
// Also here: the argument binding and the body guard of every hook.
#pragma once

#include "ostrel/py/py.hpp"

#include <initializer_list>

namespace ostrel::instrument {

enum class HookKind {
    TracedSetattr,         // previous_setter
    TracedPropertySetter,  // attr_name, original_setter, afterstr, owner_class
    DerivedSetattr,        // derived_class
    DerivedPropertySetter, // derived_class, attr_name, original_setter, afterstr
    ItemPropertySetter,    // original_setter, index, expression, filename, line, lineno
    WaitLine,              // last_line_no, instance
    ForwardTrace,          // (nothing)
    Method,                // (nothing): a method of a class we build, named per instance
    WatchedInit,           // __wrapped__, __code__; holds condition_A
    WatchedCopy,           // __wrapped__; holds class_var_list, condition_A
    UnwatchCheck,          // holds condition_A
    Count
};

constexpr int kHookFields = 6;

struct Hook {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* field[kHookFields];
    // Lookup table of the watched names: the pair list it mirrors (None: the class has
    // none), that list's length when the table was built, and the table (interned name,
    // afterstr, ...), or None while the list holds pairs that a table cannot stand for.
    // The class the table was found on (by identity and version tag, not kept alive).
    PyObject* table_list;
    Py_ssize_t table_size;
    PyObject* table;
    PyTypeObject* table_type;
    unsigned int table_version;
    bool generic_setter; // the wrapped setter is object.__setattr__
    // __name__ and __qualname__ (null: the kind's name), __doc__ (null: None), and
    // __wrapped__ and __code__ (null: no such attribute). A registration wrapper shows
    // the wrapped callable's name and doc; its own name serves its repr and errors.
    // After the fields that the assignment path reads, so that those stay together.
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* wrapped;
    PyObject* code;
};

// A new hook of `kind` carrying `fields` (new references are taken).
nb::object new_hook(HookKind kind, std::initializer_list<PyObject*> fields, vectorcallfunc call);

// A new hook of `kind` with a name, qualname and doc (null: None) of its own, wrapping
// `wrapped` (null: none) and carrying `fields`.
nb::object new_named_hook(HookKind kind, const char* name, const char* qualname, const char* doc,
                          vectorcallfunc call, PyObject* wrapped = nullptr,
                          std::initializer_list<PyObject*> fields = {});

// The attribute protocol of the registration wrappers (WatchedInit, WatchedCopy): they
// read and write the attributes of the callable they wrap, apart from their own.
PyObject* wrapper_getattro(PyObject* self, PyObject* name);
int wrapper_setattro(PyObject* self, PyObject* name, PyObject* value);
PyObject* wrapper_repr(PyObject* self);
extern PyMethodDef kWrapperMethods[];

// The hook when `obj` is one of `kind`, else nullptr.
Hook* as_hook(PyObject* obj, HookKind kind);

// Runs a hook body: a C++ exception becomes the pending Python error (null result).
// The body counts as an entry into our code (py::Entry), as does a step below.
template <typename F> PyObject* hook_body(F&& body) {
    py::Entry inside;
    try {
        return body();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

// Runs a step of a hook that may raise: its truth as 1 or 0, or -1 with the error set.
// The steps around the user's own operation run apart from the hook's entry this way,
// so that the C frames on the path that calls the user's setter stay small.
template <typename F> int hook_step(F&& body) noexcept {
    py::Entry inside;
    try {
        return body() ? 1 : 0;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return -1;
}

// Runs a hook body that gives a new object: the same as hook_body.
template <typename F> PyObject* guarded(F&& body) {
    return hook_body([&]() -> PyObject* { return body().release().ptr(); });
}

// Takes exactly the named arguments of a hook, by position or by name; `optional` of
// them at the end may be left out (their slot stays null). Sets TypeError and returns
// false when the call does not fit.
bool hook_args(const char* fname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
               std::initializer_list<const char*> names, PyObject** out, int optional = 0);

// hook_args for a hook of exactly N arguments, with the common call (N positional
// arguments, no keywords) taken without the general binding.
template <size_t N>
inline bool take_args(const char* fname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                      std::initializer_list<const char*> names, PyObject* (&out)[N]) {
    if (!kwnames && PyVectorcall_NARGS(nargsf) == (Py_ssize_t)N) {
        for (size_t i = 0; i < N; ++i)
            out[i] = args[i];
        return true;
    }
    return hook_args(fname, args, nargsf, kwnames, names, out);
}

// The same binding where the first `required` names must be given; raises the
// TypeError as nb::python_error.
void bind_arguments(const char* fname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                    std::initializer_list<const char*> names, size_t required, PyObject** out);

// object.__setattr__ as the class object holds it.
PyObject* object_setattr();

// A value a hook step found (a new reference, or null) and the step's status: 1 found,
// 0 not, -1 with the error set. Returned in registers, so that a hook's entry takes
// no address of a local and can pass the call on as a tail call.
struct Found {
    PyObject* value;
    int status;
};

// For a hook's entry: the afterstr of the first pair of the _regular_attrs_trace of the
// object's class that names `name` (looked up through the hook's table).
Found find_watched(Hook* hook, PyObject* self, PyObject* name) noexcept;

} // namespace ostrel::instrument
