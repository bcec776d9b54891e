// Source analysis of the traced process: the change visitor (ChangeVisitor on
// ast.NodeVisitor, with a native tree walk), parsing with syntax-error repair, the
// project scan that fills the statement and instance-line tables, the trace
// preparation with its stop-line normalisation, and the trailing-comment stripper.
#pragma once

#include "ostrel/py/py.hpp"

namespace ostrel::analysis {

// Binds the module functions and builds the class ChangeVisitor.
void register_analysis(py::Module& m);

// The text before a trailing comment, with trailing white space removed.
nb::object strip_trailing_comment(PyObject* code_line);

// ast.parse(text); nullptr with the error pending when it raises.
PyObject* parse_text(PyObject* text);

// Keeps warnings (SyntaxWarning for an invalid escape, say) that parsing a source
// text raises from reaching the program's output, and from turning into errors
// under -W error: the host's warnings.catch_warnings with "ignore".
class QuietWarnings {
  public:
    QuietWarnings();
    ~QuietWarnings();
    QuietWarnings(const QuietWarnings&) = delete;
    QuietWarnings& operator=(const QuietWarnings&) = delete;

  private:
    void leave();
    nb::object manager_;
};

} // namespace ostrel::analysis
