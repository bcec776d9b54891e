"""ObservableList and the ObservableAttribute descriptor: the records their changes
write, and the values programs stored before them."""

import copy
import dataclasses
import linecache
import pickle
import sys

import pytest

from hook_expect import COMMA, RECORD as ARROW, blocks, line_before
from watch_setup import fresh_registries, install_watch

HERE = __file__


def records(result_bytes):
    """The record lines of the result file (call-chain blocks left out)."""
    text = result_bytes().decode("utf-8")
    return [line for line in text.split("\n") if line.startswith(ARROW)]


def vc9(place, owner_class, content, attr="items"):
    n, text = place
    place = f"{ARROW}VALUE CHANGED9 in {HERE} line {n}:{text}"
    return f"{place}{COMMA}{owner_class}.{attr} to {content}"


def vc10(place, cls, content, instance, attr="items"):
    n, text = place
    return (
        f"{ARROW}VALUE CHANGED10 in {HERE} line {n}:{text}{COMMA}{cls}.{attr} "
        f"to new value: {content}{instance}"
    )


class Owner:
    def __repr__(self):
        return "Owner()"


@pytest.fixture
def watched(ostrel):
    """A fresh watched class with the list attribute `items`, as the engine sets it up."""
    fresh_registries(ostrel)

    def make(base=object, specs=("$item.items$List",), **body):
        def __init__(self, name="x"):
            self.name = name

        def __repr__(self):
            return f"<{type(self).__name__} {self.__dict__.get('name', '?')}>"

        ns = {"__init__": __init__, "__repr__": __repr__, **body}
        cls = type("Box", (base,), ns)
        _, list_attrs = install_watch(ostrel, cls, list(specs))
        if list_attrs:
            cls.list_attrs = list_attrs
        return cls

    return make


# --- ObservableList ----------------------------------------------------------------------

# Operations on a list made with an owner -> the contents its records show, in order.
LIST_CASES = {
    "append": ([1], lambda x: x.append(2), ["[1, 2]"]),
    "extend": ([1], lambda x: x.extend([2, 3]), ["[1, 2, 3]"]),
    "first extend with nothing writes": ([], lambda x: x.extend([]), ["[]"]),
    "first clear writes": ([], lambda x: x.clear(), ["[]"]),
    "insert": ([1, 3], lambda x: x.insert(1, 2), ["[1, 2, 3]"]),
    "remove": ([1, 2], lambda x: x.remove(1), ["[2]"]),
    "setitem": ([1, 2], lambda x: x.__setitem__(0, 9), ["[9, 2]"]),
    "slice assignment": ([1, 2, 3], lambda x: x.__setitem__(slice(0, 2), [7]), ["[7, 3]"]),
    "same value again writes nothing": (
        [1],
        lambda x: (x.append(2), x.__setitem__(1, 2), x.extend([])),
        ["[1, 2]"],
    ),
    "pop sort reverse del iadd imul write nothing": (
        [3, 1, 2],
        lambda x: (x.pop(), x.sort(), x.reverse(), x.__delitem__(0), x.__iadd__([5]), x.__imul__(2)),
        [],
    ),
    "after pop the recorded content is restored silently": (
        [1],
        lambda x: (x.append(2), x.pop(), x.append(2)),
        ["[1, 2]"],
    ),
    "after sort an append shows the sorted list": (
        [1],
        lambda x: (x.append(0), x.sort(), x.append(5)),
        ["[1, 0]", "[0, 1, 5]"],
    ),
    "clear after content": ([1], lambda x: (x.append(2), x.clear()), ["[1, 2]", "[]"]),
    "inner change is not seen": (
        [[1]],
        lambda x: (x.append(0), x[0].append(2), x.__setitem__(0, x[0])),
        ["[[1], 0]"],
    ),
}


@pytest.mark.parametrize("initial, operations, contents", LIST_CASES.values(), ids=LIST_CASES)
def test_list_operations_write_records(ostrel, result_bytes, initial, operations, contents):
    owner = Owner()
    items = ostrel.ObservableList(owner, "items", initial)
    operations(items)
    place = operations.__code__.co_firstlineno
    text = linecache.getline(HERE, place).strip()
    assert records(result_bytes) == [vc9((place, text), "Owner", c) for c in contents]


def test_list_record_and_its_call_chain_byte_for_byte(ostrel, result_bytes):
    owner = Owner()
    items = ostrel.ObservableList(owner, "items")

    def change():
        items.append("a")

    change()
    caller = line_before()
    change_line = change.__code__.co_firstlineno + 1
    # The callers of change(): this test's line, after this test's own callers.
    chain = ostrel.get_caller_chain(sys._getframe(), 0) + [[HERE, caller[0], caller[1]]]
    expected = (
        "-----------------Owner():\n"
        + "".join(f"\u2193-----------------{f} line {n}:{t} CALLED:\n" for f, n, t in chain[-10:])
        + vc9((change_line, 'items.append("a")'), "Owner", "['a']")
        + "\n"
    )
    assert result_bytes() == expected.encode("utf-8")
    assert items._prev_state == ["a"] and type(items._prev_state) is list
    assert items.instanceA is owner and items.attr_name == "items" and items.callbacks == []


def test_list_is_a_real_list(ostrel):
    items = ostrel.ObservableList(Owner(), "items", (1, 2))
    assert isinstance(items, list) and type(items).__mro__[1:] == (list, object)
    assert repr(items) == str(items) == "[1, 2]" and items == [1, 2]
    assert type(items[0:1]) is list and type(items.copy()) is list
    items.add_callback(print)
    assert items.callbacks == [print]
    # Methods bind like functions and take the list first through the class.
    ostrel.ObservableList.append(items, 3)
    assert items == [1, 2, 3]


def test_failed_list_operations_propagate_and_write_nothing(ostrel, result_bytes):
    items = ostrel.ObservableList(Owner(), "items", [1])
    with pytest.raises(ValueError):
        items.remove(5)
    with pytest.raises(IndexError):
        items[4] = 0
    with pytest.raises(TypeError):
        items[0:1] = 5
    with pytest.raises(TypeError):
        items.append()
    assert records(result_bytes) == [] and items._prev_state is None


class Loud:
    def __repr__(self):
        raise RuntimeError("no text")


class Moody:
    def __eq__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = object.__hash__

    def __repr__(self):
        return "Moody()"


def test_list_contains_failures_of_user_values(ostrel, result_bytes):
    owner = Owner()
    items = ostrel.ObservableList(owner, "items")
    items.append(Loud())
    appended = line_before()
    # A snapshot comparison that raises counts as different.
    moody = ostrel.ObservableList(owner, "items", [Moody()])
    moody.append(1)
    moody[0] = Moody()
    replaced = line_before()
    assert records(result_bytes) == [
        vc9(appended, "Owner", object.__repr__(items)),
        vc9((replaced[0] - 1, "moody.append(1)"), "Owner", "[Moody(), 1]"),
        vc9(replaced, "Owner", "[Moody(), 1]"),
    ]


class Faceless:
    @property
    def __class__(self):
        raise RuntimeError("no class")

    def __repr__(self):
        return "Faceless()"


def test_owner_class_that_cannot_be_read_shows_none(ostrel, result_bytes):
    items = ostrel.ObservableList(Faceless(), "items")
    items.append(1)
    assert records(result_bytes) == [vc9(line_before(), "None", "[1]")]


def test_copies_and_rebuilds_have_no_owner(ostrel, result_bytes):
    owner = Owner()
    items = ostrel.ObservableList(owner, "items", [1, [2]])
    copies = [
        copy.copy(items),
        copy.deepcopy(items),
        pickle.loads(pickle.dumps(items)),
        type(items)(items),
        type(items)(),
    ]
    for c in copies:
        assert type(c) is ostrel.ObservableList and not hasattr(c, "instanceA")
        c.append(9)
        c[0] = 5
        c.clear()
    assert copies[1] == [] and items == [1, [2]]

    @dataclasses.dataclass
    class Holder:
        values: list

    assert dataclasses.asdict(Holder(items)) == {"values": [1, [2]]}
    assert records(result_bytes) == []
    # A list holding itself copies without recursing for ever.
    items.append(items)
    deep = copy.deepcopy(items)
    assert deep[-1] is deep


# --- ObservableAttribute ----------------------------------------------------------------


def test_registration_and_assignments_write_vc10(watched, ostrel, result_bytes):
    Box = watched()
    box = Box("a")
    made = line_before()
    assert type(box.items) is ostrel.ObservableList and box.items.instanceA is box
    box.items = (1, 2)
    set_tuple = line_before()
    stored = box.items
    box.items = stored
    set_again = line_before()
    box.items += [3]
    grew = line_before()
    box.items.append(4)
    appended = line_before()
    assert box.items is stored and box._observable_items is stored
    assert records(result_bytes)[1:] == [
        vc10(made, "Box", "[]", "<Box ?>"),
        vc10(set_tuple, "Box", "[1, 2]", "<Box a>"),
        vc10(set_again, "Box", "[1, 2]", "<Box a>"),
        vc10(grew, "Box", "[1, 2, 3]", "<Box a>"),
        vc9(appended, "Box", "[1, 2, 3, 4]"),
    ]
    with pytest.raises(AttributeError):
        del box.items


def assign(box, value):
    box.items = value


def iadd(box, value):
    box.items += value


# Operations on a registered instance's watched list attribute -> (kind, content) of
# each record written after registration.
ATTRIBUTE_CASES = {
    "assign a new list": (lambda b: assign(b, [1]), [("10", "[1]")]),
    "append": (lambda b: b.items.append(1), [("9", "[1]")]),
    "extend": (lambda b: b.items.extend((1, 2)), [("9", "[1, 2]")]),
    "setitem": (lambda b: (assign(b, [1]), b.items.__setitem__(0, 2)), [("10", "[1]"), ("9", "[2]")]),
    "slice assignment": (
        lambda b: (assign(b, [1, 2]), b.items.__setitem__(slice(0, 1), [7, 8])),
        [("10", "[1, 2]"), ("9", "[7, 8, 2]")],
    ),
    "+= assigns back": (lambda b: (assign(b, [1]), iadd(b, [2])), [("10", "[1]"), ("10", "[1, 2]")]),
    "clear": (lambda b: (assign(b, [1]), b.items.clear()), [("10", "[1]"), ("9", "[]")]),
    "sort writes nothing": (lambda b: (assign(b, [2, 1]), b.items.sort()), [("10", "[2, 1]")]),
    "sort then append": (
        lambda b: (b.items.extend([2, 1]), b.items.sort(), b.items.append(3)),
        [("9", "[2, 1]"), ("9", "[1, 2, 3]")],
    ),
    "a new list starts a new snapshot": (
        lambda b: (b.items.append(1), assign(b, [1]), b.items.append(2)),
        [("9", "[1]"), ("10", "[1]"), ("9", "[1, 2]")],
    ),
    # Copies and rebuilds of an observable list have no owner: assigned, they are
    # converted like any other list, so later changes are reported.
    "a shallow copy assigned": (
        lambda b: (assign(b, copy.copy(b.items)), b.items.append(1)),
        [("10", "[]"), ("9", "[1]")],
    ),
    "a deep copy assigned": (
        lambda b: (b.items.append(1), assign(b, copy.deepcopy(b.items)), b.items.append(2)),
        [("9", "[1]"), ("10", "[1]"), ("9", "[1, 2]")],
    ),
    "a rebuild assigned": (
        lambda b: (assign(b, type(b.items)([7])), b.items.append(8)),
        [("10", "[7]"), ("9", "[7, 8]")],
    ),
}


@pytest.mark.parametrize("operations, expected", ATTRIBUTE_CASES.values(), ids=ATTRIBUTE_CASES)
def test_attribute_operations_write_records(watched, result_bytes, operations, expected):
    Box = watched()
    box = Box("b")
    start = len(records(result_bytes))
    operations(box)
    written = []
    for record in records(result_bytes)[start:]:
        kind = record.split("VALUE CHANGED", 1)[1].split(" ", 1)[0]
        content = record.rsplit(" to new value: " if kind == "10" else " to ", 1)[1]
        written.append((kind, content.removesuffix("<Box b>")))
    assert written == expected


# value assigned -> (type stored, text shown)
ASSIGNED = {
    "list": ([1, 2], "ObservableList", "[1, 2]"),
    "tuple": ((1, 2), "ObservableList", "[1, 2]"),
    "list subclass": (type("Sub", (list,), {})([3]), "ObservableList", "[3]"),
    "None": (None, "NoneType", "None"),
    "number": (7, "int", "7"),
    "dict": ({"k": 1}, "dict", "{'k': 1}"),
    "text": ("ab", "str", "ab"),
}


@pytest.mark.parametrize("value, kind, shown", ASSIGNED.values(), ids=ASSIGNED)
def test_assigned_values_are_converted_or_kept(watched, ostrel, result_bytes, value, kind, shown):
    Box = watched()
    box = Box("a")
    box.items = value
    place = line_before()
    assert type(box.items).__name__ == kind
    if kind != "ObservableList":
        assert box.items is value
    assert records(result_bytes)[-1] == vc10(place, "Box", shown, "<Box a>")


def test_generator_is_stored_unchanged(watched, result_bytes):
    Box = watched()
    box = Box("a")
    gen = (i for i in range(3))
    box.items = gen
    assert box.items is gen and list(gen) == [0, 1, 2]
    assert len(records(result_bytes)) == 3


def test_lists_belong_to_the_instance_whose_attribute_they_are(watched, ostrel, result_bytes):
    Box = watched()

    class Special(Box):
        pass

    Box("first")
    old = Special("old")
    new = Box("new")  # the shared descriptor is now bound to `new`
    assert "items" not in Special.__dict__ and Box.__dict__["items"].instance is new
    old.items = [1]
    assigned = line_before()
    old.items.append(2)
    appended = line_before()
    assert old.items.instanceA is old
    assert blocks(result_bytes).endswith(
        "-----------------<Special old>:\n"
        + vc10(assigned, "Special", "[1]", "<Special old>")
        + "\n-----------------<Special old>:\n"
        + vc9(appended, "Special", "[1, 2]")
        + "\n"
    )
    # A list assigned from another instance is stored as it is and keeps its owner.
    new.items = old.items
    assert new.items is old.items and new.items.instanceA is old


def test_descriptor_through_the_class_acts_on_the_bound_instance(watched, ostrel, result_bytes):
    Box = watched()
    Box("first")
    box = Box("second")
    descriptor = Box.__dict__["items"]
    assert type(descriptor) is ostrel.ObservableAttribute and descriptor.instance is box
    descriptor.append(5)
    descriptor[0] = 6
    item_set = line_before()
    assert box.items == [6] and len(descriptor) == 1 and list(descriptor) == [6]
    assert descriptor[0] == 6 and descriptor[0:1] == [6]
    assert records(result_bytes)[-2:] == [
        vc9(item_set, "Box", "[6]"),
        vc10(item_set, "Box", "[6]", "<Box second>"),
    ]
    message = "'ObservableAttribute' object has no attribute 'nope'"
    with pytest.raises(AttributeError, match=message):
        descriptor.nope
    bare = ostrel.ObservableAttribute.__new__(ostrel.ObservableAttribute)
    with pytest.raises(AttributeError, match="has no attribute 'append'"):
        bare.append


@pytest.mark.parametrize("name", [5, 1.5, (), object(), None])
def test_descriptor_lookup_of_a_name_that_is_no_str(watched, ostrel, name):
    Box = watched()
    Box("a")
    bare = ostrel.ObservableAttribute.__new__(ostrel.ObservableAttribute)
    for descriptor in (Box.__dict__["items"], bare):
        with pytest.raises(TypeError, match="^attribute name must be string, not '"):
            descriptor.__getattr__(name)


@pytest.mark.parametrize("wrong", [Owner(), 5, [1], "text", None])
def test_list_methods_refuse_what_is_no_observable_list(ostrel, result_bytes, wrong):
    message = f"requires a 'ObservableList' object but received a '{type(wrong).__name__}'"
    with pytest.raises(TypeError, match=message):
        ostrel.ObservableList.__init__(wrong, [1, 2, 3])
    with pytest.raises(TypeError, match=message):
        ostrel.ObservableList.__init__(wrong, Owner(), "items", [1, 2, 3])
    with pytest.raises(TypeError, match=message):
        ostrel.ObservableList._notify(wrong)
    if isinstance(wrong, list):
        assert wrong == [1]  # never initialised again
    assert result_bytes() == b""


def test_descriptor_without_attr_name_writes_nothing(ostrel, result_bytes):
    class Plain:
        pass

    obj = Plain()
    descriptor = ostrel.ObservableAttribute(obj, obj, "", [1])
    assert type(obj._observable_) is ostrel.ObservableList and obj._observable_ == [1]
    descriptor.__set__(obj, (2,))
    assert obj._observable_ == [2] and result_bytes() == b""


def test_class_default_stays_for_instances_that_never_assign(watched, ostrel, result_bytes):
    class Base:
        registry = ["seed"]

    def __init__(self, name):
        self.name = name
        self.registry.append(self)

    Box = watched(base=Base, specs=("$item.registry$List",), __init__=__init__)
    a = Box("a")
    made = line_before()
    b = Box("b")
    assert Base.registry == ["seed", a, b]
    assert a.registry is Base.registry and b.registry is Base.registry
    assert not hasattr(a, "_observable_registry")
    [vc10_record] = [r for r in records(result_bytes) if "VALUE CHANGED10" in r]
    assert vc10_record == vc10(made, "Box", "['seed']", "<Box ?>", attr="registry")
    # Assigning gives the instance a list of its own; the default stays.
    a.registry = [1]
    assert type(a.registry) is ostrel.ObservableList and b.registry is Base.registry
    assert Base.registry == ["seed", a, b]


def test_methods_and_properties_are_no_defaults(watched, ostrel):
    Box = watched(items=property(lambda self: "prop"))
    box = Box()
    assert box.items == [] and type(box.items) is ostrel.ObservableList


def test_values_stored_before_the_descriptor_stay(watched, ostrel, result_bytes):
    class Early:
        def __init__(self):
            self.items = [1]

    early = Early()
    cls, list_attrs = Early, [["items", ""]]
    install_watch(ostrel, cls, ["$item.items$List"])
    cls.list_attrs = list_attrs
    late = Early()  # registers and installs the descriptor
    assert type(late.items) is ostrel.ObservableList
    count = len(records(result_bytes))
    assert early.items == [1] and type(early.items) is list
    early.items.append(2)
    early.items = (3,)
    assert early.items == (3,) and early.__dict__["items"] == (3,)
    assert len(records(result_bytes)) == count


def test_instance_text_that_raises_is_shown_in_the_default_form(watched, result_bytes):
    def __repr__(self):
        raise RuntimeError("not ready")

    Box = watched(__repr__=__repr__)
    box = Box()
    box.items = [Loud()]
    assigned = line_before()
    shown = object.__repr__(box)
    assert blocks(result_bytes).endswith(
        f"-----------------{shown}:\n"
        + vc10(assigned, "Box", object.__repr__(box.items), shown)
        + "\n"
    )
