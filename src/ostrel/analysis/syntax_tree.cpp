// The host's syntax-tree classes and the questions the visitor asks of a node: its
// fields, its unparsed text, whether it calls a function or may not be evaluated twice.
#include "ostrel/analysis/internal.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::analysis {

namespace {

// Returns a class with a reference that is never given back, so the raw pointers in AstTypes stay
// valid after the module handle is gone. A non-class is refused because the result is cast to
// PyTypeObject.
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
    t.slice = ast_class(mod, "Slice");
    t.expression = ast_class(mod, "Expression");
    // Forms that a second evaluation would disturb or repeat in full: NamedExpr binds its name
    // again, Yield and Await suspend again. Call is not among them; operand_defers finds calls
    // through the text.
    const char* unrepeatable[] = {"ListComp",  "SetComp", "DictComp",  "GeneratorExp",
                                  "NamedExpr", "Yield",   "YieldFrom", "Await"};
    // The member array needs as many slots as there are names here: a spare slot would stay null
    // and still be handed to is_node.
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

// Depth-first search that stops at the first hit. For f(x for x in y) the Call itself does not
// match, but its args list holds a GeneratorExp, so the answer is true. Strings, numbers and None
// in a field are passed over.
bool holds_unrepeatable(PyObject* node, PyObject* fields_key) {
    if (unrepeatable_node(node)) return true;
    // Each level of nesting costs one C++ call, so a deeply nested expression has to be bounded
    // here.
    RecursionGuard guard(" while reading a syntax tree");
    nb::object fields = node_attr(node, fields_key);
    // An object without _fields has nothing to descend into and counts as a leaf.
    if (!fields.is_valid()) return false;
    // A tuple of our own: a node's _fields list could change while its fields are read.
    nb::object seq = py::check(PySequence_Tuple(fields.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    PyTypeObject* ast = ast_types().ast;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object value = node_attr(node, PyTuple_GET_ITEM(seq.ptr(), i));
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) {
            // The size is read anew on each turn and the item is held by a reference, because the
            // attribute reads further down may run Python code that shortens this list.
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

// Loaded at the first call and kept. If loading throws, the static stays uninitialised and the
// next call tries again.
const AstTypes& ast_types() {
    static const AstTypes types = load_ast_types();
    return types;
}

// A missing attribute gives an invalid handle without an error; other failures raise. Callers must
// test is_valid(), whereas node_field raises for a missing attribute too.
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

namespace {

// An extended slice: a tuple index that holds a slice.
bool holds_slice(PyObject* index) {
    // True for the index of m[1:2, 0], false for m[1:2], whose index is a bare slice, and for m[1,
    // 2].
    const AstTypes& t = ast_types();
    if (!is_node(index, t.tuple)) return false;
    nb::object elts = py::check(PySequence_Tuple(node_field(index, OSTREL_KEY("elts")).ptr()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(elts.ptr()); ++i)
        if (is_node(PyTuple_GET_ITEM(elts.ptr(), i), t.slice)) return true;
    return false;
}

// ast.Expression(node), or None for a missing bound of a slice.
nb::object expression_or_none(PyObject* node) {
    // The Expression wrapper makes the node something compile() accepts in "eval" mode on its own.
    if (node == Py_None) return nb::none();
    return py::check(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(ast_types().expression), node));
}

// A slice node as a slice of its bounds' expressions.
nb::object slice_parts(PyObject* node) {
    // The names follow the argument order of PySlice_New. The index 1: becomes
    // slice(Expression(1), None, None).
    nb::object bounds[3];
    const char* names[] = {"lower", "upper", "step"};
    for (int i = 0; i < 3; ++i) {
        nb::object bound = py::check(PyObject_GetAttrString(node, names[i]));
        bounds[i] = expression_or_none(bound.ptr());
    }
    return py::check(PySlice_New(bounds[0].ptr(), bounds[1].ptr(), bounds[2].ptr()));
}

} // namespace

// Unparsed alone, a tuple that holds a slice comes out in parentheses, as (1:2, 0), which is not
// valid Python; hence the cut from the whole subscript. In that case the subscript's value must
// have an id, or node_field raises.
nb::object index_text(PyObject* subscript, PyObject* index) {
    if (!holds_slice(index)) return unparse(index);
    // The unparser writes the subscript as name[index]: the index is what stands
    // between the name's opening bracket and the last one.
    nb::object whole = unparse(subscript);
    nb::object base = node_field(subscript, OSTREL_KEY("value"));
    nb::object id = node_field(base.ptr(), OSTREL_KEY("id"));
    // For "m[1:2, 0]" the id has length 1, so start is 2; the text has length 9, so end is 8, and
    // the cut gives "1:2, 0".
    Py_ssize_t start = PyUnicode_GetLength(id.ptr()) + 1;
    Py_ssize_t end = PyUnicode_GetLength(whole.ptr()) - 1;
    // A failed length call returns -1 and makes start 0 or end -2; both are caught before a
    // character is read. The error it left is cleared before the fallback.
    if (start <= 0 || end < start || PyUnicode_ReadChar(whole.ptr(), start - 1) != '[' ||
        PyUnicode_ReadChar(whole.ptr(), end) != ']') {
        PyErr_Clear();
        return unparse(index);
    }
    return py::check(PyUnicode_Substring(whole.ptr(), start, end));
}

// Gives the parts of an index that holds a slice, and None for any other text. "1:2, 0" yields
// (slice(Expression(1), Expression(2), None), Expression(0)). The line break before the closing
// bracket keeps a trailing comment in the text from swallowing it.
nb::object index_parts(PyObject* text, int flags) {
    static PyObject* made = nullptr; // constant-initialised: no guard
    PyObject* compile = py::once(made, [] {
        nb::object builtins = py::import("builtins");
        return PyObject_GetAttrString(builtins.ptr(), "compile");
    });
    if (!compile) py::raise_pending();
    if (!PyUnicode_Check(text)) return nb::none();
    // The grammar reads a slice only between the brackets of a subscript.
    nb::object source = py::check(PyUnicode_FromFormat("_[%U\n]", text));
    nb::object mode = py::check(PyLong_FromLong(flags | PyCF_ONLY_AST));
    // The last argument is dont_inherit: the future statements in force come from flags alone, not
    // from the calling code.
    PyObject* args[] = {source.ptr(), OSTREL_KEY("<string>"), OSTREL_KEY("eval"), mode.ptr(),
                        Py_True};
    nb::object tree = nb::steal(PyObject_Vectorcall(compile, args, 5, nullptr));
    if (!tree.is_valid()) {
        // Not an index: the text is compiled as it is, and says why it fails.
        if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) py::raise_pending();
        PyErr_Clear();
        return nb::none();
    }
    const AstTypes& t = ast_types();
    nb::object body = node_field(tree.ptr(), OSTREL_KEY("body"));
    // A text can close the bracket and go on: "0] + x[1" parses as an addition, which is no index.
    if (!is_node(body.ptr(), t.subscript)) return nb::none();
    nb::object base = node_field(body.ptr(), OSTREL_KEY("value"));
    if (!is_node(base.ptr(), t.name)) return nb::none(); // the text closed the bracket itself
    nb::object index = node_field(body.ptr(), OSTREL_KEY("slice"));
    if (is_node(index.ptr(), t.slice)) return slice_parts(index.ptr());
    if (!holds_slice(index.ptr())) return nb::none();
    nb::object elts =
        py::check(PySequence_Tuple(node_field(index.ptr(), OSTREL_KEY("elts")).ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(elts.ptr());
    // The slots start out null and each part hands its reference over; the tuple is not returned
    // until all are filled.
    nb::object parts = py::check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* elt = PyTuple_GET_ITEM(elts.ptr(), i);
        nb::object part = is_node(elt, t.slice) ? slice_parts(elt) : expression_or_none(elt);
        PyTuple_SET_ITEM(parts.ptr(), i, part.release().ptr());
    }
    return parts;
}

// Anything that is not a syntax-tree node, None included, answers false.
bool unrepeatable_expression(PyObject* node) {
    if (!is_node(node, ast_types().ast)) return false;
    return holds_unrepeatable(node, OSTREL_KEY("_fields"));
}

// Works on the text alone. A match counts as a call unless range_call_pattern finds something
// inside it, and the first one that counts ends the search.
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
    // A null from the iterator may be an error; without this check a failed search would read as
    // "no call".
    if (PyErr_Occurred()) py::raise_pending();
    return false;
}

// The text test runs first and spares the tree walk when it hits; the walk adds the forms listed
// as unrepeatable.
bool operand_defers(PyObject* text, PyObject* node) {
    return has_function_call(text) || unrepeatable_expression(node);
}

} // namespace ostrel::analysis
