"""Registration of watched instances: the construction wrapper, the creation-line
lookup, the copy wrapper and the unwatch check."""

import copy
import dataclasses
import sys

import pytest

from hook_expect import COMMA, RECORD as ARROW, blocks, line_before
from watch_setup import fresh_registries, install_watch

HERE = __file__


def created8(place, cls):
    n, text = place
    return f"{ARROW}Class created8-{cls} in {HERE} line {n}:{text}"


def count_created(result_bytes):
    return blocks(result_bytes).count("Class created8-")


@pytest.fixture
def reg(om):
    return om


def watch(ostrel, cls, specs=(), with_lists=True):
    condition, list_attrs = install_watch(ostrel, cls, list(specs))
    if with_lists and list_attrs:
        cls.list_attrs = list_attrs
    return cls


def make_point():
    """A new class for each test: set-ups change classes for good."""

    class Point:
        def __init__(self, x=0, *, y=0):
            self.x = x
            self.y = y

        def __repr__(self):
            return f"Point({self.__dict__.get('x', '?')})"

    return Point


# --- Construction wrapper -----------------------------------------------------------


def test_construction_registers_before_the_initialiser(reg, result_bytes):
    Point = watch(reg, make_point())
    p = Point(1, y=2)
    made = line_before()
    q = Point(x=3)
    made_q = line_before()
    assert (p.x, p.y, q.x) == (1, 2, 3)
    assert p._report_user_list == [p] and p.watching == 1
    assert reg.created_instances == [p, q] and reg.written_records == [p, q]
    assert blocks(result_bytes) == (
        "-----------------Point(?):\n" + created8(made, "Point") + "\n"
        "-----------------Point(?):\n" + created8(made_q, "Point") + "\n"
    )
    # Calling the initialiser again registers again.
    p.__init__(5)
    assert reg.created_instances == [p, q, p] and p.x == 5


def test_wrapper_binds_like_a_function_and_keeps_its_own_code(reg):
    Point = make_point()
    original = Point.__dict__["__init__"]
    wrapper = reg.wrap_init_for_watch(original, [], "1", None)
    assert wrapper.__wrapped__ is original and wrapper.__code__ is not original.__code__
    assert wrapper.__code__ is not reg.wrap_init_for_watch(original, [], "1").__code__
    assert wrapper.__get__(None, Point) is wrapper
    bound = wrapper.__get__(Point.__new__(Point), Point)
    assert bound.__func__ is wrapper
    # A set-up over an inherited wrapper wraps what that wrapper wrapped.
    again = reg.wrap_init_for_watch(wrapper, [], "1", None)
    assert again.__wrapped__ is original
    with pytest.raises(TypeError):
        wrapper()
    gc_tracked = __import__("gc").is_tracked
    assert gc_tracked(wrapper)


def test_initialiser_result_is_dropped_and_its_errors_propagate(reg):
    class Odd:
        def __init__(self, fail=False):
            if fail:
                raise KeyError("own error")
            return None

    watch(reg, Odd)
    with pytest.raises(KeyError, match="own error"):
        Odd(fail=True)
    assert len(reg.created_instances) == 1
    assert reg.wrap_init_for_watch(lambda self: 5, [], "1")(Odd.__new__(Odd)) is None


def test_self_given_by_keyword(reg):
    seen = []
    wrapper = reg.wrap_init_for_watch(lambda self, a: seen.append((self, a)), [], "1")
    obj = make_point().__new__(make_point())
    wrapper(self=obj, a=1)
    assert seen == [(obj, 1)] and reg.created_instances == [obj]


def test_list_descriptors_bind_to_each_registered_instance(reg, result_bytes):
    class Bag:
        def __init__(self, items=None):
            if items is not None:
                self.items = items

        def __repr__(self):
            return "Bag"

    watch(reg, Bag, ["$item.items$List"])
    first = Bag()
    made = line_before()
    second = Bag([1])
    descriptor = Bag.__dict__["items"]
    assert descriptor.instance is second and descriptor.strA is second
    assert first.items == [] and second.items == [1]
    text = blocks(result_bytes)
    assert text.count("VALUE CHANGED10") == 2
    place = f"VALUE CHANGED10 in {HERE} line {made[0]}:{made[1]}"
    assert f"{place}{COMMA}Bag.items to new value: []Bag" in text

    class SubBag(Bag):
        pass

    third = SubBag()
    assert "items" not in SubBag.__dict__ and descriptor.instance is third


def test_creation_line_filter(reg, result_bytes):
    class Named:
        pass

    watch(reg, Named)
    Named()
    target = sys._getframe().f_lineno + 3
    Named._trace_info_list111qadfe = [["/elsewhere.py", [target - 1]], [HERE, [target]]]
    Named()  # recorded only for another file
    a = Named()
    assert reg.created_instances[1:] == [a] and count_created(result_bytes) == 2
    skipped = Named.__new__(Named)
    skipped.__init__()
    assert skipped.watching == 1 and skipped._report_user_list == [skipped]
    assert skipped not in reg.created_instances


IS_INSTANCE_LINE = {
    "recorded": ("f.py", 3, "C", ["a"], True),
    "another name's line": ("f.py", 4, "C", ["a"], False),
    "other of the names": ("f.py", 4, "C", ["a", "b"], True),
    "no names": ("f.py", 3, "C", [], False),
    "file not scanned": ("g.py", 3, "C", ["a"], False),
    "class not recorded": ("f.py", 3, "D", ["a"], False),
    "name not recorded": ("f.py", 3, "C", ["z"], False),
}


@pytest.mark.parametrize("args, expected", [(v[:4], v[4]) for v in IS_INSTANCE_LINE.values()],
                         ids=IS_INSTANCE_LINE)
def test_is_instance_line(ostrel, args, expected):
    ostrel.trace_class_lines_dict = {"f.py": {"C": {"a": [3, 9], "b": [4]}}}
    assert ostrel.is_instance_line(*args) is expected
    assert ostrel.is_instance_line(filename=args[0], linenoA=args[1], this_class_name=args[2],
                                   instance_names=args[3]) is expected


def test_instance_condition_decides_registration(reg, result_bytes):
    class Guarded:
        def __init__(self, keep):
            self.keep = keep

    watch(reg, Guarded)
    reg.use_instance_condition = 1
    Guarded.__init__ = reg.wrap_init_for_watch(
        Guarded.__init__.__wrapped__,
        [],
        "(args[0] if args else kwargs['keep']) and original_method and condition_A",
    )
    kept = Guarded(True)
    Guarded(False)
    by_name = Guarded(keep=True)
    Guarded(keep=0)
    assert reg.created_instances == [kept, by_name] and count_created(result_bytes) == 2
    reg.use_instance_condition = 0
    Guarded(False)
    assert len(reg.created_instances) == 3


def test_pruning_asks_the_older_registration(reg):
    asked = []

    class Pruned:
        pass

    watch(reg, Pruned)
    Pruned.check_self_del_from_watch = lambda self: asked.append(self)
    a, b, c = Pruned(), Pruned(), Pruned()
    assert asked == [a, b]
    reg.prune_distance = 2
    d = Pruned()
    assert asked == [a, b, b]
    reg.prune_distance = 0
    Pruned()
    assert asked == [a, b, b] and reg.created_instances[-2] is d


# --- One construction, one record ------------------------------------------------------


def test_base_and_subclass_both_watched_report_once(reg, result_bytes):
    class Base:
        def __init__(self):
            self.base_ran = True

    class Sub(Base):
        def __init__(self):
            super().__init__()
            self.sub_ran = True

    class Inherits(Base):
        pass

    class Deeper(Sub):
        def __init__(self):
            super().__init__()

    watch(reg, Base)
    watch(reg, Sub)
    watch(reg, Inherits)
    assert Inherits.__dict__["__init__"].__wrapped__ is Base.__init__.__wrapped__
    assert Inherits.__dict__["copy"].__wrapped__ is Base.__dict__["copy"].__wrapped__
    for cls in (Base, Sub, Inherits, Deeper):
        before = count_created(result_bytes)
        obj = cls()
        assert obj.base_ran and count_created(result_bytes) == before + 1, cls
        assert reg.created_instances.count(obj) == 1
    # The engine registers a first instance itself and then runs the class's own
    # initialiser: the base's wrapper reached through super() adds nothing.
    obj = Sub.__new__(Sub)
    before = count_created(result_bytes)
    Sub.__init__.__wrapped__(obj)
    assert obj.sub_ran and count_created(result_bytes) == before


def make_family(reg):
    """Base, Sub and Low watched; Mid, between Base and Low, not."""

    class Base:
        def __init__(self):
            self.base_ran = True

        def reset(self):
            Base.__init__(self)

    class Sub(Base):
        def __init__(self):
            super().__init__()

    class Mid(Base):
        def __init__(self):
            super().__init__()

    class Low(Mid):
        def __init__(self):
            super().__init__()

    for cls in (Base, Sub, Low):
        watch(reg, cls)
    return {cls.__name__: cls for cls in (Base, Sub, Mid, Low)}


def engine_first_instance(cls):
    """As the engine registers a first instance: its own initialiser, unwrapped."""
    obj = cls.__new__(cls)
    cls.__init__.__wrapped__(obj)
    return obj


# call on the family -> Class created8 records it writes
INITIALISER_CALLS = {
    "construction of a watched subclass": (lambda f: f["Sub"](), 1),
    "construction of an unwatched subclass": (lambda f: f["Mid"](), 1),
    "initialiser called again": (lambda f: f["Sub"]().__init__(), 2),
    "base initialiser on an existing instance": (lambda f: f["Base"].__init__(f["Sub"]()), 2),
    "base initialiser from a method": (lambda f: f["Sub"]().reset(), 2),
    "engine's first instance, base through super()": (lambda f: engine_first_instance(f["Sub"]), 0),
    "engine's first instance, through an unwatched class": (
        lambda f: engine_first_instance(f["Low"]),
        0,
    ),
}


@pytest.mark.parametrize("call, written", INITIALISER_CALLS.values(), ids=INITIALISER_CALLS)
def test_each_initialiser_call_registers_once(reg, result_bytes, call, written):
    family = make_family(reg)
    call(family)
    assert count_created(result_bytes) == written


# --- Objects that refuse or misbehave ----------------------------------------------------


def make_slotted():
    class Slotted:
        __slots__ = ("x",)

        def __init__(self):
            self.x = 1

    return Slotted


def make_mapping():
    class Mapping(dict):
        __setattr__ = dict.__setitem__

    return Mapping


def make_frozen():
    @dataclasses.dataclass(frozen=True)
    class Frozen:
        v: int = 0

    return Frozen


def make_fields():
    @dataclasses.dataclass
    class Fields:
        v: int = 0
        items: list = dataclasses.field(default_factory=list)

    return Fields


def make_equal_no_hash():
    class EqualNoHash:
        def __init__(self):
            self.v = 1

        def __eq__(self, other):
            return isinstance(other, EqualNoHash)

        __hash__ = None

        @property
        def total(self):
            return self.v

    return EqualNoHash


def make_hash_raises():
    class HashRaises:
        def __init__(self):
            self.key = 1

        def __hash__(self):
            return hash(self.key)

    return HashRaises


def test_objects_that_refuse_attributes_stay_unwatched(reg, result_bytes):
    Slotted = watch(reg, make_slotted())
    s = Slotted()
    assert s.x == 1 and reg.created_instances == [] and result_bytes() == b""


def test_bookkeeping_uses_the_generic_setter(reg):
    Mapping = watch(reg, make_mapping())
    m = Mapping()
    assert dict(m) == {} and m.watching == 1 and m._report_user_list == [m]
    Frozen = watch(reg, make_frozen())
    f = Frozen(3)
    assert f.v == 3 and f.watching == 1 and reg.created_instances[-1] is f


def test_text_form_before_the_initialiser_falls_back(reg, result_bytes):
    Fields = watch(reg, make_fields(), ["$item.items$List"])
    obj = Fields(2)
    made = line_before()
    # The data class's repr reads fields that its initialiser sets afterwards.
    header = "-----------------" + object.__repr__(obj) + ":\n"
    text = blocks(result_bytes)
    assert text.startswith(header + created8(made, "Fields") + "\n")
    # The generated initialiser's assignment is placed at the constructing statement.
    assigned = f"{ARROW}VALUE CHANGED10 in {HERE} line {made[0]}:{made[1]}{COMMA}Fields.items"
    assert text.count("VALUE CHANGED10") == 2
    assert text.endswith(f"{assigned} to new value: []{obj!r}\n")
    assert obj.items == [] and type(obj.items).__name__ == "ObservableList"


def test_generated_initialiser_changes_are_placed_at_the_construction(reg, result_bytes):
    Fields = watch(reg, make_fields(), ["$item.v", "$item.items$List"])
    Fields(2)
    made = line_before()
    text = result_bytes().decode("utf-8")
    assert "<string>" not in text
    assert f"VALUE CHANGED5 in {HERE} line {made[0]}:{made[1]}{COMMA}" in text
    assert text.count(f"VALUE CHANGED10 in {HERE} line {made[0]}:{made[1]}{COMMA}") == 2


def test_truth_value_that_raises_before_the_initialiser(reg, result_bytes):
    class Sized:
        def __init__(self):
            self.n = 0

        def __len__(self):
            return self.n  # AttributeError until the initialiser has run

    Sized = watch(reg, Sized, ["$item.items$List"])
    s = Sized()
    assert reg.created_instances == [s] and reg.written_records == [s]
    assert blocks(result_bytes).count("Class created8-Sized") == 1
    assert not s and s.items == []


def test_unhashable_instances_are_registered_by_identity(reg):
    EqualNoHash = watch(reg, make_equal_no_hash(), ["$item.total"])
    a, b = EqualNoHash(), EqualNoHash()
    assert reg.created_instances == [a, b] and reg.property_watch_instances == {}
    a.copy()
    assert reg.instance_path_values == {} and len(reg.trace_records) >= 1
    [key] = [k for k in reg.trace_records if getattr(k, "target", None) is a]
    assert reg.trace_records[key][0].startswith(ARROW + "VALUE INIT in ")
    reg.instance_condition = "0"
    EqualNoHash.check_self_del_from_watch = reg.make_unwatch_check("0")
    a.check_self_del_from_watch()
    assert reg.created_instances == [b, a] and a.watching == 0
    assert [k.target for k in reg.retired_instance_records] == [a]


def test_hash_that_raises_before_the_initialiser(reg):
    HashRaises = watch(reg, make_hash_raises(), ["$item.key"])
    HashRaises._only_property_attrs_trace_list = [["key", ""]]
    h = HashRaises()
    assert reg.created_instances == [h] and reg.property_watch_instances == {}
    assert hash(h) == hash(1)


def test_read_only_property_registry(reg):
    class Prop:
        @property
        def total(self):
            return 1

    watch(reg, Prop, ["$item.total"])
    p = Prop()
    assert reg.property_watch_instances == {p: [p]}


# --- Copy wrapper --------------------------------------------------------------------


def make_doc():
    class Doc:
        def __init__(self):
            self.pos = None

        def __repr__(self):
            return "Doc"

    return Doc


def value_init(place, cls, specs, objects):
    n, text = place
    return (
        f"{ARROW}VALUE INIT in {HERE} line {n}:{text}{COMMA}CREATING Class-{cls}{COMMA}"
        f"{specs} : {objects}"
    )


def test_copy_registers_again_in_memory(reg, result_bytes):
    specs = ["$item.pos.x", "$item.items$List"]
    Doc = watch(reg, make_doc(), specs, with_lists=False)
    a = Doc()
    before = result_bytes()
    dup = a.copy()
    copied = line_before()
    assert type(dup) is Doc and dup is not a and dup.pos is None
    assert reg.created_instances == [a, a]
    assert reg.trace_records[a] == [value_init(copied, "Doc", specs, "[None, None]")]
    assert reg.instance_path_values[a] == [None, None]
    deep = a.deepcopy()
    deep_copied = line_before()
    assert type(deep) is Doc and reg.created_instances == [a, a, a]
    assert reg.trace_records[a] == [value_init(deep_copied, "Doc", specs, "[None, None]")]
    assert result_bytes() == before


def test_copy_passes_arguments_and_returns_the_result(reg):
    class Own:
        def copy(self, depth=1, *, tag=None):
            return ("copied", depth, tag)

    watch(reg, Own)
    obj = Own()
    assert obj.copy(2, tag="t") == ("copied", 2, "t")
    assert Own.copy.__wrapped__ is Own.__dict__["copy"].__wrapped__
    with pytest.raises(TypeError):
        obj.copy(1, 2, 3)


def test_copy_reaching_a_base_copy_registers_once(reg):
    class Base:
        def __init__(self, part=None):
            self.part = part

        def copy(self):
            return ("copied", self.part and self.part.copy())

    class Sub(Base):
        def copy(self):
            return super().copy()

    watch(reg, Base)
    watch(reg, Sub)
    part = Base()
    whole = Sub(part)
    assert whole.copy() == ("copied", ("copied", None))
    # The part's copy is a copy of another object: it registers on its own.
    assert reg.created_instances == [part, whole, whole, part]


def test_copy_of_unwatched_objects_registers_nothing(reg):
    Doc = watch(reg, make_doc())
    bare = Doc.__new__(Doc)
    bare.copy()
    assert bare._report_user_list == [bare] and reg.created_instances == []
    off = Doc()
    off.watching = 0
    other = object()
    off._report_user_list = [other]
    off.copy()
    assert off._report_user_list == [other, off] and reg.created_instances == [off]

    class Touchy:
        def __eq__(self, other):
            raise RuntimeError("no comparison")

    touchy = Touchy()
    off._report_user_list = [touchy]
    off.copy()  # a comparison that raises counts as "not a member"
    users = off._report_user_list
    assert len(users) == 2 and users[0] is touchy and users[1] is off


def test_a_shallow_copy_gets_its_own_report_users(reg):
    Doc = watch(reg, make_doc())
    a = Doc()
    b = copy.copy(a)
    assert b._report_user_list is a._report_user_list
    b.copy()
    assert a._report_user_list == [a] and b._report_user_list == [b]


def test_copy_under_a_false_condition(reg):
    Doc = watch(reg, make_doc())
    a = Doc()
    reg.use_instance_condition = 1
    Doc.copy = reg.wrap_copy_for_watch(reg.default_copy_method, [], "kwargs == {'x': 1}")
    with pytest.raises(TypeError):
        a.copy(x=2)  # the condition is false; the wrapped method still runs
    assert reg.created_instances == [a]


def test_collect_watched_path_objects(reg):
    Doc = make_doc()
    leaf = Doc()
    leaf.x = 5
    doc = Doc()
    doc.pos = leaf
    specs = ["$item.pos.x", "$item.items$List", "$item.pos"]
    objects = reg.collect_watched_path_objects(doc, specs)
    assert objects == [leaf, 5, None, leaf]
    assert reg.collect_watched_path_objects(instance=doc, class_var_list=[]) == []


def test_check_attr_path_prefixes(reg, monkeypatch):
    seen = []
    monkeypatch.setattr(reg, "resolve_attr_chain", lambda obj, names: seen.append(list(names)),
                        raising=False)
    Doc = make_doc()
    assert reg.check_attr_path_prefixes(Doc(), "pos", "x.y") is None
    assert seen == [["pos"], ["pos", "x"], ["pos", "x", "y"]]
    seen.clear()
    reg.check_attr_path_prefixes(Doc(), "pos", "")
    assert seen == [["pos"]]


# --- Unwatch check -------------------------------------------------------------------


def test_unwatch_check_with_a_true_condition_changes_nothing(reg):
    Doc = watch(reg, make_doc())
    a = Doc()
    a.copy()
    state = (list(reg.created_instances), dict(reg.trace_records), a.watching)
    assert a.check_self_del_from_watch() is None
    assert (list(reg.created_instances), dict(reg.trace_records), a.watching) == state


def test_unwatch_check_takes_the_instance_out(reg):
    Doc = watch(reg, make_doc(), ["$item.pos"])
    a, b = Doc(), Doc()
    a.copy()
    record = reg.trace_records[a]
    reg.property_watch_instances[a] = [a]
    reg.property_snapshots[a] = [None]
    Doc.check_self_del_from_watch = reg.make_unwatch_check("self is args[0] and kwargs == {}")
    a.check_self_del_from_watch(a)
    assert reg.created_instances == [a, b, a] and a.watching == 1  # condition held
    Doc.check_self_del_from_watch = reg.make_unwatch_check(condition_A="self.pos")
    a.check_self_del_from_watch()
    assert reg.created_instances == [b, a]  # only the first occurrence goes
    assert reg.retired_instance_records[a] is record and a not in reg.trace_records
    assert a not in reg.instance_path_values and a not in reg.property_watch_instances
    assert a not in reg.property_snapshots and a.watching == 0
    with pytest.raises(NameError):
        reg.make_unwatch_check("undefined_name")(b)


def test_unwatch_check_restores_a_swapped_class(reg):
    class Origin:
        pass

    class Derived(Origin):
        pass

    obj = Derived()
    obj.watching = 1
    reg.patched_class_origins[Derived] = Origin
    check = reg.make_unwatch_check("0")
    check(obj)
    assert type(obj) is Origin and obj.watching == 1

    class Incompatible:
        __slots__ = ("a", "b")

    class Other(Incompatible):
        pass

    stuck = Other()
    stuck.watching = 1
    reg.patched_class_origins[Other] = int  # a class it cannot take
    check(stuck)
    assert type(stuck) is Other and stuck.watching == 0  # unwatched in place


def test_unwatch_check_with_comparisons_that_raise(reg):
    class Touchy:
        def __eq__(self, other):
            raise ValueError("no comparing")

        def __bool__(self):
            raise ValueError("no truth value")

        __hash__ = object.__hash__

    watch(reg, Touchy)
    a, b = Touchy(), Touchy()
    reg.make_unwatch_check("0")(b)
    assert reg.created_instances == [a] and b.watching == 0 and a.watching == 1


def test_wrappers_and_descriptors_take_part_in_garbage_collection(reg):
    import gc
    import weakref

    def make():
        Doc = watch(reg, make_doc(), ["$item.items$List"])
        doc = Doc()
        doc.items.append(1)
        doc.copy()
        return weakref.ref(Doc), weakref.ref(doc)

    refs = make()
    fresh_registries(reg)  # the registries hold strong references on purpose
    reg.trace_records = {}
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_an_object_taking_only_part_of_the_bookkeeping_stays_unwatched(reg):
    class Half:
        __slots__ = ("_report_user_list",)

    Half = watch(reg, Half)
    h = Half()
    assert not hasattr(h, "_report_user_list") and reg.created_instances == []
