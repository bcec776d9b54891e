// Shared by the window folder's files: the native method means they use, and small
// helpers over tkinter calls.
#pragma once

#include "ostrel/py/native.hpp"
#include "ostrel/startup/state.hpp"
#include "ostrel/window/window.hpp"

#include <initializer_list>

namespace ostrel::window {

using py::ClassMaker;
using py::method_name;
using py::run_method;
using py::self_getter;
using py::self_method;
using namespace nb::literals;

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
