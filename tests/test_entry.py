"""Command-line entry, window start and the two message helpers."""

import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

from conftest import child_env


def run_main(module_dir, cwd, *args):
    """main() in a fresh process whose run_window only reports the two values."""
    code = (
        "import ostrel, sys\n"
        "ostrel.run_window = lambda: print('WINDOW', ostrel.folder_path, ostrel.project_main_file)\n"
        "sys.argv = ['ostrel'] + sys.argv[1:]\n"
        "ostrel.main()\n"
    )
    return subprocess.run(
        [sys.executable, "-c", code, *args], cwd=cwd, env=child_env(module_dir),
        capture_output=True, text=True, timeout=60,
    )


@pytest.mark.parametrize(
    "args, out",
    [
        ([], "Usage: ostrel main.py\n"),
        ([""], "Usage: ostrel main.py\n"),
        (["missing.py"], "Error: File 'missing.py' does not exist.\n"),
        (["sub/../nothing/x.py"], "Error: File 'sub/../nothing/x.py' does not exist.\n"),
    ],
)
def test_main_rejects_missing_script_with_status_1(module_dir, tmp_path, args, out):
    (tmp_path / "sub").mkdir()
    proc = run_main(module_dir, tmp_path, *args)
    assert (proc.stdout, proc.returncode) == (out, 1)


@pytest.mark.parametrize("arg", ["sub/app.py", "sub"])
def test_main_sets_folder_and_script_then_opens_window(module_dir, tmp_path, arg):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "app.py").write_text("print(1)\n", encoding="utf-8")
    proc = run_main(module_dir, tmp_path, arg)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"WINDOW {tmp_path} {tmp_path / arg}\n"


def test_main_leaves_wrong_arguments_to_the_parser(module_dir, tmp_path):
    proc = run_main(module_dir, tmp_path, "a.py", "b.py")
    assert proc.returncode == 2
    assert "unrecognized arguments: b.py" in proc.stderr
    helped = run_main(module_dir, tmp_path, "--help")
    assert helped.returncode == 0
    assert "Path to the Python file to run" in helped.stdout


def test_run_window_builds_main_window_on_a_root_and_runs_its_loop(ostrel, monkeypatch):
    calls = []

    class Root:
        def mainloop(self):
            calls.append("mainloop")

    class FakeTk:
        @staticmethod
        def Tk():
            calls.append("Tk")
            return Root()

    def main_window(master):
        calls.append(("MainWindow", type(master).__name__))
        return object()

    monkeypatch.setattr(ostrel, "tk", FakeTk)
    monkeypatch.setattr(ostrel, "MainWindow", main_window, raising=False)
    assert ostrel.run_window() is None
    assert calls == ["Tk", ("MainWindow", "Root"), "mainloop"]


def test_run_window_with_a_real_root_window(ostrel, monkeypatch, display):
    seen = []

    def main_window(master):
        seen.append(master.winfo_class())
        master.after(10, master.destroy)
        return object()

    monkeypatch.setattr(ostrel, "MainWindow", main_window, raising=False)
    ostrel.run_window()
    assert seen == ["Tk"]


def test_message_helpers(ostrel, capsys):
    assert ostrel.print_called_message() is None
    assert ostrel.print_custom_message() is None
    assert capsys.readouterr().out == (
        "Specific function is called!\nHello, this is a custom message!\n"
    )


def test_package_installs_the_ostrel_command():
    scripts = [e for e in metadata.entry_points(group="console_scripts") if e.name == "ostrel"]
    assert [e.value for e in scripts] == ["ostrel:main"]
    files = metadata.files("ostrel")
    assert any(Path(str(f)).name == "METADATA" for f in files)
