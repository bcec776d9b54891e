// Shared by the window folder's files: method binding for the classes we make with
// type(), and small helpers over tkinter calls.
#pragma once

#include "ostrel/instrument/hook_type.hpp"
#include "ostrel/instrument/registration.hpp"
#include "ostrel/startup/state.hpp"
#include "ostrel/window/window.hpp"

#include <initializer_list>
#include <type_traits>

namespace ostrel::window {

using instrument::registration::ClassMaker;
using namespace nb::literals;

// The name of a method hook, for the messages of its argument binding.
const char* method_name(PyObject* callable);

// Runs the body of a method: binds the arguments `names` (the first `required` of them
// must be given) and calls `body` with them; its result, or None for a void body. A C++
// exception becomes the pending Python error.
template <typename F>
PyObject* run_method(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                     std::initializer_list<const char*> names, size_t required, F&& body) {
    return instrument::hook_body([&]() -> PyObject* {
        PyObject* out[4] = {};
        if (names.size() > 4) {
            PyErr_SetString(PyExc_SystemError, "a window method takes at most four arguments");
            return nullptr;
        }
        instrument::bind_arguments(method_name(callable), args, nargsf, kwnames, names, required,
                                   out);
        if constexpr (std::is_void_v<decltype(body(out))>) {
            body(out);
            Py_RETURN_NONE;
        } else {
            return body(out).release().ptr();
        }
    });
}

// A method that takes only the window: `Body(self)`.
template <void (*Body)(nb::handle)>
PyObject* self_method(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_method(callable, args, nargsf, kwnames, {"self"}, 1,
                      [](PyObject** a) { Body(a[0]); });
}

// The same for a method with a result.
template <nb::object (*Body)(nb::handle)>
PyObject* self_getter(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_method(callable, args, nargsf, kwnames, {"self"}, 1,
                      [](PyObject** a) { return Body(a[0]); });
}

// The methods each file contributes to MainWindow.
void add_frame_methods(ClassMaker& maker);    // main_window.cpp
void add_mode_methods(ClassMaker& maker);     // modes.cpp
void add_settings_methods(ClassMaker& maker); // settings.cpp
void add_help_methods(ClassMaker& maker);     // help_texts.cpp
void add_view_commands(ClassMaker& maker);    // view_commands.cpp

// The module functions and PlaceholderCombobox.
void register_settings(py::Module& m);
void register_help(py::Module& m);
nb::object make_placeholder_combobox_class();

// A new PlaceholderCombobox in `master` with the hint `placeholder` and `width` characters
// (the class looked up in the module namespace).
nb::object new_field(nb::handle master, nb::handle placeholder, int width);

// A module value, looked up now.
inline nb::object module_value(PyObject* key) {
    return state::value(key);
}

using py::truth;

// One of an (English, Chinese) pair of texts: element `language` of the window.
nb::object in_language(nb::handle language, const char* english, const char* chinese);

// Whether the window shows simple mode (its `simple_mode` taken as a truth value).
bool is_simple_mode(nb::handle self);

// The layout of the window's controls.
void pack_expanding(nb::handle widget); // side "left", fill "x", expand true
void pack_check(nb::handle widget);     // side "left", padx 10

// self.<name>(): a step of the window called through the instance, so that a method
// added later (the editor's) or replaced on the instance is the one that runs.
inline nb::object call_step(nb::handle self, const char* name) {
    return self.attr(name)();
}

// file.write(text) for each text, then file.close(); the file is closed in every case.
void write_and_close(nb::handle file, std::initializer_list<nb::handle> texts);

// The host's open(path, mode) (the platform's default encoding), then write_and_close.
void write_text_file(nb::handle path, const char* mode, std::initializer_list<nb::handle> texts);

} // namespace ostrel::window
