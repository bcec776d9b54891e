// Contained steps on user values, shared by the hooks and wrappers of this folder.
#include "ostrel/instrument/support.hpp"
#include "ostrel/instrument/instrument.hpp"
#include "ostrel/records/records.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::instrument {

// Lets hooks and wrappers work on arbitrary user objects without an ordinary exception escaping
// from the user's code. The pattern is to call the Python C API, pass a failure to drop_exception
// and return a fallback such as an invalid handle, false or the default object text; exceptions
// outside Exception still propagate. On these steps rest the membership tests, text building,
// UserSet and the report user lists. HookFrame, current_chain and place_of supply the origin of a
// record, which report_to hands to the records module.
nb::object read_attr(PyObject* obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj, name);
    if (v) return nb::steal(v);
    drop_exception();
    return nb::object();
}

nb::object read_or_none(PyObject* obj, PyObject* name) {
    nb::object v = read_attr(obj, name);
    return v.is_valid() ? v : nb::none();
}

// Reads __class__ as an attribute instead of taking the C type, so an object that presents another
// class is named after that one.
nb::object class_name(PyObject* obj) {
    records::QuietScope quiet;
    nb::object cls = read_attr(obj, OSTREL_KEY("__class__"));
    if (!cls.is_valid()) return nb::none();
    nb::object name = read_attr(cls.ptr(), OSTREL_KEY("__name__"));
    return name.is_valid() ? name : nb::none();
}

nb::object read_own(PyObject* obj, PyObject* name) {
    PyObject* v = PyObject_GenericGetAttr(obj, name);
    if (v) return nb::steal(v);
    drop_exception();
    return nb::object();
}

// A null value deletes the attribute, which the rollback in patch uses to remove a list it had
// added.
bool store_own(PyObject* obj, PyObject* name, PyObject* value) {
    if (PyObject_GenericSetAttr(obj, name, value) == 0) return true;
    drop_exception();
    return false;
}

// There is no identity shortcut, so == decides even for one object: a NaN compared with itself
// gives false and counts as changed. Identity is used only when the comparison or its truth test
// raises, as for an array of several elements.
bool values_equal(PyObject* a, PyObject* b) {
    PyObject* r = PyObject_RichCompare(a, b, Py_EQ);
    if (!r) {
        drop_exception();
        return a == b;
    }
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) {
        drop_exception();
        return a == b;
    }
    return t == 1;
}

// Unlike values_equal, identity wins here, so a NaN object is found in a list that holds it.
bool same_member(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) {
        drop_exception();
        return false;
    }
    return r == 1;
}

bool equals_one(PyObject* value) {
    // The fast path takes exact ints only. A value such as 2**70 sets overflow and gives false;
    // True is a bool, so it goes on to the general comparison and equals 1.
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long n = PyLong_AsLongAndOverflow(value, &overflow);
        return !overflow && n == 1;
    }
    nb::object one = py::check(PyLong_FromLong(1));
    return values_equal(value, one.ptr());
}

bool hashable(PyObject* obj) {
    // -1 is reserved for errors: Python turns a user's hash of -1 into -2, so no valid hash is
    // mistaken for a failure.
    if (PyObject_Hash(obj) != -1) return true;
    drop_exception();
    return false;
}

bool truthy(PyObject* obj) {
    int t = PyObject_IsTrue(obj);
    if (t < 0) {
        drop_exception();
        return false;
    }
    return t == 1;
}

bool list_contains(PyObject* list, PyObject* item) {
    if (PyList_Check(list)) {
        // Identity first: cheap, and it finds what an == pass would find first anyway.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
            if (PyList_GET_ITEM(list, i) == item) return true;
        // The comparison may run a user's __eq__ that changes the list, so the size is read again
        // on each pass and the entry is held by a reference of its own.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            nb::object entry = nb::borrow(PyList_GET_ITEM(list, i));
            if (same_member(entry.ptr(), item)) return true;
        }
        return false;
    }
    // Only objects that aren't lists get here; a list subclass is scanned directly above and its
    // own __contains__ isn't consulted.
    int r = PySequence_Contains(list, item);
    if (r < 0) {
        drop_exception();
        return false;
    }
    return r == 1;
}

bool contains_identity(PyObject* sequence, PyObject* item) {
    if (PyList_Check(sequence)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i)
            if (PyList_GET_ITEM(sequence, i) == item) return true;
        return false;
    }
    return any_item(sequence, [item](PyObject* element) { return element == item; });
}

// Up to two passes are made over the sequence, so it must be iterable more than once; a generator
// would be used up by the first.
bool contains_contained(PyObject* sequence, PyObject* item) {
    if (contains_identity(sequence, item)) return true;
    return any_item(sequence, [item](PyObject* element) { return same_member(element, item); });
}

void append_shown(std::string& out, PyObject* value) {
    records::QuietScope quiet;
    nb::object text = py::display_text(value);
    Py_ssize_t size = 0;
    const char* data =
        PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
    if (!data) {
        // data is null for two reasons: the text was no str, with no error pending, or encoding
        // failed, with one pending. Only the second has something to drop.
        if (PyErr_Occurred()) drop_exception();
        text = py::default_object_text(value);
        data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!data) py::raise_pending();
    }
    // data points into the buffer owned by text, so it must be copied while text is alive.
    out.append(data, (size_t)size);
}

nb::object list_text(PyObject* items) {
    records::QuietScope quiet;
    std::string text = "[";
    // For a list this is the list itself, not a copy. A repr may change it, hence the size read on
    // every pass and the reference held on each item.
    nb::object seq = py::check(PySequence_Fast(items, "a list of values"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        if (i) text.append(", ");
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        PyObject* r = PyObject_Repr(item.ptr());
        nb::object shown;
        if (r) {
            shown = nb::steal(r);
        } else {
            drop_exception();
            shown = py::default_object_text(item.ptr());
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(shown.ptr(), &size);
        if (!data) { // a repr that is not encodable as UTF-8 (lone surrogates)
            drop_exception();
            shown = py::default_object_text(item.ptr());
            data = PyUnicode_AsUTF8AndSize(shown.ptr(), &size);
            if (!data) py::raise_pending();
        }
        text.append(data, (size_t)size);
    }
    text.push_back(']');
    return py::str(text);
}

bool has_path(PyObject* afterstr) {
    if (PyUnicode_Check(afterstr)) return PyUnicode_GET_LENGTH(afterstr) > 0;
    return truthy(afterstr);
}

nb::object value_list(PyObject* value, PyObject* afterstr) {
    nb::object list = py::check(PyList_New(1));
    // PyList_SET_ITEM takes over a reference, so value needs a new one.
    PyList_SET_ITEM(list.ptr(), 0, Py_NewRef(value));
    if (has_path(afterstr)) {
        nb::object along = objects_on_attr_path(value, afterstr);
        py::check_status(PyList_SetSlice(list.ptr(), 1, 1, along.ptr()));
    }
    return list;
}

void split_head(PyObject* path, nb::object& head, nb::object& rest) {
    // At most one split is made: "a.b.c" gives head "a" and rest "b.c", while "a" gives head "a"
    // and an empty rest.
    nb::object parts = py::check(PyObject_CallMethod(path, "split", "si", ".", 1));
    head = py::check(PySequence_GetItem(parts.ptr(), 0));
    if (PySequence_Size(parts.ptr()) > 1)
        rest = py::check(PySequence_GetItem(parts.ptr(), 1));
    else
        rest = py::str("");
}

UserSet::UserSet() : set_(py::check(PySet_New(nullptr))) {}

bool UserSet::add(PyObject* user) {
    // The identity scan comes first, so a user already recorded is recognised without running its
    // __hash__ or __eq__. The pointers in seen_ own nothing: a user that can't be hashed must be
    // kept alive by the caller, as the snapshot in report_each_user does.
    for (PyObject* p : seen_)
        if (p == user) return false;
    if (!hashable(user)) {
        // Not hashable (or a hash that raises): de-duplicated by identity only.
        seen_.push_back(user);
        return true;
    }
    int has = PySet_Contains(set_.ptr(), user);
    // A comparison that raises counts as not met, so the user is still reported to.
    if (has < 0) {
        drop_exception();
        has = 0;
    }
    if (has == 1) return false;
    if (PySet_Add(set_.ptr(), user) < 0 && !py::contain_exception()) py::raise_pending();
    seen_.push_back(user); // the set holds it alive
    return true;
}

nb::object own_report_users(PyObject* obj, bool require_self) {
    nb::object users = read_own(obj, OSTREL_KEY("_report_user_list"));
    // Without require_self the list is returned as found, even if it belongs to another object.
    // With it, after b = copy.copy(a), b finds [a], which lacks b, and gets [b]. The test is by
    // identity, so an object merely equal to b doesn't count.
    if (!users.is_valid() || !require_self) return users;
    if (PyList_Check(users.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(users.ptr()); ++i)
            if (PyList_GET_ITEM(users.ptr(), i) == obj) return users;
    } else {
        return users;
    }
    // The list is another object's (a shallow copy shares its source's list): this
    // object gets a list of its own, and the source's list stays as it was.
    nb::object mine = py::check(PyList_New(1));
    PyList_SET_ITEM(mine.ptr(), 0, Py_NewRef(obj));
    // An object that refuses the new list goes on with the shared one.
    if (!store_own(obj, OSTREL_KEY("_report_user_list"), mine.ptr())) return users;
    return mine;
}

PyObject* builtin(const char* name) {
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) return nullptr;
    PyObject* fn = PyObject_GetAttrString(builtins, name);
    Py_DECREF(builtins);
    return fn;
}

nb::object module_eval(PyObject* expression, PyObject* locals) {
    // Looked up once and then kept, so later calls use the same eval function.
    static PyObject* made = nullptr; // constant-initialised: no guard
    PyObject* eval = py::once(made, [] { return builtin("eval"); });
    if (!eval) py::raise_pending();
    // The state dictionary serves as globals, so a name in the expression is looked up in locals
    // first.
    PyObject* args[] = {expression, state::dict(), locals};
    return py::check(PyObject_Vectorcall(eval, args, 3, nullptr));
}

// owner_ holds the reference and frame_ is only a typed view of it, so the pointer from get() must
// not outlive this object.
HookFrame::HookFrame() : owner_(records::reporting_frame(PyEval_GetFrame())) {
    if (!owner_.is_none()) frame_ = reinterpret_cast<PyFrameObject*>(owner_.ptr());
}

nb::object current_chain(PyFrameObject* frame) {
    if (!frame) return py::check(PyList_New(0));
    return records::get_caller_chain(reinterpret_cast<PyObject*>(frame), 0);
}

records::Place place_of(PyFrameObject* frame) {
    if (!frame) return {py::str(""), 0, py::str("")};
    return records::frame_place(frame);
}

void report_to(PyObject* user, PyObject* chain, PyObject* record) {
    records::report(user, chain, record);
}

} // namespace ostrel::instrument
