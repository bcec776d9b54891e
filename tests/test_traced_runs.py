"""Small projects run through the real launcher and traced by the real callback: the
result file and the terminal output are compared byte for byte."""

import textwrap

import pytest

from hook_expect import COMMA, RECORD

ARROW = "\u2193"


def header(target):
    return f"-----------------{target}:"


def called(path, line, text):
    return f"{ARROW}-----------------{path} line {line}:{text} CALLED:"


def changed3(path, line, text, name, old, new):
    return f"{RECORD}VALUE CHANGED3 in {path} line {line}:{text} Variable:{name}{COMMA}from {old} to {new}"


def lines(*items):
    return "".join(item + "\n" for item in items)


@pytest.fixture
def project(tmp_path):
    folder = tmp_path / "game"
    folder.mkdir()

    def write(name, text):
        path = folder / name
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return path

    return write


def test_variable_in_a_function_and_at_the_top_level(project, traced_run):
    main = project(
        "main.py",
        """\
        def work():
            total = 1
            total += 2
            print("work done")
            return total

        total = 0
        work()
        total = 5  # back at the top
        print("end", total)
        """,
    )
    out, err, status, result = traced_run(main, trace_var_list=["total"], print_directly=True)
    records = lines(
        header("<total>"),
        changed3(main, 7, "total = 0", "total", "None", "0"),
        header("<total>"),
        called(main, 8, "work()"),
        # Before its first assignment the local name still finds the global.
        changed3(main, 2, "total = 1", "total", "0", "1"),
        header("<total>"),
        called(main, 8, "work()"),
        changed3(main, 3, "total += 2", "total", "1", "3"),
        header("<total>"),
        changed3(main, 9, "total = 5", "total", "0", "5"),
    )
    assert (err, status) == ("", 0)
    assert result.decode("utf-8") == records
    # Each line is echoed after it was written; the program's own output in between.
    echoed = records.splitlines(keepends=True)
    assert out == "".join(echoed[:8]) + "work done\n" + "".join(echoed[8:]) + "end 5\n"


def test_list_across_two_files_with_its_caller_chain(project, traced_run):
    helper = project(
        "helper.py",
        """\
        def add_item(items, value):
            items.append(value)
        """,
    )
    main = project(
        "main.py",
        """\
        from helper import add_item


        def build():
            items = []
            add_item(items, "a")
            return items


        print(build())
        """,
    )
    out, err, status, result = traced_run(main, trace_list_list=["items"], print_directly=3)
    assert (err, status) == ("", 0)
    assert result.decode("utf-8") == lines(
        header("<items>"),
        called(main, 10, "print(build())"),
        changed3(main, 5, "items = []", "items", "None", "[]"),
        header("<items>"),
        called(main, 10, "print(build())"),
        called(main, 6, 'add_item(items, "a")'),
        changed3(helper, 2, "items.append(value)", "items", "[]", "['a']"),
    )
    # Simple mode echoes each record from the script's file name on, and no chains.
    assert out == lines(
        f"{RECORD}main.py line 5:items = [] Variable:items{COMMA}from None to []",
        f"{RECORD}helper.py line 2:items.append(value) Variable:items{COMMA}from [] to ['a']",
        "['a']",
    )


PLAYER = """\
    class Player:
        def __init__(self, name):
            self.name = name
            self.hp = 10
            self.bag = []

        @property
        def power(self):
            return getattr(self, "_power", 0)

        @power.setter
        def power(self, value):
            self._power = value

        def __repr__(self):
            return "Player(" + getattr(self, "name", "?") + ")"


    def play():
        hero = Player("hero")
        extra = Player("extra")
        hero.hp = 7
        hero.bag.append("sword")
        hero.power = 3
        extra.hp = 1
        other = Player("other")


    play()
    """


def test_watched_class_with_an_attribute_a_property_a_list_and_instance_names(
        project, traced_run):
    main = project("main.py", PLAYER)
    out, err, status, result = traced_run(
        main, trace_classname_list=[["Player", ["$item.hp", "$item.power", "$item.bag$List"],
                                     ["hero", "other"]]])
    assert (out, err, status) == ("", "", 0)
    play = called(main, 29, "play()")

    def at(line, text):
        return called(main, line, text)

    def rec(kind, line, text, rest):
        return f"{RECORD}{kind} in {main} line {line}:{text}{rest}"

    hp = f"{COMMA}Player({{}}).hp changed/together with  from [{{}}] to [{{}}]"
    bag = f"{COMMA}Player.bag to new value: []Player({{}})"
    hero_line = at(20, 'hero = Player("hero")')
    extra_line = at(21, 'extra = Player("extra")')
    other_line = at(26, 'other = Player("other")')
    assert result.decode("utf-8") == lines(
        # The first construction on a line that assigns "hero" sets the class up; its
        # text form falls back while the initialiser has not run.
        header("Player(?)"), play, f"{RECORD}Class Created9-Player in {main} line 20:"
        'hero = Player("hero")',
        header("Player(?)"), play, hero_line, rec("VALUE CHANGED10", 2, "def __init__(self, name):",
                                                  bag.format("?")),
        header("Player(hero)"), play, hero_line, rec("VALUE CHANGED5", 4, "self.hp = 10",
                                                     hp.format("hero", "None", "10")),
        header("Player(hero)"), play, hero_line, rec("VALUE CHANGED10", 5, "self.bag = []",
                                                     bag.format("hero")),
        # "extra" is not a watched name: not registered, its own changes still reported.
        header("Player(extra)"), play, extra_line, rec("VALUE CHANGED5", 4, "self.hp = 10",
                                                       hp.format("extra", "None", "10")),
        header("Player(extra)"), play, extra_line, rec("VALUE CHANGED10", 5, "self.bag = []",
                                                       bag.format("extra")),
        header("Player(hero)"), play, rec("VALUE CHANGED5", 22, "hero.hp = 7",
                                          hp.format("hero", "10", "7")),
        header("Player(hero)"), play, rec("VALUE CHANGED9", 23, 'hero.bag.append("sword")',
                                          f"{COMMA}Player.bag to ['sword']"),
        # The first instance reports its property changes too.
        header("Player(hero)"), play, rec("VALUE CHANGED6", 24, "hero.power = 3",
                                          f"{COMMA}Player(hero).power changed/together with."
                                          " from [0] to [3]"),
        header("Player(extra)"), play, rec("VALUE CHANGED5", 25, "extra.hp = 1",
                                           hp.format("extra", "10", "1")),
        header("Player(?)"), play, rec("Class created8-Player", 26, 'other = Player("other")', ""),
        header("Player(other)"), play, other_line, rec("VALUE CHANGED5", 4, "self.hp = 10",
                                                       hp.format("other", "None", "10")),
        header("Player(other)"), play, other_line, rec("VALUE CHANGED10", 5, "self.bag = []",
                                                       bag.format("other")),
    )


STOP_MAIN = """\
    import helper


    class Counter:
        def __init__(self):
            self.n = 0

        def __repr__(self):
            return "Counter"


    def run():
        level = 1
        level = 2
        level = 3
        return Counter()


    counter = run()
    helper.go()
    counter.n = 5
    print("finished")
    """

STOP_HELPER = """\
    def go():
        step = 1
        step = 2
    """


@pytest.mark.parametrize("where", ["main", "helper"])
def test_stop_lines(project, traced_run, where):
    helper = project("helper.py", STOP_HELPER)
    main = project("main.py", STOP_MAIN)
    stop = [str(main), 14] if where == "main" else [str(helper), 3]
    out, err, status, result = traced_run(
        main, trace_var_list=["level", "step"], trace_stop_list=[stop],
        trace_classname_list=[["Counter", ["$item.n"], []]])
    assert (err, status) == ("", 0)
    # The stop names the place as records do: the script's own path and line.
    assert out == f"Trace_stop At: {stop[0]} {stop[1]}\nfinished\n"
    run = called(main, 19, "counter = run()")
    level = [
        header("<level>"), run, changed3(main, 13, "level = 1", "level", "None", "1"),
    ]
    if where == "main":
        # Tracing ended before the class's first construction: it stays unwatched.
        assert result.decode("utf-8") == lines(*level)
        return
    n = f"{COMMA}Counter.n changed/together with  from [{{}}] to [{{}}]"
    assert result.decode("utf-8") == lines(
        *level,
        header("<level>"), run, changed3(main, 14, "level = 2", "level", "1", "2"),
        header("<level>"), run, changed3(main, 15, "level = 3", "level", "2", "3"),
        header("Counter"), run, f"{RECORD}Class Created9-Counter in {main} line 16:return Counter()",
        header("Counter"), run, called(main, 16, "return Counter()"),
        f"{RECORD}VALUE CHANGED5 in {main} line 6:self.n = 0" + n.format("None", "0"),
        header("<step>"), called(main, 20, "helper.go()"),
        changed3(helper, 2, "step = 1", "step", "None", "1"),
        # The hooks go on reporting after the stop.
        header("Counter"), f"{RECORD}VALUE CHANGED5 in {main} line 21:counter.n = 5" + n.format("0", "5"),
    )


def test_a_stop_line_ends_tracing_when_its_message_cannot_be_printed(project, traced_run):
    main = project(
        "main.py",
        """\
        import sys
        def f():
            x = 1
            x = 2
            x = 3
            return x
        sys.stdout.close()
        print(f(), file=sys.stderr)
        """,
    )
    out, err, status, result = traced_run(main, trace_var_list=["x"],
                                          trace_stop_list=[[str(main), 4]])
    assert (out, status) == ("", 0)
    assert err == "3\n"
    assert [x for x in result.decode("utf-8").splitlines() if x.startswith(RECORD)] == [
        changed3(main, 3, "x = 1", "x", "None", "1")]


def test_threads(project, traced_run):
    main = project(
        "main.py",
        """\
        import threading


        def worker(n):
            count = n
            count += 10


        threads = [threading.Thread(target=worker, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
            t.join()
        count = -1
        """,
    )
    out, err, status, result = traced_run(main, trace_var_list=["count"])
    assert (out, err, status) == ("", "", 0)
    text = result.decode("utf-8")
    expected = []
    for i in range(3):
        expected += [changed3(main, 5, "count = n", "count", "None", i),
                     changed3(main, 6, "count += 10", "count", i, i + 10)]
    expected.append(changed3(main, 13, "count = -1", "count", "None", "-1"))
    assert [x for x in text.splitlines() if x.startswith(RECORD)] == expected
    # A thread's chain passes the bootstrap's run wrapper: a line before the script's
    # first, shown without text.
    blocks = text.split(header("<count>") + "\n")[1:]
    assert [called(main, -1, "") in block for block in blocks] == [True] * 6 + [False]


def test_names_of_the_script_do_not_change_the_thread_wrapper(project, traced_run):
    # The script binds the names that the bootstrap itself uses: the run is the plain
    # run, its thread traced.
    main = project(
        "main.py",
        """\
        import threading
        import os as sys
        ostrel = None


        def original_run(*args, **kwargs):
            print("the script's own original_run ran")


        def worker():
            count = 1


        t = threading.Thread(target=worker)
        t.start()
        t.join()
        print("done")
        """,
    )
    out, err, status, result = traced_run(main, trace_var_list=["count"])
    assert (out, err, status) == ("done\n", "", 0)
    assert [x for x in result.decode("utf-8").splitlines() if x.startswith(RECORD)] == [
        changed3(main, 11, "count = 1", "count", "None", 1)]


def test_records_that_cannot_be_written_are_dropped_once_told(project, traced_run):
    main = project(
        "main.py",
        """\
        import ostrel


        class Unit:
            def __init__(self):
                self.hp = 1


        def change():
            ostrel.trace_result_file = "/nonexistent-folder/trace_result.txt"
            score = 1
            unit = Unit()
            unit.hp = 2
            score = 2
            return score


        print(change())
        """,
    )
    out, err, status, result = traced_run(
        main, trace_var_list=["score"], trace_classname_list=[["Unit", ["$item.hp"], []]])
    assert (out, status, result) == ("2\n", 0, b"")
    assert err == ("ostrel: a trace record could not be written and is dropped: [Errno 2] No "
                   "such file or directory: '/nonexistent-folder/trace_result.txt'\n")


def test_a_project_file_with_a_byte_order_mark_keeps_its_first_line(project, traced_run):
    (project("main.py", "import helper\n").parent / "helper.py").write_bytes(
        "\ufeffcount = 1\ncount = 2\n".encode("utf-8"))
    main = project("main.py", "import helper\n")
    helper = main.parent / "helper.py"
    out, err, status, result = traced_run(main, trace_var_list=["count"])
    assert (out, err, status) == ("", "", 0)
    assert [x for x in result.decode("utf-8").splitlines() if x.startswith(RECORD)] == [
        changed3(helper, 1, "count = 1", "count", "None", "1"),
        changed3(helper, 2, "count = 2", "count", "1", "2"),
    ]


def test_a_run_that_watches_only_classes_stops_at_its_stop_lines(project, traced_run):
    main = project(
        "main.py",
        """\
        def run():
            a = 1
            b = 2
            print("not reached")


        run()
        print("end")
        """,
    )
    out, err, status, result = traced_run(
        main, trace_classname_list=[["Unit", ["$item.hp"], []]], trace_stop_list=[[str(main), 3]])
    assert (out, err, status, result) == (f"Trace_stop At: {main} 3\nnot reached\nend\n", "", 0, b"")


def test_the_callback_as_the_program_sees_it(project, traced_run):
    """sys.gettrace() gives the callback; a frame's own local trace function is called
    for its events; rebinding module values takes effect at the next event."""
    main = project(
        "main.py",
        """\
        import sys
        import ostrel

        seen = []


        def mine(frame, event, arg):
            seen.append((event, frame.f_lineno))
            return mine


        def own_tracer():
            sys._getframe().f_trace = mine
            x = 1
            return x


        def change(n):
            total = n
            return total


        print(sys.gettrace() is ostrel.trace_fun_class_or_var)
        own_tracer()
        print(seen)
        change(1)
        ostrel.scanned_files = []
        change(2)
        ostrel.scanned_files = [ostrel.project_main_file, "<string>"]
        change(3)
        """,
    )
    out, err, status, result = traced_run(main, trace_var_list=["total"])
    # The script runs as the child program's text: its frames count lines from there.
    assert (out, err, status) == ("True\n[('line', 33), ('line', 34), ('return', 34)]\n", "", 0)
    assert [x.rsplit(" ", 1)[1] for x in result.decode("utf-8").splitlines()
            if x.startswith(RECORD)] == ["1", "3"]


def test_class_set_up_keeps_what_the_class_had(project, traced_run):
    """The set-up at the first construction: a watched property keeps its type, getter,
    deleter and doc (one whose type setter() cannot rebuild is left alone, the rest of the
    class watched);
    __setattr__ is replaced only when plain attributes are watched; an initialiser
    running for a subclass instance does not set the base class up."""
    main = project(
        "main.py",
        """\
        class Typed(property):
            pass


        class Gadget:
            def __init__(self):
                self.level = 1

            def get_level(self):
                "the level"
                return self._level

            def set_level(self, value):
                self._level = value

            def del_level(self):
                del self._level

            level = Typed(get_level, set_level, del_level)


        class Special(Gadget):
            pass


        class Narrow(property):
            def __init__(self, fget, fset):  # setter() cannot make one of these
                super().__init__(fget, fset)

            def __get__(self, obj, owner=None):
                return self if obj is None else 10 * super().__get__(obj, owner)


        class Knob:
            def __init__(self):
                self.turn = 1
                self.n = 0

            def _get(self):
                return self._turn

            def _set(self, value):
                self._turn = value

            turn = Narrow(_get, _set)


        def main():
            Special()
            print("after a subclass:", Gadget.__init__ is Gadget.__dict__["__init__"]
                  and type(Gadget.__init__).__name__)
            g = Gadget()
            prop = Gadget.__dict__["level"]
            print(type(prop).__name__, prop.__doc__, prop.fget is Gadget.get_level,
                  "__setattr__" in Gadget.__dict__, type(Gadget.__init__).__name__)
            g.level = 5
            del g.level
            print(hasattr(g, "_level"))
            k = Knob()
            k.turn = 2
            k.n = 3
            print(type(Knob.__dict__["turn"]).__name__, k.turn)


        main()
        """,
    )
    out, err, status, result = traced_run(
        main, trace_classname_list=[["Gadget", ["$item.level"], []],
                                    ["Knob", ["$item.turn", "$item.n"], []]])
    assert (err, status) == ("", 0)
    assert out == ("after a subclass: function\n"
                   "Typed the level True False native_function\n"
                   "False\n"
                   "Narrow 20\n")
    assert [x.split(" in ")[0] for x in result.decode("utf-8").splitlines()
            if x.startswith(RECORD)] == [f"{RECORD}Class Created9-Gadget",
                                          f"{RECORD}VALUE CHANGED6", f"{RECORD}VALUE CHANGED6",
                                          f"{RECORD}Class Created9-Knob",
                                          f"{RECORD}VALUE CHANGED5", f"{RECORD}VALUE CHANGED5"]


def test_instances_made_by_generated_code_are_placed_where_that_code_was_called(
        project, traced_run):
    # A data class's __init__ is code the interpreter generates: the first instance and
    # the next one are both placed at the line that built the data class.
    main = project(
        "main.py",
        """\
        from dataclasses import dataclass, field


        class Box:
            def __init__(self):
                self.w = 1


        @dataclass
        class Crate:
            box: Box = field(default_factory=Box)


        a = Crate()
        b = Crate()
        """,
    )
    out, err, status, result = traced_run(main, trace_classname_list=[["Box", ["$item.w"], []]])
    assert (out, err, status) == ("", "", 0)
    made = [x.split(" CALLED")[0].split("，")[0] for x in result.decode("utf-8").splitlines()
            if x.startswith(RECORD + "Class ")]
    assert made == [f"{RECORD}Class Created9-Box in {main} line 14:a = Crate()",
                    f"{RECORD}Class created8-Box in {main} line 15:b = Crate()"]


def test_one_line_loops_and_module_values_changed_while_running(project, traced_run):
    """Through the interpreter's own events: a watched statement in a one-line loop is
    reported once per visit of the line; a stop line added in place while a function is
    already running hot fires at its next line."""
    main = project(
        "main.py",
        """\
        import ostrel


        def spin(n):
            total = 0
            for i in range(n): total += i
            for i in range(n): total += i
            return total


        def loop(n):
            s = 0
            for i in range(n):
                s += i
            return s


        spin(3)
        loop(200)
        ostrel.stop_line_numbers.append(14 + 19)
        ostrel.trace_stop_list.append(["<string>", 14 + 19])
        loop(3)
        print("after")
        """,
    )
    out, err, status, result = traced_run(main, trace_var_list=["total"])
    # The first loop's line is predicted before `i` exists.
    assert (out, err, status) == ("err when predict variable_copy: name 'i' is not defined\n"
                                  f"Trace_stop At: {main} 14\nafter\n", "", 0)
    assert [x.split(" Variable:")[0].rsplit(" line ", 1)[1] for x in result.decode().splitlines()
            if x.startswith(RECORD)] == ["5:total = 0", "6:for i in range(n): total += i",
                                        "7:for i in range(n): total += i"]


def test_a_line_whose_number_is_watched_elsewhere_is_examined_once(project, traced_run):
    # helper.py line 22 is watched; main.py line 3 runs as line 22 of the program.
    helper = project("helper.py", "\n" * 21 + "count = 1\n")
    main = project(
        "main.py",
        """\
        import ostrel
        def f():
            return 1
        for _ in range(50):
            f()
        print(ostrel.last_lineno, ostrel.pending_file == ostrel.project_main_file)
        ostrel.last_lineno = -1
        f()
        print(ostrel.last_lineno)
        import helper
        """,
    )
    out, err, status, result = traced_run(main, trace_var_list=["count"])
    assert (out, err, status) == ("3 True\n3\n", "", 0)
    assert [x for x in result.decode().splitlines() if x.startswith(RECORD)] == [
        changed3(helper, 22, "count = 1", "count", "None", "1")]


def test_a_class_entry_added_in_place_is_watched_from_its_next_construction(project, traced_run):
    main = project(
        "main.py",
        """\
        import ostrel


        class Unit:
            def __init__(self):
                self.hp = 1

            def __repr__(self):
                return "Unit"


        def work():
            return Unit()


        for _ in range(100):
            work()
        ostrel.trace_classname_list.append(["Unit", ["$item.hp"], []])
        unit = work()
        unit.hp = 2
        """,
    )
    out, err, status, result = traced_run(main, trace_var_list=["nothing"])
    assert (out, err, status) == ("", "", 0)
    assert [x.split(" in ")[0] for x in result.decode().splitlines() if x.startswith(RECORD)] == [
        f"{RECORD}Class Created9-Unit", f"{RECORD}VALUE CHANGED5", f"{RECORD}VALUE CHANGED5"]
