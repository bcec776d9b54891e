"""Test harness: the built extension is copied into a temporary folder and imported from
there, so its data folder (beside the module file) is a temporary one too. Subprocesses
get the same copy through PYTHONPATH."""

import contextlib
import importlib.util
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from childrun import bootstrap_text  # noqa: E402
from watch_setup import fresh_registries  # noqa: E402


def _built_extension():
    spec = importlib.util.find_spec("ostrel")
    if spec is None or not spec.origin or not spec.origin.endswith((".so", ".pyd")):
        pytest.exit("ostrel is not installed: run  python -m pip install '.[test]'", 2)
    return Path(spec.origin)


def _step_past_editable_finder():
    """An editable install puts a finder before sys.path that always gives the installed
    module. Naming its build folder in SKBUILD_EDITABLE_SKIP makes it stand aside, here and
    in the children, so that the copy is imported through sys.path and PYTHONPATH."""
    for finder in sys.meta_path:
        path = getattr(finder, "path", None)
        if type(finder).__module__.startswith("_editable_skbc_") and path:
            skipped = os.environ.get("SKBUILD_EDITABLE_SKIP", "")
            os.environ["SKBUILD_EDITABLE_SKIP"] = os.pathsep.join(filter(None, [skipped, path]))


@pytest.fixture(scope="session")
def module_dir(tmp_path_factory):
    """A folder holding a private copy of the extension module."""
    _step_past_editable_finder()
    folder = tmp_path_factory.mktemp("ostrel_module")
    shutil.copy2(_built_extension(), folder)
    return folder


@pytest.fixture(scope="session")
def ostrel_module(module_dir):
    sys.path.insert(0, str(module_dir))
    import ostrel

    assert Path(ostrel.__file__).parent == module_dir
    return ostrel


@pytest.fixture
def ostrel(ostrel_module):
    """The module with the values that tests touch put back to their defaults and an
    empty trace result file."""
    m = ostrel_module
    saved = dict(vars(m))
    m.print_directly = 0
    m.project_main_file = ""
    m.folder_path = ""
    m.add_lines_lens = 0
    m.trace_records = {}
    m.written_records = []
    m.source_lines_cache = {}
    Path(m.trace_result_file).write_text("", encoding="utf-8")
    yield m
    for key in list(vars(m)):
        if key not in saved:
            delattr(m, key)
    for key, value in saved.items():
        setattr(m, key, value)


@pytest.fixture
def om(ostrel):
    """The module with empty watch registries, for the instrumentation tests."""
    fresh_registries(ostrel)
    return ostrel


@pytest.fixture
def result_bytes(ostrel):
    """Reads the trace result file back as bytes."""
    return lambda: Path(ostrel.trace_result_file).read_bytes()


def child_env(module_dir):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(module_dir) + os.pathsep + env.get("PYTHONPATH", "")
    env["PYTHONIOENCODING"] = "utf-8"
    return env


@pytest.fixture
def run_child(module_dir):
    """Runs a script as the launcher does: python -u -c <bootstrap + script> in the
    project folder, with the main script's path as project_main_file."""

    def run(main_file, *, config=None, timeout=60):
        main_file = Path(main_file)
        values = {
            "trace_classname_list": [],
            "trace_var_list": [],
            "trace_list_list": [],
            "project_main_file": str(main_file),
            "folder_path": str(main_file.parent),
            "add_lines_lens": 18,
            "trace_stop_list": [],
            "print_directly": False,
        }
        values.update(config or {})
        program = bootstrap_text(module_dir, values) + main_file.read_text(encoding="utf-8")
        return subprocess.run(
            [sys.executable, "-u", "-c", program],
            cwd=main_file.parent,
            env=child_env(module_dir),
            capture_output=True,
            text=True,
            encoding="utf-8",
            timeout=timeout,
        )

    return run


@pytest.fixture(scope="session")
def display():
    """An X display for window tests: the one in DISPLAY, else an Xvfb started here."""
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        if os.environ.get("CI"):
            pytest.fail("window tests need Xvfb in CI")
        pytest.skip("no X display and no Xvfb on this machine")
    number = 90 + os.getpid() % 500
    proc = subprocess.Popen(
        [xvfb, f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    deadline = time.time() + 10
    while not Path(f"/tmp/.X11-unix/X{number}").exists():
        if proc.poll() is not None or time.time() > deadline:
            proc.kill()
            pytest.fail("Xvfb did not start")
        time.sleep(0.05)
    os.environ["DISPLAY"] = f":{number}"
    try:
        yield os.environ["DISPLAY"]
    finally:
        del os.environ["DISPLAY"]
        proc.terminate()
        proc.wait(timeout=10)


class ChildLaunches:
    """Within `with launches.capture(cwd):`, the children that launch_traced_program
    starts run with their output captured, in `cwd`, with the test copy of the module
    first on the import path; wait() gives (stdout, stderr, exit status, the result
    file's bytes) of the one child started."""

    def __init__(self, ostrel, monkeypatch):
        self.ostrel = ostrel
        self.monkeypatch = monkeypatch
        self.children = []

    @contextlib.contextmanager
    def capture(self, cwd, env=None):
        env = {**child_env(Path(self.ostrel.__file__).parent), **(env or {})}
        real_popen = subprocess.Popen

        def popen(args, **kwargs):
            child = real_popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               cwd=cwd, env=env, **kwargs)
            self.children.append(child)
            return child

        with self.monkeypatch.context() as m:
            m.setattr(subprocess, "Popen", popen)
            yield

    def wait(self, timeout=120):
        assert len(self.children) == 1, "the launch started no child"
        child = self.children.pop()
        out, err = child.communicate(timeout=timeout)
        return (out.decode("utf-8"), err.decode("utf-8"), child.returncode,
                Path(self.ostrel.trace_result_file).read_bytes())


@pytest.fixture
def child_launches(ostrel, monkeypatch):
    return ChildLaunches(ostrel, monkeypatch)


def set_launch_values(ostrel, main_file, config):
    """Sets the module values that launch_traced_program reads: the main script's folder
    and path, nothing watched, then the watch configuration `config`."""
    values = {
        "folder_path": str(main_file.parent),
        "project_main_file": str(main_file),
        "trace_classname_list": [],
        "trace_var_list": [],
        "trace_list_list": [],
        "trace_stop_list": [],
        "print_directly": False,
    }
    values.update(config)
    for name, value in values.items():
        setattr(ostrel, name, value)


@pytest.fixture
def traced_run(ostrel, child_launches):
    """Launches a project's main script through launch_traced_program with the given
    watch configuration (and `env`: environment variables for the child) and waits for
    the child (see ChildLaunches)."""

    def run(main_file, *, timeout=120, env=None, **config):
        main_file = Path(main_file)
        set_launch_values(ostrel, main_file, config)
        with child_launches.capture(main_file.parent, env):
            ostrel.launch_traced_program()
        return child_launches.wait(timeout)

    return run


@pytest.fixture
def tk_root(display):
    """A Tk root window of its own, destroyed after the test. Errors of callbacks (button
    commands, event handlers) are collected in root.callback_errors instead of being
    printed."""
    import tkinter

    root = tkinter.Tk()
    root.callback_errors = []
    root.report_callback_exception = lambda kind, value, tb: root.callback_errors.append(value)
    yield root
    try:
        root.destroy()
    except tkinter.TclError:
        pass


@pytest.fixture
def settings(ostrel, monkeypatch):
    """The data folder's settings as a test sets them: language.txt and simple_mode.txt
    (text, or None for a missing file), no data.txt or history.txt, and no language
    question unless a test answers it."""
    from tkinter import messagebox

    folder = Path(ostrel.data_folder)
    for name in ("language.txt", "data.txt", "history.txt"):
        (folder / name).unlink(missing_ok=True)

    def unexpected(*args, **kwargs):
        raise AssertionError("the language question was asked")

    monkeypatch.setattr(messagebox, "askquestion", unexpected)
    monkeypatch.setattr(ostrel.MainWindow, "history_file_path", "")

    def put(language="0", simple_mode="1"):
        for path, text in ((ostrel.language_file, language), (ostrel.simple_mode_file, simple_mode)):
            path = Path(path)
            if text is None:
                path.unlink(missing_ok=True)
            elif isinstance(text, bytes):
                path.write_bytes(text)
            else:
                path.write_text(text, encoding="utf-8")

    put()
    yield put
    Path(ostrel.simple_mode_file).write_text("", encoding="utf-8")


@pytest.fixture
def new_window(ostrel, tk_root, settings, monkeypatch):
    """Builds a MainWindow on the test's root window and shows it. Full mode gets a
    stand-in for the watch-list editor's load_data, which records its calls in
    window.load_data_calls and runs `load_data(window)` when given."""

    def build(language="0", simple_mode="1", *, load_data=None):
        settings(language, simple_mode)
        calls = []

        def stand_in(self):
            calls.append("load_data")
            if load_data:
                load_data(self)

        monkeypatch.setattr(ostrel.MainWindow, "load_data", stand_in, raising=False)
        window = ostrel.MainWindow(tk_root)
        window.load_data_calls = calls
        tk_root.update()
        return window

    return build
