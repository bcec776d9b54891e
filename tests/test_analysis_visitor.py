"""ChangeVisitor: the change records of watched names and the instance-creation lines."""

import ast
import os
import textwrap
import warnings

import pytest

FV = "Function Value"
SUB = "     Subscript Assign"
AUG = "      AugAssign"
CALL = "     Method Call"

NAMES = ["x", "y", "a", "b"]


def visit(ostrel, source, names=NAMES, classes=None):
    lines = textwrap.dedent(source).splitlines(True)
    return ostrel.ChangeVisitor(None, lines, list(names), ostrel.func_pattern, classes or {})


def changes(ostrel, source, names=NAMES):
    return visit(ostrel, source, names).changes


ASSIGNMENTS = [
    ("x = [1, 2]", [(1, "x", "=", "[1, 2]")]),
    ("x = y = f()", [(1, "x", FV, "f()"), (1, "y", FV, "f()")]),
    ("x = range(3)", [(1, "x", "=", "range(3)")]),
    ("x = list(range(3))", [(1, "x", FV, "list(range(3))")]),
    ("x = y in (1, 2)", [(1, "x", FV, "y in (1, 2)")]),
    ("x = 'f('", [(1, "x", FV, "'f('")]),
    ("x[k] = 5", [(1, "x", "k", "5", SUB)]),
    ("x[k] = g(1)", [(1, "x", FV, "g(1)", SUB)]),
    ("x[1:3] = v", [(1, "x", "1:3", "v", SUB)]),
    # An extended slice is written as between the brackets: "(1:2, ::3)" is no index.
    ("x[1:2, ::3] = v", [(1, "x", "1:2, ::3", "v", SUB)]),
    ("x[1:2,] = v", [(1, "x", "1:2,", "v", SUB)]),
    ("x[1, 2] = v", [(1, "x", "(1, 2)", "v", SUB)]),
    ("x['k'] = 1", [(1, "x", "'k'", "1", SUB)]),
    ("a, b = 1, 2", [(1, "a", "=", "1"), (1, "b", "=", "2")]),
    ("a, b = f()", [(1, "a", FV, "f()"), (1, "b", FV, "f()")]),
    ("a, b = c", [(1, "a", "=", "c"), (1, "b", "=", "c")]),
    ("a, b = [1, 2]", [(1, "a", "=", "[1, 2]"), (1, "b", "=", "[1, 2]")]),
    ("a, b = b, a", [(1, "a", "=", "b"), (1, "b", "=", "a")]),
    ("o.z, x = 1, 2", [(1, "x", "=", "1")]),
    ("a, *rest, b = 1, 2, 3", [(1, "a", "=", "1"), (1, "b", "=", "2")]),
    ("a, b = 1, 2, 3", [(1, "a", "=", "1"), (1, "b", "=", "2")]),
    ("a, b, q = 1, 2", [(1, "a", "=", "1"), (1, "b", "=", "2")]),
    ("x = a, b = 1, 2", [(1, "x", "=", "(1, 2)"), (1, "a", "=", "1"), (1, "b", "=", "2")]),
    ("[a, b] = 1, 2", []),
    ("x: int = 5", []),
    ("(x := 5)", []),
    ("x.z = 5", []),
    ("x[0][1] = 5", []),
    ("o[x] = 5", []),
    ("q = 1", []),
    ("x = 1; x = 2", [(1, "x", "=", "1"), (1, "x", "=", "2")]),
    ("x = {'a': [1, 2],\n     'b': 3}", [(1, "x", "=", "{'a': [1, 2], 'b': 3}")]),
]

AUGMENTED = [
    ("x += 1", [(1, "x", "Add", "1", AUG)]),
    ("x -= f(y)", [(1, "x", FV, "f(y)", AUG)]),
    ("x += range(3)", [(1, "x", "Add", "range(3)", AUG)]),
    ("x *= 2", [(1, "x", "Mult", "2", AUG)]),
    ("x /= 2", [(1, "x", "Div", "2", AUG)]),
    ("x %= 3", [(1, "x", "Mod", "3", AUG)]),
    ("x //= 2", [(1, "x", "FloorDiv", "2", AUG)]),
    ("x **= 2", [(1, "x", "Pow", "2", AUG)]),
    ("x |= {1}", [(1, "x", "BitOr", "{1}", AUG)]),
    ("x[0] += 1", []),
    ("o.x += 1", []),
    ("q += 1", []),
]

METHOD_CALLS = [
    ("x.pop()", [(1, "x", "pop", CALL)]),
    ("x.pop(0)", [(1, "x", "pop", "0", CALL)]),
    ("x.insert(0, v)", [(1, "x", "insert", "0", "v", CALL)]),
    ("x.sort(reverse=True)", [(1, "x", "sort", CALL)]),
    ("x.count(1)", [(1, "x", "count", "1", CALL)]),
    ("x.extend(*rest)", [(1, "x", "extend", "*rest", CALL)]),
    ("x.update(k, f(1), g(2))", [(1, "x", FV, "k", "f(1)", "g(2)", CALL)]),
    ("x.append(y.pop())", [(1, "x", FV, "y.pop()", CALL), (1, "y", "pop", CALL)]),
    ("x = y.pop()", [(1, "x", FV, "y.pop()"), (1, "y", "pop", CALL)]),
    ("x.append(1); x.append(2)", [(1, "x", "append", "1", CALL), (1, "x", "append", "2", CALL)]),
    ("x.append(\n    1,\n)", [(1, "x", "append", "1", CALL)]),
    ("print(x.pop())", [(1, "x", "pop", CALL)]),
    ("self.x.append(1)", []),
    ("x[0].append(1)", []),
    ("x.a.append(1)", []),
    ("f(x)", []),
    ("g().pop()", []),
]

DELETIONS = [
    ("del x[0], y[1:3]", [(1, "x", "Delete", "0"), (1, "y", "Delete", "1:3")]),
    ("del x[f(1)]", [(1, "x", FV, "f(1)")]),
    ("del x['k']", [(1, "x", "Delete", "'k'")]),
    ("del x[::2, i]", [(1, "x", "Delete", "::2, i")]),
    ("del x", []),
    ("del x[0][1]", []),
    ("del o.x[0]", []),
    ("del x.a", []),
]

# Operands that must not be evaluated a second time in the running frame: they consume
# iterators, rebind names or suspend; they defer like a call does.
UNREPEATABLE = [
    ("x = [i for i in y]", [(1, "x", FV, "[i for i in y]")]),
    ("x = {i for i in y}", [(1, "x", FV, "{i for i in y}")]),
    ("x = {k: v for k, v in y}", [(1, "x", FV, "{k: v for k, v in y}")]),
    ("x = (i for i in y)", [(1, "x", FV, "(i for i in y)")]),
    ("x = (n := 5)", [(1, "x", FV, "(n := 5)")]),
    ("x = [1, (n := 2)]", [(1, "x", FV, "[1, (n := 2)]")]),
    ("a, b = (n := 1), 2", [(1, "a", FV, "(n := 1)"), (1, "b", "=", "2")]),
    ("a, b = [i for i in y]", [(1, "a", FV, "[i for i in y]"), (1, "b", FV, "[i for i in y]")]),
    ("x += (n := 1)", [(1, "x", FV, "(n := 1)", AUG)]),
    ("x.append([i for i in y])", [(1, "x", FV, "[i for i in y]", CALL)]),
    ("x.insert(0, (n := 2))", [(1, "x", FV, "0", "(n := 2)", CALL)]),
    ("x[k] = (i for i in y)", [(1, "x", FV, "(i for i in y)", SUB)]),
    ("x[(i := 0)] = 1", [(1, "x", FV, "1", SUB)]),
    ("del x[(i := 0)]", [(1, "x", FV, "(i := 0)")]),
    ("def g():\n    x = yield\n    x = yield from y",
     [(2, "x", FV, "(yield)"), (3, "x", FV, "(yield from y)")]),
    ("async def g():\n    x = await y", [(2, "x", FV, "await y")]),
    ("x = [y, a[1:2], {'k': b}]", [(1, "x", "=", "[y, a[1:2], {'k': b}]")]),
    ("x = lambda: 1", [(1, "x", "=", "lambda: 1")]),
]


@pytest.mark.parametrize(
    "source, expected", ASSIGNMENTS + AUGMENTED + METHOD_CALLS + DELETIONS + UNREPEATABLE
)
def test_records(ostrel, source, expected):
    got = changes(ostrel, source)
    assert got == expected
    assert all(type(r) is tuple for r in got)


def test_labels_are_exact(ostrel):
    got = changes(ostrel, "x[0] = 1\nx += 1\nx.pop()\n")
    labels = [r[-1] for r in got]
    assert labels == ["     Subscript Assign", "      AugAssign", "     Method Call"]
    assert [len(label) for label in labels] == [21, 15, 16]


def test_walk_reaches_every_body_in_order(ostrel):
    source = """\
    import functools
    x = []

    @functools.wraps(x.copy())
    def outer(arg=x.pop()):
        def inner():
            x.append(1)
        return lambda: x.extend([2])

    class Holder:
        x.append(3)
        def method(self):
            for i in range(2):
                while True:
                    with open(f) as fh:
                        try:
                            x.remove(i)
                        except ValueError:
                            del x[0]
                        finally:
                            x += [4]
                    break
            return [x.pop() for _ in range(1)] + [f"{x.count(0)}"]
    """
    got = changes(ostrel, source, ["x"])
    assert [(r[0], r[2]) for r in got] == [
        # a function's defaults, then its body, then its decorators: the fields' order
        (2, "="), (5, "pop"), (7, "append"), (8, "extend"), (4, "copy"), (11, "append"),
        (17, "remove"), (19, "Delete"), (21, "Add"), (23, "pop"), (23, "count"),
    ]


def test_names_match_by_text_in_any_scope(ostrel):
    got = changes(ostrel, "def f(x):\n    x = 2\nclass C:\n    x = 3\n", ["x"])
    assert got == [(2, "x", "=", "2"), (4, "x", "=", "3")]


def test_no_watched_name_walks_everything_and_records_nothing(ostrel):
    class Counting(ostrel.ChangeVisitor):
        def visit_Name(self, node):
            self.seen = getattr(self, "seen", 0) + 1
            self.generic_visit(node)

    v = Counting(None, ["a = b + c\n", "f(d).e = [g]\n"], ["zz"], None, {})
    assert v.changes == [] and v.seen == 6


CLASS_LINES = [
    ("p = C()", {"C": {"p": [1]}}),
    ("p = q = C()", {"C": {"p": [1]}}),
    ("p, q = C(), D()", {"C": {"p": [1], "q": [1]}}),
    ("[p, q] = [C(), 1]", {"C": {"p": [1], "q": [1]}}),
    ("r = C()", {}),
    ("p = m.C()", {}),
    ("p = [C()]", {"C": {"p": [1]}}),
    ("o.z, q = C(), 1", {"C": {"q": [1]}}),
    ("p, p = C(), 1", {"C": {"p": [1, 1]}}),
    ("p = C(1, k=2)\nq = E()\np = C()", {"C": {"p": [1, 3]}, "E": {"q": [2]}}),
    ("p: C = C()", {}),
    ("def f():\n    q = E()", {"E": {"q": [2]}}),
]


@pytest.mark.parametrize("source, expected", CLASS_LINES)
def test_instance_creation_lines(ostrel, source, expected):
    v = visit(ostrel, source, names=["p"], classes={"C": ["p", "q"], "E": ["q"]})
    assert v.class_lines == expected


def test_instance_lines_and_records_come_together(ostrel):
    classes = {"C": ["p"]}
    v = visit(ostrel, "p = C()\np.append(1)\n", names=["p"], classes=classes)
    assert v.class_lines == {"C": {"p": [1]}}
    assert v.changes == [(1, "p", FV, "C()"), (2, "p", "append", "1", CALL)]
    assert classes == {"C": ["p"]}  # only read


def test_empty_class_mapping_skips_instance_lines(ostrel):
    v = visit(ostrel, "x = C()\n", names=["x"], classes={})
    assert v.class_lines == {} and v.changes == [(1, "x", FV, "C()")]


def test_sources_file_wins_and_missing_source_gives_nothing(ostrel, tmp_path):
    path = tmp_path / "m.py"
    path.write_text("x = 1\n", encoding="utf-8")
    v = ostrel.ChangeVisitor(path, ["y = 2\n"], ["x", "y"], None, {})
    assert v.changes == [(1, "x", "=", "1")]
    for args in [(), (None, None), (None, [], ["x"]), ("", [])]:
        v = ostrel.ChangeVisitor(*args)
        assert (v.changes, v.class_lines) == ([], {})
    v = ostrel.ChangeVisitor(file_path=str(path), variable_names=["x"])
    assert v.changes == [(1, "x", "=", "1")] and v.variable_names == ["x"]


@pytest.mark.parametrize("content", [None, b"x = '\xff'\n", "folder"])
def test_unreadable_file_counts_as_empty(ostrel, tmp_path, capfd, content):
    path = tmp_path / "m.py"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content == "folder":
        path.mkdir()
    v = ostrel.ChangeVisitor(path, None, ["x"], None, {})
    assert (v.changes, v.class_lines) == ([], {})
    assert capfd.readouterr() == ("", "")


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes here")
def test_a_named_pipe_counts_as_empty_and_is_not_waited_for(ostrel, tmp_path):
    import threading
    import time

    fifo = tmp_path / "pipe.py"
    os.mkfifo(fifo)
    # Should the visitor wait for a writer after all, this one ends the wait.
    rescue = threading.Timer(5, lambda: open(fifo, "w").close())
    rescue.start()
    try:
        start = time.monotonic()
        v = ostrel.ChangeVisitor(fifo, None, ["x"], None, {})
        waited = time.monotonic() - start
    finally:
        rescue.cancel()
    assert waited < 4 and v.changes == [] and v.class_lines == {}


def test_file_lines_keep_their_disk_numbers(ostrel, tmp_path):
    path = tmp_path / "m.py"
    path.write_bytes(b"a = 1\r\n\r\nx = 2\rx.pop()\n")
    v = ostrel.ChangeVisitor(path, None, ["x"], None, {})
    assert v.changes == [(3, "x", "=", "2"), (4, "x", "pop", CALL)]


def test_shared_defaults_are_never_changed(ostrel):
    v1 = ostrel.ChangeVisitor(None, ["x = 1\n"])
    v2 = ostrel.ChangeVisitor(None, ["x = 1\n"])
    assert v1.variable_names is v2.variable_names == []
    assert v1.class_instances_dict is v2.class_instances_dict == {}
    assert v1.changes is not v2.changes and v1.class_lines is not v2.class_lines


def test_visitor_is_a_node_visitor_with_the_listed_methods(ostrel):
    cls = ostrel.ChangeVisitor
    assert cls.__bases__ == (ast.NodeVisitor,)
    for name in ["visit_Assign", "visit_AugAssign", "visit_Call", "visit_Delete", "handle_target",
                 "get_value_list", "combine_code", "get_index_of_the_first_up_no_empty_line",
                 "exclude_error_line"]:
        assert callable(getattr(cls, name))
    v = cls()
    tree = ast.parse("x = (1, 2)\ny = z")
    elts = tree.body[0].value.elts
    assert v.get_value_list(tree.body[0].value) is elts
    assert v.get_value_list(tree.body[1].value) == [tree.body[1].value]
    v = cls(None, None, ["x"])
    v.visit(ast.parse("x.pop()"))
    assert v.changes == [(1, "x", "pop", CALL)]


def test_handle_target_registers_names(ostrel):
    v = ostrel.ChangeVisitor(None, None, [], None, {"C": ["p", "q"]})
    for source in ["p", "(p, o.z, q)", "[q, r]", "o.p", "p[0]"]:
        v.handle_target(ast.parse(source, mode="eval").body, "C", 7)
    assert v.class_lines == {"C": {"p": [7, 7], "q": [7, 7]}}


def test_native_walk_keeps_node_visitor_dispatch(ostrel):
    """Subclass and instance methods, a generic_visit override and the deprecated
    constant methods are all honoured, in the order the base class would use."""

    def recorder(base):
        class Recorder(base):
            def __init__(self, *args):
                self.seen = []
                super().__init__(*args)

            def visit_Name(self, node):
                self.seen.append(node.id)
                self.generic_visit(node)

            def visit_BinOp(self, node):
                self.seen.append("BinOp")
                self.generic_visit(node)

            def visit_Num(self, node):
                self.seen.append(node.value)

        return Recorder

    source = "x = a + f(b, 1)\nx.append(c * 2)\ndef g(d=3):\n    return [e for e in d]\n"
    lines = source.splitlines(True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ours = recorder(ostrel.ChangeVisitor)(None, lines, ["x"], None, {})
        plain = recorder(ast.NodeVisitor)()
        plain.seen = []
        plain.visit(ast.parse(source))
    assert ours.seen == plain.seen
    assert len(ours.changes) == 2

    class Pruning(ostrel.ChangeVisitor):
        def generic_visit(self, node):
            if not isinstance(node, ast.FunctionDef):
                super().generic_visit(node)

    v = Pruning(None, ["x.pop()\n", "def f():\n", "    x.pop()\n"], ["x"], None, {})
    assert v.changes == [(1, "x", "pop", CALL)]

    class Overriding(ostrel.ChangeVisitor):
        def visit_Call(self, node):
            self.changes.append("call")
            super().visit_Call(node)

    v = Overriding(None, ["x.pop(y.pop())\n"], ["x"], None, {})
    assert v.changes == ["call", (1, "x", FV, "y.pop()", CALL), "call"]


def test_deep_tree_does_not_crash(ostrel):
    source = "x = " + "[" * 150 + "1" + "]" * 150 + "\n"
    got = changes(ostrel, source, ["x"])
    assert got[0][:3] == (1, "x", "=")


HAS_CALL = [
    ("range(3)", False), ("(1, 2)", False), ("a[0]", False), ("", False), ("x + 1", False),
    ("xrange(3)", True), ("range(len(x))", True), ("a.b(c)", True), ("'f('", True),
    ("f (y)", True), ("not (a)", True), ("range (3)", False), ("range(3) + range(2)", False),
]


@pytest.mark.parametrize("text, expected", HAS_CALL)
def test_has_function_call(ostrel, text, expected):
    assert ostrel.has_function_call(text) is expected


def test_call_test_reads_the_patterns_at_use(ostrel):
    import re

    ostrel.func_pattern = re.compile(r"never")
    assert ostrel.has_function_call("f(x)") is False
    assert changes(ostrel, "x = f(1)\n", ["x"]) == [(1, "x", "=", "f(1)")]


def test_methods_changed_during_the_walk_are_honoured(ostrel):
    def switching(base):
        class Switching(base):
            def __init__(self, *args):
                self.seen = []
                # an instance attribute shadows the class's visit_Call
                self.visit_Call = lambda node: self.seen.append("call")
                super().__init__(*args)

            def visit_Name(self, node):
                self.seen.append(node.id)
                self.visit_Name = lambda n: self.seen.append("new:" + n.id)

        return Switching

    source = "x.pop(a)\nb = c + d\n"
    ours = switching(ostrel.ChangeVisitor)(None, source.splitlines(True), ["x", "b"], None, {})
    plain = switching(ast.NodeVisitor)()
    plain.visit(ast.parse(source))
    assert ours.seen == plain.seen == ["call", "b", "new:c", "new:d"]
    assert ours.changes == [(2, "b", "=", "c + d")]  # the shadowed visit_Call made no record
