// The two settings files of the data folder, one digit each: language.txt ("1" Chinese,
// anything else English) and simple_mode.txt ("0" full mode, anything else simple
// mode), and the first start's language question.
#include "ostrel/window/internal.hpp"

namespace ostrel::window {

namespace {

// The first character of a settings file read as UTF-8 text. Bytes that are not UTF-8
// read as the replacement character, so such a file gives its reader's default.
nb::object first_character(nb::handle path) {
    nb::object file =
        py::import("io").attr("open")(path, "encoding"_a = "utf-8", "errors"_a = "replace");
    nb::object text;
    try {
        text = file.attr("read")(1);
    } catch (nb::python_error&) {
        py::contained([&] { return file.attr("close")(); }, nb::none());
        throw;
    }
    file.attr("close")();
    return text;
}

// The setting in `path_key`'s file: `other` when its first character is `marker`, else
// `fallback` (also for a missing file, which is created empty).
int read_setting(PyObject* path_key, const char* marker, int other, int fallback) {
    nb::object path = module_value(path_key);
    if (!truth(path.attr("is_file")())) {
        path.attr("touch")();
        return fallback;
    }
    nb::object first = first_character(path);
    return py::text_equals(first.ptr(), marker) ? other : fallback;
}

int load_language() {
    return read_setting(OSTREL_KEY("language_file"), "1", 1, 0);
}

int load_simple_mode() {
    return read_setting(OSTREL_KEY("simple_mode_file"), "0", 0, 1);
}

void save_simple_mode(nb::handle mode) {
    nb::object text = py::check(PyObject_Str(mode.ptr()));
    write_text_file(module_value(OSTREL_KEY("simple_mode_file")), "w", {text});
}

void select_language(nb::handle self) {
    nb::object ask = module_value(OSTREL_KEY("messagebox")).attr("askquestion");
    nb::object answer =
        ask("Select Language", "Please select a language:\n\nYes（English）\n\nNo（中文）");
    int language = py::text_equals(answer.ptr(), "yes") ? 0 : 1;
    nb::object digit = nb::str(language == 0 ? "0" : "1");
    write_text_file(module_value(OSTREL_KEY("language_file")), "w", {digit});
    self.attr("language") = nb::int_(language);
}

} // namespace

void add_settings_methods(ClassMaker& maker) {
    maker.method("select_language", self_method<select_language>,
                 "Ask for the language, store it in language.txt and use it.");
}

void register_settings(py::Module& m) {
    m.def("load_language", &load_language,
          "The language of language.txt: 1 Chinese for a first character \"1\", else 0.");
    m.def("load_simple_mode", &load_simple_mode,
          "The mode of simple_mode.txt: 0 full mode for a first character \"0\", else 1.");
    m.def("save_simple_mode", &save_simple_mode, nb::arg("mode").none(),
          "Store the mode in simple_mode.txt.");
}

} // namespace ostrel::window
