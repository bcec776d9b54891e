// Trace output: record lines and call-chain blocks in "trace_result.txt" (echoed as
// print_directly says), caller chains, source lines, and the one rule that decides
// which code is the user's main script running as "<string>" in the traced process.
#pragma once

#include "ostrel/py/py.hpp"

namespace ostrel::records {

void register_records(py::Module& m);

// --- Python-visible operations -------------------------------------------------------

void write_trace_record(PyObject* store, PyObject* instance, PyObject* trace_str_list,
                        PyObject* create_instance);
nb::object shorten_record(PyObject* input_string);
void write_call_chain(PyObject* instance, PyObject* caller_details);
nb::object get_caller_chain(PyObject* start_frame, long ign);
nb::object get_source_line(PyObject* filename, PyObject* lineno);

// --- For the other subsystems ---------------------------------------------------------

// True for code compiled from the traced child program itself (the bootstrap and the
// main script, running under the file name "<string>"). Code that the interpreter
// generates under "<string>" (data-class and namedtuple methods, a user's exec) is not.
bool is_main_script_code(PyCodeObject* code);

// Shift of the main script's lines inside the child program: add_lines_lens + 1.
long main_script_shift();

// Called once at import: remembers the child program when the importer is one.
void note_child_program();

// Where a frame is: the file as records show it (project_main_file for the main
// script), the line in that file on disk, and the stripped source text ("" when it
// cannot be had). Never raises because of the file.
struct Place {
    nb::object file;
    long line;
    nb::object text;
};
// Without `with_text` the text is left empty (None) and no file is read.
Place frame_place(PyFrameObject* frame, bool with_text = true);

// The frame at which a change made in `innermost` is reported: `innermost` itself, or,
// when it runs code that the interpreter generated under "<string>" (a data-class
// __init__, a namedtuple method, a program's own exec), the first caller outward that
// runs real source, so a record never shows "<string>". Returns None for no frame.
nb::object reporting_frame(PyFrameObject* innermost);

// The stripped text of line `lineno` of `filename` on disk ("" when the file cannot
// be read as UTF-8 or the line is out of range). Reads a file once per process.
nb::object source_text(PyObject* filename, long lineno);

// The key under which a report target is stored in trace_records: the target itself,
// or an identity key for a target that cannot be hashed.
nb::object store_key(PyObject* target);
nb::object identity_key(PyObject* target); // always by identity

// While a thread's own code formats or evaluates user values for a report (a target's
// text form in a header or record, the engine's getters, evaluations and copies), the
// hooks, wrappers and lists reached again from that user code do their operation and
// report or register nothing. Scopes nest; the mark is per thread.
class QuietScope {
  public:
    QuietScope() noexcept { ++depth_; }
    ~QuietScope() { --depth_; }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;
    static bool active() noexcept { return depth_ > 0; }

  private:
    static inline thread_local int depth_ = 0;
};

// One report: the target's call-chain block, then its record, stored in trace_records.
// A report that cannot be written to the file is dropped (the first such failure is
// told on standard error); the traced program goes on.
void report(PyObject* target, PyObject* caller_chain, PyObject* record_text,
            PyObject* create_instance = nullptr);

} // namespace ostrel::records
