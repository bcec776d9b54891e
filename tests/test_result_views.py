"""The result views: grouping the trace result file per report target, the grouped
file and terminal views, clearing the records, the read error, and the opener with the
system's default application.

The views read the test copy's data folder. Openers are replaced at call time
(ostrel.open_with_default_app, subprocess.Popen, os.startfile); one test starts a real
stand-in opener found on PATH."""

import dataclasses
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

HX = "-----------------<x>:"
HY = "-----------------<y>:"
CX1 = "↓-----------------/p/main.py line 3:run() CALLED:"
CX2 = "↓-----------------/p/lib/b.py line 7:step(x) CALLED:"
RX1 = "-↓--------VALUE CHANGED3 in /p/lib/b.py line 9:x = 1，old：1，new：2"
CY = "↓-----------------/p/main.py line 4:go() CALLED:"
RY = "-↓--------VALUE CHANGED3 in /p/main.py line 5:y = t，old：None，new：first"
CX3 = "↓-----------------/p/main.py line 6:run() CALLED:"
RX2 = "-↓--------VALUE CHANGED3 in /p/lib/b.py line 9:x = 1，old：2，new：3"

# Reports of x, then y (whose new value's text spans three lines, one of them blank and
# one with blanks around it), then x again.
RESULT = "".join(
    line + "\n"
    for line in [HX, CX1, CX2, RX1, HY, CY, RY, "  second line  ", "", HX, CX3, RX2]
)
GROUPED = {
    HX: [HX, CX1, CX2, RX1, HX, CX3, RX2],
    HY: [HY, CY, RY, "second line", ""],
}
HEADING = "¥¥¥¥¥¥Target No.{0}:"
# Each group: its numbered heading, its lines, an empty line.
GROUPED_TEXT = "".join(
    "".join(line + "\n" for line in [HEADING.format(number), *group, ""])
    for number, group in enumerate(GROUPED.values(), 1)
)


@pytest.fixture
def result_file(ostrel):
    """Writes the trace result file byte for byte; returns its path. Afterwards the path
    is an empty file again, whatever the test made of it."""
    path = Path(ostrel.data_folder) / "trace_result.txt"

    def write(text=RESULT):
        path.write_bytes(text.encode("utf-8"))
        return path

    yield write
    if path.is_dir():
        path.rmdir()
    path.write_bytes(b"")


@pytest.fixture
def opened(ostrel, monkeypatch):
    """ostrel.open_with_default_app replaced by a recorder; the list of paths it got."""
    paths = []

    def recorder(path):
        paths.append(path)
        return "handle"

    monkeypatch.setattr(ostrel, "open_with_default_app", recorder)
    return paths


@pytest.fixture
def temp_folder(tmp_path, monkeypatch):
    """tempfile's default folder moved into the test's own folder."""
    folder = tmp_path / "temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


# --- Grouping ---------------------------------------------------------------------------


def test_grouping_collects_each_targets_reports_in_file_order(ostrel):
    grouped = ostrel.group_lines_by_instance(RESULT.splitlines(keepends=True))
    assert grouped == GROUPED
    assert list(grouped) == [HX, HY]


@pytest.mark.parametrize(
    "lines, expected",
    [
        pytest.param([], {}, id="no lines"),
        pytest.param(["text\n", RX1 + "\n", HX + "\n", RX1 + "\n"], {HX: [HX, RX1]},
                     id="lines before the first header go nowhere"),
        pytest.param([HX + "\r\n", "\t" + RX1 + "  \r\n", " " + HY + "\n"],
                     {HX: [HX, RX1], HY: [HY]}, id="lines are stripped before the test"),
        pytest.param([HX + "\n", "------------------ a rule in a value\n", "--------\n"],
                     {HX: [HX, "------------------ a rule in a value", "--------"]},
                     id="more or fewer than 17 hyphens is no header"),
        pytest.param(["-----------------\n", "x:\n", "-----------------:\n"],
                     {"-----------------": ["-----------------", "x:"],
                      "-----------------:": ["-----------------:"]},
                     id="17 hyphens and nothing or any other character"),
        pytest.param([HX, RX1, HX, RX2], {HX: [HX, RX1, HX, RX2]},
                     id="lines without line ends"),
    ],
)
def test_grouping_cases(ostrel, lines, expected):
    grouped = ostrel.group_lines_by_instance(lines)
    assert grouped == expected
    assert list(grouped) == list(expected)


def test_reading_the_file_groups_its_lines_as_readlines_gives_them(ostrel, result_file):
    """Line ends of every kind, Unicode white space, separators that split lines for
    str.splitlines but not for a file, and no line end at the end of the file."""
    ha, hb = "-----------------<a>:", "-----------------<b>:\x0bmore"
    path = result_file(f"pre\r\n{ha}\r\n  x \u3000\r\r\n\x1c{hb}\u2028\n\n{ha}")
    expected = {ha: [ha, "x", "", ha], hb: [hb, ""]}
    grouped = ostrel.read_grouped_trace_result()
    assert grouped == expected and list(grouped) == [ha, hb]
    with open(path, encoding="utf-8") as f:
        assert ostrel.group_lines_by_instance(f.readlines()) == expected


def test_grouping_takes_any_iterable_and_any_str(ostrel):
    class Line(str):
        def strip(self):
            return Line(str.strip(self).upper())

    grouped = ostrel.group_lines_by_instance(iter([Line("-----------------<a>: "), "b\n"]))
    assert grouped == {"-----------------<A>:": ["-----------------<A>:", "b"]}
    with pytest.raises(AttributeError):
        ostrel.group_lines_by_instance([HX, 5])


@dataclasses.dataclass
class Point:
    x: int
    y: int


class Account:
    def __init__(self, number):
        self.number = number

    def __repr__(self):
        return f"Account #{self.number}"


def test_instances_with_their_own_text_form_get_groups_of_their_own(ostrel):
    """A data class and a class with its own __repr__ write headers that do not start
    with "<"; each is still a target of its own, also as the file's first report."""
    point, account = Point(1, 2), Account(7)
    chain = [["/p/main.py", 3, "run()"]]
    reports = [
        (point, "-↓--------Class created8 Point in /p/main.py line 3:p = Point(1, 2)"),
        ("<x>", RX1),
        (account, "-↓--------VALUE CHANGED1 in /p/main.py line 8:a.n = 7，old：6，new：7"),
        (point, "-↓--------VALUE CHANGED1 in /p/main.py line 9:p.x = 1，old：0，new：1"),
        ("<x>", RX2),
    ]
    for target, record in reports:
        ostrel.write_call_chain(target, chain)
        ostrel.write_trace_record(ostrel.trace_records, target, [record])

    grouped = ostrel.read_grouped_trace_result()
    caller = "↓-----------------/p/main.py line 3:run() CALLED:"
    headers = [f"-----------------{t}:" for t in (point, "<x>", account)]
    assert list(grouped) == headers
    for header in headers:
        assert grouped[header] == [
            line
            for target, record in reports
            if f"-----------------{target}:" == header
            for line in (header, caller, record)
        ]


# --- Grouped views ----------------------------------------------------------------------


def test_terminal_view_prints_numbered_groups(ostrel, result_file, capsys):
    result_file()
    assert ostrel.print_trace_result_by_instance() is None
    assert capsys.readouterr().out == GROUPED_TEXT


def test_print_grouped_data_reads_any_mapping_in_its_order(ostrel, capsys):
    ostrel.print_grouped_data({"b": ["b", "1"], "a": ("a",), "c": []})
    assert capsys.readouterr().out == (
        "¥¥¥¥¥¥Target No.1:\nb\n1\n\n¥¥¥¥¥¥Target No.2:\na\n\n¥¥¥¥¥¥Target No.3:\n\n"
    )


def test_file_view_writes_a_new_temporary_file_and_opens_it(
        ostrel, result_file, opened, temp_folder):
    result_file()
    assert ostrel.show_trace_result_by_instance() == "handle"
    assert ostrel.show_trace_result_by_instance() == "handle"
    first, second = (Path(p) for p in opened)
    assert first != second
    for path in (first, second):
        assert path.parent == temp_folder and path.suffix == ".txt"
        assert path.read_bytes() == GROUPED_TEXT.replace("\n", os.linesep).encode("utf-8")


def test_file_view_makes_its_file_as_a_kept_utf8_text_file(
        ostrel, result_file, opened, monkeypatch, temp_folder):
    made = []
    real = tempfile.NamedTemporaryFile

    def recorder(**kwargs):
        made.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(tempfile, "NamedTemporaryFile", recorder)
    result_file()
    ostrel.show_trace_result_by_instance()
    assert made == [{"delete": False, "mode": "w", "encoding": "utf-8", "suffix": ".txt"}]
    assert Path(opened[0]).exists()  # closed and kept


@pytest.mark.parametrize(
    "spoil, error",
    [
        pytest.param(lambda p: p.unlink(), "[Errno 2] No such file or directory: '{0}'",
                     id="missing"),
        pytest.param(lambda p: p.write_bytes(b"-----------------<x>:\n\xff\n"),
                     "'utf-8' codec can't decode byte 0xff in position 22: invalid start byte",
                     id="not utf-8"),
        pytest.param(lambda p: (p.unlink(), p.mkdir()), "[Errno 21] Is a directory: '{0}'",
                     id="a folder"),
    ],
)
def test_a_result_file_that_cannot_be_read(
        ostrel, result_file, opened, temp_folder, capsys, spoil, error):
    path = result_file()
    spoil(path)
    message = "Err when read trace_result_file: " + error.format(path) + "\n"
    assert ostrel.read_grouped_trace_result() == {}
    assert capsys.readouterr().out == message
    ostrel.print_trace_result_by_instance()
    assert capsys.readouterr().out == message
    ostrel.show_trace_result_by_instance()
    assert capsys.readouterr().out == message
    assert Path(opened[0]).read_bytes() == b""


def test_views_call_their_helpers_through_the_module(ostrel, opened, capsys, temp_folder):
    ostrel.read_grouped_trace_result = lambda: {"k": ["k", "v"]}
    ostrel.print_trace_result_by_instance()
    assert capsys.readouterr().out == "¥¥¥¥¥¥Target No.1:\nk\nv\n\n"
    ostrel.show_trace_result_by_instance()
    assert Path(opened[0]).read_text(encoding="utf-8") == "¥¥¥¥¥¥Target No.1:\nk\nv\n\n"


# --- Clearing ---------------------------------------------------------------------------


def test_clearing_keeps_headers_and_continuation_lines(ostrel, result_file, opened):
    path = result_file(RESULT + " -↓ indented record text\n↓ arrow without hyphen\n")
    kept = "".join(
        line + "\n"
        for line in [HX, HY, "  second line  ", "", HX, " -↓ indented record text",
                     "↓ arrow without hyphen"]
    ).replace("\n", os.linesep)
    assert ostrel.clear_trace_records() is None
    assert path.read_bytes() == kept.encode("utf-8")
    ostrel.clear_trace_records()
    assert path.read_bytes() == kept.encode("utf-8")
    assert ostrel.read_grouped_trace_result() == {
        HX: [HX, HX, "-↓ indented record text", "↓ arrow without hyphen"],
        HY: [HY, "second line", ""],
    }


@pytest.mark.parametrize(
    "content, error",
    [(None, FileNotFoundError), (b"-----------------<x>:\n\xff\n", UnicodeDecodeError)],
    ids=["missing", "not utf-8"],
)
def test_clearing_an_unreadable_file_raises_and_changes_nothing(
        ostrel, result_file, content, error):
    path = result_file()
    if content is None:
        path.unlink()
    else:
        path.write_bytes(content)
    with pytest.raises(error):
        ostrel.clear_trace_records()
    if content is None:
        assert not path.exists()
    else:
        assert path.read_bytes() == content


def test_clearing_keeps_the_file_a_writer_is_appending_to(ostrel, result_file):
    # A traced run holds the file open for a block while it is cleared: what it writes
    # after the clear is still in the result file.
    path = result_file(RESULT)
    with open(path, "a", encoding="utf-8") as writer:
        writer.write(HX + "\n")
        writer.flush()
        ostrel.clear_trace_records()
        writer.write(RX1 + "\n")
    assert path.read_text(encoding="utf-8").endswith(HX + "\n" + RX1 + "\n")
    assert [p.name for p in path.parent.iterdir() if p.name.endswith(".tmp")] == []


@pytest.mark.parametrize("fails_after", [0, 2, 20, 60, len(RESULT) // 2])
def test_clearing_that_cannot_be_written_keeps_the_records(
        ostrel, result_file, monkeypatch, fails_after):
    import io

    path = result_file(RESULT)
    real_open = io.open

    class FullDisk:
        """The first write stops after `fails_after` characters, as a full disk does."""
        failed = False

        def __init__(self, *args, **kwargs):
            self.file = real_open(*args, **kwargs)

        def write(self, text):
            if FullDisk.failed:
                return self.file.write(text)
            FullDisk.failed = True
            self.file.write(text[:fails_after])
            self.file.flush()
            raise OSError(28, "No space left on device")

        def __getattr__(self, name):
            return getattr(self.file, name)

    monkeypatch.setattr(io, "open", FullDisk)
    with pytest.raises(OSError):
        ostrel.clear_trace_records()
    monkeypatch.undo()
    assert path.read_bytes() == RESULT.replace("\n", os.linesep).encode("utf-8")


def test_clearing_an_empty_file(ostrel, result_file):
    path = result_file("")
    ostrel.clear_trace_records()
    assert path.read_bytes() == b""


# --- Opening files ----------------------------------------------------------------------


def test_result_and_history_files_are_opened_from_the_data_folder(
        ostrel, opened, tmp_path):
    assert ostrel.open_trace_result() == "handle"
    assert ostrel.open_history_file() == "handle"
    ostrel.data_folder = str(tmp_path)  # read at call time
    ostrel.open_trace_result()
    folder = os.path.dirname(ostrel.__file__)
    data = os.path.join(folder, "trace_data_for_ostrel")
    assert opened == [
        os.path.join(data, "trace_result.txt"),
        os.path.join(data, "history.txt"),
        os.path.join(str(tmp_path), "trace_result.txt"),
    ]


class Opener:
    """Stands in for subprocess.Popen and os.startfile; records how it was called."""

    def __init__(self):
        self.calls = []

    def popen(self, *args, **kwargs):
        self.calls.append(("Popen", args, kwargs))
        return self

    def startfile(self, *args, **kwargs):
        self.calls.append(("startfile", args, kwargs))

    def wait(self, *args, **kwargs):
        self.calls.append(("wait", args, kwargs))

    communicate = poll = wait


@pytest.fixture
def opener(monkeypatch):
    o = Opener()
    monkeypatch.setattr(subprocess, "Popen", o.popen)
    monkeypatch.setattr(os, "startfile", o.startfile, raising=False)
    return o


def uname(sysname):
    return lambda: os.uname_result((sysname, "host", "1.0", "#1", "x86_64"))


TRICKY = "a file with 'quotes' \"both\" $(touch x); `y` & *.txt"


@pytest.mark.parametrize(
    "os_name, sysname, command",
    [
        ("posix", "Linux", "xdg-open"),
        ("posix", "FreeBSD", "xdg-open"),
        ("posix", "Darwin", "open"),
        ("posix", "DARWIN", "open"),
        ("nt", "Linux", "startfile"),
        ("java", "Linux", None),
    ],
)
def test_opener_branches(ostrel, opener, monkeypatch, tmp_path, capsys, os_name, sysname,
                         command):
    target = tmp_path / TRICKY
    target.write_text("x", encoding="utf-8")
    path = str(target)
    monkeypatch.setattr(os, "uname", uname(sysname))
    with monkeypatch.context() as m:
        m.setattr(os, "name", os_name)
        handle = ostrel.open_with_default_app(path)
    if command == "startfile":
        assert opener.calls == [("startfile", (path,), {})]
    elif command:
        # One argument list, no shell keyword, and no wait: the process object comes back.
        assert opener.calls == [("Popen", ([command, path],), {})]
    else:
        assert opener.calls == []
    assert handle is (opener if os_name == "posix" else None)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("kind", ["missing", "folder"])
def test_opener_says_when_there_is_no_such_file(ostrel, opener, tmp_path, capsys, kind):
    path = str(tmp_path / "no such.txt") if kind == "missing" else str(tmp_path)
    assert ostrel.open_with_default_app(path) is None
    assert capsys.readouterr().out == f"File {path} does not exist.\n"
    assert opener.calls == []


def test_opener_that_cannot_be_started_raises(ostrel, tmp_path, monkeypatch):
    target = tmp_path / "r.txt"
    target.write_text("x", encoding="utf-8")
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(os, "uname", uname("Linux"))
    with pytest.raises(FileNotFoundError):
        ostrel.open_with_default_app(str(target))


@pytest.mark.skipif(os.name != "posix" or sys.platform == "darwin",
                    reason="starts a stand-in xdg-open")
def test_real_opener_gets_the_path_as_one_argument_and_is_not_waited_for(
        ostrel, tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    got, go = tmp_path / "argv.txt", tmp_path / "go"
    opener = bin_dir / "xdg-open"
    opener.write_text(
        f"#!{sys.executable}\n"
        "import sys, time, pathlib\n"
        f"part = pathlib.Path({str(got) + '.part'!r})\n"
        "part.write_text(repr(sys.argv[1:]), encoding='utf-8')\n"
        f"part.replace({str(got)!r})\n"
        f"while not pathlib.Path({str(go)!r}).exists(): time.sleep(0.01)\n",
        encoding="utf-8")
    opener.chmod(0o755)
    target = tmp_path / TRICKY
    target.write_text("x", encoding="utf-8")
    monkeypatch.setenv("PATH", str(bin_dir))

    process = ostrel.open_with_default_app(str(target))
    try:
        assert isinstance(process, subprocess.Popen)
        assert process.poll() is None  # still running: the call returned without waiting
        deadline = time.monotonic() + 10
        while not got.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert got.read_text(encoding="utf-8") == repr([str(target)])
    finally:
        go.touch()
        process.wait(10)
