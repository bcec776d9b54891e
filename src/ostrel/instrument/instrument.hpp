// Watch instrumentation: what is installed on the user's classes and objects so that
// they report their own changes.
//
//   watch_spec.cpp         member specifications -> attr_spec pairs, their sorting by
//                          what the class holds, the dictionary-of-lists merge, the
//                          default copy methods
//   watched_paths.cpp      objects along a dotted path; detaching report users
//   hook_type.cpp          the hook kinds that carry watch state (also registration's
//                          wrappers), one type each; the general means of native
//                          callables are py/native.hpp's
//   watched_names.cpp      the lookup of the watched names on the assignment path,
//                          through a table kept on the hook
//   traced_setattr.cpp     the replacement __setattr__ of a watched class
//   property_hooks.cpp     the wrapped setter of a watched settable property
//   sub_object_watcher.cpp patching objects reached through a dotted path
//   derived_class.cpp      the hooks of a derived watch class
//   item_property.cpp      item property tracing, line waiting, attribute chains
//   change_report.cpp      what every setter hook does after a change: place, records,
//                          following the path
//   support.cpp            contained steps on user values, the current place and caller
//                          chain, module_eval: shared with registration (registration.hpp)
//                          and read by the trace engine
//   bindings.cpp           the module functions under their names
//
// Everything that writes a record goes through records::report and names its place
// with records::frame_place. Module values are read at use. Our bookkeeping on user
// objects (_report_user_list, the __class__ swap) is read and stored with the generic
// object protocol, never through the class's own __getattr__/__setattr__.
#pragma once

#include "ostrel/py/py.hpp"

namespace ostrel::instrument {

void register_hooks(py::Module& m);

// --- For the trace engine's install step ---------------------------------------------

// A new traced_setattr that passes every assignment on to `previous_setter` (the
// class's __setattr__ as read from the class just before; when that is itself a
// traced_setattr of an earlier set-up, what that one wrapped). Store the result as
// the class's __setattr__.
nb::object make_traced_setattr(PyObject* previous_setter);

// A new traced_property_setter for the property `attr_name` over `original_setter`;
// install it as the setter of a new property(fget, hook). `owner_class` is the class
// being set up: hooks in the chain below `original_setter` that another class's set-up
// made (a watched base's) are left out of the new chain, so that an instance reports
// only its own class's paths, once. Without an owner class (null or None) only a hook
// for the same pair is left out.
nb::object make_property_setter_hook(PyObject* attr_name, PyObject* original_setter,
                                     PyObject* afterstr, PyObject* owner_class = nullptr);

// attr_spec pairs of member specifications, and their four sorted lists.
nb::object parse_attr_specs(PyObject* specs);
nb::object classify_watched_attrs(PyObject* cls, PyObject* attr_name_list);
void merge_into_list_dict(PyObject* dict, PyObject* key, PyObject* value_list);

// Paths and sub-objects.
nb::object objects_on_attr_path(PyObject* instance, PyObject* attr_str);
void prune_report_users(PyObject* obj, PyObject* attr_str, PyObject* fixed_list);
nb::object patch_instance_class(PyObject* attr_name_list, PyObject* instance1,
                                PyObject* original_instances);
nb::object find_key_by_value(PyObject* d, PyObject* value);

} // namespace ostrel::instrument
