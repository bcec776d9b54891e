#include "ostrel/startup/state.hpp"

namespace ostrel::state {

namespace {
// The module object is kept for the process: it owns the namespace that every
// reader consults. Values themselves are never copied out of it.
PyObject* g_module = nullptr;
PyObject* g_dict = nullptr;
bool g_initialised = false;
} // namespace

void attach(PyObject* module) {
    // An import whose exec step failed (a data folder that cannot be made) may be tried
    // again: the new module object replaces the old one.
    Py_INCREF(module);
    Py_XSETREF(g_module, module);
    g_dict = PyModule_GetDict(module);
}

void mark_initialised() {
    g_initialised = true;
}
bool initialised() {
    return g_initialised;
}

PyObject* module() {
    return g_module;
}
PyObject* dict() {
    return g_dict;
}

PyObject* get(PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(g_dict, key);
    if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return v;
}

void set(PyObject* key, PyObject* value) {
    py::check_status(PyDict_SetItem(g_dict, key, value));
}

} // namespace ostrel::state
