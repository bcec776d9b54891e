// Small steps that the hooks and wrappers take on user values, each contained so that
// a user value that raises (a comparison, a truth test, a hash, a text form, an
// attribute read) never makes the hook raise; the generic setter for our bookkeeping;
// the place and caller chain of the statement that triggered a hook. The
// instrumentation's own; the trace engine takes the same steps on the values it reads
// and the records it writes.
#pragma once

#include "ostrel/py/py.hpp"
#include "ostrel/records/records.hpp"

#include <string>
#include <vector>

namespace ostrel::instrument {

// Drops a pending ordinary Exception; anything else (KeyboardInterrupt) is raised on.
inline void drop_exception() {
    if (!py::contain_exception()) py::raise_pending();
}

// getattr(obj, name) where any Exception gives an invalid handle.
nb::object read_attr(PyObject* obj, PyObject* name);

// getattr(obj, name, None) for a record: any Exception counts as None.
nb::object read_or_none(PyObject* obj, PyObject* name);

// obj.__class__.__name__ with any failure shown as None.
nb::object class_name(PyObject* obj);

// Our bookkeeping attributes, read and stored with the generic object protocol, never
// through the class's own __getattr__/__setattr__. `read_own` gives an invalid handle
// when the attribute is missing or unreadable; `store_own` returns false when the
// object refuses it.
nb::object read_own(PyObject* obj, PyObject* name);
bool store_own(PyObject* obj, PyObject* name, PyObject* value);

// old == new for the purpose of "did it change": a comparison that raises or has no
// truth value counts as different, unless the two are the same object.
bool values_equal(PyObject* a, PyObject* b);

// a == b as a membership test sees it: identity first, then ==, failures false.
bool same_member(PyObject* a, PyObject* b);

// Whether `value` equals 1 (the instance is watched); a failing comparison: no.
bool equals_one(PyObject* value);

// The truth value; a truth test that raises counts as false.
bool truthy(PyObject* obj);

// hash(obj) works.
bool hashable(PyObject* obj);

// True when `list` holds `item` as a membership test (identity or ==) finds it.
bool list_contains(PyObject* list, PyObject* item);

// Whether an item of `sequence`, in iteration order, fits `match` (an iterable that
// cannot be iterated, or an iteration that raises, ends the search with no).
template <typename F> bool any_item(PyObject* sequence, F&& match) {
    PyObject* it = PyObject_GetIter(sequence);
    if (!it) {
        drop_exception();
        return false;
    }
    nb::object iter = nb::steal(it);
    while (PyObject* raw = PyIter_Next(it)) {
        nb::object element = nb::steal(raw);
        if (match(raw)) return true;
    }
    if (PyErr_Occurred()) drop_exception();
    return false;
}

// Membership by identity only, over any iterable (an iteration that raises: no).
bool contains_identity(PyObject* sequence, PyObject* item);
// Membership by identity first, then by == (same_member) in iteration order.
bool contains_contained(PyObject* sequence, PyObject* item);

// Appends format(value, "") as UTF-8; a text form that raises, is no str or cannot be
// written as UTF-8 (lone surrogates) is shown in the default object form.
void append_shown(std::string& out, PyObject* value);

// The list display of `items` with each item's repr; an item whose repr raises is
// shown in the default object form.
nb::object list_text(PyObject* items);

// The list [value] followed, when `afterstr` is not empty, by the objects along it.
nb::object value_list(PyObject* value, PyObject* afterstr);

// Whether `afterstr` is a non-empty text (any other truthy value also counts).
bool has_path(PyObject* afterstr);

// Splits a path at its first ".": head and rest ("" when there is no dot).
void split_head(PyObject* path, nb::object& head, nb::object& rest);

// Distinct report users of one call: by hash and ==, or by identity for users whose
// hash raises.
class UserSet {
  public:
    UserSet();
    bool add(PyObject* user); // true when it was not met before
  private:
    nb::object set_;
    std::vector<PyObject*> seen_;
};

// The report users of `obj` for a hook: its _report_user_list when it is watched
// (a valid handle), given a list of its own when the list does not hold it.
// `require_self` applies that repair (an object copied with copy.copy shares the
// source's list).
nb::object own_report_users(PyObject* obj, bool require_self);

// The host's builtin `name`: a new reference, or null with the error set.
PyObject* builtin(const char* name);

// eval(expression, the module's namespace, locals) by the host.
nb::object module_eval(PyObject* expression, PyObject* locals);

// The frame at which the statement that triggered a hook is reported: the thread's
// innermost frame, or, when that runs code the interpreter generated under "<string>"
// (a data class's __init__), the first caller outward that runs real source. Every
// place and caller chain of a hook's record comes from it. None without a frame.
class HookFrame {
  public:
    HookFrame();
    PyFrameObject* get() const { return frame_; } // nullptr without a frame

  private:
    nb::object owner_;
    PyFrameObject* frame_ = nullptr;
};

// Writes one record, under the call-chain block of `user`.
void report_to(PyObject* user, PyObject* chain, PyObject* record);

// The caller chain of `frame` (an empty list without a frame).
nb::object current_chain(PyFrameObject* frame);
inline nb::object current_chain() {
    HookFrame frame;
    return current_chain(frame.get());
}

// Where `frame` is, as records show it; an empty place (line 0) without a frame.
records::Place place_of(PyFrameObject* frame);
inline records::Place current_place() {
    HookFrame frame;
    return place_of(frame.get());
}

} // namespace ostrel::instrument

namespace ostrel::instrument {

// `tmpl` with each "{N}" replaced by the text form of fields[N] (as str.format shows a
// field, with the default object form for a text form that raises).
nb::object fill_template(std::string_view tmpl, std::initializer_list<PyObject*> fields);

// The place of the statement that triggered a hook, as records name it.
struct HookPlace {
    nb::object file;
    nb::object line;
    nb::object text;
};
HookPlace hook_place(PyFrameObject* frame);

// Writes `record(user)` under the call-chain block of each distinct user of `users`,
// in order of first appearance; with `only_written`, only to users listed in
// written_records.
template <typename F>
void report_each_user(PyObject* users, PyObject* chain, bool only_written, F&& record);

// After a watched attribute with a path below it changed object: the new object
// reports to the owner's users (`users`, the owner's own list), and the replaced one,
// when truthy, is detached from them.
void follow_path(PyObject* afterstr, PyObject* old, PyObject* now, PyObject* users);

bool in_written_records(PyObject* user);

// Writes the record that `make(place)` builds for the statement that triggered the
// hook (`place`: a HookPlace) to each distinct user of `users`, as report_each_user.
template <typename F> void report_change(PyObject* users, bool only_written, F&& make) {
    HookFrame frame;
    HookPlace place = hook_place(frame.get());
    nb::object record = make(place);
    nb::object chain = current_chain(frame.get());
    report_each_user(users, chain.ptr(), only_written, [&](PyObject*) { return record; });
}

// The record of a watched attribute with a path: `tmpl` filled with the place, `obj`,
// `name`, `afterstr` and the list texts of the values along the path before and after.
nb::object path_change_record(std::string_view tmpl, const HookPlace& place, PyObject* obj,
                              PyObject* name, PyObject* afterstr, PyObject* old, PyObject* now);

template <typename F>
void report_each_user(PyObject* users, PyObject* chain, bool only_written, F&& record) {
    PyObject* list = PySequence_List(users);
    if (!list) {
        drop_exception();
        return; // not a list of users: nobody to report to
    }
    nb::object snapshot = nb::steal(list);
    UserSet seen;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
        PyObject* user = PyList_GET_ITEM(snapshot.ptr(), i);
        if (!seen.add(user)) continue;
        if (only_written && !in_written_records(user)) continue;
        nb::object text = record(user);
        report_to(user, chain, text.ptr());
    }
}

} // namespace ostrel::instrument

namespace ostrel::instrument {

// The report users of `obj` for a step that extends or prunes them: its
// _report_user_list (invalid handle: none), first given a list of its own when `obj`
// is watched (`watching` 1) and its list does not hold it, as after copy.copy.
nb::object report_users_of(PyObject* obj);

} // namespace ostrel::instrument
