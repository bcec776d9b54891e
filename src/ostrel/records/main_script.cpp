// Which code is the traced child program itself. The child program runs as "<string>":
// the bootstrap followed by the main script, so its lines are shifted by
// add_lines_lens + 1. The interpreter also compiles generated code under "<string>"
// (data-class and namedtuple methods, a user's exec), which is not the main script.
// The child program's code objects are exactly its top-level code (the bottom frame
// of the main thread) and the code objects nested in its constants.
#include "ostrel/records/records.hpp"
#include "ostrel/startup/state.hpp"

#include <unordered_set>

namespace ostrel::records {

namespace {

struct ChildProgram {
    PyObject* root = nullptr; // strong: keeps every nested code object alive
    std::unordered_set<PyObject*> codes;
};
ChildProgram g_child;

void collect(PyObject* code) {
    if (!g_child.codes.insert(code).second) return;
    PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(c)) collect(c);
    }
}

// Takes the bottom frame of a stack as the child program when it runs the top-level
// "<string>" code (a -c program's module code); true when the child program is known.
bool adopt_bottom_frame(PyFrameObject* frame) {
    if (g_child.root) return true;
    if (!frame) return false;
    nb::object current = nb::borrow(reinterpret_cast<PyObject*>(frame));
    while (PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(current.ptr())))
        current = nb::steal(reinterpret_cast<PyObject*>(back));
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(
        PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(current.ptr()))));
    PyCodeObject* co = reinterpret_cast<PyCodeObject*>(code.ptr());
    if (!py::text_equals(co->co_filename, "<string>") || !py::text_equals(co->co_name, "<module>"))
        return false;
    g_child.root = code.release().ptr();
    collect(g_child.root);
    return true;
}

// Later, from any thread: the main thread's stack, while the main script still runs.
bool find_child_program() {
    nb::object threading = py::import("threading");
    nb::object ident = threading.attr("main_thread")().attr("ident");
    nb::object frames =
        py::check(PyObject_CallMethod(py::import("sys").ptr(), "_current_frames", nullptr));
    PyObject* frame = PyDict_GetItemWithError(frames.ptr(), ident.ptr());
    if (!frame && PyErr_Occurred()) py::raise_pending();
    return adopt_bottom_frame(reinterpret_cast<PyFrameObject*>(frame));
}

} // namespace

void note_child_program() {
    // The bootstrap imports the module from the child program's own top level, so at
    // import the bottom frame of the importing thread is that program.
    py::contained([] { return adopt_bottom_frame(PyEval_GetFrame()); }, false);
}

bool is_main_script_code(PyCodeObject* code) {
    if (!py::text_equals(code->co_filename, "<string>")) return false;
    if (!g_child.root) {
        bool found = py::contained([] { return find_child_program(); }, false);
        if (!found) return false;
    }
    return g_child.codes.count(reinterpret_cast<PyObject*>(code)) != 0;
}

Place frame_place(PyFrameObject* frame, bool with_text) {
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    PyCodeObject* co = reinterpret_cast<PyCodeObject*>(code.ptr());
    long lineno = PyFrame_GetLineNumber(frame);
    if (is_main_script_code(co)) {
        nb::object file = state::value(OSTREL_KEY("project_main_file"));
        long line = lineno - main_script_shift();
        return {file, line, with_text ? source_text(file.ptr(), line) : nb::none()};
    }
    nb::object file = nb::borrow(co->co_filename);
    if (!with_text) return {file, lineno, nb::none()};
    if (py::text_equals(co->co_filename, "<string>")) return {file, lineno, py::str("")};
    return {file, lineno, source_text(file.ptr(), lineno)};
}

nb::object reporting_frame(PyFrameObject* innermost) {
    if (!innermost) return nb::none();
    nb::object frame = nb::borrow(reinterpret_cast<PyObject*>(innermost));
    while (true) {
        PyFrameObject* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
        nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        PyCodeObject* co = reinterpret_cast<PyCodeObject*>(code.ptr());
        if (!py::text_equals(co->co_filename, "<string>") || is_main_script_code(co)) return frame;
        PyFrameObject* back = PyFrame_GetBack(f);
        if (!back) return frame; // nothing but generated code: report where it is
        frame = nb::steal(reinterpret_cast<PyObject*>(back));
    }
}

} // namespace ostrel::records
