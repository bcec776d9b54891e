"""A traced program ends as its plain run does while daemon threads make watched changes:
the threads are inside the callback or a hook when the interpreter finalizes. Each
program runs many times, as the launcher starts it, with the runs side by side."""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import child_env, set_launch_values

RUNS = 20

# Four daemon threads change a watched thing (or make watched instances) without pause;
# the main thread ends after 0.3 s. The text forms of the values are Python code, run
# inside our record steps.
APPENDERS = """\


        def work():
            while True:
                items.append(1)
                if len(items) > 50:
                    items.pop()


        def start_appenders():
            for _ in range(4):
                threading.Thread(target=work, daemon=True).start()
            time.sleep(0.3)


        start_appenders()
"""

PROGRAMS = {
    "list": (
        """\
        import threading
        import time

        items = []
        """ + APPENDERS + """\
        print("done")
        """,
        {"trace_list_list": ["items"]},
        "Variable:items",
    ),
    "variable": (
        """\
        import threading
        import time


        class Step:
            def __init__(self, n):
                self.n = n

            def __repr__(self):
                return "Step(" + str(self.n) + ")"


        def work():
            step = Step(0)
            while True:
                step = Step(step.n + 1)


        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        print("done")
        """,
        {"trace_var_list": ["step"]},
        "Variable:step",
    ),
    "class attribute": (
        """\
        import threading
        import time


        class Unit:
            def __init__(self):
                self.hp = 0

            def __repr__(self):
                return "Unit(" + str(self.hp) + ")"


        def work(unit):
            while True:
                unit.hp = unit.hp + 1


        for _ in range(4):
            threading.Thread(target=work, args=(Unit(),), daemon=True).start()
        time.sleep(0.3)
        print("done")
        """,
        {"trace_classname_list": [["Unit", ["$item.hp"], []]]},
        ".hp changed/together with",
    ),
    "instances": (
        """\
        import threading
        import time


        class Unit:
            def __init__(self, n):
                self.hp = n
                self.items = [n] * 5

            def __repr__(self):
                return "Unit(" + str(self.hp) + ")"


        def work():
            n = 0
            while True:
                hero = Unit(n)
                hero.hp = n + 1
                n += 1


        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        print("done")
        """,
        {"trace_classname_list": [["Unit", ["$item.hp", "$item.items$List"], ["hero"]]]},
        "Class created8-Unit",
    ),
}


@pytest.fixture
def launch_command(ostrel, monkeypatch):
    """The command line that launch_traced_program starts for a main script and a watch
    configuration (nothing is started)."""

    def command(main_file, **config):
        set_launch_values(ostrel, main_file, config)
        started = []
        with monkeypatch.context() as m:
            m.setattr(subprocess, "Popen", lambda args, **kwargs: started.append(args))
            ostrel.launch_traced_program()
        assert len(started) == 1
        return started[0]

    return command


def run_side_by_side(ostrel, command, folder, runs):
    """Runs `command` `runs` times, several at once, each child with a module copy (and so
    a result file) of its own: (exit status, stdout, stderr, result text) per run."""
    module_file = Path(ostrel.__file__)
    result_path = Path(ostrel.trace_result_file).relative_to(module_file.parent)

    def one(index):
        module_dir = folder / f"module_{index}"
        module_dir.mkdir()
        shutil.copy2(module_file, module_dir)
        try:
            child = subprocess.run(command, cwd=folder, env=child_env(module_dir),
                                   capture_output=True, text=True, encoding="utf-8", timeout=60)
            result = module_dir / result_path
            text = result.read_text(encoding="utf-8") if result.exists() else ""
            return child.returncode, child.stdout, child.stderr, text
        finally:
            shutil.rmtree(module_dir, ignore_errors=True)

    workers = min(runs, max(4, 2 * (os.cpu_count() or 1)))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, range(runs)))


def write_program(tmp_path, text):
    folder = tmp_path / "project"
    folder.mkdir()
    main = folder / "main.py"
    main.write_text(textwrap.dedent(text), encoding="utf-8")
    return main


@pytest.mark.parametrize("kind", list(PROGRAMS))
def test_exit_while_daemon_threads_change_watched_things(kind, tmp_path, ostrel, launch_command):
    text, config, record_text = PROGRAMS[kind]
    main = write_program(tmp_path, text)
    plain = subprocess.run([sys.executable, "-u", str(main)], cwd=main.parent,
                           capture_output=True, text=True, encoding="utf-8", timeout=60)
    assert (plain.returncode, plain.stdout, plain.stderr) == (0, "done\n", "")

    runs = run_side_by_side(ostrel, launch_command(main, **config), main.parent, RUNS)
    outcomes = [(status, out, err) for status, out, err, _ in runs]
    assert outcomes == [(0, plain.stdout, plain.stderr)] * RUNS
    # The threads were traced: every run wrote records of their changes.
    assert all(record_text in result for *_, result in runs)


# A worker thread waits inside the record of its change (the value's text form blocks)
# while the main thread forks. The child ends normally: its exit does not wait for that
# thread, which the child does not have.
FORK_PROGRAM = """\
    import os
    import sys
    import threading
    import time
    import warnings

    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    entered = threading.Event()
    release = threading.Event()


    class Slow:
        def __repr__(self):
            entered.set()
            release.wait()
            return "Slow()"


    class Unit:
        def __init__(self):
            self.hp = 0


    def work():
        unit = Unit()
        unit.hp = Slow()


    worker = threading.Thread(target=work)
    worker.start()
    entered.wait(10)
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    start = time.monotonic()
    _, status = os.waitpid(pid, 0)
    took = time.monotonic() - start
    release.set()
    worker.join()
    print("child", os.waitstatus_to_exitcode(status), "quick" if took < 0.75 else "waited")
    """


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no os.fork")
def test_a_forked_child_exits_without_waiting_for_threads_it_does_not_have(
        tmp_path, ostrel, launch_command):
    main = write_program(tmp_path, FORK_PROGRAM)
    command = launch_command(main, trace_classname_list=[["Unit", ["$item.hp"], []]])
    [(status, out, err, result)] = run_side_by_side(ostrel, command, main.parent, 1)
    assert (status, out, err) == (0, "child 0 quick\n", "")
    assert "to [Slow()]" in result


def test_the_programs_atexit_handlers_run_traced(tmp_path, traced_run):
    main = write_program(
        tmp_path,
        """\
        import atexit
        import threading

        items = []
        total = 0


        def work():
            while True:
                items.append(1)
                if len(items) > 20:
                    items.pop()


        def finish():
            global total
            total = 7
            print("finished", total)


        atexit.register(finish)
        for _ in range(2):
            threading.Thread(target=work, daemon=True).start()
        total = 1
        print("main done")
        """,
    )
    plain = subprocess.run([sys.executable, "-u", str(main)], cwd=main.parent,
                           capture_output=True, text=True, encoding="utf-8", timeout=60)
    out, err, status, result = traced_run(main, trace_var_list=["total"],
                                          trace_list_list=["items"])
    assert (out, err, status) == (plain.stdout, plain.stderr, plain.returncode)
    assert out == "main done\nfinished 7\n"
    text = result.decode("utf-8")
    assert f"{main} line 17:total = 7 Variable:total\uff0cfrom 1 to 7" in text



def test_a_frames_own_trace_function_is_still_called_after_the_exit_step(tmp_path, traced_run):
    """The exit step ends our tracing, not the program's own: a frame's trace function
    sees the same events after it as before."""
    main = write_program(tmp_path, """\
        import atexit
        import sys

        seen = []


        def tracer(frame, event, arg):
            seen.append(event)
            return tracer


        def steps():
            sys._getframe().f_trace = tracer
            total = 1
            total = 2
            return total


        steps()
        before, seen[:] = list(seen), []
        atexit._run_exitfuncs()  # runs the exit step now
        steps()
        print(before, seen)
        """)
    out, err, status, _ = traced_run(main, trace_var_list=["total"])
    assert (err, status) == ("", 0)
    assert out == "['line', 'line', 'line', 'return'] ['line', 'line', 'line', 'return']\n"


FORK_INSIDE_PROGRAM = textwrap.dedent("""\
    import os
    import sys
    import threading
    import time

    items = []


    class Spawner:
        def __init__(self, fork):
            self.n = 0
            self.pid = os.fork() if fork else -1


    Spawner(False)
    spawner = Spawner(True)  # forks inside the watched __init__
    if spawner.pid != 0:
        _, status = os.waitpid(spawner.pid, 0)
        print("child status", status)
        sys.exit(0)
    """) + textwrap.dedent(APPENDERS)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no os.fork")
def test_a_child_forked_inside_our_step_waits_for_its_own_threads(tmp_path, ostrel,
                                                                 launch_command):
    main = write_program(tmp_path, FORK_INSIDE_PROGRAM)
    command = launch_command(main, trace_classname_list=[["Spawner", ["$item.n"], []]],
                             trace_list_list=["items"])
    for status, out, err, _ in run_side_by_side(ostrel, command, main.parent, 20):
        assert (status, out, err) == (0, "child status 0\n", "")


# A daemon thread is inside the program's own operation that a hook of ours wraps (a
# watched class's initialiser or copy method, a watched list's extend reading an
# iterable) and never leaves it. The exit does not wait for that thread.
BUSY_PROGRAM = """\
    import threading
    import time


    class Unit:
        def __init__(self, spin=False):
            self.hp = 0
            self.items = []
            while spin:
                pass

        def copy(self):
            while True:
                pass


    def forever():
        while True:
            pass
        yield


    first = Unit()
    first.hp = 1
    threading.Thread(target=lambda: {call}, daemon=True).start()
    time.sleep(0.3)
    print("done")
    """


@pytest.mark.parametrize("call", ["Unit(True)", "first.copy()", "first.items.extend(forever())"],
                         ids=["init", "copy", "list extend"])
def test_exit_does_not_wait_for_a_thread_inside_the_programs_own_operation(
        call, tmp_path, ostrel, launch_command):
    main = write_program(tmp_path, BUSY_PROGRAM.replace("{call}", call))
    start = time.monotonic()
    plain = subprocess.run([sys.executable, "-u", str(main)], cwd=main.parent,
                           capture_output=True, text=True, encoding="utf-8", timeout=60)
    plain_took = time.monotonic() - start
    assert (plain.returncode, plain.stdout, plain.stderr) == (0, "done\n", "")

    command = launch_command(main, trace_classname_list=[["Unit", ["$item.hp",
                                                                    "$item.items$List"], []]])
    start = time.monotonic()
    [(status, out, err, result)] = run_side_by_side(ostrel, command, main.parent, 1)
    took = time.monotonic() - start
    assert (status, out, err) == (0, plain.stdout, plain.stderr)
    assert ".hp changed/together with" in result  # the program was traced
    # The exit's wait for threads inside our code gives up after 1.5 s.
    assert took < plain_took + 1.2, (took, plain_took)
