// The host's syntax-tree classes and the questions the visitor asks of a node: its
// fields, its unparsed text, whether it calls a function or may not be evaluated twice.
#include "ostrel/analysis/internal.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::analysis {

namespace {

PyTypeObject* ast_class(PyObject* module, const char* name) {
    PyObject* type = PyObject_GetAttrString(module, name);
    if (!type) py::raise_pending();
    if (!PyType_Check(type)) {
        Py_DECREF(type);
        PyErr_Format(PyExc_TypeError, "_ast.%s is not a class", name);
        py::raise_pending();
    }
    return reinterpret_cast<PyTypeObject*>(type); // kept for the process
}

AstTypes load_ast_types() {
    nb::object m = py::import("_ast");
    PyObject* mod = m.ptr();
    AstTypes t{};
    t.ast = ast_class(mod, "AST");
    t.name = ast_class(mod, "Name");
    t.tuple = ast_class(mod, "Tuple");
    t.list = ast_class(mod, "List");
    t.subscript = ast_class(mod, "Subscript");
    t.attribute = ast_class(mod, "Attribute");
    t.call = ast_class(mod, "Call");
    t.constant = ast_class(mod, "Constant");
    const char* unrepeatable[] = {"ListComp",  "SetComp", "DictComp",  "GeneratorExp",
                                  "NamedExpr", "Yield",   "YieldFrom", "Await"};
    for (size_t i = 0; i < std::size(unrepeatable); ++i)
        t.unrepeatable[i] = ast_class(mod, unrepeatable[i]);
    return t;
}

bool unrepeatable_node(PyObject* node) {
    const AstTypes& t = ast_types();
    for (PyTypeObject* type : t.unrepeatable)
        if (is_node(node, type)) return true;
    return false;
}

bool holds_unrepeatable(PyObject* node, PyObject* fields_key) {
    if (unrepeatable_node(node)) return true;
    RecursionGuard guard(" while reading a syntax tree");
    nb::object fields = node_attr(node, fields_key);
    if (!fields.is_valid()) return false;
    // A tuple of our own: a node's _fields list could change while its fields are read.
    nb::object seq = py::check(PySequence_Tuple(fields.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    PyTypeObject* ast = ast_types().ast;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object value = node_attr(node, PyTuple_GET_ITEM(seq.ptr(), i));
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(value.ptr()); ++k) {
                nb::object item = nb::borrow(PyList_GET_ITEM(value.ptr(), k));
                if (is_node(item.ptr(), ast) && holds_unrepeatable(item.ptr(), fields_key))
                    return true;
            }
        } else if (is_node(value.ptr(), ast) && holds_unrepeatable(value.ptr(), fields_key)) {
            return true;
        }
    }
    return false;
}

} // namespace

const AstTypes& ast_types() {
    static const AstTypes types = load_ast_types();
    return types;
}

nb::object node_attr(PyObject* node, PyObject* name) {
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(node, name, &value) < 0) py::raise_pending();
    return nb::steal(value);
}

nb::object node_field(PyObject* node, PyObject* name) {
    return py::check(PyObject_GetAttr(node, name));
}

nb::object unparse(PyObject* node) {
    nb::object ast = state::value(OSTREL_KEY("ast"));
    nb::object fn = py::check(PyObject_GetAttr(ast.ptr(), OSTREL_KEY("unparse")));
    return py::check(PyObject_CallOneArg(fn.ptr(), node));
}

bool unrepeatable_expression(PyObject* node) {
    if (!is_node(node, ast_types().ast)) return false;
    return holds_unrepeatable(node, OSTREL_KEY("_fields"));
}

bool has_function_call(PyObject* text) {
    nb::object pattern = state::value(OSTREL_KEY("func_pattern"));
    nb::object range_pattern = state::value(OSTREL_KEY("range_call_pattern"));
    nb::object matches =
        py::check(PyObject_CallMethodOneArg(pattern.ptr(), OSTREL_KEY("finditer"), text));
    nb::object it = py::check(PyObject_GetIter(matches.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object match = nb::steal(raw);
        nb::object matched = py::check(PyObject_CallMethodNoArgs(match.ptr(), OSTREL_KEY("group")));
        nb::object found = py::check(
            PyObject_CallMethodOneArg(range_pattern.ptr(), OSTREL_KEY("search"), matched.ptr()));
        if (found.is_none()) return true;
    }
    if (PyErr_Occurred()) py::raise_pending();
    return false;
}

bool operand_defers(PyObject* text, PyObject* node) {
    return has_function_call(text) || unrepeatable_expression(node);
}

} // namespace ostrel::analysis
