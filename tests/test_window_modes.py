"""Simple and full mode: the simple row, the mode switch, what each mode shows and the
stored mode."""

from pathlib import Path
from tkinter import ttk

import pytest

from test_window import CONTROLS, FULL_ROOT, FULL_ROWS, layout


def stored_mode(ostrel):
    return Path(ostrel.simple_mode_file).read_bytes()


def add_row(window):
    """What the editor's load_data leaves: one row frame in the row area."""
    frame = ttk.Frame(window.scrollable_frame)
    frame.pack(fill="x")
    ttk.Label(frame, text="saved row").pack()
    window.entries.append(({}, None, frame))


@pytest.mark.parametrize("language, hint", [("0", "Input variable names of all types"),
                                            ("1", "输入任意类型的n个变量名")])
def test_simple_row(new_window, ostrel, language, hint):
    window = new_window(language=language, simple_mode="1")
    [(fields, enable_var, entry_frame)] = window.entries
    assert list(fields) == ["Input Var Names"]
    field = fields["Input Var Names"]
    assert isinstance(field, ostrel.PlaceholderCombobox)
    assert (field.placeholder, field.get(), str(field.cget("width"))) == (hint, hint, "25")
    assert enable_var.get() == "1"
    assert field.master is entry_frame and entry_frame.master is window.scrollable_frame
    assert [str(p) for p in entry_frame.cget("padding")] == ["5", "0"]
    info = field.pack_info()
    assert (info["side"], info["fill"], info["expand"], info["padx"]) == ("left", "x", 1, 2)


def test_simple_to_full_and_back(new_window, ostrel):
    window = new_window(simple_mode="1", load_data=add_row)
    root = window.master
    window.entries[0][0]["Input Var Names"].set("typed, never run")
    window.toggle_mode_button.invoke()
    root.update()
    assert root.callback_errors == []
    assert window.simple_mode == 0 and stored_mode(ostrel) == b"0"
    assert window.load_data_calls == ["load_data"]
    assert layout(window) == (FULL_ROOT, FULL_ROWS)
    assert [e[2] for e in window.entries] == window.scrollable_frame.winfo_children()
    assert (root.winfo_width(), root.winfo_height()) == (root.winfo_reqwidth(),
                                                         root.winfo_reqheight())

    window.toggle_mode_button.invoke()
    root.update()
    assert window.simple_mode == 1 and stored_mode(ostrel) == b"1"
    # Only the simple row, showing its hint again: typed text is gone.
    [(fields, _var, frame)] = window.entries
    assert fields["Input Var Names"].get() == "Input variable names of all types"
    assert window.scrollable_frame.winfo_children() == [frame]
    shown = [c[0] for c in CONTROLS if getattr(window, c[0]).winfo_ismapped()]
    assert shown == ["ok_button", "toggle_mode_button"]
    assert layout(window)[0] == ["main_frame", "button_frame4", "button_frame"]
    x = root.winfo_screenwidth() // 2 - 140
    y = root.winfo_screenheight() // 2 - 175
    assert root.geometry() == f"280x350+{x}+{y}"
    assert window.canvas.yview()[0] == 0.0

    # And to full mode once more: the rows come from load_data, in start-up order.
    window.toggle_mode_button.invoke()
    root.update()
    assert layout(window) == (FULL_ROOT, FULL_ROWS)
    assert stored_mode(ostrel) == b"0" and len(window.load_data_calls) == 2


def test_full_start_toggled_twice_lays_out_as_at_start(new_window, ostrel):
    window = new_window(simple_mode="0", load_data=add_row)
    start = layout(window)
    window.toggle_mode()
    assert stored_mode(ostrel) == b"1"
    assert window.top_enable_var.get() == "0"
    window.toggle_mode()
    window.master.update()
    assert layout(window) == start == (FULL_ROOT, FULL_ROWS)
    assert stored_mode(ostrel) == b"0"
    assert len(window.entries) == 1  # the rows load_data built, not those before
    assert window.load_data_calls == ["load_data"] * 2


def test_failed_switch_keeps_what_was_done_and_the_stored_mode(new_window, ostrel, monkeypatch):
    window = new_window(simple_mode="1")

    def broken(self):
        raise ValueError("data.txt is not JSON")

    monkeypatch.setattr(type(window), "load_data", broken)
    window.toggle_mode_button.invoke()
    window.master.update()
    [error] = window.master.callback_errors
    assert isinstance(error, ValueError)
    assert window.simple_mode == 0 and stored_mode(ostrel) == b"1"
    assert window.entries == [] and window.scrollable_frame.winfo_children() == []
    assert all(getattr(window, c[0]).winfo_ismapped() for c in CONTROLS)


def test_clear_entries_destroys_every_row(new_window):
    window = new_window(simple_mode="0", load_data=lambda w: (add_row(w), add_row(w)))
    rows = [e[2] for e in window.entries]
    window.clear_entries()
    assert window.entries == [] and window.scrollable_frame.winfo_children() == []
    assert not any(row.winfo_exists() for row in rows)


def test_full_mode_with_the_editors_rows(ostrel, tk_root, settings):
    settings(simple_mode="0")  # no data.txt: one empty class row
    window = ostrel.MainWindow(tk_root)
    tk_root.update()
    [(fields, enable_var, frame)] = window.entries
    assert "Input Class Names" in fields and enable_var.get() == "0"
    # Centred at the size the buttons request, then widened to the right for the rows.
    width, height = tk_root.winfo_reqwidth(), tk_root.winfo_reqheight()
    x = tk_root.winfo_screenwidth() // 2 - width // 2
    y = tk_root.winfo_screenheight() // 2 - height // 2
    needed = window.scrollable_frame.winfo_reqwidth() + window.scrollbar.winfo_reqwidth()
    assert needed > width
    assert tk_root.geometry() == f"{needed}x{height}+{x}+{y}"
    fields["Input Class Names"].set("Unsaved")
    window.toggle_mode()
    window.toggle_mode()
    tk_root.update()
    [(fields, _var, _frame)] = window.entries
    assert fields["Input Class Names"].get() == "Input Class Names"
    assert layout(window) == (FULL_ROOT, FULL_ROWS)
    assert tk_root.callback_errors == []
