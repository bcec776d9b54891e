"""A traced child run as the launcher starts it: records made by the main script name
the script file and its own line numbers, also for changes made by code that the
interpreter generates (a data class's initialiser)."""

import textwrap
from pathlib import Path

SCRIPT = textwrap.dedent(
    """\
    import ostrel
    open(ostrel.trace_result_file, "w").close()  # as the launcher empties it

    class Box:
        def __init__(self):
            self.items = []

        def __repr__(self):
            return "Box"


    Box.__init__ = ostrel.wrap_init_for_watch(Box.__init__, ["$item.items$List"], "1", None)
    Box._trace_info_list111qadfe = []
    Box._only_property_attrs_trace_list = []
    Box.list_attrs = [["items", ""]]
    Box.check_self_del_from_watch = ostrel.make_unwatch_check("1")


    def build():
        made = Box()
        made.items.append(1)


    box = Box()
    box.items = (1, 2)
    box.items.append(3)
    build()
    import dataclasses


    @dataclasses.dataclass(repr=False)
    class Pair:
        items: list

        def __repr__(self):
            return "Pair"


    Pair.__init__ = ostrel.wrap_init_for_watch(Pair.__init__, ["$item.items$List"], "1", None)
    Pair._trace_info_list111qadfe = []
    Pair._only_property_attrs_trace_list = []
    Pair.list_attrs = [["items", ""]]
    Pair.check_self_del_from_watch = ostrel.make_unwatch_check("1")
    pair = Pair([4])
    pair.items.append(5)
    print(open(ostrel.trace_result_file, encoding="utf-8").read(), end="")
    """
)


def test_records_of_the_main_script_name_the_script(tmp_path, run_child):
    main = tmp_path / "main.py"
    main.write_text(SCRIPT, encoding="utf-8")
    done = run_child(main)
    assert done.returncode == 0, done.stderr
    f = str(main)
    a, c, e = "-\u2193--------", "\uff0c", "\u2193-----------------"
    expected = [
        "-----------------Box:",
        f"{a}Class created8-Box in {f} line 24:box = Box()",
        "-----------------Box:",
        f"{a}VALUE CHANGED10 in {f} line 24:box = Box(){c}Box.items to new value: []Box",
        "-----------------Box:",
        f"{e}{f} line 24:box = Box() CALLED:",
        f"{a}VALUE CHANGED10 in {f} line 6:self.items = []{c}Box.items to new value: []Box",
        "-----------------Box:",
        f"{a}VALUE CHANGED10 in {f} line 25:box.items = (1, 2){c}Box.items to new value: [1, 2]Box",
        "-----------------Box:",
        f"{a}VALUE CHANGED9 in {f} line 26:box.items.append(3){c}Box.items to [1, 2, 3]",
        "-----------------Box:",
        f"{e}{f} line 27:build() CALLED:",
        f"{a}Class created8-Box in {f} line 20:made = Box()",
        "-----------------Box:",
        f"{e}{f} line 27:build() CALLED:",
        f"{e}{f} line 20:made = Box() CALLED:",
        f"{a}VALUE CHANGED10 in {f} line 6:self.items = []{c}Box.items to new value: []Box",
        "-----------------Box:",
        f"{e}{f} line 27:build() CALLED:",
        f"{a}VALUE CHANGED9 in {f} line 21:made.items.append(1){c}Box.items to [1]",
        "-----------------Pair:",
        f"{a}Class created8-Pair in {f} line 44:pair = Pair([4])",
        "-----------------Pair:",
        f"{a}VALUE CHANGED10 in {f} line 44:pair = Pair([4]){c}Pair.items to new value: []Pair",
        # The data class's generated initialiser assigns the field: the record names
        # the statement that constructs the instance.
        "-----------------Pair:",
        f"{a}VALUE CHANGED10 in {f} line 44:pair = Pair([4]){c}Pair.items to new value: [4]Pair",
        "-----------------Pair:",
        f"{a}VALUE CHANGED9 in {f} line 45:pair.items.append(5){c}Pair.items to [4, 5]",
    ]
    assert done.stdout.splitlines() == expected
    assert "<string>" not in done.stdout and Path(f).name in done.stdout
