// Internal to the editor folder: what the editor's methods of MainWindow share.
#pragma once

#include "ostrel/py/py.hpp"
#include "ostrel/window/internal.hpp"

#include <initializer_list>

namespace ostrel::editor {

// The native method binding and the window's helpers serve the editor's methods of MainWindow.
using py::run_method;
using window::module_value;

// The labels of the row fields, in the order of a class row, then of a stop-line row.
// Each is at once the field's key in a row's `fields`, its hint and its history key.
inline constexpr const char* kClassLabels[] = {"Input Class Names", "Input Var Names",
                                               "Input List Names", "Input instance Names"};
inline constexpr const char* kStopLabels[] = {"File Path", "Line Number"};
// The keys of a class record in data.txt, field for field as kClassLabels.
inline constexpr const char* kClassKeys[] = {"class_name", "var_names", "list_names",
                                             "instance_names"};

// A check box's variable is on: its text is "1".
inline bool is_one(nb::handle var) {
    return var.attr("get")().equal(nb::str("1"));
}

// `mapping` holds `key` (the host's `in`).
bool has_key(nb::handle mapping, const char* key);

// The text of a field with the hint rule: the field's own hint counts as empty.
nb::object field_text(nb::handle field);

// --- The methods -------------------------------------------------------------------------

// The methods with arguments besides the window (vectorcall functions).
PyObject* add_class(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* add_stop_line(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* add_stop_line_with_data(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* delete_class(PyObject*, PyObject* const*, size_t, PyObject*);
// The methods that take only the window.
void save_data(nb::handle self);
void load_data(nb::handle self);
void save_history(nb::handle self);
void ok(nb::handle self);
void simple_collect_info_to_run(nb::handle self);
void collect_info_to_run(nb::handle self);

} // namespace ostrel::editor
