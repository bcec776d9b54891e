// Small helpers over the CPython C API and nanobind, shared by every subsystem:
// owned references, interned keys, error propagation and containment, calls into the
// host for its own semantics (text formatting, print), and the count of threads inside
// our native code with the module functions that keep it (entry.cpp). The means of
// building Python classes with native methods are in native.hpp beside this header.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

namespace nb = nanobind;

// An interned string made once per call site and kept for the process.
#define OSTREL_KEY(literal)                                                                        \
    ([]() -> PyObject* {                                                                           \
        static PyObject* key_ = PyUnicode_InternFromString(literal);                               \
        return key_;                                                                               \
    }())

namespace py {

// Throws the pending Python error as a C++ exception (nanobind turns it back into
// the same Python exception at the binding boundary).
[[noreturn]] void raise_pending();

// Takes ownership of a new reference; a null result means a Python error is set.
inline nb::object check(PyObject* result) {
    if (!result) raise_pending();
    return nb::steal(result);
}

// Same for a borrowed reference.
inline nb::object check_borrowed(PyObject* result) {
    if (!result) raise_pending();
    return nb::borrow(result);
}

inline void check_status(int status) {
    if (status < 0) raise_pending();
}

// When the pending error is an ordinary Exception, clears it and returns true;
// anything else (KeyboardInterrupt, SystemExit) stays set and returns false.
bool contain_exception();

// Runs `fn`; an ordinary Exception it raises (as a Python error or as a
// nb::python_error) is dropped and `fallback` is returned instead. Other
// exceptions propagate.
template <typename F, typename T> auto contained(F&& fn, T fallback) -> decltype(fn()) {
    try {
        return fn();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return fallback;
    }
}

// A host value made once and kept for the process, for initialisers that may run
// Python code. A function-local static would hold a C++ guard while that code runs, and
// a thread switch inside it deadlocks the next thread that arrives (it waits on the guard
// holding the GIL). Here a thread that arrives meanwhile makes the value too; the first
// one stored wins. `make` returns a new reference or nullptr with an error set.
template <typename F> PyObject* once(PyObject*& slot, F&& make) {
    if (slot) return slot;
    PyObject* made = make();
    if (!made) return nullptr;
    if (slot) {
        Py_DECREF(made);
        return slot;
    }
    slot = made;
    return slot;
}

// Keeps a pending exception aside while our own work runs, and puts it back.
class SavedError {
  public:
    SavedError() : exc_(PyErr_GetRaisedException()) {}
    ~SavedError() {
        if (exc_) PyErr_SetRaisedException(exc_);
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

  private:
    PyObject* exc_;
};

// The host's module `name` (cached by the import system).
nb::object import(const char* name);

// format(value, "") as str.format renders a "{0}" field.
nb::object format(PyObject* value);

// The default object form, as object.__repr__ gives it; never raises.
nb::object default_object_text(PyObject* value);

// format(value, "") when it succeeds, else the default object form: a user's
// __format__ / __str__ that raises never reaches the traced program.
nb::object display_text(PyObject* value);

// The builtin print(text), so output goes wherever sys.stdout points.
void print(PyObject* text);
void print(PyObject* first, PyObject* second);

// open(path, encoding="utf-8") (text mode, universal newlines), then the file's method
// `method` ("read" or "readlines"), closing the file in every case. Raises on failure;
// a failed close is reported when the read succeeded.
nb::object read_utf8(PyObject* path, PyObject* method);

// The same for a Python source file: a leading UTF-8 byte-order mark is not part of
// its first line (encoding "utf-8-sig").
nb::object read_source(PyObject* path, PyObject* method);

// Text helpers.
nb::object str(std::string_view utf8);
std::string_view utf8(PyObject* text); // raises for a non-str or unencodable text

// Unpacks the iterable `item` into exactly `n` values, as `a, b = item` does (the
// host's ValueError messages).
void unpack(PyObject* item, nb::object* out, Py_ssize_t n);

// mapping.items() as a new list of new (key, value) tuples, each item unpacked as
// `for key, value in mapping.items()` unpacks it (any 2-item iterable; anything else
// raises the host's error). The list is ours alone: user code run while it is read
// cannot change it.
nb::object item_pairs(PyObject* mapping);
bool text_equals(PyObject* text, std::string_view utf8);

// The truth value, as `if value:` takes it; raises what the truth test raises.
bool truth(PyObject* value);
inline bool truth(nb::handle value) {
    return truth(value.ptr());
}

// The host's int as a C long; the host's error (TypeError, OverflowError) is raised.
inline long as_long(nb::handle value) {
    long n = PyLong_AsLong(value.ptr());
    if (n == -1 && PyErr_Occurred()) raise_pending();
    return n;
}
nb::object strip(PyObject* text);

// --- Threads inside our native code (entry.cpp) --------------------------------------
//
// While the interpreter finalizes, CPython 3.12 ends a daemon thread that wants the GIL
// back by exiting the thread, which unwinds its C stack: the destructors of our frames
// there would release objects with no thread state, and a noexcept frame of ours would
// end the process. So every native entry that a worker thread can reach counts itself
// while it runs (an Entry on its stack), and the exit step waits until no thread is
// inside before the interpreter goes on to finalize (close_entries). From then on
// exiting() holds: the trace function returns at once, and the hooks that wrap the
// program's own operation only call it, holding no handle of ours across the call.
//
// One count for all threads, a plain value changed only with the GIL held (a count per
// thread would cost every entry a thread-local access). The trace function counts on
// its slow path only.
struct EntryCounts {
    long inside = 0;      // entries running, in every thread
    bool exiting = false; // set by close_entries
    long forks = 0;       // forked children this process descends from
};
extern EntryCounts g_entries;

// The exit step has begun: our own steps are over.
inline bool exiting() {
    return g_entries.exiting;
}

// An entry begun before a fork (the forking thread's own) is not counted off in the
// child, whose count starts again from zero.
class Entry {
  public:
    Entry() noexcept : forks_(g_entries.forks) { ++g_entries.inside; }
    ~Entry() {
        if (forks_ == g_entries.forks) --g_entries.inside;
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

  private:
    long forks_;
};

// Sets exiting() and waits, with the GIL released in short sleeps, until every entry has
// returned or `timeout_seconds` have passed. (Called from inside an entry, by a program
// that runs the atexit handlers itself there, it waits the whole time.)
void close_entries(double timeout_seconds);

// In a forked child only the forking thread runs: entries of the others never return.
void reset_entries_after_fork();

// The module being built: each function defined through it counts itself as an entry
// while it runs (nanobind's call guard).
class Module {
  public:
    explicit Module(nb::module_& m) : m_(m) {}
    PyObject* ptr() const { return m_.ptr(); }
    auto attr(const char* name) const { return m_.attr(name); }

    template <typename F, typename... Extra>
    Module& def(const char* name, F&& f, const Extra&... extra) {
        m_.def(name, std::forward<F>(f), extra..., nb::call_guard<Entry>());
        return *this;
    }

  private:
    nb::module_& m_;
};

} // namespace py
} // namespace ostrel
