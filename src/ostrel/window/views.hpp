// Result views: the module-level functions behind the window's result buttons. They
// open the trace result file or the input history with the system's default
// application, group the result file per report target (into a temporary text file or
// on standard output), and clear its records while keeping the call-chain headers.
// The views reach open_with_default_app, read_grouped_trace_result and
// print_grouped_data through the module namespace, so a rebound name (a test's stand-in
// for the opener) is what every later call uses.
#pragma once

#include "ostrel/py/py.hpp"

namespace ostrel::window {

// Binds open_trace_result, clear_trace_records, group_lines_by_instance,
// print_grouped_data, read_grouped_trace_result, print_trace_result_by_instance,
// show_trace_result_by_instance, open_history_file and open_with_default_app.
void register_views(py::Module& m);

} // namespace ostrel::window
