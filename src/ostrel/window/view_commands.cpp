// The commands of the result buttons. Each calls the module function of its view, looked
// up when the button is pressed.
#include "ostrel/window/internal.hpp"

namespace ostrel::window {

namespace {

void show_record(nb::handle) {
    module_value(OSTREL_KEY("open_trace_result"))();
}

// The view writes the groups into a new temporary file at each press, so trace_result.txt stays as
// it is and edits in the opened file do not reach it.
void show_record_as_instances(nb::handle) {
    module_value(OSTREL_KEY("show_trace_result_by_instance"))();
}

void print_in_terminal(nb::handle) {
    module_value(OSTREL_KEY("print_trace_result_by_instance"))();
}

// When history.txt does not exist, open_with_default_app prints a line saying so and returns;
// nothing is created.
void open_history(nb::handle) {
    module_value(OSTREL_KEY("open_history_file"))();
}

void clear_info(nb::handle) {
    // An exception from the clearing leaves the function here, so the message below is printed
    // only after the call has succeeded.
    module_value(OSTREL_KEY("clear_trace_records"))();
    py::print(nb::str("The past trace info cleared, instance name left. You can try 'Show trace "
                      "result' to check.")
                  .ptr());
}

} // namespace

// The buttons look these methods up by name when pressed, so a name changed here must change there
// too.
void add_view_commands(ClassMaker& maker) {
    maker.method("show_record", self_method<show_record>,
                 "Open the trace result file in time order.");
    maker.method("show_record_as_instances", self_method<show_record_as_instances>,
                 "Open the trace results grouped per report target.");
    maker.method("print_in_terminal", self_method<print_in_terminal>,
                 "Print the trace results grouped per report target.");
    maker.method("open_history", self_method<open_history>,
                 "Open the input history file for editing.");
    maker.method("clear_info", self_method<clear_info>,
                 "Clear the trace records, keeping the names of their targets.");
}

} // namespace ostrel::window
