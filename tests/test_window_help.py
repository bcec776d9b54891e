"""The help buttons (usage instructions, attention, contact, video) and the commands of
the result buttons, with the default-application opener replaced."""

import os
import subprocess
import tempfile
from pathlib import Path

import pytest


@pytest.fixture
def opened(ostrel, monkeypatch, tmp_path):
    """Replaces open_with_default_app (recording the paths) and any process start; note
    files go to a folder of the test's own."""
    paths = []
    monkeypatch.setattr(ostrel, "open_with_default_app", paths.append, raising=False)

    def no_process(*args, **kwargs):
        raise AssertionError(f"a process was started: {args}")

    monkeypatch.setattr(subprocess, "run", no_process)
    monkeypatch.setattr(subprocess, "Popen", no_process)
    notes = tmp_path / "notes"
    notes.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(notes))
    return paths


@pytest.mark.parametrize("language", ["0", "1"])
def test_attention_note(new_window, ostrel, opened, language):
    """The note is the same English text in both languages."""
    line1 = "Tracebacks of the main script name it <string> and count its lines 19 higher than" \
        " the file.\n"
    window = new_window(language=language, simple_mode="0")
    window.tips_button.invoke()
    window.tips_button.invoke()
    assert window.master.callback_errors == []
    first, second = opened
    assert first != second and first.endswith(".txt")
    expected = line1 + f"language selection file path is: {ostrel.language_file} .\n" + "\n"
    for path in opened:
        assert Path(path).read_bytes() == expected.encode("utf-8")
        assert Path(path).parent == Path(tempfile.tempdir)


@pytest.mark.parametrize("button", ["contact_button", "video_button"])
def test_contact_and_video_notes(new_window, opened, button):
    window = new_window(simple_mode="0")
    getattr(window, button).invoke()
    getattr(window, button).invoke()
    assert len(set(opened)) == 2
    for path in opened:
        text = Path(path).read_text(encoding="utf-8")
        assert "https://" in text and text.endswith("\n")
    assert sorted(os.listdir(tempfile.tempdir)) == sorted(Path(p).name for p in opened)


def test_contact_note_recommends_no_install(new_window, opened):
    window = new_window(simple_mode="0")
    window.contact_button.invoke()
    lines = Path(opened[0]).read_text(encoding="utf-8").split("\n")
    assert lines == ["Contact the maker of ostrel:", "Social media: @ostrel_dev",
                     "Chat group: ostrel users", "Video: https://www.example.com/ostrel/video",
                     "", ""]
    assert window.master.title() == "ostrel"


@pytest.fixture
def package(ostrel, monkeypatch, tmp_path):
    """A package folder in which the module seems to live."""
    folder = tmp_path / "site"
    folder.mkdir()
    monkeypatch.setattr(ostrel, "__file__", str(folder / "ostrel.so"))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return folder


def test_usage_opens_the_package_metadata_with_the_default_app(new_window, opened, package,
                                                                capsys):
    window = new_window(simple_mode="0")
    (package / "ostrel-0.1.0.dist-info").mkdir()
    (package / "ostrel-0.1.0.dist-info" / "METADATA").write_text("Name: ostrel\n")
    (package / "ostrelx.dist-info.old").mkdir()
    window.usage_button.invoke()
    assert window.master.callback_errors == []
    assert opened == [str(package / "ostrel-0.1.0.dist-info" / "METADATA")]
    assert capsys.readouterr().out == "ostrel-0.1.0.dist-info\n"


@pytest.mark.parametrize(
    "folders, cwd_metadata, out, opens",
    [
        ([], False, "No METADATA file found in .\n", None),
        ([], True, "", "METADATA"),
        (["Ostrel-1.dist-info"], False, "No METADATA file found in .\n", None),
        (["ostrel-1.dist-info"], False, "ostrel-1.dist-info\nNo METADATA file found in {0}.\n",
         None),
        (["ostrel_other-2.dist-info"], False, "ostrel_other-2.dist-info\n"
         "No METADATA file found in {0}.\n", None),
    ],
)
def test_usage_metadata_lookup(ostrel, opened, package, capsys, folders, cwd_metadata, out,
                               opens):
    for name in folders:
        (package / name).mkdir()
    if cwd_metadata:
        Path("METADATA").write_text("here")
    ostrel.open_package_metadata()
    found = str(package / folders[0]) if folders else ""
    assert capsys.readouterr().out == out.format(found)
    assert opened == ([opens] if opens else [])


def test_usage_takes_the_first_listed_folder(ostrel, opened, package, capsys):
    for name in ("ostrel-1.dist-info", "ostrel-2.dist-info"):
        (package / name).mkdir()
        (package / name / "METADATA").write_text(name)
    ostrel.open_package_metadata()
    first = next(n for n in os.listdir(package) if n.startswith("ostrel"))
    assert capsys.readouterr().out == first + "\n"
    assert opened == [str(package / first / "METADATA")]


def test_usage_on_another_system_opens_nothing(ostrel, opened, package, capsys, monkeypatch):
    (package / "ostrel-1.dist-info").mkdir()
    (package / "ostrel-1.dist-info" / "METADATA").write_text("x")
    monkeypatch.setattr(os, "name", "java")
    ostrel.open_package_metadata()
    monkeypatch.undo()
    assert capsys.readouterr().out == "ostrel-1.dist-info\nUnsupported operating system.\n"
    assert opened == []


def test_usage_on_linux_starts_xdg_open_not_open(ostrel, package, monkeypatch):
    if "open_with_default_app" not in vars(ostrel):
        pytest.skip("the default-application opener is not in this build")
    (package / "ostrel-1.dist-info").mkdir()
    metadata = package / "ostrel-1.dist-info" / "METADATA"
    metadata.write_text("x")
    started = []

    class Process:
        def __init__(self, args, *rest, **kwargs):
            started.append(args)

    monkeypatch.setattr(subprocess, "Popen", Process)
    monkeypatch.setattr(subprocess, "run", lambda *a, **k: started.append(a))
    monkeypatch.setattr(os, "uname", lambda: os.uname_result(("Linux", "h", "6", "1", "x")))
    ostrel.open_package_metadata()
    assert started == [["xdg-open", str(metadata)]]


# button, module function
VIEWS = [
    ("show_record_button", "open_trace_result"),
    ("show_record_as_instances_button", "show_trace_result_by_instance"),
    ("print_in_terminal_button", "print_trace_result_by_instance"),
    ("open_history_button", "open_history_file"),
]


@pytest.mark.parametrize("button, function", VIEWS)
def test_result_buttons_call_their_view_when_pressed(new_window, ostrel, monkeypatch, capsys,
                                                     button, function):
    window = new_window(simple_mode="0")
    calls = []
    monkeypatch.setattr(ostrel, function, lambda *a: calls.append(a), raising=False)
    getattr(window, button).invoke()
    assert calls == [()] and window.master.callback_errors == []
    assert capsys.readouterr().out == ""


def test_clear_button_prints_after_clearing(new_window, ostrel, monkeypatch, capsys):
    window = new_window(simple_mode="0")
    monkeypatch.setattr(ostrel, "clear_trace_records", lambda: print("cleared"), raising=False)
    window.clear_info_button.invoke()
    assert capsys.readouterr().out == (
        "cleared\nThe past trace info cleared, instance name left. You can try 'Show trace "
        "result' to check.\n")

    def fails():
        raise FileNotFoundError("trace_result.txt")

    monkeypatch.setattr(ostrel, "clear_trace_records", fails)
    window.clear_info_button.invoke()
    assert capsys.readouterr().out == ""
    assert [type(e) for e in window.master.callback_errors] == [FileNotFoundError]
