// A key that stands for an object by its identity, for report targets that cannot be
// hashed (a data class with equality and no hash, or a hash that raises): such a
// target's records are still stored, under this key.
#include "ostrel/records/records.hpp"

namespace ostrel::records {

namespace {

// The reference to target is strong, so its address cannot pass to another object while the key
// lives. Only key_clear and deallocation make it null.
struct IdentityKey {
    PyObject_HEAD PyObject* target;
};

void key_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untrack first, so the collector cannot visit the key while it is being taken apart.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<IdentityKey*>(self)->target);
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type. It is released last, since tp_free
    // is read from the type.
    Py_DECREF(type);
}

int key_traverse(PyObject* self, visitproc visit, void* arg) {
    // The type is visited because the instance owns a reference to it; otherwise the collector
    // could not account for cycles through the type.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<IdentityKey*>(self)->target);
    return 0;
}

int key_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<IdentityKey*>(self)->target);
    return 0;
}

Py_hash_t key_hash(PyObject* self) {
    // The pointer, rotated so that the alignment bits do not all collide.
    auto bits = reinterpret_cast<uintptr_t>(reinterpret_cast<IdentityKey*>(self)->target);
    // On a 64-bit build, address 0x1230 gives hash 0x123: the low four bits move to the top.
    auto h = static_cast<Py_hash_t>((bits >> 4) | (bits << (8 * sizeof(uintptr_t) - 4)));
    // A hash slot returns -1 only to signal an error, so that value is replaced.
    return h == -1 ? -2 : h;
}

PyTypeObject* key_type();

PyObject* key_richcompare(PyObject* self, PyObject* other, int op) {
    // Python then tries the other operand. Between two keys, equality follows the target's
    // address, so separate keys made for one object find the same dictionary entry.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != key_type()) Py_RETURN_NOTIMPLEMENTED;
    bool same = reinterpret_cast<IdentityKey*>(self)->target ==
                reinterpret_cast<IdentityKey*>(other)->target;
    return PyBool_FromLong(op == Py_EQ ? same : !same);
}

PyObject* key_repr(PyObject* self) {
    PyObject* target = reinterpret_cast<IdentityKey*>(self)->target;
    if (!target) return PyUnicode_FromString("IdentityKey()");
    // The target's own __repr__ is not used, as it may raise. release() hands the new reference to
    // the caller.
    return py::default_object_text(target).release().ptr();
}

PyObject* key_get_target(PyObject* self, void*) {
    PyObject* target = reinterpret_cast<IdentityKey*>(self)->target;
    return Py_NewRef(target ? target : Py_None);
}

PyGetSetDef key_getset[] = {
    {"target", key_get_target, nullptr, "The object this key stands for.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* key_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, (void*)key_dealloc},
            {Py_tp_traverse, (void*)key_traverse},
            {Py_tp_clear, (void*)key_clear},
            {Py_tp_hash, (void*)key_hash},
            {Py_tp_richcompare, (void*)key_richcompare},
            {Py_tp_repr, (void*)key_repr},
            {Py_tp_getset, (void*)key_getset},
            {0, nullptr},
        };
        // Python code cannot create instances; identity_key allocates them directly, so each
        // starts with a target.
        static PyType_Spec spec = {
            "ostrel.IdentityKey", sizeof(IdentityKey), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }();
    if (!type) py::raise_pending();
    return type;
}

} // namespace

nb::object identity_key(PyObject* target) {
    PyTypeObject* type = key_type();
    IdentityKey* key = PyObject_GC_New(IdentityKey, type);
    if (!key) py::raise_pending();
    // The allocation leaves this field unset. It must be filled before tracking, because the
    // collector may traverse the key from then on.
    key->target = Py_NewRef(target);
    PyObject_GC_Track(key);
    return nb::steal(reinterpret_cast<PyObject*>(key));
}

nb::object store_key(PyObject* target) {
    // The hash is computed only to see whether it works; -1 means it raised. For example, a list
    // gets an identity key, while a str is returned as its own key.
    if (PyObject_Hash(target) != -1) return nb::borrow(target);
    if (!py::contain_exception()) py::raise_pending();
    return identity_key(target);
}

} // namespace ostrel::records
