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

// The index of a subscript, given as the text that a change record holds for it,
// parsed as the compiler reads it between the brackets. None when the index is an
// expression (or the text is no index): the text is then compiled as it is. A slice
// gives a slice whose bounds are ast.Expression trees (None for a missing bound); an
// extended slice gives a tuple of such slices and ast.Expression trees. `flags` are the
// compile() flags of the code it is evaluated for.
nb::object index_parts(PyObject* text, int flags);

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
