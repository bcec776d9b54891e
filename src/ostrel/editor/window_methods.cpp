// The editor's methods of MainWindow (rows, the watch-list files, the Run button) and
// what they share.
#include "ostrel/editor/editor.hpp"
#include "ostrel/editor/methods.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::editor {

bool has_key(nb::handle mapping, const char* key) {
    nb::object k = py::str(key);
    int has = PySequence_Contains(mapping.ptr(), k.ptr());
    // A failed test gives -1 and raises its Python error here, so it cannot pass for a missing
    // key.
    if (has < 0) py::raise_pending();
    return has == 1;
}

nb::object field_text(nb::handle field) {
    nb::object text = field.attr("get")();
    // The whole text is compared: "Line Number" in the field of that name reads as "", while "Line
    // Number 5" is returned unchanged.
    if (text.equal(field.attr("placeholder"))) return py::str("");
    return text;
}

// Other methods and the row buttons find these by name at run time, for example "save_history" or
// "delete_class", so a name changed only here still compiles but fails when it is looked up.
// Functions that take just the window are wrapped by self_method; the others are vectorcall
// functions that hand their arguments to run_method themselves.
void add_window_methods(py::ClassMaker& maker) {
    maker.method("add_class", add_class, "Append a class row, empty or filled from a class record.")
        .method("add_stop_line", add_stop_line, "Append an empty stop-line row.")
        .method("add_stop_line_with_data", add_stop_line_with_data,
                "Append a stop-line row filled from a stop-line record.")
        .method("delete_class", delete_class, "Remove the row whose frame is given.")
        .method("save_data", py::self_method<save_data>,
                "Write the watch list to data.txt, then the history.")
        .method("load_data", py::self_method<load_data>, "Add the rows of the saved watch list.")
        .method("save_history", py::self_method<save_history>,
                "Add the texts of the fields to history.txt.")
        .method("ok", py::self_method<ok>,
                "Run: save, collect the watch configuration and launch the program.")
        .method("simple_collect_info_to_run", py::self_method<simple_collect_info_to_run>,
                "The watch configuration of simple mode.")
        .method("collect_info_to_run", py::self_method<collect_info_to_run>,
                "The watch configuration of full mode, from the enabled rows.");
}

} // namespace ostrel::editor
