"""Soak runs: modules of the interpreter's own test suite, copied into a project folder
so that the scan finds their statements, run by a small main script untraced and traced
through the real launcher with a watch list of names they use. The traced run must give
the same output and exit status as the untraced one, and write records."""

import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import child_env
from hook_expect import RECORD

try:
    import test.support  # noqa: F401  the interpreter's test package

    TEST_DIR = Path(sys.modules["test"].__file__).parent
except ImportError:
    TEST_DIR = None

pytestmark = pytest.mark.skipif(TEST_DIR is None,
                                reason="this interpreter has no test package (test.support)")

# name -> (files or packages copied from the test suite, test names to run, watch list)
PROGRAMS = {
    "textwrap": (["test_textwrap.py"], ["test_textwrap"],
                 {"trace_var_list": ["text", "expect", "result"],
                  "trace_list_list": ["expected"]}),
    "difflib": (["test_difflib.py"], ["test_difflib"],
                {"trace_var_list": ["sm", "a", "b", "match"], "trace_list_list": ["expect"]}),
    # Weak references, finalizers and reference cycles of locals that watched
    # statements rebind or delete.
    "functools": (["test_functools.py"], ["test_functools"],
                  {"trace_var_list": ["result", "f", "it"]}),
    "itertools": (["test_itertools.py"], ["test_itertools"],
                  {"trace_var_list": ["result", "f", "it"]}),
    "generators": (["test_generators.py"], ["test_generators"],
                   {"trace_var_list": ["g", "result", "it", "x"]}),
    # Threads of its own, each started through the bootstrap's traced run wrapper.
    "threading_local": (["test_threading_local.py"], ["test_threading_local"],
                        {"trace_var_list": ["t", "obj", "x", "passed"],
                         "trace_list_list": ["deadlist"]}),
    # The pure-Python decoder and encoder, and nesting deep enough to end in RecursionError.
    "json": (["test_json"],
             [f"test.test_json.{m}" for m in (
                 "test_decode", "test_default", "test_dump", "test_encode_basestring_ascii",
                 "test_enum", "test_fail", "test_float", "test_indent", "test_pass1",
                 "test_pass2", "test_pass3", "test_recursion", "test_scanstring",
                 "test_separators", "test_speedups", "test_unicode")],
             {"trace_var_list": ["rval", "res", "msg", "y"], "trace_list_list": ["test_cases"]}),
}

MAIN = """\
import sys
import unittest

result = unittest.main(module=None, argv=["soak"] + {names!r}, exit=False).result
sys.exit(0 if result.wasSuccessful() else 1)
"""

# The package "test" of the project: its own copies first, the interpreter's test
# package (test.support) after them.
TEST_PACKAGE_INIT = """\
__path__.append({test_dir!r})
"""


def write_program(folder, name):
    files, names, _ = PROGRAMS[name]
    for item in files:
        source = TEST_DIR / item
        if source.is_dir():
            package = folder / "test"
            package.mkdir(exist_ok=True)
            (package / "__init__.py").write_text(
                TEST_PACKAGE_INIT.format(test_dir=str(TEST_DIR)), encoding="utf-8")
            shutil.copytree(source, package / item, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(source, folder / item)
    main = folder / "main.py"
    main.write_text(MAIN.format(names=names), encoding="utf-8")
    return main


def normalised(text):
    text = re.sub(r"Ran (\d+) tests? in [0-9.]+s", r"Ran \1 tests in <t>s", text)
    return text


def run_untraced(main, module_dir):
    env = child_env(module_dir)
    proc = subprocess.run([sys.executable, "-u", str(main)], cwd=main.parent, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=120)
    return proc.stdout, proc.stderr, proc.returncode


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_soak(name, tmp_path, traced_run, ostrel):
    folder = tmp_path / name
    folder.mkdir()
    main = write_program(folder, name)
    module_dir = Path(ostrel.__file__).parent

    start = time.perf_counter()
    plain = run_untraced(main, module_dir)
    untraced_s = time.perf_counter() - start
    start = time.perf_counter()
    out, err, status, result = traced_run(main, **PROGRAMS[name][2])
    traced_s = time.perf_counter() - start
    print(f"{name}: untraced {untraced_s:.2f} s, traced {traced_s:.2f} s")

    assert plain[2] == 0, plain[1][-3000:]
    # A prediction that fails says so on standard output, as intended; nothing else
    # may differ.
    predicted = [line for line in out.splitlines() if line.startswith("err when predict")]
    rest = "".join(line for line in out.splitlines(keepends=True)
                   if not line.startswith("err when predict"))
    assert (normalised(rest), normalised(err), status) == (
        normalised(plain[0]), normalised(plain[1]), plain[2])
    text = result.decode("utf-8")
    records = [line for line in text.splitlines() if line.startswith(RECORD)]
    print(f"{name}: {len(records)} records, {len(predicted)} failed predictions")
    # Records from the copied test code itself, not only from the main script.
    assert [r for r in records if f" in {main} line " not in r]
