// Module state. Every module value lives in the module's __dict__ under its name;
// readers look it up at the time of use (one dict lookup with an interned key), so a
// value that the bootstrap or the window rebinds is what every later call sees.
//
//   ostrel::state::get(OSTREL_KEY("print_directly"))   borrowed, raises NameError
//   ostrel::state::value(OSTREL_KEY("trace_records"))  owned nb::object
//   ostrel::state::set(OSTREL_KEY("folder_path"), v)
#pragma once

#include "ostrel/py/py.hpp"

namespace ostrel::state {

// Called by the module's exec step.
void attach(PyObject* module);

// Set at the end of the first exec step that succeeds.
void mark_initialised();
bool initialised();

// The module object and its namespace (borrowed): those of the first import that
// succeeded, for the whole process.
PyObject* module();
PyObject* dict();

// Borrowed reference to the value bound under `key`, or nullptr with NameError set.
PyObject* get(PyObject* key);

inline nb::object value(PyObject* key) {
    return py::check_borrowed(get(key));
}

void set(PyObject* key, PyObject* value);
inline void set(PyObject* key, const nb::handle& v) {
    set(key, v.ptr());
}

// Imports the host modules and names of the namespace, tkinter first.
void bind_imports();

// Binds every module value to its default (first-time initialisation).
void bind_defaults();

// Creates the data folder and its two files and binds the path values.
void prepare_data_folder();

// The exec step of a later import, after a program removed the module from sys.modules
// and imported it again: the new module object gets the first one's functions, classes
// and paths and every module value at its default, while module state stays the first
// module's namespace, which the bootstrap set up and the callback and hooks read.
void fill_later_module(PyObject* later);

} // namespace ostrel::state
