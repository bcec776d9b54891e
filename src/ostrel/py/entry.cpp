// The counts of threads inside our native code and the wait for them at exit.
#include "ostrel/py/py.hpp"

#include <chrono>
#include <thread>

namespace ostrel::py {

EntryCounts g_entries;

void close_entries(double timeout_seconds) {
    g_entries.exiting = true;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    while (g_entries.inside > 0 && clock::now() < deadline) {
        Py_BEGIN_ALLOW_THREADS;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        Py_END_ALLOW_THREADS;
    }
}

void reset_entries_after_fork() {
    // The count is not kept per thread (that would cost every entry a thread-local
    // access): a fork made inside an entry of the forking thread leaves the child's count
    // one below the truth once that entry returns.
    g_entries.inside = 0;
}

} // namespace ostrel::py
