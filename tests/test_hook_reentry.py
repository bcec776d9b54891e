"""User code that our own reporting runs (a text form that assigns a watched attribute),
and recursion through the hooks on a small thread stack. Each runs in a child process,
so that a hang or a crash is a test failure rather than a dead test session."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import child_env

HERE = Path(__file__).resolve().parent
ARROW = "\u2193"

# Each text form assigns or appends to what the record reports: our formatting of the
# target for the block header and the record must not report again.
REENTRY = textwrap.dedent(
    f"""\
    import sys
    sys.path.insert(0, {str(HERE)!r})
    import ostrel
    from watch_setup import fresh_registries, install_watch, watch_instance

    ostrel.print_directly = 0
    fresh_registries(ostrel)
    open(ostrel.trace_result_file, "w").close()

    class C:
        def __repr__(self):
            self.hits = getattr(self, "hits", 0) + 1
            return "C"

    install_watch(ostrel, C, ["$item.hits"])
    c = C()
    c.hits = 10

    class Level:
        def __init__(self):
            self._level = 0

        @property
        def level(self):
            return self._level

        @level.setter
        def level(self, value):
            self._level = value

        def __repr__(self):
            self.level = getattr(self, "_level", 0) + 100
            return "Level"

    install_watch(ostrel, Level, ["$item.level"])
    p = Level()
    p.level = 5

    class Box:
        def __repr__(self):
            if "items" in vars(Box):  # its descriptor is there once registration made it
                self.items.append("seen")
            return "Box"

    _, list_attrs = install_watch(ostrel, Box, ["$item.items$List"])
    Box.list_attrs = list_attrs
    box = Box()
    box.items.append(1)

    class Nested:
        def __repr__(self):
            Nested()  # a construction while our own code formats this one
            return "Nested"

    install_watch(ostrel, Nested, ["$item.x"])
    Nested()

    text = open(ostrel.trace_result_file, encoding="utf-8").read()
    for line in text.splitlines():
        if not line.startswith("{ARROW}"):
            print(line.split(" in ")[0].split("line ")[0])
    print(c.hits > 10, p.level > 5, box.items.count(1))
    """
)


def test_a_text_form_that_changes_what_is_reported_reports_only_the_outer_change(
    module_dir, tmp_path
):
    done = subprocess.run([sys.executable, "-c", REENTRY], cwd=tmp_path,
                          env=child_env(module_dir), capture_output=True, text=True,
                          encoding="utf-8", timeout=60)
    assert (done.stderr, done.returncode) == ("", 0)
    record = f"-{ARROW}--------"
    assert done.stdout.splitlines() == [
        "-----------------C:",
        f"{record}Class created8-C",
        "-----------------C:",
        f"{record}VALUE CHANGED5",
        "-----------------Level:",
        f"{record}Class created8-Level",
        "-----------------Level:",
        f"{record}VALUE CHANGED6",
        "-----------------Box:",
        f"{record}Class created8-Box",
        "-----------------Box:",
        f"{record}VALUE CHANGED10",
        "-----------------Box:",
        f"{record}VALUE CHANGED9",
        "-----------------Nested:",
        f"{record}Class created8-Nested",
        "True True 1",
    ]


def recursion_ends(kind, watched, stack_kib, env):
    done = subprocess.run(
        [sys.executable, str(HERE / "recursion_child.py"), kind, "1" if watched else "0",
         str(stack_kib)],
        env=env, capture_output=True, text=True, timeout=120)
    return done.returncode == 0 and done.stdout.strip() == "RecursionError"


def smallest_stack(kind, env, step=16):
    """The smallest thread stack (KiB) on which the untraced recursion still ends in
    RecursionError."""
    low, high = 32, 4096
    assert recursion_ends(kind, False, high, env)
    while high - low > step:
        mid = (low + high) // 2 // step * step
        if recursion_ends(kind, False, mid, env):
            high = mid
        else:
            low = mid
    return high


@pytest.mark.parametrize("kind", ["property", "setattr"])
def test_recursion_that_ends_untraced_also_ends_watched(module_dir, kind):
    env = child_env(module_dir)
    untraced = smallest_stack(kind, env)
    # The hooks may take at most a quarter more stack per level than the program alone.
    watched = -(-untraced * 5 // 4 // 16) * 16
    assert recursion_ends(kind, True, watched, env), (untraced, watched)
