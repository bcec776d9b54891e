// Registration of watched instances and the observable list attribute:
//   watched_init / watched_copy / check_self_del_from_watch   (hooks stored on classes)
//   is_instance_line, collect_watched_path_objects, check_attr_path_prefixes
//   ObservableList (a list subclass) and ObservableAttribute (a data descriptor)
// Hooks are native callables of hook_type.hpp: they bind like Python functions, push
// no frame, take part in garbage collection and expose __wrapped__ (and __code__ for
// __init__). The two classes are made with py::ClassMaker.
//   init_wrapper.cpp, copy_wrapper.cpp   the replacement __init__, copy and deepcopy
//   wrapper_attributes.cpp               how those read: as the callable they wrap
//   unwatch_check.cpp                    check_self_del_from_watch
//   watch_state.cpp                      the shared steps below and the record text
//   observable_list.cpp, observable_attribute.cpp
//   registration_bindings.cpp            the module functions under their names
#pragma once

#include "ostrel/instrument/hook_type.hpp"
#include "ostrel/instrument/support.hpp"
#include "ostrel/py/py.hpp"
#include "ostrel/records/records.hpp"

#include <initializer_list>
#include <vector>

namespace ostrel::instrument {

void register_registration(py::Module& m);

namespace registration {

// --- Shared steps of registration ---------------------------------------------------

// The objects that one kind of wrapper on this thread is handling right now, innermost
// last: a base's wrapper reached again for the same object (through super()) only runs
// the wrapped method, so one construction or copy registers once. `Kind` tells the
// kinds apart; the mark lasts for the scope of an InProgress.
template <typename Kind> class InProgress {
  public:
    explicit InProgress(PyObject* obj) { stack().push_back(obj); }
    ~InProgress() { stack().pop_back(); }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

    static bool contains(PyObject* obj) {
        for (PyObject* p : stack())
            if (p == obj) return true;
        return false;
    }

  private:
    static std::vector<PyObject*>& stack() {
        thread_local std::vector<PyObject*> objects;
        return objects;
    }
};
// (Contained steps on user values, the current place and chain: support.hpp.)

// The module's global namespace as eval's globals and `condition` evaluated there with
// `locals`; its truth value (a truth test that raises counts as false).
bool condition_holds(PyObject* condition, PyObject* locals);

// The TypeError of a wrapper called without its instance.
[[noreturn]] void missing_self(const char* fname);

// The instance condition `condition` for a call of a hook on `self`: evaluated with the
// locals self, args (the positional arguments after self) and kwargs (the keyword
// arguments, but the one at `skip_kw`), and for a wrapper also condition_A and
// original_method (the wrapped callable, None without one).
bool call_condition_holds(PyObject* condition, PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t skip_kw = -1,
                          Hook* wrapper = nullptr);

// Lists `self` under itself in property_watch_instances (through the module's
// merge_into_list_dict).
void add_property_watch(PyObject* self);

// Writes "-↓--------<label> in <place>，<owner's class>.<attr_name>" followed
// by what `tail` adds, under the call-chain block of `owner`. The chain and the class
// name are taken when called.
template <typename F>
void report_member_change(PyObject* owner, std::string_view label, const records::Place& place,
                          PyObject* attr_name, F&& tail);

// Pruning step that ends a registration.
void prune_older_registration();

// Makes `self` its own report user with `watching` 1, stored with the generic setter;
// false when the object refuses either (nothing stays half-stored) or `watching` does
// not read back as 1.
bool mark_watched(PyObject* self);

// The registration of a watched instance constructed at `site` (null: no frame),
// reported at `place`: appended to created_instances, the record
// "-↓--------<label><class name> in <place>" under its call-chain block (the instance
// becomes one of written_records), the read-only property registry and the pruning of
// an older registration.
void record_registration(PyObject* self, std::string_view label, PyFrameObject* site,
                         const records::Place& place);

// Concatenation of texts, for record templates.
class Text {
  public:
    Text& add(std::string_view utf8);
    Text& add(PyObject* text);   // a str
    Text& show(PyObject* value); // format(value, "") or the default object form
    Text& number(long n);
    Text& place(const records::Place& place); // <file> line <n>:<text>
    nb::object done() const;

  private:
    std::string buffer_;
};

template <typename F>
void report_member_change(PyObject* owner, std::string_view label, const records::Place& place,
                          PyObject* attr_name, F&& tail) {
    records::QuietScope quiet;
    nb::object chain = current_chain();
    nb::object cls = class_name(owner);
    Text record;
    record.add("-\xe2\x86\x93--------")
        .add(label)
        .add(" in ")
        .place(place)
        .add("\xef\xbc\x8c")
        .show(cls.ptr())
        .add(".")
        .show(attr_name);
    tail(record);
    nb::object text = record.done();
    records::report(owner, chain.ptr(), text.ptr());
}

// --- Observable list and attribute ----------------------------------------------------

PyTypeObject* observable_list_type();
PyObject* observable_attribute_type(); // the class object
bool is_observable_list(PyObject* obj);
bool is_observable_attribute(PyObject* obj);
// Whether an ObservableList has an owner: one made by a copy, a deep copy, a pickle
// or type(x)(items) has none.
bool has_owner(PyObject* list);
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
