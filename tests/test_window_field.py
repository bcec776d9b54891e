"""PlaceholderCombobox: a real ttk.Combobox with a grey hint that focus clears and brings
back, and a drop-down list read from the input history at every click."""

import json
from pathlib import Path
from tkinter import ttk

import pytest


@pytest.fixture
def field(ostrel, tk_root, settings):
    """A field and a second one to move the focus to, in a shown root window."""
    make = lambda placeholder: ostrel.PlaceholderCombobox(tk_root, placeholder=placeholder,
                                                          width=25)
    first, other = make("Input Class Names"), make("Line Number")
    first.pack()
    other.pack()
    tk_root.update()
    return first, other


def focus(widget):
    widget.focus_force()
    widget.update()


def test_is_a_combobox_that_passes_other_options_to_its_base(ostrel, tk_root):
    f = ostrel.PlaceholderCombobox(tk_root, "hint", "blue", width=7, state="readonly")
    assert isinstance(f, ttk.Combobox)
    assert (f.placeholder, f.placeholder_color, f.get()) == ("hint", "blue", "hint")
    assert str(f.cget("foreground")) == "blue"
    assert (str(f.cget("width")), str(f.cget("state"))) == ("7", "readonly")
    assert f.cget("values") == ""
    plain = ostrel.PlaceholderCombobox(tk_root)
    assert (plain.placeholder, plain.placeholder_color) == ("PLACEHOLDER", "grey")
    with pytest.raises(TypeError):
        ostrel.PlaceholderCombobox(tk_root, "a", placeholder="b")


def test_focus_clears_the_hint_and_brings_it_back(field):
    f, other = field
    default = f.default_fg_color
    assert (f.get(), str(f.cget("foreground"))) == ("Input Class Names", "grey")
    focus(f)
    assert (f.get(), str(f.cget("foreground"))) == ("", str(default))
    f.insert(0, "Player")
    focus(other)
    assert (f.get(), str(f.cget("foreground"))) == ("Player", str(default))
    focus(f)
    assert f.get() == "Player"  # a text of its own stays
    f.delete(0, "end")
    focus(other)
    assert (f.get(), str(f.cget("foreground"))) == ("Input Class Names", "grey")


def test_text_equal_to_the_hint_counts_as_the_hint(field):
    f, other = field
    focus(f)
    f.insert(0, "Input Class Names")
    focus(other)
    focus(f)
    assert f.get() == ""


def test_text_put_in_by_the_program_keeps_the_hint_colour(field):
    f, other = field
    f.set("loaded")
    focus(f)
    f.insert("end", "!")
    focus(other)
    assert (f.get(), str(f.cget("foreground"))) == ("loaded!", "grey")
    f.set("")
    assert f.get() == ""  # no hint until the field has had the focus once
    focus(f)
    focus(other)
    assert f.get() == "Input Class Names"


def click(widget):
    widget.event_generate("<Button-1>", x=3, y=3)
    widget.update()


def values(widget):
    return list(widget.tk.splitlist(widget.cget("values")))


@pytest.mark.parametrize(
    "placeholder, history, expected",
    [
        ("Input Class Names", {"Input Class Names": ["A", "B c"]}, ["A", "B c"]),
        ("Input Class Names", {"Input Var Names": ["x"]}, []),
        ("Input variable names of all types", {"Input Var Names": ["x", "y"]}, ["x", "y"]),
        ("输入任意类型的n个变量名", {"Input Var Names": ["名"]}, ["名"]),
        ("input var names", {"Input Var Names": ["x"]}, []),
        ("File Path", None, []),
    ],
)
def test_click_offers_the_history_under_the_fields_label(ostrel, tk_root, settings, tmp_path,
                                                         monkeypatch, placeholder, history,
                                                         expected):
    path = tmp_path / "history.txt"
    if history is not None:
        path.write_text(json.dumps(history), encoding="utf-8")
    monkeypatch.setattr(ostrel.MainWindow, "history_file_path", str(path))
    f = ostrel.PlaceholderCombobox(tk_root, placeholder=placeholder)
    f.pack()
    tk_root.update()
    click(f)
    assert values(f) == expected
    assert tk_root.callback_errors == []


def test_history_is_read_again_at_every_click(ostrel, tk_root, settings, tmp_path, monkeypatch):
    f = ostrel.PlaceholderCombobox(tk_root, placeholder="Line Number")
    f.pack()
    tk_root.update()
    click(f)  # history_file_path is still "": nothing happens
    assert values(f) == [] and tk_root.callback_errors == []

    path = tmp_path / "history.txt"
    monkeypatch.setattr(ostrel.MainWindow, "history_file_path", str(path))
    path.write_text(json.dumps({"Line Number": ["12"]}), encoding="utf-8")
    click(f)
    assert values(f) == ["12"]
    path.write_text(json.dumps({"Line Number": ["12", "40"]}), encoding="utf-8")
    click(f)
    assert values(f) == ["12", "40"]
    path.write_text(json.dumps({"Other": ["1"]}), encoding="utf-8")
    click(f)
    assert values(f) == ["12", "40"]  # a missing label leaves the list as it was

    for broken in (b"", b"{not json", b"\xff\xfe"):
        path.write_bytes(broken)
        click(f)
    assert [type(e) for e in tk_root.callback_errors] == [
        json.JSONDecodeError, json.JSONDecodeError, UnicodeDecodeError]
    assert values(f) == ["12", "40"]
