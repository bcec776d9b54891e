// What every setter hook does once a watched value changed: the place of the
// statement, the records to the report users, and keeping a dotted path's watch on
// the object that now holds it.
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/instrument/support.hpp"
#include "ostrel/records/records.hpp"
#include "ostrel/startup/state.hpp"

#include <string>
#include <vector>

namespace ostrel::instrument {

// Formats change records and moves a dotted path's watch from one object to another.
// path_change_record expands the old and new values along the path, then passes them with the
// place from hook_place to fill_template. follow_path handles objects instead of text: it patches
// for the new value first, then prunes the old one.
nb::object fill_template(std::string_view tmpl, std::initializer_list<PyObject*> fields) {
    std::vector<PyObject*> values(fields);
    std::string out;
    out.reserve(tmpl.size() + 64);
    for (size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        // A placeholder is one digit in braces; other braces are copied as they stand. For "{1}"
        // at i = 4, field 1 is appended and i becomes 6, so the loop resumes at 7. A digit with no
        // matching field makes at() throw.
        if (c == '{' && i + 2 < tmpl.size() && tmpl[i + 2] == '}' && tmpl[i + 1] >= '0' &&
            tmpl[i + 1] <= '9') {
            append_shown(out, values.at((size_t)(tmpl[i + 1] - '0')));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return py::str(out);
}

HookPlace hook_place(PyFrameObject* frame) {
    records::Place place = place_of(frame);
    return {place.file, py::check(PyLong_FromLong(place.line)), place.text};
}

nb::object path_change_record(std::string_view tmpl, const HookPlace& place, PyObject* obj,
                              PyObject* name, PyObject* afterstr, PyObject* old, PyObject* now) {
    nb::object old_text = list_text(value_list(old, afterstr).ptr());
    nb::object new_text = list_text(value_list(now, afterstr).ptr());
    return fill_template(tmpl, {place.file.ptr(), place.line.ptr(), place.text.ptr(), obj, name,
                                afterstr, old_text.ptr(), new_text.ptr()});
}

bool in_written_records(PyObject* user) {
    nb::object written = state::value(OSTREL_KEY("written_records"));
    return list_contains(written.ptr(), user);
}

void follow_path(PyObject* afterstr, PyObject* old, PyObject* now, PyObject* users) {
    // Compared by identity: an equal but distinct object still needs the watch moved to it.
    if (!has_path(afterstr) || old == now) return;
    nb::object head, rest;
    split_head(afterstr, head, rest);
    nb::object pair = py::check(PyList_New(2));
    // PyList_SET_ITEM steals the reference, so release() must give up the handle's ownership.
    PyList_SET_ITEM(pair.ptr(), 0, head.release().ptr());
    PyList_SET_ITEM(pair.ptr(), 1, rest.release().ptr());
    nb::object pairs = py::check(PyList_New(1));
    PyList_SET_ITEM(pairs.ptr(), 0, pair.release().ptr());
    patch_instance_class(pairs.ptr(), now, users);
    if (truthy(old)) {
        nb::object fixed = py::check(PySequence_List(users));
        prune_report_users(old, afterstr, fixed.ptr());
    }
}

} // namespace ostrel::instrument

namespace ostrel::instrument {

nb::object report_users_of(PyObject* obj) {
    nb::object watching = read_own(obj, OSTREL_KEY("watching"));
    // An invalid handle counts as not watching, and the short circuit keeps equals_one from
    // receiving null.
    return own_report_users(obj, watching.is_valid() && equals_one(watching.ptr()));
}

} // namespace ostrel::instrument
