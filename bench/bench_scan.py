"""Start-up cost of the project scan, as a ratio to reading and parsing the same files.

The scan runs in the traced process before the user's first line, over every Python
source file of the project folder. This measures it over the running interpreter's
standard library (a large real tree, with deliberately broken files in its tests) and
compares it with plain Python reading each file as UTF-8 and calling ast.parse on it.

    python bench/bench_scan.py [--runs N] [--folder PATH] [--names a,b]

Prints the medians, the ratio scan / (read + parse), the number of files scanned and
the number of files that did not parse as they are and went through the repair.
"""

import argparse
import ast
import os
import statistics
import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _load import load_ostrel  # noqa: E402

ostrel, _ = load_ostrel()


def plain_read_and_parse(paths):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for path in paths:
            try:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                ast.parse(text)
            except Exception:
                pass


def needs_repair(paths):
    count = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for path in paths:
            try:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
            except Exception:
                continue  # unreadable: counts as empty, no repair
            try:
                ast.parse(text)
            except SyntaxError:
                count += 1
            except Exception:
                pass
    return count


def scan(folder, names):
    ostrel.folder_path = folder
    ostrel.trace_var_list = list(names)
    ostrel.trace_list_list = []
    ostrel.trace_classname_list = []
    return ostrel.scan_project_for_changes()


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--folder", default=os.path.dirname(os.__file__))
    parser.add_argument("--names", default="result,names")
    args = parser.parse_args()
    names = [n for n in args.names.split(",") if n]

    found = ostrel.find_python_files(args.folder)
    paths = [str(p) for p in found]
    # Warm-up, and the counts: each file analysed on its own, so that a file whose
    # analysis raises (which the scan would contain silently) is seen.
    failed = []
    records = with_records = 0
    for path in found:
        try:
            changes, _ = ostrel.analyze_source_file(path, None, names, [])
        except Exception as e:
            failed.append(f"{path}: {type(e).__name__}: {e}")
            continue
        records += len(changes)
        with_records += bool(changes)

    t_plain = median_time(lambda: plain_read_and_parse(paths), args.runs)
    t_scan = median_time(lambda: scan(args.folder, names), args.runs)
    repaired = needs_repair(paths)

    print(f"python {sys.version.split()[0]}, folder {args.folder}, names {names}")
    print(f"files scanned: {len(paths)}; fell back to repair: {repaired}")
    print(f"files with records: {with_records}; records: {records}")
    print(f"files whose analysis raised: {len(failed)}")
    for line in failed:
        print("   ", line)
    print(f"read + ast.parse (median of {args.runs}): {t_plain:.3f} s")
    print(f"scan_project_for_changes (median of {args.runs}): {t_scan:.3f} s")
    print(f"ratio scan / (read + parse): {t_scan / t_plain:.2f}x (target <= 1.5x)")


if __name__ == "__main__":
    main()
