"""A traced program whose standard output cannot encode the record lines ("↓", "，"):
the result file holds the same records as with UTF-8, and the program runs as untraced."""

import sys
import textwrap

import pytest

from hook_expect import RECORD

PROGRAM = """\
import threading


class Unit:
    def __init__(self):
        self.hp = 1

    def __repr__(self):
        return "Unit"


items = []


def change():
    score = 1
    unit = Unit()
    unit.hp = 2
    items.append(3)
    score = 2
    print("score", score)
    return unit


change()
worker = threading.Thread(target=change)
worker.start()
worker.join()
print("end")
"""

WATCHED = {
    "trace_var_list": ["score"],
    "trace_list_list": ["items"],
    "trace_classname_list": [["Unit", ["$item.hp"], []]],
}

TOLD = ("ostrel: standard output cannot show a trace line; the trace result file has it: "
        "'ascii' codec can't encode character '\\u2193' in position 1: ordinal not in range(128)\n")


@pytest.fixture
def main(tmp_path):
    folder = tmp_path / "game"
    folder.mkdir()
    path = folder / "main.py"
    path.write_text(textwrap.dedent(PROGRAM), encoding="utf-8")
    return path


# Standard outputs that cannot encode the record lines.
NARROW = {
    "ascii": {"PYTHONIOENCODING": "ascii"},
    # A legacy locale with UTF-8 mode off (an empty PYTHONIOENCODING counts as unset).
    "c-locale": {"PYTHONIOENCODING": "", "LC_ALL": "C", "PYTHONUTF8": "0",
                 "PYTHONCOERCECLOCALE": "0"},
}


@pytest.mark.parametrize("narrow_env", list(NARROW))
@pytest.mark.parametrize("print_directly", [True, 3, False])
def test_records_reach_the_file_whatever_standard_output_can_encode(main, traced_run,
                                                                   print_directly, narrow_env):
    if narrow_env == "c-locale" and sys.platform == "win32":
        pytest.skip("the C locale is a POSIX one")
    out, err, status, result = traced_run(main, print_directly=print_directly, **WATCHED)
    assert (err, status) == ("", 0)
    assert result.decode("utf-8").count(RECORD) == 13  # 2 x 6 changes, 1 list creation

    narrow = traced_run(main, print_directly=print_directly, env=NARROW[narrow_env], **WATCHED)
    narrow_out, narrow_err, narrow_status, narrow_result = narrow
    assert (narrow_status, narrow_result) == (0, result)
    # The echo shows what ASCII cannot hold as escapes; the program's own lines are as they were.
    assert narrow_out == out.encode("ascii", "backslashreplace").decode("ascii")
    if print_directly is False:
        assert (narrow_out, narrow_err) == ("score 2\nscore 2\nend\n", "")
    else:
        assert narrow_err == TOLD
