// Caller chains: one [file, line, source text] entry per caller, outermost first.
#include "ostrel/records/records.hpp"

namespace ostrel::records {

nb::object get_caller_chain(PyObject* start_frame, long ign) {
    nb::object chain = py::check(PyList_New(0));
    if (start_frame == Py_None) return chain;
    if (!PyFrame_Check(start_frame)) {
        PyErr_Format(PyExc_TypeError, "get_caller_chain() expects a frame or None, not %.80s",
                     Py_TYPE(start_frame)->tp_name);
        py::raise_pending();
    }
    nb::object frame = nb::borrow(start_frame);
    for (int pass = 0; pass < 10; ++pass) { // every pass counts, skipped or not
        PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()));
        if (!back) break;
        nb::object caller = nb::steal(reinterpret_cast<PyObject*>(back));
        // Step outward before the filters below, so that their continue still makes progress.
        frame = caller;
        // Skipped callers use up passes too: with ign = 2 and twelve callers, two passes skip and
        // the other eight can add entries.
        if (ign != 0) {
            --ign;
            continue;
        }
        nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(back)));
        PyObject* file = reinterpret_cast<PyCodeObject*>(code.ptr())->co_filename;
        // Direction -1 tests the start of the name. Only 1 means a match; 0 is no match and -1 an
        // error.
        if (PyUnicode_Tailmatch(file, OSTREL_KEY("<frozen importlib."), 0, PY_SSIZE_T_MAX, -1) == 1)
            continue; // the import machinery's frames are left out
        Place place = frame_place(back);
        nb::object line = py::check(PyLong_FromLong(place.line));
        nb::object entry = py::check(PyList_New(3));
        // PyList_SET_ITEM steals the reference, hence release(). Everything that can fail has been
        // done before the slots are filled.
        PyList_SET_ITEM(entry.ptr(), 0, place.file.release().ptr());
        PyList_SET_ITEM(entry.ptr(), 1, line.release().ptr());
        PyList_SET_ITEM(entry.ptr(), 2, place.text.release().ptr());
        // Walking goes from inner to outer, so inserting at the front leaves the outermost caller
        // first.
        py::check_status(PyList_Insert(chain.ptr(), 0, entry.ptr()));
    }
    return chain;
}

} // namespace ostrel::records
