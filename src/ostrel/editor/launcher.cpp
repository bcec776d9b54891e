// launch_traced_program: empties the trace result file, writes the bootstrap for the
// watch configuration in module state and starts the child interpreter on the
// bootstrap followed by the main script. With no project folder, or nothing to watch,
// the process is replaced by a plain run of the main script instead. Host functions
// (subprocess.Popen, os.execl, os.name) are looked up at call time.
#include "ostrel/editor/editor.hpp"
#include "ostrel/startup/state.hpp"

#include <cerrno>

namespace ostrel::editor {

namespace {

constexpr long kBootstrapShift = 18;
// The whole command line of a Windows process, terminating null included.
constexpr long kWindowsCommandLine = 32767;

nb::object sys_module() {
    return state::value(OSTREL_KEY("sys"));
}

nb::object os_module() {
    return state::value(OSTREL_KEY("os"));
}

void flush(const char* stream) {
    nb::object s = py::check(PyObject_GetAttrString(sys_module().ptr(), stream));
    if (!s.is_none()) s.attr("flush")();
}

// Prints `message` and replaces the process by `python <main script>`. The message is
// flushed first: exec drops whatever the stream still buffers. Returns only when the
// replacement did (a stand-in for os.execl).
void run_untraced(const char* message) {
    py::print(nb::str(message).ptr());
    flush("stdout");
    flush("stderr");
    nb::object executable = sys_module().attr("executable");
    nb::object main_file = state::value(OSTREL_KEY("project_main_file"));
    os_module().attr("execl")(executable, executable, main_file);
}

using py::truth;

bool any_watch() {
    for (PyObject* key : {OSTREL_KEY("trace_classname_list"), OSTREL_KEY("trace_list_list"),
                          OSTREL_KEY("trace_var_list")}) {
        if (truth(py::check_borrowed(state::get(key)))) return true;
    }
    return false;
}

bool is_windows() {
    return py::text_equals(os_module().attr("name").ptr(), "nt");
}

// The message for a child program that the system cannot pass to a new process, or
// None when it fits: on Linux one argument holds at most MAX_ARG_STRLEN bytes (32
// pages) with its terminating null; on Windows the whole command line 32767 characters.
nb::object too_long_message(const nb::object& args, const nb::object& program) {
    nb::object os = os_module();
    if (is_windows()) {
        nb::object line = state::value(OSTREL_KEY("subprocess")).attr("list2cmdline")(args);
        Py_ssize_t size = nb::len(line);
        if (size + 1 <= kWindowsCommandLine) return nb::none();
        return nb::str("Cannot start the traced run: its command line has {0} characters, more "
                       "than the {1} that Windows allows.")
            .attr("format")(size, kWindowsCommandLine - 1);
    }
    nb::object platform = sys_module().attr("platform");
    if (!truth(platform.attr("startswith")("linux"))) return nb::none();
    Py_ssize_t size = nb::len(os.attr("fsencode")(program));
    long limit = 32 * nb::cast<long>(os.attr("sysconf")("SC_PAGE_SIZE"));
    if (size + 1 <= limit) return nb::none();
    return nb::str("Cannot start the traced run: the main script with its bootstrap has {0} "
                   "bytes, more than the {1} that one command-line argument can hold "
                   "(MAX_ARG_STRLEN).")
        .attr("format")(size, limit - 1);
}

// Starts the child; false when the system refused the size of its arguments and
// environment (E2BIG), which is then said on standard output.
bool start_child(const nb::object& args, const nb::object& program) {
    nb::object popen = state::value(OSTREL_KEY("subprocess")).attr("Popen");
    try {
        // On POSIX the child leads a session of its own (setsid before exec).
        if (is_windows())
            popen(args);
        else
            popen(args, nb::arg("start_new_session") = true);
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::object errno_value = nb::getattr(e.value(), "errno", nb::none());
        if (!errno_value.is_valid() || errno_value.is_none() || !PyLong_Check(errno_value.ptr()) ||
            PyLong_AsLong(errno_value.ptr()) != E2BIG)
            throw;
    }
    nb::object os = os_module();
    nb::object limit =
        py::contained([&] { return os.attr("sysconf")("SC_ARG_MAX"); }, nb::str("unknown"));
    nb::object message =
        nb::str("Cannot start the traced run: the main script with its bootstrap ({0} "
                "bytes) and the environment are more than the system accepts for a new "
                "program (ARG_MAX {1} bytes).")
            .attr("format")(nb::len(os.attr("fsencode")(program)), limit);
    py::print(message.ptr());
    return false;
}

} // namespace

void launch_traced_program() {
    if (!truth(state::value(OSTREL_KEY("folder_path")))) {
        run_untraced("No folder_path, run without trace now.");
        return;
    }
    state::value(OSTREL_KEY("trace_result_file"))
        .attr("write_text")("", nb::arg("encoding") = "utf-8");
    state::set(OSTREL_KEY("add_lines_lens"), nb::int_(kBootstrapShift));

    nb::object os_path = os_module().attr("path");
    nb::object main_file = state::value(OSTREL_KEY("project_main_file"));
    BootstrapValues values{
        os_path.attr("dirname")(os_path.attr("abspath")(state::value(OSTREL_KEY("__file__")))),
        state::value(OSTREL_KEY("trace_classname_list")),
        state::value(OSTREL_KEY("trace_var_list")),
        state::value(OSTREL_KEY("trace_list_list")),
        main_file,
        state::value(OSTREL_KEY("folder_path")),
        state::value(OSTREL_KEY("add_lines_lens")),
        state::value(OSTREL_KEY("trace_stop_list")),
        state::value(OSTREL_KEY("print_directly")),
        os_path.attr("abspath")(main_file),
        os_path.attr("dirname")(os_path.attr("realpath")(main_file)),
    };
    std::string tail = bootstrap_tail(values);

    if (!any_watch()) {
        run_untraced("No trace info selected, run without trace now.");
        return;
    }

    nb::object text = py::read_utf8(main_file.ptr(), OSTREL_KEY("read"));
    ChildScript script = prepare_main_script(text.ptr());
    nb::object program = py::str(script.first_line + "\n" + tail + script.text);

    nb::object sys = sys_module();
    nb::object args =
        py::check(Py_BuildValue("[OssO]", sys.attr("executable").ptr(), "-u", "-c", program.ptr()));
    nb::object too_long = too_long_message(args, program);
    if (!too_long.is_none()) {
        py::print(too_long.ptr());
        return;
    }
    start_child(args, program); // the process handle is dropped at once
}

} // namespace ostrel::editor
