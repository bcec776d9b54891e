/*
 * Publishes the record operations as Python functions. Each lambda unwraps its handles to borrowed
 * pointers and calls the function of the same name, while Module::def adds the guard that counts
 * the call as a native entry.
 */
#include "ostrel/records/records.hpp"

namespace ostrel::records {

void register_records(py::Module& m) {
    // The names given to nb::arg are the keywords Python callers use, so renaming one changes the
    // interface. When create_instance is left out, it arrives as Py_None, not as a null pointer.
    m.def(
        "write_trace_record",
        [](nb::handle store, nb::handle instance, nb::handle trace_str_list,
           nb::handle create_instance) {
            write_trace_record(store.ptr(), instance.ptr(), trace_str_list.ptr(),
                               create_instance.ptr());
        },
        nb::arg("dict"), nb::arg("instance"), nb::arg("trace_str_list"),
        nb::arg("create_instance").none() = nb::none(),
        "Write one record line, echo it as print_directly says and store it under instance.");
    m.def(
        "shorten_record", [](nb::handle s) { return shorten_record(s.ptr()); },
        nb::arg("input_string"),
        "The short echo form of a record: from its first .py file name on.");
    m.def(
        "write_call_chain",
        [](nb::handle instance, nb::handle caller_details) {
            write_call_chain(instance.ptr(), caller_details.ptr());
        },
        nb::arg("instance"), nb::arg("caller_details"),
        "Write the call-chain block of a report: the header, then one line per caller.");
    // start_frame must accept None explicitly; get_caller_chain answers it with an empty list.
    m.def(
        "get_caller_chain",
        [](nb::handle start_frame, long ign) { return get_caller_chain(start_frame.ptr(), ign); },
        nb::arg("start_frame").none(), nb::arg("ign") = 0,
        "The callers of a frame, outermost first, at most 10: [file, line, source text].");
    m.def(
        "get_source_line",
        [](nb::handle filename, nb::handle lineno) {
            return get_source_line(filename.ptr(), lineno.ptr());
        },
        nb::arg("filename"), nb::arg("lineno"),
        "(stripped source text, line number) of a line as a frame reports it.");
}

} // namespace ostrel::records
