// Registration of watched instances and the observable list attribute:
//   watched_init / watched_copy / check_self_del_from_watch   (hooks stored on classes)
//   is_instance_line, collect_watched_path_objects, check_attr_path_prefixes
//   ObservableList (a list subclass) and ObservableAttribute (a data descriptor)
// Hooks are native callables of hook_type.hpp: they bind like Python functions, push
// no frame, take part in garbage collection and expose __wrapped__ (and __code__ for
// __init__).
#pragma once

#include "ostrel/instrument/hook_type.hpp"
#include "ostrel/instrument/support.hpp"
#include "ostrel/py/py.hpp"
#include "ostrel/records/records.hpp"

#include <initializer_list>

namespace ostrel::instrument {

void register_registration(nb::module_& m);

namespace registration {

// --- Shared steps of registration ---------------------------------------------------
// (Contained steps on user values, the current place and chain: support.hpp.)

// The module's global namespace as eval's globals and `condition` evaluated there with
// `locals`; its truth value (a truth test that raises counts as false).
bool condition_holds(PyObject* condition, PyObject* locals);

// Pruning step that ends a registration.
void prune_older_registration();

// Concatenation of texts, for record templates.
class Text {
  public:
    Text& add(std::string_view utf8);
    Text& add(PyObject* text);   // a str
    Text& show(PyObject* value); // format(value, "") or the default object form
    Text& number(long n);
    nb::object done() const;

  private:
    std::string buffer_;
};

// --- Observable list and attribute ----------------------------------------------------

PyTypeObject* observable_list_type();
PyObject* observable_attribute_type(); // the class object
bool is_observable_list(PyObject* obj);
bool is_observable_attribute(PyObject* obj);
// The record step of an ObservableList (our own failures are dropped).
void notify_list(PyObject* self);

// A new ObservableList owned by `owner` for `attr_name`, holding the elements of
// `items` (nullptr: empty).
nb::object new_observable_list(PyObject* owner, PyObject* attr_name, PyObject* items);

// The descriptor's construction in two halves, so that a wrapper can install the
// descriptor on the class before the first record is written.
nb::object new_descriptor(PyObject* instance, PyObject* strA, PyObject* attr_name);
void descriptor_first_value(PyObject* descriptor, PyObject* instance, PyObject* current_value);
void descriptor_set_instance(PyObject* descriptor, PyObject* instance, PyObject* strA);

nb::object make_observable_list_class();
nb::object make_observable_attribute_class();

// --- Module functions ----------------------------------------------------------------

nb::object wrap_init_for_watch(PyObject* original_method, PyObject* class_var_list,
                               PyObject* condition_A, PyObject* list_attrs);
bool is_instance_line(PyObject* filename, PyObject* linenoA, PyObject* this_class_name,
                      PyObject* instance_names);
nb::object wrap_copy_for_watch(PyObject* original_method, PyObject* class_var_list,
                               PyObject* condition_A);
nb::object collect_watched_path_objects(PyObject* instance, PyObject* class_var_list);
void check_attr_path_prefixes(PyObject* instance, PyObject* name, PyObject* afterstr);
nb::object make_unwatch_check(PyObject* condition_A);

} // namespace registration
} // namespace ostrel::instrument
