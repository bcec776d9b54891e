// How a registration wrapper (the replacement __init__, copy and deepcopy of a watched
// class) reads to the program: like the callable it wraps. The wrapper answers its own
// __wrapped__ and __code__ and what every object has (its type, calling, binding,
// comparison); every other attribute (__name__, __qualname__, __doc__, __module__,
// __globals__, __defaults__, __kwdefaults__, __dict__, __annotations__, the program's own
// attributes) is read from and written to the wrapped callable at the time of access.
// So later changes to the wrapped callable show through the wrapper, an attribute set on
// the wrapper is found where the program reads it back, and what the wrapped callable
// lacks the wrapper lacks too.
//
// References are taken and dropped by hand: the reads and writes run the program's own
// code, and a thread that ends inside it leaves no C++ destructor of ours to run.
#include "ostrel/instrument/hook_type.hpp"

namespace ostrel::instrument {

namespace {

// The type holds these as plain values of its own; they describe the wrapped callable.
bool describes_the_wrapped(PyObject* name) {
    return py::text_equals(name, "__doc__") || py::text_equals(name, "__module__");
}

PyObject* wrapped_of(PyObject* self) {
    return reinterpret_cast<Hook*>(self)->names.wrapped;
}

} // namespace

PyObject* wrapper_getattro(PyObject* self, PyObject* name) {
    PyObject* wrapped = wrapped_of(self);
    if (!wrapped || (!describes_the_wrapped(name) && _PyType_Lookup(Py_TYPE(self), name)))
        return PyObject_GenericGetAttr(self, name);
    Py_INCREF(wrapped);
    PyObject* value = PyObject_GetAttr(wrapped, name);
    Py_DECREF(wrapped);
    return value;
}

int wrapper_setattro(PyObject* self, PyObject* name, PyObject* value) {
    PyObject* wrapped = wrapped_of(self);
    if (!wrapped) return PyObject_GenericSetAttr(self, name, value);
    Py_INCREF(wrapped);
    int status = PyObject_SetAttr(wrapped, name, value);
    Py_DECREF(wrapped);
    return status;
}

// "<native function C.__init__ at 0x...>", with the wrapped callable's qualified name,
// or the wrapper's own name when the wrapped callable has no str __qualname__.
PyObject* wrapper_repr(PyObject* self) {
    Hook* h = reinterpret_cast<Hook*>(self);
    PyObject* qualname = nullptr;
    if (PyObject* wrapped = h->names.wrapped) {
        Py_INCREF(wrapped);
        qualname = PyObject_GetAttr(wrapped, OSTREL_KEY("__qualname__"));
        Py_DECREF(wrapped);
        if (!qualname) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
            PyErr_Clear();
        } else if (!PyUnicode_Check(qualname)) {
            Py_CLEAR(qualname);
        }
    }
    if (!qualname && h->names.qualname) qualname = Py_NewRef(h->names.qualname);
    if (!qualname) return PyUnicode_FromFormat("<native function at %p>", self);
    PyObject* text = PyUnicode_FromFormat("<native function %U at %p>", qualname, self);
    Py_DECREF(qualname);
    return text;
}

namespace {

// Pickled and copied as the plain function is: by reference to its qualified name in its
// module, so copy.copy and copy.deepcopy give the wrapper itself.
PyObject* wrapper_reduce(PyObject* self, PyObject*) {
    return wrapper_getattro(self, OSTREL_KEY("__qualname__"));
}

} // namespace

PyMethodDef kWrapperMethods[] = {
    {"__reduce__", wrapper_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace ostrel::instrument
