"""Member specifications, their sorting by what the class holds, the merge of report
users into a dictionary of lists, and the default copy methods."""

import pytest


class Sample:
    kind = "unit"

    @property
    def speed(self):
        return 1

    @speed.setter
    def speed(self, value):
        pass

    @property
    def area(self):
        return 2

    def move(self):
        pass

    @property
    def items(self):  # a property of the same name as a list member
        return []


class MyProperty(property):
    pass


class Subclassed:
    fast = MyProperty(lambda self: 1, lambda self, v: None)
    slow = MyProperty(lambda self: 1)


def test_parse_attr_specs(ostrel):
    specs = ["$item.hp", "$item.pos.x", "$item.a.b.c", "$item.items$List", "$item.inv.slots$List"]
    assert ostrel.parse_attr_specs(specs) == [
        ["hp", ""],
        ["pos", "x"],
        ["a", "b.c"],
        ["items$List", ""],
        ["inv", "slots$List"],
    ]
    empty = []
    result = ostrel.parse_attr_specs(empty)
    assert result == [] and result is not empty
    assert ostrel.parse_attr_specs(iter(["x.y"])) == [["y", ""]]


@pytest.mark.parametrize("bad, error", [(["nodot"], IndexError), ([5], AttributeError)])
def test_parse_attr_specs_errors(ostrel, bad, error):
    with pytest.raises(error):
        ostrel.parse_attr_specs(bad)


def test_classify_watched_attrs(ostrel):
    pairs = [["speed", ""], ["area", ""], ["move", ""], ["kind", ""], ["hp", ""],
             ["items$List", ""], ["speed", "x"]]
    result = ostrel.classify_watched_attrs(Sample, pairs)
    assert isinstance(result, tuple)
    assert result == (
        [["move", ""], ["kind", ""], ["hp", ""]],
        [["speed", ""], ["speed", "x"]],
        [["area", ""]],
        [["items", ""]],
    )
    # New pairs: changing one leaves the caller's pair alone.
    result[0][0][0] = "changed"
    assert pairs[2] == ["move", ""]
    sub = ostrel.classify_watched_attrs(Subclassed, [("fast", ""), ("slow", "a.b")])
    assert sub == ([], [["fast", ""]], [["slow", "a.b"]], [])


@pytest.mark.parametrize("pair, error", [(["a"], ValueError), (["a", "b", "c"], ValueError),
                                         (5, TypeError)])
def test_classify_watched_attrs_errors(ostrel, pair, error):
    with pytest.raises(error):
        ostrel.classify_watched_attrs(Sample, [pair])


def test_classify_lets_a_raising_class_attribute_propagate(ostrel):
    class Meta(type):
        def __getattr__(cls, name):
            raise RuntimeError("boom")

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(RuntimeError):
        ostrel.classify_watched_attrs(Odd, [["missing", ""]])


def test_merge_into_list_dict(ostrel):
    d = {}
    first = ["a"]
    ostrel.merge_into_list_dict(d, "k", first)
    assert d["k"] is first
    ostrel.merge_into_list_dict(d, "k", ["b", "c"])
    assert first == ["a", "b", "c"]
    ostrel.merge_into_list_dict(d, "k", ["a", "d", "d"])
    assert first == ["a", "b", "c", "d", "d"]
    ostrel.merge_into_list_dict(d, "k", [])
    assert first == ["a", "b", "c", "d", "d"]


class Unhashable:
    __hash__ = None


class RaisingHash:
    def __hash__(self):
        raise ValueError("not ready")


class RaisingEq:
    def __eq__(self, other):
        raise RuntimeError("eq")

    __hash__ = object.__hash__


@pytest.mark.parametrize("key", [Unhashable(), RaisingHash(), [1, 2]])
def test_merge_skips_keys_that_cannot_be_hashed(ostrel, key):
    d = {}
    ostrel.merge_into_list_dict(d, key, [key])
    assert d == {}


def test_merge_treats_a_raising_comparison_as_not_a_member(ostrel):
    odd = RaisingEq()
    other = RaisingEq()
    d = {"k": [odd]}
    ostrel.merge_into_list_dict(d, "k", [odd, other])
    assert d["k"][0] is odd and d["k"][1] is other and len(d["k"]) == 2


class Plain:
    def __init__(self):
        self._report_user_list = [self]
        self.data = [1, 2]


def test_default_copy_methods(ostrel):
    obj = Plain()
    shallow = ostrel.default_copy_method(obj)
    assert shallow is not obj and shallow.data is obj.data
    assert shallow._report_user_list is obj._report_user_list
    deep = ostrel.default_deepcopy_method(obj)
    again = ostrel.default_deepcopy_method(obj, None)
    assert deep.data == obj.data and deep.data is not obj.data
    assert deep._report_user_list == [deep] and again._report_user_list == [again]
    memo = {}
    ostrel.default_deepcopy_method(self=obj, memo=memo)
    assert id(obj) in memo


def test_default_copy_methods_do_not_call_init(ostrel):
    calls = []

    class Counted:
        def __init__(self):
            calls.append(1)

    obj = Counted()
    ostrel.default_copy_method(obj)
    ostrel.default_deepcopy_method(obj)
    assert calls == [1]


def test_default_copy_errors_propagate(ostrel):
    import threading

    with pytest.raises(TypeError):
        ostrel.default_deepcopy_method(threading.Lock())
