"""Expected trace output of the watch hooks, built from the place of a statement.

    here = spot(ostrel); obj.hp = 5

`spot` names the line it is called on (file, line, stripped text from the file on disk)
and the caller chain of that frame as the record writers build it, so a test can write
the exact bytes that the hook must append.
"""

import linecache
import sys
from dataclasses import dataclass

ARROW = "\u2193"
COMMA = "\uff0c"
RECORD = f"-{ARROW}--------"  # how every record line starts


@dataclass
class Spot:
    file: str
    line: int
    text: str
    chain: list


def spot(ostrel, depth=1):
    frame = sys._getframe(depth)
    file = frame.f_code.co_filename
    line = frame.f_lineno
    return Spot(file, line, linecache.getline(file, line).strip(),
                ostrel.get_caller_chain(frame))


def text(result_bytes):
    """The result file as text."""
    return result_bytes().decode("utf-8")


def line_before():
    """(line number, stripped text) of the line before the caller's current line."""
    frame = sys._getframe(1)
    n = frame.f_lineno - 1
    return n, linecache.getline(frame.f_code.co_filename, n).strip()


def blocks(result_bytes):
    """The result file without the caller lines of its call-chain blocks."""
    text = result_bytes().decode("utf-8")
    return "".join(line for line in text.splitlines(True) if not line.startswith(ARROW))


def block(target, chain):
    lines = [f"-----------------{target}:\n"]
    for file, line, text in chain:
        lines.append(f"{ARROW}-----------------{file} line {line}:{text} CALLED:\n")
    return "".join(lines)


def place(at):
    return f"-{ARROW}--------VALUE CHANGED{{kind}} in {at.file} line {at.line}:{at.text}{COMMA}"


def changed5(at, obj, name, afterstr, old, new):
    return (place(at).format(kind=5)
            + f"{obj}.{name} changed/together with {afterstr} from {old} to {new}\n")


def changed6(at, obj, name, afterstr, old, new):
    return (place(at).format(kind=6)
            + f"{obj}.{name} changed/together with.{afterstr} from {old} to {new}\n")


def changed0(at, origin, name, old, new):
    return place(at).format(kind=0) + f"Derived class -{origin}.{name} from {old} to {new}\n"


def changed1(at, origin, name, old, new):
    return place(at).format(kind=1) + f"Derived class-{origin}.{name} from {old} to {new}\n"


def report(at, target, record):
    """One report: the target's call-chain block, then the record."""
    return block(target, at.chain) + record
