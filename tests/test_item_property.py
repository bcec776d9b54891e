"""Item property tracing, line waiting and attribute chains."""

import sys
import pytest


class Node:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class Ship:
    def __init__(self):
        self._speed = 1

    @property
    def speed(self):
        return self._speed

    @speed.setter
    def speed(self, value):
        self._speed = value

    def __repr__(self):
        return "ship"


def test_empty_function(om):
    assert om.empty_function() is None


def test_patch_from_watch_list(om):
    n = Node(x=1)
    with pytest.raises(NameError):
        om.patch_from_watch_list(n)
    om.trace_class_var_list = ["$item.x"]
    om.patch_from_watch_list(n)
    D = type(n)
    assert om.patched_class_origins == {D: Node} and n._report_user_list == [n]
    # Another object of the origin class moves to the same class, and nothing else.
    del om.trace_class_var_list
    m = Node()
    om.patch_from_watch_list(m)
    assert type(m) is D and "_report_user_list" not in vars(m)


def test_add_item_property_trace_values(om):
    with pytest.raises(NameError):
        om.add_item_property_trace(Node(), "it")
    om.trace_class_var_list = []
    assert om.add_item_property_trace(Node(), "it") == []
    om.trace_class_var_list = ["$item.a", "$item.b.c + itemname"]
    item = Node(a=1, b=Node(c="x"))
    assert om.add_item_property_trace(item, "it") == [1, "xit"]
    assert om.add_item_property_trace(item, "it", novalue=1) == []
    om.item_conditions = ["$item.a == 2", ""]
    assert om.add_item_property_trace(item, "it") == ["xit"]
    om.trace_class_var_list = ["$item.a", "$item.a", "$item.a"]
    with pytest.raises(IndexError):
        om.add_item_property_trace(item, "it")


def test_add_item_property_trace_patches_the_owner(om):
    om.trace_class_var_list = ["$item.ship.kind"]
    om.item_conditions = [""]
    holder = Node(ship=Node(kind=Ship.speed))
    values = om.add_item_property_trace(holder, "it", addtrace=1)
    assert values == [Ship.speed]
    assert type(holder.ship) is not Node and type(holder) is Node


class Capture(property):
    """A property whose setter() copies are collected, to reach the hook made."""

    made = []

    def setter(self, fn):
        Capture.made.append(fn)
        return super().setter(fn)


def test_item_property_setter_writes_value_changed2(om, result_bytes):
    om.trace_class_var_list = ["$item.speed"]
    om.item_conditions = [""]
    Capture.made.clear()
    Holder = type("Holder", (), {"speed": Capture(Ship.speed.fget, Ship.speed.fset)})
    values = om.add_item_property_trace(Holder, "S", addtrace=1, use_all_class_instances=1,
                                        filename="main.py", line="s.speed = 2", lineno=7)
    assert values == [Holder.__dict__["speed"]]  # the copy with the hook is installed nowhere
    (hook,) = Capture.made
    assert hook.expression == "S.speed" and hook.index == 0
    s = Ship()
    hook(s, 2)
    assert s.speed == 2
    assert result_bytes().decode() == (
        "-\u2193--------VALUE CHANGED2 in main.py line 7:s.speed = 2\uff0c-S.speed from 1 to 2\n"
    )
    Capture.made.clear()
    Bare = type("Bare", (), {"speed": Capture(Ship.speed.fget)})
    om.add_item_property_trace(Bare, "S", addtrace=1, use_all_class_instances=1)
    with pytest.raises(TypeError):
        Capture.made[0](s, 3)
    assert result_bytes().decode().count("VALUE CHANGED2") == 1


def test_wait_line_trace(om):
    om.trace_class_var_list = ["$item.x"]
    n = Node(x=1)
    frame = sys._getframe()
    waiting = om.wait_line_trace(frame, "line", None, -5, n)
    assert type(n) is Node and callable(waiting)
    again = waiting(frame, "line", None)
    assert callable(again) and type(n) is Node
    forward = om.wait_line_trace(frame, "line", None, frame.f_lineno, n)
    assert type(n) is not Node
    calls = []
    om.trace_fun_class_or_var = lambda *a: calls.append(a) or "next"
    assert forward(frame, "call", 1) == "next" and calls == [(frame, "call", 1)]


def test_resolve_attr_chain(om):
    n = Node(a=Node(b=0, c=""))
    assert om.resolve_attr_chain(n, []) is n
    assert om.resolve_attr_chain(n, ["a", "b"]) == 0
    assert om.resolve_attr_chain(n, ["a", "c", "upper"])() == ""
    assert om.resolve_attr_chain(n, ["a", "missing", "b"]) is None
    assert om.resolve_attr_chain(Node(a=None), ["a"]) is None
    with pytest.raises(TypeError):
        om.resolve_attr_chain(n, 5)
