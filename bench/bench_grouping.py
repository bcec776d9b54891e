"""Grouping the trace result file per report target, as a ratio to reading the file's
lines in plain Python. The file holds one million reports (a header, one to three caller
lines and a record each) of several targets interleaved, written into the private copy's
data folder. Prints the median of several runs.

    python bench/bench_grouping.py [REPORTS] [RUNS]"""

import gc
import random
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from _load import load_ostrel  # noqa: E402

ostrel, folder = load_ostrel()

TARGETS = [
    "<total>",
    "<items>",
    "<state>",
    "Point(x=3, y=4)",
    "<__main__.Account object at 0x7f3a5c2e1d90>",
    "Order #1042",
]
CALLERS = [
    "↓-----------------/home/u/proj/main.py line 12:run(config) CALLED:",
    "↓-----------------/home/u/proj/app/core.py line 88:self.step(item) CALLED:",
    "↓-----------------/home/u/proj/app/step.py line 41:update(state, value) CALLED:",
]
RECORDS = [
    "-↓--------VALUE CHANGED3 in /home/u/proj/app/step.py line 44:total += value，old：10，new：12",
    "-↓--------VALUE CHANGED9 in /home/u/proj/app/core.py line 90:self.items.append(v)，"
    "old：[1, 2]，new：[1, 2, 3]",
    "-↓--------VALUE CHANGED1 in /home/u/proj/app/step.py line 47:p.x = 3，old：2，new：3",
]


def write_result_file(path, reports):
    rng = random.Random(7)
    with open(path, "w", encoding="utf-8") as f:
        chunk = []
        for i in range(reports):
            chunk.append(f"-----------------{rng.choice(TARGETS)}:\n")
            for line in CALLERS[: rng.randint(1, 3)]:
                chunk.append(line + "\n")
            chunk.append(rng.choice(RECORDS) + "\n")
            if len(chunk) > 40000:
                f.write("".join(chunk))
                chunk.clear()
        f.write("".join(chunk))


def plain_read(path):
    t = time.perf_counter()
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    elapsed = time.perf_counter() - t
    del lines
    return elapsed


def grouped_read():
    t = time.perf_counter()
    grouped = ostrel.read_grouped_trace_result()
    elapsed = time.perf_counter() - t
    del grouped
    return elapsed


def main(reports=1_000_000, runs=5):
    path = Path(ostrel.data_folder) / "trace_result.txt"
    write_result_file(path, reports)
    size = path.stat().st_size
    lines = ostrel.read_grouped_trace_result()
    count = sum(len(group) for group in lines.values())
    print(f"{reports} reports, {count} lines in {len(lines)} groups, {size / 1e6:.0f} MB")
    del lines
    plain, grouped, ratios = [], [], []
    for _ in range(runs):
        gc.collect()
        p = plain_read(path)
        gc.collect()
        g = grouped_read()
        plain.append(p)
        grouped.append(g)
        ratios.append(g / p)
    path.write_text("", encoding="utf-8")
    print(f"plain readlines:            median {statistics.median(plain):.3f} s")
    print(f"read_grouped_trace_result:  median {statistics.median(grouped):.3f} s")
    print(f"ratio grouped / plain: median {statistics.median(ratios):.2f}x "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f}; target <= 2)")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
