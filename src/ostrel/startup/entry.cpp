// Command-line entry and window start. Callees and host modules are looked up in
// the module namespace at call time, so tests and the window can replace them.
#include "ostrel/startup/startup.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::startup {

namespace {

[[noreturn]] void exit_with_status_1(nb::handle line) {
    py::print(line.ptr());
    state::value(OSTREL_KEY("sys")).attr("exit")(1);
    py::raise_pending(); // sys.exit raises SystemExit; reached only if it was replaced
}

void run_window() {
    nb::object tk = state::value(OSTREL_KEY("tk"));
    nb::object root = tk.attr("Tk")();
    nb::object main_window = state::value(OSTREL_KEY("MainWindow"));
    nb::object window = main_window(root); // held while the event loop runs
    root.attr("mainloop")();
}

void main_entry() {
    nb::object os = state::value(OSTREL_KEY("os"));
    nb::object cwd = os.attr("getcwd")();

    nb::object parser = state::value(OSTREL_KEY("argparse")).attr("ArgumentParser")();
    nb::object str_type = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    parser.attr("add_argument")("file", nb::arg("nargs") = "?", nb::arg("type") = str_type,
                                nb::arg("help") = "Path to the Python file to run");
    nb::object file = parser.attr("parse_args")().attr("file");

    state::set(OSTREL_KEY("folder_path"), cwd);

    if (file.is_none() || nb::len(file) == 0) exit_with_status_1(nb::str("Usage: ostrel main.py"));

    nb::object os_path = os.attr("path");
    nb::object absolute = os_path.attr("abspath")(file);
    if (!nb::cast<bool>(os_path.attr("exists")(absolute))) {
        nb::object line = nb::str("Error: File '{0}' does not exist.").attr("format")(file);
        exit_with_status_1(line);
    }

    state::set(OSTREL_KEY("project_main_file"), absolute);
    state::value(OSTREL_KEY("run_window"))();
}

} // namespace

void register_entry(py::Module& m) {
    m.def("main", &main_entry, "Start the window for the Python file named on the command line.");
    m.def("run_window", &run_window, "Create the root window, build MainWindow and run it.");
    m.def("print_called_message", [] { py::print(nb::str("Specific function is called!").ptr()); });
    m.def("print_custom_message",
          [] { py::print(nb::str("Hello, this is a custom message!").ptr()); });
}

} // namespace ostrel::startup
