"""A child program for the recursion tests and bench/bench_stack.py: a recursive
property setter ("property") or a recursive __setattr__ ("setattr"), watched or not,
run in a thread with the given stack size. Prints how the recursion ended; a stack that
is too small kills the process with a signal.

    python recursion_child.py property|setattr 0|1 STACK_KIB [RECURSION_LIMIT]
"""

import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import ostrel  # noqa: E402
from watch_setup import fresh_registries, install_watch, watch_instance  # noqa: E402


class Prop:
    @property
    def v(self):
        return self._v

    @v.setter
    def v(self, value):
        self._v = value
        self.v = value + 1


class Attr:
    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)
        self.n = value + 1


def main():
    kind, watched, stack_kib = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else sys.getrecursionlimit()
    ostrel.print_directly = 0
    fresh_registries(ostrel)
    cls, spec, name = (Prop, "$item.v", "v") if kind == "property" else (Attr, "$item.n", "n")
    if watched:
        install_watch(ostrel, cls, [spec])
    obj = cls.__new__(cls)
    object.__setattr__(obj, "_v", 0)
    if watched:
        watch_instance(ostrel, obj)
    outcome = []

    def run():
        try:
            setattr(obj, name, 0)
        except RecursionError:
            outcome.append("RecursionError")
        except BaseException as e:  # noqa: BLE001 - any other end is reported
            outcome.append(type(e).__name__)

    sys.setrecursionlimit(limit)
    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    print(outcome[0] if outcome else "nothing")


if __name__ == "__main__":
    main()
