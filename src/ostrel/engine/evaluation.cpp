// The texts of change records evaluated in a traced frame as the statement's own code
// would read them: eval() with the frame's globals and its locals, where the locals of
// a function frame are a fresh dict of only the names the text reads (the frame's
// cached locals mapping would keep every local alive), an index text may be a slice,
// and private names are mangled with the enclosing class's name as the compiler does.
#include "ostrel/analysis/analysis.hpp"
#include "ostrel/engine/internal.hpp"
#include "ostrel/instrument/support.hpp"

namespace ostrel::engine {

namespace {

PyObject* host_function(PyObject*& slot, const char* name) {
    PyObject* fn = py::once(slot, [name] { return instrument::builtin(name); });
    if (!fn) py::raise_pending();
    return fn;
}

// Whether the compiler mangles `name` inside a class: it starts with two underscores,
// does not end with two, and holds no dot.
bool mangles(PyObject* name) {
    if (!PyUnicode_Check(name)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n < 2 || PyUnicode_READ_CHAR(name, 0) != '_' || PyUnicode_READ_CHAR(name, 1) != '_')
        return false;
    if (PyUnicode_READ_CHAR(name, n - 1) == '_' && PyUnicode_READ_CHAR(name, n - 2) == '_')
        return false;
    return PyUnicode_FindChar(name, '.', 0, n, 1) == -1;
}

// The class name that private names are mangled with in `code`, without its leading
// underscores; null when the code stands in no class (or the class name is only
// underscores). A class body is code that is neither a function nor a module; other
// code takes the innermost class of its qualified name: a part followed by a part
// other than "<locals>" names a class.
nb::object owner_class(PyCodeObject* code) {
    nb::object name;
    if (!(code->co_flags & CO_OPTIMIZED)) {
        if (py::text_equals(code->co_name, "<module>")) return {};
        name = nb::borrow(code->co_name);
    } else {
        nb::object parts = py::check(PyUnicode_Split(code->co_qualname, OSTREL_KEY("."), -1));
        for (Py_ssize_t i = PyList_GET_SIZE(parts.ptr()) - 2; i >= 0 && !name.is_valid(); --i) {
            PyObject* part = PyList_GET_ITEM(parts.ptr(), i);
            PyObject* next = PyList_GET_ITEM(parts.ptr(), i + 1);
            if (!py::text_equals(part, "<locals>") && !py::text_equals(next, "<locals>"))
                name = nb::borrow(part);
        }
        if (!name.is_valid()) return {};
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t start = 0;
    while (start < n && PyUnicode_READ_CHAR(name.ptr(), start) == '_')
        ++start;
    if (start == n) return {};
    return py::check(PyUnicode_Substring(name.ptr(), start, n));
}

// `names` (a tuple) with every name the compiler mangles written "_" + owner + name.
nb::object mangled_names(PyObject* names, PyObject* owner, bool& changed) {
    Py_ssize_t n = PyTuple_GET_SIZE(names);
    nb::object out = py::check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        PyObject* now = Py_NewRef(name);
        if (mangles(name)) {
            Py_SETREF(now, PyUnicode_FromFormat("_%U%U", owner, name));
            if (!now) py::raise_pending();
            PyUnicode_InternInPlace(&now); // as the compiler's names are
            changed = true;
        }
        PyTuple_SET_ITEM(out.ptr(), i, now);
    }
    return out;
}

const char* const kNameFields[] = {"co_names", "co_varnames", "co_cellvars", "co_freevars"};

// `code` as the compiler would have made it inside class `owner`: its names and those
// of its nested code objects mangled.
nb::object mangled_code(PyObject* code, PyObject* owner) {
    nb::object changes = py::check(PyDict_New());
    for (const char* field : kNameFields) {
        nb::object names = py::check(PyObject_GetAttrString(code, field));
        bool changed = false;
        nb::object now = mangled_names(names.ptr(), owner, changed);
        if (changed) py::check_status(PyDict_SetItemString(changes.ptr(), field, now.ptr()));
    }
    PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
    Py_ssize_t n = PyTuple_GET_SIZE(consts);
    nb::object new_consts = py::check(PyTuple_New(n));
    bool nested = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts, i);
        nb::object now = PyCode_Check(c) ? mangled_code(c, owner) : nb::borrow(c);
        nested = nested || now.ptr() != c;
        PyTuple_SET_ITEM(new_consts.ptr(), i, now.release().ptr());
    }
    if (nested)
        py::check_status(PyDict_SetItemString(changes.ptr(), "co_consts", new_consts.ptr()));
    if (PyDict_GET_SIZE(changes.ptr()) == 0) return nb::borrow(code);
    nb::object replace = py::check(PyObject_GetAttrString(code, "replace"));
    nb::object no_args = py::check(PyTuple_New(0));
    return py::check(PyObject_Call(replace.ptr(), no_args.ptr(), changes.ptr()));
}

// Every name that `code` and its nested code objects read or bind, added to `names`.
void add_names(PyObject* code, PyObject* names) {
    for (const char* field : kNameFields) {
        nb::object tuple = py::check(PyObject_GetAttrString(code, field));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.ptr()); ++i)
            py::check_status(PySet_Add(names, PyTuple_GET_ITEM(tuple.ptr(), i)));
    }
    PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(consts, i)))
            add_names(PyTuple_GET_ITEM(consts, i), names);
}

// What a text compiles to: a code object; for a slice, a slice of code objects (None
// for a missing bound); for an extended slice, a tuple of those. `each` is called
// with every code object it holds and returns its replacement.
template <typename F> nb::object each_code(PyObject* compiled, F&& each) {
    if (PyCode_Check(compiled)) return each(compiled);
    if (PySlice_Check(compiled)) {
        auto* s = reinterpret_cast<PySliceObject*>(compiled);
        nb::object bounds[3];
        PyObject* old[] = {s->start, s->stop, s->step};
        for (int i = 0; i < 3; ++i)
            bounds[i] = old[i] == Py_None ? nb::none() : each(old[i]);
        return py::check(PySlice_New(bounds[0].ptr(), bounds[1].ptr(), bounds[2].ptr()));
    }
    Py_ssize_t n = PyTuple_GET_SIZE(compiled);
    nb::object out = py::check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(out.ptr(), i,
                         each_code(PyTuple_GET_ITEM(compiled, i), each).release().ptr());
    return out;
}

// A compiled text as the cache keeps it: (what it compiles to, the names it reads as
// a tuple, whether any of them is mangled inside a class).
nb::object entry(nb::object compiled) {
    nb::object names = py::check(PySet_New(nullptr));
    each_code(compiled.ptr(), [&](PyObject* code) {
        add_names(code, names.ptr());
        return nb::borrow(code);
    });
    nb::object tuple = py::check(PySequence_Tuple(names.ptr()));
    bool private_names = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.ptr()); ++i)
        private_names = private_names || mangles(PyTuple_GET_ITEM(tuple.ptr(), i));
    return py::check(
        PyTuple_Pack(3, compiled.ptr(), tuple.ptr(), private_names ? Py_True : Py_False));
}

// compile(text, "<string>", "eval", flags, True) as eval() compiles a text (leading
// blanks and tabs dropped); an index text compiles to its slice where it is one.
nb::object compile_text(PyObject* text, int flags, bool index) {
    static PyObject* compile_fn = nullptr;
    PyObject* compile = host_function(compile_fn, "compile");
    nb::object mode = py::check(PyLong_FromLong(flags));
    auto compiled = [&](PyObject* source) {
        PyObject* args[] = {source, OSTREL_KEY("<string>"), OSTREL_KEY("eval"), mode.ptr(),
                            Py_True};
        return py::check(PyObject_Vectorcall(compile, args, 5, nullptr));
    };
    // The program's own compilation of the statement has warned already, if at all.
    analysis::QuietWarnings quiet;
    if (index) {
        nb::object parts = analysis::index_parts(text, flags);
        if (!parts.is_none())
            return each_code(parts.ptr(), [&](PyObject* tree) { return compiled(tree); });
    }
    nb::object source = py::check(PyObject_CallMethod(text, "lstrip", "s", " \t"));
    return compiled(source.ptr());
}

// The cache entry of `text`, compiled once per text, flags, kind (index or not) and,
// for a text that reads private names, the class that mangles them; the common case
// (no future flags, no class) is keyed by the text alone.
nb::object cached_entry(PyObject* text, int flags, bool index, PyObject* owner) {
    static PyObject* caches[3] = {}; // expressions, indexes, the rest
    bool by_text = flags == 0 && !owner;
    PyObject*& slot = caches[by_text ? (index ? 1 : 0) : 2];
    PyObject* cache = py::once(slot, [] { return PyDict_New(); });
    if (!cache) py::raise_pending();
    nb::object key = nb::borrow(text);
    if (!by_text) {
        nb::object number = py::check(PyLong_FromLong(flags));
        PyObject* kind = index ? Py_True : Py_False;
        key = py::check(owner ? PyTuple_Pack(4, text, number.ptr(), kind, owner)
                              : PyTuple_Pack(3, text, number.ptr(), kind));
    }
    if (PyObject* hit = PyDict_GetItemWithError(cache, key.ptr())) return nb::borrow(hit);
    if (PyErr_Occurred()) py::raise_pending();
    nb::object made;
    if (owner) {
        nb::object plain = cached_entry(text, flags, index, nullptr);
        made = entry(each_code(PyTuple_GET_ITEM(plain.ptr(), 0),
                               [&](PyObject* code) { return mangled_code(code, owner); }));
    } else {
        made = entry(compile_text(text, flags, index));
    }
    py::check_status(PyDict_SetItem(cache, key.ptr(), made.ptr()));
    return made;
}

} // namespace

Evaluator::Evaluator(PyFrameObject* frame)
    : frame_(frame), code_(nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)))),
      globals_(py::check(PyFrame_GetGlobals(frame))) {
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(code_.ptr());
    flags_ = code->co_flags & PyCF_MASK;
    if (code->co_flags & CO_OPTIMIZED) {
        mode_ = Mode::Function;
    } else {
        // Module level and class bodies: the namespace the code itself runs in.
        namespace_ = py::check(PyFrame_GetLocals(frame));
        mode_ = code->co_nfreevars > 0 ? Mode::ClassWithFree : Mode::Namespace;
    }
}

PyObject* Evaluator::owner() const {
    if (!owner_known_) {
        owner_ = owner_class(reinterpret_cast<PyCodeObject*>(code_.ptr()));
        owner_known_ = true;
    }
    return owner_.is_valid() ? owner_.ptr() : nullptr;
}

namespace {

// The position of `name` among the variables of `code` (locals, cells, then free
// variables) from `first` on, or -1.
Py_ssize_t variable_index(PyCodeObject* code, PyObject* name, Py_ssize_t first = 0) {
    PyObject* names = code->co_localsplusnames;
    for (Py_ssize_t i = first; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* known = PyTuple_GET_ITEM(names, i);
        if (known == name ||
            (!(PyUnicode_CHECK_INTERNED(known) && PyUnicode_CHECK_INTERNED(name)) &&
             PyUnicode_Compare(known, name) == 0))
            return i;
    }
    return -1;
}

// The position of the free variable `name` of `code`, or -1. A class body's inlined
// comprehension may hold a hidden local of the same name before it.
Py_ssize_t free_variable_index(PyCodeObject* code, PyObject* name) {
    return variable_index(code, name, code->co_nlocalsplus - code->co_nfreevars);
}

// PyFrame_GetVar(frame, name); null (no error) when it is unbound.
PyObject* frame_variable(PyFrameObject* frame, PyObject* name) {
    PyObject* value = PyFrame_GetVar(frame, name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_NameError)) py::raise_pending();
        PyErr_Clear();
    }
    return value;
}

bool holds_constant(PyCodeObject* code, PyObject* constant) {
    PyObject* consts = code->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
        if (PyTuple_GET_ITEM(consts, i) == constant) return true;
    return false;
}

// The free variable `name` of a class body's frame, read where it is bound: the host
// gives a class body's free variables to no reader, but the frame that runs the class
// statement holds the same variable (its own, or one that it passes on in turn as a free
// variable of an enclosing class body). That frame is the caller of the class body
// whose code holds the class body's code; null (no error) when there is none such.
PyObject* enclosing_variable(PyFrameObject* frame, PyCodeObject* code, PyObject* name) {
    nb::object current = nb::borrow(reinterpret_cast<PyObject*>(frame));
    nb::object body = nb::borrow(reinterpret_cast<PyObject*>(code));
    for (;;) {
        PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(current.ptr()));
        if (!back) return nullptr;
        current = nb::steal(reinterpret_cast<PyObject*>(back));
        nb::object outer = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(back)));
        PyCodeObject* co = reinterpret_cast<PyCodeObject*>(outer.ptr());
        if (!holds_constant(co, body.ptr())) return nullptr;
        if (co->co_flags & CO_OPTIMIZED) return frame_variable(back, name);
        if (free_variable_index(co, name) < 0) return nullptr;
        body = outer;
    }
}

} // namespace

// The frame's variable `name` (a local, cell or free variable of its code) as a new
// reference; null (no error) when the code has no such variable or it is unbound.
PyObject* Evaluator::variable(PyObject* name) const {
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(code_.ptr());
    if (mode_ == Mode::Function)
        return variable_index(code, name) < 0 ? nullptr : frame_variable(frame_, name);
    if (free_variable_index(code, name) < 0) return nullptr;
    return enclosing_variable(frame_, code, name);
}

nb::object Evaluator::locals(PyObject* names) const {
    if (mode_ == Mode::Namespace) return namespace_;
    nb::object fresh = py::check(PyDict_New());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        nb::object value;
        if (mode_ == Mode::ClassWithFree) {
            // A class body reads its namespace first, then the enclosing function's
            // variables.
            value = nb::steal(PyObject_GetItem(namespace_.ptr(), name));
            if (!value.is_valid()) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise_pending();
                PyErr_Clear();
            }
        }
        if (!value.is_valid()) value = nb::steal(variable(name));
        if (value.is_valid()) py::check_status(PyDict_SetItem(fresh.ptr(), name, value.ptr()));
    }
    return fresh;
}

nb::object Evaluator::host_eval(PyObject* source, PyObject* locals) const {
    static PyObject* eval_fn = nullptr;
    PyObject* eval = host_function(eval_fn, "eval");
    PyObject* args[] = {source, globals_.ptr(), locals};
    return py::check(PyObject_Vectorcall(eval, args, 3, nullptr));
}

nb::object Evaluator::evaluate(PyObject* text, bool index) const {
    if (!PyUnicode_CheckExact(text)) {
        // Not a text of ours: eval decides, with the names of a code object.
        nb::object names = py::check(PyTuple_New(0));
        if (PyCode_Check(text))
            names = nb::borrow(PyTuple_GET_ITEM(entry(nb::borrow(text)).ptr(), 1));
        return host_eval(text, locals(names.ptr()).ptr());
    }
    nb::object found = cached_entry(text, flags_, index, nullptr);
    if (PyTuple_GET_ITEM(found.ptr(), 2) == Py_True && owner())
        found = cached_entry(text, flags_, index, owner());
    nb::object locals_now = locals(PyTuple_GET_ITEM(found.ptr(), 1));
    // A slice's bounds and an extended slice's items left to right, as the statement
    // evaluates them.
    return each_code(PyTuple_GET_ITEM(found.ptr(), 0),
                     [&](PyObject* code) { return host_eval(code, locals_now.ptr()); });
}

} // namespace ostrel::engine
