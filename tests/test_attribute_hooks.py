"""The replacement __setattr__ and the property-setter hooks of watched classes, on
small fixture classes, reading trace_result.txt back byte for byte."""

import copy
import dataclasses
import gc
import math
import sys
import weakref

import pytest

from hook_expect import changed5, changed6, report, spot, text
from watch_setup import install_watch, watch_instance


@pytest.fixture
def om(om, monkeypatch):
    # These tests register their instances themselves (watch_instance), as the engine
    # registers a class's first instance; the set-up leaves the initialiser alone so
    # that constructions write no records of their own here.
    monkeypatch.delattr(om, "wrap_init_for_watch", raising=False)
    return om


def make_unit():
    class Unit:
        def __init__(self, name="player1"):
            self.label = name

        def __repr__(self):
            return self.label

    return Unit


def watched(om, cls, specs, *names, written=True):
    install_watch(om, cls, specs)
    return [watch_instance(om, cls(n), written=written) for n in names]


# --- traced_setattr ------------------------------------------------------------------


def test_a_change_is_reported_under_the_users_header(om, result_bytes):
    Unit = make_unit()
    (u,) = watched(om, Unit, ["$item.hp"], "player1")
    here = spot(om); u.hp = 10  # noqa: E702
    again = spot(om); u.hp = 5  # noqa: E702
    assert text(result_bytes) == (
        report(here, "player1", changed5(here, "player1", "hp", "", "[None]", "[10]"))
        + report(again, "player1", changed5(again, "player1", "hp", "", "[10]", "[5]"))
    )
    assert u.hp == 5


@pytest.mark.parametrize(
    "first, second",
    [(10, 10), (10, 10.0), ([1, 2], [1, 2]), (None, None), ("a", "a")],
)
def test_an_equal_value_writes_nothing(om, result_bytes, first, second):
    Unit = make_unit()
    (u,) = watched(om, Unit, ["$item.hp"], "u")
    if first is not None:
        u.hp = first
    start = result_bytes()
    u.hp = second
    assert result_bytes() == start
    assert u.hp is second


def test_unwatched_names_and_unwatched_instances_pass_through(om, result_bytes):
    Unit = make_unit()
    (u,) = watched(om, Unit, ["$item.hp"], "u")
    u.other = 1
    for watching in (0, 2, "1"):
        object.__setattr__(u, "watching", watching)
        u.hp = watching
        assert u.hp == watching
    assert result_bytes() == b""


def test_nan_is_reported_on_every_assignment(om, result_bytes):
    Unit = make_unit()
    (u,) = watched(om, Unit, ["$item.v"], "u")
    nan = math.nan
    u.v = nan
    u.v = nan
    assert text(result_bytes).count("VALUE CHANGED5") == 2


@pytest.mark.parametrize("how", ["before", "no_init", "sub_skips_init", "no_users"])
def test_objects_never_registered_count_as_unwatched(om, result_bytes, how):
    Unit = make_unit()
    if how == "before":
        u = Unit("u")
        install_watch(om, Unit, ["$item.hp", "$item.pos.x"])
    else:
        install_watch(om, Unit, ["$item.hp", "$item.pos.x"])
        if how == "no_init":
            u = Unit.__new__(Unit)
        elif how == "sub_skips_init":
            class Sub(Unit):
                def __init__(self):
                    pass

            u = Sub()
        else:
            u = Unit("u")
            object.__setattr__(u, "watching", 1)
    u.hp = 3
    u.pos = Unit("p")
    assert u.hp == 3 and type(u.pos) is Unit
    assert result_bytes() == b""
    assert "_report_user_list" not in vars(u)


def test_the_previous_setter_runs_once_and_its_errors_propagate(om, result_bytes):
    calls = []

    class Guarded:
        def __setattr__(self, name, value):
            calls.append((name, value))
            if value == "bad":
                raise ValueError("rejected")
            object.__setattr__(self, name, value)

        def __repr__(self):
            return "g"

    install_watch(om, Guarded, ["$item.hp"])
    g = watch_instance(om, Guarded())
    calls.clear()
    g.hp = 1
    with pytest.raises(ValueError, match="rejected"):
        g.hp = "bad"
    g.other = 2
    assert calls == [("hp", 1), ("hp", "bad"), ("other", 2)]
    assert text(result_bytes).count("VALUE CHANGED5") == 1
    assert g.hp == 1


def test_each_distinct_user_gets_one_block(om, result_bytes):
    Unit = make_unit()
    a, b = watched(om, Unit, ["$item.hp"], "a", "b")
    a._report_user_list.extend([a, b, b])
    here = spot(om); a.hp = 1  # noqa: E702
    record = changed5(here, "a", "hp", "", "[None]", "[1]")
    assert text(result_bytes) == report(here, "a", record) + report(here, "b", record)


def test_unhashable_users_are_told_apart_by_identity(om, result_bytes):
    @dataclasses.dataclass
    class Data:
        hp: int = 0

    install_watch(om, Data, ["$item.hp"])
    d = watch_instance(om, Data())
    twin = Data(4)  # equal to d after the change, yet another user
    d._report_user_list.extend([twin, d])
    d.hp = 4
    out = text(result_bytes)
    assert out.count("VALUE CHANGED5") == 2
    assert out.count(".Data(hp=4):\n") == 2


def test_the_first_pair_of_a_name_decides_its_path(om, result_bytes):
    class P:
        def __init__(self, x):
            self.x, self.y = x, -x

        def __repr__(self):
            return f"P{self.x}"

    Unit = make_unit()
    (u,) = watched(om, Unit, ["$item.pos.x", "$item.pos.y"], "u")
    assert Unit._regular_attrs_trace == [["pos", "x"], ["pos", "y"]]
    u.pos = P(1)
    assert "together with x from [None, None] to [P1, 1]" in text(result_bytes)


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no text")

    __str__ = __repr__


class BadEq:
    def __eq__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = object.__hash__


class NoTruth:
    def __eq__(self, other):
        return self

    def __bool__(self):
        raise RuntimeError("no truth")

    __hash__ = object.__hash__


def test_user_values_that_raise_never_reach_the_program(om, result_bytes):
    Unit = make_unit()
    (u,) = watched(om, Unit, ["$item.v"], "u")
    bad = BadRepr()
    u.v = bad
    shown = object.__repr__(bad)
    assert f"from [None] to [{shown}]" in text(result_bytes)
    u.v = [bad]  # the element's text raises: the value is shown in the default form
    assert f"to [{object.__repr__(u.v)}]" in text(result_bytes)
    for value in (BadEq(), NoTruth()):
        before = text(result_bytes).count("VALUE CHANGED5")
        u.v = value
        u.v = value  # the same object: not a change
        assert text(result_bytes).count("VALUE CHANGED5") == before + 1


def test_a_raising_instance_text_uses_the_default_form(om, result_bytes):
    class Shy:
        def __repr__(self):
            raise RuntimeError("not ready")

    install_watch(om, Shy, ["$item.v"])
    s = watch_instance(om, Shy())
    s.v = 1
    assert f"-----------------{object.__repr__(s)}:" in text(result_bytes)
    assert f"{object.__repr__(s)}.v changed" in text(result_bytes)


def test_a_getter_that_raises_reads_as_none(om, result_bytes):
    class Lazy:
        def __getattr__(self, name):
            raise KeyError(name)  # not an AttributeError

        def __repr__(self):
            return "lazy"

    install_watch(om, Lazy, ["$item.v"])
    z = watch_instance(om, Lazy())
    z.v = 1
    assert "from [None] to [1]" in text(result_bytes)


def test_a_shallow_copy_gets_its_own_report_users(om, result_bytes):
    Unit = make_unit()
    (a,) = watched(om, Unit, ["$item.hp"], "a")
    b = copy.copy(a)
    b.label = "b"
    shared = a._report_user_list
    b.hp = 7
    assert shared == [a] and a._report_user_list is shared
    assert b._report_user_list == [b]
    assert "-----------------b:\n" in text(result_bytes)
    assert "-----------------a:" not in text(result_bytes)


def test_base_and_subclass_both_watched_report_once(om, result_bytes):
    Unit = make_unit()
    install_watch(om, Unit, ["$item.hp"])

    class Hero(Unit):
        pass

    install_watch(om, Hero, ["$item.hp", "$item.mp"])
    assert Hero.__dict__["__setattr__"].previous_setter is object.__setattr__
    h = watch_instance(om, Hero("h"))
    h.hp = 1
    h.mp = 2
    assert text(result_bytes).count("VALUE CHANGED5") == 2
    u = watch_instance(om, Unit("u"))
    u.hp = 3
    assert text(result_bytes).count("VALUE CHANGED5") == 3


def test_bookkeeping_uses_the_generic_setter(om, result_bytes):
    class Record(dict):
        __setattr__ = dict.__setitem__

        def __repr__(self):
            return "rec"

    install_watch(om, Record, ["$item.hp"])
    r = Record()
    object.__setattr__(r, "watching", 1)
    object.__setattr__(r, "_report_user_list", [])  # as a copy would leave it
    r.hp = 3
    assert dict(r) == {"hp": 3}
    assert vars(r)["_report_user_list"] == [r]
    assert "VALUE CHANGED5" not in text(result_bytes)  # hp is an item, not an attribute


# --- the hook objects -----------------------------------------------------------------


def test_the_hook_binds_like_a_function(om):
    class C:
        pass

    hook = om.make_traced_setattr(C.__setattr__)
    C.__setattr__ = hook
    c = C()
    assert C.__dict__["__setattr__"] is hook and C.__setattr__ is hook
    bound = c.__setattr__
    assert bound.__self__ is c and bound.__func__ is hook
    bound("a", 1)
    hook(self=c, name="b", value=2)
    assert (c.a, c.b) == (1, 2)
    assert hook.__name__ == "traced_setattr"
    with pytest.raises(TypeError):
        hook(c, "a")
    with pytest.raises(TypeError):
        hook(c, "a", 1, value=2)


def test_hooks_push_no_frame(om):
    seen = []

    class C:
        @property
        def p(self):
            return None

        @p.setter
        def p(self, value):
            seen.append(sys._getframe(1).f_code.co_name)

    class D:
        def __setattr__(self, name, value):
            seen.append(sys._getframe(1).f_code.co_name)
            object.__setattr__(self, name, value)

    install_watch(om, C, ["$item.p"])
    install_watch(om, D, ["$item.x"])
    c = watch_instance(om, C())
    d = watch_instance(om, D())

    def assigning_statement():
        d.x = 1
        c.p = 2

    assigning_statement()
    assert seen[-2:] == ["assigning_statement", "assigning_statement"]


def test_hooks_take_part_in_garbage_collection(om):
    def make():
        class C:
            def __setattr__(self, name, value):
                object.__setattr__(self, name, value)

            @property
            def p(self):
                return 1

            @p.setter
            def p(self, value):
                pass

        install_watch(om, C, ["$item.x", "$item.p"])
        return weakref.ref(C)

    ref = make()
    gc.collect()
    assert ref() is None

    # A derived watch class holds its hooks and each hook holds the class: the cycle
    # is found only through the hooks' references.
    def patched():
        class Body:
            @property
            def mass(self):
                return 1

            @mass.setter
            def mass(self, value):
                pass

        body = Body()
        derived = om.patch_instance_class([["x", ""], ["mass", ""]], body, [])
        hooks = (derived.__dict__["__setattr__"], derived.__dict__["mass"].fset)
        assert all(hook.derived_class is derived for hook in hooks)
        om.patched_class_origins.clear()
        return weakref.ref(derived), weakref.ref(Body)

    refs = patched()
    gc.collect()
    assert [r() for r in refs] == [None, None]
    hook = om.make_traced_setattr(object.__setattr__)
    assert gc.is_tracked(hook) and object.__setattr__ in gc.get_referents(hook)


# --- traced_property_setter -----------------------------------------------------------


def make_ship():
    class Ship:
        def __init__(self, name):
            self.name = name

        @property
        def speed(self):
            return self._speed

        @speed.setter
        def speed(self, value):
            self._speed = value

        def __repr__(self):
            return self.name

    return Ship


def test_a_property_change_is_reported_to_written_users(om, result_bytes):
    Ship = make_ship()
    install_watch(om, Ship, ["$item.speed"])
    assert "__setattr__" not in Ship.__dict__  # no plain attribute watched
    s = watch_instance(om, Ship("s"))
    here = spot(om); s.speed = 3  # noqa: E702
    assert text(result_bytes) == report(here, "s", changed6(here, "s", "speed", "", "[None]", "[3]"))
    s.speed = 3
    first = watch_instance(om, Ship("first"), written=False)
    first.speed = 9
    assert text(result_bytes).count("VALUE CHANGED6") == 1


@pytest.mark.parametrize("watching, reported", [(0, False), (2, True), (1, True)])
def test_property_hook_and_watching(om, result_bytes, watching, reported):
    Ship = make_ship()
    install_watch(om, Ship, ["$item.speed"])
    s = watch_instance(om, Ship("s"))
    object.__setattr__(s, "watching", watching)
    s.speed = 1
    assert s.speed == 1
    assert ("VALUE CHANGED6" in text(result_bytes)) is reported


def test_property_hook_on_unregistered_objects(om, result_bytes):
    Ship = make_ship()
    install_watch(om, Ship, ["$item.speed"])
    s = Ship("s")
    s.speed = 1
    assert s.speed == 1 and result_bytes() == b""


def test_chained_property_hooks_report_inner_first(om, result_bytes):
    class Pos:
        def __init__(self, a, b):
            self.a, self.b = a, b

        def __repr__(self):
            return f"Pos({self.a},{self.b})"

    Ship = make_ship()
    install_watch(om, Ship, ["$item.speed.a", "$item.speed.b"])
    outer = Ship.__dict__["speed"].fset
    assert outer.afterstr == "b" and outer.original_setter.afterstr == "a"
    s = watch_instance(om, Ship("s"))
    s.speed = Pos(1, 2)
    out = text(result_bytes)
    assert out.index("together with.a from") < out.index("together with.b from")
    assert "from [None, None] to [Pos(1,2), 2]" in out


def test_subclass_set_up_does_not_stack_a_repeated_property_hook(om, result_bytes):
    Ship = make_ship()
    install_watch(om, Ship, ["$item.speed"])

    class Boat(Ship):
        pass

    install_watch(om, Boat, ["$item.speed"])
    inner = Boat.__dict__["speed"].fset.original_setter
    assert inner is Ship.__dict__["speed"].fset.original_setter  # the user's own setter
    b = watch_instance(om, Boat("b"))
    b.speed = 2
    assert text(result_bytes).count("VALUE CHANGED6") == 1


def test_property_setter_errors_propagate(om, result_bytes):
    class Ro:
        @property
        def p(self):
            return 1

    hook = om.make_property_setter_hook("p", None, "")
    Ro.p = property(Ro.p.fget, hook)
    r = watch_instance(om, Ro())
    with pytest.raises(TypeError):
        r.p = 2
    assert result_bytes() == b""


def test_a_shallow_copy_reports_its_property_changes_as_itself(om, result_bytes):
    Ship = make_ship()
    install_watch(om, Ship, ["$item.speed"])
    a = watch_instance(om, Ship("a"))
    b = copy.copy(a)
    b.name = "b"
    om.written_records.append(b)
    b.speed = 4
    assert a._report_user_list == [a] and b._report_user_list == [b]
    assert text(result_bytes).startswith("-----------------b:\n")


@pytest.mark.parametrize(
    "base_specs, sub_specs, base_paths, sub_paths",
    [
        (["$item.speed.a"], ["$item.speed.b"], ["a"], ["b"]),
        (["$item.speed.a", "$item.speed.b"], ["$item.speed.a"], ["a", "b"], ["a"]),
        (["$item.speed"], ["$item.speed.a", "$item.speed.b"], [""], ["a", "b"]),
    ],
)
def test_a_subclass_property_reports_only_its_own_paths(
    om, result_bytes, base_specs, sub_specs, base_paths, sub_paths
):
    class Pos:
        def __init__(self, a, b):
            self.a, self.b = a, b

    Ship = make_ship()
    install_watch(om, Ship, base_specs)

    class Boat(Ship):
        pass

    install_watch(om, Boat, sub_specs)

    def paths_reported(obj):
        start = len(result_bytes())
        obj.speed = Pos(1, 2)
        out = result_bytes()[start:].decode()
        return [line.split("together with.")[1].split(" from")[0]
                for line in out.splitlines() if "VALUE CHANGED6" in line]

    pos_paths = [p for p in sub_paths if p]
    assert paths_reported(watch_instance(om, Boat("b"))) == sub_paths
    if pos_paths:
        patched = om.find_key_by_value(om.patched_class_origins, Pos)
        assert [name for name, _ in patched._regular_attrs_trace] == pos_paths
    assert paths_reported(watch_instance(om, Ship("s"))) == base_paths


def test_a_subclass_setattr_through_super_reports_once(om, result_bytes):
    Unit = make_unit()
    install_watch(om, Unit, ["$item.hp", "$item.link.hp"])

    class Hero(Unit):
        mirror = None

        def __setattr__(self, name, value):
            super().__setattr__(name, value)
            if name == "hp" and self.mirror is not None:
                self.mirror.hp = value  # another object's assignment: reported as its own

    install_watch(om, Hero, ["$item.hp"])
    h = watch_instance(om, Hero("h"))
    here = spot(om); h.hp = 1  # noqa: E702
    assert text(result_bytes) == report(here, "h", changed5(here, "h", "hp", "", "[None]", "[1]"))

    object.__setattr__(h, "mirror", watch_instance(om, Unit("u")))
    start = len(result_bytes())
    h.hp = 2
    records = result_bytes()[start:].decode().count
    assert (records("-----------------h:"), records("-----------------u:")) == (1, 1)
    assert records("VALUE CHANGED5") == 2
    # Hooks of a derived watch class still run over the class's own hook.
    owner = watch_instance(om, Unit("owner"))
    owner.link = h
    start = len(result_bytes())
    h.hp = 3
    records = result_bytes()[start:].decode().count
    # h reports to itself and owner, once per kind; u through the mirror.
    assert (records("VALUE CHANGED0"), records("VALUE CHANGED5")) == (2, 3)
