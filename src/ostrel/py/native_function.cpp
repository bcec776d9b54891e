// The names of native callables and the callable type of methods: one heap type,
// created once, traversed and cleared by the garbage collector.
#include "ostrel/py/native.hpp"

#include <cstddef>

namespace ostrel::py {

// Gives native callables their names and builds the callable type used for methods.
// new_native_function allocates an object, nulls its names, tracks it and then fills them in; the
// getters find the names through a byte offset, so other types that embed NativeNames can share
// them. The collector visits and clears the same fields, and a cleared object keeps a callable
// entry that raises.
void init_names(NativeNames& names) {
    names.name = names.qualname = names.doc = names.wrapped = names.code = nullptr;
}

// Overwrites the fields without releasing old values, so init_names must have run first. `code` is
// left as it was. When a string cannot be made this throws, and the fields already set stay with
// the object, whose deallocation releases them.
void set_names(NativeNames& names, const char* name, const char* qualname, const char* doc,
               PyObject* wrapped) {
    names.wrapped = Py_XNewRef(wrapped);
    names.name = PyUnicode_InternFromString(name);
    names.qualname = PyUnicode_FromString(qualname);
    names.doc = doc ? PyUnicode_FromString(doc) : nullptr;
    if (!names.name || !names.qualname || (doc && !names.doc)) py::raise_pending();
}

// Py_CLEAR nulls a field before dropping its reference, so code run by that release never sees a
// dangling pointer, and a second call does nothing.
void clear_names(NativeNames& names) {
    Py_CLEAR(names.name);
    Py_CLEAR(names.qualname);
    Py_CLEAR(names.doc);
    Py_CLEAR(names.wrapped);
    Py_CLEAR(names.code);
}

int visit_names(const NativeNames& names, visitproc visit, void* arg) {
    Py_VISIT(names.name);
    Py_VISIT(names.qualname);
    Py_VISIT(names.doc);
    Py_VISIT(names.wrapped);
    Py_VISIT(names.code);
    return 0;
}

namespace {

const NativeNames& names_of(PyObject* self, void* at) {
    return *reinterpret_cast<const NativeNames*>(reinterpret_cast<const char*>(self) +
                                                 reinterpret_cast<size_t>(at));
}

PyObject* optional_value(PyObject* value, const char* missing) {
    if (value) return Py_NewRef(value);
    PyErr_SetString(PyExc_AttributeError, missing);
    return nullptr;
}

} // namespace

PyObject* get_native_name(PyObject* self, void* at) {
    if (PyObject* name = names_of(self, at).name) return Py_NewRef(name);
    // The offset 7 is the length of "ostrel.": "ostrel.native_function" gives "native_function". A
    // type using this getter needs a tp_name with that prefix.
    return PyUnicode_FromString(Py_TYPE(self)->tp_name + 7); // after "ostrel."
}

PyObject* get_native_qualname(PyObject* self, void* at) {
    if (PyObject* qualname = names_of(self, at).qualname) return Py_NewRef(qualname);
    return get_native_name(self, at);
}

PyObject* get_native_doc(PyObject* self, void* at) {
    PyObject* doc = names_of(self, at).doc;
    return Py_NewRef(doc ? doc : Py_None);
}

PyObject* get_native_module(PyObject*, void*) {
    return PyUnicode_FromString("ostrel");
}

PyObject* get_native_wrapped(PyObject* self, void* at) {
    return optional_value(names_of(self, at).wrapped, "__wrapped__");
}

PyObject* get_native_code(PyObject* self, void* at) {
    return optional_value(names_of(self, at).code, "__code__");
}

PyObject* named_repr(PyObject* self, const NativeNames& names) {
    if (PyObject* qualname = names.qualname)
        return PyUnicode_FromFormat("<native function %U at %p>", qualname, self);
    return PyUnicode_FromFormat("<ostrel %s at %p>", Py_TYPE(self)->tp_name + 7, self);
}

PyObject* bind_as_function(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* cleared_call(PyObject* self, PyObject* const*, size_t, PyObject*) {
    PyErr_Format(PyExc_SystemError, "%s called after it was cleared", Py_TYPE(self)->tp_name);
    return nullptr;
}

namespace {

NativeFunction* as_function(PyObject* self) {
    return reinterpret_cast<NativeFunction*>(self);
}

int function_clear(PyObject* self) {
    NativeFunction* f = as_function(self);
    // An object in a cycle can still be called after tp_clear, so the entry is replaced before the
    // names go.
    f->vectorcall = cleared_call;
    clear_names(f->names);
    return 0;
}

void function_dealloc(PyObject* self) {
    // The type is read first because tp_free ends the object's memory. Untracking comes before
    // clearing so that the collector cannot visit a half-torn object, and the instance's reference
    // to its heap type is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // Each instance of a heap type owns a reference to the type, which the collector must be told
    // about to account for cycles through it.
    Py_VISIT(Py_TYPE(self));
    return visit_names(as_function(self)->names, visit, arg);
}

PyObject* function_repr(PyObject* self) {
    return named_repr(self, as_function(self)->names);
}

// PyType_FromSpec takes the position of the vectorcall pointer from this member.
PyMemberDef kMembers[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

void* const kNames = names_at(offsetof(NativeFunction, names));

PyGetSetDef kGetset[] = {
    {"__name__", get_native_name, nullptr, nullptr, kNames},
    {"__qualname__", get_native_qualname, nullptr, nullptr, kNames},
    {"__doc__", get_native_doc, nullptr, nullptr, kNames},
    {"__module__", get_native_module, nullptr, nullptr, kNames},
    {"__wrapped__", get_native_wrapped, nullptr, nullptr, kNames},
    {"__code__", get_native_code, nullptr, nullptr, kNames},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, (void*)function_dealloc},
    {Py_tp_traverse, (void*)function_traverse},
    {Py_tp_clear, (void*)function_clear},
    {Py_tp_descr_get, (void*)bind_as_function},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_repr, (void*)function_repr},
    {Py_tp_members, kMembers},
    {Py_tp_getset, kGetset},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter skip the bound method and pass the instance as
// the first argument, which matches what bind_as_function would give. Instantiation from Python is
// disallowed, so no object exists without a vectorcall entry.
PyType_Spec kSpec = {"ostrel.native_function", sizeof(NativeFunction), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                         Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                         Py_TPFLAGS_IMMUTABLETYPE,
                     kSlots};

PyTypeObject* function_type() {
    // The static keeps its reference for the rest of the process. A failed creation leaves it
    // null, so the next call tries again.
    static PyTypeObject* type = nullptr;
    if (type) return type;
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec));
    if (!type) py::raise_pending();
    return type;
}

} // namespace

nb::object new_native_function(const char* name, const char* qualname, const char* doc,
                               vectorcallfunc call) {
    NativeFunction* f = PyObject_GC_New(NativeFunction, function_type());
    if (!f) py::raise_pending();
    // The allocation leaves these fields uninitialised, so they are set before anything can
    // traverse or deallocate the object. `self` takes ownership before set_names, which may throw.
    f->vectorcall = call;
    init_names(f->names);
    nb::object self = nb::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(f);
    set_names(f->names, name, qualname, doc, nullptr);
    return self;
}

const char* method_name(PyObject* callable) {
    // The cast is unchecked: `callable` must be a native_function. The text belongs to the name
    // string and lasts only as long as that does.
    PyObject* name = as_function(callable)->names.name;
    const char* text = name ? PyUnicode_AsUTF8(name) : nullptr;
    if (!text) {
        PyErr_Clear();
        return "method";
    }
    return text;
}

} // namespace ostrel::py
