"""The watch-list editor in the real window: class and stop-line rows, data.txt and
history.txt byte for byte, the two collectors behind "Run", and Runs from the window
that trace a real program."""

import json
import os
import textwrap
from pathlib import Path

import pytest

from hook_expect import COMMA, RECORD

CLASS_LABELS = ["Input Class Names", "Input Var Names", "Input List Names",
                "Input instance Names"]


@pytest.fixture
def window(ostrel, tk_root, settings):
    """A MainWindow with its real editor methods: build(simple_mode="0", data=None,
    history=None) writes data.txt / history.txt (text or bytes) first."""

    def build(simple_mode="0", *, data=None, history=None, language="0"):
        settings(language, simple_mode)
        folder = Path(ostrel.data_folder)
        for name, content in (("data.txt", data), ("history.txt", history)):
            if content is None:
                continue
            if isinstance(content, bytes):
                (folder / name).write_bytes(content)
            else:
                (folder / name).write_text(content, encoding="utf-8")
        w = ostrel.MainWindow(tk_root)
        tk_root.update()
        return w

    return build


def data_file(ostrel):
    return Path(ostrel.data_folder) / "data.txt"


def history_file(ostrel):
    return Path(ostrel.data_folder) / "history.txt"


def type_into(field, text):
    """Types into a field as a user does: the focus clears its hint first."""
    field.focus_force()
    field.update()
    field.delete(0, "end")
    field.insert(0, text)
    field.master.focus_force()
    field.update()


def fill_class_row(row, texts, enabled):
    fields, enable_var, _ = row
    for label, text in zip(CLASS_LABELS, texts):
        if text is not None:
            type_into(fields[label], text)
    enable_var.set("1" if enabled else "0")


def texts(row):
    return [row[0][label].get() for label in CLASS_LABELS]


def test_rows_made_by_the_buttons(ostrel, window):
    w = window()
    assert len(w.entries) == 1  # the start without data.txt offers one class row
    w.add_class_button.invoke()
    w.add_stop_line_button.invoke()
    fields, enable_var, frame = w.entries[1]
    assert list(fields) == CLASS_LABELS and texts(w.entries[1]) == CLASS_LABELS
    assert enable_var.get() == "0" and frame.winfo_exists()
    stop_fields, stop_var, _ = w.entries[2]
    assert list(stop_fields) == ["File Path", "Line Number", "Enabled"]
    assert stop_fields["Enabled"] is stop_var and stop_var.get() == "0"
    assert str(stop_fields["File Path"].cget("state")) == "readonly"
    assert stop_fields["File Path"].get() == "File Path"
    w.master.update()
    assert w.canvas.yview()[1] == 1.0  # scrolled to the bottom
    # The "x" button removes its own row.
    [x] = [c for c in w.entries[1][2].winfo_children() if str(c.cget("text")) == "x"]
    x.invoke()
    assert [list(r[0])[0] for r in w.entries] == ["Input Class Names", "File Path"]


@pytest.mark.parametrize(
    "record, shown, enabled",
    [
        ({"class_name": "P", "var_names": "hp", "list_names": "bag", "instance_names": "p1",
          "enabled": True}, ["P", "hp", "bag", "p1"], "1"),
        ({"class_name": "P", "enabled": False}, ["P", "", "", ""], "0"),
        ({"class_name": "P", "enabled": "yes"}, ["P", "", "", ""], "1"),
        ({"class_name": "P"}, ["P", "", "", ""], "0"),
        ({}, CLASS_LABELS, "0"),
        (None, CLASS_LABELS, "0"),
    ],
)
def test_class_rows_filled_from_records(ostrel, window, record, shown, enabled):
    w = window()
    w.add_class(record)
    assert texts(w.entries[-1]) == shown
    assert w.entries[-1][1].get() == enabled


SAVED = """\
{
    "classes": [
        {
            "class_name": "Player",
            "var_names": "hp, mp",
            "list_names": "Input List Names",
            "instance_names": "p1",
            "enabled": true
        }
    ],
    "stop_lines": [
        {
            "file_path": "/home/u/game/main.py",
            "line_number": "12,40",
            "enabled": false
        }
    ],
    "top_enable": false
}"""

SAVED_HISTORY = """\
{
    "Input Class Names": [
        "Player"
    ],
    "Input Var Names": [
        "hp, mp"
    ],
    "Input List Names": [],
    "Input instance Names": [
        "p1"
    ],
    "File Path": [
        "/home/u/game/main.py"
    ],
    "Line Number": [
        "12,40"
    ]
}"""


def test_save_and_load_round_trip_byte_for_byte(ostrel, window, tk_root):
    w = window()
    fill_class_row(w.entries[0], ["Player", "hp, mp", None, "p1"], True)
    w.add_stop_line()
    stop_fields = w.entries[1][0]
    stop_fields["File Path"].configure(state="normal")
    stop_fields["File Path"].set("/home/u/game/main.py")
    stop_fields["File Path"].configure(state="readonly")
    type_into(stop_fields["Line Number"], "12,40")
    w.save_button.invoke()
    assert tk_root.callback_errors == []
    assert data_file(ostrel).read_text(encoding="utf-8") == SAVED
    assert history_file(ostrel).read_text(encoding="utf-8") == SAVED_HISTORY

    # A new window loads the same rows, and saving them again writes the same bytes.
    again = window()
    assert texts(again.entries[0]) == ["Player", "hp, mp", "Input List Names", "p1"]
    assert again.entries[0][1].get() == "1"
    assert [again.entries[1][0][k].get() for k in ("File Path", "Line Number")] == [
        "/home/u/game/main.py", "12,40"]
    again.save_data()
    assert data_file(ostrel).read_text(encoding="utf-8") == SAVED


def test_non_ascii_texts_are_escaped_and_come_back(ostrel, window):
    w = window()
    fill_class_row(w.entries[0], [None, "变量", None, None], False)
    w.save_data()
    raw = data_file(ostrel).read_bytes()
    assert b'"var_names": "\\u53d8\\u91cf"' in raw and raw.isascii()
    assert texts(window().entries[0])[1] == "变量"


def test_load_puts_class_rows_first_and_keeps_and_print(ostrel, window):
    data = json.dumps({
        "classes": [],
        "stop_lines": [{"file_path": "/a.py", "line_number": "3", "enabled": True},
                       {"file_path": "/b.py"}],
        "top_enable": True,
        "extra": 1,
    })
    w = window(data=data)
    assert [list(r[0])[0] for r in w.entries] == ["Input Class Names", "File Path", "File Path"]
    assert texts(w.entries[0]) == CLASS_LABELS
    assert [w.entries[1][1].get(), w.entries[2][1].get()] == ["1", "0"]
    assert w.entries[2][0]["Line Number"].get() == ""
    assert w.top_enable_var.get() == "1"


@pytest.mark.parametrize("content", [b"", b"{not json", b'{"classes": "\xff"}'])
def test_unreadable_watch_list_starts_as_if_missing(ostrel, window, capfd, content):
    w = window(data=content)
    assert [texts(r) for r in w.entries] == [CLASS_LABELS]
    err = capfd.readouterr().err
    assert err.startswith(f"ostrel: {data_file(ostrel)} could not be loaded: ")
    assert err.count("\n") == 1
    assert data_file(ostrel).read_bytes() == content  # left as it was until the next save


def test_a_failed_write_leaves_the_old_file(ostrel, window, monkeypatch):
    w = window(data=SAVED)
    real_dump = ostrel.json.dump

    def broken(obj, f, **kwargs):
        f.write('{\n    "classes": [')
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(ostrel.json, "dump", broken)
    with pytest.raises(OSError):
        w.save_data()
    monkeypatch.setattr(ostrel.json, "dump", real_dump)
    assert data_file(ostrel).read_text(encoding="utf-8") == SAVED
    assert sorted(p.name for p in Path(ostrel.data_folder).iterdir() if "tmp" in p.name) == []


@pytest.mark.skipif(not hasattr(os, "symlink") or os.name != "posix",
                    reason="POSIX permissions and links")
def test_a_save_keeps_the_files_permissions_and_writes_through_a_link(ostrel, window,
                                                                     tmp_path):
    folder = Path(ostrel.data_folder)
    w = window()
    # New files get what the umask lets through, as a plain open() gives them.
    mask = os.umask(0o022)
    try:
        w.save_data()
    finally:
        os.umask(mask)
    assert [oct(p.stat().st_mode & 0o777) for p in (data_file(ostrel), history_file(ostrel))] == [
        "0o644", "0o644"]
    # A file there keeps its own bits.
    data_file(ostrel).chmod(0o640)
    w.save_data()
    assert oct(data_file(ostrel).stat().st_mode & 0o777) == "0o640"
    # A link stays a link; the file it names gets the new text.
    real = tmp_path / "kept" / "data.txt"
    real.parent.mkdir()
    real.write_text("{}", encoding="utf-8")
    data_file(ostrel).unlink()
    data_file(ostrel).symlink_to(real)
    w.save_data()
    assert data_file(ostrel).is_symlink()
    assert json.loads(real.read_text(encoding="utf-8"))["classes"][0]["class_name"] == (
        "Input Class Names")
    assert [p.name for p in real.parent.iterdir()] == ["data.txt"]
    assert sorted(p.name for p in folder.iterdir() if "tmp" in p.name) == []


def test_history(ostrel, window):
    old = '{"Input Var Names": ["a"], "mine": [1], "Line Number": []}'
    w = window("0", history=old)
    fill_class_row(w.entries[0], ["C", "a", " ", None], False)
    w.save_history()
    assert json.loads(history_file(ostrel).read_text(encoding="utf-8")) == {
        "Input Var Names": ["a"], "mine": [1], "Line Number": [],
        "Input Class Names": ["C"], "Input List Names": [" "]}
    history_file(ostrel).write_text("", encoding="utf-8")  # 0 bytes: as if missing
    w.save_history()
    assert list(json.loads(history_file(ostrel).read_text(encoding="utf-8"))) == [
        *CLASS_LABELS, "File Path", "Line Number"]


COLLECT = [
    # (rows: ("class", four texts or None for the hint, enabled) or ("stop", path, lines,
    #  enabled), And Print) -> (classes, vars, lists, stops, print_directly)
    ([("class", ["Player", "hp mp", "items", "p1"], True),
      ("stop", "/home/u/g/main.py", "12,40", True)], True,
     ([["Player", ["$item.hp", "$item.mp", "$item.items$List"], ["p1"]]], [], [],
      [["/home/u/g/main.py", 12], ["/home/u/g/main.py", 40]], True)),
    ([("class", [None, "a\uff0cb c", "l", "ignored"], True)], False,
     ([], ["a", "b", "c"], ["l"], [], False)),
    ([("class", ["Player ", "x,,  y", None, None], True)], False,
     ([["Player ", ["$item.x", "$item.y"], []]], [], [], [], False)),
    ([("class", [None, None, None, None], True), ("class", ["C", "a", None, None], False)],
     False, ([], [], [], [], False)),
    ([("class", ["Input Class Names", "Input Var Names", None, None], True)], False,
     ([], [], [], [], False)),
    ([("stop", None, "3", True), ("stop", "/m.py", "", True),
      ("stop", "/m.py", "12, 40\uff0c7 x -3 4.5 007 \u00b2", True), ("stop", "/n.py", "5", False)],
     False, ([], [], [], [["/m.py", 12], ["/m.py", 40], ["/m.py", 7], ["/m.py", 7]], False)),
]


@pytest.mark.parametrize("rows, and_print, expected", COLLECT)
def test_full_mode_collector(ostrel, window, rows, and_print, expected):
    w = window()
    w.delete_class(w.entries[0][2])
    for row in rows:
        if row[0] == "class":
            w.add_class()
            fill_class_row(w.entries[-1], row[1], row[2])
        else:
            w.add_stop_line()
            fields, var, _ = w.entries[-1]
            if row[1] is not None:
                fields["File Path"].configure(state="normal")
                fields["File Path"].set(row[1])
            type_into(fields["Line Number"], row[2])
            var.set("1" if row[3] else "0")
    w.top_enable_var.set("1" if and_print else "0")
    w.collect_info_to_run()
    got = (ostrel.trace_classname_list, ostrel.trace_var_list, ostrel.trace_list_list,
           ostrel.trace_stop_list, ostrel.print_directly)
    assert got == expected
    assert type(ostrel.print_directly) is bool


@pytest.mark.parametrize("language", ["0", "1"])
@pytest.mark.parametrize("text, names", [(None, []), ("a b", ["a", "b"])])
def test_simple_mode_collector(ostrel, window, language, text, names):
    w = window("1", language=language)
    ostrel.trace_stop_list = [["x", 1]]
    if text is not None:
        type_into(w.entries[0][0]["Input Var Names"], text)
    w.top_enable_var.set("1")
    w.simple_collect_info_to_run()
    assert (ostrel.trace_classname_list, ostrel.trace_var_list, ostrel.trace_list_list,
            ostrel.trace_stop_list, ostrel.print_directly) == ([], names, [], [], 3)


def test_run_with_a_broken_history_starts_nothing(ostrel, window, tk_root, monkeypatch):
    w = window("0", history="{broken")
    launched = []
    monkeypatch.setattr(ostrel, "launch_traced_program", lambda: launched.append(1))
    w.ok_button.invoke()
    assert launched == [] and len(tk_root.callback_errors) == 1
    assert data_file(ostrel).exists()  # data.txt is saved all the same


# --- Runs from the window ---------------------------------------------------------------

GAME = """\
    class Player:
        def __init__(self):
            self.hp = 10


    def play():
        score = 1
        hero = Player()
        hero.hp = 7
        score += 2
        print("score", score)


    play()
    """


@pytest.fixture
def game(tmp_path, ostrel):
    folder = tmp_path / "game"
    folder.mkdir()
    main = folder / "main.py"
    main.write_text(textwrap.dedent(GAME), encoding="utf-8")
    ostrel.folder_path = str(folder)
    ostrel.project_main_file = str(main)
    return main


def test_run_from_the_full_mode_window(ostrel, window, game, child_launches, tk_root,
                                       monkeypatch):
    w = window("0")
    fill_class_row(w.entries[0], ["Player", "hp", None, None], True)
    w.add_class_button.invoke()
    fill_class_row(w.entries[1], [None, "score", None, None], True)
    with child_launches.capture(game.parent):
        w.ok_button.invoke()
    assert tk_root.callback_errors == []
    out, err, status, result = child_launches.wait()
    assert (out, err, status) == ("score 3\n", "", 0)
    m = str(game)
    play = f"\u2193-----------------{m} line 14:play() CALLED:"
    hero = f"{RECORD}VALUE CHANGED5 in {m} line {{}}:{{}}{COMMA}<__main__.Player object"
    text = result.decode("utf-8")
    records = [x for x in text.splitlines() if x.startswith(RECORD)]
    assert records[0] == f"{RECORD}VALUE CHANGED3 in {m} line 7:score = 1 Variable:score{COMMA}from None to 1"
    assert records[1].startswith(f"{RECORD}Class Created9-Player in {m} line 8:hero = Player()")
    assert records[2].startswith(hero.format(3, "self.hp = 10"))
    assert records[3].startswith(hero.format(9, "hero.hp = 7"))
    assert records[4] == f"{RECORD}VALUE CHANGED3 in {m} line 10:score += 2 Variable:score{COMMA}from 1 to 3"
    assert text.splitlines()[:2] == ["-----------------<score>:", play]
    # The views read the same file: grouped per target, <score> first.
    opened = []
    monkeypatch.setattr(ostrel, "open_with_default_app", lambda path: opened.append(path))
    w.show_record_as_instances_button.invoke()
    grouped = Path(opened[0]).read_text(encoding="utf-8")
    assert grouped.index("<score>") < grouped.index("Class Created9")
    assert grouped.count("VALUE CHANGED3") == 2


def test_run_from_the_simple_mode_window(ostrel, window, game, child_launches, tk_root):
    w = window("1")
    type_into(w.entries[0][0]["Input Var Names"], "score")
    with child_launches.capture(game.parent):
        w.ok_button.invoke()
    assert tk_root.callback_errors == []
    out, err, status, result = child_launches.wait()
    m = str(game)
    record = lambda line, text, old, new: (
        f"{RECORD}VALUE CHANGED3 in {m} line {line}:{text} Variable:score{COMMA}from {old} to {new}")
    assert result.decode("utf-8") == "".join(x + "\n" for x in [
        "-----------------<score>:", f"\u2193-----------------{m} line 14:play() CALLED:",
        record(7, "score = 1", "None", "1"),
        "-----------------<score>:", f"\u2193-----------------{m} line 14:play() CALLED:",
        record(10, "score += 2", "1", "3"),
    ])
    # Simple mode echoes the short form of each record, not the chains.
    assert out == (f"{RECORD}main.py line 7:score = 1 Variable:score{COMMA}from None to 1\n"
                   f"{RECORD}main.py line 10:score += 2 Variable:score{COMMA}from 1 to 3\n"
                   "score 3\n")
    assert (err, status) == ("", 0)
    assert json.loads(history_file(ostrel).read_text(encoding="utf-8"))["Input Var Names"] == [
        "score"]
