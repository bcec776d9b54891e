"""The settings files language.txt and simple_mode.txt: their readers and writer, and a
start with files that hold anything at all."""

from pathlib import Path

import pytest

# content of the file, the language, the mode
CONTENTS = [
    (b"0", 0, 0),
    (b"1", 1, 1),
    (b"1 and more\n", 1, 1),
    (b"0\n", 0, 0),
    (b"", 0, 1),
    (b"x", 0, 1),
    ("中".encode(), 0, 1),
    (b"\xff", 0, 1),  # not UTF-8 at all
    (b"\xe4\xb8", 0, 1),  # a cut UTF-8 sequence
    (b"\x80" * 5000, 0, 1),
    (b"1\xff\xfe", 1, 1),  # only the first character counts
    (b"0\xff\xfe", 0, 0),
]


@pytest.mark.parametrize("content, language, mode", CONTENTS)
def test_readers_take_the_first_character(ostrel, settings, content, language, mode):
    settings(language=content, simple_mode=content)
    assert ostrel.load_language() == language
    assert ostrel.load_simple_mode() == mode
    # Reading leaves the files as they were.
    assert Path(ostrel.language_file).read_bytes() == content


def test_missing_files_are_created_empty_with_the_default(ostrel, settings):
    settings(language=None, simple_mode=None)
    assert (ostrel.load_language(), ostrel.load_simple_mode()) == (0, 1)
    assert Path(ostrel.language_file).read_bytes() == b""
    assert Path(ostrel.simple_mode_file).read_bytes() == b""


@pytest.mark.parametrize("mode, stored", [(0, b"0"), (1, b"1")])
def test_save_simple_mode_writes_one_digit(ostrel, settings, mode, stored):
    settings(simple_mode="0 with an old tail")
    ostrel.save_simple_mode(mode)
    assert Path(ostrel.simple_mode_file).read_bytes() == stored
    assert ostrel.load_simple_mode() == mode


@pytest.mark.parametrize("content", [b"", b"\xff\xfe\x00", b"\xc3"])
def test_start_with_empty_or_broken_settings_uses_the_defaults(new_window, content):
    window = new_window(language=content, simple_mode=content)
    assert (window.language, window.simple_mode) == (0, 1)
    assert window.ok_button.cget("text") == "Run"
    assert window.master.state() == "normal"


def test_language_question_failing_ends_the_construction(ostrel, tk_root, settings,
                                                         monkeypatch):
    from tkinter import messagebox

    settings(language=None)

    def closed(*args):
        raise RuntimeError("no answer")

    monkeypatch.setattr(messagebox, "askquestion", closed)
    with pytest.raises(RuntimeError):
        ostrel.MainWindow(tk_root)
    # The empty file stays: the next start is English without asking.
    assert Path(ostrel.language_file).read_bytes() == b""
    assert ostrel.load_language() == 0
