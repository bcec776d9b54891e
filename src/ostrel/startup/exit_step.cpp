// The process's exit step, one atexit handler registered when the module is first
// imported. The traced child imports the module before the program runs, so the
// handler runs after the program's own atexit handlers, which stay traced.
#include "ostrel/py/py.hpp"
#include "ostrel/startup/startup.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::startup {

namespace {

// How long the exit waits for other threads to leave our code. A thread that user code
// holds there longer (a __deepcopy__ that blocks) is not waited for.
constexpr double kEntryTimeout = 1.5;

PyObject* exit_handler(PyObject*, PyObject*) {
    exit_step();
    Py_RETURN_NONE;
}

PyObject* after_fork_in_child(PyObject*, PyObject*) {
    py::reset_entries_after_fork();
    Py_RETURN_NONE;
}

PyMethodDef kExitHandler = {"exit_step", exit_handler, METH_NOARGS,
                            "Ends ostrel's own work before the interpreter finalizes."};
PyMethodDef kAfterFork = {"after_fork_in_child", after_fork_in_child, METH_NOARGS,
                          "Resets ostrel's count of threads inside its code in a forked child."};

bool g_registered = false; // once per process, also when a failed import is tried again

} // namespace

void exit_step() {
    // Daemon threads that are inside our code finish their step; afterwards none
    // starts one, so none is inside when the interpreter ends them.
    py::close_entries(kEntryTimeout);
    // The interpreter clears the namespaces of the modules in sys.modules as it ends. Module
    // state that a program took out of there (and imported ostrel again) is cleared here
    // instead, so that what its registries hold is finalized as in a plain run.
    PyObject* modules = PySys_GetObject("modules"); // borrowed
    PyObject* current =
        modules && PyDict_Check(modules) ? PyDict_GetItemString(modules, "ostrel") : nullptr;
    if (state::module() && current != state::module()) PyDict_Clear(state::dict());
}

void register_exit_step() {
    if (g_registered) return;
    nb::object handler = py::check(PyCFunction_New(&kExitHandler, nullptr));
    nb::object child = py::check(PyCFunction_New(&kAfterFork, nullptr));
    py::import("atexit").attr("register")(handler);
    nb::object register_at_fork = nb::getattr(py::import("os"), "register_at_fork", nb::none());
    if (!register_at_fork.is_none()) register_at_fork(nb::arg("after_in_child") = child);
    g_registered = true;
}

} // namespace ostrel::startup
