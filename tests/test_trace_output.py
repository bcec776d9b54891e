"""Record lines, call-chain blocks, the echo rule and the record store."""

import dataclasses
import io
from pathlib import Path

import pytest

CHAIN = [["/p/main.py", 3, "run()"], ["/p/lib/b.py", 7, "step(x)"]]
RECORD = "-↓--------VALUE CHANGED3 in /p/lib/b.py line 9:x = 1，old：1，new：2"
BLOCK = (
    "-----------------<x>:\n"
    "↓-----------------/p/main.py line 3:run() CALLED:\n"
    "↓-----------------/p/lib/b.py line 7:step(x) CALLED:\n"
)
SHORT = "-↓--------b.py line 9:x = 1，old：1，new：2"


def report(ostrel, target="<x>", chain=CHAIN, record=RECORD, **kwargs):
    ostrel.write_call_chain(target, chain)
    ostrel.write_trace_record(ostrel.trace_records, target, [record], **kwargs)


@pytest.mark.parametrize(
    "print_directly, echoed",
    [
        (True, BLOCK + RECORD + "\n"),
        (1, BLOCK + RECORD + "\n"),
        (1.0, BLOCK + RECORD + "\n"),
        (3, SHORT + "\n"),
        (False, ""),
        (0, ""),
        (2, ""),
        ("1", ""),
        (None, ""),
    ],
)
def test_echo_rule_and_file_content(ostrel, result_bytes, capsys, print_directly, echoed):
    ostrel.print_directly = print_directly
    report(ostrel)
    assert capsys.readouterr().out == echoed
    assert result_bytes() == (BLOCK + RECORD + "\n").encode("utf-8")
    assert ostrel.trace_records == {"<x>": [RECORD]}


def test_file_bytes_hold_the_exact_template_characters(ostrel, result_bytes):
    report(ostrel, chain=[])
    data = result_bytes()
    assert data.startswith(b"-----------------<x>:\n-\xe2\x86\x93--------VALUE CHANGED3")
    assert "，old：1，new：2\n".encode("utf-8") in data  # U+FF0C and U+FF1A
    assert b"\r" not in data


@pytest.mark.parametrize(
    "text, short",
    [
        ("-↓--------VALUE CHANGED3 in /home/u/proj/app.py line 3:x = 1",
         "-↓--------app.py line 3:x = 1"),
        ("-↓--------VALUE CHANGED5 in C:\\u\\proj\\app.py line 3:y", "-↓--------app.py line 3:y"),
        ("-↓--------Class created8 Point in app.py line 2:p = Point()",
         "-↓---------↓--------Class created8 Point in app.py line 2:p = Point()"),
        ("-↓--------VALUE CHANGED9 in /x/my.pyfolder/app.py line 1:z",
         "-↓--------my.pyfolder/app.py line 1:z"),
        ("no python file here", "no python file here"),
        ("", ""),
    ],
)
def test_shorten_record(ostrel, text, short):
    assert ostrel.shorten_record(text) == short


def test_records_of_one_target_are_stored_in_order_as_the_first_list(ostrel):
    first = ["-↓--------one"]
    ostrel.write_trace_record(ostrel.trace_records, "<x>", first)
    ostrel.write_trace_record(ostrel.trace_records, "<x>", ["-↓--------two"])
    ostrel.write_trace_record(ostrel.trace_records, "<y>", ["a", "b"])
    assert ostrel.trace_records == {"<x>": ["-↓--------one", "-↓--------two"], "<y>": ["a", "b"]}
    assert ostrel.trace_records["<x>"] is first


class Falsy:
    def __bool__(self):
        return False

    def __str__(self):
        return "Falsy()"


class BadText:
    def __str__(self):
        raise RuntimeError("no text yet")

    def __bool__(self):
        raise RuntimeError("no truth yet")


class OwnFormat:
    def __format__(self, spec):
        return "formatted"


@dataclasses.dataclass
class Unhashable:  # equality without a hash
    a: int = 0


def test_first_report_of_a_false_target_is_written_and_stored(ostrel, result_bytes, capsys):
    target = Falsy()
    report(ostrel, target, chain=[])
    assert capsys.readouterr().out == ""
    assert result_bytes() == ("-----------------Falsy():\n" + RECORD + "\n").encode("utf-8")
    assert ostrel.trace_records == {target: [RECORD]}


def test_target_whose_text_or_truth_raises_gets_the_default_object_form(ostrel, result_bytes):
    target = BadText()
    report(ostrel, target, chain=[])
    header = f"-----------------{object.__repr__(target)}:\n"
    assert result_bytes() == (header + RECORD + "\n").encode("utf-8")
    assert ostrel.trace_records[target] == [RECORD]


def test_target_with_its_own_formatting(ostrel, result_bytes):
    report(ostrel, OwnFormat(), chain=[])
    assert result_bytes().startswith("-----------------formatted:\n".encode("utf-8"))


def test_unhashable_targets_are_stored_by_identity(ostrel, result_bytes):
    a, b = Unhashable(), Unhashable()  # equal, yet two targets
    report(ostrel, a, chain=[], record="r1")
    report(ostrel, b, chain=[], record="r2")
    report(ostrel, a, chain=[], record="r3")
    header = "-----------------Unhashable(a=0):\n"
    assert result_bytes() == (header + "r1\n" + header + "r2\n" + header + "r3\n").encode()
    stored = {id(key.target): value for key, value in ostrel.trace_records.items()}
    assert stored == {id(a): ["r1", "r3"], id(b): ["r2"]}


@pytest.mark.parametrize("instance", [Falsy(), [], 0, ""])
def test_create_instance_is_remembered_whatever_its_truth_value(ostrel, instance):
    ostrel.write_trace_record(ostrel.trace_records, "<x>", ["r"], create_instance=instance)
    ostrel.write_trace_record(ostrel.trace_records, "<x>", ["r"])
    ostrel.write_trace_record(ostrel.trace_records, "<x>", ["r"], create_instance=None)
    assert len(ostrel.written_records) == 1
    assert ostrel.written_records[0] is instance


def test_empty_chain_gives_the_header_alone(ostrel, result_bytes):
    ostrel.write_call_chain("<x>", [])
    assert result_bytes() == b"-----------------<x>:\n"


@pytest.mark.parametrize(
    "entry, message",
    [
        (["a.py", 1], "not enough values to unpack (expected 3, got 2)"),
        (["a.py", 1, "x", "y"], "too many values to unpack (expected 3)"),
    ],
)
def test_caller_entry_of_wrong_size_raises_after_earlier_lines(ostrel, result_bytes, entry, message):
    ostrel.print_directly = 1
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ostrel.write_call_chain("<x>", [["/p/a.py", 2, "f()"], entry])
    assert result_bytes() == "-----------------<x>:\n↓-----------------/p/a.py line 2:f() CALLED:\n".encode()


def test_non_text_record_raises_before_anything_is_written(ostrel, result_bytes, capsys):
    ostrel.print_directly = 1
    marker = object()
    with pytest.raises(TypeError):
        ostrel.write_trace_record(ostrel.trace_records, "<x>", ["a", 5], create_instance=marker)
    assert ostrel.written_records == [marker]
    assert (result_bytes(), capsys.readouterr().out, ostrel.trace_records) == (b"", "", {})


def test_unwritable_result_file_raises_the_os_error(ostrel, tmp_path, capsys):
    ostrel.trace_result_file = tmp_path / "gone" / "trace_result.txt"
    ostrel.print_directly = 1
    with pytest.raises(FileNotFoundError):
        ostrel.write_call_chain("<x>", CHAIN)
    assert capsys.readouterr().out == "", "nothing is echoed when the file cannot be opened"
    with pytest.raises(FileNotFoundError):
        ostrel.write_trace_record(ostrel.trace_records, "<x>", [RECORD], create_instance=1)
    assert capsys.readouterr().out == RECORD + "\n", "the record is echoed before it is written"
    assert ostrel.written_records == [1]
    assert ostrel.trace_records == {}


def test_multi_line_texts_continue_the_logical_line(ostrel, result_bytes):
    ostrel.write_call_chain("<a\nb>", [["f.py", 1, "x"]])
    assert result_bytes() == "-----------------<a\nb>:\n↓-----------------f.py line 1:x CALLED:\n".encode()


def test_each_chain_line_is_in_the_file_before_it_is_echoed(ostrel, result_bytes, monkeypatch):
    seen = []

    class Watcher:
        def write(self, text):
            if text != "\n":
                seen.append((text, result_bytes().decode("utf-8").splitlines()[-1]))

        def flush(self):
            pass

    ostrel.print_directly = 1
    monkeypatch.setattr("sys.stdout", Watcher())
    ostrel.write_call_chain("<x>", CHAIN)
    assert seen and all(echoed == last_in_file for echoed, last_in_file in seen)
    assert len(seen) == 3


def test_texts_that_utf8_cannot_hold_are_escaped_not_raised(ostrel, result_bytes):
    path = "/p/caf\udce9.py"  # as os.fsdecode gives an undecodable file name
    ostrel.write_call_chain("<a\udcffb>", [[path, 1, "x"]])
    ostrel.write_trace_record(ostrel.trace_records, "<a\udcffb>", [f"-↓--------R in {path}"])
    assert result_bytes() == (
        "-----------------<a\\udcffb>:\n"
        "↓-----------------/p/caf\\udce9.py line 1:x CALLED:\n"
        "-↓--------R in /p/caf\\udce9.py\n"
    ).encode("utf-8")


class FailingStream:
    """A standard output whose every write raises `error`."""

    encoding = "utf-8"

    def __init__(self, error):
        self.error = error

    def write(self, text):
        raise self.error

    def flush(self):
        pass


def closed_stream():
    stream = io.StringIO()
    stream.close()
    return stream


ECHO_FAILURE = "ostrel: standard output cannot show a trace line; the trace result file has it: "


@pytest.mark.parametrize("print_directly, echoed", [(1, BLOCK + RECORD + "\n"), (3, SHORT + "\n")],
                         ids=["full", "short"])
@pytest.mark.parametrize(
    "make_stream, shows",
    [
        (lambda: io.TextIOWrapper(io.BytesIO(), encoding="ascii"), "escaped"),
        (lambda: io.TextIOWrapper(io.BytesIO(), encoding="latin-1"), "escaped"),
        (closed_stream, "nothing"),
        (lambda: FailingStream(OSError(5, "Input/output error")), "nothing"),
        (lambda: FailingStream(UnicodeEncodeError("ascii", "x", 0, 1, "no")), "nothing"),
    ],
    ids=["ascii", "latin-1", "closed", "os-error", "never-encodes"],
)
def test_an_echo_that_fails_leaves_the_file_complete(
        ostrel, result_bytes, capsys, monkeypatch, print_directly, echoed, make_stream, shows):
    stream = make_stream()
    monkeypatch.setattr("sys.stdout", stream)
    ostrel.print_directly = print_directly
    report(ostrel)
    report(ostrel, target="<y>")
    both = BLOCK + RECORD + "\n" + BLOCK.replace("<x>", "<y>") + RECORD + "\n"
    assert result_bytes() == both.encode()
    assert ostrel.trace_records == {"<x>": [RECORD], "<y>": [RECORD]}
    if shows == "escaped":
        stream.flush()
        expected = echoed + (echoed.replace("<x>", "<y>"))
        assert stream.buffer.getvalue() == expected.encode(stream.encoding, "backslashreplace")
    # The failure is told once per process (an earlier test may have been the first).
    err = capsys.readouterr().err
    assert err == "" or (err.startswith(ECHO_FAILURE) and err.count("\n") == 1)


def test_an_echo_interrupted_by_the_user_propagates(ostrel, result_bytes, monkeypatch):
    monkeypatch.setattr("sys.stdout", FailingStream(KeyboardInterrupt()))
    ostrel.print_directly = 1
    with pytest.raises(KeyboardInterrupt):
        ostrel.write_trace_record(ostrel.trace_records, "<x>", [RECORD])


def test_first_uses_from_many_threads_do_not_deadlock(module_dir, tmp_path):
    """Host values that our code makes on first use may run Python code (re.compile, or a
    program's own __import__) and switch threads meanwhile; that must never deadlock."""
    import subprocess
    import sys

    from conftest import child_env

    code = (
        "import builtins, sys, threading, time, ostrel\n"
        "real_import = builtins.__import__\n"
        "def slow_import(*args, **kwargs):\n"
        "    time.sleep(0.001)\n"
        "    return real_import(*args, **kwargs)\n"
        "builtins.__import__ = slow_import\n"
        "sys.setswitchinterval(1e-6)\n"
        "out = []\n"
        "def run():\n"
        "    out.append(ostrel.shorten_record('-↓--------VALUE CHANGED3 in /a/b.py line 1:x'))\n"
        "    out.append(ostrel.get_source_line(__file__ if '__file__' in globals() else 'x.py', 1))\n"
        "threads = [threading.Thread(target=run) for _ in range(8)]\n"
        "[t.start() for t in threads]\n"
        "[t.join() for t in threads]\n"
        "print(len(out))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=child_env(module_dir),
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "16\n"), proc.stderr
