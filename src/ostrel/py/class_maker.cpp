// Classes made with type() whose methods are native functions.
#include "ostrel/py/native.hpp"

namespace ostrel::py {

// Gathers a class namespace in a dict and hands it to type(): the constructor enters the class's
// own names, each method() call adds a native function and returns the maker for chaining, and
// make() builds the class.
ClassMaker::ClassMaker(const char* name, const char* doc)
    : name_(name), ns_(py::check(PyDict_New())) {
    py::check_status(PyDict_SetItemString(ns_.ptr(), "__module__", py::str("ostrel").ptr()));
    py::check_status(PyDict_SetItemString(ns_.ptr(), "__qualname__", py::str(name_).ptr()));
    py::check_status(PyDict_SetItemString(ns_.ptr(), "__doc__", py::str(doc).ptr()));
}

ClassMaker& ClassMaker::method(const char* name, vectorcallfunc fn, const char* doc) {
    std::string qualname = name_ + "." + name;
    nb::object f = new_native_function(name, qualname.c_str(), doc, fn);
    py::check_status(PyDict_SetItemString(ns_.ptr(), name, f.ptr()));
    return *this;
}

// type() copies the namespace, so a method() call after this does not reach a class already made.
nb::object ClassMaker::make(PyObject* bases) const {
    nb::object name = py::str(name_);
    PyObject* args[] = {name.ptr(), bases, ns_.ptr()};
    return py::check(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
}

} // namespace ostrel::py
