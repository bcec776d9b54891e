// PlaceholderCombobox: a ttk.Combobox that shows its hint as its own text, in a hint
// colour, while it is empty and not being edited, and whose drop-down list offers the
// inputs kept under its label in the input history, read again at every click.
#include "ostrel/window/internal.hpp"

namespace ostrel::window {

namespace {

// construct() names this class to super() instead of using type(self): for an instance of a Python
// subclass, type(self) would make super() find this same __init__ again and recurse without end.
// It is set by make_placeholder_combobox_class(), which must run before a field is made.
PyObject* g_field_class = nullptr; // the class made at exec time (strong)

// Binds PlaceholderCombobox(master=None, placeholder="PLACEHOLDER", color="grey", *args,
// **kwargs) and runs the construction.
void construct(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "__init__() missing required argument: 'self'");
        py::raise_pending();
    }
    nb::handle self = args[0];
    PyObject* named[3] = {nullptr, nullptr, nullptr}; // master, placeholder, color
    const char* names[3] = {"master", "placeholder", "color"};
    // Counting self as args[0], arguments 1 to 3 fill the named slots and the rest go on to the
    // base class. With nargs = 6, args[1..3] are named and args[4] and args[5] land in extra.
    for (Py_ssize_t i = 1; i < nargs && i <= 3; ++i)
        named[i - 1] = args[i];
    nb::list extra;
    for (Py_ssize_t i = 4; i < nargs; ++i)
        extra.append(nb::handle(args[i]));
    nb::dict options;
    if (kwnames) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // In a vectorcall the keyword values follow the positional ones in the same array:
            // with nargs = 2, the second keyword (k = 1) has its value in args[3].
            PyObject* value = args[nargs + k];
            int slot = -1;
            for (int n = 0; n < 3; ++n)
                if (PyUnicode_CompareWithASCIIString(key, names[n]) == 0) slot = n;
            if (slot < 0) {
                options[nb::handle(key)] = nb::handle(value);
                continue;
            }
            if (named[slot]) {
                PyErr_Format(PyExc_TypeError, "__init__() got multiple values for argument '%U'",
                             key);
                py::raise_pending();
            }
            named[slot] = value;
        }
    }
    // A null slot means the argument was left out. An explicit None is a real object, so it is
    // kept and does not turn into the default.
    nb::object master = named[0] ? nb::borrow(named[0]) : nb::none();
    nb::object placeholder = named[1] ? nb::borrow(named[1]) : nb::str("PLACEHOLDER");
    nb::object color = named[2] ? nb::borrow(named[2]) : nb::str("grey");

    // The base construction, as super().__init__(master, *args, **kwargs).
    nb::object base = py::check(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject*>(&PySuper_Type), g_field_class, self.ptr(), nullptr));
    nb::list positional;
    positional.append(master);
    positional.extend(extra);
    nb::object base_args = py::check(PySequence_Tuple(positional.ptr()));
    py::check(PyObject_Call(base.attr("__init__").ptr(), base_args.ptr(), options.ptr()));

    self.attr("placeholder") = placeholder;
    self.attr("placeholder_color") = color;
    // The colour must be read after the base construction, which applies a foreground given in
    // options, and before set_placeholder(), which overwrites it; read later, it would make foc_in
    // give typed text the hint colour.
    self.attr("default_fg_color") = self.attr("cget")("foreground");
    self.attr("set_placeholder")();
    self.attr("bind")("<FocusIn>", self.attr("foc_in"));
    self.attr("bind")("<FocusOut>", self.attr("foc_out"));
    // Tk runs a widget's own bindings before those of its class, so the history is in place before
    // the Combobox's own click handling opens the list.
    self.attr("bind")("<Button-1>", self.attr("load_history"));
}

PyObject* pc_init(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return py::hook_body([&]() -> PyObject* {
        construct(args, PyVectorcall_NARGS(nargsf), kwnames);
        Py_RETURN_NONE;
    });
}

bool text_is(nb::handle self, nb::handle text) {
    nb::object current = self.attr("get")();
    int equal = PyObject_RichCompareBool(current.ptr(), text.ptr(), Py_EQ);
    // The comparison gives -1 when it raises; taken as a plain truth value, that would count as
    // equal.
    if (equal < 0) py::raise_pending();
    return equal == 1;
}

void set_placeholder(nb::handle self) {
    // From here on get() returns the hint just like typed text; foc_in recognises it by comparing
    // with placeholder, as no flag is kept.
    self.attr("set")(self.attr("placeholder"));
    self.attr("configure")("foreground"_a = self.attr("placeholder_color"));
}

void foc_in(nb::handle self) {
    if (!text_is(self, self.attr("placeholder"))) return;
    self.attr("delete")(0, "end");
    self.attr("configure")("foreground"_a = self.attr("default_fg_color"));
}

void foc_out(nb::handle self) {
    // Only the empty string counts, so a field holding a single blank keeps it.
    if (text_is(self, nb::str(""))) call_step(self, "set_placeholder");
}

// The key of a field's inputs in history.txt: its hint, but the simple field's hints (in
// either language) share the label of the class rows' variable field.
nb::object history_key(nb::handle self) {
    nb::object placeholder = self.attr("placeholder");
    if (py::text_equals(placeholder.ptr(), "Input variable names of all types") ||
        py::text_equals(placeholder.ptr(), "输入任意类型的n个变量名"))
        return nb::str("Input Var Names");
    return placeholder;
}

void load_history(nb::handle self) {
    nb::object path = module_value(OSTREL_KEY("MainWindow")).attr("history_file_path");
    nb::object os_path = module_value(OSTREL_KEY("os")).attr("path");
    // Without a history file, or without an entry for this key further down, the field keeps the
    // list values it had.
    if (!truth(os_path.attr("exists")(path))) return;
    nb::object text = py::read_utf8(path.ptr(), OSTREL_KEY("read"));
    nb::object history = module_value(OSTREL_KEY("json")).attr("loads")(text);
    nb::object key = history_key(self);
    int present = PySequence_Contains(history.ptr(), key.ptr());
    if (present < 0) py::raise_pending();
    if (!present) return;
    nb::object values = py::check(PyObject_GetItem(history.ptr(), key.ptr()));
    self.attr("configure")("values"_a = values);
}

// The event handlers take the toolkit's event object (or anything else) and ignore it.
template <void (*Body)(nb::handle)>
PyObject* handler(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return py::hook_body([&]() -> PyObject* {
        // args[0] is the field and must be there. A direct foc_in() without an event passes with a
        // count of 1, and the toolkit's call with its event passes with 2.
        if (PyVectorcall_NARGS(nargsf) < 1 || kwnames) {
            PyErr_Format(PyExc_TypeError, "%s() takes the field and positional arguments only",
                         method_name(callable));
            return nullptr;
        }
        Body(args[0]);
        Py_RETURN_NONE;
    });
}

} // namespace

nb::object make_placeholder_combobox_class() {
    ClassMaker maker("PlaceholderCombobox",
                     "A drop-down field that shows a grey hint while empty and offers the "
                     "inputs kept under its label in the input history.");
    maker.method("__init__", pc_init,
                 "PlaceholderCombobox(master=None, placeholder='PLACEHOLDER', color='grey', "
                 "*args, **kwargs)");
    // set_placeholder is called with no event, by construct() and foc_out, so it does not go
    // through handler<> as the three bound methods below do.
    maker.method("set_placeholder", self_method<set_placeholder>,
                 "Show the hint as the text, in the hint colour.");
    maker.method("foc_in", handler<foc_in>,
                 "Focus in: a field showing its hint is emptied and gets its own colour.");
    maker.method("foc_out", handler<foc_out>, "Focus out: an empty field shows its hint again.");
    maker.method("load_history", handler<load_history>,
                 "Left click: the drop-down list becomes the history kept under the label.");
    nb::object combobox = module_value(OSTREL_KEY("ttk")).attr("Combobox");
    nb::object bases = nb::make_tuple(combobox);
    nb::object cls = maker.make(bases.ptr());
    Py_XDECREF(g_field_class);
    // The global takes a reference of its own, since cls hands its reference to the caller; on the
    // first run the pointer released above is still null.
    g_field_class = Py_NewRef(cls.ptr());
    return cls;
}

} // namespace ostrel::window
