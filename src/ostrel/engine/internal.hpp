// Internal to the engine folder: the mirrored tables, the per-code decision and the
// steps that the callback hands events to.
#pragma once

#include "ostrel/py/py.hpp"
#include "ostrel/records/records.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ostrel::engine {

// --- Tables (tables.cpp) --------------------------------------------------------------

// A module value that holds a sequence, mirrored by content: the object bound when the
// mirror was built and its length, so that an in-place change of the length is seen.
struct Mirror {
    PyObject* bound = nullptr; // strong
    Py_ssize_t size = -1;
    bool sized = false; // a list or tuple: its length can be read without a call

    // Valid once the tables were refreshed; a table that is no list or tuple keeps the
    // tables stale instead (see refresh), so its length is never asked here.
    [[gnu::always_inline]] bool changed() const { return Py_SIZE(bound) != size; }
};

// A set of line numbers: exact ints go into `numbers`; anything else makes membership
// fall back to the host's test on the bound value.
struct LineSet {
    std::unordered_set<long> numbers;
    bool host_test = false;
};

struct Tables {
    uint64_t generation = 1;
    bool stale = true;
    uint64_t stale_marks = 0; // counts the marks that made the tables stale

    bool stopped = false;       // trace_stopped is true
    bool initialised = false;   // trace_initialised is not the value False
    PyObject* answer = nullptr; // strong: what trace_fun_class_or_var names (null: nothing)
    // Borrowed (valid while the tables are): trace_classname_list and
    // property_watch_instances.
    PyObject* classes = nullptr;
    PyObject* property_instances = nullptr;

    Mirror stop_numbers, stop_list, scanned, watched_lines, statements;
    LineSet stop_set, line_set;

    // pending_line as last written by the line path (valid while `pending_known`): a
    // value of -1 lets a line of a scanned file skip the pending test.
    long pending_line = -1;
    bool pending_known = false;

    // The place that the repeat test stored last in last_lineno and pending_file (valid
    // while `last_known`: neither has been rebound since).
    long last_line = 0;
    PyObject* last_file = nullptr; // strong
    bool last_known = false;

    // watched_statements indexed by file and on-disk line, records in table order.
    std::unordered_map<std::string, std::unordered_map<long, std::vector<nb::object>>> index;
};

extern Tables g_tables;
inline Tables& tables() {
    return g_tables;
}

// Brings the tables up to date with the module values (cheap when nothing changed).
inline void validate(Tables& t);
void refresh(Tables& t);

inline void validate(Tables& t) {
    if (t.stale || t.stop_numbers.changed() || t.stop_list.changed() || t.scanned.changed() ||
        t.watched_lines.changed() || t.statements.changed())
        refresh(t);
}

// Starts mirroring (once, at the module's exec step).
void attach_tables();

// Rebinds pending_line to `line` and remembers it.
void set_pending_line(long line);

// Rebinds last_lineno and pending_file to the place examined and remembers them.
void set_last_examined(PyObject* file, long line);

// Marks the tables stale: our own steps changed a table in place.
void invalidate();

// Membership of a raw line number.
bool contains_line(const LineSet& set, const Mirror& mirror, long line);

// The statements recorded for (file, on-disk line): records in table order.
const std::vector<nb::object>* statements_at(Tables& t, PyObject* file, long line);

// What the callback decided once for a code object, valid for one generation.
enum CodeFlag : uint8_t {
    kScanned = 1,    // its raw file name is one of scanned_files
    kMayStop = 2,    // a stop line names its raw file
    kInit = 4,       // it is an initialiser named __init__
    kNoHotLines = 8, // none of its lines is a watched or a stop line (see below)
};

struct CodeInfo {
    uint64_t generation = 0;
    uint8_t flags = 0;
    PyObject* raw_name = nullptr; // borrowed from the code: "<string>" or co_filename
    // For code that is scanned or may stop: its own lines that are watched lines, and
    // those that are stop lines (`all_hot`: any line may be one, the tables hold other
    // values than ints). A watched line is examined at the place (mapped_file, line -
    // shift): the file and line of the file on disk.
    std::vector<long> watched, stops;
    bool all_hot = false;
    nb::object mapped_file;
    long shift = 0;

    static bool holds(const std::vector<long>& lines, long line) {
        for (long l : lines)
            if (l == line) return true;
        return false;
    }
};

// The code extra slot that holds a code object's CodeInfo.
extern Py_ssize_t g_code_extra_index;

// The decision for `code`, made when missing or out of date.
const CodeInfo& code_info(Tables& t, PyCodeObject* code);

// --- Steps ------------------------------------------------------------------------------

// First-event set-up: the preparation when anything is watched, trace_initialised.
void first_event_setup();

// The line path of an event of a frame whose code may stop or is scanned. Returns true
// when the answer is None (a stop line, a file outside the scan).
bool line_event(Tables& t, PyFrameObject* frame, const CodeInfo& info);

// Value prediction and VALUE CHANGED3 for the accepted line event of `frame`.
// `raw_name` and `raw_line` are the frame's place in the terms of the running program,
// `place` the place as records name it.
void predict_and_report(Tables& t, PyFrameObject* frame, PyObject* raw_name, long raw_line,
                        const records::Place& place);

// The read-only property check of a call event.
void check_property_snapshots(PyFrameObject* frame);

// The walk of the class entries at an __init__ call event; false when the instance
// condition rejected the instance (the event is answered None).
bool first_construction(PyFrameObject* frame, PyObject* event, PyObject* arg);

// The texts of change records evaluated in the frame of a line event, as eval(text,
// f_globals, f_locals) would, but leaving the frame as it is: a function frame's locals
// are a fresh dict of only the names the text reads, each read from the frame, so no
// reference to a local stays behind (its cached locals mapping would keep them all).
// Module level and class bodies evaluate in their own namespace; a class body nested in
// a function also sees that function's variables. Private names are mangled with the
// enclosing class's name, as the compiler does. Lives for one event; the frame must
// outlive it.
class Evaluator {
  public:
    explicit Evaluator(PyFrameObject* frame);
    // An expression text.
    nb::object eval(PyObject* text) const { return evaluate(text, false); }
    // The index text of a subscript: a slice or an extended slice too.
    nb::object eval_index(PyObject* text) const { return evaluate(text, true); }

  private:
    enum class Mode { Namespace, Function, ClassWithFree };
    nb::object evaluate(PyObject* text, bool index) const;
    nb::object host_eval(PyObject* source, PyObject* locals) const;
    nb::object locals(PyObject* names) const;
    PyObject* variable(PyObject* name) const;
    PyObject* owner() const;

    PyFrameObject* frame_;
    nb::object code_, globals_, namespace_;
    Mode mode_ = Mode::Namespace;
    int flags_ = 0;
    mutable nb::object owner_; // the class that mangles private names, once asked
    mutable bool owner_known_ = false;
};

// copy.deepcopy(value) by the host (the module's `copy`).
nb::object deep_copy(PyObject* value);

// Runs one of our own steps: an ordinary Exception it raises is dropped, anything else
// (KeyboardInterrupt, SystemExit) propagates as a C++ exception.
template <typename F> void contained_step(F&& step) {
    try {
        step();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

} // namespace ostrel::engine
