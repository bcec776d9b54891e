// The rows of the watch list in full mode: class rows (a class with its attributes,
// lists and instances, or plain variables and lists without a class) and stop-line
// rows (a script and line numbers). Each row is a WatchRow (fields, enable_var,
// entry_frame) in MainWindow.entries, in screen order.
#include "ostrel/editor/editor.hpp"
#include "ostrel/editor/methods.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::editor {

namespace {

// The row's frame in the window's scroll area, packed below the rows before it.
nb::object row_frame(nb::handle self) {
    nb::object ttk = module_value(OSTREL_KEY("ttk"));
    nb::object frame =
        ttk.attr("Frame")(self.attr("scrollable_frame"), nb::arg("padding") = nb::make_tuple(5, 0));
    // The pack order decides the place on screen and append_row adds at the end of entries, so the
    // two orders agree only while each row is packed and appended in the same call.
    frame.attr("pack")(nb::arg("fill") = "x");
    return frame;
}

nb::object new_field(nb::handle parent, const char* label, int width, int padx) {
    nb::object field = window::new_field(parent, nb::str(label), width);
    field.attr("pack")(nb::arg("side") = "left", nb::arg("expand") = true, nb::arg("fill") = "x",
                       nb::arg("padx") = padx);
    return field;
}

// The row's enable check, a classic check button bound to a new "0" variable.
nb::object enable_check(nb::handle parent, int padx) {
    // The caller has to keep the returned variable, as the rows do: tkinter unsets the Tcl
    // variable once its Python object is gone. The values are the texts "1" and "0" because is_one
    // compares text.
    nb::object var = module_value(OSTREL_KEY("StringVar"))(nb::arg("value") = "0");
    module_value(OSTREL_KEY("Checkbutton"))(parent, nb::arg("text") = "\xe5\x90\xaf\xe7\x94\xa8",
                                            nb::arg("variable") = var, nb::arg("onvalue") = "1",
                                            nb::arg("offvalue") = "0")
        .attr("pack")(nb::arg("side") = "left", nb::arg("padx") = padx);
    return var;
}

// self.method bound to `args` for a button's command.
nb::object bound_command(nb::handle self, const char* method,
                         std::initializer_list<nb::handle> args) {
    // For "delete_class" and {frame} the result is partial(self.delete_class, frame), which the
    // button can call without arguments. The method is looked up now, not at the click.
    nb::object partial = py::import("functools").attr("partial");
    nb::object bound = self.attr(method);
    nb::object call_args = py::check(PyTuple_New((Py_ssize_t)args.size() + 1));
    // PyTuple_SET_ITEM takes over a reference. `bound` therefore gives up its own, and each
    // borrowed argument below gets a new one; otherwise the tuple would later release references
    // it never owned.
    PyTuple_SET_ITEM(call_args.ptr(), 0, bound.release().ptr());
    Py_ssize_t i = 1;
    for (nb::handle a : args)
        PyTuple_SET_ITEM(call_args.ptr(), i++, Py_NewRef(a.ptr()));
    return py::check(PyObject_Call(partial.ptr(), call_args.ptr(), nullptr));
}

// The command carries the frame and no row index, so it still hits the right row after earlier
// rows are deleted.
void delete_button(nb::handle self, nb::handle frame, int padx) {
    nb::object ttk = module_value(OSTREL_KEY("ttk"));
    ttk.attr("Button")(frame, nb::arg("text") = "x", nb::arg("width") = 2,
                       nb::arg("command") = bound_command(self, "delete_class", {frame}))
        .attr("pack")(nb::arg("side") = "left", nb::arg("padx") = padx);
}

// Readers take the items by position (row[0], row[1], row[2]), so this order is fixed.
void append_row(nb::handle self, nb::handle fields, nb::handle enable_var, nb::handle frame) {
    nb::object row = nb::make_tuple(fields, enable_var, frame);
    self.attr("entries").attr("append")(row);
}

void scroll_to_bottom(nb::handle self) {
    // Tk has to lay out the new row first, or the move would go by the geometry from before it was
    // added.
    self.attr("master").attr("update_idletasks")();
    self.attr("canvas").attr("yview_moveto")(1.0);
}

// A stop-line row, filled from `record` (a stop-line record of data.txt) when given.
void build_stop_line(nb::handle self, PyObject* given) {
    // A null handle for an empty row, which is why each use of `record` is guarded by `given`.
    nb::handle record(given);
    nb::object frame = row_frame(self);
    nb::object fields = py::check(PyDict_New());
    nb::object path = new_field(frame, "File Path", 50, 5);
    // The text goes in before the state changes, as a read-only Tk entry ignores insertions.
    if (given) path.attr("set")(record.attr("get")("file_path", ""));
    path.attr("configure")(nb::arg("state") = "readonly");
    fields["File Path"] = path;
    nb::object ttk = module_value(OSTREL_KEY("ttk"));
    // The command holds the same dict that is still being filled here, so at a click it also has
    // "Line Number" and "Enabled".
    ttk.attr("Button")(frame, nb::arg("text") = "Select py file",
                       nb::arg("command") = bound_command(self, "select_py_file", {fields, frame}))
        .attr("pack")(nb::arg("side") = "left", nb::arg("padx") = 5);
    nb::object line = new_field(frame, "Line Number", 10, 5);
    if (given) line.attr("set")(record.attr("get")("line_number", ""));
    fields["Line Number"] = line;
    nb::object enable_var = enable_check(frame, 5);
    // A record without "enabled" counts as off.
    if (given) enable_var.attr("set")(py::truth(record.attr("get")("enabled", false)) ? "1" : "0");
    // The same variable is also the row's second item. save_data reads it from the fields and
    // collect_info_to_run from the row, so both must see one object.
    fields["Enabled"] = enable_var;
    delete_button(self, frame, 5);
    append_row(self, fields, enable_var, frame);
}

} // namespace

PyObject* add_class(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_method(fn, args, nargsf, kwnames, {"self", "class_data"}, 1, [](PyObject** a) {
        nb::handle self(a[0]);
        nb::handle record(a[1] ? a[1] : Py_None);
        // An omitted argument, None and an empty record all give an empty row.
        bool filled = py::truth(record);
        nb::object frame = row_frame(self);
        nb::object fields = py::check(PyDict_New());
        for (int i = 0; i < 4; ++i) {
            nb::object field = new_field(frame, kClassLabels[i], 25, 2);
            // Labels and keys run in parallel: {"class_name": "Hero"} fills the first field, and
            // the other three are set to "".
            if (filled) field.attr("set")(record.attr("get")(kClassKeys[i], ""));
            fields[kClassLabels[i]] = field;
        }
        nb::object enable_var = enable_check(frame, 10);
        if (filled && has_key(record, "enabled"))
            enable_var.attr("set")(py::truth(record["enabled"]) ? "1" : "0");
        delete_button(self, frame, 10);
        append_row(self, fields, enable_var, frame);
        scroll_to_bottom(self);
    });
}

PyObject* add_stop_line(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_method(fn, args, nargsf, kwnames, {"self"}, 1, [](PyObject** a) {
        build_stop_line(a[0], nullptr);
        scroll_to_bottom(a[0]);
    });
}

PyObject* add_stop_line_with_data(PyObject* fn, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
    // Both arguments are required, so a[1] is not null here. Unlike add_stop_line, this leaves the
    // scroll position alone.
    return run_method(fn, args, nargsf, kwnames, {"self", "stop_line_data"}, 2,
                      [](PyObject** a) { build_stop_line(a[0], a[1]); });
}

PyObject* delete_class(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_method(fn, args, nargsf, kwnames, {"self", "entry_frame"}, 2, [](PyObject** a) {
        nb::handle self(a[0]);
        // The frame must be destroyed before the loop, which keeps the rows whose frame still
        // exists. With rows A, B and C and B's frame given, A and C remain in their order.
        nb::handle(a[1]).attr("destroy")();
        nb::object kept = py::check(PyList_New(0));
        nb::object rows = py::check(PySequence_List(self.attr("entries").ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
            nb::handle row(PyList_GET_ITEM(rows.ptr(), i));
            if (py::truth(row[2].attr("winfo_exists")()))
                py::check_status(PyList_Append(kept.ptr(), row.ptr()));
        }
        // The list is replaced, not edited, and only after every row was checked: an error in the
        // loop leaves the old list in place.
        self.attr("entries") = kept;
    });
}

} // namespace ostrel::editor
