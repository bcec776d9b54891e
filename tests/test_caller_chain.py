"""Caller chains and source lines, in process and in a launcher-like traced child."""

import importlib.util
import json
import shutil
import sys
from pathlib import Path

import pytest

FIXTURES = Path(__file__).parent / "fixtures"


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "main.py"
    path.write_text("first = 1\n  second()  \nthird\n", encoding="utf-8")
    return path


def test_main_script_lines_are_shifted_by_the_bootstrap(ostrel, script):
    ostrel.project_main_file = str(script)
    ostrel.add_lines_lens = 18
    assert ostrel.get_source_line("<string>", 20) == ("first = 1", 1)
    assert ostrel.get_source_line(str(script), 21) == ("second()", 2)
    assert list(ostrel.source_lines_cache) == [str(script)]


def test_other_files_are_read_once(ostrel, tmp_path):
    other = tmp_path / "other.py"
    other.write_text("a\nb\nc\nd\n  e = 5  # five\r\n", encoding="utf-8")
    assert ostrel.get_source_line(str(other), 5) == ("e = 5  # five", 5)
    other.write_text("changed\n" * 5, encoding="utf-8")
    assert ostrel.get_source_line(str(other), 5) == ("e = 5  # five", 5)
    assert ostrel.source_lines_cache[str(other)][4] == "  e = 5  # five\n"


@pytest.mark.parametrize(
    "name, lineno, expected_line",
    [
        ("missing.py", 1, 1),
        ("latin1.py", 1, 1),
        ("main", 0, 0),
        ("main", -1, -1),
        ("main", 4, 4),
        ("main", 99, 99),
        ("<string>", 18, -1),  # a bootstrap line: never a line counted from the end
        ("<string>", 19, 0),
        ("<frozen posixpath>", 3, 3),
    ],
)
def test_unavailable_source_lines_give_empty_text(ostrel, script, tmp_path, name, lineno,
                                                   expected_line):
    (tmp_path / "latin1.py").write_bytes(b"caf\xe9 = 1\n")
    ostrel.project_main_file = str(script)
    ostrel.add_lines_lens = 18
    filename = {"main": str(tmp_path / "other.py"), "missing.py": str(tmp_path / "missing.py"),
                "latin1.py": str(tmp_path / "latin1.py")}.get(name, name)
    if name == "main":
        Path(filename).write_text("1\n2\n3\n", encoding="utf-8")
    assert ostrel.get_source_line(filename, lineno) == ("", expected_line)


def test_unreadable_file_is_not_cached(ostrel, tmp_path):
    later = tmp_path / "later.py"
    assert ostrel.get_source_line(str(later), 1) == ("", 1)
    assert str(later) not in ostrel.source_lines_cache
    later.write_text("now = 1\n", encoding="utf-8")
    assert ostrel.get_source_line(str(later), 1) == ("now = 1", 1)


def test_chain_edges(ostrel):
    assert ostrel.get_caller_chain(None) == []
    bottom = sys._getframe()
    while bottom.f_back:
        bottom = bottom.f_back
    assert ostrel.get_caller_chain(bottom) == []
    gen = (ostrel.get_caller_chain(sys._getframe()) for _ in [0])
    # A generator's frame has a caller while it runs: the line that resumed it.
    chain = next(gen)
    assert chain[-1][0] == __file__
    assert chain[-1][2] == "chain = next(gen)"


def test_main_script_imported_as_a_module_keeps_its_own_lines(ostrel, tmp_path):
    path = tmp_path / "mainmod.py"
    shutil.copy(FIXTURES / "mainmod.py", path)
    spec = importlib.util.spec_from_file_location("mainmod_for_chain", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    ostrel.project_main_file = str(path)
    ostrel.add_lines_lens = 18
    chain = mod.outer(lambda: ostrel.get_caller_chain(sys._getframe()))
    assert chain[-2:] == [[str(path), 3, "return inner(callback)"],
                          [str(path), 7, "return callback()"]]


@pytest.fixture(scope="module")
def chain_project(tmp_path_factory):
    project = tmp_path_factory.mktemp("chain_project")
    for f in (FIXTURES / "chain_project").iterdir():
        shutil.copy(f, project)
    return project


def test_chains_in_a_traced_child(run_child, chain_project):
    main = chain_project / "main.py"
    proc = run_child(main)
    assert proc.returncode == 0, proc.stderr
    results = json.loads(proc.stdout)
    m = str(main)
    lines = main.read_text(encoding="utf-8").splitlines()

    def at(text):
        return [m, lines.index(text) + 1, text.strip()]

    assert results["g"] == [at('RESULTS["g"] = g()'), at("    return f()")]
    assert results["h"] == [at('RESULTS["h"] = h()')]
    assert results["deep"] == [at("    return deep(n - 1)")] * 10

    # The interpreter's own "<string>" code (the data class __init__) is not the main script.
    outer, inner, generated = results["dataclass"]
    assert [outer, inner] == [at("make_point()"), at("    return Point()")]
    assert generated[0] == "<string>" and generated[2] == ""

    # The bootstrap's thread wrapper: the main script's path, its shifted line, no text.
    wrapper = [e for e in results["thread"] if e[0] == m]
    assert wrapper == [[m, -1, ""]]
    assert results["thread"][-1][2] == "self._target(*self._args, **self._kwargs)"

    # Frames of the import machinery are left out.
    assert results["import"][-2:] == [at('RESULTS["import"] = load_helper()'),
                                      at("    import helper")]
    assert not any(e[0].startswith("<frozen importlib.") for e in results["import"])
    # ... but they count towards the 10 passes.
    deep_chain, frozen = results["import_deep"]
    assert frozen > 0
    assert len(deep_chain) == 10 - frozen
    assert deep_chain[-1] == at("        import deep_helper")

    assert results["source"] == [["import dataclasses", 1], ["", -1]]


def test_main_script_is_known_after_it_has_ended(run_child, tmp_path):
    """A thread that reports first after the main script ended still sees its frames as
    the main script's."""
    main = tmp_path / "main.py"
    shutil.copy(FIXTURES / "late_thread" / "main.py", main)
    proc = run_child(main)
    assert proc.returncode == 0, proc.stderr
    chain = json.loads(proc.stdout)
    lines = main.read_text(encoding="utf-8").splitlines()
    assert [e for e in chain if e[0] in (str(main), "<string>")] == [
        [str(main), -1, ""],  # the bootstrap's thread wrapper
        [str(main), lines.index("    print(json.dumps(chain_here()))") + 1,
         "print(json.dumps(chain_here()))"],
    ]
