// Main window, settings, help and result views (views.hpp). The folder builds, from C++,
// the host's tkinter objects, its classes with py::ClassMaker:
//   MainWindow             a plain class made with type(), of which the window gives the
//                          row area, the four button rows, simple and full mode, the
//                          stop-line file dialog, the help buttons and the commands of the
//                          result buttons; the editor adds the rows, the watch-list files
//                          and Run, and assembles the class
//   PlaceholderCombobox    a ttk.Combobox subclass with a grey hint and a drop-down list
//                          read from the input history
//   load_language, load_simple_mode, save_simple_mode, open_package_metadata
// Every button calls the window's method of its name, looked up when it is pressed, and
// every module function or patch point (messagebox, filedialog, tempfile, the result
// views' functions) is looked up in the module namespace when it is used.
#pragma once

#include "ostrel/py/native.hpp"
#include "ostrel/py/py.hpp"

namespace ostrel::window {

// Makes PlaceholderCombobox and binds the module functions.
void register_window(py::Module& m);

// MainWindow's maker (its name and doc) with the window's methods of it.
py::ClassMaker main_window_maker();

// Makes MainWindow from `maker` and stores it in the module namespace, with the class
// value that the window keeps there (history_file_path).
void install_main_window(const py::ClassMaker& maker);

} // namespace ostrel::window
