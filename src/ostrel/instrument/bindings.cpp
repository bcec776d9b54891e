// Binds the instrumentation's module functions under their names.
#include "ostrel/instrument/instrument.hpp"

namespace ostrel::instrument {

// Declares one registration function per group of hooks and has register_hooks call each of them
// once on the same module, so a new group needs both a declaration and a call here.
void register_watch_spec(py::Module& m);
void register_paths(py::Module& m);
void register_traced_setattr(py::Module& m);
void register_property_hooks(py::Module& m);
void register_sub_object_watcher(py::Module& m);
void register_item_property(py::Module& m);

void register_hooks(py::Module& m) {
    register_watch_spec(m);
    register_paths(m);
    register_traced_setattr(m);
    register_property_hooks(m);
    register_sub_object_watcher(m);
    register_item_property(m);
}

} // namespace ostrel::instrument
