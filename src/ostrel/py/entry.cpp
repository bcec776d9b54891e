// The counts of threads inside our native code and the wait for them at exit.
#include "ostrel/py/py.hpp"

#include <chrono>
#include <thread>

namespace ostrel::py {

EntryCounts g_entries;

namespace {

// sys.setswitchinterval(seconds) by the host; the interval before, or a negative value
// when it could not be changed.
double set_switch_interval(double seconds) {
    PyObject* sys = PyImport_ImportModule("sys");
    PyObject* before = sys ? PyObject_CallMethod(sys, "getswitchinterval", nullptr) : nullptr;
    double old = before ? PyFloat_AsDouble(before) : -1.0;
    PyObject* done =
        old > 0 ? PyObject_CallMethod(sys, "setswitchinterval", "d", seconds) : nullptr;
    if (!done) old = -1.0;
    Py_XDECREF(done);
    Py_XDECREF(before);
    Py_XDECREF(sys);
    PyErr_Clear();
    return old;
}

} // namespace

void close_entries(double timeout_seconds) {
    g_entries.exiting = true;
    if (g_entries.inside <= 0) return;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    // A thread inside our code takes the GIL back after each of its I/O calls, in turn with
    // the threads that only run the program; short turns let it finish its step soon.
    py::SavedError saved;
    double interval = set_switch_interval(1e-5);
    while (g_entries.inside > 0 && clock::now() < deadline) {
        Py_BEGIN_ALLOW_THREADS;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        Py_END_ALLOW_THREADS;
    }
    if (interval > 0) set_switch_interval(interval);
}

void reset_entries_after_fork() {
    // Only the forking thread runs in the child; its entries begun before the fork end
    // without counting off (see Entry), so the count holds what the child itself begins.
    ++g_entries.forks;
    g_entries.inside = 0;
    g_entries.exiting = false;
}

} // namespace ostrel::py
