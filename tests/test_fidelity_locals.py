"""A traced program keeps the lifetimes and the values of its plain run: the prediction's
reads of a frame leave no reference to its locals behind, the engine's tables let the
registry's instances be finalized at exit, and each operand is evaluated as the
statement itself evaluates it (slices, private names, a class body's free variables).
Each program runs plainly and through the real launcher; outputs are compared."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import child_env
from hook_expect import COMMA, RECORD

ERR = "err when predict variable_copy: "


def run_plainly(main, module_dir):
    proc = subprocess.run([sys.executable, "-u", str(main)], cwd=main.parent,
                          env=child_env(module_dir), capture_output=True, text=True,
                          encoding="utf-8", timeout=60)
    return proc.stdout, proc.stderr, proc.returncode


@pytest.fixture
def both_runs(tmp_path, traced_run, ostrel):
    """Runs a program plainly and traced in a fresh folder; gives both (stdout, stderr,
    exit status), the records of the traced run and the texts of the files named in
    `files` after each run."""
    module_dir = Path(ostrel.__file__).parent
    counter = iter(range(1000))

    def run(source, config, files=(), modules=None):
        folder = tmp_path / f"prog{next(counter)}"
        folder.mkdir()
        main = folder / "main.py"
        main.write_text(textwrap.dedent(source), encoding="utf-8")
        for name, text in (modules or {}).items():
            (folder / name).write_text(textwrap.dedent(text), encoding="utf-8")

        def read_files():
            found = {name: (folder / name).read_text(encoding="utf-8") for name in files}
            for name in files:
                (folder / name).unlink()
            return found

        plain = run_plainly(main, module_dir)
        plain_files = read_files()
        out, err, status, result = traced_run(main, **config)
        records = [line for line in result.decode("utf-8").splitlines()
                   if line.startswith(RECORD)]
        return plain, (out, err, status), records, plain_files, read_files()

    return run


# A watched read-only property's instance whose __del__ writes to a file it owns;
# `then` runs after it is made.
BOX_PROGRAM = """\
import sys

class Box:
    def __init__(self, path):
        self.fh = open(path, "w")
        self.w = 2

    @property
    def area(self):
        return self.w * 2

    def __del__(self):
        self.fh.write(f"finalized {{self.area}}")

def make():
    box = Box("box.txt")
    box.w = 3
    return box

box = make()
{then}print("made")
"""
BOX_WATCHED = {"trace_classname_list": [["Box", ["$item.area"], []]]}


LIFETIMES = {
    # The file object is dropped while a watched line is examined: its buffer is
    # written when the program drops it, not when the frame ends.
    "buffered file": ("""\
        def save(path):
            fh = open(path, "w")
            fh.write("hello")
            fh = None
            with open(path) as back:
                print(repr(back.read()))

        save("out.txt")
        """, {"trace_var_list": ["fh"]}),
    "weak reference": ("""\
        import weakref

        class Thing:
            pass

        def drop():
            f = Thing()
            ref = weakref.ref(f)
            f = None
            print("dead" if ref() is None else "alive")

        drop()
        """, {"trace_var_list": ["f"]}),
    "generator frame": ("""\
        import weakref

        class Thing:
            pass

        def steps():
            item = Thing()
            ref = weakref.ref(item)
            item = None
            yield ref() is None
            item = 2
            yield item

        print(list(steps()))
        """, {"trace_var_list": ["item"]}),
    "thread frame": ("""\
        import threading
        import weakref

        class Thing:
            pass

        seen = []

        def work():
            value = Thing()
            ref = weakref.ref(value)
            value = None
            seen.append(ref() is None)

        t = threading.Thread(target=work)
        t.start()
        t.join()
        print(seen)
        """, {"trace_var_list": ["value"]}),
    # The program's own locals() dict keeps what it held when the program took it.
    "locals() held by the program": ("""\
        def held():
            x = 1
            d = locals()
            x = 2
            x = 3
            print(d)

        held()
        """, {"trace_var_list": ["x"]}),
    # Instances registered for their read-only properties are finalized at exit: the
    # data that __del__ writes to a file the instance owns reaches the file.
    "registered instance finalized at exit": (BOX_PROGRAM.format(then=""), BOX_WATCHED),
    # The same after the program removed ostrel from sys.modules and imported it again.
    "registered instance finalized at exit after a second import": (
        BOX_PROGRAM.format(then='sys.modules.pop("ostrel", None)\nimport ostrel\n'),
        BOX_WATCHED),
}


@pytest.mark.parametrize("source, config", LIFETIMES.values(), ids=LIFETIMES.keys())
def test_objects_are_freed_when_the_plain_run_frees_them(both_runs, source, config):
    files = ("box.txt",) if "Box" in source else ()
    plain, traced, records, plain_files, traced_files = both_runs(source, config, files)
    assert plain[2] == 0, plain[1]
    assert traced == plain
    assert traced_files == plain_files
    assert records  # the watched statements were examined


def record(name, old, new):
    """A VALUE CHANGED3 record from its variable on."""
    return f"{name}{COMMA}from {old} to {new}"


def changes(records):
    return [r.split(" Variable:", 1)[1] for r in records]


PREDICTIONS = {
    "slice": ("""\
        def f():
            items = [1, 2, 3, 4]
            items[1:3] = [9]
        f()
        """, ["items"], [record("items", "None", "[1, 2, 3, 4]"),
                     record("items", "[1, 2, 3, 4]", "[1, 9, 4]")], []),
    "slice with a step": ("""\
        def f():
            items = [1, 2, 3, 4]
            lo = 0
            items[lo::2] = [7, 8]
        f()
        """, ["items"], [record("items", "None", "[1, 2, 3, 4]"),
                     record("items", "[1, 2, 3, 4]", "[7, 2, 8, 4]")], []),
    "extended slice": ("""\
        table = {}
        table[1:2, ::3] = 5
        """, ["table"],
        [record("table", "None", "{}"),
         record("table", "{}", "{(slice(1, 2, None), slice(None, None, 3)): 5}")], []),
    "slice deleted": ("""\
        items = [1, 2, 3, 4]
        del items[:2]
        """, ["items"], [record("items", "None", "[1, 2, 3, 4]"),
                     record("items", "[1, 2, 3, 4]", "[3, 4]")], []),
    "private attribute in a method": ("""\
        class Counter:
            def __init__(self):
                self.__n = 5

            def get(self):
                total = self.__n
                return total

        Counter().get()
        """, ["total"], [record("total", "None", "5")], []),
    "private name in a nested function of a method of a class with underscores": ("""\
        class __Hidden:
            __base = 10

            def get(self):
                def inner():
                    total = self.__base + 1
                    return total
                return inner()

        __Hidden().get()
        """, ["total"], [record("total", "None", "11")], []),
    "private local name": ("""\
        class Counter:
            def bump(self):
                __k = 1
                __k += 2

        Counter().bump()
        """, ["__k"], [record("__k", "None", "1"), record("__k", "1", "3")], []),
    "free variable of a class body": ("""\
        def outer():
            descr = 5
            class Holder:
                a = descr
            return Holder.a
        outer()
        """, ["a"], [record("a", "None", "5")], []),
    "free variable of a class body in a class body": ("""\
        def outer():
            v = 7
            class Outer:
                class Inner:
                    b = v
        outer()
        """, ["b"], [record("b", "None", "7")], []),
    # The class body's inlined comprehension holds a hidden local of the same name.
    "free variable of a class body with a comprehension": ("""\
        def outer():
            k = 3
            class Body:
                a = k
                b = [k for _ in range(2)]
        outer()
        """, ["a"], [record("a", "None", "3")], []),
    # An operand that raises when the statement runs raises for the prediction too.
    "slice bound that raises": ("""\
        items = [1, 2]
        try:
            items[1:missing] = [3]
        except NameError:
            pass
        """, ["items"], [record("items", "None", "[1, 2]"),
                     record("items", "[1, 2]", "unknown 2")],
        [ERR + "name 'missing' is not defined"]),
    "private attribute that is missing": ("""\
        class Counter:
            def get(self):
                total = self.__gone

        try:
            Counter().get()
        except AttributeError:
            pass
        """, ["total"], [record("total", "None", "unknown 2")],
        [ERR + "'Counter' object has no attribute '_Counter__gone'"]),
}


@pytest.mark.parametrize("source, names, expected, errors", PREDICTIONS.values(),
                         ids=PREDICTIONS.keys())
def test_operands_are_evaluated_as_the_statement_evaluates_them(both_runs, source, names,
                                                                expected, errors):
    plain, traced, records, _, _ = both_runs(source, {"trace_var_list": names})
    assert plain[2] == 0, plain[1]
    out, err, status = traced
    assert [line for line in out.splitlines() if line.startswith(ERR)] == errors
    rest = "".join(line for line in out.splitlines(True) if not line.startswith(ERR))
    assert (rest, err, status) == plain
    assert changes(records) == expected


def test_compiling_a_statement_s_text_warns_nothing(both_runs, monkeypatch):
    # Both runs compile the module (no cached byte code), and warn once each.
    monkeypatch.setenv("PYTHONDONTWRITEBYTECODE", "1")
    helper = """\
        def f():
            x = 1
            y = x is 1
            return y
        """
    plain, traced, records, _, _ = both_runs("import helper\nprint(helper.f())\n",
                                             {"trace_var_list": ["y"]},
                                             modules={"helper.py": helper})
    assert "SyntaxWarning" in plain[1]
    assert traced == plain
    assert changes(records) == [record("y", "None", "True")]
