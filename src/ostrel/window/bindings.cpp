// The window folder in the module namespace: MainWindow and PlaceholderCombobox made
// with type(), the settings and help functions, and the helpers the folder's files share.
#include "ostrel/editor/editor.hpp"
#include "ostrel/window/internal.hpp"

namespace ostrel::window {

const char* method_name(PyObject* callable) {
    PyObject* name = reinterpret_cast<instrument::Hook*>(callable)->name;
    const char* text = name ? PyUnicode_AsUTF8(name) : nullptr;
    if (!text) {
        PyErr_Clear();
        return "method";
    }
    return text;
}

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

namespace {

nb::object os_path() {
    return module_value(OSTREL_KEY("os")).attr("path");
}

long as_long(const nb::object& value) {
    long n = PyLong_AsLong(value.ptr());
    if (n == -1 && PyErr_Occurred()) py::raise_pending();
    return n;
}

// The permission bits that writing `path` in place would leave: those of the file there,
// or for a new file what the umask lets through. (A temporary file is made private.)
long file_mode(nb::handle os, nb::handle path) {
    if (truth(os_path().attr("exists")(path)))
        return as_long(os.attr("stat")(path).attr("st_mode")) & 07777;
    nb::object mask = os.attr("umask")(0);
    os.attr("umask")(mask);
    return 0666 & ~as_long(mask);
}

} // namespace

void replace_file(nb::handle link, const std::function<void(nb::handle)>& write) {
    nb::object os = module_value(OSTREL_KEY("os"));
    nb::object path = os_path().attr("realpath")(link);
    nb::object folder = os_path().attr("dirname")(path);
    nb::object name = os_path().attr("basename")(path);
    nb::object temp =
        module_value(OSTREL_KEY("tempfile"))
            .attr("NamedTemporaryFile")(
                nb::arg("mode") = "w", nb::arg("encoding") = "utf-8", nb::arg("dir") = folder,
                nb::arg("prefix") = py::check(PyUnicode_FromFormat(".%S.", name.ptr())),
                nb::arg("suffix") = ".tmp", nb::arg("delete") = false);
    nb::object temp_name = temp.attr("name");
    try {
        try {
            write(temp);
            temp.attr("flush")();
            os.attr("fsync")(temp.attr("fileno")());
        } catch (nb::python_error&) {
            py::SavedError keep; // the write's error is the one reported
            nb::object closed = nb::steal(PyObject_CallMethod(temp.ptr(), "close", nullptr));
            PyErr_Clear();
            throw;
        }
        temp.attr("close")();
        os.attr("chmod")(temp_name, file_mode(os, path));
        os.attr("replace")(temp_name, path);
    } catch (nb::python_error&) {
        py::SavedError keep;
        nb::object removed =
            nb::steal(PyObject_CallMethod(os.ptr(), "remove", "O", temp_name.ptr()));
        PyErr_Clear();
        throw;
    }
}

nb::object new_field(nb::handle master, nb::handle placeholder, int width) {
    nb::object field_class = module_value(OSTREL_KEY("PlaceholderCombobox"));
    return field_class(master, "placeholder"_a = placeholder, "width"_a = width);
}

void register_window(nb::module_& m) {
    state::set(OSTREL_KEY("PlaceholderCombobox"), make_placeholder_combobox_class());

    ClassMaker maker("MainWindow", "The application window: the watch-list rows above four "
                                   "button rows, in simple or full mode.");
    add_frame_methods(maker);
    add_mode_methods(maker);
    add_settings_methods(maker);
    add_help_methods(maker);
    add_view_commands(maker);
    editor::add_window_methods(maker); // rows, the watch-list files and Run
    nb::object bases = py::check(PyTuple_New(0));
    nb::object cls = maker.make(bases.ptr());
    // Set on the class by the constructor; the drop-down fields read it there.
    cls.attr("history_file_path") = nb::str("");
    state::set(OSTREL_KEY("MainWindow"), cls);

    register_settings(m);
    register_help(m);
}

} // namespace ostrel::window
