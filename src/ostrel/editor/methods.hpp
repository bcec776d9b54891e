// Internal to the editor folder: what the editor's methods of MainWindow share.
#pragma once

#include "ostrel/instrument/hook_type.hpp"
#include "ostrel/py/py.hpp"

#include <initializer_list>

namespace ostrel::editor {

// The labels of the row fields, in the order of a class row, then of a stop-line row.
// Each is at once the field's key in a row's `fields`, its hint and its history key.
inline constexpr const char* kClassLabels[] = {"Input Class Names", "Input Var Names",
                                               "Input List Names", "Input instance Names"};
inline constexpr const char* kStopLabels[] = {"File Path", "Line Number"};

// The arguments of a method called as self.name(...): `out[0]` is the window.
void method_args(const char* name, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                 std::initializer_list<const char*> names, size_t required, PyObject** out);

// Runs a method body; returns None, or null with the error set.
template <typename F> PyObject* method_body(F&& body) {
    return instrument::hook_body([&]() -> PyObject* {
        body();
        return Py_NewRef(Py_None);
    });
}

// `mapping` holds `key` (the host's `in`).
bool has_key(nb::handle mapping, const char* key);

// The text of a field with the hint rule: the field's own hint counts as empty.
nb::object field_text(nb::handle field);

// A module value read at the time of use.
nb::object module_value(PyObject* key);

// --- The methods (one vectorcall function each) -----------------------------------------

PyObject* add_class(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* add_stop_line(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* add_stop_line_with_data(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* delete_class(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* save_data(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* load_data(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* save_history(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* ok(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* simple_collect_info_to_run(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* collect_info_to_run(PyObject*, PyObject* const*, size_t, PyObject*);

} // namespace ostrel::editor
