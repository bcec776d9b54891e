// Argument binding of native callables, by position or by name.
#include "ostrel/py/native.hpp"

namespace ostrel::py {

// Binds the arguments of a vectorcall to a fixed list of names. hook_args fills one slot of `out`
// per name, first by position and then by keyword, and leaves a TypeError pending on a misfit;
// bind_arguments turns that error into a C++ exception. The slots are borrowed from `args`, so the
// caller must not release them.
bool hook_args(const char* fname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
               std::initializer_list<const char*> names, PyObject** out, int optional) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t total = (Py_ssize_t)names.size();
    Py_ssize_t required = total - optional;
    if (nargs > total) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                     fname, total, nargs);
        return false;
    }
    // A null slot marks a name as not given yet; both the duplicate check and the required check
    // below rely on it.
    for (Py_ssize_t i = 0; i < total; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t index = -1, i = 0;
            for (const char* n : names) {
                if (PyUnicode_CompareWithASCIIString(key, n) == 0) index = i;
                ++i;
            }
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                             key);
                return false;
            }
            if (out[index]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname,
                             key);
                return false;
            }
            // Keyword values follow the positional ones in the order of kwnames: with nargs 1, the
            // second keyword's value is args[2].
            out[index] = args[nargs + k];
        }
    }
    Py_ssize_t i = 0;
    for (const char* n : names) {
        if (i < required && !out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%s'", fname, n);
            return false;
        }
        ++i;
    }
    return true;
}

void bind_arguments(const char* fname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                    std::initializer_list<const char*> names, size_t required, PyObject** out) {
    // Converts the count of required names to one of optional names: 3 names with 1 required give
    // optional = 2.
    if (!hook_args(fname, args, nargsf, kwnames, names, out, (int)(names.size() - required)))
        py::raise_pending();
}

} // namespace ostrel::py
