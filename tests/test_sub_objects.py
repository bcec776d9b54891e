"""Dotted watch paths: patching the object a watched attribute holds, the hooks of
derived watch classes, and detaching a replaced object from its former owners."""

import enum

import pytest

from hook_expect import changed0, changed1, changed5, report, spot, text
from watch_setup import install_watch, watch_instance


class Owner:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


class Pos:
    def __init__(self, x=0, y=0):
        self.x, self.y = x, y

    def __repr__(self):
        return f"Pos({self.x})"


def owners(om, specs, *names):
    cls = type("Owner", (Owner,), {})
    install_watch(om, cls, specs)
    return cls, [watch_instance(om, cls(n)) for n in names]


def derived_of(om, cls):
    return om.find_key_by_value(om.patched_class_origins, cls)


def test_replacing_the_object_on_a_path(om, result_bytes):
    _, (u,) = owners(om, ["$item.pos.x"], "u")
    p1, p2 = Pos(1), Pos(3)
    u.pos = p1
    start = len(result_bytes())
    here = spot(om); u.pos = p2  # noqa: E702
    out = result_bytes()[start:].decode()
    assert out == report(here, "u", changed5(here, "u", "pos", "x", "[Pos(1), 1]", "[Pos(3), 3]"))
    D = derived_of(om, Pos)
    assert type(p2) is D and type(p1) is D
    assert p2._report_user_list == [u] and p1._report_user_list == []
    assert D.__qualname__ == "patch_instance_class.<locals>.DerivedWatchClass"
    assert D.__module__ == "ostrel" and D.__bases__ == (Pos,)
    assert om.patched_class_origins == {D: Pos}
    assert D._regular_attrs_trace == [["x", ""]]


def test_sub_object_changes_report_to_the_owner(om, result_bytes):
    _, (u,) = owners(om, ["$item.pos.x"], "u")
    u.pos = Pos(1)
    start = len(result_bytes())
    here = spot(om); u.pos.x = 5  # noqa: E702
    u.pos.y = 9  # not watched
    u.pos.x = 5  # equal
    out = result_bytes()[start:].decode()
    assert out == report(here, "u", changed0(here, "<class 'test_sub_objects.Pos'>", "x", 1, 5))


def test_new_object_without_the_attribute_ends_in_none(om, result_bytes):
    _, (u,) = owners(om, ["$item.pos.x"], "u")
    u.pos = Owner("bare")
    assert "from [None, None] to [bare, None]" in text(result_bytes)


def test_two_owners_share_one_sub_object(om, result_bytes):
    _, (a, b) = owners(om, ["$item.pos.x"], "a", "b")
    shared = Pos(1)
    a.pos = shared
    b.pos = shared
    assert shared._report_user_list == [a, b]
    start = len(result_bytes())
    here = spot(om); shared.x = 2  # noqa: E702
    record = changed0(here, "<class 'test_sub_objects.Pos'>", "x", 1, 2)
    assert result_bytes()[start:].decode() == report(here, "a", record) + report(here, "b", record)
    # a lets go of it: only b hears of later changes.
    a.pos = Pos(7)
    assert shared._report_user_list == [b] and a._report_user_list == [a]
    start = len(result_bytes())
    shared.x = 3
    out = result_bytes()[start:].decode()
    assert out.count("VALUE CHANGED0") == 1 and out.startswith("-----------------b:")


def test_a_deeper_path_is_followed_one_step_at_a_time(om, result_bytes):
    _, (u,) = owners(om, ["$item.a.b.c"], "u")
    mid, leaf = Owner("mid"), Pos(4)
    u.a = mid
    assert type(mid)._regular_attrs_trace == [["b", "c"]]
    mid.b = leaf
    assert type(leaf) is not Pos and leaf._report_user_list == [u]
    leaf.c = 8
    out = text(result_bytes)
    assert "Derived class -<class 'test_sub_objects.Owner'>.b from None to Pos(4)" in out
    assert "Derived class -<class 'test_sub_objects.Pos'>.c from None to 8" in out
    # Replacing the top object detaches the whole path below it, but not its last value.
    u.a = Owner("other")
    assert mid._report_user_list == [] and leaf._report_user_list == []


def test_the_same_object_again_is_neither_patched_nor_detached(om, result_bytes):
    _, (u,) = owners(om, ["$item.pos.x"], "u")
    p = Pos(1)
    u.pos = p
    p.x = 2
    u.pos = p
    assert p._report_user_list == [u]


def test_an_equal_new_object_is_patched_without_a_record(om, result_bytes):
    class Same(Pos):
        def __eq__(self, other):
            return isinstance(other, Pos) and other.x == self.x

        __hash__ = object.__hash__

    _, (u,) = owners(om, ["$item.pos.x"], "u")
    old, new = Same(1), Same(1)
    u.pos = old
    start = len(result_bytes())
    u.pos = new
    assert result_bytes()[start:] == b""
    assert new._report_user_list == [u] and old._report_user_list == []
    new.x = 2
    assert "VALUE CHANGED0" in text(result_bytes)


@pytest.mark.parametrize("value", [None, 0, "", [], (1, 2), 5, "text", 2.5, len])
def test_values_that_cannot_be_patched_are_left_alone(om, value):
    _, (u,) = owners(om, ["$item.pos.x"], "u")
    u.pos = value
    assert u.pos is value and type(value) in (type(None), int, str, list, tuple, float,
                                              type(len))
    assert om.patched_class_origins == {}


class Slotted:
    __slots__ = ("x",)


class Colour(enum.Enum):
    RED = 1


class Refusing:
    def __init_subclass__(cls, **kw):
        raise TypeError("no subclasses")


class RefusingMeta(type):
    def __new__(mcls, name, bases, ns):
        if name == "DerivedWatchClass":
            raise RuntimeError("no")
        return super().__new__(mcls, name, bases, ns)


class Guarded(metaclass=RefusingMeta):
    pass


class Falsy:
    def __bool__(self):
        return False


class BadBool:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize("make", [Slotted, lambda: Colour.RED, Refusing, Guarded, Falsy, BadBool])
def test_objects_and_classes_that_refuse_stay_as_they_are(om, result_bytes, make):
    _, (u,) = owners(om, ["$item.pos.x"], "u")
    value = make()
    kind = type(value)
    u.pos = value
    assert u.pos is value and type(value) is kind
    assert "_report_user_list" not in getattr(value, "__dict__", {})
    assert om.patched_class_origins == {}
    assert "VALUE CHANGED5" in text(result_bytes)
    u.pos = Pos(1)  # the refuser is the old value now: nothing to detach, nothing raised
    assert u.pos.x == 1 and type(value) is kind


def test_derivation_stays_bounded(om):
    _, (u,) = owners(om, ["$item.pos.x", "$item.pos.y"], "u")
    p, q = Pos(1), Pos(2)
    for _ in range(5):
        u.pos = p
        u.pos = q
    assert len(om.patched_class_origins) == 1
    assert type(p).__mro__ == (type(p), Pos, object)
    assert type(p)._regular_attrs_trace == [["x", ""]]  # the first pair of a name


def test_a_patched_object_of_a_watched_class_feeds_its_list(om, result_bytes):
    Cls, (u,) = owners(om, ["$item.hp", "$item.link.hp"], "u")
    w = watch_instance(om, Cls("w"))
    u.link = w
    assert Cls._regular_attrs_trace == [["hp", ""], ["link", "hp"]]
    assert type(w).__bases__ == (Cls,)
    w.hp = 5
    out = text(result_bytes)
    assert "Derived class -" in out and "w.hp changed" in out


def test_the_origin_metaclass_prepares_the_namespace(om):
    prepared = []

    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kw):
            prepared.append(name)
            return {}

    class Thing(metaclass=Meta):
        pass

    _, (u,) = owners(om, ["$item.pos.x"], "u")
    t = Thing()
    u.pos = t
    assert prepared == ["Thing", "DerivedWatchClass"]
    assert type(type(t)) is Meta


def make_body():
    class Body:
        def __init__(self):
            self._mass = 1

        @property
        def mass(self):
            return self._mass

        @mass.setter
        def mass(self, value):
            self._mass = value

        @property
        def volume(self):
            return self._mass * 2

        def __repr__(self):
            return "body"

    return Body


def test_a_sub_object_property_reports_as_derived(om, result_bytes):
    Body = make_body()
    _, (u,) = owners(om, ["$item.body.mass"], "u")
    body = Body()
    u.body = body
    start = len(result_bytes())
    here = spot(om); body.mass = 4  # noqa: E702
    origin = f"<class '{Body.__module__}.{Body.__qualname__}'>"
    assert result_bytes()[start:].decode() == report(here, "u", changed1(here, origin, "mass", 1, 4))
    prop = type(body).__dict__["mass"]
    assert prop.fget is Body.mass.fget and prop.fset.original_setter is Body.mass.fset
    assert prop.fset.__defaults__ == ("mass", Body.mass.fset, "")
    assert prop.fset.derived_class is type(body)


def test_read_only_sub_object_properties_are_registered_with_a_copy(om):
    Body = make_body()
    _, (u,) = owners(om, ["$item.body.volume"], "u")
    body = Body()
    u.body = body
    entry = om.property_watch_instances[body]
    assert entry == [u] and entry is not u._report_user_list
    assert type(body)._only_property_attrs_trace_list == [["volume", ""]]


def test_patch_instance_class_directly(om):
    p = Pos(1)
    users = ["A"]
    D = om.patch_instance_class([["x", ""]], p, users)
    assert type(p) is D and p._report_user_list == ["A"]
    assert p._report_user_list is not users
    # An owner that is its own sub-object: its list grows once by its own length.
    q = Pos(2)
    q._report_user_list = ["B"]
    assert om.patch_instance_class([["x", ""]], q, q._report_user_list) is D
    assert q._report_user_list == ["B", "B"]
    assert om.patch_instance_class([["x", ""]], 0, users) is None
    assert om.patched_class_origins == {D: Pos}


def test_find_key_by_value(om):
    class Bad:
        def __eq__(self, other):
            raise RuntimeError("eq")

    bad = Bad()
    assert om.find_key_by_value({"a": 1, "b": 2, "c": 2}, 2) == "b"
    assert om.find_key_by_value({}, 2) is None
    assert om.find_key_by_value({"a": bad, "b": 3}, 3) == "b"
    assert om.find_key_by_value({"a": bad}, bad) == "a"


class ListItems(dict):
    """A registry whose items() gives lists, as a program's own mapping may."""

    def items(self):
        return [[k, v] for k, v in super().items()]


class TripleItems(dict):
    def items(self):
        return [(k, v, None) for k, v in super().items()]


def test_registries_whose_items_are_not_tuples_are_unpacked_as_pairs(om, result_bytes):
    assert om.find_key_by_value(ListItems(key="value"), "value") == "key"
    assert om.find_key_by_value(ListItems(), "value") is None
    with pytest.raises(ValueError, match="too many values to unpack"):
        om.find_key_by_value(TripleItems(key="value"), "value")
    # Reached from ordinary watched assignments: the second object of the same class
    # looks its derived class up among the origins.
    om.patched_class_origins = ListItems()
    _, (u,) = owners(om, ["$item.pos.x"], "u")
    first, second = Pos(1), Pos(2)
    u.pos = first
    here = spot(om); u.pos = second  # noqa: E702
    D = type(second)
    assert type(first) is D and dict(om.patched_class_origins) == {D: Pos}
    assert text(result_bytes).endswith(changed5(here, "u", "pos", "x", "[Pos(1), 1]", "[Pos(2), 2]"))
    # The unwatch check finds the class to give back through the same lookup.
    om.make_unwatch_check("0")(second)
    assert type(second) is Pos and second.x == 2


def test_a_frozen_data_class_is_patched_and_stays_frozen(om, result_bytes):
    import dataclasses

    @dataclasses.dataclass(frozen=True)
    class Point:
        x: int

    _, (u,) = owners(om, ["$item.pos.x"], "u")
    p = Point(1)
    u.pos = p
    assert type(p).__bases__ == (Point,) and p._report_user_list == [u]
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.x = 2
    assert p.x == 1 and "VALUE CHANGED0" not in text(result_bytes)


def test_a_dict_subclass_keeps_our_keys_out_of_its_items(om):
    class Bag(dict):
        __setattr__ = dict.__setitem__

    _, (u,) = owners(om, ["$item.bag.x"], "u")
    bag = Bag(a=1)
    u.bag = bag
    assert dict(bag) == {"a": 1} and vars(bag) == {"_report_user_list": [u]}
    u.bag = Bag()
    assert dict(bag) == {"a": 1} and bag._report_user_list == []


def test_an_object_that_refuses_the_swap_leaves_its_class_lists_alone(om, result_bytes):
    class Tight:
        # No __weakref__ slot: an empty subclass (which adds one) cannot take its objects.
        __slots__ = ("__dict__",)

        def __init__(self, name):
            self.name = name

        def __repr__(self):
            return self.name

    install_watch(om, Tight, ["$item.hp"])
    _, (u,) = owners(om, ["$item.link.zz"], "u")
    w = watch_instance(om, Tight("w"))
    u.link = w
    assert type(w) is Tight and w._report_user_list == [w]
    assert Tight._regular_attrs_trace == [["hp", ""]]
    assert om.patched_class_origins == {}
    other = watch_instance(om, Tight("other"))
    start = len(result_bytes())
    other.zz = 1
    assert result_bytes()[start:] == b""


@pytest.mark.parametrize("step", ["patch", "prune"])
def test_a_shallow_copy_on_a_path_never_changes_its_sources_users(om, result_bytes, step):
    import copy

    _, (a, owner, other) = owners(om, ["$item.hp", "$item.link.hp"], "a", "owner", "other")
    owner.link = a
    b = copy.copy(a)  # shares a's report users [a, owner]
    b.name = "b"
    shared = a._report_user_list
    if step == "patch":
        other.link = b
        assert b._report_user_list == [b, other]
    else:
        om.prune_report_users(b, "hp", [owner])
        assert b._report_user_list == [b]
    assert a._report_user_list is shared and shared == [a, owner]
    start = len(result_bytes())
    a.hp = 1
    out = result_bytes()[start:].decode()
    heads = [line for line in out.splitlines() if line.startswith("---")]
    assert heads == ["-----------------a:", "-----------------owner:"] * 2


def test_the_value_read_back_is_the_one_patched(om, result_bytes):
    import copy

    class Holder(Owner):
        @property
        def pos(self):
            return getattr(self, "_pos", None)

        @pos.setter
        def pos(self, value):
            self._pos = copy.copy(value)  # keeps a copy, not the object given

    install_watch(om, Holder, ["$item.pos.x"])
    h = watch_instance(om, Holder("h"))
    given = Pos(1)
    h.pos = given
    assert type(given) is Pos and "_report_user_list" not in vars(given)
    stored = h.pos
    assert stored is not given and type(stored).__bases__ == (Pos,)
    start = len(result_bytes())
    given.x = 5
    assert result_bytes()[start:] == b""
    stored.x = 2
    assert "Derived class-" not in text(result_bytes)
    assert "Derived class -<class 'test_sub_objects.Pos'>.x from 1 to 2" in text(result_bytes)


def test_a_failure_while_installing_the_hooks_undoes_the_swap_and_the_users(om):
    class NoCopies(property):
        def setter(self, fset):
            raise RuntimeError("no setter copies")

    class Body:
        mass = NoCopies(lambda self: 1, lambda self, value: None)

    _, (u,) = owners(om, ["$item.body.mass"], "u")
    body = Body()
    u.body = body
    assert type(body) is Body and "_report_user_list" not in vars(body)
    assert om.patched_class_origins == {} and u.body is body
