// The project scan: every Python source file under folder_path is analysed by a
// ChangeVisitor; the records of watched names become the statement tables and the
// instance-creation lines the per-file and per-class line tables. A file whose
// analysis fails contributes nothing; the scan goes on with the next one.
#include "ostrel/analysis/internal.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::analysis {

namespace {

// The whole name is compared after lower(), so "Lib" and "BIN" are excluded while "library" is
// kept. A name without a lower() method raises instead of being kept.
bool name_is_excluded_folder(PyObject* name) {
    nb::object lower = py::check(PyObject_CallMethodNoArgs(name, OSTREL_KEY("lower")));
    return py::text_equals(lower.ptr(), "lib") || py::text_equals(lower.ptr(), "bin");
}

// Tailmatch tests the suffix with direction 1 and the prefix with -1, and answers -1 on error,
// hence the two checks. The test respects case: "a.py" passes, "a.PY" and "._a.py" do not.
bool is_python_source(PyObject* name) {
    if (!PyUnicode_Check(name)) return false;
    Py_ssize_t ends = PyUnicode_Tailmatch(name, OSTREL_KEY(".py"), 0, PY_SSIZE_T_MAX, 1);
    if (ends < 0) py::raise_pending();
    Py_ssize_t starts = PyUnicode_Tailmatch(name, OSTREL_KEY("._"), 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) py::raise_pending();
    return ends == 1 && starts == 0;
}

// One file's contribution, complete before anything is added to the tables.
struct FileResult {
    // str() of the path; it labels the file in the statement table, the file list and the
    // class-line table.
    nb::object text;
    nb::object changes;
    nb::object class_lines;
    nb::object lines; // item 0 of every record
};

// Runs the analysis of one path and unpacks its pair. The line numbers are pulled out of the
// records here, so a malformed record throws before the caller has touched a shared table.
FileResult analyse_one(PyObject* path, PyObject* names, PyObject* classname_list) {
    nb::object analyse = module_function(OSTREL_KEY("analyze_source_file"));
    // None stands in for the code lines: the scan hands over the path alone.
    nb::object result = py::check(
        PyObject_CallFunctionObjArgs(analyse.ptr(), path, Py_None, names, classname_list, nullptr));
    nb::object changes = py::check(PySequence_GetItem(result.ptr(), 0));
    nb::object class_lines = py::check(PySequence_GetItem(result.ptr(), 1));
    FileResult r{py::check(PyObject_Str(path)), changes, class_lines, py::check(PyList_New(0))};
    // A list of our own, since reading item 0 of a record may run Python code that changes the
    // original sequence.
    nb::object records = py::check(PySequence_List(changes.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i) {
        nb::object line = py::check(PySequence_GetItem(PyList_GET_ITEM(records.ptr(), i), 0));
        py::check_status(PyList_Append(r.lines.ptr(), line.ptr()));
    }
    return r;
}

// Python truth, which may call the object's own methods and raise; the scan therefore asks it
// inside its try block.
bool non_empty(PyObject* obj) {
    int r = PyObject_IsTrue(obj);
    if (r < 0) py::raise_pending();
    return r == 1;
}

} // namespace

// The steps of the scan reach one another through this lookup by key, not by a direct C++ call, so
// the object the state holds under the name is the one that runs.
nb::object module_function(PyObject* key) {
    return state::value(key);
}

// Lists Path objects in the order the walk gives them. The folder names are tested only below the
// start, so a directory_path that is itself called "lib" is still scanned.
nb::object find_python_files(PyObject* directory_path) {
    nb::object os = state::value(OSTREL_KEY("os"));
    nb::object path_class = state::value(OSTREL_KEY("Path"));
    // The default walk is top-down: it yields a folder before entering its subfolders, which is
    // what lets a change to the dirs list steer it.
    nb::object walk =
        py::check(PyObject_CallMethodOneArg(os.ptr(), OSTREL_KEY("walk"), directory_path));
    nb::object it = py::check(PyObject_GetIter(walk.ptr()));
    nb::object found = py::check(PyList_New(0));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object step = nb::steal(raw);
        nb::object root = py::check(PySequence_GetItem(step.ptr(), 0));
        nb::object dirs = py::check(PySequence_GetItem(step.ptr(), 1));
        nb::object files = py::check(PySequence_GetItem(step.ptr(), 2));
        // Prune in place, so that the walk does not enter the excluded folders.
        nb::object kept = py::check(PyList_New(0));
        nb::object dir_list = py::check(PySequence_List(dirs.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dir_list.ptr()); ++i) {
            PyObject* name = PyList_GET_ITEM(dir_list.ptr(), i);
            if (!name_is_excluded_folder(name)) py::check_status(PyList_Append(kept.ptr(), name));
        }
        // The kept names are a subsequence of the old ones, so equal sizes mean nothing was
        // dropped and the walk's list can stay untouched. With ["src", "Lib", "tests"] two of
        // three remain and the slice is replaced.
        if (PyList_GET_SIZE(kept.ptr()) != PyList_GET_SIZE(dir_list.ptr()))
            py::check_status(PySequence_SetSlice(dirs.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()));
        nb::object file_list = py::check(PySequence_List(files.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(file_list.ptr()); ++i) {
            PyObject* name = PyList_GET_ITEM(file_list.ptr(), i);
            if (!is_python_source(name)) continue;
            nb::object path = py::check(
                PyObject_CallFunctionObjArgs(path_class.ptr(), root.ptr(), name, nullptr));
            py::check_status(PyList_Append(found.ptr(), path.ptr()));
        }
    }
    // PyIter_Next gives null both at the end and on failure; only the pending error tells a
    // finished walk from a broken one.
    if (PyErr_Occurred()) py::raise_pending();
    return found;
}

// Groups the entries by class name, taking item 0 as the name and item 2 as its instances. Two
// entries for "A" with ["x"] and ["y"] give {"A": ["x", "y"]}; repeated instances are not removed.
nb::object build_class_instances_dict(PyObject* classname_list) {
    nb::object result = py::check(PyDict_New());
    nb::object entries = py::check(PySequence_List(classname_list));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        PyObject* entry = PyList_GET_ITEM(entries.ptr(), i);
        nb::object class_name = py::check(PySequence_GetItem(entry, 0));
        nb::object instances = py::check(PySequence_GetItem(entry, 2));
        PyObject* existing = PyDict_GetItemWithError(result.ptr(), class_name.ptr());
        if (existing) {
            // The dictionary lends its list without a reference of ours; this one keeps the list
            // alive while the extension iterates over foreign objects.
            nb::object hold = nb::borrow(existing);
            nb::object extended = py::check(
                _PyList_Extend(reinterpret_cast<PyListObject*>(existing), instances.ptr()));
        } else {
            // A null lookup means either a missing key or a failure, such as an unhashable name,
            // so the error state decides.
            if (PyErr_Occurred()) py::raise_pending();
            // The copy belongs to the result: a later entry of the same class extends it, and
            // extending the caller's own list would alter the watch configuration.
            nb::object copy = py::check(PySequence_List(instances.ptr()));
            py::check_status(PyDict_SetItem(result.ptr(), class_name.ptr(), copy.ptr()));
        }
    }
    return result;
}

// Builds the visitor and reads its two tables straight after construction; no separate visit call
// follows, so the constructor has to have done the analysis. The order of the returned pair is the
// one analyse_one unpacks.
nb::object analyze_source_file(PyObject* file_path, PyObject* code_lines, PyObject* variable_names,
                               PyObject* trace_classname_list) {
    nb::object build = module_function(OSTREL_KEY("build_class_instances_dict"));
    nb::object class_instances = py::check(PyObject_CallOneArg(build.ptr(), trace_classname_list));
    nb::object visitor_class = module_function(OSTREL_KEY("ChangeVisitor"));
    nb::object pattern = state::value(OSTREL_KEY("func_pattern"));
    nb::object visitor = py::check(
        PyObject_CallFunctionObjArgs(visitor_class.ptr(), file_path, code_lines, variable_names,
                                     pattern.ptr(), class_instances.ptr(), nullptr));
    nb::object changes = self_attr(visitor.ptr(), OSTREL_KEY("changes"));
    nb::object class_lines = self_attr(visitor.ptr(), OSTREL_KEY("class_lines"));
    return py::check(PyTuple_Pack(2, changes.ptr(), class_lines.ptr()));
}

// Turns file -> class -> tables of lines into class -> list of [file, sorted lines]. For example
// {"a.py": {"A": {"x": [9, 3], "y": [3]}}} becomes {"A": [["a.py", [3, 9]]]}. A class whose tables
// are empty still gets its entry, with an empty list.
void merge_class_lines(PyObject* class_lines_by_file) {
    nb::object result = py::check(PyDict_New());
    nb::object files = py::item_pairs(class_lines_by_file);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.ptr()); ++i) {
        PyObject* file_item = PyList_GET_ITEM(files.ptr(), i);
        PyObject* file_text = PyTuple_GET_ITEM(file_item, 0);
        nb::object classes = py::item_pairs(PyTuple_GET_ITEM(file_item, 1));
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(classes.ptr()); ++k) {
            PyObject* class_item = PyList_GET_ITEM(classes.ptr(), k);
            PyObject* class_name = PyTuple_GET_ITEM(class_item, 0);
            PyObject* entries = PyDict_GetItemWithError(result.ptr(), class_name);
            if (!entries) {
                if (PyErr_Occurred()) py::raise_pending();
                nb::object fresh = py::check(PyList_New(0));
                py::check_status(PyDict_SetItem(result.ptr(), class_name, fresh.ptr()));
                entries = fresh.ptr(); // the result holds it
            }
            // One set for each class in each file, so a line shared by several tables is listed
            // once.
            nb::object union_set = py::check(PySet_New(nullptr));
            // values() may give the mapping's own list, which the tables' iterators could
            // change while it is read: a list of our own.
            nb::object values = py::check(PyMapping_Values(PyTuple_GET_ITEM(class_item, 1)));
            nb::object tables = py::check(PySequence_List(values.ptr()));
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(tables.ptr()); ++j) {
                nb::object it = py::check(PyObject_GetIter(PyList_GET_ITEM(tables.ptr(), j)));
                while (PyObject* raw = PyIter_Next(it.ptr())) {
                    nb::object line = nb::steal(raw);
                    py::check_status(PySet_Add(union_set.ptr(), line.ptr()));
                }
                if (PyErr_Occurred()) py::raise_pending();
            }
            nb::object sorted = py::check(PySequence_List(union_set.ptr()));
            // A set has no dependable order; sorting makes the line lists ascending.
            py::check_status(PyList_Sort(sorted.ptr()));
            nb::object entry = py::check(PyList_New(2));
            // PyList_SET_ITEM takes over a reference, and file_text is only borrowed from the
            // pair, so it needs one of its own. The sorted list gives up its reference through
            // release().
            Py_INCREF(file_text);
            PyList_SET_ITEM(entry.ptr(), 0, file_text);
            PyList_SET_ITEM(entry.ptr(), 1, sorted.release().ptr());
            py::check_status(PyList_Append(entries, entry.ptr()));
        }
    }
    // The state is set only after the whole table is built: an error above leaves the former
    // class_trace_info in place.
    state::set(OSTREL_KEY("class_trace_info"), result);
}

// Returns the [file, changes] entries, the file names and the distinct line numbers, and fills the
// class tables in the state on the way. Without a folder no file is read, but the merge still runs
// and the result is ([], ["<string>"], []).
nb::object scan_project_for_changes() {
    // The names are copied before the second list is appended, so neither list in the state grows
    // with each scan.
    nb::object names = py::check(PySequence_List(state::get(OSTREL_KEY("trace_var_list"))));
    {
        nb::object more = state::value(OSTREL_KEY("trace_list_list"));
        nb::object extended =
            py::check(_PyList_Extend(reinterpret_cast<PyListObject*>(names.ptr()), more.ptr()));
    }
    nb::object statements = py::check(PyList_New(0));
    nb::object files = py::check(PyList_New(0));
    nb::object lines = py::check(PySet_New(nullptr));
    nb::object class_lines_by_file = py::check(PyDict_New());
    // A fresh table goes into the state before the first file, so class lines of an earlier scan
    // cannot survive into this one.
    state::set(OSTREL_KEY("trace_class_lines_dict"), class_lines_by_file);

    nb::object folder = state::value(OSTREL_KEY("folder_path"));
    if (non_empty(folder.ptr())) {
        nb::object classname_list = state::value(OSTREL_KEY("trace_classname_list"));
        nb::object finder = module_function(OSTREL_KEY("find_python_files"));
        // The paths are collected in full before the first analysis, so the loop works on a fixed
        // list.
        nb::object paths = py::check(
            PySequence_List(py::check(PyObject_CallOneArg(finder.ptr(), folder.ptr())).ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths.ptr()); ++i) {
            PyObject* path = PyList_GET_ITEM(paths.ptr(), i);
            FileResult r;
            bool has_changes = false, has_class_lines = false;
            try {
                r = analyse_one(path, names.ptr(), classname_list.ptr());
                has_changes = non_empty(r.changes.ptr());
                has_class_lines = non_empty(r.class_lines.ptr());
            } catch (nb::python_error& e) {
                // KeyboardInterrupt and SystemExit do not derive from Exception; they end the scan
                // instead of counting as a failed file.
                if (!e.matches(PyExc_Exception)) throw;
                continue; // this file gives nothing
            }
            if (has_changes) {
                nb::object entry = py::check(PyList_New(2));
                // Copying the handle adds a reference for the list to take; r.text itself must
                // stay valid because the file list and the class table use it below.
                PyList_SET_ITEM(entry.ptr(), 0, nb::object(r.text).release().ptr());
                PyList_SET_ITEM(entry.ptr(), 1, nb::object(r.changes).release().ptr());
                py::check_status(PyList_Append(statements.ptr(), entry.ptr()));
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(r.lines.ptr()); ++k)
                    py::check_status(PySet_Add(lines.ptr(), PyList_GET_ITEM(r.lines.ptr(), k)));
                py::check_status(PyList_Append(files.ptr(), r.text.ptr()));
            }
            // Independent of the changes: a file with class lines alone enters this table but
            // neither the statements nor the file list.
            if (has_class_lines) {
                // The table is fetched again for each file, so the entry goes into the one the
                // state holds after the analysis has run.
                nb::object table = state::value(OSTREL_KEY("trace_class_lines_dict"));
                py::check_status(PyObject_SetItem(table.ptr(), r.text.ptr(), r.class_lines.ptr()));
            }
        }
    }
    nb::object merge = module_function(OSTREL_KEY("merge_class_lines"));
    nb::object table = state::value(OSTREL_KEY("trace_class_lines_dict"));
    py::check(PyObject_CallOneArg(merge.ptr(), table.ptr()));

    // The distinct lines come out in set order, not sorted.
    nb::object distinct = py::check(PySequence_List(lines.ptr()));
    // Added after the loop, so it is the last name and the list is never empty.
    py::check_status(PyList_Append(files.ptr(), OSTREL_KEY("<string>")));
    return py::check(PyTuple_Pack(3, statements.ptr(), files.ptr(), distinct.ptr()));
}

} // namespace ostrel::analysis
