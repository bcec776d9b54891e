// One heap type per hook kind, created once by one factory: a function-like callable
// that binds to an instance (tp_descr_get gives a bound method), is called through
// vectorcall, and is traversed and cleared by the garbage collector.
#include "ostrel/instrument/hook_type.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::instrument {

namespace {

struct KindInfo {
    const char* name;
    std::vector<const char*> fields;
};

const KindInfo kKinds[] = {
    {"traced_setattr", {"previous_setter"}},
    {"traced_property_setter", {"attr_name", "original_setter", "afterstr", "owner_class"}},
    {"derived_setattr", {"derived_class"}},
    {"derived_property_setter", {"derived_class", "attr_name", "original_setter", "afterstr"}},
    {"item_property_setter",
     {"original_setter", "index", "expression", "filename", "line", "lineno"}},
    {"wait_line_trace", {"last_line_no", "instance"}},
    {"forward_to_trace", {}},
    // Registration's wrappers and check carry their own names; their types show as
    // native_function, as the methods of the classes we build do.
    {"native_function", {}},
    {"native_function", {}},
    {"native_function", {}},
};
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == (size_t)HookKind::Count);

int hook_clear(PyObject* self) {
    Hook* h = reinterpret_cast<Hook*>(self);
    h->vectorcall = py::cleared_call;
    for (PyObject*& f : h->field)
        Py_CLEAR(f);
    py::clear_names(h->names);
    Py_CLEAR(h->table_list);
    Py_CLEAR(h->table);
    return 0;
}

void hook_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    hook_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The registration wrappers take weak references, as the functions they stand for do.
void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    hook_dealloc(self);
}

int hook_traverse(PyObject* self, visitproc visit, void* arg) {
    Hook* h = reinterpret_cast<Hook*>(self);
    Py_VISIT(Py_TYPE(self));
    for (PyObject* f : h->field)
        Py_VISIT(f);
    Py_VISIT(h->table_list);
    Py_VISIT(h->table);
    return py::visit_names(h->names, visit, arg);
}

PyObject* hook_repr(PyObject* self) {
    return py::named_repr(self, reinterpret_cast<Hook*>(self)->names);
}

// The bound values of a derived property setter, as the defaults of its last three
// parameters (attr_name, original_setter, afterstr).
PyObject* hook_defaults(PyObject* self, void*) {
    Hook* h = reinterpret_cast<Hook*>(self);
    if (!h->field[1] || !h->field[2] || !h->field[3])
        return py::cleared_call(self, nullptr, 0, nullptr);
    return PyTuple_Pack(3, h->field[1], h->field[2], h->field[3]);
}

void* const kNames = py::names_at(offsetof(Hook, names));

// The hooks of the watch set-up name themselves after their kind; the wrappers and
// check of registration carry their own names, doc and wrapped callable.
PyGetSetDef kGetset[] = {
    {"__name__", py::get_native_name, nullptr, nullptr, kNames},
    {"__qualname__", py::get_native_qualname, nullptr, nullptr, kNames},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kGetsetWithDefaults[] = {
    {"__name__", py::get_native_name, nullptr, nullptr, kNames},
    {"__qualname__", py::get_native_qualname, nullptr, nullptr, kNames},
    {"__defaults__", hook_defaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kGetsetNamed[] = {
    {"__name__", py::get_native_name, nullptr, nullptr, kNames},
    {"__qualname__", py::get_native_qualname, nullptr, nullptr, kNames},
    {"__doc__", py::get_native_doc, nullptr, nullptr, kNames},
    {"__module__", py::get_native_module, nullptr, nullptr, kNames},
    {"__wrapped__", py::get_native_wrapped, nullptr, nullptr, kNames},
    {"__code__", py::get_native_code, nullptr, nullptr, kNames},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The registration wrappers answer only these themselves; the rest of what a program
// reads of them comes from the callable they wrap. The construction wrapper has a code
// object of its own, so that its code is never taken for the initialiser's; the copy
// wrappers show the wrapped method's.
PyGetSetDef kGetsetInitWrapper[] = {
    {"__wrapped__", py::get_native_wrapped, nullptr, nullptr, kNames},
    {"__code__", py::get_native_code, nullptr, nullptr, kNames},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kGetsetCopyWrapper[] = {
    {"__wrapped__", py::get_native_wrapped, nullptr, nullptr, kNames},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool is_wrapper(HookKind kind) {
    return kind == HookKind::WatchedInit || kind == HookKind::WatchedCopy;
}

PyGetSetDef* getset_of(HookKind kind) {
    if (kind == HookKind::WatchedInit) return kGetsetInitWrapper;
    if (kind == HookKind::WatchedCopy) return kGetsetCopyWrapper;
    if (kind == HookKind::DerivedPropertySetter) return kGetsetWithDefaults;
    if (kind == HookKind::UnwatchCheck) return kGetsetNamed;
    return kGetset;
}

PyTypeObject* g_types[(size_t)HookKind::Count];

PyTypeObject* hook_type(HookKind kind) {
    PyTypeObject*& type = g_types[(size_t)kind];
    if (type) return type;
    const KindInfo& info = kKinds[(size_t)kind];
    // Leaked on purpose: a type's spec data must outlive the type.
    auto* members = new std::vector<PyMemberDef>();
    members->push_back(
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Hook, vectorcall), Py_READONLY, nullptr});
    for (size_t i = 0; i < info.fields.size(); ++i)
        members->push_back({info.fields[i], Py_T_OBJECT_EX,
                            (Py_ssize_t)(offsetof(Hook, field) + i * sizeof(PyObject*)),
                            Py_READONLY, nullptr});
    members->push_back({nullptr, 0, 0, 0, nullptr});
    auto* name = new std::string(std::string("ostrel.") + info.name);
    auto* slots = new std::vector<PyType_Slot>{
        {Py_tp_dealloc, (void*)(is_wrapper(kind) ? wrapper_dealloc : hook_dealloc)},
        {Py_tp_traverse, (void*)hook_traverse},
        {Py_tp_clear, (void*)hook_clear},
        {Py_tp_descr_get, (void*)py::bind_as_function},
        {Py_tp_call, (void*)PyVectorcall_Call},
        {Py_tp_repr, (void*)(is_wrapper(kind) ? wrapper_repr : hook_repr)},
        {Py_tp_members, members->data()},
        {Py_tp_getset, getset_of(kind)},
    };
    if (is_wrapper(kind)) {
        slots->push_back({Py_tp_getattro, (void*)wrapper_getattro});
        slots->push_back({Py_tp_setattro, (void*)wrapper_setattro});
        slots->push_back({Py_tp_methods, kWrapperMethods});
    }
    slots->push_back({0, nullptr});
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                          Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                          Py_TPFLAGS_IMMUTABLETYPE;
    if (is_wrapper(kind)) flags |= Py_TPFLAGS_MANAGED_WEAKREF;
    auto* spec =
        new PyType_Spec{name->c_str(), sizeof(Hook), 0, (unsigned int)flags, slots->data()};
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
    if (!type) py::raise_pending();
    return type;
}

} // namespace

nb::object new_hook(HookKind kind, std::initializer_list<PyObject*> fields, vectorcallfunc call) {
    PyTypeObject* type = hook_type(kind);
    Hook* h = PyObject_GC_New(Hook, type);
    if (!h) py::raise_pending();
    h->vectorcall = call;
    int i = 0;
    for (PyObject*& f : h->field)
        f = nullptr;
    for (PyObject* f : fields)
        h->field[i++] = Py_XNewRef(f);
    py::init_names(h->names);
    h->table_list = nullptr;
    h->table_size = -1;
    h->table = nullptr;
    h->table_type = nullptr;
    h->table_version = 0;
    h->generic_setter = false;
    PyObject_GC_Track(h);
    return nb::steal(reinterpret_cast<PyObject*>(h));
}

nb::object new_named_hook(HookKind kind, const char* name, const char* qualname, const char* doc,
                          vectorcallfunc call, PyObject* wrapped,
                          std::initializer_list<PyObject*> fields) {
    nb::object self = new_hook(kind, fields, call);
    py::set_names(reinterpret_cast<Hook*>(self.ptr())->names, name, qualname, doc, wrapped);
    return self;
}

Hook* as_hook(PyObject* obj, HookKind kind) {
    PyTypeObject* type = g_types[(size_t)kind];
    return type && Py_TYPE(obj) == type ? reinterpret_cast<Hook*>(obj) : nullptr;
}

PyObject* object_setattr() {
    static PyObject* setter = [] {
        // Static types keep their dict per interpreter: read it through the type.
        return PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                                OSTREL_KEY("__setattr__"));
    }();
    return setter;
}

} // namespace ostrel::instrument
