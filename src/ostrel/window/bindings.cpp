// The window folder in the module namespace: the window's part of MainWindow,
// PlaceholderCombobox made with type(), the settings and help functions, and the helpers
// the folder's files share.
#include "ostrel/window/internal.hpp"

namespace ostrel::window {

nb::object in_language(nb::handle language, const char* english, const char* chinese) {
    nb::object pair = nb::make_tuple(nb::str(english), nb::str(chinese));
    return py::check(PyObject_GetItem(pair.ptr(), language.ptr()));
}

bool is_simple_mode(nb::handle self) {
    return truth(self.attr("simple_mode"));
}

void pack_expanding(nb::handle widget) {
    widget.attr("pack")("side"_a = "left", "fill"_a = "x", "expand"_a = true);
}

void pack_check(nb::handle widget) {
    widget.attr("pack")("side"_a = "left", "padx"_a = 10);
}

void write_and_close(nb::handle file, std::initializer_list<nb::handle> texts) {
    try {
        for (nb::handle text : texts)
            file.attr("write")(text);
    } catch (nb::python_error&) {
        py::contained([&] { return file.attr("close")(); }, nb::none());
        throw;
    }
    file.attr("close")();
}

void write_text_file(nb::handle path, const char* mode, std::initializer_list<nb::handle> texts) {
    write_and_close(py::import("io").attr("open")(path, mode), texts);
}

nb::object new_field(nb::handle master, nb::handle placeholder, int width) {
    nb::object field_class = module_value(OSTREL_KEY("PlaceholderCombobox"));
    return field_class(master, "placeholder"_a = placeholder, "width"_a = width);
}

ClassMaker main_window_maker() {
    ClassMaker maker("MainWindow", "The application window: the watch-list rows above four "
                                   "button rows, in simple or full mode.");
    add_frame_methods(maker);
    add_mode_methods(maker);
    add_settings_methods(maker);
    add_help_methods(maker);
    add_view_commands(maker);
    return maker;
}

void install_main_window(const ClassMaker& maker) {
    nb::object bases = py::check(PyTuple_New(0));
    nb::object cls = maker.make(bases.ptr());
    // Set on the class by the constructor; the drop-down fields read it there.
    cls.attr("history_file_path") = nb::str("");
    state::set(OSTREL_KEY("MainWindow"), cls);
}

void register_window(py::Module& m) {
    state::set(OSTREL_KEY("PlaceholderCombobox"), make_placeholder_combobox_class());
    register_settings(m);
    register_help(m);
}

} // namespace ostrel::window
