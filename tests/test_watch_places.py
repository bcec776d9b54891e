"""The places that hook records name in a traced child run: the main script by its own
path and line numbers, never "<string>" or a line shifted by the bootstrap."""

from pathlib import Path

from hook_expect import block, changed0, changed1, changed5, changed6

SCRIPT = '''\
import sys
sys.path.insert(0, {tests!r})
import ostrel
from watch_setup import install_watch, watch_instance
open(ostrel.trace_result_file, "w").close()

class Pos:
    def __init__(self, x):
        self.x = x
    def __repr__(self):
        return f"Pos({{self.x}})"

class Body:
    @property
    def mass(self):
        return getattr(self, "_m", 1)
    @mass.setter
    def mass(self, v):
        self._m = v
    def __repr__(self):
        return "body"

class Unit:
    @property
    def speed(self):
        return getattr(self, "_s", None)
    @speed.setter
    def speed(self, v):
        self._s = v
    def __repr__(self):
        return "u"

u = Unit()  # the first instance exists when the engine sets its class up
install_watch(ostrel, Unit, ["$item.hp", "$item.pos.x", "$item.speed", "$item.body.mass"])
u = watch_instance(ostrel, u)

def move():
    u.hp = 5

u.hp = 1
move()
u.pos = Pos(1)
u.pos.x = 2
u.speed = 3
u.body = Body()
u.body.mass = 4
print(open(ostrel.trace_result_file, encoding="utf-8").read(), end="")
'''


class At:
    def __init__(self, file, lines, text, chain=()):
        self.file = str(file)
        self.line = lines.index(text) + 1
        self.text = text.strip()
        self.chain = list(chain)


def test_main_script_places(tmp_path, run_child):
    main = tmp_path / "main.py"
    main.write_text(SCRIPT.format(tests=str(Path(__file__).parent)), encoding="utf-8")
    lines = main.read_text(encoding="utf-8").splitlines()
    call = At(main, lines, "move()")
    top, inner = At(main, lines, "u.hp = 1"), At(main, lines, "    u.hp = 5")
    inner.chain = [[str(main), call.line, "move()"]]
    pos, sub, speed, body, mass = (
        At(main, lines, t)
        for t in ("u.pos = Pos(1)", "u.pos.x = 2", "u.speed = 3", "u.body = Body()",
                  "u.body.mass = 4")
    )

    result = run_child(main)
    assert result.returncode == 0, result.stderr
    expected = (
        block("u", top.chain) + changed5(top, "u", "hp", "", "[None]", "[1]")
        + block("u", inner.chain) + changed5(inner, "u", "hp", "", "[1]", "[5]")
        + block("u", []) + changed5(pos, "u", "pos", "x", "[None, None]", "[Pos(1), 1]")
        + block("u", []) + changed0(sub, "<class '__main__.Pos'>", "x", 1, 2)
        + block("u", []) + changed6(speed, "u", "speed", "", "[None]", "[3]")
        + block("u", []) + changed5(body, "u", "body", "mass", "[None, None]", "[body, 1]")
        + block("u", []) + changed1(mass, "<class '__main__.Body'>", "mass", 1, 4)
    )
    assert result.stdout == expected
    assert "<string>" not in result.stdout
