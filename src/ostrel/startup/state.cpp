#include "ostrel/startup/state.hpp"

namespace ostrel::state {

namespace {
// The module object is kept for the process: it owns the namespace that every
// reader consults. Values themselves are never copied out of it.
PyObject* g_module = nullptr;
PyObject* g_dict = nullptr;
} // namespace

void attach(PyObject* module) {
    Py_INCREF(module);
    g_module = module;
    g_dict = PyModule_GetDict(module);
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
