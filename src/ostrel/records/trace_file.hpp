// Appends to the trace result file. The file is opened for every block and every
// record and closed before the call returns, so each append reaches the operating
// system at once and nothing stays buffered between reports.
#pragma once

#include "ostrel/py/py.hpp"

#include <string>

namespace ostrel::records {

// Appends the UTF-8 form of a str; characters that UTF-8 cannot hold are escaped.
void append_text(std::string& out, PyObject* text);

class TraceFileAppend {
  public:
    // Opens the current trace_result_file for appending (raises OSError).
    TraceFileAppend();
    // Writes what was collected and closes; errors here are dropped (the exception
    // that ended the block, if any, is the one reported).
    ~TraceFileAppend();
    TraceFileAppend(const TraceFileAppend&) = delete;
    TraceFileAppend& operator=(const TraceFileAppend&) = delete;

    // Adds one line of UTF-8; "\n" becomes the platform's line end.
    void line(std::string_view utf8);
    // Writes what was collected so far, keeping the file open; raises OSError.
    void flush();
    // Writes what was collected and closes; raises OSError on failure.
    void commit();

  private:
    std::string buffer_;
    nb::object path_;
#ifdef _WIN32
    nb::object file_;
#else
    int fd_ = -1;
#endif
    bool write_buffer();
    bool flush_and_close();
};

} // namespace ostrel::records
