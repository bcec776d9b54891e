"""Runs test modules of the interpreter's own suite plainly and through the real launcher,
and compares what they report.

Each module is copied into a fresh project folder beside a small main script that runs
its tests and prints the ids of the failures and errors. The traced run is started by
ostrel's own `launch_traced_program` (its process start is captured and run here with
the output collected), from a private copy of the installed module, so the data folder
of your installation is neither read nor changed.

    python -m pip install .
    python tools/soak_stdlib.py test_functools test_itertools
    python tools/soak_stdlib.py --vars result,f,it --lists items test_textwrap

Exit status 1 when any module differs between its plain and its traced run.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from _load import launcher_command, load_ostrel  # noqa: E402

MAIN = """\
import sys
import unittest

import {module} as tested

result = unittest.TestResult()
unittest.defaultTestLoader.loadTestsFromModule(tested).run(result)
print("ran", result.testsRun, "skipped", len(result.skipped))
for kind in ("failures", "errors", "unexpectedSuccesses"):
    for case in getattr(result, kind):
        case = case[0] if isinstance(case, tuple) else case
        print(kind, case.id())
sys.exit(not result.wasSuccessful())
"""


PREDICTION_ERROR = "err when predict variable_copy:"


def run(command, cwd, timeout, env=None):
    began = time.monotonic()
    try:
        done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                              timeout=timeout, errors="replace")
    except subprocess.TimeoutExpired:
        return None, "", "timed out", time.monotonic() - began
    return done.returncode, done.stdout, done.stderr, time.monotonic() - began


def soak(ostrel, module, args, work):
    source = Path(os.path.dirname(os.__file__)) / "test" / f"{module}.py"
    if not source.is_file():
        print(f"{module}: no such test module ({source})")
        return False
    project = work / module
    project.mkdir()
    shutil.copy2(source, project)
    main_file = project / "main.py"
    main_file.write_text(MAIN.format(module=module), encoding="utf-8")

    plain = run([sys.executable, "-u", str(main_file)], project, args.timeout)
    command = launcher_command(ostrel, main_file, trace_var_list=args.vars,
                               trace_list_list=args.lists, trace_classname_list=args.classes)
    # The child appends the module's folder to its path: put the private copy first, so
    # that an installed ostrel is not imported in its place.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [os.path.dirname(ostrel.__file__), os.environ.get("PYTHONPATH")])))
    traced = run(command, project, args.timeout, env)
    records = Path(ostrel.trace_result_file).read_text(encoding="utf-8").count("\n")

    # An operand that raises when the prediction evaluates it again prints this line into
    # the traced program's output (also when the program catches its own error there).
    lines = traced[1].splitlines(keepends=True)
    kept = "".join(line for line in lines if not line.startswith(PREDICTION_ERROR))
    errors = len(lines) - len(kept.splitlines())
    same = (plain[0], plain[1]) == (traced[0], kept) and "Fatal Python error" not in traced[2]
    print(f"{module}: {'same' if same else 'DIFFERENT'}  plain exit {plain[0]} in {plain[3]:.1f} s,"
          f" traced exit {traced[0]} in {traced[3]:.1f} s, {records} record lines,"
          f" {errors} prediction error lines")
    if not same or args.verbose:
        for name, (status, out, err, _) in (("plain", plain), ("traced", traced)):
            print(f"  --- {name} (exit {status})")
            print("  " + out.strip().replace("\n", "\n  "))
            tail = err.strip().splitlines()[-8:]
            if status and tail:
                print("  stderr: " + "\n  stderr: ".join(tail))
    return same


def names(text):
    return [part for part in text.split(",") if part]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("modules", nargs="+", help="test modules, e.g. test_functools")
    parser.add_argument("--vars", type=names, default=names("result,f,it,x,s,data,a,b"),
                        help="watched variables (comma-separated)")
    parser.add_argument("--lists", type=names, default=names("items,lst,L"),
                        help="watched lists (comma-separated)")
    parser.add_argument("--classes", type=lambda t: [[c, [], []] for c in names(t)], default=[],
                        help="watched classes, no members (comma-separated)")
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()

    ostrel, module_folder = load_ostrel()
    try:
        with tempfile.TemporaryDirectory(prefix="ostrel-soak-") as tmp:
            results = [soak(ostrel, module, args, Path(tmp)) for module in args.modules]
    finally:
        shutil.rmtree(module_folder, ignore_errors=True)
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
