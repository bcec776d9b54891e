// The analysis folder's Python-visible names: the module functions and the class
// ChangeVisitor, made with type() on ast.NodeVisitor from native methods that bind
// like functions defined in a class body.
#include "ostrel/analysis/analysis.hpp"
#include "ostrel/analysis/internal.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::analysis {

namespace {

// Wraps f as a nanobind function and stores it under name in the class namespace. nb::is_method
// makes it bind like a Python function, so the instance arrives as the first argument. The dict
// takes its own reference, so most callers drop the returned one; it is returned for callers that
// pass the function object on to set_native.
template <typename F, typename... Extra>
nb::object method(nb::handle ns, const char* name, F&& f, const Extra&... extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), extra...,
                                     nb::call_guard<py::Entry>());
    py::check_status(PyDict_SetItemString(ns.ptr(), name, fn.ptr()));
    return fn;
}

void build_change_visitor(py::Module& m) {
    nb::object ns = py::check(PyDict_New());
    // One list and one mapping made with the class, shared by every call that omits them.
    nb::object default_names = py::check(PyList_New(0));
    nb::object default_classes = py::check(PyDict_New());

    // Without a file path or code lines, change_visitor_init just sets up empty tables and parses
    // nothing. A true file_path wins: the text is then read from the file and code_lines is not
    // looked at.
    method(
        ns, "__init__",
        [](nb::handle self, nb::handle file_path, nb::handle code_lines, nb::handle variable_names,
           nb::handle func_pattern, nb::handle class_instances_dict) {
            change_visitor_init(self.ptr(), file_path.ptr(), code_lines.ptr(), variable_names.ptr(),
                                func_pattern.ptr(), class_instances_dict.ptr());
        },
        nb::arg("file_path").none() = nb::none(), nb::arg("code_lines").none() = nb::none(),
        nb::arg("variable_names").none() = default_names,
        nb::arg("func_pattern").none() = nb::none(),
        nb::arg("class_instances_dict").none() = default_classes);

    // Defines one visit method and registers it as native. Each call from Python builds a fresh
    // Walk, so what that walk remembers about node classes ends with the call. impl is captured by
    // value because the stored function outlives this local lambda.
    auto visit = [&](const char* name, Native which, void (*impl)(Walk&, PyObject*)) {
        nb::object fn = method(
            ns, name,
            [impl](nb::handle self, nb::handle node) {
                Walk walk(self.ptr());
                impl(walk, node.ptr());
            },
            nb::arg("node").none());
        // Records the exact function object under its Native entry, which is how the walk
        // recognises the method as its own. A subclass that overrides visit_Call, for example,
        // resolves to another object, so its version is called through Python.
        set_native(which, fn.ptr());
    };
    visit("visit_Assign", Native::VisitAssign, &visit_assign);
    visit("visit_AugAssign", Native::VisitAugAssign, &visit_aug_assign);
    visit("visit_Call", Native::VisitCall, &visit_call);
    visit("visit_Delete", Native::VisitDelete, &visit_delete);
    // Must run children(), the plain walk over the fields. Walk::generic() stands for
    // self.generic_visit(node), so using it here would lead back to this method or to an override
    // that had just called it.
    visit("generic_visit", Native::GenericVisit,
          [](Walk& walk, PyObject* node) { walk.children(node); });

    // Not registered with set_native: instance_lines in the assignment visit calls it as an
    // attribute of self, so an override in a subclass takes effect there.
    method(
        ns, "handle_target",
        [](nb::handle self, nb::handle target, nb::handle class_name, nb::handle line_number) {
            handle_target(self.ptr(), target.ptr(), class_name.ptr(), line_number.ptr());
        },
        nb::arg("target").none(), nb::arg("class_name").none(), nb::arg("line_number").none());
    // Takes self only to bind as a method. A tuple or list node gives its elements and any other
    // node a list of one, so the assignment visit can pair targets with values by position.
    method(
        ns, "get_value_list",
        [](nb::handle, nb::handle value) { return get_value_list(value.ptr()); },
        nb::arg("value").none());
    nb::object combine = method(
        ns, "combine_code",
        [](nb::handle, nb::handle code_lines_temp) { return combine_code(code_lines_temp.ptr()); },
        nb::arg("code_lines_temp").none());
    // change_visitor_init parses a file's text directly only while both combine_code and
    // exclude_error_line resolve to the functions registered here. If either is overridden, it
    // calls self.exclude_error_line with the split lines instead.
    set_native(Native::CombineCode, combine.ptr());
    method(
        ns, "get_index_of_the_first_up_no_empty_line",
        [](nb::handle, nb::handle lines, long start_index) {
            return first_non_blank_above(lines.ptr(), start_index);
        },
        nb::arg("lines").none(), nb::arg("start_index"));
    // Called from Python, the repair gets no first_error and so starts by parsing the joined lines
    // itself. The constructor calls the native function directly when it already holds that error.
    nb::object exclude = method(
        ns, "exclude_error_line",
        [](nb::handle self, nb::handle code_lines) {
            return exclude_error_line(self.ptr(), code_lines.ptr());
        },
        nb::arg("code_lines").none());
    set_native(Native::ExcludeErrorLine, exclude.ptr());

    // Set explicitly because type() otherwise takes __module__ from the globals of whichever
    // Python frame is running, which would be the importing code.
    py::check_status(PyDict_SetItemString(ns.ptr(), "__module__", m.attr("__name__").ptr()));
    py::check_status(PyDict_SetItemString(
        ns.ptr(), "__doc__",
        py::str("Lists the statements of one source file that change watched names "
                "(changes) and the lines that create watched instances (class_lines).")
            .ptr()));
    nb::object ast = py::import("ast");
    nb::object base = py::check(PyObject_GetAttrString(ast.ptr(), "NodeVisitor"));
    nb::object bases = py::check(PyTuple_Pack(1, base.ptr()));
    nb::object name = py::str("ChangeVisitor");
    // type() copies the namespace, so every method, __module__ and __doc__ must be in ns before
    // this call; later additions to ns would not reach the class. The trailing nullptr ends the
    // argument list.
    nb::object cls = py::check(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject*>(&PyType_Type), name.ptr(), bases.ptr(), ns.ptr(), nullptr));
    state::set(OSTREL_KEY("ChangeVisitor"), cls);
}

} // namespace

// Natives that take PyObject* are wrapped in small lambdas, since nanobind converts nb::handle and
// not the raw pointer. Those without parameters, such as scan_project_for_changes, are bound
// directly.
void register_analysis(py::Module& m) {
    // Change visitor helpers and trace preparation.
    m.def(
        "has_function_call", [](nb::handle text) { return has_function_call(text.ptr()); },
        nb::arg("text").none(),
        "True when the text holds a word followed by '(' that is not a call of range.");
    m.def("scan_project_for_changes", &scan_project_for_changes,
          "Scan folder_path: (watched statements per file, scanned files + '<string>', lines).");
    m.def(
        "find_python_files",
        [](nb::handle directory_path) { return find_python_files(directory_path.ptr()); },
        nb::arg("directory_path").none(),
        "The Python source files under a folder, skipping folders named lib or bin.");
    m.def(
        "build_class_instances_dict",
        [](nb::handle classname_list) { return build_class_instances_dict(classname_list.ptr()); },
        nb::arg("classname_list").none(), "Watched class name -> its watched instance names.");
    // Both lists are made once and shared by every call that omits the argument, so the code
    // behind analyze_source_file must only read them: an added item would show up in later calls.
    nb::object default_names = py::check(PyList_New(0));
    nb::object default_classes = py::check(PyList_New(0));
    m.def(
        "analyze_source_file",
        [](nb::handle file_path, nb::handle code_lines, nb::handle variable_names,
           nb::handle trace_classname_list) {
            return analyze_source_file(file_path.ptr(), code_lines.ptr(), variable_names.ptr(),
                                       trace_classname_list.ptr());
        },
        nb::arg("file_path").none() = nb::none(), nb::arg("code_lines").none() = nb::none(),
        nb::arg("variable_names").none() = default_names,
        nb::arg("trace_classname_list").none() = default_classes,
        "(changes, class_lines) of one source file.");
    m.def(
        "merge_class_lines", [](nb::handle table) { merge_class_lines(table.ptr()); },
        nb::arg("trace_class_lines_dict").none(),
        "Set class_trace_info: class name -> [file, sorted creation lines] per file.");
    m.def(
        "read_file_lines", [](nb::handle filepath) { return read_file_lines(filepath.ptr()); },
        nb::arg("filepath").none(), "The lines of a UTF-8 text file.");
    m.def("normalise_stop_lines", &normalise_stop_lines,
          "Rewrite the main script's stop lines to '<string>' form; set stop_line_numbers.");
    m.def("prepare_trace_data", &prepare_trace_data,
          "Normalise the stop lines and fill the source-analysis tables.");
    m.def("noop", [] {}, "Does nothing.");
    // Also gives -1 when a colon outside quotes comes before the '#'. "x = 1  # note" gives 7,
    // while "if x:  # note" and "s = '#'" give -1.
    m.def(
        "find_comment_start",
        [](nb::handle code_line) { return find_comment_start(code_line.ptr()); },
        nb::arg("code_line").none(), "Index of the '#' that starts a trailing comment, or -1.");
    // "x = 1  # note" becomes "x = 1". When find_comment_start gives -1 the same string object
    // comes back untouched, so its trailing white space stays.
    m.def(
        "strip_trailing_comment",
        [](nb::handle code_line) { return strip_trailing_comment(code_line.ptr()); },
        nb::arg("code_line").none(), "The line without its trailing comment.");

    build_change_visitor(m);
}

} // namespace ostrel::analysis
