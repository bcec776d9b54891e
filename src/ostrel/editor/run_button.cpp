// The Run button: what the user typed is saved, the rows become the watch
// configuration (five module values), and the launcher starts the traced program.
#include "ostrel/editor/editor.hpp"
#include "ostrel/editor/methods.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::editor {

namespace {

// A new list on each call, with a failed allocation raised as a Python error.
nb::object new_list() {
    return py::check(PyList_New(0));
}

// "$item." + name (+ suffix) for each name of `text`, appended to `specs`.
void add_specs(nb::handle specs, nb::handle text, const char* suffix) {
    // split_names drops blank parts, so empty text adds nothing. For "hp, mp" with the suffix
    // "$List", the specs gain "$item.hp$List" and "$item.mp$List".
    for (nb::handle name : split_names(text.ptr())) {
        nb::object spec = py::check(PyUnicode_FromFormat("$item.%S%s", name.ptr(), suffix));
        specs.attr("append")(spec);
    }
}

} // namespace

// The steps are looked up on the window by name, so they run as the class methods registered
// there. Saving comes first: an error in it leaves the configuration unbuilt and the program
// unlaunched. Full mode needs no call for the history, because save_data ends with one.
void ok(nb::handle self) {
    if (window::is_simple_mode(self)) {
        self.attr("save_history")();
        self.attr("simple_collect_info_to_run")();
    } else {
        self.attr("save_data")();
        self.attr("collect_info_to_run")();
    }
    module_value(OSTREL_KEY("launch_traced_program"))();
}

void simple_collect_info_to_run(nb::handle self) {
    // Every list is set before the early return below, so a window without rows still gets four
    // empty lists.
    for (PyObject* key : {OSTREL_KEY("trace_classname_list"), OSTREL_KEY("trace_var_list"),
                          OSTREL_KEY("trace_list_list"), OSTREL_KEY("trace_stop_list")})
        state::set(key, new_list());
    state::set(OSTREL_KEY("print_directly"), nb::int_(3));
    nb::object entries = self.attr("entries");
    if (!py::truth(entries)) return;
    // Only the first row counts in this mode, and its check box is not consulted.
    nb::object field = entries[0][0]["Input Var Names"];
    state::set(OSTREL_KEY("trace_var_list"), split_names(field_text(field).ptr()));
}

void collect_info_to_run(nb::handle self) {
    // The loop must fill these by append and extend. Assigning a new list to one of the names
    // would part it from the object passed to state::set.
    nb::object classes = new_list(), vars = new_list(), lists = new_list(), stops = new_list();
    state::set(OSTREL_KEY("trace_classname_list"), classes);
    state::set(OSTREL_KEY("trace_var_list"), vars);
    state::set(OSTREL_KEY("trace_list_list"), lists);
    state::set(OSTREL_KEY("trace_stop_list"), stops);
    state::set(OSTREL_KEY("print_directly"), nb::bool_(is_one(self.attr("top_enable_var"))));

    // The copy keeps the rows alive and the indexes steady while the loop calls into Python, since
    // PyList_GET_ITEM only borrows.
    nb::object rows = py::check(PySequence_List(self.attr("entries").ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        nb::handle row(PyList_GET_ITEM(rows.ptr(), i));
        nb::object fields = row[0];
        if (has_key(fields, "Input Class Names")) {
            nb::object text[4];
            for (int k = 0; k < 4; ++k)
                text[k] = field_text(fields[kClassLabels[k]]);
            nb::object enabled = row[1];
            if (!py::truth(text[0]) && !py::truth(text[1]) && !py::truth(text[2]) &&
                !py::truth(text[3]))
                continue;
            if (!is_one(enabled)) continue;
            // "Hero" with variables "hp", lists "bag" and instances "h1" becomes ["Hero",
            // ["$item.hp", "$item.bag$List"], ["h1"]]. The class text itself is not split.
            if (py::truth(text[0])) {
                nb::object specs = new_list();
                add_specs(specs, text[1], "");
                add_specs(specs, text[2], "$List");
                nb::object entry = py::check(PyList_New(0));
                entry.attr("append")(text[0]);
                entry.attr("append")(specs);
                entry.attr("append")(split_names(text[3].ptr()));
                classes.attr("append")(entry);
            } else {
                // Without a class the names stay bare, with no "$item." in front, and join those
                // of other such rows.
                vars.attr("extend")(split_names(text[1].ptr()));
                lists.attr("extend")(split_names(text[2].ptr()));
            }
        } else if (has_key(fields, "File Path")) {
            nb::object path = field_text(fields["File Path"]);
            nb::object lines = field_text(fields["Line Number"]);
            if (!py::truth(path) || !py::truth(lines) || !is_one(row[1])) continue;
            // One entry per number: "a.py" with "3, x, 7" gives ["a.py", 3] and ["a.py", 7].
            for (nb::handle number : split_line_numbers(lines.ptr())) {
                nb::object entry = py::check(PyList_New(0));
                entry.attr("append")(path);
                entry.attr("append")(number);
                stops.attr("append")(entry);
            }
        }
    }
}

} // namespace ostrel::editor
