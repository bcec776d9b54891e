"""Module start-up: the namespace, every module value's default, the data folder."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import child_env

# name -> the default right after import, as (type name, repr) of the value.
DEFAULTS = {
    "trace_classname_list": [],
    "trace_var_list": [],
    "trace_list_list": [],
    "trace_stop_list": [],
    "print_directly": 0,
    "project_main_file": "",
    "folder_path": "",
    "add_lines_lens": 0,
    "source_lines_cache": {},
    "written_records": [],
    "trace_records": {},
    "watched_statements": [],
    "scanned_files": [],
    "watched_lines": [],
    "stop_line_numbers": [],
    "class_trace_info": {},
    "trace_class_lines_dict": {},
    "trace_initialised": False,
    "trace_stopped": False,
    "var_trace_enabled": False,
    "last_lineno": -1,
    "pending_file": "",
    "pending_line": -1,
    "current_class_name": "item_line_created",
    "created_instances": [],
    "property_watch_instances": {},
    "property_snapshots": {},
    "patched_class_origins": {},
    "prune_distance": 1,
    "use_instance_condition": 0,
    "instance_condition": "1",
    "retired_instance_records": {},
    "instance_path_values": {},
    "item_conditions": ["", ""],
}

MODULES = {
    "tk": "tkinter",
    "messagebox": "tkinter.messagebox",
    "ttk": "tkinter.ttk",
    "filedialog": "tkinter.filedialog",
    "os": "os",
    "json": "json",
    "argparse": "argparse",
    "sys": "sys",
    "tempfile": "tempfile",
    "re": "re",
    "subprocess": "subprocess",
    "ast": "ast",
    "inspect": "inspect",
    "copy": "copy",
}

PROBE = textwrap.dedent(
    """
    import json, sys, types, ostrel
    names = json.loads(sys.argv[1])
    out = {}
    for name in names:
        v = getattr(ostrel, name)
        out[name] = [type(v).__name__, v if isinstance(v, (list, dict, str, int, bool, type(None))) else repr(v)]
    modules = {k: getattr(ostrel, k).__name__ for k in json.loads(sys.argv[2])}
    lists = [n for n in names if isinstance(getattr(ostrel, n), (list, dict))]
    distinct = len({id(getattr(ostrel, n)) for n in lists}) == len(lists)
    patterns = [ostrel.func_pattern.pattern, ostrel.range_call_pattern.pattern]
    extra = {
        "Checkbutton": ostrel.Checkbutton is __import__("tkinter").Checkbutton,
        "StringVar": ostrel.StringVar is __import__("tkinter").StringVar,
        "Path": ostrel.Path is __import__("pathlib").Path,
        "unparse": ostrel.unparse is __import__("ast").unparse,
        "paths": [ostrel.module_folder, ostrel.data_folder, str(ostrel.trace_result_file),
                  str(ostrel.simple_mode_file), str(ostrel.language_file),
                  type(ostrel.trace_result_file).__name__],
    }
    print(json.dumps([out, modules, distinct, patterns, extra]))
    """
)


def probe(module_dir, cwd, before=""):
    proc = subprocess.run(
        [sys.executable, "-c", before + PROBE, json.dumps(list(DEFAULTS)),
         json.dumps(list(MODULES))],
        cwd=cwd, env=child_env(module_dir), capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.fixture
def fresh_module_dir(module_dir, tmp_path):
    folder = tmp_path / "site"
    folder.mkdir()
    for f in module_dir.iterdir():
        if f.is_file():
            shutil.copy2(f, folder)
    return folder


def test_every_module_value_has_its_default(fresh_module_dir, tmp_path):
    values, modules, distinct, patterns, extra = probe(fresh_module_dir, tmp_path)
    for name, expected in DEFAULTS.items():
        assert values[name] == [type(expected).__name__, expected], name
    assert modules == MODULES
    assert distinct, "every list and dictionary default is an object of its own"
    assert patterns == [r"\b\w+\s*\(", r"\brange\s*\("]
    data = fresh_module_dir / "trace_data_for_ostrel"
    assert extra == {
        "Checkbutton": True, "StringVar": True, "Path": True, "unparse": True,
        "paths": [str(fresh_module_dir), str(data), str(data / "trace_result.txt"),
                  str(data / "simple_mode.txt"), str(data / "language.txt"), "PosixPath"],
    }


# A program that removes the module from sys.modules and imports it again.
SECOND_IMPORT = textwrap.dedent(
    """
    import importlib, sys
    import ostrel as first
    first.print_directly = 3
    first.trace_var_list.append("score")
    importlib.reload(first)  # leaves the module as it is
    assert (first.print_directly, first.trace_var_list) == (3, ["score"])
    del sys.modules["ostrel"]
    """
)


def test_a_second_import_gives_a_module_with_every_default(fresh_module_dir, tmp_path):
    values, modules, distinct, patterns, extra = probe(fresh_module_dir, tmp_path, SECOND_IMPORT)
    for name, expected in DEFAULTS.items():
        assert values[name] == [type(expected).__name__, expected], name
    assert (modules, distinct) == (MODULES, True)
    assert patterns == [r"\b\w+\s*\(", r"\brange\s*\("]
    assert all(extra[name] for name in ("Checkbutton", "StringVar", "Path", "unparse"))


def test_a_second_import_leaves_the_module_state_with_the_first(fresh_module_dir, tmp_path):
    check = SECOND_IMPORT + textwrap.dedent(
        """
        import ostrel as later
        assert later is not first and sys.modules["ostrel"] is later
        assert set(vars(later)) == set(vars(first))
        shared = [n for n, v in vars(first).items() if callable(v) or isinstance(v, type(sys))]
        assert len(shared) > 50 and all(getattr(later, n) is getattr(first, n) for n in shared)
        assert later.trace_records is not first.trace_records
        later.print_directly = 1  # the later module's values are its own
        later.write_call_chain("<score>", [])
        later.write_trace_record(first.trace_records, "<score>", ["-r"])
        assert first.trace_records == {"<score>": ["-r"]} and later.trace_records == {}
        assert (first.print_directly, first.trace_var_list) == (3, ["score"])
        print(open(first.trace_result_file, encoding="utf-8").read(), end="")
        """
    )
    proc = subprocess.run([sys.executable, "-c", check], cwd=tmp_path,
                          env=child_env(fresh_module_dir), capture_output=True, text=True,
                          encoding="utf-8", timeout=60)
    # print_directly 3 is the first module's: the record is echoed short, the header not.
    assert (proc.stdout, proc.stderr, proc.returncode) == ("-r\n-----------------<score>:\n-r\n", "", 0)


def test_import_creates_data_folder_and_keeps_existing_files(fresh_module_dir, tmp_path):
    data = fresh_module_dir / "trace_data_for_ostrel"
    assert not data.exists()
    probe(fresh_module_dir, tmp_path)
    assert sorted(p.name for p in data.iterdir()) == ["simple_mode.txt", "trace_result.txt"]
    assert (data / "trace_result.txt").read_bytes() == b""
    assert (data / "simple_mode.txt").read_bytes() == b""

    (data / "trace_result.txt").write_text("kept\n", encoding="utf-8")
    (data / "simple_mode.txt").write_text("0", encoding="utf-8")
    probe(fresh_module_dir, tmp_path)
    assert (data / "trace_result.txt").read_text(encoding="utf-8") == "kept\n"
    assert (data / "simple_mode.txt").read_text(encoding="utf-8") == "0"

    (data / "simple_mode.txt").unlink()
    probe(fresh_module_dir, tmp_path)
    assert (data / "simple_mode.txt").read_bytes() == b"", "a missing file is created again"
    assert not (data / "language.txt").exists()


def _import_error(module_dir, cwd):
    proc = subprocess.run(
        [sys.executable, "-c", "import ostrel"], cwd=cwd, env=child_env(module_dir),
        capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode != 0
    return proc.stderr.strip().splitlines()[-1]


def test_import_fails_with_the_real_error_when_data_folder_is_unusable(fresh_module_dir, tmp_path):
    # Something other than a folder at the data folder's path.
    (fresh_module_dir / "trace_data_for_ostrel").write_text("", encoding="utf-8")
    assert _import_error(fresh_module_dir, tmp_path).startswith("NotADirectoryError:")


def test_an_import_tried_again_after_a_failed_one_is_complete(fresh_module_dir, tmp_path):
    blocker = fresh_module_dir / "trace_data_for_ostrel"
    blocker.write_text("", encoding="utf-8")
    retry = textwrap.dedent(
        f"""
        import os
        try:
            import ostrel
        except NotADirectoryError:
            os.remove({str(blocker)!r})
        import ostrel
        ostrel.print_directly = 1
        ostrel.write_trace_record(ostrel.trace_records, "<x>", ["-r"])
        print(open(ostrel.trace_result_file, encoding="utf-8").read(), end="")
        """
    )
    proc = subprocess.run([sys.executable, "-c", retry], cwd=tmp_path,
                          env=child_env(fresh_module_dir), capture_output=True, text=True,
                          timeout=60)
    assert (proc.stdout, proc.stderr, proc.returncode) == ("-r\n-r\n", "", 0)


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0,
                    reason="a read-only folder does not stop root")
def test_import_fails_with_permission_error_in_read_only_folder(fresh_module_dir, tmp_path):
    fresh_module_dir.chmod(0o555)
    try:
        assert _import_error(fresh_module_dir, tmp_path).startswith("PermissionError:")
        assert not (fresh_module_dir / "trace_data_for_ostrel").exists()
    finally:
        fresh_module_dir.chmod(0o755)


def test_values_are_read_at_the_time_of_use(ostrel, tmp_path, capsys):
    """Rebinding a value as the bootstrap does changes what the next call does."""
    other = tmp_path / "other_result.txt"
    ostrel.trace_result_file = other
    ostrel.print_directly = 1
    ostrel.write_trace_record(ostrel.trace_records, "<v>", ["-↓--------R"])
    assert other.read_text(encoding="utf-8") == "-↓--------R\n"
    assert capsys.readouterr().out == "-↓--------R\n"

    script = tmp_path / "main.py"
    script.write_text("first\nsecond\n", encoding="utf-8")
    ostrel.project_main_file = str(script)
    ostrel.add_lines_lens = 18
    assert ostrel.get_source_line("<string>", 21) == ("second", 2)
    ostrel.add_lines_lens = 0
    assert ostrel.get_source_line("<string>", 2) == ("first", 1)

    store = {}
    ostrel.written_records = []
    ostrel.write_trace_record(store, "<v>", ["x"], create_instance=script)
    assert ostrel.written_records == [script]


def test_second_import_returns_the_same_module(ostrel):
    import importlib

    assert importlib.import_module("ostrel") is ostrel
