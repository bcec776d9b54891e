// The visitor's walk over a syntax tree. ast.NodeVisitor.visit sends a node to
// getattr(self, "visit_" + class name, self.generic_visit), and generic_visit visits
// every node found in the node's _fields, list elements in order. Walk does the same
// natively: a node whose method resolves to one of our own functions is handled
// without a Python call, everything else (a subclass's or an instance's method, a
// descriptor, a class with its own attribute lookup) is called as Python would.
#include "ostrel/analysis/internal.hpp"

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

// The deprecated per-constant methods that ast.NodeVisitor.visit_Constant still
// honours, in the order of its type table: an index into constant_method_name.
int constant_method(PyObject* value) {
    if (PyBool_Check(value) || value == Py_None) return 0;
    if (PyLong_Check(value) || PyFloat_Check(value) || PyComplex_Check(value)) return 1;
    if (PyUnicode_Check(value)) return 2;
    if (PyBytes_Check(value)) return 3;
    if (value == Py_Ellipsis) return 4;
    return -1;
}

PyObject* constant_method_name(int index) {
    switch (index) {
    case 0:
        return OSTREL_KEY("visit_NameConstant");
    case 1:
        return OSTREL_KEY("visit_Num");
    case 2:
        return OSTREL_KEY("visit_Str");
    case 3:
        return OSTREL_KEY("visit_Bytes");
    default:
        return OSTREL_KEY("visit_Ellipsis");
    }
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

void Walk::forget() {
    classes_.clear();
    generic_native_ = -1;
    for (signed char& known : legacy_constant_)
        known = -1;
}

void Walk::call_attr(PyObject* name, PyObject* node) {
    nb::object method = py::check(PyObject_GetAttr(self_, name));
    forget(); // the visitor's own Python code runs from here on
    py::check(PyObject_CallOneArg(method.ptr(), node));
    forget();
}

bool Walk::generic_is_native() {
    if (generic_native_ < 0) {
        PyObject* name = OSTREL_KEY("generic_visit");
        PyObject* found = plain_ ? _PyType_Lookup(type_, name) : nullptr;
        generic_native_ = found && found == native(Native::GenericVisit) && !shadowed(found, name);
    }
    return generic_native_ == 1;
}

const Walk::NodeClass& Walk::node_class(PyObject* node) {
    PyTypeObject* type = Py_TYPE(node);
    auto it = classes_.find(type);
    if (it != classes_.end()) return it->second;

    NodeClass c;
    c.type = nb::borrow(reinterpret_cast<PyObject*>(type));
    c.visit_name = visit_name(type);
    PyObject* found = _PyType_Lookup(type_, c.visit_name);
    if (shadowed(found, c.visit_name))
        c.action = Action::CallVisit;
    else if (!found)
        c.action = generic_is_native() ? Action::Children : Action::CallGeneric;
    else if (found == native(Native::GenericVisit))
        c.action = Action::Children;
    else if (found == native(Native::VisitAssign))
        c.action = Action::Assign;
    else if (found == native(Native::VisitAugAssign))
        c.action = Action::AugAssign;
    else if (found == native(Native::VisitCall))
        c.action = Action::Call;
    else if (found == native(Native::VisitDelete))
        c.action = Action::Delete;
    else if (found == base_method(OSTREL_KEY("visit_Constant")))
        c.action = Action::Constant;
    else
        c.action = Action::CallVisit;

    nb::object fields = node_field(node, OSTREL_KEY("_fields"));
    c.fields = py::check(PySequence_Tuple(fields.ptr()));
    // A field is read from the node's own __dict__ unless the class makes its lookup
    // special (its own attribute lookup, or a data descriptor under the field's name);
    // a field missing there falls back to the ordinary lookup (class defaults).
    c.direct = type->tp_getattro == PyObject_GenericGetAttr;
    for (Py_ssize_t i = 0; c.direct && i < PyTuple_GET_SIZE(c.fields.ptr()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(c.fields.ptr(), i);
        if (!PyUnicode_CheckExact(name)) {
            c.direct = false;
            break;
        }
        PyObject* attr = _PyType_Lookup(type, name);
        if (attr && Py_TYPE(attr)->tp_descr_set) c.direct = false;
    }
    return classes_.emplace(type, std::move(c)).first->second;
}

nb::object Walk::field(PyObject* node, PyObject* name, bool direct) {
    if (direct) {
        PyObject** slot = _PyObject_GetDictPtr(node);
        if (slot && *slot) {
            PyObject* value = PyDict_GetItemWithError(*slot, name);
            if (value) return nb::borrow(value);
            if (PyErr_Occurred()) py::raise_pending();
        }
    }
    return node_attr(node, name);
}

void Walk::visit(PyObject* node) {
    RecursionGuard guard(" while walking a syntax tree");
    if (!plain_) {
        call_attr(OSTREL_KEY("visit"), node);
        return;
    }
    const NodeClass& c = node_class(node);
    switch (c.action) {
    case Action::Children:
        children(node);
        break;
    case Action::Assign:
        visit_assign(*this, node);
        break;
    case Action::AugAssign:
        visit_aug_assign(*this, node);
        break;
    case Action::Call:
        visit_call(*this, node);
        break;
    case Action::Delete:
        visit_delete(*this, node);
        break;
    case Action::Constant:
        constant(node);
        break;
    case Action::CallVisit:
        call_attr(c.visit_name, node);
        break;
    case Action::CallGeneric:
        call_attr(OSTREL_KEY("generic_visit"), node);
        break;
    }
}

void Walk::generic(PyObject* node) {
    if (generic_is_native())
        children(node);
    else
        call_attr(OSTREL_KEY("generic_visit"), node);
}

// ast.NodeVisitor.visit_Constant: a deprecated visit_Num / visit_Str ... method of
// the visitor still takes the node; without one the node goes to generic_visit.
void Walk::constant(PyObject* node) {
    nb::object value = node_attr(node, OSTREL_KEY("value"));
    int legacy = value.is_valid() ? constant_method(value.ptr()) : -1;
    if (legacy >= 0) {
        if (legacy_constant_[legacy] < 0) {
            nb::object method = node_attr(self_, constant_method_name(legacy));
            legacy_constant_[legacy] = method.is_valid() ? 1 : 0;
        }
        if (legacy_constant_[legacy] == 1) {
            call_attr(OSTREL_KEY("visit_Constant"), node); // the base method warns and calls it
            return;
        }
    }
    generic(node);
}

void Walk::children(PyObject* node) {
    // Held: the visitor's own code may forget the remembered classes meanwhile.
    nb::object fields = node_class(node).fields;
    bool direct = node_class(node).direct;
    PyTypeObject* ast = ast_types().ast;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.ptr()); ++i) {
        nb::object value = field(node, PyTuple_GET_ITEM(fields.ptr(), i), direct);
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
