// Start-up: module state (state.hpp), its defaults and the data folder, and the
// entry functions main and run_window with the two message helpers.
#pragma once

#include "ostrel/py/py.hpp"

namespace ostrel::startup {

void register_entry(nb::module_& m);

} // namespace ostrel::startup
