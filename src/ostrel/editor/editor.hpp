// Watch-list editor, persistence and launch. The folder stands above the window: it
// assembles MainWindow from the window's methods and its own (methods.hpp): the class
// and stop-line rows (watch_rows.cpp), the watch-list files data.txt and history.txt
// (watch_files.cpp) and the Run button with the collectors of the watch configuration
// (run_button.cpp). The launcher (launcher.cpp) turns the watch configuration in
// module state into a traced child interpreter (the bootstrap text followed by the
// main script, started with an argument list in a session of its own), or replaces the
// process by a plain run of the main script when there is nothing to trace.
#pragma once

#include "ostrel/py/native.hpp"
#include "ostrel/py/py.hpp"

#include <string>

namespace ostrel::editor {

// Makes MainWindow (the window's methods and the editor's) and binds
// launch_traced_program, split_names and split_line_numbers.
void register_editor(py::Module& m);

void launch_traced_program();

// The editor's methods of MainWindow: the row builders (add_class, add_stop_line,
// add_stop_line_with_data, delete_class), the watch-list files (save_data, load_data,
// save_history) and the Run button (ok, simple_collect_info_to_run,
// collect_info_to_run), added to the window's maker of the class.
void add_window_methods(py::ClassMaker& maker);

// --- Name lists (name_lists.cpp) ---------------------------------------------------------

// A field's text as names: "，" and " " count as ",", the text is split at ",", the parts
// stripped and the empty ones dropped, in text order.
nb::object split_names(PyObject* text);

// A field's text as line numbers: split as above, keeping the parts of digits only
// (str.isdigit) as integers.
nb::object split_line_numbers(PyObject* text);

// --- Bootstrap text (bootstrap.cpp) ------------------------------------------------------

// The values the bootstrap hands to the child: texts are written as string literals
// (repr), the other values in their display form (str).
struct BootstrapValues {
    nb::object module_folder;
    nb::object trace_classname_list;
    nb::object trace_var_list;
    nb::object trace_list_list;
    nb::object project_main_file;
    nb::object folder_path;
    nb::object add_lines_lens;
    nb::object trace_stop_list;
    nb::object print_directly;
    nb::object main_file_absolute; // __file__ of a plain run
    nb::object main_folder;        // sys.path[0] of a plain run
};

// Lines 2 to 19 of the bootstrap, each ended by a line break. Raises ValueError when a
// value's text would take more than one line.
std::string bootstrap_tail(const BootstrapValues& values);

// The main script made ready to follow the bootstrap: a leading byte-order mark is
// dropped, and the statements that must open a program (the docstring and the
// `from __future__` imports) are copied to `first_line`, the futures replaced in place
// so that every line keeps its number.
struct ChildScript {
    std::string first_line;
    std::string text;
};
ChildScript prepare_main_script(PyObject* script_text);

} // namespace ostrel::editor
