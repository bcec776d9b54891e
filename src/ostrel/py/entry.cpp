// The counts of threads inside our native code and the wait for them at exit.
#include "ostrel/py/py.hpp"

#include <chrono>
#include <thread>

namespace ostrel::py {

EntryCounts g_entries;
constinit thread_local long t_entries = 0;

void close_entries(double timeout_seconds) {
    g_entries.exiting = true;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    // The calling thread's own entries (an exit step run from inside one of ours) stay.
    while (g_entries.inside > t_entries && clock::now() < deadline) {
        Py_BEGIN_ALLOW_THREADS;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        Py_END_ALLOW_THREADS;
    }
}

void reset_entries_after_fork() {
    g_entries.inside = t_entries;
}

} // namespace ostrel::py
