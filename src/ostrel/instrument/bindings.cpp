// Binds the instrumentation's module functions under their names.
#include "ostrel/instrument/instrument.hpp"

namespace ostrel::instrument {

void register_watch_spec(nb::module_& m);
void register_paths(nb::module_& m);
void register_traced_setattr(nb::module_& m);
void register_property_hooks(nb::module_& m);
void register_sub_object_watcher(nb::module_& m);
void register_item_property(nb::module_& m);

void register_hooks(nb::module_& m) {
    register_watch_spec(m);
    register_paths(m);
    register_traced_setattr(m);
    register_property_hooks(m);
    register_sub_object_watcher(m);
    register_item_property(m);
}

} // namespace ostrel::instrument
