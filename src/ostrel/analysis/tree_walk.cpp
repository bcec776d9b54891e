// The visitor's walk over a syntax tree. ast.NodeVisitor.visit sends a node to
// getattr(self, "visit_" + class name, self.generic_visit), and generic_visit visits
// every node found in the node's _fields, list elements in order. Walk does the same
// natively: a node whose method resolves to one of our own functions is handled
// without a Python call, everything else (a subclass's or an instance's method, a
// descriptor, a class with its own attribute lookup) is called as Python would.
#include "ostrel/analysis/internal.hpp"

#include <unordered_map>

namespace ostrel::analysis {

namespace {

PyObject* g_natives[static_cast<int>(Native::Count)] = {};
PyObject* g_node_visitor = nullptr; // ast.NodeVisitor, kept for the process

PyObject* node_visitor() {
    if (!g_node_visitor) {
        nb::object ast = py::import("ast");
        g_node_visitor =
            py::check(PyObject_GetAttrString(ast.ptr(), "NodeVisitor")).release().ptr();
        if (!PyType_Check(g_node_visitor)) {
            PyErr_SetString(PyExc_TypeError, "ast.NodeVisitor is not a class");
            py::raise_pending();
        }
    }
    return g_node_visitor;
}

PyObject* base_method(PyObject* name) {
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(node_visitor()), name);
}

// "visit_" + the class name, made once per node class (the classes are kept alive).
PyObject* visit_name(PyTypeObject* type) {
    static std::unordered_map<PyTypeObject*, PyObject*> names;
    auto it = names.find(type);
    if (it != names.end()) return it->second;
    nb::object type_name = py::check(PyType_GetName(type));
    PyObject* name = PyUnicode_FromFormat("visit_%U", type_name.ptr());
    if (!name) py::raise_pending();
    PyUnicode_InternInPlace(&name); // the map keeps this reference and the class
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    names.emplace(type, name);
    return name;
}

// The deprecated per-constant method names that ast.NodeVisitor.visit_Constant
// still honours, in the order of its type table.
PyObject* constant_method_name(PyObject* value) {
    if (PyBool_Check(value) || value == Py_None) return OSTREL_KEY("visit_NameConstant");
    if (PyLong_Check(value) || PyFloat_Check(value) || PyComplex_Check(value))
        return OSTREL_KEY("visit_Num");
    if (PyUnicode_Check(value)) return OSTREL_KEY("visit_Str");
    if (PyBytes_Check(value)) return OSTREL_KEY("visit_Bytes");
    if (value == Py_Ellipsis) return OSTREL_KEY("visit_Ellipsis");
    return nullptr;
}

} // namespace

void set_native(Native which, PyObject* function) {
    Py_XINCREF(function);
    g_natives[static_cast<int>(which)] = function;
}

PyObject* native(Native which) {
    return g_natives[static_cast<int>(which)];
}

bool resolves_to_native(PyObject* self, PyObject* name, Native which) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* found = _PyType_Lookup(type, name);
    if (!found || found != native(which)) return false;
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) {
        PyErr_Clear();
        return true;
    }
    int contains = PyDict_Contains(dict, name);
    Py_DECREF(dict);
    if (contains < 0) py::raise_pending();
    return contains == 0;
}

Walk::Walk(PyObject* self) : self_(self), type_(Py_TYPE(self)), plain_(false) {
    if (type_->tp_getattro != PyObject_GenericGetAttr) return;
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (dict)
        dict_ = nb::steal(dict);
    else
        PyErr_Clear();
    PyObject* visit = _PyType_Lookup(type_, OSTREL_KEY("visit"));
    plain_ =
        visit && visit == base_method(OSTREL_KEY("visit")) && !shadowed(visit, OSTREL_KEY("visit"));
}

bool Walk::shadowed(PyObject* found, PyObject* name) const {
    if (found && Py_TYPE(found)->tp_descr_set) return true; // a data descriptor decides
    if (!dict_.is_valid()) return false;
    int contains = PyDict_Contains(dict_.ptr(), name);
    if (contains < 0) py::raise_pending();
    return contains == 1;
}

void Walk::call_attr(PyObject* name, PyObject* node) {
    nb::object method = py::check(PyObject_GetAttr(self_, name));
    py::check(PyObject_CallOneArg(method.ptr(), node));
}

void Walk::visit(PyObject* node) {
    RecursionGuard guard(" while walking a syntax tree");
    if (!plain_) {
        call_attr(OSTREL_KEY("visit"), node);
        return;
    }
    PyObject* name = visit_name(Py_TYPE(node));
    PyObject* found = _PyType_Lookup(type_, name);
    if (shadowed(found, name)) {
        call_attr(name, node);
    } else if (!found) {
        generic(node);
    } else if (found == native(Native::GenericVisit)) {
        children(node);
    } else if (found == native(Native::VisitAssign)) {
        visit_assign(*this, node);
    } else if (found == native(Native::VisitAugAssign)) {
        visit_aug_assign(*this, node);
    } else if (found == native(Native::VisitCall)) {
        visit_call(*this, node);
    } else if (found == native(Native::VisitDelete)) {
        visit_delete(*this, node);
    } else if (found == base_method(OSTREL_KEY("visit_Constant"))) {
        constant(node);
    } else {
        call_attr(name, node);
    }
}

void Walk::generic(PyObject* node) {
    PyObject* name = OSTREL_KEY("generic_visit");
    PyObject* found = plain_ ? _PyType_Lookup(type_, name) : nullptr;
    if (found && found == native(Native::GenericVisit) && !shadowed(found, name))
        children(node);
    else
        call_attr(name, node);
}

// ast.NodeVisitor.visit_Constant: a deprecated visit_Num / visit_Str ... method of
// the visitor still takes the node; without one the node goes to generic_visit.
void Walk::constant(PyObject* node) {
    nb::object value = node_attr(node, OSTREL_KEY("value"));
    PyObject* legacy = value.is_valid() ? constant_method_name(value.ptr()) : nullptr;
    if (legacy) {
        nb::object method = node_attr(self_, legacy);
        if (method.is_valid()) {
            call_attr(OSTREL_KEY("visit_Constant"), node); // the base method warns and calls it
            return;
        }
    }
    generic(node);
}

void Walk::children(PyObject* node) {
    nb::object fields = node_field(node, OSTREL_KEY("_fields"));
    nb::object seq = py::check(PySequence_Fast(fields.ptr(), "_fields must be a sequence"));
    PyTypeObject* ast = ast_types().ast;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        nb::object value = node_attr(node, PySequence_Fast_GET_ITEM(seq.ptr(), i));
        if (!value.is_valid()) continue; // iter_fields skips a missing field
        PyObject* v = value.ptr();
        if (PyList_Check(v)) {
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(v); ++k) {
                nb::object item = nb::borrow(PyList_GET_ITEM(v, k));
                if (is_node(item.ptr(), ast)) visit(item.ptr());
            }
        } else if (is_node(v, ast)) {
            visit(v);
        }
    }
}

} // namespace ostrel::analysis
