"""The trace callback called in-process on frames of a small fixture file: the event
order and answers, stop lines, the pending and repeat tests, value prediction with its
VALUE CHANGED3 records, the read-only property check, and containment of our own
failures."""

import subprocess
import sys
import threading
import textwrap
from fractions import Fraction
from pathlib import Path

import pytest

from hook_expect import COMMA, RECORD, text
from watch_setup import install_watch, watch_instance

# The fixture file: frames of `first` stand on line 3, frames of `second` on line 6.
SOURCE = textwrap.dedent(
    """\
    def first(ns):
        import sys
        return sys._getframe()  # first watched line

    def second(ns):
        return __import__("sys")._getframe()
    """
)


@pytest.fixture
def prog(tmp_path):
    path = tmp_path / "prog.py"
    path.write_text(SOURCE, encoding="utf-8")
    return path


def frames(prog, **values):
    """A frame of `first` (line 3) and one of `second` (line 6) whose locals include
    `values` (the compiled functions get them as globals shadowed by locals)."""
    ns = dict(values)
    exec(compile(SOURCE, str(prog), "exec"), ns)
    # Locals of the frame: the parameter ns only; the values are globals of the code.
    return ns["first"](None), ns["second"](None)


def engine_values(prog):
    """The module values for line events of the fixture file: prepared (no scan runs),
    the fixture file scanned, line 3 watched."""
    return {
        "trace_initialised": True,
        "trace_stopped": False,
        "scanned_files": [str(prog), "<string>"],
        "watched_lines": [3],
        "watched_statements": [],
        "trace_stop_list": [],
        "stop_line_numbers": [],
        "pending_line": -1,
        "pending_file": "",
        "last_lineno": -1,
        "trace_classname_list": [],
    }


@pytest.fixture
def engine(om, prog):
    """The module ready for line events of the fixture file (see engine_values)."""
    for name, value in engine_values(prog).items():
        setattr(om, name, value)
    return om


def watch(om, prog, *records):
    om.watched_statements = [[str(prog), [tuple(r) for r in records]]]


def line3(prog):
    return f"in {prog} line 3:return sys._getframe()"


def record3(prog, name, old, new):
    return f"{RECORD}VALUE CHANGED3 {line3(prog)} Variable:{name}{COMMA}from {old} to {new}"


def result_lines(om):
    return Path(om.trace_result_file).read_text(encoding="utf-8").splitlines()


def records_only(om):
    return [line for line in result_lines(om) if line.startswith(RECORD)]


def headers_only(om):
    return [line for line in result_lines(om) if line.startswith("-----------------")]


def clear_results(om):
    Path(om.trace_result_file).write_text("", encoding="utf-8")


MC = "     Method Call"
SA = "     Subscript Assign"
AA = "      AugAssign"

PREDICTIONS = [
    # (record after line and name, values, old, new)
    (("Function Value", "f(1)"), {"x": 1}, "1", "Function Value"),
    (("=", "5"), {}, "None", "5"),
    (("append", "3", MC), {"x": [1, 2]}, "[1, 2]", "[1, 2, 3]"),
    (("extend", "[3, 4]", MC), {"x": [1]}, "[1]", "[1, 3, 4]"),
    (("insert", "0", "9", MC), {"x": [1]}, "[1]", "[9, 1]"),
    (("remove", "1", MC), {"x": [1, 2]}, "[1, 2]", "[2]"),
    (("pop", MC), {"x": [1, 2, 3]}, "[1, 2, 3]", "[1, 2]"),
    (("pop", "0", MC), {"x": [1, 2, 3]}, "[1, 2, 3]", "[2, 3]"),
    (("sort", MC), {"x": [3, 1, 2]}, "[3, 1, 2]", "[1, 2, 3]"),
    (("reverse", MC), {"x": [1, 2]}, "[1, 2]", "[2, 1]"),
    (("clear", MC), {"x": [1, 2]}, "[1, 2]", "[]"),
    (("Delete", "'a'"), {"x": {"a": 1, "b": 2}}, "{'a': 1, 'b': 2}", "{'b': 2}"),
    (("setdefault", "'k'", "1", MC), {"x": {}}, "{}", "{'k': 1}"),
    (("update", "{'a': 1}", MC), {"x": {}}, "{}", "{'a': 1}"),
    (("Add", "2", AA), {"x": 5}, "5", "7"),
    (("Mult", "3", AA), {"x": [1]}, "[1]", "[1, 1, 1]"),
    (("Sub", "1", AA), {"x": 5}, "5", "4"),
    (("Div", "2", AA), {"x": 5}, "5", "2.5"),
    (("'k'", "1", SA), {"x": {}}, "{}", "{'k': 1}"),
    (("count", "1", MC), {"x": [1]}, "[1]", "unknown"),
    (("Mod", "3", AA), {"x": 5}, "5", "unknown"),
    (("=", "'text'"), {"x": "old"}, "old", "text"),
]


@pytest.mark.parametrize("rest, values, old, new", PREDICTIONS)
def test_prediction_of_each_statement_kind(engine, prog, rest, values, old, new, capsys):
    first, _ = frames(prog, **values)
    before = repr(values.get("x"))
    watch(engine, prog, (3, "x") + rest)
    assert engine.trace_fun_class_or_var(first, "line", None) is engine.trace_fun_class_or_var
    assert records_only(engine) == [record3(prog, "x", old, new)]
    # The chain block stands before the record, headed by the name in angle brackets.
    assert result_lines(engine)[0] == "-----------------<x>:"
    assert repr(first.f_globals.get("x")) == before  # the live value is not changed
    assert capsys.readouterr().out == ""


def test_failed_prediction_prints_and_reports_unknown_2(engine, prog, capsys):
    first, _ = frames(prog)
    watch(engine, prog, (3, "x", "append", "1", MC))
    engine.trace_fun_class_or_var(first, "line", None)
    assert capsys.readouterr().out == (
        "err when predict variable_copy: 'NoneType' object has no attribute 'append'\n"
    )
    assert records_only(engine) == [record3(prog, "x", "None", "unknown 2")]


def test_value_that_cannot_be_copied(engine, prog, capsys):
    lock = threading.Lock()
    first, _ = frames(prog, x=[lock])
    watch(engine, prog, (3, "x", "=", "5"), (3, "x", "append", "1", MC))
    engine.trace_fun_class_or_var(first, "line", None)
    out = capsys.readouterr().out
    assert out.startswith("err when predict variable_copy: ")
    assert records_only(engine) == [
        record3(prog, "x", f"[{lock!r}]", "5"),
        record3(prog, "x", f"[{lock!r}]", "unknown 2"),
    ]


@pytest.mark.parametrize(
    "rest, values",
    [
        (("extend", "it", MC), {"x": [1]}),
        (("update", "it", MC), {"x": {}}),
        (("Add", "it", AA), {"x": [1]}),
        (("s", "it", SA), {"x": [1, 2], "s": slice(1, None)}),
    ],
)
def test_an_operand_that_is_its_own_iterator_is_not_consumed(engine, prog, rest, values):
    it = iter([("a", 5)])
    first, _ = frames(prog, it=it, **values)
    watch(engine, prog, (3, "x") + rest)
    engine.trace_fun_class_or_var(first, "line", None)
    assert records_only(engine)[0].endswith(f"to unknown")
    assert next(it) == ("a", 5)


def test_own_iterator_with_no_copy_is_not_consumed_and_is_unknown_2(engine, prog, capsys):
    lock = threading.Lock()
    it = iter([1])
    first, _ = frames(prog, x=[lock], it=it, s=slice(0, None))
    watch(engine, prog, (3, "x", "Add", "it", AA), (3, "x", "s", "it", SA))
    engine.trace_fun_class_or_var(first, "line", None)
    assert [r.rsplit(" to ", 1)[1] for r in records_only(engine)] == ["unknown 2", "unknown 2"]
    assert capsys.readouterr().out == (
        "err when predict variable_copy: unsupported operand type(s) for +=: 'NoneType' and "
        "'list_iterator'\n"
        "err when predict variable_copy: 'NoneType' object does not support item assignment\n")
    assert next(it) == 1


class Log:
    """A value whose deep copy is itself (a class): the prediction must not change it."""
    items = []

    @classmethod
    def append(cls, item):
        cls.items.append(item)


class Keep(list):
    def __deepcopy__(self, memo):
        return self


@pytest.mark.parametrize(
    "value, rest, new",
    [
        (Log, ("append", "1", MC), "unknown 2"),
        (Keep([1]), ("append", "2", MC), "unknown 2"),
        (Keep([1]), ("Add", "[2]", AA), "[1, 2]"),  # the plain + of the value, not +=
        (Keep([1]), ("s", "9", SA), "unknown 2"),
        (Fraction(1, 2), ("Add", "1", AA), "3/2"),  # an immutable value copied as itself
    ],
)
def test_a_value_whose_copy_is_itself_is_left_unchanged(engine, prog, value, rest, new):
    before = repr(value), list(Log.items)
    first, _ = frames(prog, x=value, s=0)
    watch(engine, prog, (3, "x") + rest)
    engine.trace_fun_class_or_var(first, "line", None)
    assert records_only(engine)[0].rsplit(" to ", 1)[1] == new
    assert (repr(value), Log.items) == before


def test_several_changes_on_one_line_are_predicted_from_the_value_before(engine, prog):
    first, _ = frames(prog, x=[0], y=1)
    watch(engine, prog, (3, "x", "append", "1", MC), (3, "x", "append", "2", MC),
          (3, "y", "=", "x"))
    engine.trace_fun_class_or_var(first, "line", None)
    assert records_only(engine) == [
        record3(prog, "x", "[0]", "[0, 1]"),
        record3(prog, "x", "[0]", "[0, 2]"),
        record3(prog, "y", "1", "[0]"),
    ]
    assert headers_only(engine) == [
        "-----------------<x>:", "-----------------<x>:", "-----------------<y>:"]


def test_pending_and_repeat_tests(engine, prog):
    """A reported line is not examined again until another line of a scanned file ran;
    a watched line that reported nothing is skipped until another one is examined."""
    watch(engine, prog, (3, "x", "=", "1"))
    cb = engine.trace_fun_class_or_var
    first, second = frames(prog, x=0)
    cb(first, "line", None)
    cb(first, "line", None)  # pending: the same place
    assert len(records_only(engine)) == 1
    assert (engine.pending_line, engine.pending_file) == (3, str(prog))
    cb(second, "line", None)  # another line of the file clears the pending pair
    assert (engine.pending_line, engine.pending_file) == (-1, "")
    cb(first, "line", None)
    assert len(records_only(engine)) == 2

    # Line 6 passes the line-number test, finds no statement and is remembered.
    engine.watched_lines = [3, 6]
    cb(second, "line", None)
    assert (engine.last_lineno, engine.pending_file) == (6, str(prog))
    engine.watched_statements = [[str(prog), [(6, "x", "=", "2")]]]
    cb(second, "line", None)  # skipped by the repeat test
    assert len(records_only(engine)) == 2


def test_lines_outside_the_scan_are_answered_none(engine, prog):
    watch(engine, prog, (3, "x", "=", "1"))
    engine.scanned_files = ["<string>"]
    first, _ = frames(prog)
    assert engine.trace_fun_class_or_var(first, "line", None) is None
    assert result_lines(engine) == []


def test_stop_line(engine, prog, capsys):
    first, second = frames(prog)
    engine.trace_stop_list = [[str(prog), 3]]
    engine.stop_line_numbers = [3]
    engine.scanned_files = ["<string>"]  # the stop test comes before the file filter
    cb = engine.trace_fun_class_or_var
    old_trace = sys.gettrace()
    try:
        assert cb(second, "line", None) is None
        assert engine.trace_stopped is False
        assert cb(first, "line", None) is None
    finally:
        sys.settrace(old_trace)
    assert capsys.readouterr().out == f"Trace_stop At: {prog} 3\n"
    assert engine.trace_stopped is True
    # From now on every event is answered None at once.
    assert cb(first, "call", None) is None
    watch(engine, prog, (3, "x", "=", "1"))
    engine.scanned_files = [str(prog)]
    assert cb(first, "line", None) is None
    assert result_lines(engine) == []


def test_stop_list_entries_match_only_as_pairs(engine, prog, capsys):
    first, _ = frames(prog)
    engine.stop_line_numbers = [3]
    for entries in ([[str(prog), 4]], [["other.py", 3]], [(str(prog), 3)]):
        engine.trace_stop_list = entries
        engine.trace_fun_class_or_var(first, "line", None)
    assert engine.trace_stopped is False
    assert capsys.readouterr().out == ""


def test_answers(engine, prog):
    first, _ = frames(prog)
    cb = engine.trace_fun_class_or_var
    for event in ("call", "return", "exception", "opcode", "something"):
        assert cb(first, event, None) is cb
    assert cb(frame=first, event="line", arg=None) is cb
    # The answer is whatever the module holds under the callback's name now.
    other = object()
    engine.trace_fun_class_or_var = other
    assert cb(first, "call", None) is other


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "trace_fun_class_or_var() missing required argument: 'frame'"),
        ((1, 2), {}, "trace_fun_class_or_var() missing required argument: 'arg'"),
        ((1, 2, 3, 4), {}, "trace_fun_class_or_var() takes 3 positional arguments but 4 were given"),
        ((1, 2), {"event": 3}, "trace_fun_class_or_var() got multiple values for argument 'event'"),
        ((1, 2), {"other": 3}, "trace_fun_class_or_var() got an unexpected keyword argument 'other'"),
        ((1, 2, 3), {}, "trace_fun_class_or_var() argument 'frame' must be a frame, not int"),
    ],
)
def test_argument_errors(engine, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        engine.trace_fun_class_or_var(*args, **kwargs)
    assert str(info.value) == message


def test_first_event_runs_the_preparation_when_anything_is_watched(om, tmp_path, capsys):
    calls = []
    om.prepare_trace_data = lambda: calls.append(1)
    frame = sys._getframe()
    cb = om.trace_fun_class_or_var
    for config, prepared in [
        ({}, False),
        ({"trace_var_list": ["x"]}, True),
        ({"trace_classname_list": [["C", ["$item.a"], []]]}, True),
        ({"trace_stop_list": [[str(tmp_path / "m.py"), 3]]}, True),
    ]:
        calls.clear()
        om.trace_initialised = False
        om.trace_var_list, om.trace_list_list, om.trace_stop_list = [], [], []
        om.trace_classname_list = []
        for key, value in config.items():
            setattr(om, key, value)
        cb(frame, "return", None)
        cb(frame, "return", None)
        assert (calls, om.var_trace_enabled) == ([1] if prepared else [], prepared)
        assert om.trace_initialised is True

    def broken():
        calls.append(1)
        raise OSError("no folder")

    om.prepare_trace_data = broken
    om.trace_initialised = False
    calls.clear()
    cb(frame, "line", None)
    cb(frame, "line", None)
    assert calls == [1]  # a failed preparation counts as done
    assert capsys.readouterr().err == "ostrel: the trace preparation failed: no folder\n"


def test_values_whose_text_form_raises_are_shown_in_the_default_form(engine, prog):
    class Loud:
        def __repr__(self):
            raise ValueError("no text")

        __str__ = __format__ = __repr__

        def __deepcopy__(self, memo):
            return self

    value = Loud()
    first, _ = frames(prog, x=value)
    watch(engine, prog, (3, "x", "=", "x"))
    engine.trace_fun_class_or_var(first, "line", None)
    shown = object.__repr__(value)
    assert records_only(engine) == [record3(prog, "x", shown, shown)]


def test_hooks_reached_while_predicting_report_nothing(engine, prog):
    class Unit:
        def __init__(self):
            self.hp = 0

        @property
        def peek(self):
            self.hp += 1  # a getter that changes a watched attribute
            return self.hp

    install_watch(engine, Unit, ["$item.hp"])
    unit = watch_instance(engine, Unit())
    first, _ = frames(prog, unit=unit)
    clear_results(engine)
    watch(engine, prog, (3, "x", "=", "unit.peek"))
    engine.trace_fun_class_or_var(first, "line", None)
    assert len(records_only(engine)) == 1  # VALUE CHANGED3 only, no VALUE CHANGED5
    assert unit.hp == 1  # the getter itself ran


class Box:
    def __init__(self, w, h):
        self.w, self.h = w, h

    @property
    def area(self):
        return self.w * self.h

    def __repr__(self):
        return f"Box({self.w}x{self.h})"


def called(ostrel):
    """The callback's call event of this function, called from `main`."""
    return ostrel.trace_fun_class_or_var(sys._getframe(), "call", None)


def main(ostrel):
    return called(ostrel)


def test_read_only_property_check(engine):
    install_watch(engine, Box, ["$item.area"])
    box = Box(2, 3)
    clear_results(engine)
    engine.trace_classname_list = [["Box", ["$item.area"], []]]
    engine.property_watch_instances = {box: [box]}
    main(engine)
    main(engine)  # unchanged: nothing more
    box.w = 3
    main(engine)
    head = "-----------------Box({}):"
    record = (f"{RECORD}VALUE CHANGED4 in {__file__} Function\uff1amain{COMMA}-Box({{}}).area"
              f" changed/together with  from {{}} to {{}}")
    lines = result_lines(engine)
    assert lines[0] == head.format("2x3")
    assert lines[-1] == record.format("3x3", "[[6]]", "[[9]]")
    assert record.format("2x3", "None", "[[6]]") in lines
    assert len([x for x in lines if x.startswith(RECORD)]) == 2
    assert engine.property_snapshots[box] == [[9]]


def test_read_only_check_discards_getter_errors_but_not_interrupts(engine):
    class Flaky:
        mode = "value"

        @property
        def level(self):
            if Flaky.mode == "error":
                raise RuntimeError("getter failed")
            if Flaky.mode == "interrupt":
                raise KeyboardInterrupt
            return 1

    install_watch(engine, Flaky, ["$item.level"])
    obj = Flaky()
    clear_results(engine)
    engine.trace_classname_list = [["Flaky", ["$item.level"], []]]
    engine.property_watch_instances = {obj: [obj]}
    main(engine)
    Flaky.mode = "error"
    main(engine)
    assert [x.rsplit(" from ", 1)[1] for x in records_only(engine)] == [
        "None to [[1]]", "[[1]] to [[None]]"]
    Flaky.mode = "interrupt"
    with pytest.raises(KeyboardInterrupt):
        main(engine)


def test_read_only_check_without_a_calling_frame_does_nothing(engine):
    install_watch(engine, Box, ["$item.area"])
    box = Box(1, 1)
    clear_results(engine)
    engine.trace_classname_list = [["Box", ["$item.area"], []]]
    engine.property_watch_instances = {box: [box]}
    bottom = sys._getframe()
    while bottom.f_back:
        bottom = bottom.f_back
    assert engine.trace_fun_class_or_var(bottom, "call", None) is engine.trace_fun_class_or_var
    assert result_lines(engine) == []


# Programs that change the module values under a running trace. Each runs in a child
# twice: with the callback installed itself (the trace function answers the common
# events on its own) and behind a Python lambda (every event goes through the callback's
# full path). Both runs must end normally with the same output.
CHANGED_UNDER_TRACE = {
    "class list deleted": """\
        def f(n):
            return n
        def main():
            print(f(1))
            del ostrel.trace_classname_list
            print(f(2), f(3))
        """,
    "answer rebound to None": """\
        def gen():
            yield 1
            yield 2
        def f(n):
            return n
        def main():
            g = gen()
            next(g)
            f(1)
            ostrel.trace_fun_class_or_var = None
            f(2)
            f(3)
            print("resumed", next(g))
        """,
    "own trace function after the stop": """\
        seen = []
        def mine(frame, event, arg):
            seen.append((event, frame.f_lineno - main.__code__.co_firstlineno))
            return mine
        def f():
            return 1
        def main():
            sys._getframe().f_trace = mine
            ostrel.trace_stopped = True
            f()
            a = 1
            return a
        """,
}


@pytest.mark.parametrize("program", CHANGED_UNDER_TRACE.values(), ids=CHANGED_UNDER_TRACE)
def test_the_trace_function_answers_as_the_callback_does(module_dir, tmp_path, program):
    from conftest import child_env

    outputs = []
    for tracer in ("cb", "lambda frame, event, arg: cb(frame, event, arg)"):
        script = tmp_path / "child.py"
        script.write_text(textwrap.dedent(
            f"""\
            import sys
            import ostrel
            ostrel.trace_initialised = True
            cb = ostrel.trace_fun_class_or_var
            """) + textwrap.dedent(program) + textwrap.dedent(
            f"""\
            sys.settrace({tracer})
            main()
            sys.settrace(None)
            print(globals().get("seen"))
            """), encoding="utf-8")
        done = subprocess.run([sys.executable, str(script)], env=child_env(module_dir),
                              cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, ""), tracer
        outputs.append(done.stdout)
    assert outputs[0] == outputs[1]


# User code that our own steps run (an item's __eq__, a table's __iter__ or __bool__, a
# record's __del__) rebinds the table in use and calls the callback again, which rebuilds
# the tables. Each runs in a child under the debug allocator; alive() also tells at once
# when a table that our code still walks was freed meanwhile.
REBOUND_WHILE_IN_USE = {
    "watched line's __eq__": """\
        class H:
            def __eq__(self, other):
                om.watched_lines = [3]
                cb(second, "line", None)
                alive()
                return False
            __hash__ = object.__hash__
        om.watched_lines = track(Sub([H(), H()]))
        cb(first, "line", None)
        """,
    "scanned file's __eq__": """\
        class H:
            def __eq__(self, other):
                om.scanned_files = [PROG]
                cb(second, "line", None)
                alive()
                return False
            __hash__ = object.__hash__
        om.scanned_files = track(Sub([H(), H(), H()]))
        cb(first, "line", None)
        """,
    "stop entry's __eq__": """\
        class H:
            def __eq__(self, other):
                om.trace_stop_list = [[PROG, 99]]
                cb(second, "line", None)
                alive()
                return False
            __hash__ = object.__hash__
        om.stop_line_numbers = [3]
        om.trace_stop_list = track(Sub([[PROG, 99], [H(), 3], [H(), 3]]))
        cb(first, "line", None)
        """,
    "stop list's __iter__": """\
        class S:
            def __iter__(self):
                om.trace_stop_list = []
                cb(second, "line", None)
                alive()
                return iter([])
        om.trace_stop_list = track(S())
        cb(first, "line", None)
        """,
    "class list's __iter__": """\
        class C:
            def __iter__(self):
                om.trace_classname_list = []
                cb(sys._getframe(), "call", None)
                alive()
                return iter([])
        om.trace_classname_list = track(C())
        class Box:
            def __init__(self):
                cb(sys._getframe(), "call", None)
        Box()
        """,
    "class list rebound by a released mirror's __del__": """\
        class D:
            def __del__(self):
                om.trace_classname_list = []
        om.trace_classname_list = [["Nothing", [], []]]
        om.stop_line_numbers = [D()]
        cb(sys._getframe(), "call", None)
        om.stop_line_numbers = []
        om.trace_classname_list = track(Sub([["Nothing", [], []]]))
        cb(sys._getframe(), "call", None)
        """,
    "registry's __bool__": """\
        class R:
            def __bool__(self):
                om.property_watch_instances = {}
                cb(sys._getframe(), "call", None)
                alive()
                return True
            def items(self):
                return []
        om.trace_classname_list = [["Nothing", [], []]]
        om.property_watch_instances = track(R())
        def called():
            return cb(sys._getframe(), "call", None)
        called()
        """,
    # The tables borrow the registry from the module: a __del__ run by its release
    # reaches the callback while the new registry is bound.
    "released registry's __del__": """\
        ran = []
        class D:
            def __del__(self):
                om.trace_classname_list = [["Other", [], []]]
                cb(sys._getframe(), "call", None)
                ran.append(True)
        om.trace_classname_list = [["Nothing", [], []]]
        om.property_watch_instances = {D(): []}
        def called():
            return cb(sys._getframe(), "call", None)
        called()
        om.property_watch_instances = {}
        called()
        assert ran
        """,
    "record's __del__": """\
        class D:
            def __del__(self):
                om.watched_lines = [3]
                cb(second, "line", None)
        om.watched_statements = [[PROG, [(3, "x", "=", "2", D()), (3, "x", "=", "3", D())]]]
        cb(second, "line", None)
        om.watched_statements = []
        cb(second, "line", None)
        """,
    "released table's __del__": """\
        class D:
            def __del__(self):
                om.stop_line_numbers = {7: 1}
                cb(second, "line", None)
        om.stop_line_numbers = [D()]
        cb(first, "line", None)
        om.stop_line_numbers = [3, 4]
        cb(first, "line", None)
        """,
    "pending line beyond a C long": """\
        om.watched_lines = [99]
        om.pending_line = 10**100
        cb(first, "line", None)
        """,
}


@pytest.mark.parametrize("program", REBOUND_WHILE_IN_USE.values(), ids=REBOUND_WHILE_IN_USE)
def test_tables_rebound_by_user_code_while_in_use(module_dir, tmp_path, prog, program):
    from conftest import child_env

    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(
        f"""\
        import os
        import sys
        import weakref
        import ostrel as om
        PROG = {str(prog)!r}
        om.print_directly = 0
        om.project_main_file = ""
        om.add_lines_lens = 0
        for name, value in {engine_values(prog)!r}.items():
            setattr(om, name, value)
        cb = om.trace_fun_class_or_var
        ns = {{}}
        exec(compile(open(PROG).read(), PROG, "exec"), ns)
        first, second = ns["first"](None), ns["second"](None)
        class Sub(list):
            pass
        tracked = []
        def track(table):
            tracked.append(weakref.ref(table))
            return table
        def alive():
            if any(ref() is None for ref in tracked):
                print("a table in use was freed", flush=True)
                os._exit(3)
        """) + textwrap.dedent(program) + 'print("ended")\n', encoding="utf-8")
    env = dict(child_env(module_dir), PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, str(script)], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ended\n", "")
