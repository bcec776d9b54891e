// ChangeVisitor's visits of augmented assignments, method calls on a bare name and
// item deletions: one record per statement that touches a watched name, then the
// walk goes on below the node.
#include "ostrel/analysis/internal.hpp"

namespace ostrel::analysis {

// Records an augmented assignment whose target is a bare watched name. With x watched, x += 2
// gives (line, "x", "Add", "2", "      AugAssign"). Targets such as a[0] or a.b add no record
// here, but their parts are still walked.
void visit_aug_assign(Walk& walk, PyObject* node) {
    PyObject* self = walk.self();
    const AstTypes& t = ast_types();
    nb::object target = node_field(node, OSTREL_KEY("target"));
    if (is_node(target.ptr(), t.name)) {
        nb::object id = node_field(target.ptr(), OSTREL_KEY("id"));
        nb::object names = self_attr(self, OSTREL_KEY("variable_names"));
        if (contains(names.ptr(), id.ptr())) {
            nb::object op = node_field(node, OSTREL_KEY("op"));
            // The operator is a node of its own, and its class name serves as the kind: += holds
            // an ast.Add, hence "Add".
            nb::object op_name = py::check(PyType_GetName(Py_TYPE(op.ptr())));
            nb::object value = node_field(node, OSTREL_KEY("value"));
            nb::object text = unparse(value.ptr());
            // For x += f() the kind is "Function Value" and the operator's name is not in the
            // record. kind is a borrowed pointer; op_name keeps its string alive until record()
            // takes a reference.
            PyObject* kind =
                operand_defers(text.ptr(), value.ptr()) ? function_value() : op_name.ptr();
            nb::object line = node_field(node, OSTREL_KEY("lineno"));
            nb::object rec =
                record({line.ptr(), id.ptr(), kind, text.ptr(), OSTREL_KEY("      AugAssign")});
            append_change(self, rec.ptr());
        }
    }
    // Runs whether or not a record was made. In x += items.pop() the walk reaches the call, which
    // adds its own record after this one if items is watched.
    walk.generic(node);
}

// Records a method call on a bare watched name. items.insert(0, v) gives (line, "items", "insert",
// "0", "v", "     Method Call"). Neither f(1) nor a.b.append(1) matches, as the receiver must be a
// plain name.
void visit_call(Walk& walk, PyObject* node) {
    PyObject* self = walk.self();
    const AstTypes& t = ast_types();
    nb::object func = node_field(node, OSTREL_KEY("func"));
    if (is_node(func.ptr(), t.attribute)) {
        nb::object receiver = node_field(func.ptr(), OSTREL_KEY("value"));
        if (is_node(receiver.ptr(), t.name)) {
            nb::object id = node_field(receiver.ptr(), OSTREL_KEY("id"));
            nb::object names = self_attr(self, OSTREL_KEY("variable_names"));
            if (contains(names.ptr(), id.ptr())) {
                nb::object method = node_field(func.ptr(), OSTREL_KEY("attr"));
                nb::object args =
                    py::check(PySequence_List(node_field(node, OSTREL_KEY("args")).ptr()));
                Py_ssize_t n = PyList_GET_SIZE(args.ptr());
                // Three leading slots, n argument texts and the label: two arguments make six
                // slots. The arguments are filled first because the kind in slot 2 depends on
                // them. If unparse raises midway, the unfilled slots are null, which tuple
                // deallocation accepts.
                nb::object rec = py::check(PyTuple_New(n + 4));
                bool defers = false;
                for (Py_ssize_t i = 0; i < n; ++i) {
                    PyObject* arg = PyList_GET_ITEM(args.ptr(), i);
                    nb::object text = unparse(arg);
                    // One deferring argument settles the kind for the whole call, so later ones
                    // are not tested, though their texts are still stored. The test must come
                    // before release() gives the text away.
                    if (!defers) defers = operand_defers(text.ptr(), arg);
                    PyTuple_SET_ITEM(rec.ptr(), 3 + i, text.release().ptr());
                }
                nb::object line = node_field(node, OSTREL_KEY("lineno"));
                PyObject* kind = defers ? function_value() : method.ptr();
                PyObject* label = OSTREL_KEY("     Method Call");
                PyObject* head[] = {line.ptr(), id.ptr(), kind};
                for (int i = 0; i < 3; ++i) {
                    // PyTuple_SET_ITEM steals a reference, and these pointers are borrowed, so
                    // each needs one of its own.
                    Py_INCREF(head[i]);
                    PyTuple_SET_ITEM(rec.ptr(), i, head[i]);
                }
                Py_INCREF(label);
                PyTuple_SET_ITEM(rec.ptr(), n + 3, label);
                append_change(self, rec.ptr());
            }
        }
    }
    walk.generic(node);
}

void visit_delete(Walk& walk, PyObject* node) {
    PyObject* self = walk.self();
    const AstTypes& t = ast_types();
    nb::object targets = py::check(PySequence_List(node_field(node, OSTREL_KEY("targets")).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(targets.ptr()); ++i) {
        PyObject* target = PyList_GET_ITEM(targets.ptr(), i);
        if (!is_node(target, t.subscript)) continue;
        nb::object base = node_field(target, OSTREL_KEY("value"));
        if (!is_node(base.ptr(), t.name)) continue;
        nb::object id = node_field(base.ptr(), OSTREL_KEY("id"));
        nb::object names = self_attr(self, OSTREL_KEY("variable_names"));
        if (!contains(names.ptr(), id.ptr())) continue;
        nb::object index = node_field(target, OSTREL_KEY("slice"));
        nb::object text = index_text(target, index.ptr());
        // The index is the operand here, so del d[f()] gets "Function Value" in place of "Delete".
        PyObject* kind =
            operand_defers(text.ptr(), index.ptr()) ? function_value() : OSTREL_KEY("Delete");
        nb::object line = node_field(node, OSTREL_KEY("lineno"));
        nb::object rec = record({line.ptr(), id.ptr(), kind, text.ptr()});
        append_change(self, rec.ptr());
    }
    // Walks the node once, after all targets, so a call inside an index is recorded after the
    // deletions.
    walk.generic(node);
}

} // namespace ostrel::analysis
