// The bootstrap text of a traced child and the preparation of the main script that
// follows it. The child program is "<string>" to the interpreter: its first 19 lines
// are the bootstrap, so line k of the main script is line k + 19 of the program.
#include "ostrel/analysis/analysis.hpp"
#include "ostrel/editor/editor.hpp"
#include "ostrel/startup/state.hpp"

#include <vector>

namespace ostrel::editor {

namespace {

// One line of bootstrap text for a value: the host's str or repr of it.
std::string one_line(nb::object text, const char* name) {
    std::string_view s = py::utf8(text.ptr());
    if (s.find_first_of("\r\n") != std::string_view::npos) {
        PyErr_Format(PyExc_ValueError, "ostrel: %s cannot be written on one line: %R", name,
                     text.ptr());
        py::raise_pending();
    }
    return std::string(s);
}

std::string display(const nb::object& value, const char* name) {
    return one_line(py::check(PyObject_Str(value.ptr())), name);
}

std::string literal(const nb::object& value, const char* name) {
    return one_line(py::check(PyObject_Repr(value.ptr())), name);
}

} // namespace

std::string bootstrap_tail(const BootstrapValues& v) {
    // The thread wrapper holds what it calls, so names that the main script binds at
    // its top level cannot change it.
    // Line 9 and 10 also give the main script what a plain run of it has: its path as
    // sys.argv[0] and __file__, and its folder as sys.path[0] (where "-c" put "" unless
    // safe-path mode keeps it out). Line 19 makes the callback the local trace of the
    // frame that runs the main script's top level: sys.settrace reaches new frames only.
    std::string s;
    s += "import sys\n";
    s += "import threading\n";
    s += "sys.path.append(" + literal(v.module_folder, "module_folder") + ")\n";
    s += "import ostrel\n";
    s += "ostrel.trace_classname_list=" + display(v.trace_classname_list, "trace_classname_list") +
         "\n";
    s += "ostrel.trace_var_list=" + display(v.trace_var_list, "trace_var_list") + "\n";
    s += "ostrel.trace_list_list=" + display(v.trace_list_list, "trace_list_list") + "\n";
    s += "ostrel.project_main_file=" + literal(v.project_main_file, "project_main_file") +
         "; sys.argv[0] = ostrel.project_main_file; __file__ = " +
         literal(v.main_file_absolute, "project_main_file") + "\n";
    s += "ostrel.folder_path=" + literal(v.folder_path, "folder_path") +
         "; sys.flags.safe_path or sys.path.__setitem__(0, " +
         literal(v.main_folder, "project_main_file") + ")\n";
    s += "ostrel.add_lines_lens=" + display(v.add_lines_lens, "add_lines_lens") + "\n";
    s += "ostrel.trace_stop_list=" + display(v.trace_stop_list, "trace_stop_list") + "\n";
    s += "ostrel.print_directly=" + display(v.print_directly, "print_directly") + "\n";
    s += "sys.settrace(ostrel.trace_fun_class_or_var)\n";
    s += "original_run = threading.Thread.run\n";
    s += "def traced_run(*args, _settrace=sys.settrace, _ostrel=ostrel, _run=original_run, "
         "**kwargs):\n";
    s += "    _settrace(_ostrel.trace_fun_class_or_var)\n";
    s += "    _run(*args, **kwargs)\n";
    s += "threading.Thread.run = traced_run; "
         "sys._getframe().f_trace = ostrel.trace_fun_class_or_var\n";
    return s;
}

namespace {

long node_int(PyObject* node, const char* name) {
    return py::as_long(py::check(PyObject_GetAttrString(node, name)));
}

// Byte offsets of the start of every line of `text` (lines end with "\n" only: the
// script was read with universal newlines).
std::vector<size_t> line_starts(const std::string& text) {
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') starts.push_back(i + 1);
    return starts;
}

size_t line_end(const std::string& text, size_t from) {
    size_t end = text.find('\n', from);
    return end == std::string::npos ? text.size() : end;
}

// Replaces the statement `node` of `text` by "pass", keeping every line break it spans:
// no later line moves, and its line still has a trace event as in a plain run. A
// statement on one line leaves the rest of that line as it was (`a; b` stays valid). After
// one that spans lines, what joined it to a statement after it (blanks, a ";",
// line-continuation backslashes) goes, line breaks kept: that statement then starts its
// own line where it stood, with the line event it had.
bool replace_in_place(std::string& text, PyObject* node) {
    std::vector<size_t> starts = line_starts(text);
    long first = node_int(node, "lineno"), last = node_int(node, "end_lineno");
    long col = node_int(node, "col_offset"), end_col = node_int(node, "end_col_offset");
    if (first < 1 || last < first || (size_t)last > starts.size() || col < 0 || end_col < 0)
        return false;
    size_t start = starts[first - 1] + (size_t)col;
    size_t end = starts[last - 1] + (size_t)end_col;
    if (start > line_end(text, starts[first - 1]) || end > line_end(text, starts[last - 1]) ||
        start > end)
        return false;
    if (last > first) {
        std::string breaks;
        bool semicolon = false;
        size_t i = end;
        while (i < text.size()) {
            char c = text[i];
            if (c == ' ' || c == '\t' || c == '\f') {
                ++i;
            } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
                breaks += '\n';
                i += 2;
            } else if (c == ';' && !semicolon) {
                semicolon = true;
                ++i;
            } else {
                break;
            }
        }
        text.replace(end, i - end, breaks);
    }
    std::string filler = "pass";
    filler.append((size_t)(last - first), '\n');
    text.replace(start, end - start, filler);
    return true;
}

bool is_future_import(PyObject* stmt, PyObject* import_from) {
    int is = PyObject_IsInstance(stmt, import_from);
    if (is < 0) py::raise_pending();
    if (!is) return false;
    nb::object module = py::check(PyObject_GetAttrString(stmt, "module"));
    return py::text_equals(module.ptr(), "__future__");
}

// Copies the docstring and the future imports at the head of the script to its
// first line and replaces the futures in place. Nothing changes when the text does
// not parse: the child then reports the error as a plain run would.
void move_prologue(ChildScript& script) {
    nb::object text = py::str(script.text);
    nb::object tree;
    {
        analysis::QuietWarnings quiet;
        PyObject* parsed = analysis::parse_text(text.ptr());
        if (!parsed) {
            if (!py::contain_exception()) py::raise_pending();
            return;
        }
        tree = nb::steal(parsed);
    }
    nb::object ast = state::value(OSTREL_KEY("ast"));
    nb::object docstring = ast.attr("get_docstring")(tree, nb::arg("clean") = false);
    nb::object import_from = ast.attr("ImportFrom");
    nb::object unparse = state::value(OSTREL_KEY("unparse"));
    nb::object body = py::check(PySequence_Fast(
        py::check(PyObject_GetAttrString(tree.ptr(), "body")).ptr(), "module body"));

    std::string first_line;
    if (!docstring.is_none()) first_line = literal(docstring, "the docstring");
    // Only a docstring may come before the future imports.
    std::vector<nb::object> futures;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(body.ptr());
    for (Py_ssize_t i = docstring.is_none() ? 0 : 1; i < count; ++i) {
        nb::object stmt = nb::borrow(PySequence_Fast_GET_ITEM(body.ptr(), i));
        if (!is_future_import(stmt.ptr(), import_from.ptr())) break;
        if (!first_line.empty()) first_line += "; ";
        first_line += one_line(unparse(stmt), "a future import");
        futures.push_back(stmt);
    }
    if (first_line.empty()) return;

    // From the last to the first, so the positions of the earlier ones stay valid.
    std::string moved = script.text;
    for (auto it = futures.rbegin(); it != futures.rend(); ++it)
        if (!replace_in_place(moved, it->ptr())) return;
    script.text = std::move(moved);
    script.first_line = std::move(first_line);
}

} // namespace

ChildScript prepare_main_script(PyObject* script_text) {
    ChildScript script;
    script.text = std::string(py::utf8(script_text));
    // A plain run reads the script as "utf-8-sig"; in a -c program the mark is an error.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (std::string_view(script.text).starts_with(bom)) script.text.erase(0, bom.size());
    move_prologue(script);
    return script;
}

} // namespace ostrel::editor
