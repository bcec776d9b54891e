// The trace engine: the callback trace_fun_class_or_var of the traced process.
//
//   callback.cpp      the callback object, its C-level trace function (installed with
//                     PyEval_SetTrace on its first event) and the event order: stopped,
//                     first-event set-up, the line path, the call path, the answer
//   tables.cpp        what the callback consults on every event, mirrored from the
//                     module values and rebuilt when they are rebound or change size;
//                     the decision per code object, made once and kept on the code
//   line_events.cpp   stop lines, the file filter, the pending and repeat tests
//   prediction.cpp    value prediction for watched names and the VALUE CHANGED3 records
//   evaluation.cpp    the records' texts evaluated in the traced frame, leaving no
//                     reference to its locals behind
//   property_check.cpp  the read-only property check at call events (VALUE CHANGED4)
//   construction.cpp  first construction of a watched class: its set-up and the
//                     registration of the first instance (Class Created9)
//
// Our own steps never raise into the traced program: each is contained (ordinary
// Exceptions only), and while the callback evaluates user code the hooks stay quiet
// (records::QuietScope).
#pragma once

#include "ostrel/py/py.hpp"

namespace ostrel::engine {

void register_engine(py::Module& m);

} // namespace ostrel::engine
