// Start-up: module state (state.hpp), its defaults and the data folder, the entry
// functions main and run_window with the two message helpers, and the exit step.
#pragma once

#include "ostrel/py/py.hpp"

namespace ostrel::startup {

void register_entry(py::Module& m);

// Registers the exit step with atexit (once per process), and the reset of the entry
// counts in a forked child.
void register_exit_step();

// What the process does at exit, after the program's own atexit handlers: waits until
// other threads have left our native code (see ostrel/py/py.hpp).
void exit_step();

} // namespace ostrel::startup
