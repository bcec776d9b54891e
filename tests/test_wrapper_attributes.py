"""The replacement __init__, copy and deepcopy of a watched class read like the callables
they wrap: every attribute a program reads of them, apart from their own __wrapped__ and
__code__, is the wrapped callable's at the time of reading, and what it lacks they lack."""

import copy
import gc
import functools
import inspect
import pickle
import subprocess
import sys
import weakref

import pytest

from watch_setup import install_watch

MISSING = object()


def outcome(obj, name):
    """What reading `name` of `obj` gives: the value, or the error's type and text."""
    try:
        return getattr(obj, name)
    except Exception as e:  # the same failure is part of reading alike
        return (type(e), str(e))


def unbound(cls, name):
    return inspect.getattr_static(cls, name)


def closure_value():
    return "from a closure"


def make_classes():
    """New classes for each test: set-ups change classes for good."""
    captured = closure_value()

    class Full:
        def __init__(self, a, b=2, *, c=3) -> None:
            "Full's own initialiser."
            self.a = (a, b, c, captured)

        def copy(self, deep=False):
            "A copy of its own."
            return Full(self.a[0])

        def deepcopy(self, memo=None):
            return Full(self.a[0])

    Full.__init__.marker = "set before the watch"

    class Inherits:  # object.__init__, default_copy_method, default_deepcopy_method
        pass

    class Mapping(dict):  # dict.__init__ and dict.copy, which are no functions
        pass

    return [Full, Inherits, Mapping]


READ = ["__name__", "__qualname__", "__doc__", "__code__", "__module__", "__globals__", "__defaults__",
        "__kwdefaults__", "__dict__", "__annotations__", "__closure__", "__type_params__",
        "__objclass__", "__self__", "__text_signature__", "marker", "no_such_attribute"]


@pytest.mark.parametrize("member", ["__init__", "copy", "deepcopy"])
def test_every_attribute_reads_as_the_wrapped_callables(om, member):
    for cls in make_classes():
        originals = {m: getattr(cls, m, MISSING) for m in ("__init__", "copy", "deepcopy")}
        install_watch(om, cls, ["$item.a"])
        wrapper = unbound(cls, member) if member in vars(cls) else getattr(cls, member)
        original = wrapper.__wrapped__
        if originals[member] is not MISSING:
            assert original is originals[member]
        for name in READ:
            if name == "__code__" and member == "__init__":
                continue  # its own (test_own_wrapped_and_code_stay)
            got, want = outcome(wrapper, name), outcome(original, name)
            assert got is want or got == want, (cls.__name__, member, name, got, want)
        # Read through a bound method too, as `self.__init__.__doc__` does.
        obj = cls.__new__(cls)
        for name in ("__name__", "__doc__", "__globals__", "__defaults__", "marker"):
            got, want = outcome(getattr(obj, member), name), outcome(original, name)
            assert got is want or got == want, (cls.__name__, member, name)
        assert repr(wrapper) == f"<native function {original.__qualname__} at {id(wrapper):#x}>"


def test_signature_and_kind_of_callable(om):
    Full = make_classes()[0]
    original = Full.__init__
    install_watch(om, Full, ["$item.a"])
    wrapper = Full.__init__
    assert inspect.signature(wrapper) == inspect.signature(original)
    assert inspect.signature(Full) == inspect.signature(Full.__new__(Full).__init__)
    assert str(inspect.signature(Full)) == "(a, b=2, *, c=3) -> None"
    assert inspect.getdoc(wrapper) == "Full's own initialiser."
    assert inspect.unwrap(wrapper) is original
    # A native callable: no function object, however it reads.
    assert not inspect.isfunction(wrapper) and inspect.isroutine(wrapper)
    assert type(wrapper).__name__ == "native_function"


def test_own_wrapped_and_code_stay(om):
    Full = make_classes()[0]
    original, original_copy = Full.__init__, Full.copy
    install_watch(om, Full, ["$item.a"])
    wrapper = Full.__init__
    assert wrapper.__wrapped__ is original
    assert wrapper.__code__ is not original.__code__ and wrapper.__code__ != original.__code__
    # The copy wrappers have no code of their own: they show the wrapped method's.
    assert Full.copy.__wrapped__ is original_copy and Full.copy.__code__ is original_copy.__code__


def test_later_changes_of_the_wrapped_callable_show(om):
    Full = make_classes()[0]
    install_watch(om, Full, ["$item.a"])
    original = Full.__init__.__wrapped__
    original.__doc__ = "changed"
    original.__defaults__ = (20,)
    original.__kwdefaults__ = {"c": 30}
    original.__qualname__ = "Renamed.__init__"
    original.later = 1
    wrapper = Full.__init__
    assert (wrapper.__doc__, wrapper.__defaults__, wrapper.__kwdefaults__, wrapper.later) == (
        "changed", (20,), {"c": 30}, 1)
    assert wrapper.__qualname__ == "Renamed.__init__" and "Renamed.__init__" in repr(wrapper)


def test_attributes_set_on_the_wrapper_are_found_where_they_are_read(om):
    Full = make_classes()[0]
    install_watch(om, Full, ["$item.a"])
    wrapper = Full.__init__
    original = wrapper.__wrapped__
    wrapper.x = 1
    Full.__new__(Full).__init__.__func__.y = 2
    assert (wrapper.x, original.x, original.y) == (1, 1, 2)
    assert vars(wrapper) is vars(original) and {"marker", "x", "y"} <= vars(wrapper).keys()
    wrapper.__dict__["z"] = 3
    assert wrapper.z == 3
    del wrapper.x
    assert not hasattr(wrapper, "x") and not hasattr(original, "x")
    with pytest.raises(AttributeError):
        del wrapper.x
    # The values the call itself uses: a program that changes the defaults through the
    # wrapper changes what a construction gets.
    wrapper.__defaults__ = (7,)
    wrapper.__kwdefaults__ = {"c": 8}
    wrapper.__doc__ = "new doc"
    assert Full(1).a == (1, 7, 8, "from a closure") and original.__doc__ == "new doc"

    # functools.wraps reads the wrapper as it would read the function.
    @functools.wraps(Full.__init__)
    def decorated(*args, **kwargs):
        return Full.__init__(*args, **kwargs)

    assert (decorated.__name__, decorated.__qualname__, decorated.__doc__, decorated.marker) == (
        "__init__", original.__qualname__, "new doc", "set before the watch")
    assert decorated.__wrapped__ is wrapper


def test_what_the_wrapped_callable_lacks_or_refuses_the_wrapper_does_too(om):
    class Refuses(Exception):
        pass

    class Callable:
        def __call__(self, obj, *args):
            return obj

    class Raising(Callable):
        def __getattr__(self, name):
            raise Refuses(name)

    for target in (Callable(), Raising()):
        wrapper = om.wrap_copy_for_watch(target, [], "1")
        for name in ("__globals__", "__name__", "__defaults__"):
            got, want = outcome(wrapper, name), outcome(target, name)
            assert got == want and isinstance(got, tuple)
        assert repr(wrapper).startswith("<native function watched_copy at ")
        wrapper.flag = 1
        assert target.flag == 1
    # A builtin refuses what it refuses through the wrapper too.
    wrapper = om.wrap_init_for_watch(object.__init__, [], "1", None)
    with pytest.raises(AttributeError) as got:
        wrapper.__doc__ = "x"
    with pytest.raises(AttributeError) as want:
        object.__init__.__doc__ = "x"
    assert str(got.value) == str(want.value)


def test_copied_and_pickled_as_a_reference_like_a_function(om):
    global Pickled

    class Pickled:
        def __init__(self):
            pass

        def copy(self):
            return Pickled()

    Pickled.__qualname__ = "Pickled"
    install_watch(om, Pickled, ["$item.a"])
    for wrapper in (Pickled.__init__, Pickled.__dict__["copy"]):
        assert copy.copy(wrapper) is wrapper and copy.deepcopy(wrapper) is wrapper
        assert copy.deepcopy({"f": wrapper})["f"] is wrapper
        assert pickle.loads(pickle.dumps(wrapper)) is wrapper
    # A local class's method cannot be pickled by reference, traced or not.
    Local = make_classes()[0]
    original = Local.__init__
    install_watch(om, Local, ["$item.a"])
    errors = []
    for callable_ in (original, Local.__init__):
        with pytest.raises(Exception) as failed:
            pickle.dumps(callable_)
        errors.append(type(failed.value))
    assert errors[0] is errors[1]


def test_weak_references_are_taken_as_for_a_function(om):
    Full = make_classes()[0]
    install_watch(om, Full, ["$item.a"])
    obj = Full(1)
    method = weakref.WeakMethod(obj.__init__)
    assert method() == obj.__init__ and weakref.ref(Full.copy)() is Full.copy
    told = []
    wrapper = om.wrap_copy_for_watch(Full.copy.__wrapped__, [], "1")
    ref = weakref.ref(wrapper, told.append)
    registry = weakref.WeakValueDictionary({"copy": wrapper})
    del wrapper
    gc.collect()
    assert ref() is None and told == [ref] and len(registry) == 0


PROGRAM = """\
import copy
import functools
import inspect
import weakref

SCALE = 10


class Meter:
    "A meter."

    def __init__(self, value=1, *, unit="m"):
        "Make a meter."
        self.value = value * SCALE
        self.unit = unit

    def copy(self):
        return Meter(self.value)


def show(title, f):
    print(title, f.__globals__ is globals(), f.__defaults__, f.__kwdefaults__, f.__name__,
          f.__qualname__, f.__doc__, f.__module__, f.__annotations__, sorted(vars(f)))


first = Meter(2)
show("init", Meter.__init__)
show("bound", first.__init__)
show("copy", Meter.copy)
Meter.__init__.tag = "tagged"
Meter.__init__.__defaults__ = (3,)
second = Meter()
print(second.value, Meter.__init__.tag, Meter.__init__.__dict__)
print(inspect.signature(Meter), inspect.getdoc(Meter.__init__))
print(functools.wraps(Meter.__init__)(lambda: None).__qualname__)
print(copy.deepcopy([Meter.__init__])[0] is Meter.__init__, first.copy().value)
print(weakref.ref(Meter.__init__)() is Meter.__init__, weakref.WeakMethod(first.copy)() == first.copy)
try:
    Meter.__init__.__globals__ = {}
except AttributeError as e:
    print("refused:", e)
"""


def test_a_traced_program_reads_the_wrapped_initialiser_as_its_plain_run(tmp_path, traced_run):
    main = tmp_path / "main.py"
    main.write_text(PROGRAM, encoding="utf-8")
    plain = subprocess.run([sys.executable, str(main)], capture_output=True, text=True,
                           cwd=main.parent, timeout=60)
    assert plain.returncode == 0, plain.stderr
    out, err, status, result = traced_run(
        main, trace_classname_list=[["Meter", ["$item.value"], []]])
    assert (out, err, status) == (plain.stdout, plain.stderr, 0)
    assert b"Class created8-" in result  # the class was watched: the wrapper did run

