// The native callable behind every hook and method that registration stores on a
// class: vectorcall, no frame of its own, binding like a function (a method
// descriptor), collected by the garbage collector.
#include "ostrel/instrument/registration.hpp"

#include <structmember.h>

namespace ostrel::instrument::registration {

namespace {

// Defines a garbage-collected heap type whose instances carry a C vectorcall pointer, a kind, up
// to three slot objects and the metadata Python expects of a function. make_native builds an
// instance, and native_function_type creates the shared type on first use. Calls go straight
// through the stored pointer, while attribute reads go through the getters. Traverse, clear and
// dealloc must cover the same set of owned fields, so a new owned field has to be added to them
// and to make_native.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* f = as_native(self);
    // An instance of a heap type owns a reference to its type, so the collector must be told of it
    // or cycles through the type would not be found.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->wrapped);
    Py_VISIT(f->code);
    for (PyObject* s : f->slots)
        Py_VISIT(s);
    return 0;
}

// Serves both the collector and fn_dealloc. Py_CLEAR sets a field to null before releasing it, so
// a second run over the same object does nothing.
int fn_clear(PyObject* self) {
    NativeFunction* f = as_native(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->wrapped);
    Py_CLEAR(f->code);
    for (PyObject*& s : f->slots)
        Py_CLEAR(s);
    return 0;
}

void fn_dealloc(PyObject* self) {
    // The type is read first because self is gone after tp_free, yet the reference it held on its
    // type is still to be dropped.
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes before clearing so that a collection started by a released field can't
    // visit a half-cleared object. It's harmless on an object that was never tracked, as when
    // make_native fails midway.
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Reading through an instance binds it; reading through the class gives the function.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // obj is null when the read goes through the class.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<native function %U at %p>", as_native(self)->qualname, self);
}

// A null field raises AttributeError with the attribute's name as message, so hasattr reports it
// as absent.
PyObject* get_field(PyObject* value, const char* missing) {
    if (value) return Py_NewRef(value);
    PyErr_SetString(PyExc_AttributeError, missing);
    return nullptr;
}

PyObject* fn_get_name(PyObject* self, void*) {
    return Py_NewRef(as_native(self)->name);
}
PyObject* fn_get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_native(self)->qualname);
}
PyObject* fn_get_doc(PyObject* self, void*) {
    PyObject* doc = as_native(self)->doc;
    return Py_NewRef(doc ? doc : Py_None);
}
PyObject* fn_get_module(PyObject*, void*) {
    return PyUnicode_FromString("ostrel");
}
PyObject* fn_get_wrapped(PyObject* self, void*) {
    return get_field(as_native(self)->wrapped, "__wrapped__");
}
PyObject* fn_get_code(PyObject* self, void*) {
    return get_field(as_native(self)->code, "__code__");
}

// No entry has a setter, so assigning to these attributes from Python fails.
PyGetSetDef fn_getset[] = {
    {"__name__", fn_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", fn_get_doc, nullptr, nullptr, nullptr},
    {"__module__", fn_get_module, nullptr, nullptr, nullptr},
    {"__wrapped__", fn_get_wrapped, nullptr, nullptr, nullptr},
    {"__code__", fn_get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec takes the offset of the vectorcall pointer from this specially named member.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

} // namespace

PyTypeObject* native_function_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, (void*)fn_dealloc},
            {Py_tp_traverse, (void*)fn_traverse},
            {Py_tp_clear, (void*)fn_clear},
            {Py_tp_call, (void*)PyVectorcall_Call},
            {Py_tp_descr_get, (void*)fn_descr_get},
            {Py_tp_repr, (void*)fn_repr},
            {Py_tp_getset, (void*)fn_getset},
            {Py_tp_members, (void*)fn_members},
            {0, nullptr},
        };
        // Without Py_TPFLAGS_BASETYPE the type can't be subclassed, which is why is_native may
        // compare types exactly. The method descriptor flag lets the interpreter pass the instance
        // as first argument without building a bound method.
        static PyType_Spec spec = {"ostrel.native_function", sizeof(NativeFunction), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                       Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                       Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                                   slots};
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }();
    if (!type) py::raise_pending();
    return type;
}

bool is_native(PyObject* obj) {
    return Py_TYPE(obj) == native_function_type();
}

nb::object make_native(const char* name, const char* qualname, const char* doc, vectorcallfunc call,
                       int kind, PyObject* wrapped, PyObject* slot0, PyObject* slot1,
                       PyObject* slot2) {
    PyTypeObject* type = native_function_type();
    NativeFunction* f = PyObject_GC_New(NativeFunction, type);
    if (!f) py::raise_pending();
    f->vectorcall = call;
    // The allocation leaves these fields uninitialised. All pointers are set before self takes
    // ownership, because a throw from then on runs fn_dealloc over them. code stays null here, so
    // __code__ raises AttributeError until it is filled in.
    f->name = f->qualname = f->doc = f->wrapped = f->code = nullptr;
    f->slots[0] = Py_XNewRef(slot0);
    f->slots[1] = Py_XNewRef(slot1);
    f->slots[2] = Py_XNewRef(slot2);
    f->wrapped = Py_XNewRef(wrapped);
    f->kind = kind;
    nb::object self = nb::steal(reinterpret_cast<PyObject*>(f));
    f->name = PyUnicode_InternFromString(name);
    f->qualname = PyUnicode_FromString(qualname);
    f->doc = doc ? PyUnicode_FromString(doc) : nullptr;
    if (!f->name || !f->qualname || (doc && !f->doc)) py::raise_pending();
    // Tracking comes last, when every field is valid for fn_traverse.
    PyObject_GC_Track(f);
    return self;
}

} // namespace ostrel::instrument::registration
