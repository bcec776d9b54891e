// The hook kinds of the watch instrumentation: the native callables that we store on
// user classes and objects (the traced setters, the derived-class and item-property
// setters, the line-wait and forward trace functions, and the registration wrappers:
// the replacement __init__, copy and deepcopy, and check_self_del_from_watch). Each kind
// is its own type whose attributes name the watch values the hook carries; it binds like
// a function, is called through vectorcall without pushing a Python frame, and takes
// part in garbage collection. A registration wrapper reads otherwise as the callable it
// wraps. Also here: the lookup of the watched names on the assignment path (its code in
// watched_names.cpp). The general means (names, body guard, argument binding) are
// py/native.hpp's.
#pragma once

#include "ostrel/py/native.hpp"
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
    // The names a registration wrapper or check shows (the others' name is their kind's):
    // a registration wrapper shows the wrapped callable's name and doc; its own name
    // serves its repr and errors. After the fields that the assignment path reads, so
    // that those stay together.
    py::NativeNames names;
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

// The body guard and argument binding of every hook.
using py::bind_arguments;
using py::guarded;
using py::hook_args;
using py::hook_body;
using py::hook_step;
using py::take_args;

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
