"""Cost of `self.x = v` for an UNWATCHED attribute of an instrumented class, as a ratio
to the same class uninstrumented (median of several runs).

    python bench/bench_setattr.py [--runs 9] [--n 200000]

Two shapes are measured: a loop of assignments inside one method (the statement alone)
and a method call per assignment (the statement inside a typical setter method). The
floor is the same class with a native __setattr__ that only stores (no watch table):
what the interpreter itself charges for a class that has a __setattr__ of its own,
since such a class loses the specialised attribute store.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from _load import load_ostrel  # noqa: E402

ostrel, _ = load_ostrel()
from watch_setup import install_watch, watch_instance  # noqa: E402


def make_class():
    class Unit:
        def __init__(self):
            self.x = 0
            self.hp = 0

        def loop(self, n):
            for v in range(n):
                self.x = v

        def set_x(self, v):
            self.x = v

    return Unit


def call_loop(obj, n):
    set_x = obj.set_x
    for v in range(n):
        set_x(v)


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def measure(runs, n):
    plain_cls, watched_cls, floor_cls = make_class(), make_class(), make_class()
    install_watch(ostrel, watched_cls, ["$item.hp", "$item.pos.x"])
    floor_cls.__setattr__ = ostrel.make_traced_setattr(object.__setattr__)
    plain, floor = plain_cls(), floor_cls()
    watched = watch_instance(ostrel, watched_cls(), written=False)
    results = {}
    for label, run in (("statement", lambda o: o.loop(n)), ("method call", lambda o: call_loop(o, n))):
        for obj in (plain, floor, watched):
            run(obj)  # warm up (specialisation, caches)
        ratios, floors, base = [], [], []
        for _ in range(runs):
            t_plain = timed(run, plain)
            t_floor = timed(run, floor)
            t_watched = timed(run, watched)
            ratios.append(t_watched / t_plain)
            floors.append(t_floor / t_plain)
            base.append(t_plain)
        results[label] = (statistics.median(ratios), statistics.median(floors),
                          statistics.median(base) / n * 1e9)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--n", type=int, default=200_000)
    args = parser.parse_args()
    for label, (ratio, floor, ns) in measure(args.runs, args.n).items():
        print(f"unwatched self.x = v, {label:11s}: {ratio:.2f}x  "
              f"(floor {floor:.2f}x, uninstrumented {ns:.1f} ns each)")


if __name__ == "__main__":
    main()
