// What the files of the analysis folder share: the host's syntax-tree classes, the
// native walk that keeps ast.NodeVisitor's dispatch, the visit methods, the syntax
// repair and the textual call test.
#pragma once

#include "ostrel/analysis/analysis.hpp"
#include "ostrel/py/py.hpp"

#include <initializer_list>
#include <unordered_map>

namespace ostrel::analysis {

// --- The host's syntax-tree classes (from _ast, kept for the process) ------------------
struct AstTypes {
    PyTypeObject* ast;
    PyTypeObject* name;
    PyTypeObject* tuple;
    PyTypeObject* list;
    PyTypeObject* subscript;
    PyTypeObject* attribute;
    PyTypeObject* call;
    PyTypeObject* constant;
    PyTypeObject* slice;
    PyTypeObject* expression;
    // Expressions that bind names, advance iterators or suspend when evaluated.
    PyTypeObject* unrepeatable[8];
};
const AstTypes& ast_types();

// One level of a recursive walk: RecursionError instead of a C stack overflow.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) py::raise_pending();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

inline bool is_node(PyObject* obj, PyTypeObject* type) {
    return PyObject_TypeCheck(obj, type);
}

// getattr(node, name); nullptr (no error) when the attribute is missing.
nb::object node_attr(PyObject* node, PyObject* name);
// Same, raising AttributeError when it is missing.
nb::object node_field(PyObject* node, PyObject* name);

// ast.unparse(node), with the host's unparser looked up at use.
nb::object unparse(PyObject* node);

// The text of the index `index` of the subscript `subscript` (whose value is a name),
// as the unparser writes it between the brackets: for an extended slice (a tuple that
// holds a slice) without the parentheses that the tuple alone would get, since those
// make no index; for any other index its own text.
nb::object index_text(PyObject* subscript, PyObject* index);

// True when evaluating the expression a second time could change the running
// program: it holds a comprehension, a generator expression, an assignment
// expression, yield or await.
bool unrepeatable_expression(PyObject* node);

// The textual call test: a word followed by "(" that is not a call of range.
bool has_function_call(PyObject* text);

// True when a record whose operand is `node` (unparsed as `text`) gets the kind
// "Function Value": the operand calls a function, or cannot be evaluated twice.
bool operand_defers(PyObject* text, PyObject* node);

// --- Native walk -------------------------------------------------------------------------
// One visitor's walk. visit() keeps ast.NodeVisitor.visit's dispatch (the method
// "visit_" + class name, else generic_visit) and children() keeps generic_visit's
// walk over the node's _fields. Where the resolved method is one of our own, it runs
// natively without a Python call; anything a subclass or an instance overrides is
// called as Python would. What a node class resolves to is remembered for the walk
// and forgotten whenever Python code of the visitor has run (it may change methods).
class Walk {
  public:
    explicit Walk(PyObject* self);
    PyObject* self() const { return self_; }
    void visit(PyObject* node);
    void generic(PyObject* node);  // self.generic_visit(node)
    void children(PyObject* node); // the body of ast.NodeVisitor.generic_visit

  private:
    enum class Action : unsigned char {
        Children,
        Assign,
        AugAssign,
        Call,
        Delete,
        Constant,
        CallVisit,
        CallGeneric
    };
    struct NodeClass {
        nb::object type; // kept while remembered
        PyObject* visit_name;
        Action action;
        nb::object fields; // the class's _fields as a tuple
        bool direct;       // fields are read from the node's __dict__ first
    };

    PyObject* self_;
    PyTypeObject* type_;
    nb::object dict_;         // the instance's __dict__, or invalid
    bool plain_;              // visit is ast.NodeVisitor.visit and attributes resolve generically
    int generic_native_ = -1; // self.generic_visit is ours: -1 not known yet
    signed char legacy_constant_[5] = {-1, -1, -1, -1, -1}; // visit_Num & co. present
    std::unordered_map<PyTypeObject*, NodeClass> classes_;

    bool shadowed(PyObject* found, PyObject* name) const;
    bool generic_is_native();
    const NodeClass& node_class(PyObject* node);
    nb::object field(PyObject* node, PyObject* name, bool direct);
    void call_attr(PyObject* name, PyObject* node);
    void constant(PyObject* node);
    void forget();
};

// The native methods that the walk recognises in the class namespace.
enum class Native {
    GenericVisit,
    VisitAssign,
    VisitAugAssign,
    VisitCall,
    VisitDelete,
    ExcludeErrorLine,
    CombineCode,
    Count
};
void set_native(Native which, PyObject* function);
PyObject* native(Native which);
// The function that `name` resolves to on `self`'s class, when nothing shadows it.
bool resolves_to_native(PyObject* self, PyObject* name, Native which);

void visit_assign(Walk& walk, PyObject* node);
void visit_aug_assign(Walk& walk, PyObject* node);
void visit_call(Walk& walk, PyObject* node);
void visit_delete(Walk& walk, PyObject* node);
// Helpers of the visit methods.
nb::object self_attr(PyObject* self, PyObject* name);
nb::object record(std::initializer_list<PyObject*> items); // a change_record tuple
bool contains(PyObject* container, PyObject* item);
void append_change(PyObject* self, PyObject* record);
inline PyObject* function_value() {
    return OSTREL_KEY("Function Value");
}

void handle_target(PyObject* self, PyObject* target, PyObject* class_name, PyObject* line);
nb::object get_value_list(PyObject* value);
void change_visitor_init(PyObject* self, PyObject* file_path, PyObject* code_lines,
                         PyObject* variable_names, PyObject* func_pattern,
                         PyObject* class_instances_dict);

// --- Syntax repair -----------------------------------------------------------------------
nb::object combine_code(PyObject* code_lines);
long first_non_blank_above(PyObject* lines, long start_index);
// `first_error`, when given, is the syntax error that parsing the joined lines as they
// are has already raised: the repair starts from it instead of parsing them again.
nb::object exclude_error_line(PyObject* self, PyObject* code_lines,
                              PyObject* first_error = nullptr);
// The lines of a text as readlines() gives them from a text file: split after "\n".
nb::object split_lines(PyObject* text);

// --- Project scan, preparation, comments ---------------------------------------------
nb::object scan_project_for_changes();
nb::object find_python_files(PyObject* directory_path);
nb::object build_class_instances_dict(PyObject* classname_list);
nb::object analyze_source_file(PyObject* file_path, PyObject* code_lines, PyObject* variable_names,
                               PyObject* trace_classname_list);
void merge_class_lines(PyObject* class_lines_by_file);
void prepare_trace_data();
void normalise_stop_lines();
nb::object read_file_lines(PyObject* filepath);
long find_comment_start(PyObject* code_line);
nb::object strip_trailing_comment(PyObject* code_line);

// A module function looked up by name at call time (NameError when it is absent).
nb::object module_function(PyObject* key);

} // namespace ostrel::analysis
