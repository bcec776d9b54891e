"""Project scan, trace preparation with stop-line normalisation, comment stripping."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import child_env

CALL = "     Method Call"

TOUCHED = [
    "trace_var_list", "trace_list_list", "trace_classname_list", "trace_stop_list",
    "stop_line_numbers", "watched_statements", "scanned_files", "watched_lines",
    "class_trace_info", "trace_class_lines_dict",
]


@pytest.fixture
def analysis(ostrel):
    """The module with fresh values for everything the scan and the preparation touch."""
    for name in TOUCHED:
        setattr(ostrel, name, {} if name in ("class_trace_info", "trace_class_lines_dict") else [])
    return ostrel


def write(root, relative, text):
    path = Path(root, relative)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


@pytest.fixture
def project(tmp_path):
    """A project whose root folder is itself named lib, with folders to prune."""
    root = tmp_path / "lib"
    write(root, "main.py", "x = 1\np = C()\n")
    write(root, "pkg/util.py", "def f():\n    x.append(2)\n")
    for skipped in ["lib/a.py", "Lib/b.py", "BIN/c.py", "pkg/deep/lib/d.py", "pkg/bin/e.py"]:
        write(root, skipped, "x = 99\n")
    write(root, "bins/kept.py", "q = C()\n")
    write(root, "._tools.py", "x = 98\n")
    write(root, "tools.PY", "x = 97\n")
    write(root, ".py", "x = 3\n")
    write(root, "notes.txt", "x = 96\n")
    return root


def relative_names(paths, root):
    return sorted(str(Path(p).relative_to(root)) for p in paths)


def test_find_python_files_prunes_lib_and_bin(analysis, project):
    found = analysis.find_python_files(str(project))
    assert all(isinstance(p, Path) for p in found)
    assert relative_names(found, project) == [".py", "bins/kept.py", "main.py", "pkg/util.py"]
    # a folder's own files come before those of its subfolders
    names = [p.name for p in found]
    assert names.index("main.py") < names.index("util.py")


def test_scan_tables(analysis, project):
    analysis.folder_path = str(project)
    analysis.trace_var_list = ["x"]
    analysis.trace_classname_list = [["C", ["$item.v"], ["p", "q"]]]
    statements, files, lines = analysis.scan_project_for_changes()

    main, util, dot, kept = (str(project / n) for n in ["main.py", "pkg/util.py", ".py",
                                                         "bins/kept.py"])
    assert sorted(statements) == sorted([
        [main, [(1, "x", "=", "1")]],
        [util, [(2, "x", "append", "2", CALL)]],
        [dot, [(1, "x", "=", "3")]],
    ])
    assert files[-1] == "<string>" and sorted(files[:-1]) == sorted([main, util, dot])
    assert [entry[0] for entry in statements] == files[:-1]  # the same walk order
    assert sorted(lines) == [1, 2]
    # creating a watched instance is recorded whether or not a watched name changes
    assert analysis.trace_class_lines_dict == {main: {"C": {"p": [2]}}, kept: {"C": {"q": [1]}}}
    assert sorted(analysis.class_trace_info["C"]) == sorted([[main, [2]], [kept, [1]]])
    assert kept not in files


def test_scan_of_one_file_with_repeated_lines(analysis, tmp_path):
    write(tmp_path, "a.py", "\n" * 11 + "x = 1\n")
    write(tmp_path, "b.py", "\n" * 11 + "x.pop()\nx.pop()\n")
    analysis.folder_path = str(tmp_path)
    analysis.trace_list_list = ["x"]
    statements, files, lines = analysis.scan_project_for_changes()
    assert sorted(lines) == [12, 13]
    assert len(statements) == 2 and len(files) == 3


@pytest.mark.parametrize("folder", ["", "/nonexistent/folder/for/ostrel"])
def test_scan_without_a_folder(analysis, folder):
    analysis.folder_path = folder
    analysis.trace_var_list = ["x"]
    analysis.trace_class_lines_dict = {"stale": {}}
    analysis.class_trace_info = {"stale": []}
    assert analysis.scan_project_for_changes() == ([], ["<string>"], [])
    assert analysis.trace_class_lines_dict == {} and analysis.class_trace_info == {}


def test_scan_without_watched_names_still_collects_class_lines(analysis, tmp_path):
    path = write(tmp_path, "m.py", "x = 1\na = A()\n")
    analysis.folder_path = str(tmp_path)
    analysis.trace_classname_list = [["A", [], ["a"]]]
    assert analysis.scan_project_for_changes() == ([], ["<string>"], [])
    assert analysis.class_trace_info == {"A": [[str(path), [2]]]}


def test_one_failing_file_contributes_nothing(analysis, tmp_path, monkeypatch, capfd):
    write(tmp_path, "good.py", "x = 1\np = C()\n")
    write(tmp_path, "bad.py", "x = 2\np = C()\nz = 3\n")
    write(tmp_path, "latin.py", "x = 'caf\xe9'\n")
    Path(tmp_path, "latin.py").write_bytes(b"x = 'caf\xe9'\n")
    write(tmp_path, "broken.py", "x = = 1\nx = 5\n")
    base = analysis.ChangeVisitor

    class Failing(base):
        def visit_Assign(self, node):
            if self.file_name == "bad.py" and node.lineno == 3:
                raise RuntimeError("analysis failed")  # after a record and a class line
            base.visit_Assign(self, node)

        def __init__(self, file_path, *args):
            self.file_name = Path(file_path).name
            super().__init__(file_path, *args)

    monkeypatch.setattr(analysis, "ChangeVisitor", Failing)
    analysis.folder_path = str(tmp_path)
    analysis.trace_var_list = ["x"]
    analysis.trace_classname_list = [["C", [], ["p"]]]
    statements, files, lines = analysis.scan_project_for_changes()
    good, broken = str(tmp_path / "good.py"), str(tmp_path / "broken.py")
    assert sorted(statements) == [[broken, [(2, "x", "=", "5")]], [good, [(1, "x", "=", "1")]]]
    assert list(analysis.trace_class_lines_dict) == [good]
    assert capfd.readouterr() == ("", "")


def test_build_class_instances_dict_copies(analysis):
    entries = [["A", [], ["a"]], ["B", [], ["b"]], ["A", ["$item.v"], ["b", "a"]]]
    result = analysis.build_class_instances_dict(entries)
    assert result == {"A": ["a", "b", "a"], "B": ["b"]}
    assert entries == [["A", [], ["a"]], ["B", [], ["b"]], ["A", ["$item.v"], ["b", "a"]]]
    assert result["B"] is not entries[1][2]


def test_class_named_twice_is_watched_under_both_names(analysis, tmp_path):
    write(tmp_path, "m.py", "a = A()\nb = A()\nc = A()\n")
    entries = [["A", [], ["a"]], ["A", [], ["b"]]]
    analysis.folder_path = str(tmp_path)
    analysis.trace_classname_list = entries
    analysis.scan_project_for_changes()
    assert analysis.class_trace_info == {"A": [[str(tmp_path / "m.py"), [1, 2]]]}
    assert entries == [["A", [], ["a"]], ["A", [], ["b"]]]


def test_merge_class_lines(analysis):
    analysis.merge_class_lines({
        "/p/one.py": {"C": {"p": [5, 3, 5], "q": [4]}, "D": {"d": [9]}},
        "/p/two.py": {"C": {"p": [1]}},
    })
    assert analysis.class_trace_info == {
        "C": [["/p/one.py", [3, 4, 5]], ["/p/two.py", [1]]],
        "D": [["/p/one.py", [9]]],
    }
    analysis.merge_class_lines({})
    assert analysis.class_trace_info == {}


def test_merge_class_lines_reads_any_mapping(analysis):
    from collections.abc import Mapping

    class ListItems(Mapping):
        """A mapping whose items() gives lists, not tuples."""

        def __init__(self, table):
            self.table = table

        def __getitem__(self, key):
            return self.table[key]

        def __iter__(self):
            return iter(self.table)

        def __len__(self):
            return len(self.table)

        def items(self):
            return [[k, v] for k, v in self.table.items()]

    analysis.merge_class_lines(ListItems({"/p/m.py": ListItems({"C": {"p": [2, 1]}})}))
    assert analysis.class_trace_info == {"C": [["/p/m.py", [1, 2]]]}

    class Triples(ListItems):
        def items(self):
            return [(k, v, None) for k, v in self.table.items()]

    with pytest.raises(ValueError):
        analysis.merge_class_lines(Triples({"/p/m.py": {}}))


def test_analyze_source_file(analysis, tmp_path):
    assert analysis.analyze_source_file() == ([], {})
    path = write(tmp_path, "m.py", "x = 1\np = C()\n")
    changes, class_lines = analysis.analyze_source_file(path, None, ["x"], [["C", [], ["p"]]])
    assert changes == [(1, "x", "=", "1")] and class_lines == {"C": {"p": [2]}}
    changes, class_lines = analysis.analyze_source_file(None, ["x.pop()\n"], ["x"])
    assert changes == [(1, "x", "pop", CALL)] and class_lines == {}


def test_parse_warnings_are_not_shown(analysis, tmp_path, recwarn):
    path = write(tmp_path, "m.py", "x = '\\d'\ny = '\\q'\n")
    analysis.folder_path = str(tmp_path)
    analysis.trace_var_list = ["x", "y"]
    statements, _, _ = analysis.scan_project_for_changes()
    assert statements == [[str(path), [(1, "x", "=", "'\\\\d'"), (2, "y", "=", "'\\\\q'")]]]
    assert len(recwarn) == 0


def test_traced_process_output_stays_clean(module_dir, tmp_path):
    write(tmp_path, "m.py", "import re\nx = re.compile('\\d+')\nx = '\\w'\n")
    program = textwrap.dedent(f"""\
        import ostrel
        ostrel.folder_path = {str(tmp_path)!r}
        ostrel.project_main_file = {str(tmp_path / 'm.py')!r}
        ostrel.trace_var_list = ['x']
        ostrel.prepare_trace_data()
        print(len(ostrel.watched_statements[0][1]))
        """)
    done = subprocess.run([sys.executable, "-c", program], env=child_env(module_dir),
                          capture_output=True, text=True, timeout=60)
    assert (done.stdout, done.stderr, done.returncode) == ("2\n", "", 0)


def test_real_files_that_do_not_parse_never_raise(analysis):
    tests = Path(os.path.dirname(os.__file__), "test")
    paths = sorted(tests.rglob("bad*.py"))[:40]
    if not paths:
        pytest.skip("the interpreter's test package is not installed")
    for path in paths:
        analysis.analyze_source_file(path, None, ["x"], [])


# --- trace preparation ------------------------------------------------------------------


class WindowsOs:
    """The host's os module as a Windows host would report its family."""

    name = "nt"

    def __getattr__(self, attr):
        return getattr(os, attr)


@pytest.mark.parametrize(
    "windows, main, stops, expected, numbers",
    [
        (False, "/p/main.py", [["/p/main.py", 12], ["/p/util.py", 12]],
         [["<string>", 31], ["/p/util.py", 12]], [31, 12]),
        (False, "/p/main.py", [["/p/main.py", 4], ["/p/main.py", 4]],
         [["<string>", 23], ["<string>", 23]], [23, 23]),
        (False, "/p/main.py", [["main.py", 4], ["/P/main.py", 5]],
         [["main.py", 4], ["/P/main.py", 5]], [4, 5]),
        (False, "/p/main.py", [], [], []),
        (True, "C:\\p\\main.py", [["C:/p/main.py", 12], ["C:/p/util.py", 5]],
         [["<string>", 31], ["C:\\p\\util.py", 5]], [31, 5]),
        (False, "C:\\p\\main.py", [["C:/p/main.py", 12]], [["C:/p/main.py", 12]], [12]),
    ],
)
def test_normalise_stop_lines(analysis, windows, main, stops, expected, numbers):
    if windows:
        analysis.os = WindowsOs()
    analysis.project_main_file = main
    analysis.add_lines_lens = 18
    analysis.trace_stop_list = stops
    analysis.normalise_stop_lines()
    assert analysis.trace_stop_list == expected
    assert analysis.stop_line_numbers == numbers
    analysis.normalise_stop_lines()  # a second call changes nothing
    assert analysis.trace_stop_list == expected
    assert analysis.stop_line_numbers == numbers


def test_posix_entries_change_in_place(analysis):
    entry = ["/p/main.py", 2]
    analysis.project_main_file = "/p/main.py"
    analysis.trace_stop_list = [entry]
    analysis.normalise_stop_lines()
    assert analysis.trace_stop_list[0] is entry and entry == ["<string>", 3]


def test_prepare_trace_data_widens_watched_lines(analysis, monkeypatch):
    monkeypatch.setattr(analysis, "scan_project_for_changes", lambda: ([["f", []]], ["<string>"],
                                                                        [3, 40]))
    analysis.project_main_file = "/p/main.py"
    analysis.add_lines_lens = 18
    analysis.trace_var_list = ["x"]
    assert analysis.prepare_trace_data() is None
    assert analysis.watched_lines == [3, 40, 22, 59]
    assert analysis.watched_statements == [["f", []]] and analysis.scanned_files == ["<string>"]
    assert analysis.trace_var_list == ["x"]


def test_prepare_trace_data_end_to_end(analysis, tmp_path):
    main = write(tmp_path, "main.py", "x = []\nx.append(1)\n")
    analysis.folder_path = str(tmp_path)
    analysis.project_main_file = ""
    analysis.add_lines_lens = 18
    analysis.trace_var_list = ["x"]
    analysis.trace_list_list = ["y"]
    analysis.trace_stop_list = [[str(main), 2]]
    analysis.prepare_trace_data()
    assert analysis.watched_statements == [
        [str(main), [(1, "x", "=", "[]"), (2, "x", "append", "1", CALL)]]]
    assert analysis.scanned_files == [str(main), "<string>"]
    assert sorted(analysis.watched_lines[:2]) == [1, 2]
    assert analysis.watched_lines[2:] == [n + 19 for n in analysis.watched_lines[:2]]
    assert analysis.stop_line_numbers == [2]  # no main script named: not shifted
    # without a main script the watch lists are emptied after the scan used them
    assert analysis.trace_var_list == [] and analysis.trace_list_list == []


def test_read_file_lines(analysis, tmp_path):
    path = tmp_path / "m.py"
    path.write_bytes(b"a\r\nb\rc")
    assert analysis.read_file_lines(str(path)) == ["a\n", "b\n", "c"]
    with pytest.raises(FileNotFoundError):
        analysis.read_file_lines(str(tmp_path / "missing.py"))
    path.write_bytes(b"\xff\n")
    with pytest.raises(UnicodeDecodeError):
        analysis.read_file_lines(str(path))
    assert analysis.noop() is None


# --- trailing comments ------------------------------------------------------------------

COMMENTS = [
    ("x = 1  # set x", 7, "x = 1"),
    ("# only a comment", 0, ""),
    ("s = 'a#b'", -1, "s = 'a#b'"),
    ("d = {'a': 1}  # note", -1, "d = {'a': 1}  # note"),
    ("x = 2  # ratio: 3", 7, "x = 2"),
    ('s = "it\'s"  # c', 12, 's = "it\'s"'),
    ("s = 'a\\'b'  # c", -1, "s = 'a\\'b'  # c"),
    ("x = 1", -1, "x = 1"),
    ("if x:  # c", -1, "if x:  # c"),
    ("  x = 1\t# c", 8, "  x = 1"),
    ("s = '''a'''  # c", 13, "s = '''a'''"),
    ("", -1, ""),
]


@pytest.mark.parametrize("line, start, stripped", COMMENTS)
def test_trailing_comment(analysis, line, start, stripped):
    assert analysis.find_comment_start(line) == start
    assert analysis.strip_trailing_comment(line) == stripped
