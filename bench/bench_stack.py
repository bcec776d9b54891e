"""C stack that recursion through the watch hooks takes: the smallest thread stack on
which a recursive property setter (and a recursive __setattr__) still ends in
RecursionError, with and without the hooks, and the stack per recursion level.

    python bench/bench_stack.py [--step 8] [--limits 300 600]

Each probe is a child process (tests/recursion_child.py) that runs the recursion in a
thread started with threading.stack_size(N KiB): too small a stack kills the child with
a signal. The search is a bisection over N in steps of --step KiB. The headline figure is at the default
recursion limit (1000; a setter recursion is stopped by the interpreter's C recursion
limit at about 750 levels). The stack per level is the slope between two lower limits,
(S(high) - S(low)) / (high - low), so the thread's own fixed start-up cost drops out.
"""

import argparse
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent / "tests"

CHILD = TESTS / "recursion_child.py"


def ends_in_recursion_error(kind, watched, stack_kib, limit, env):
    proc = subprocess.run(
        [sys.executable, str(CHILD), kind, "1" if watched else "0", str(stack_kib), str(limit)],
        env=env, capture_output=True, text=True, timeout=120)
    return proc.returncode == 0 and proc.stdout.strip() == "RecursionError"


def smallest_stack(kind, watched, limit, step, env, low=64, high=16384):
    """The smallest stack (KiB, a multiple of `step`) on which the recursion still ends
    in RecursionError, by bisection: `high` must succeed."""
    if not ends_in_recursion_error(kind, watched, high, limit, env):
        return None
    low = low // step * step
    while high - low > step:
        mid = (low + high) // 2 // step * step
        if ends_in_recursion_error(kind, watched, mid, limit, env):
            high = mid
        else:
            low = mid
    return high


def child_env():
    sys.path.insert(0, str(HERE))
    from _load import load_ostrel

    _, folder = load_ostrel()
    env = dict(os.environ)
    env["PYTHONPATH"] = str(folder) + os.pathsep + env.get("PYTHONPATH", "")
    return env


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--step", type=int, default=8, help="KiB")
    parser.add_argument("--limits", type=int, nargs=2, default=[300, 600])
    args = parser.parse_args()
    env = child_env()
    low, high = args.limits
    for kind in ("property", "setattr"):
        per_level = {}
        for watched in (False, True):
            default = smallest_stack(kind, watched, 1000, args.step, env)
            sizes = [smallest_stack(kind, watched, limit, args.step, env) for limit in (low, high)]
            label = "watched" if watched else "plain"
            per_level[watched] = (sizes[1] - sizes[0]) * 1024 / (high - low)
            print(f"{kind:8s} {label:7s}: smallest stack {default} KiB at the default limit; "
                  f"{sizes[0]} / {sizes[1]} KiB at limits {low} / {high}: "
                  f"{per_level[watched]:.0f} bytes per level")
        print(f"{kind:8s} watched/plain per level: {per_level[True] / per_level[False]:.2f}x")


if __name__ == "__main__":
    main()
