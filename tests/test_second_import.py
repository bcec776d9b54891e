"""A traced program that removes ostrel from sys.modules and imports it again midway (as
tools and test runners that purge modules do) is reported as fully as one that does not."""

import textwrap

import pytest

from hook_expect import RECORD

PROGRAM = """\
import sys
import threading


class Unit:
    def __init__(self):
        self.hp = 1
        self.bag = []

    def __repr__(self):
        return "Unit"


items = []
score = 0


def change(n):
    global score
    score = n
    unit = Unit()
    unit.hp = n
    unit.bag.append(n)
    items.append(n)


change(1)
{purge}
import ostrel
print(ostrel.print_directly, ostrel.trace_var_list, bool(ostrel.trace_records))
change(2)
worker = threading.Thread(target=change, args=(3,))
worker.start()
worker.join()
print("end")
"""

WATCHED = {
    "trace_var_list": ["score"],
    "trace_list_list": ["items"],
    "trace_classname_list": [["Unit", ["$item.hp", "$item.bag$List"], []]],
}


@pytest.mark.parametrize("print_directly", [True, False])
def test_records_go_on_after_the_module_is_imported_again(tmp_path, traced_run, print_directly):
    folder = tmp_path / "game"
    folder.mkdir()
    main = folder / "main.py"

    def run(purge):
        main.write_text(textwrap.dedent(PROGRAM.format(purge=purge)), encoding="utf-8")
        return traced_run(main, print_directly=print_directly, **WATCHED)

    out, err, status, result = run('sys.modules["ostrel"]')  # imported again: the same module
    assert (err, status) == ("", 0)
    assert result.decode("utf-8").count(RECORD) > 15
    assert f"\n{print_directly} ['score'] True\n" in "\n" + out and out.endswith("\nend\n")

    purged = run('del sys.modules["ostrel"]')
    # The same records, echoed as the bootstrap said; the new module has its defaults.
    assert purged == (out.replace(f"{print_directly} ['score'] True", "0 [] False"), "", 0, result)
    if not print_directly:
        assert purged[0] == "0 [] False\nend\n"  # what the plain run prints
