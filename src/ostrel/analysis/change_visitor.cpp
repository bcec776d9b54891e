// ChangeVisitor's constructor and its assignment visit: the records of assignments
// to watched names and the lines that bind watched instance names to new objects.
#include "ostrel/analysis/internal.hpp"

namespace ostrel::analysis {

namespace {

bool truthy(PyObject* obj) {
    int r = PyObject_IsTrue(obj);
    if (r < 0) py::raise_pending();
    return r == 1;
}

// True when `path` names something that exists but is neither a regular file nor a
// folder: a FIFO (opening it waits for a writer) or a device (reading it may never
// end). Such a path is not opened. Whatever stat cannot tell is left to open.
bool names_special_file(PyObject* path) {
    nb::object os = py::import("os");
    PyObject* status = PyObject_CallMethodOneArg(os.ptr(), OSTREL_KEY("stat"), path);
    if (!status) {
        if (py::contain_exception()) return false;
        py::raise_pending();
    }
    nb::object hold = nb::steal(status);
    nb::object mode = py::check(PyObject_GetAttrString(status, "st_mode"));
    nb::object stat = py::import("stat");
    for (const char* test : {"S_ISREG", "S_ISDIR"}) {
        nb::object fn = py::check(PyObject_GetAttrString(stat.ptr(), test));
        nb::object yes = py::check(PyObject_CallOneArg(fn.ptr(), mode.ptr()));
        if (truthy(yes.ptr())) return false;
    }
    return true;
}

// The file's whole text, read as UTF-8 with universal newlines; invalid when opening
// or reading raises an ordinary exception (the file then counts as empty).
nb::object read_text(PyObject* path) {
    if (names_special_file(path)) return {};
    nb::object text =
        py::contained([&] { return py::read_source(path, OSTREL_KEY("read")); }, nb::object());
    // A replaced open() may read something else than a text: that counts as unreadable.
    if (text.is_valid() && !PyUnicode_Check(text.ptr())) return {};
    return text;
}

nb::object call_method(PyObject* self, PyObject* name, PyObject* arg) {
    return py::check(PyObject_CallMethodOneArg(self, name, arg));
}

void register_instance_line(PyObject* self, PyObject* class_name, PyObject* instance,
                            PyObject* line) {
    nb::object class_lines = self_attr(self, OSTREL_KEY("class_lines"));
    nb::object fresh_table = py::check(PyDict_New());
    nb::object table = py::check(PyObject_CallMethodObjArgs(
        class_lines.ptr(), OSTREL_KEY("setdefault"), class_name, fresh_table.ptr(), nullptr));
    nb::object fresh_list = py::check(PyList_New(0));
    nb::object lines = py::check(PyObject_CallMethodObjArgs(table.ptr(), OSTREL_KEY("setdefault"),
                                                            instance, fresh_list.ptr(), nullptr));
    call_method(lines.ptr(), OSTREL_KEY("append"), line);
}

} // namespace

nb::object record(std::initializer_list<PyObject*> items) {
    nb::object t = py::check(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyTuple_SET_ITEM(t.ptr(), i++, item);
    }
    return t;
}

nb::object self_attr(PyObject* self, PyObject* name) {
    return py::check(PyObject_GetAttr(self, name));
}

bool contains(PyObject* container, PyObject* item) {
    int r = PySequence_Contains(container, item);
    if (r < 0) py::raise_pending();
    return r == 1;
}

void append_change(PyObject* self, PyObject* rec) {
    nb::object changes = self_attr(self, OSTREL_KEY("changes"));
    if (PyList_CheckExact(changes.ptr()))
        py::check_status(PyList_Append(changes.ptr(), rec));
    else
        call_method(changes.ptr(), OSTREL_KEY("append"), rec);
}

void change_visitor_init(PyObject* self, PyObject* file_path, PyObject* code_lines,
                         PyObject* variable_names, PyObject* /*func_pattern*/,
                         PyObject* class_instances_dict) {
    // The base class's own initialisation (object.__init__ for ast.NodeVisitor).
    {
        nb::object ast = py::import("ast");
        nb::object base = py::check(PyObject_GetAttrString(ast.ptr(), "NodeVisitor"));
        nb::object init = py::check(PyObject_GetAttr(base.ptr(), OSTREL_KEY("__init__")));
        py::check(PyObject_CallOneArg(init.ptr(), self));
    }
    py::check_status(PyObject_SetAttr(self, OSTREL_KEY("variable_names"), variable_names));
    nb::object changes = py::check(PyList_New(0));
    py::check_status(PyObject_SetAttr(self, OSTREL_KEY("changes"), changes.ptr()));
    py::check_status(
        PyObject_SetAttr(self, OSTREL_KEY("class_instances_dict"), class_instances_dict));
    nb::object class_lines = py::check(PyDict_New());
    py::check_status(PyObject_SetAttr(self, OSTREL_KEY("class_lines"), class_lines.ptr()));

    nb::object text, lines;
    if (truthy(file_path)) {
        text = read_text(file_path);
        if (!text.is_valid()) lines = py::check(PyList_New(0));
    } else {
        if (!truthy(code_lines)) return;
        lines = nb::borrow(code_lines);
    }

    nb::object tree;
    if (text.is_valid()) {
        // A file that parses as it is needs no line list: parse its text at once (the
        // repair's first parse would see exactly this text). A file that does not
        // goes through the repair with its lines, starting from the error just raised.
        bool own_repair =
            resolves_to_native(self, OSTREL_KEY("exclude_error_line"), Native::ExcludeErrorLine) &&
            resolves_to_native(self, OSTREL_KEY("combine_code"), Native::CombineCode);
        nb::object first_error;
        if (own_repair) {
            QuietWarnings quiet;
            PyObject* parsed = parse_text(text.ptr());
            if (parsed)
                tree = nb::steal(parsed);
            else if (PyErr_ExceptionMatches(PyExc_SyntaxError))
                first_error = nb::steal(PyErr_GetRaisedException());
            else if (py::contain_exception())
                return; // no tree: nothing to visit
            else
                py::raise_pending();
        }
        if (!tree.is_valid()) lines = split_lines(text.ptr());
        if (first_error.is_valid()) {
            nb::object result = exclude_error_line(self, lines.ptr(), first_error.ptr());
            tree = py::check(PySequence_GetItem(result.ptr(), 1));
        }
    }
    if (!tree.is_valid()) {
        nb::object result = call_method(self, OSTREL_KEY("exclude_error_line"), lines.ptr());
        tree = py::check(PySequence_GetItem(result.ptr(), 1));
    }
    if (tree.is_none()) return;
    call_method(self, OSTREL_KEY("visit"), tree.ptr());
}

nb::object get_value_list(PyObject* value) {
    const AstTypes& t = ast_types();
    if (is_node(value, t.tuple) || is_node(value, t.list))
        return node_field(value, OSTREL_KEY("elts"));
    nb::object list = py::check(PyList_New(1));
    Py_INCREF(value);
    PyList_SET_ITEM(list.ptr(), 0, value);
    return list;
}

void handle_target(PyObject* self, PyObject* target, PyObject* class_name, PyObject* line) {
    const AstTypes& t = ast_types();
    auto instance_names = [&] {
        nb::object mapping = self_attr(self, OSTREL_KEY("class_instances_dict"));
        return py::check(PyObject_GetItem(mapping.ptr(), class_name));
    };
    if (is_node(target, t.name)) {
        nb::object id = node_field(target, OSTREL_KEY("id"));
        if (contains(instance_names().ptr(), id.ptr()))
            register_instance_line(self, class_name, id.ptr(), line);
    } else if (is_node(target, t.tuple) || is_node(target, t.list)) {
        nb::object elts = node_field(target, OSTREL_KEY("elts"));
        nb::object seq = py::check(PySequence_List(elts.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
            PyObject* element = PyList_GET_ITEM(seq.ptr(), i);
            if (!is_node(element, t.name)) continue;
            nb::object id = node_field(element, OSTREL_KEY("id"));
            if (contains(instance_names().ptr(), id.ptr()))
                register_instance_line(self, class_name, id.ptr(), line);
        }
    }
}

namespace {

// Step 1 of an assignment: pair targets with value elements and register the
// targets bound to a new object of a watched class, called by its bare name.
void instance_lines(PyObject* self, PyObject* targets, PyObject* value, PyObject* line) {
    const AstTypes& t = ast_types();
    nb::object mapping = self_attr(self, OSTREL_KEY("class_instances_dict"));
    if (!truthy(mapping.ptr())) return;
    nb::object values = call_method(self, OSTREL_KEY("get_value_list"), value);
    nb::object target_list = py::check(PySequence_List(targets));
    nb::object value_list = py::check(PySequence_List(values.ptr()));
    Py_ssize_t n = std::min(PyList_GET_SIZE(target_list.ptr()), PyList_GET_SIZE(value_list.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(value_list.ptr(), i);
        if (!is_node(v, t.call)) continue;
        nb::object func = node_field(v, OSTREL_KEY("func"));
        if (!is_node(func.ptr(), t.name)) continue;
        nb::object class_name = node_field(func.ptr(), OSTREL_KEY("id"));
        if (!contains(mapping.ptr(), class_name.ptr())) continue;
        py::check(PyObject_CallMethodObjArgs(self, OSTREL_KEY("handle_target"),
                                             PyList_GET_ITEM(target_list.ptr(), i),
                                             class_name.ptr(), line, nullptr));
    }
}

PyObject* assign_kind(PyObject* text, PyObject* value) {
    return operand_defers(text, value) ? function_value() : OSTREL_KEY("=");
}

} // namespace

void visit_assign(Walk& walk, PyObject* node) {
    PyObject* self = walk.self();
    const AstTypes& t = ast_types();
    nb::object targets = node_field(node, OSTREL_KEY("targets"));
    nb::object value = node_field(node, OSTREL_KEY("value"));
    nb::object line = node_field(node, OSTREL_KEY("lineno"));

    instance_lines(self, targets.ptr(), value.ptr(), line.ptr());

    nb::object names = self_attr(self, OSTREL_KEY("variable_names"));
    nb::object target_list = py::check(PySequence_List(targets.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(target_list.ptr()); ++i) {
        PyObject* target = PyList_GET_ITEM(target_list.ptr(), i);
        if (is_node(target, t.tuple)) {
            // Only bare names take part in the pairing; a tuple value is split, any
            // other value stands whole for every name.
            nb::object elts =
                py::check(PySequence_List(node_field(target, OSTREL_KEY("elts")).ptr()));
            nb::object ids = py::check(PyList_New(0));
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(elts.ptr()); ++k) {
                PyObject* element = PyList_GET_ITEM(elts.ptr(), k);
                if (is_node(element, t.name))
                    py::check_status(
                        PyList_Append(ids.ptr(), node_field(element, OSTREL_KEY("id")).ptr()));
            }
            Py_ssize_t count = PyList_GET_SIZE(ids.ptr());
            nb::object values;
            if (is_node(value.ptr(), t.tuple)) {
                values =
                    py::check(PySequence_List(node_field(value.ptr(), OSTREL_KEY("elts")).ptr()));
            } else {
                values = py::check(PyList_New(count));
                for (Py_ssize_t k = 0; k < count; ++k) {
                    Py_INCREF(value.ptr());
                    PyList_SET_ITEM(values.ptr(), k, value.ptr());
                }
            }
            Py_ssize_t pairs = std::min(count, PyList_GET_SIZE(values.ptr()));
            for (Py_ssize_t k = 0; k < pairs; ++k) {
                PyObject* id = PyList_GET_ITEM(ids.ptr(), k);
                if (!contains(names.ptr(), id)) continue;
                PyObject* paired = PyList_GET_ITEM(values.ptr(), k);
                nb::object text = unparse(paired);
                nb::object rec =
                    record({line.ptr(), id, assign_kind(text.ptr(), paired), text.ptr()});
                append_change(self, rec.ptr());
            }
        } else if (is_node(target, t.name)) {
            nb::object id = node_field(target, OSTREL_KEY("id"));
            if (!contains(names.ptr(), id.ptr())) continue;
            nb::object text = unparse(value.ptr());
            nb::object rec =
                record({line.ptr(), id.ptr(), assign_kind(text.ptr(), value.ptr()), text.ptr()});
            append_change(self, rec.ptr());
        } else if (is_node(target, t.subscript)) {
            nb::object base = node_field(target, OSTREL_KEY("value"));
            if (!is_node(base.ptr(), t.name)) continue;
            nb::object id = node_field(base.ptr(), OSTREL_KEY("id"));
            if (!contains(names.ptr(), id.ptr())) continue;
            nb::object index = node_field(target, OSTREL_KEY("slice"));
            nb::object key_text = index_text(target, index.ptr());
            nb::object text = unparse(value.ptr());
            // The engine evaluates the index text too: an index that cannot be
            // evaluated twice defers like a value that calls a function.
            bool defers =
                operand_defers(text.ptr(), value.ptr()) || unrepeatable_expression(index.ptr());
            nb::object rec =
                record({line.ptr(), id.ptr(), defers ? function_value() : key_text.ptr(),
                        text.ptr(), OSTREL_KEY("     Subscript Assign")});
            append_change(self, rec.ptr());
        }
    }
    walk.generic(node);
}

} // namespace ostrel::analysis
