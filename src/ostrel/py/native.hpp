// Native classes and callables: the means of building a Python class whose methods are
// C++ functions, shared by every folder that makes one (the instrumentation's hooks and
// its observable list and attribute, the window's classes, the editor's methods).
//   NativeNames        the names, doc, wrapped callable and code object that a native
//                      callable shows, and the attribute getters that read them
//   NativeFunction     the callable of a method (ostrel.native_function): binds like a
//                      function, is called through vectorcall without pushing a frame
//   hook_body, hook_step, guarded
//                      the body guard: a C++ exception becomes the pending Python error,
//                      and the body counts as an entry into our code (py::Entry)
//   hook_args, take_args, bind_arguments
//                      argument binding by position or by name
//   run_method, self_method, self_getter
//                      a method's body with its arguments bound
//   ClassMaker         a class made with type(name, bases, ns) and native methods
#pragma once

#include "ostrel/py/py.hpp"

#include <initializer_list>
#include <string>
#include <type_traits>

namespace ostrel::py {

// --- The names of a native callable -------------------------------------------------

// __name__ and __qualname__ (null: the type's name), __doc__ (null: None), and
// __wrapped__ and __code__ (null: no such attribute). Held by value in the object; the
// getters below find it at the offset that their getset entry's closure carries.
struct NativeNames {
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* wrapped;
    PyObject* code;
};

// All null.
void init_names(NativeNames& names);
// A name, qualname and doc (null: None) of its own, wrapping `wrapped` (null: none).
void set_names(NativeNames& names, const char* name, const char* qualname, const char* doc,
               PyObject* wrapped);
void clear_names(NativeNames& names);
int visit_names(const NativeNames& names, visitproc visit, void* arg);

// The closure of a getset entry below: the offset of the object's NativeNames.
inline void* names_at(size_t offset) {
    return reinterpret_cast<void*>(offset);
}

// The getters of __name__ (the type's name after "ostrel." when there is none),
// __qualname__ (the name when there is none), __doc__, __module__ ("ostrel"),
// __wrapped__ and __code__ (AttributeError when there is none).
PyObject* get_native_name(PyObject* self, void* at);
PyObject* get_native_qualname(PyObject* self, void* at);
PyObject* get_native_doc(PyObject* self, void* at);
PyObject* get_native_module(PyObject* self, void* at);
PyObject* get_native_wrapped(PyObject* self, void* at);
PyObject* get_native_code(PyObject* self, void* at);

// "<native function <qualname> at 0x...>", or "<ostrel <type's name> at 0x...>" when the
// callable has no qualname.
PyObject* named_repr(PyObject* self, const NativeNames& names);

// Binds as a function does (tp_descr_get): looked up on an instance it gives a bound
// method, looked up on the class it gives itself.
PyObject* bind_as_function(PyObject* self, PyObject* obj, PyObject* type);

// What a callable does once the garbage collector has cleared it (its values are
// gone): a call that still reaches it, from a finaliser run while its cycle is torn
// down, raises instead of using them.
PyObject* cleared_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// --- The callable of a method -----------------------------------------------------------

// A method of a class we build: ostrel.native_function, named per instance, with no
// values besides its names; takes part in garbage collection.
struct NativeFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    NativeNames names;
};

// A new method `name` with its qualname and doc (null: None), called as `call`.
nb::object new_native_function(const char* name, const char* qualname, const char* doc,
                               vectorcallfunc call);

// The name of a method made by new_native_function, for the messages of its argument binding
// ("method" when it has none).
const char* method_name(PyObject* callable);

// --- The body guard -------------------------------------------------------------------

// Runs a native body: a C++ exception becomes the pending Python error (null result).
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

// Runs a step that may raise: its truth as 1 or 0, or -1 with the error set. The
// instrumentation's steps around the user's own operation run apart from the hook's
// entry this way, so that the C frames on the path that calls the user's setter stay
// small.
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

// Runs a body that gives a new object: the same as hook_body.
template <typename F> PyObject* guarded(F&& body) {
    return hook_body([&]() -> PyObject* { return body().release().ptr(); });
}

// --- Argument binding -------------------------------------------------------------------

// Takes exactly the named arguments of a native callable, by position or by name;
// `optional` of them at the end may be left out (their slot stays null). Sets TypeError
// and returns false when the call does not fit.
bool hook_args(const char* fname, PyObject* const* args, size_t nargsf, PyObject* kwnames,
               std::initializer_list<const char*> names, PyObject** out, int optional = 0);

// hook_args for a callable of exactly N arguments, with the common call (N positional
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

// --- Method bodies ----------------------------------------------------------------------

// Runs the body of a method: binds the arguments `names` (the first `required` of them
// must be given) and calls `body` with them; its result, or None for a void body. A C++
// exception becomes the pending Python error.
template <typename F>
PyObject* run_method(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                     std::initializer_list<const char*> names, size_t required, F&& body) {
    return hook_body([&]() -> PyObject* {
        PyObject* out[4] = {};
        if (names.size() > 4) {
            PyErr_SetString(PyExc_SystemError, "a native method takes at most four arguments");
            return nullptr;
        }
        bind_arguments(method_name(callable), args, nargsf, kwnames, names, required, out);
        if constexpr (std::is_void_v<decltype(body(out))>) {
            body(out);
            Py_RETURN_NONE;
        } else {
            return body(out).release().ptr();
        }
    });
}

// A method that takes only its instance: `Body(self)`.
template <void (*Body)(nb::handle)>
PyObject* self_method(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_method(callable, args, nargsf, kwnames, {"self"}, 1,
                      [](PyObject** a) { Body(a[0]); });
}

// The same for a method with a result.
template <nb::object (*Body)(nb::handle)>
PyObject* self_getter(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_method(callable, args, nargsf, kwnames, {"self"}, 1,
                      [](PyObject** a) { return Body(a[0]); });
}

// --- Classes ------------------------------------------------------------------------------

// A class built with type(name, bases, ns): __module__ "ostrel", its qualname and doc,
// and methods that are native functions with the qualname "<name>.<method>".
class ClassMaker {
  public:
    ClassMaker(const char* name, const char* doc);
    ClassMaker& method(const char* name, vectorcallfunc fn, const char* doc);
    nb::object make(PyObject* bases) const; // `bases`: a tuple

  private:
    std::string name_;
    nb::object ns_;
};

} // namespace ostrel::py
