// Python-visible functions of the editor folder, and MainWindow: the window's methods
// and the editor's, in one class.
#include "ostrel/editor/editor.hpp"
#include "ostrel/window/window.hpp"

namespace ostrel::editor {

void register_editor(py::Module& m) {
    py::ClassMaker main_window = window::main_window_maker();
    add_window_methods(main_window);
    window::install_main_window(main_window);

    m.def("launch_traced_program", &launch_traced_program,
          "Start the main script in a traced child interpreter, or run it untraced in place "
          "of this process when there is nothing to trace.");
    m.def(
        "split_names", [](nb::handle text) { return split_names(text.ptr()); }, nb::arg("text"),
        "A field's text as a list of names.");
    m.def(
        "split_line_numbers", [](nb::handle text) { return split_line_numbers(text.ptr()); },
        nb::arg("text"), "A field's text as a list of line numbers.");
}

} // namespace ostrel::editor
