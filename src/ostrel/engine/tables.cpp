// What the callback consults on every event, mirrored from the module values. A dict
// watcher on the module namespace marks the mirror stale when one of these names is
// rebound; a change of a table's length in place is seen by its length. The decision
// per code object lives on the code object itself (a code extra slot) with the
// generation it was made in.
#include "ostrel/engine/internal.hpp"
#include "ostrel/records/records.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::engine {

namespace {

PyObject* const* mirrored_keys() {
    static PyObject* keys[12];
    if (!keys[0]) {
        const char* names[] = {"trace_stopped",
                               "trace_initialised",
                               "trace_fun_class_or_var",
                               "trace_classname_list",
                               "property_watch_instances",
                               "stop_line_numbers",
                               "trace_stop_list",
                               "scanned_files",
                               "watched_lines",
                               "watched_statements",
                               "project_main_file",
                               "add_lines_lens"};
        for (int i = 0; i < 12; ++i)
            keys[i] = PyUnicode_InternFromString(names[i]);
    }
    return keys;
}

bool same_key(PyObject* key, PyObject* interned) {
    if (key == interned) return true;
    if (!key || !PyUnicode_Check(key)) return false;
    int cmp = PyUnicode_Compare(key, interned);
    if (cmp == -1 && PyErr_Occurred()) PyErr_Clear();
    return cmp == 0;
}

bool is_mirrored_key(PyObject* key) {
    PyObject* const* keys = mirrored_keys();
    for (int i = 0; i < 12; ++i)
        if (keys[i] == key) return true;
    if (!key || !PyUnicode_Check(key)) return false;
    for (int i = 0; i < 12; ++i)
        if (keys[i] && PyUnicode_Compare(keys[i], key) == 0) return true;
    PyErr_Clear();
    return false;
}

void mark_stale() {
    g_tables.stale = true;
    ++g_tables.stale_marks;
}

int on_namespace_change(PyDict_WatchEvent event, PyObject*, PyObject* key, PyObject*) {
    if (event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED ||
        event == PyDict_EVENT_DELETED) {
        if (is_mirrored_key(key)) mark_stale();
        if (same_key(key, OSTREL_KEY("pending_line"))) g_tables.pending_known = false;
        if (same_key(key, OSTREL_KEY("last_lineno")) || same_key(key, OSTREL_KEY("pending_file")))
            g_tables.last_known = false;
    } else {
        mark_stale();
        g_tables.pending_known = false;
        g_tables.last_known = false;
    }
    return 0;
}

void free_code_info(void* info) {
    delete static_cast<CodeInfo*>(info);
}

void set_ref(PyObject*& slot, PyObject* value) {
    Py_XINCREF(value);
    Py_XSETREF(slot, value);
}

// The value bound under `key`, or null (no error) when the name is missing.
PyObject* lookup(PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(state::dict(), key);
    if (!v) PyErr_Clear();
    return v;
}

// The old value is released last: releasing it can run a __del__ that rebinds the
// name and reaches the callback, which refreshes the tables meanwhile.
void mirror(Mirror& m, PyObject* key) {
    PyObject* v = lookup(key);
    if (!v) v = Py_None;
    PyObject* old = m.bound;
    m.bound = Py_NewRef(v);
    m.sized = PyList_CheckExact(v) || PyTuple_CheckExact(v);
    m.size = m.sized ? Py_SIZE(v) : -1;
    Py_XDECREF(old);
}

void fill_lines(LineSet& set, const Mirror& m) {
    set.numbers.clear();
    set.host_test = false;
    if (!m.sized) {
        set.host_test = m.bound != Py_None;
        return;
    }
    for (Py_ssize_t i = 0; i < Py_SIZE(m.bound); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(m.bound, i);
        if (!PyLong_CheckExact(item)) {
            set.host_test = true;
            continue;
        }
        int overflow = 0;
        long n = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow) {
            set.host_test = true;
            continue;
        }
        set.numbers.insert(n);
    }
}

// The text of a str as a key; false for anything else.
bool text_key(PyObject* text, std::string& out) {
    if (!PyUnicode_Check(text)) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    out.assign(utf8, (size_t)size);
    return true;
}

// watched_statements: [file, [change_record, ...]] entries. Entries or records that do
// not have that shape are left out of the index (nothing could match them).
void fill_index(Tables& t) {
    // The old records are released only after the new index stands: releasing one can
    // run a user's __del__, which may come back here.
    auto old = std::move(t.index);
    t.index.clear();
    if (!t.statements.sized) return;
    std::string file;
    for (Py_ssize_t i = 0; i < Py_SIZE(t.statements.bound); ++i) {
        PyObject* entry = PySequence_Fast_GET_ITEM(t.statements.bound, i);
        if (!(PyList_Check(entry) || PyTuple_Check(entry)) || PySequence_Fast_GET_SIZE(entry) < 2)
            continue;
        if (!text_key(PySequence_Fast_GET_ITEM(entry, 0), file)) continue;
        PyObject* records = PySequence_Fast_GET_ITEM(entry, 1);
        if (!PyList_Check(records) && !PyTuple_Check(records)) continue;
        auto& lines = t.index[file];
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(records); ++j) {
            PyObject* rec = PySequence_Fast_GET_ITEM(records, j);
            if (!PyTuple_Check(rec) || PyTuple_GET_SIZE(rec) < 3) continue;
            PyObject* line = PyTuple_GET_ITEM(rec, 0);
            if (!PyLong_Check(line)) continue;
            int overflow = 0;
            long n = PyLong_AsLongAndOverflow(line, &overflow);
            if (overflow || (n == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                continue;
            }
            lines[n].push_back(nb::borrow(rec));
        }
    }
}

} // namespace

Py_ssize_t g_code_extra_index = -1;

Tables g_tables;
bool g_unwatched = false; // no dict watcher on the module namespace

void attach_tables() {
    // Without a dict watcher to be had (the interpreter's few are taken), the tables are
    // rebuilt at every event instead: slower, never out of date.
    int watcher = PyDict_AddWatcher(on_namespace_change);
    if (watcher < 0 || PyDict_Watch(watcher, state::dict()) < 0) {
        PyErr_Clear();
        g_unwatched = true;
    }
    g_code_extra_index = PyUnstable_Eval_RequestCodeExtraIndex(free_code_info);
    if (g_code_extra_index < 0) py::raise_pending();
    mirrored_keys();
}

void set_pending_line(long line) {
    state::set(OSTREL_KEY("pending_line"), py::check(PyLong_FromLong(line)));
    g_tables.pending_line = line;
    g_tables.pending_known = true;
}

nb::object deep_copy(PyObject* value) {
    nb::object copy = state::value(OSTREL_KEY("copy"));
    return py::check(PyObject_CallMethodOneArg(copy.ptr(), OSTREL_KEY("deepcopy"), value));
}

void set_last_examined(PyObject* file, long line) {
    state::set(OSTREL_KEY("last_lineno"), py::check(PyLong_FromLong(line)));
    state::set(OSTREL_KEY("pending_file"), file);
    g_tables.last_line = line;
    set_ref(g_tables.last_file, file);
    g_tables.last_known = !g_unwatched;
}

void invalidate() {
    mark_stale();
}

void refresh(Tables& t) {
    py::SavedError saved;
    // Stale while this runs: user code run meanwhile (a truth test, a __del__ of a value
    // released) may reach the callback before every mirror is valid again; a change
    // marked meanwhile keeps the tables stale after it.
    t.stale = true;
    uint64_t marks = t.stale_marks;
    t.pending_known = t.pending_known && !g_unwatched;
    t.last_known = t.last_known && !g_unwatched;
    ++t.generation;

    PyObject* stopped = lookup(OSTREL_KEY("trace_stopped"));
    int truth = stopped ? PyObject_IsTrue(stopped) : 0;
    if (truth < 0) {
        PyErr_Clear();
        truth = 0;
    }
    t.stopped = truth == 1;
    t.initialised = lookup(OSTREL_KEY("trace_initialised")) != Py_False;
    set_ref(t.answer, lookup(OSTREL_KEY("trace_fun_class_or_var")));
    mirror(t.stop_numbers, OSTREL_KEY("stop_line_numbers"));
    mirror(t.stop_list, OSTREL_KEY("trace_stop_list"));
    mirror(t.scanned, OSTREL_KEY("scanned_files"));
    mirror(t.watched_lines, OSTREL_KEY("watched_lines"));
    mirror(t.statements, OSTREL_KEY("watched_statements"));
    fill_lines(t.stop_set, t.stop_numbers);
    fill_lines(t.line_set, t.watched_lines);
    fill_index(t);
    // Borrowed from the module's dict, so that its values are finalized with it at exit
    // (the registry holds the program's instances): rebinding either name marks the
    // tables stale first. Looked up last, after every release above, whose __del__ may
    // rebind them.
    t.classes = lookup(OSTREL_KEY("trace_classname_list"));
    t.property_instances = lookup(OSTREL_KEY("property_watch_instances"));
    // A table bound to something other than a list or a tuple has no length to watch:
    // the tables are then rebuilt at every event.
    bool unsized = false;
    for (const Mirror* m :
         {&t.stop_numbers, &t.stop_list, &t.scanned, &t.watched_lines, &t.statements})
        unsized = unsized || !m->sized;
    t.stale = g_unwatched || unsized || t.stale_marks != marks;
}

bool contains_line(const LineSet& set, const Mirror& mirror, long line) {
    if (set.numbers.count(line)) return true;
    if (!set.host_test) return false;
    py::SavedError saved;
    nb::object number = nb::steal(PyLong_FromLong(line));
    // Held: the test can run a user's __eq__, which may rebind the table.
    nb::object bound = nb::borrow(mirror.bound);
    int has = number.is_valid() ? PySequence_Contains(bound.ptr(), number.ptr()) : -1;
    if (has < 0) PyErr_Clear();
    return has == 1;
}

const std::vector<nb::object>* statements_at(Tables& t, PyObject* file, long line) {
    std::string key;
    if (!text_key(file, key)) return nullptr;
    auto f = t.index.find(key);
    if (f == t.index.end()) return nullptr;
    auto l = f->second.find(line);
    return l == f->second.end() ? nullptr : &l->second;
}

namespace {

// Whether any entry of trace_stop_list names `raw_name` as its file.
bool stop_list_names(nb::object stop_list, PyObject* raw_name) {
    if (stop_list.is(Py_None)) return false;
    nb::object items = nb::steal(PySequence_List(stop_list.ptr()));
    if (!items.is_valid()) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* entry = PyList_GET_ITEM(items.ptr(), i);
        if (!PyList_Check(entry) || PyList_GET_SIZE(entry) != 2) continue;
        int same = PyObject_RichCompareBool(PyList_GET_ITEM(entry, 0), raw_name, Py_EQ);
        if (same < 0) PyErr_Clear();
        if (same == 1) return true;
    }
    return false;
}

// The lines of `code` (code.co_lines()) that a line event may stop at or examine.
void find_hot_lines(const Tables& t, PyCodeObject* code, CodeInfo& info) {
    info.all_hot = ((info.flags & kScanned) && t.line_set.host_test) ||
                   ((info.flags & kMayStop) && t.stop_set.host_test);
    if (info.all_hot) return;
    nb::object lines =
        nb::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(code), "co_lines", nullptr));
    nb::object iter = lines.is_valid() ? nb::steal(PyObject_GetIter(lines.ptr())) : nb::object();
    if (!iter.is_valid()) {
        PyErr_Clear();
        info.all_hot = true;
        return;
    }
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object entry = nb::steal(raw);
        if (!PyTuple_Check(raw) || PyTuple_GET_SIZE(raw) != 3) continue;
        PyObject* number = PyTuple_GET_ITEM(raw, 2);
        if (number == Py_None) continue;
        long line = PyLong_AsLong(number);
        if (line == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if ((info.flags & kScanned) && t.line_set.numbers.count(line) &&
            !CodeInfo::holds(info.watched, line))
            info.watched.push_back(line);
        if ((info.flags & kMayStop) && t.stop_set.numbers.count(line) &&
            !CodeInfo::holds(info.stops, line))
            info.stops.push_back(line);
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        info.all_hot = true;
    }
}

void decide_flags(Tables& t, PyCodeObject* code, CodeInfo& info) {
    info.flags = 0;
    info.raw_name = nullptr;
    info.watched.clear();
    info.stops.clear();
    info.all_hot = false;
    info.mapped_file = nb::object();
    info.shift = 0;
    if (py::text_equals(code->co_name, "__init__")) info.flags |= kInit;
    PyObject* file = code->co_filename;
    // Only the child program itself is "<string>" for the stop test and the file
    // filter; code that the interpreter generates under that name is not.
    bool main_script = records::is_main_script_code(code);
    if (py::text_equals(file, "<string>") && !main_script) return;
    info.raw_name = file;
    if (t.scanned.bound != Py_None) {
        nb::object scanned = nb::borrow(t.scanned.bound); // held across user __eq__
        int has = PySequence_Contains(scanned.ptr(), file);
        if (has < 0) PyErr_Clear();
        if (has == 1) info.flags |= kScanned;
    }
    if (stop_list_names(nb::borrow(t.stop_list.bound), file)) info.flags |= kMayStop;
    if (!(info.flags & (kScanned | kMayStop))) return;
    find_hot_lines(t, code, info);
    // Where a line of this code is examined, as records::frame_place names it.
    if (main_script) {
        PyObject* main_file = lookup(OSTREL_KEY("project_main_file"));
        long shift = 0;
        if (!main_file || !py::contained(
                              [&] {
                                  shift = records::main_script_shift();
                                  return true;
                              },
                              false)) {
            info.all_hot = true; // no place to compare with: every line takes the full path
            return;
        }
        info.mapped_file = nb::borrow(main_file);
        info.shift = shift;
    } else {
        info.mapped_file = nb::borrow(file);
    }
}

// The decision is marked valid only once it is complete: its steps can run Python code,
// and another thread that runs meanwhile must not take a half-made decision.
void decide(Tables& t, PyCodeObject* code, CodeInfo& info) {
    uint64_t generation = t.generation;
    info.generation = 0;
    decide_flags(t, code, info);
    if (!info.all_hot && info.watched.empty() && info.stops.empty()) info.flags |= kNoHotLines;
    info.generation = generation;
}

} // namespace

const CodeInfo& code_info(Tables& t, PyCodeObject* code) {
    void* extra = nullptr;
    PyObject* co = reinterpret_cast<PyObject*>(code);
    if (PyUnstable_Code_GetExtra(co, g_code_extra_index, &extra) < 0) PyErr_Clear();
    CodeInfo* info = static_cast<CodeInfo*>(extra);
    if (info && info->generation == t.generation) return *info;
    if (!info) {
        info = new CodeInfo();
        if (PyUnstable_Code_SetExtra(co, g_code_extra_index, info) < 0) {
            PyErr_Clear();
            static thread_local CodeInfo scratch;
            delete info;
            info = &scratch;
        }
    }
    py::SavedError saved;
    decide(t, code, *info);
    return *info;
}

} // namespace ostrel::engine
