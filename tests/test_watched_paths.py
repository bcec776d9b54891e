"""Objects along a dotted path, and detaching report users from a replaced object."""

import pytest


class Node:
    def __init__(self, **kw):
        for k, v in kw.items():
            setattr(self, k, v)


class Raising:
    @property
    def a(self):
        raise RuntimeError("getter fails")


def test_objects_on_attr_path(ostrel):
    c = Node(z=1)
    b = Node(c=c)
    x = Node(a=Node(b=b))
    path = ostrel.objects_on_attr_path
    assert path(x, "a.b.c") == [x.a, b, c]
    assert path(x, "a") == [x.a]
    assert path(x, "missing") == [None]
    assert path(Node(a=0), "a.b") == [0, None]
    assert path(Node(a=None), "a.b") == [None]
    a = Node()
    assert path(Node(a=a), "a.b.c") == [a, None]
    # Only None ends the walk: a falsy value is listed and walked into.
    assert path(Node(a=""), "a.b") == ["", None]
    assert path(Node(a=Node(b=0)), "a.b.c")[1:] == [0, None]
    assert path(instance=Node(q=3), attr_str="q") == [3]


def test_objects_on_attr_path_reads_failures_as_none(ostrel):
    assert ostrel.objects_on_attr_path(Raising(), "a.b") == [None]
    with pytest.raises(AttributeError):
        ostrel.objects_on_attr_path(Node(), 5)


def test_a_path_whose_parts_change_while_it_is_walked(ostrel):
    parts = ["a", "b", "c"]

    class OwnSplit(str):
        def split(self, *args):
            return parts  # the list a getter below empties

    class Emptying:
        @property
        def a(self):
            parts.clear()
            return Node(b=7)

    walked = ostrel.objects_on_attr_path(Emptying(), OwnSplit("a.b.c"))
    assert walked[1:] == [7, None] and parts == []


A, B, C = "A", "B", "C"


def test_prune_removes_the_users(ostrel):
    obj = Node(_report_user_list=[A, A, B])
    users = obj._report_user_list
    ostrel.prune_report_users(obj, "x", [A])
    assert obj._report_user_list == [A, B] and obj._report_user_list is users
    ostrel.prune_report_users(obj, "x", [C])
    assert obj._report_user_list == [A, B]
    ostrel.prune_report_users(obj, "x", [A, B, A])
    assert obj._report_user_list == []
    bare = Node()
    ostrel.prune_report_users(bare, "x", [A])
    assert bare._report_user_list == []


def test_prune_walks_the_path_but_not_its_last_value(ostrel):
    c = Node(_report_user_list=[A])
    b = Node(_report_user_list=[A, B], c=c)
    x = Node(_report_user_list=[A], b=b)
    fixed = [A]
    ostrel.prune_report_users(x, "b.c", fixed)
    assert x._report_user_list == [] and b._report_user_list == [B]
    assert c._report_user_list == [A]
    assert fixed == [A]


def test_prune_stops_at_a_falsy_object(ostrel):
    class Empty(list):
        pass

    empty = Empty()
    x = Node(_report_user_list=[A], b=empty)
    ostrel.prune_report_users(x, "b.c", [A])
    assert not hasattr(empty, "_report_user_list")


@pytest.mark.parametrize("value", [(1, 2), 5, "text", 2.5])
def test_prune_leaves_objects_that_refuse_attributes(ostrel, value):
    ostrel.prune_report_users(value, "a.b", [A])


def test_prune_stores_with_the_generic_setter(ostrel):
    class Mapping(dict):
        __setattr__ = dict.__setitem__
        __getattr__ = dict.__getitem__

    m = Mapping()
    ostrel.prune_report_users(m, "x", [A])
    assert dict(m) == {} and vars(m) == {"_report_user_list": []}


def test_prune_compares_users_with_containment(ostrel):
    class BadEq:
        def __eq__(self, other):
            raise RuntimeError("eq")

        __hash__ = object.__hash__

    odd = BadEq()
    obj = Node(_report_user_list=[odd, A])
    ostrel.prune_report_users(obj, "x", [A, odd])
    assert obj._report_user_list == []
