"""Test helpers that instrument a class and watch an instance the way the trace engine
does at a class's first qualifying construction, using the module's own functions.

install_watch(ostrel, cls, class_var_list, instance_names=()) sets the class up;
watch_instance(ostrel, obj, ...) registers one instance as the engine registers the
first one (its own report user, `watching` 1, list descriptors when the module has
them). Functions that the module does not offer (yet) are skipped only where noted.
"""

import copy


def _has(ostrel, name):
    return hasattr(ostrel, name)


def install_watch(ostrel, cls, class_var_list, instance_names=()):
    """Instrument `cls` for the member specifications `class_var_list`.

    Returns (condition_A, list_attrs): the instance condition with "$item" replaced by
    "self", and the list attributes (pairs without the "$List" suffix).
    `instance_names` is accepted for the shape of a watch-list entry; the engine uses
    it only to decide when to instrument, which a test decides itself.
    """
    del instance_names
    attr_specs = ostrel.parse_attr_specs(class_var_list)
    cls.attr_name_list = copy.deepcopy(attr_specs)
    cls._only_property_attrs_trace_list = []
    cls._regular_attrs_trace = []
    cls._property_attrs_trace = []
    regular, settable, read_only, list_attrs = ostrel.classify_watched_attrs(cls, attr_specs)

    info = ostrel.class_trace_info
    if info and cls.__name__ in info:
        cls._trace_info_list111qadfe = copy.deepcopy(info[cls.__name__])
    else:
        cls._trace_info_list111qadfe = []

    if regular:
        for pair in regular:
            if pair not in cls._regular_attrs_trace:
                cls._regular_attrs_trace.append(copy.deepcopy(pair))
        cls.__setattr__ = ostrel.make_traced_setattr(cls.__setattr__)

    if read_only:
        for pair in read_only:
            if pair not in cls._only_property_attrs_trace_list:
                cls._only_property_attrs_trace_list.append(copy.deepcopy(pair))

    if settable:
        to_hook = []
        for pair in settable:
            if pair not in cls._property_attrs_trace:
                to_hook.append(copy.deepcopy(pair))
                cls._property_attrs_trace.append(copy.deepcopy(pair))
        for name, afterstr in to_hook:
            prop = getattr(cls, name, None)
            if prop:
                fset = prop.fset
                fget = prop.fget
                # The class being set up owns its hooks: a watched base's hooks
                # below fset are not stacked on (one report per assignment).
                setter = ostrel.make_property_setter_hook(name, fset, afterstr, owner_class=cls)
                setattr(cls, name, property(fget, setter))

    condition_a = ostrel.instance_condition.replace("$item", "self")

    if _has(ostrel, "wrap_init_for_watch"):
        cls.__init__ = ostrel.wrap_init_for_watch(
            cls.__init__, class_var_list, condition_a, list_attrs
        )
    if _has(ostrel, "wrap_copy_for_watch"):
        try:
            method = cls.copy
        except Exception:
            method = ostrel.default_copy_method
        cls.copy = ostrel.wrap_copy_for_watch(method, class_var_list, condition_a)
        try:
            method = cls.deepcopy
        except Exception:
            method = ostrel.default_deepcopy_method
        cls.deepcopy = ostrel.wrap_copy_for_watch(method, class_var_list, condition_a)
    if _has(ostrel, "make_unwatch_check"):
        cls.check_self_del_from_watch = ostrel.make_unwatch_check(condition_a)

    return condition_a, list_attrs


def watch_instance(ostrel, obj, list_attrs=(), written=True):
    """Register `obj` as a watched instance: its own report user, `watching` 1 (stored
    with the generic object setter), listed in written_records when `written` (as
    instances registered by the construction wrapper are), and, when the module has
    ObservableAttribute, a list descriptor per list attribute on its class."""
    object.__setattr__(obj, "_report_user_list", [obj])
    object.__setattr__(obj, "watching", 1)
    ostrel.created_instances.append(obj)
    if written:
        ostrel.written_records.append(obj)
    if list_attrs and _has(ostrel, "ObservableAttribute"):
        cls = obj.__class__
        cls.list_attrs = list_attrs
        for name, _afterstr in list_attrs:
            descriptor = ostrel.ObservableAttribute(obj, obj, name, [])
            setattr(cls, name, descriptor)
            descriptor.set_instance(obj, obj)
    return obj


REGISTRIES = {
    "created_instances": list,
    "written_records": list,
    "trace_records": dict,
    "retired_instance_records": dict,
    "instance_path_values": dict,
    "property_watch_instances": dict,
    "property_snapshots": dict,
    "patched_class_origins": dict,
}


def fresh_registries(ostrel):
    """Binds every instrumentation registry to a new empty container (the `ostrel`
    fixture puts the old ones back afterwards)."""
    for name, kind in REGISTRIES.items():
        setattr(ostrel, name, kind())
