"""launch_traced_program: the bootstrap text, the child's command line, the untraced
runs, the main script run as a plain run would run it, and the argument limit.

The launches here have subprocess.Popen and os.execl replaced while they run. Where a
child must really run, the test runs the recorded command line itself, with a stand-in
trace callback (tests/fixtures/launch_stub) and the test copy of the module on
PYTHONPATH."""

import errno
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import child_env

STUB = Path(__file__).parent / "fixtures" / "launch_stub"
NO_FOLDER = "No folder_path, run without trace now.\n"
NOTHING_WATCHED = "No trace info selected, run without trace now.\n"


class Launch:
    """Calls launch_traced_program with the process functions replaced by recorders."""

    def __init__(self, ostrel, monkeypatch):
        self.ostrel = ostrel
        self.monkeypatch = monkeypatch
        self.started = []  # (args, keywords) of each Popen call
        self.replaced = []  # arguments of each os.execl call
        self.popen = lambda *args, **kwargs: self.started.append((args, kwargs))

    def __call__(self, **values):
        for name, value in values.items():
            setattr(self.ostrel, name, value)
        with self.monkeypatch.context() as m:
            m.setattr(subprocess, "Popen", self.popen)
            m.setattr(os, "execl", lambda *args: self.replaced.append(args))
            self.ostrel.launch_traced_program()

    @property
    def program(self):
        (args,), _ = self.started[-1]
        return args[3]


@pytest.fixture
def launch(ostrel, monkeypatch):
    return Launch(ostrel, monkeypatch)


@pytest.fixture
def project(tmp_path):
    """A project folder; write(text or bytes) makes its main.py and returns its path."""
    folder = tmp_path / "proj"
    folder.mkdir()

    def write(content, name="main.py"):
        path = folder / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8", newline="")
        return path

    return write


def watching(main_file, **values):
    """Module values for a traced launch of `main_file` that watches one variable."""
    config = {
        "folder_path": str(main_file.parent),
        "project_main_file": str(main_file),
        "trace_classname_list": [],
        "trace_var_list": ["score"],
        "trace_list_list": [],
        "trace_stop_list": [],
        "print_directly": True,
    }
    config.update(values)
    return config


def stub_env(module_dir, tmp_path, **extra):
    env = child_env(module_dir)
    env["PYTHONPATH"] = str(STUB) + os.pathsep + env["PYTHONPATH"]
    env["OSTREL_STUB_LOG"] = str(tmp_path / f"lines{len(list(tmp_path.glob('lines*')))}.json")
    env.update(extra)
    return env


def run_with_stub(args, module_dir, tmp_path, cwd, **extra):
    """Runs `args` with the stand-in callback; returns the process and the top-level lines."""
    env = stub_env(module_dir, tmp_path, **extra)
    done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True,
                          encoding="utf-8", timeout=60)
    log = Path(env["OSTREL_STUB_LOG"])
    return done, json.loads(log.read_text(encoding="utf-8")) if log.exists() else None


# --- The bootstrap and the command line ---------------------------------------------------


@pytest.mark.parametrize(
    "mode, values, lines_6_to_13",
    [
        (
            "full",
            {
                "trace_classname_list": [["Player", ["$item.hp", "$item.items$List"], ["p1"]]],
                "trace_var_list": ["score", "level"],
                "trace_list_list": ["queue"],
                "print_directly": True,
            },
            [
                "ostrel.trace_classname_list="
                "[['Player', ['$item.hp', '$item.items$List'], ['p1']]]",
                "ostrel.trace_var_list=['score', 'level']",
                "ostrel.trace_list_list=['queue']",
                None,  # the paths, below
                None,
                "ostrel.add_lines_lens=18",
                "ostrel.trace_stop_list=[[{main!r}, 12], [{main!r}, 40]]",
                "ostrel.print_directly=True",
            ],
        ),
        (
            "simple",
            {"trace_var_list": ["score"], "trace_stop_list": [], "print_directly": 3},
            [
                "ostrel.trace_classname_list=[]",
                "ostrel.trace_var_list=['score']",
                "ostrel.trace_list_list=[]",
                None,
                None,
                "ostrel.add_lines_lens=18",
                "ostrel.trace_stop_list=[]",
                "ostrel.print_directly=3",
            ],
        ),
        (
            "print off",
            {"trace_classname_list": [["Player", [], []]], "print_directly": False},
            [
                "ostrel.trace_classname_list=[['Player', [], []]]",
                "ostrel.trace_var_list=['score']",
                "ostrel.trace_list_list=[]",
                None,
                None,
                "ostrel.add_lines_lens=18",
                "ostrel.trace_stop_list=[[{main!r}, 12], [{main!r}, 40]]",
                "ostrel.print_directly=False",
            ],
        ),
    ],
)
def test_bootstrap_text_and_command_line(launch, project, module_dir, mode, values,
                                         lines_6_to_13):
    script = "score = 1\nprint(score)\n"
    main = project(script)
    main_text = str(main)
    config = watching(main, trace_stop_list=[[main_text, 12], [main_text, 40]])
    config.update(values)
    launch(**config)

    folder = str(main.parent)
    lines_6_to_13 = list(lines_6_to_13)
    lines_6_to_13[3] = (
        f"ostrel.project_main_file={main_text!r}; sys.argv[0] = ostrel.project_main_file; "
        f"__file__ = {main_text!r}"
    )
    lines_6_to_13[4] = (
        f"ostrel.folder_path={folder!r}; "
        f"sys.flags.safe_path or sys.path.__setitem__(0, {folder!r})"
    )
    bootstrap = [
        "",
        "import sys",
        "import threading",
        f"sys.path.append({str(module_dir)!r})",
        "import ostrel",
        *(line.format(main=main_text) for line in lines_6_to_13),
        "sys.settrace(ostrel.trace_fun_class_or_var)",
        "original_run = threading.Thread.run",
        "def traced_run(*args, _settrace=sys.settrace, _ostrel=ostrel, _run=original_run, "
        "**kwargs):",
        "    _settrace(_ostrel.trace_fun_class_or_var)",
        "    _run(*args, **kwargs)",
        "threading.Thread.run = traced_run; "
        "sys._getframe().f_trace = ostrel.trace_fun_class_or_var",
    ]
    assert len(bootstrap) == 19
    expected = "\n".join(bootstrap) + "\n" + script
    assert launch.started == [(([sys.executable, "-u", "-c", expected],),
                               {"start_new_session": True})]
    assert launch.replaced == []
    assert launch.ostrel.add_lines_lens == 18


def test_module_folder_is_taken_from_the_module_file_at_each_launch(launch, project):
    main = project("x = 1\n")
    launch.ostrel.__file__ = "/elsewhere/lib/ostrel.so"
    launch(**watching(main))
    launch.ostrel.__file__ = "relative/ostrel.so"
    launch()
    line_4 = [p.split("\n")[3] for ((args,), _) in launch.started for p in [args[3]]]
    assert line_4 == [
        "sys.path.append('/elsewhere/lib')",
        f"sys.path.append({os.path.abspath('relative')!r})",
    ]


def test_windows_start_has_no_session_keyword(launch, project, monkeypatch):
    main = project("x = 1\n")
    monkeypatch.setattr(os, "name", "nt")
    launch(**watching(main))
    monkeypatch.undo()
    assert [kwargs for _, kwargs in launch.started] == [{}]


def test_each_launch_empties_the_result_file_and_starts_a_child(launch, project):
    main = project("x = 1\n")
    result = Path(launch.ostrel.trace_result_file)
    result.write_text("-↓--------old record\n", encoding="utf-8")
    launch(**watching(main))
    assert result.read_text(encoding="utf-8") == ""
    result.write_text("-↓--------first run\n", encoding="utf-8")
    launch()
    assert result.read_text(encoding="utf-8") == ""
    assert len(launch.started) == 2


HOSTILE_VALUES = {
    "trace_classname_list": [["K'", ["$item.a\n", '$item.b"$List'], ["i\\", "j\r"]]],
    "trace_var_list": ["a'b", 'c"d', "e\\f", "g\nimport os; os._exit(3)", "\u2028", "ü"],
    "trace_list_list": ["')\nimport os; os._exit(4) #"],
    "print_directly": 3,
}


def test_hostile_names_and_paths_read_back_unchanged_in_the_child(launch, tmp_path, module_dir):
    folder = tmp_path / "it's a \"dir\" \\ with\nnew line and ü"
    folder.mkdir()
    main = folder / "ma'in\\.py"
    main.write_text(
        "import json, ostrel, sys\n"
        "names = ['trace_classname_list', 'trace_var_list', 'trace_list_list',\n"
        "         'project_main_file', 'folder_path', 'add_lines_lens', 'trace_stop_list',\n"
        "         'print_directly']\n"
        "print(json.dumps({n: getattr(ostrel, n) for n in names}))\n"
        "print(sys._getframe().f_lineno)\n",
        encoding="utf-8",
    )
    config = watching(main, trace_stop_list=[[str(main), 2]], **HOSTILE_VALUES)
    launch(**config)
    (args,), _ = launch.started[0]
    done, _ = run_with_stub(args, module_dir, tmp_path, folder)
    assert done.returncode == 0, done.stderr
    values, line = done.stdout.splitlines()
    config["add_lines_lens"] = 18
    assert json.loads(values) == config
    assert line == str(6 + 19)  # script line 6 is program line 25: 19 bootstrap lines


class Shifty:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize(
    "values",
    [{"print_directly": Shifty("1\nimport os")}, {"trace_var_list": Shifty("['x']\r")}],
)
def test_a_value_whose_text_takes_two_lines_is_refused(launch, project, values):
    main = project("x = 1\n")
    with pytest.raises(ValueError, match="cannot be written on one line"):
        launch(**watching(main, **values))
    assert launch.started == []


# --- Untraced runs -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, message, emptied",
    [
        ({"folder_path": ""}, NO_FOLDER, False),
        ({"trace_var_list": [], "trace_stop_list": [["main.py", 1]]}, NOTHING_WATCHED, True),
        ({"trace_var_list": [], "print_directly": 3}, NOTHING_WATCHED, True),  # simple mode
    ],
)
def test_untraced_runs_replace_the_process(launch, project, capsys, values, message, emptied):
    main = project("x = 1\n")
    result = Path(launch.ostrel.trace_result_file)
    result.write_text("-↓--------kept\n", encoding="utf-8")
    launch(**watching(main, **values))
    assert capsys.readouterr().out == message
    assert launch.started == []
    assert launch.replaced == [(sys.executable, sys.executable, str(main))]
    assert result.read_text(encoding="utf-8") == ("" if emptied else "-↓--------kept\n")
    assert launch.ostrel.add_lines_lens == (18 if emptied else 0)


@pytest.mark.parametrize("values, message", [({"folder_path": ""}, NO_FOLDER),
                                             ({"trace_var_list": []}, NOTHING_WATCHED)])
def test_untraced_message_comes_before_the_script_output(module_dir, project, values, message):
    # Standard output is a pipe here, so the message sits in a buffer that exec drops.
    main = project("print('plain run')\n")
    config = watching(main, **values)
    code = "import ostrel\n" + "".join(f"ostrel.{k} = {v!r}\n" for k, v in config.items())
    code += "ostrel.launch_traced_program()\nprint('not replaced')\n"
    env = child_env(module_dir)
    env.pop("PYTHONUNBUFFERED", None)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=60)
    assert (done.stdout, done.stderr, done.returncode) == (message + "plain run\n", "", 0)


# --- The main script runs as a plain run would run it --------------------------------------

SCRIPTS = {
    "plain": (
        "import sys\n"
        "print(__name__, __file__, sys.argv, sys.path[0], __doc__)\n"
        "total = 0\n"
        "for i in range(3):\n"
        "    total += i\n"
        "print(total)\n"
    ),
    "docstring, comments, future": (
        "#!/usr/bin/env python3\n"
        "# -*- coding: utf-8 -*-\n"
        '"""Main program.\n'
        "\n"
        'It says "hello".\n'
        '"""\n'
        "# a comment between\n"
        "\n"
        "from __future__ import annotations\n"
        "import sys\n"
        "def f(x: Undefined) -> int:\n"
        "    return 1\n"
        "print(f.__annotations__, __doc__, sys.argv, annotations.mandatory)\n"
    ),
    "multi-line futures": (
        "from __future__ import (\n"
        "    annotations,\n"
        "    generator_stop,\n"
        ")\n"
        "from __future__ \\\n"
        "    import division  # continued\n"
        "def g() -> Later: pass\n"
        "print(g.__annotations__, __file__)\n"
    ),
    "futures sharing lines": (
        "'doc'; from __future__ import annotations; from __future__ import division\n"
        "from __future__ import (generator_stop\n"
        "    ); y = 2\n"
        "def h(a: Nope): pass\n"
        "print(h.__annotations__, y, __doc__)\n"
    ),
    "future continued by backslashes": (
        "from __future__ import (\n"
        "    annotations\n"
        ")\\\n"
        "; from __future__ import (division\n"
        "    )\\\n"
        "   \\\n"
        "   ;  from __future__ import (generator_stop\n"
        "    ) \\\n"
        ";\n"
        "from __future__ import (nested_scopes\n"
        "    );\\\n"
        "x = 2\n"
        "def h(a: Nope): pass\n"
        "print(h.__annotations__, x)\n"
    ),
    "byte-order mark": (
        "\ufefffrom __future__ import annotations\n"
        "def k(a: Missing): pass\n"
        "print(k.__annotations__)\n"
    ),
}


@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
@pytest.mark.parametrize("name", list(SCRIPTS))
def test_script_runs_and_is_traced_as_a_plain_run(launch, project, module_dir, tmp_path, name,
                                                  line_end):
    main = project(SCRIPTS[name].replace("\n", line_end))
    launch(**watching(main))
    (args,), _ = launch.started[0]
    traced, traced_lines = run_with_stub(args, module_dir, tmp_path, main.parent)
    plain, plain_lines = run_with_stub([sys.executable, str(main)], module_dir, tmp_path,
                                       main.parent, OSTREL_STUB_PLAIN="1")
    assert plain.returncode == 0, plain.stderr
    assert (traced.stdout, traced.stderr, traced.returncode) == (plain.stdout, "", 0)
    # The top level of the main script is traced, line for line as in the plain run.
    assert traced_lines == plain_lines
    assert len(plain_lines) >= 3


def test_traceback_of_the_main_script_names_string_and_counts_19_lines_more(
        launch, project, module_dir, tmp_path):
    # What the window's attention note tells the user.
    main = project("score = 1\n\nraise ValueError(score)\n")
    launch(**watching(main))
    (args,), _ = launch.started[0]
    traced, _ = run_with_stub(args, module_dir, tmp_path, main.parent)
    plain, _ = run_with_stub([sys.executable, str(main)], module_dir, tmp_path, main.parent,
                             OSTREL_STUB_PLAIN="1")
    assert f'File "{main}", line 3, in <module>' in plain.stderr
    assert 'File "<string>", line 22, in <module>' in traced.stderr
    assert traced.stderr.endswith("ValueError: 1\n") and traced.returncode == 1


def test_script_folder_on_the_import_path_is_the_real_one(launch, tmp_path, module_dir):
    real = tmp_path / "real"
    real.mkdir()
    (real / "helper.py").write_text("NAME = 'helper beside the script'\n", encoding="utf-8")
    (real / "main.py").write_text("import sys, helper\nprint(sys.path[0], __file__, helper.NAME)\n",
                                  encoding="utf-8")
    (tmp_path / "link").symlink_to(real, target_is_directory=True)
    main = tmp_path / "link" / "main.py"
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    launch(**watching(main))
    (args,), _ = launch.started[0]
    traced, _ = run_with_stub(args, module_dir, tmp_path, elsewhere)
    plain, _ = run_with_stub([sys.executable, str(main)], module_dir, tmp_path, elsewhere)
    assert traced.stdout == plain.stdout == f"{real} {main} helper beside the script\n"
    # In safe-path mode neither run puts the script's folder on the path.
    safe, _ = run_with_stub(args, module_dir, tmp_path, elsewhere, PYTHONSAFEPATH="1")
    assert "No module named 'helper'" in safe.stderr


@pytest.mark.parametrize(
    "script",
    [
        "from __future__ import annotations\nx = (\n",  # does not parse: passed as it is
        "import os\nfrom __future__ import annotations\n",  # too late: an error as in a plain run
    ],
)
def test_script_with_misplaced_or_broken_futures_is_passed_unchanged(launch, project, script):
    main = project(script)
    launch(**watching(main))
    program = launch.program
    assert program.startswith("\nimport sys\n")
    assert program.split("\n", 19)[19] == script


@pytest.mark.parametrize(
    "content, error",
    [(b"x = '\xff'\n", UnicodeDecodeError), (None, FileNotFoundError)],
)
def test_unreadable_script_starts_nothing(launch, project, content, error):
    main = project(content) if content else project("").with_name("missing.py")
    result = Path(launch.ostrel.trace_result_file)
    result.write_text("-↓--------old\n", encoding="utf-8")
    with pytest.raises(error):
        launch(**watching(main))
    assert launch.started == []
    assert result.read_text(encoding="utf-8") == ""
    assert launch.ostrel.add_lines_lens == 18


# --- The argument limit --------------------------------------------------------------------


def linux_bytes(args):
    return len(os.fsencode(args[3]))


def windows_characters(args):
    return len(subprocess.list2cmdline(args))


def main_of_size(launch, project, size, measure, heavy, name="main.py"):
    """A main script whose child command line gives measure(args) == size. `heavy`
    counts twice: 'é' is two bytes in UTF-8, '"' is escaped on a Windows command line."""
    start = "x = 1\n"
    launch(**watching(project(start, name)))
    (args,), _ = launch.started.pop()
    need = size - measure(args) - 1
    script = start + "#" + heavy * (need // 4) + "#" * (need - 2 * (need // 4))
    assert measure(args[:3] + [args[3][: -len(start)] + script]) == size
    return project(script, name)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux argument limit")
def test_a_program_over_one_argument_s_limit_is_refused_with_a_message(
        launch, project, module_dir, tmp_path, capsys):
    limit = 32 * os.sysconf("SC_PAGE_SIZE")  # MAX_ARG_STRLEN, its terminating null included
    largest = main_of_size(launch, project, limit - 1, linux_bytes, "é", "fits.py")
    too_big = main_of_size(launch, project, limit, linux_bytes, "é", "over.py")
    real_popen = subprocess.Popen
    env = stub_env(module_dir, tmp_path)
    children = []
    launch.popen = lambda args, **kw: children.append(real_popen(args, env=env, **kw))
    launch(**watching(largest))
    assert [child.wait(timeout=60) for child in children] == [0]

    capsys.readouterr()
    launch(**watching(too_big))
    assert len(children) == 1
    assert capsys.readouterr().out == (
        f"Cannot start the traced run: the main script with its bootstrap has {limit} bytes, "
        f"more than the {limit - 1} that one command-line argument can hold (MAX_ARG_STRLEN).\n"
    )
    # The system itself refuses a program of that size.
    args = children[0].args
    with pytest.raises(OSError) as refused:
        real_popen(args[:3] + [args[3] + "#"], env=env)
    assert refused.value.errno == errno.E2BIG


def test_windows_command_line_limit(launch, project, monkeypatch, capsys):
    monkeypatch.setattr(os, "name", "nt")
    largest = main_of_size(launch, project, 32766, windows_characters, '"', "fits.py")
    too_big = main_of_size(launch, project, 32767, windows_characters, '"', "over.py")
    launch(**watching(largest))
    assert len(launch.started) == 1
    launch.started.clear()
    capsys.readouterr()
    launch(**watching(too_big))
    monkeypatch.undo()
    assert launch.started == []
    assert capsys.readouterr().out == (
        "Cannot start the traced run: its command line has 32767 characters, more than the "
        "32766 that Windows allows.\n"
    )


def refusing(code):
    def popen(*args, **kwargs):
        raise OSError(code, os.strerror(code))

    return popen


def test_argument_list_too_long_from_the_system_is_reported(launch, project, capsys):
    main = project("x = 1\n")
    launch(**watching(main))
    size = len(os.fsencode(launch.program))
    launch.popen = refusing(errno.E2BIG)
    capsys.readouterr()
    launch()
    assert capsys.readouterr().out == (
        f"Cannot start the traced run: the main script with its bootstrap ({size} bytes) and "
        "the environment are more than the system accepts for a new program "
        f"(ARG_MAX {os.sysconf('SC_ARG_MAX')} bytes).\n"
    )
    # Any other failure to start is the caller's to see.
    launch.popen = refusing(errno.ENOENT)
    with pytest.raises(FileNotFoundError):
        launch()
