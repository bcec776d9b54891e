// The trace callback. The bootstrap installs the callback object with sys.settrace,
// which routes every event through the interpreter's Python-level trampoline. At its
// first event the callback re-installs itself as a C-level trace function
// (PyEval_SetTrace with the callback as its object, so sys.gettrace() still returns
// it) and from then on keeps the trampoline's per-frame rules itself: a call event's
// answer becomes the frame's local trace function, other events go to the frame's
// local trace function (ours is handled natively, any other one is called as the
// trampoline would), a None answer leaves it in place, and an error switches tracing
// off in the thread.
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/internal.hpp"
#include "ostrel/py/native.hpp"
#include "ostrel/startup/state.hpp"

#include <frameobject.h>

namespace ostrel::engine {

namespace {

// --- The frame's local trace function -----------------------------------------------

// The leading fields of a 3.12 frame object. The layout is checked once against the
// f_trace attribute; where it does not hold, the attribute protocol is used instead.
struct FrameHead {
    PyObject_HEAD PyFrameObject* f_back;
    void* f_frame;
    PyObject* f_trace;
    int f_lineno; // set by the interpreter while it reports a line event
};
bool g_direct_f_trace = false;
bool g_direct_f_code = false; // the interpreter frame starts with its code
bool g_direct_frame = false;  // both of the above

// Borrowed; null when the frame has none.
PyObject* local_trace(PyFrameObject* frame) {
    if (g_direct_f_trace) return reinterpret_cast<FrameHead*>(frame)->f_trace;
    PyObject* v = PyObject_GetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace");
    if (!v) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(v); // the frame keeps it
    return v == Py_None ? nullptr : v;
}

// Stores a new reference (null clears).
void set_local_trace(PyFrameObject* frame, PyObject* value) {
    if (g_direct_f_trace) {
        Py_XSETREF(reinterpret_cast<FrameHead*>(frame)->f_trace, value);
        return;
    }
    py::SavedError saved;
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace",
                               value ? value : Py_None) < 0)
        PyErr_Clear();
    Py_XDECREF(value);
}

void check_frame_layout() {
    PyFrameObject* frame = PyEval_GetFrame();
    if (!frame) return;
    PyObject* f = reinterpret_cast<PyObject*>(frame);
    PyObject* old = PyObject_GetAttrString(f, "f_trace");
    if (!old) {
        PyErr_Clear();
        return;
    }
    PyObject* probe = PyList_New(0);
    if (probe && PyObject_SetAttrString(f, "f_trace", probe) == 0)
        g_direct_f_trace = reinterpret_cast<FrameHead*>(frame)->f_trace == probe;
    PyCodeObject* code = PyFrame_GetCode(frame);
    void* data = reinterpret_cast<FrameHead*>(frame)->f_frame;
    g_direct_f_code = data && *static_cast<PyCodeObject**>(data) == code;
    g_direct_frame = g_direct_f_trace && g_direct_f_code;
    Py_DECREF(code);
    PyErr_Clear();
    if (PyObject_SetAttrString(f, "f_trace", old) < 0) PyErr_Clear();
    Py_XDECREF(probe);
    Py_DECREF(old);
}

// --- Event names ----------------------------------------------------------------------

PyObject* event_text(int what) {
    switch (what) {
    case PyTrace_CALL:
        return OSTREL_KEY("call");
    case PyTrace_EXCEPTION:
        return OSTREL_KEY("exception");
    case PyTrace_LINE:
        return OSTREL_KEY("line");
    case PyTrace_RETURN:
        return OSTREL_KEY("return");
    case PyTrace_OPCODE:
        return OSTREL_KEY("opcode");
    default:
        return OSTREL_KEY("c_call");
    }
}

int event_code(PyObject* text) {
    for (int what : {PyTrace_CALL, PyTrace_LINE, PyTrace_RETURN, PyTrace_EXCEPTION, PyTrace_OPCODE})
        if (text == event_text(what)) return what;
    if (!PyUnicode_Check(text)) return -1;
    for (int what : {PyTrace_CALL, PyTrace_LINE, PyTrace_RETURN, PyTrace_EXCEPTION, PyTrace_OPCODE})
        if (PyUnicode_Compare(text, event_text(what)) == 0) return what;
    PyErr_Clear();
    return -1; // another event: handled like return and exception events
}

// --- The event order --------------------------------------------------------------------

bool has_items(PyObject* borrowed) {
    if (!borrowed) return false;
    if (PyList_CheckExact(borrowed)) return PyList_GET_SIZE(borrowed) > 0;
    nb::object value = nb::borrow(borrowed); // held: the truth test runs user code
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) PyErr_Clear();
    return truth == 1;
}

PyObject* answer_itself(Tables& t) {
    return Py_NewRef(t.answer ? t.answer : Py_None);
}

// The callback's answer to one event: a new reference, or null with an error set (only
// for what our steps may not contain: KeyboardInterrupt, SystemExit).
PyObject* handle_event(PyFrameObject* frame, int what, PyObject* event, PyObject* arg) {
    if (py::exiting()) return Py_NewRef(Py_None);
    py::Entry inside; // user code runs below: the exit waits for this step
    try {
        Tables& t = tables();
        validate(t);
        if (t.stopped) return Py_NewRef(Py_None);
        if (!t.initialised) {
            first_event_setup();
            validate(t);
            if (t.stopped) return Py_NewRef(Py_None);
        }
        if (what == PyTrace_LINE) {
            nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
            const CodeInfo& info = code_info(t, reinterpret_cast<PyCodeObject*>(code.ptr()));
            if (!(info.flags & (kScanned | kMayStop))) return Py_NewRef(Py_None);
            CodeInfo copy = info; // user code run on the line path may decide the code anew
            bool none = false;
            contained_step([&] { none = line_event(t, frame, copy); });
            if (none) return Py_NewRef(Py_None);
            validate(t);
            return answer_itself(t);
        }
        if (what == PyTrace_CALL && has_items(t.classes)) {
            contained_step([&] { check_property_snapshots(frame); });
            nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
            validate(t);
            if (code_info(t, reinterpret_cast<PyCodeObject*>(code.ptr())).flags & kInit) {
                bool accepted = true;
                contained_step([&] { accepted = first_construction(frame, event, arg); });
                if (!accepted) return Py_NewRef(Py_None);
            }
            validate(t);
        }
        return answer_itself(t);
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

// The trampoline's handling of an answer: null switches tracing off in the thread.
int take_answer(PyFrameObject* frame, PyObject* answer) {
    if (!answer) {
        PyEval_SetTrace(nullptr, nullptr);
        set_local_trace(frame, nullptr);
        return -1;
    }
    if (answer == Py_None) {
        Py_DECREF(answer);
        return 0;
    }
    if (answer == local_trace(frame)) {
        Py_DECREF(answer);
        return 0;
    }
    set_local_trace(frame, answer);
    return 0;
}

// A local trace function that is not ours (a program set frame.f_trace itself), called
// as the trampoline calls it, with the frame's locals synchronised around the call.
int call_foreign(PyObject* local, PyFrameObject* frame, int what, PyObject* arg) {
    if (PyFrame_FastToLocalsWithError(frame) < 0) return take_answer(frame, nullptr);
    PyObject* args[] = {reinterpret_cast<PyObject*>(frame), event_text(what), arg ? arg : Py_None};
    Py_INCREF(local);
    PyObject* answer = PyObject_Vectorcall(local, args, 3, nullptr);
    Py_DECREF(local);
    PyFrame_LocalsToFast(frame, 1);
    if (!answer) return take_answer(frame, nullptr);
    return take_answer(frame, answer);
}

// The code a frame runs, borrowed (the frame holds it).
PyCodeObject* frame_code(PyFrameObject* frame) {
    if (g_direct_f_code)
        return *static_cast<PyCodeObject**>(reinterpret_cast<FrameHead*>(frame)->f_frame);
    PyCodeObject* code = PyFrame_GetCode(frame);
    Py_DECREF(code);
    return code;
}

// The code object whose line events were handled last, with its decision and the
// generation of the tables it was made in. Held with a reference, so that its address
// cannot be reused by another code object meanwhile (the decision lives on the code).
struct LastCode {
    PyCodeObject* code = nullptr;
    const CodeInfo* info = nullptr;
    uint64_t generation = 0;
};
LastCode g_last;

// The decision for `code` when it was made in the current generation, else null.
const CodeInfo* current_info(const Tables& t, PyCodeObject* code) {
    void* extra = nullptr;
    if (PyUnstable_Code_GetExtra(reinterpret_cast<PyObject*>(code), g_code_extra_index, &extra) < 0)
        PyErr_Clear();
    const CodeInfo* info = static_cast<const CodeInfo*>(extra);
    return info && info->generation == t.generation ? info : nullptr;
}

// Whether a line event of code decided as `info` ends with the answer the frame already
// has (`local` is the callback): a line that can neither stop nor report; or, while no
// report is pending, a line of a scanned file that is no stop line and either no watched
// line or the place that the repeat test skips.
// `line` is the event's line number, or 0 when it is not at hand (then: not quiet, unless
// no line of the code is a watched or a stop line).
[[gnu::always_inline]] inline bool quiet_at(const Tables& t, const CodeInfo* info, PyObject* local,
                                            long line) {
    if (!(info->flags & (kScanned | kMayStop))) return true;
    if (t.watched_lines.changed() || t.stop_numbers.changed()) return false;
    if ((info->flags & kScanned) && !(t.pending_known && t.pending_line == -1 && t.answer == local))
        return false;
    if (info->flags & kNoHotLines) return true;
    if (!line || info->all_hot) return false;
    if (CodeInfo::holds(info->stops, line)) return false;
    if (!CodeInfo::holds(info->watched, line)) return true;
    return t.last_known && t.last_file == info->mapped_file.ptr() &&
           t.last_line == line - info->shift;
}

// The line number of a line event: the one the interpreter set on the frame for it.
long event_line(PyFrameObject* frame) {
    int set = g_direct_f_trace ? reinterpret_cast<const FrameHead*>(frame)->f_lineno : 0;
    return set ? set : PyFrame_GetLineNumber(frame);
}

bool quiet_line(const Tables& t, PyFrameObject* frame, PyObject* local) {
    PyCodeObject* code = frame_code(frame);
    if (code == g_last.code && g_last.generation == t.generation)
        return quiet_at(t, g_last.info, local, event_line(frame));
    const CodeInfo* info = current_info(t, code);
    if (!info) return false; // decided on the slow path
    // The old code is released last: releasing it can run Python code (a weak
    // reference's callback), and another thread must find g_last whole meanwhile.
    PyObject* old = reinterpret_cast<PyObject*>(g_last.code);
    g_last.code = reinterpret_cast<PyCodeObject*>(Py_NewRef(code));
    g_last.info = info;
    g_last.generation = t.generation;
    Py_XDECREF(old);
    return quiet_at(t, info, local, event_line(frame));
}

// The code object, no initialiser, of the last call event that only answered itself,
// with the generation it was found in (held with a reference, as g_last).
LastCode g_last_call;

// Whether the call events of `t.classes` and the registry ask nothing more than the
// answer of a code that is no initialiser: no class is watched, or no registered
// object has read-only properties.
[[gnu::always_inline]] inline bool calls_are_plain(const Tables& t) {
    // A None answer leaves the frame's trace function alone: not written here.
    if (!t.answer || t.answer == Py_None || !t.classes || !PyList_CheckExact(t.classes))
        return false;
    if (PyList_GET_SIZE(t.classes) == 0) return true;
    return t.property_instances && PyDict_CheckExact(t.property_instances) &&
           PyDict_GET_SIZE(t.property_instances) == 0;
}

// A call event that only answers itself.
bool plain_call(const Tables& t, PyFrameObject* frame) {
    if (!calls_are_plain(t)) return false;
    PyCodeObject* code = frame_code(frame);
    const CodeInfo* info = current_info(t, code);
    if (!info || (info->flags & kInit)) return PyList_GET_SIZE(t.classes) == 0;
    // Remembered only as no initialiser: a class entry added in place later still sees
    // the initialisers' call events.
    PyObject* old = reinterpret_cast<PyObject*>(g_last_call.code);
    g_last_call.code = reinterpret_cast<PyCodeObject*>(Py_NewRef(code));
    g_last_call.generation = t.generation;
    Py_XDECREF(old); // last, as in quiet_line
    return true;
}

// Once the program is ending nothing more of ours is traced, but a frame's own trace
// function is still called as the interpreter would.
[[gnu::cold]] int exiting_event(PyObject* self, PyFrameObject* frame, int what, PyObject* arg) {
    PyObject* local = what == PyTrace_CALL ? nullptr : local_trace(frame);
    return local && local != self ? call_foreign(local, frame, what, arg) : 0;
}

// Every event but a line of the last code whose lines were quiet.
[[gnu::noinline]] int trace_event(PyObject* self, PyFrameObject* frame, int what, PyObject* arg) {
    if (py::exiting()) [[unlikely]]
        return exiting_event(self, frame, what, arg);
    Tables& t = tables();
    // Steady state: the tables hold, the set-up is done. The per-code decision depends
    // on scanned_files and trace_stop_list, whose lengths are checked here.
    const bool steady = !t.stale && t.initialised && !t.scanned.changed() && !t.stop_list.changed();
    if (what == PyTrace_CALL) {
        if (steady && t.stopped) return 0; // every call answered None
        if (steady && plain_call(t, frame)) {
            if (local_trace(frame) != t.answer) set_local_trace(frame, Py_NewRef(t.answer));
            return 0;
        }
        return take_answer(frame, handle_event(frame, what, event_text(what), arg));
    }
    PyObject* local = local_trace(frame);
    if (!local) return 0;
    // A frame's own trace function is called as the interpreter would, stopped or not.
    if (local != self) return call_foreign(local, frame, what, arg);
    if (steady && t.stopped) return 0; // every event answered None
    if (steady) {
        if (what == PyTrace_LINE) {
            if (quiet_line(t, frame, local)) return 0;
        } else if (local == t.answer) {
            return 0; // return, exception: the answer is the local trace function already
        }
    }
    return take_answer(frame, handle_event(frame, what, event_text(what), arg));
}

// The trace function. The common cases cost a few loads and compares, without a call:
// a line of the code object handled last when it can neither stop nor report there,
// the call of the code of the last plain call, and a return or exception event of a
// frame whose trace function is the answer.
int c_trace(PyObject* self, PyFrameObject* frame, int what, PyObject* arg) {
    const Tables& t = g_tables;
    // The per-code decisions also depend on the lengths of scanned_files and
    // trace_stop_list, checked here once for every short path.
    if (g_direct_frame && !t.stale && !t.scanned.changed() && !t.stop_list.changed()) {
        FrameHead* f = reinterpret_cast<FrameHead*>(frame);
        PyCodeObject* code = *static_cast<PyCodeObject**>(f->f_frame);
        if (what == PyTrace_LINE) {
            if (f->f_trace == self && code == g_last.code && g_last.generation == t.generation &&
                quiet_at(t, g_last.info, self, f->f_lineno))
                return 0;
        } else if (what == PyTrace_CALL) {
            if (code == g_last_call.code && g_last_call.generation == t.generation && !t.stopped &&
                calls_are_plain(t)) {
                if (f->f_trace != t.answer) Py_XSETREF(f->f_trace, Py_NewRef(t.answer));
                return 0;
            }
        } else if (what == PyTrace_RETURN || what == PyTrace_EXCEPTION) {
            // The frame's own trace function is the answer: nothing to do.
            if (f->f_trace == self && t.answer == self && t.initialised) return 0;
        }
    }
    return trace_event(self, frame, what, arg);
}

// --- The callback object ----------------------------------------------------------------

struct Callback {
    PyObject_HEAD vectorcallfunc vectorcall;
};

PyTypeObject* g_callback_type = nullptr;

PyObject* callback_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* bound[3] = {nullptr, nullptr, nullptr};
    if (!py::take_args("trace_fun_class_or_var", args, nargsf, kwnames, {"frame", "event", "arg"},
                       bound))
        return nullptr;
    if (!PyFrame_Check(bound[0])) {
        PyErr_Format(PyExc_TypeError,
                     "trace_fun_class_or_var() argument 'frame' must be a frame, not %.80s",
                     Py_TYPE(bound[0])->tp_name);
        return nullptr;
    }
    PyFrameObject* frame = reinterpret_cast<PyFrameObject*>(bound[0]);
    // Called by the trampoline of sys.settrace: from now on this thread calls the C
    // function directly.
    PyThreadState* ts = PyThreadState_Get();
    if (ts->c_traceobj == self && ts->c_tracefunc != c_trace) {
        PyEval_SetTrace(c_trace, self);
        if (PyErr_Occurred()) return nullptr;
    }
    int what = event_code(bound[1]);
    return handle_event(frame, what, bound[1], bound[2]);
}

void callback_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot kCallbackSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(callback_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_doc, const_cast<char*>("The trace callback of a traced program: trace_fun_class_or_var("
                                  "frame, event, arg). Returns itself or None.")},
    {0, nullptr},
};

PyMemberDef kCallbackMembers[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Callback, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

nb::object make_callback() {
    PyType_Slot slots[] = {kCallbackSlots[0],
                           kCallbackSlots[1],
                           kCallbackSlots[2],
                           {Py_tp_members, kCallbackMembers},
                           {0, nullptr}};
    PyType_Spec spec = {
        "ostrel.trace_callback", sizeof(Callback), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    nb::object type = py::check(PyType_FromSpec(&spec));
    g_callback_type = reinterpret_cast<PyTypeObject*>(type.ptr());
    PyObject* obj = g_callback_type->tp_alloc(g_callback_type, 0);
    if (!obj) py::raise_pending();
    reinterpret_cast<Callback*>(obj)->vectorcall = callback_call; // the instance holds its type
    return nb::steal(obj);
}

} // namespace

void register_engine(py::Module&) {
    check_frame_layout();
    attach_tables();
    nb::object callback = make_callback();
    state::set(OSTREL_KEY("trace_fun_class_or_var"), callback);
}

} // namespace ostrel::engine
