"""One report (a call-chain block with three callers, then its record) as a ratio to two
plain Python appends of the same bytes. Prints the median ratio of several runs."""

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from _load import load_ostrel  # noqa: E402

ostrel, folder = load_ostrel()

CHAIN = [
    ["/home/u/proj/main.py", 12, "run(config)"],
    ["/home/u/proj/app/core.py", 88, "self.step(item)"],
    ["/home/u/proj/app/step.py", 41, "update(state, value)"],
]
RECORD = "-↓--------VALUE CHANGED3 in /home/u/proj/app/step.py line 44:state.total += value，old：10，new：12"
BLOCK = "".join(
    ["-----------------<total>:\n"]
    + [f"↓-----------------{f} line {n}:{t} CALLED:\n" for f, n, t in CHAIN]
)


def ostrel_reports(n):
    ostrel.trace_records = {}
    t = time.perf_counter()
    for _ in range(n):
        ostrel.write_call_chain("<total>", CHAIN)
        ostrel.write_trace_record(ostrel.trace_records, "<total>", [RECORD])
    return time.perf_counter() - t


def python_appends(n, path):
    t = time.perf_counter()
    for _ in range(n):
        with open(path, "a", encoding="utf-8") as f:
            f.write(BLOCK)
        with open(path, "a", encoding="utf-8") as f:
            f.write(RECORD + "\n")
    return time.perf_counter() - t


def main(n=20000, runs=7):
    ostrel.print_directly = 0
    result = Path(ostrel.trace_result_file)
    plain = folder / "plain.txt"
    ratios = []
    for _ in range(runs):
        result.write_text("")
        plain.write_text("")
        ours = ostrel_reports(n)
        theirs = python_appends(n, plain)
        ratios.append(ours / theirs)
    assert result.read_bytes() == plain.read_bytes(), "both wrote the same bytes"
    print(f"report (block of 3 callers + record) vs two Python appends: "
          f"median ratio {statistics.median(ratios):.3f} over {runs} runs of {n} "
          f"(ours {ours / n * 1e6:.2f} us, plain {theirs / n * 1e6:.2f} us per report)")


if __name__ == "__main__":
    main()
