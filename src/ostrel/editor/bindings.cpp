// Python-visible functions of the editor folder.
#include "ostrel/editor/editor.hpp"

namespace ostrel::editor {

void register_editor(nb::module_& m) {
    m.def("launch_traced_program", &launch_traced_program,
          "Start the main script in a traced child interpreter, or run it untraced in place "
          "of this process when there is nothing to trace.");
}

} // namespace ostrel::editor
