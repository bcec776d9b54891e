// The ostrel extension module: multi-phase initialisation. The exec step runs after
// the import system has set __file__, so the data folder is found beside the module.
#include "ostrel/analysis/analysis.hpp"
#include "ostrel/editor/editor.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/registration.hpp"
#include "ostrel/py/py.hpp"
#include "ostrel/records/records.hpp"
#include "ostrel/startup/startup.hpp"
#include "ostrel/startup/state.hpp"
#include "ostrel/window/views.hpp"
#include "ostrel/window/window.hpp"

namespace {

void exec_module(nanobind::module_& module) {
    using namespace ostrel;
    py::Module m(module); // every module function counts itself as an entry
    // Imported again after a program removed it from sys.modules: the process keeps one
    // module state, and nothing below runs twice.
    if (state::initialised()) return state::fill_later_module(m.ptr());

    state::attach(m.ptr());
    state::bind_imports();
    state::bind_defaults();
    state::prepare_data_folder();

    records::note_child_program();
    records::register_records(m);
    analysis::register_analysis(m);
    instrument::register_hooks(m);
    instrument::register_registration(m);
    engine::register_engine(m);
    startup::register_entry(m);
    window::register_window(m);
    editor::register_editor(m);
    window::register_views(m);
    startup::register_exit_step();
    state::mark_initialised();

    // Run as the main program: start the command-line entry.
    PyObject* name = PyDict_GetItemString(state::dict(), "__name__");
    if (name && py::text_equals(name, "__main__")) state::value(OSTREL_KEY("main"))();
}

} // namespace

NB_MODULE(ostrel_module_, m) {
    exec_module(m);
}

// The module is imported as "ostrel". The exec step above reports its failures as an
// ImportError whose cause is the real error; the import should end with the real error
// itself (PermissionError for a data folder that cannot be created, for instance).
static int ostrel_exec(PyObject* m) {
    int status = nanobind_ostrel_module__exec(m);
    if (status == 0) return 0;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* cause = exc ? PyException_GetCause(exc) : nullptr;
    if (cause && PyErr_GivenExceptionMatches(exc, PyExc_ImportError)) {
        PyErr_SetRaisedException(cause);
        Py_DECREF(exc);
    } else {
        Py_XDECREF(cause);
        PyErr_SetRaisedException(exc);
    }
    return -1;
}

extern "C" NB_EXPORT PyObject* PyInit_ostrel(void) {
    PyObject* def = PyInit_ostrel_module_();
    if (!def) return nullptr;
    PyModuleDef* d = reinterpret_cast<PyModuleDef*>(def);
    d->m_name = "ostrel";
    for (PyModuleDef_Slot* s = d->m_slots; s && s->slot; ++s)
        if (s->slot == Py_mod_exec) s->value = reinterpret_cast<void*>(&ostrel_exec);
    return def;
}
