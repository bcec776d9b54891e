// The data folder "trace_data_for_ostrel" beside the module file, shared by the
// window process and every traced process that loads the same module file.
#include "ostrel/startup/state.hpp"

namespace ostrel::state {

namespace {

// Creates `path` empty when no regular file is there; an existing file keeps its content.
void ensure_file(const nb::object& os_path, const nb::object& path) {
    if (nb::cast<bool>(os_path.attr("isfile")(path))) return;
    nb::object io = py::import("io");
    io.attr("open")(path, "a", nb::arg("encoding") = "utf-8").attr("close")();
}

} // namespace

void prepare_data_folder() {
    nb::object os = py::import("os");
    nb::object os_path = os.attr("path");
    nb::object path_type = py::import("pathlib").attr("Path");

    nb::object file = py::check(PyModule_GetFilenameObject(module()));
    nb::object module_folder = os_path.attr("dirname")(os_path.attr("abspath")(file));
    set(OSTREL_KEY("module_folder"), module_folder);

    nb::object data_folder = os_path.attr("join")(module_folder, "trace_data_for_ostrel");
    set(OSTREL_KEY("data_folder"), data_folder);
    if (!nb::cast<bool>(os_path.attr("exists")(data_folder))) os.attr("makedirs")(data_folder);

    nb::object folder = path_type(data_folder);
    nb::object trace_result_file = folder / nb::str("trace_result.txt");
    set(OSTREL_KEY("trace_result_file"), trace_result_file);
    ensure_file(os_path, trace_result_file);

    nb::object simple_mode_file = folder / nb::str("simple_mode.txt");
    set(OSTREL_KEY("simple_mode_file"), simple_mode_file);
    ensure_file(os_path, simple_mode_file);

    // Created by the window on its first start, when it asks for the language.
    set(OSTREL_KEY("language_file"), folder / nb::str("language.txt"));
}

} // namespace ostrel::state
