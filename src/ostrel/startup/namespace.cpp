// The module's namespace at start-up: the host modules and names that the other
// subsystems use, and every module value with its default.
#include "ostrel/startup/state.hpp"

namespace ostrel::state {

namespace {

using py::check_status;

void bind_module(const char* name, const char* module) {
    nb::object m = py::import(module);
    check_status(PyDict_SetItemString(dict(), name, m.ptr()));
}

void bind_from(const char* name, const char* module, const char* attr) {
    nb::object m = py::import(module);
    nb::object v = py::check(PyObject_GetAttrString(m.ptr(), attr));
    check_status(PyDict_SetItemString(dict(), name, v.ptr()));
}

enum class Kind { EmptyList, EmptyDict, Int, False, Text, None, TwoEmptyTexts, Pattern };

struct Default {
    const char* name;
    Kind kind;
    long number;
    const char* text;
};

// Every module value with its default. Lists and dictionaries are new empty objects
// of their own. The data-folder paths are bound by prepare_data_folder.
constexpr Default kDefaults[] = {
    // Watch configuration (assigned again by the bootstrap of a traced process).
    {"trace_classname_list", Kind::EmptyList, 0, nullptr},
    {"trace_var_list", Kind::EmptyList, 0, nullptr},
    {"trace_list_list", Kind::EmptyList, 0, nullptr},
    {"trace_stop_list", Kind::EmptyList, 0, nullptr},
    {"print_directly", Kind::Int, 0, nullptr},
    {"project_main_file", Kind::Text, 0, ""},
    {"folder_path", Kind::Text, 0, ""},
    {"add_lines_lens", Kind::Int, 0, nullptr},
    // Trace output and source lines.
    {"source_lines_cache", Kind::EmptyDict, 0, nullptr},
    {"written_records", Kind::EmptyList, 0, nullptr},
    {"trace_records", Kind::EmptyDict, 0, nullptr},
    // Source-analysis tables.
    {"watched_statements", Kind::EmptyList, 0, nullptr},
    {"scanned_files", Kind::EmptyList, 0, nullptr},
    {"watched_lines", Kind::EmptyList, 0, nullptr},
    {"stop_line_numbers", Kind::EmptyList, 0, nullptr},
    {"class_trace_info", Kind::EmptyDict, 0, nullptr},
    {"trace_class_lines_dict", Kind::EmptyDict, 0, nullptr},
    {"func_pattern", Kind::Pattern, 0, R"(\b\w+\s*\()"},
    {"range_call_pattern", Kind::Pattern, 0, R"(\brange\s*\()"},
    // Trace engine state.
    {"trace_initialised", Kind::False, 0, nullptr},
    {"trace_stopped", Kind::False, 0, nullptr},
    {"var_trace_enabled", Kind::False, 0, nullptr},
    {"last_lineno", Kind::Int, -1, nullptr},
    {"pending_file", Kind::Text, 0, ""},
    {"pending_line", Kind::Int, -1, nullptr},
    {"current_class_name", Kind::Text, 0, "item_line_created"},
    // Instrumentation registries.
    {"created_instances", Kind::EmptyList, 0, nullptr},
    {"property_watch_instances", Kind::EmptyDict, 0, nullptr},
    {"property_snapshots", Kind::EmptyDict, 0, nullptr},
    {"patched_class_origins", Kind::EmptyDict, 0, nullptr},
    {"prune_distance", Kind::Int, 1, nullptr},
    {"use_instance_condition", Kind::Int, 0, nullptr},
    {"instance_condition", Kind::Text, 0, "1"},
    {"retired_instance_records", Kind::EmptyDict, 0, nullptr},
    {"instance_path_values", Kind::EmptyDict, 0, nullptr},
    {"item_conditions", Kind::TwoEmptyTexts, 0, nullptr},
};

nb::object make_default(const Default& d) {
    switch (d.kind) {
    case Kind::EmptyList:
        return py::check(PyList_New(0));
    case Kind::EmptyDict:
        return py::check(PyDict_New());
    case Kind::Int:
        return py::check(PyLong_FromLong(d.number));
    case Kind::False:
        return nb::borrow(Py_False);
    case Kind::Text:
        return py::str(d.text);
    case Kind::None:
        return nb::none();
    case Kind::TwoEmptyTexts:
        return py::check(Py_BuildValue("[ss]", "", ""));
    case Kind::Pattern: {
        nb::object re = py::import("re");
        return py::check(PyObject_CallMethod(re.ptr(), "compile", "s", d.text));
    }
    }
    return nb::none();
}

} // namespace

void bind_imports() {
    // tkinter comes first; the traced process imports it too.
    bind_module("tk", "tkinter");
    bind_module("messagebox", "tkinter.messagebox");
    bind_from("Checkbutton", "tkinter", "Checkbutton");
    bind_from("StringVar", "tkinter", "StringVar");
    bind_module("ttk", "tkinter.ttk");
    bind_module("filedialog", "tkinter.filedialog");
    for (const char* name : {"os", "json", "argparse", "sys", "tempfile", "re", "subprocess"})
        bind_module(name, name);
    bind_from("Path", "pathlib", "Path");
    bind_module("ast", "ast");
    bind_module("inspect", "inspect");
    bind_module("copy", "copy");
    bind_from("unparse", "ast", "unparse");
}

void bind_defaults_into(PyObject* into) {
    for (const Default& d : kDefaults) {
        nb::object v = make_default(d);
        check_status(PyDict_SetItemString(into, d.name, v.ptr()));
    }
}

void bind_defaults() {
    bind_defaults_into(dict());
}

void fill_later_module(PyObject* later) {
    PyObject* into = PyModule_GetDict(later);
    // The first module's functions, classes, host modules and data-folder paths, as the
    // same objects: a value made through one module is an instance of the other's
    // classes. Names that the import system already set stay the new module's; then
    // every module value gets its default.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict(), &pos, &key, &value)) {
        int has = PyDict_Contains(into, key);
        check_status(has);
        if (!has) check_status(PyDict_SetItem(into, key, value));
    }
    bind_defaults_into(into);
}

} // namespace ostrel::state
