// The watch list (data.txt) and the input history (history.txt): JSON objects with an
// indent of 4 and non-ASCII characters escaped. Each file is written whole into a
// temporary file beside it and then put in its place, so a failed or interrupted write
// never leaves a shortened file behind.
#include "ostrel/editor/editor.hpp"
#include "ostrel/editor/methods.hpp"
#include "ostrel/startup/state.hpp"

namespace ostrel::editor {

namespace {

nb::object os_path() {
    return module_value(OSTREL_KEY("os")).attr("path");
}

// The permission bits that writing `path` in place would leave: those of the file there,
// or for a new file what the umask lets through. (A temporary file is made private.)
long file_mode(nb::handle os, nb::handle path) {
    if (py::truth(os_path().attr("exists")(path)))
        return py::as_long(os.attr("stat")(path).attr("st_mode")) & 07777;
    nb::object mask = os.attr("umask")(0);
    os.attr("umask")(mask);
    return 0666 & ~py::as_long(mask);
}

// json.dump(value, file, indent=4) into `path`, through a temporary file in the same
// folder that replaces `path` once it is complete. A link is followed, so the file it
// names is the one replaced, and the file keeps its permission bits.
void write_json(nb::handle link, nb::handle value) {
    nb::object os = module_value(OSTREL_KEY("os"));
    nb::object path = os_path().attr("realpath")(link);
    nb::object folder = os_path().attr("dirname")(path);
    nb::object name = os_path().attr("basename")(path);
    nb::object temp =
        module_value(OSTREL_KEY("tempfile"))
            .attr("NamedTemporaryFile")(
                nb::arg("mode") = "w", nb::arg("encoding") = "utf-8", nb::arg("dir") = folder,
                nb::arg("prefix") = py::check(PyUnicode_FromFormat(".%S.", name.ptr())),
                nb::arg("suffix") = ".tmp", nb::arg("delete") = false);
    nb::object temp_name = temp.attr("name");
    try {
        try {
            module_value(OSTREL_KEY("json")).attr("dump")(value, temp, nb::arg("indent") = 4);
            temp.attr("flush")();
            os.attr("fsync")(temp.attr("fileno")());
        } catch (nb::python_error&) {
            py::SavedError keep; // the write's error is the one reported
            nb::object closed = nb::steal(PyObject_CallMethod(temp.ptr(), "close", nullptr));
            PyErr_Clear();
            throw;
        }
        temp.attr("close")();
        os.attr("chmod")(temp_name, file_mode(os, path));
        os.attr("replace")(temp_name, path);
    } catch (nb::python_error&) {
        py::SavedError keep;
        nb::object removed =
            nb::steal(PyObject_CallMethod(os.ptr(), "remove", "O", temp_name.ptr()));
        PyErr_Clear();
        throw;
    }
}

// The whole file parsed as JSON (read as UTF-8).
nb::object read_json(nb::handle path) {
    nb::object text = py::read_utf8(path.ptr(), OSTREL_KEY("read"));
    return module_value(OSTREL_KEY("json")).attr("loads")(text);
}

nb::object history_path(nb::handle self) {
    return nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("history_file_path");
}

// Adds `text` under `label` unless it is there already.
void add_to_history(nb::handle history, const char* label, nb::handle text) {
    if (!has_key(history, label)) history[label] = py::check(PyList_New(0));
    nb::object texts = history[label];
    int has = PySequence_Contains(texts.ptr(), text.ptr());
    if (has < 0) py::raise_pending();
    if (!has) texts.attr("append")(text);
}

} // namespace

void save_data(nb::handle self) {
    nb::object data = py::check(PyDict_New());
    nb::object classes = py::check(PyList_New(0));
    nb::object stops = py::check(PyList_New(0));
    data["classes"] = classes;
    data["stop_lines"] = stops;
    data["top_enable"] = nb::bool_(is_one(self.attr("top_enable_var")));
    nb::object rows = py::check(PySequence_List(self.attr("entries").ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        nb::handle row(PyList_GET_ITEM(rows.ptr(), i));
        nb::object fields = row[0];
        nb::object record = py::check(PyDict_New());
        if (has_key(fields, "Input Class Names")) {
            for (int k = 0; k < 4; ++k)
                record[kClassKeys[k]] = fields[kClassLabels[k]].attr("get")();
            record["enabled"] = nb::bool_(is_one(row[1]));
            classes.attr("append")(record);
        } else if (has_key(fields, "File Path")) {
            record["file_path"] = fields["File Path"].attr("get")();
            record["line_number"] = fields["Line Number"].attr("get")();
            record["enabled"] = nb::bool_(is_one(fields["Enabled"]));
            stops.attr("append")(record);
        }
    }
    write_json(self.attr("data_file_path"), data);
    self.attr("save_history")();
}

void load_data(nb::handle self) {
    nb::object path = self.attr("data_file_path");
    nb::object data;
    if (py::truth(os_path().attr("exists")(path))) {
        try {
            data = read_json(path);
        } catch (nb::python_error& e) {
            // A file that cannot be read or parsed (empty, not UTF-8, not JSON) is
            // named on standard error and left on disk; the window goes on as if it
            // were missing.
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
            PySys_FormatStderr("ostrel: %S could not be loaded: %S\n", path.ptr(), e.value().ptr());
        }
    }
    if (!data.is_valid()) {
        self.attr("add_class")();
    } else {
        if (!py::truth(data) || !py::truth(data.attr("get")("classes"))) self.attr("add_class")();
        self.attr("top_enable_var")
            .attr("set")(has_key(data, "top_enable") && py::truth(data["top_enable"]) ? "1" : "0");
        if (has_key(data, "classes")) {
            nb::object records = data["classes"];
            for (nb::handle record : records)
                self.attr("add_class")(record);
        }
        if (has_key(data, "stop_lines")) {
            nb::object records = data["stop_lines"];
            for (nb::handle record : records)
                self.attr("add_stop_line_with_data")(record);
        }
    }
    self.attr("master").attr("update_idletasks")();
}

void save_history(nb::handle self) {
    nb::object path = history_path(self);
    nb::object history = py::check(PyDict_New());
    for (const char* label : kClassLabels)
        history[label] = py::check(PyList_New(0));
    for (const char* label : kStopLabels)
        history[label] = py::check(PyList_New(0));
    if (py::truth(os_path().attr("exists")(path)) && os_path().attr("getsize")(path) > nb::int_(0))
        history = read_json(path);

    bool simple = self.attr("simple_mode").equal(nb::int_(1));
    nb::object rows = py::check(PySequence_List(self.attr("entries").ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        nb::object fields = nb::handle(PyList_GET_ITEM(rows.ptr(), i))[0];
        auto take = [&](const char* label) {
            if (!has_key(fields, label)) return;
            nb::object text = field_text(fields[label]);
            if (py::truth(text)) add_to_history(history, label, text);
        };
        if (simple) {
            take("Input Var Names");
            continue;
        }
        for (const char* label : kClassLabels)
            take(label);
        for (const char* label : kStopLabels)
            take(label);
    }
    write_json(path, history);
}

} // namespace ostrel::editor
