"""Parsing with syntax-error repair: blanked lines keep every line number in place."""

import ast

import pytest

TREE, NONE = True, False

# (source lines, expected lines after the repair, whether a tree comes back)
REPAIRS = [
    # parses as it is
    (["x = 1\n", "y = 2"], ["x = 1\n", "y = 2"], TREE),
    ([], [], TREE),
    # an invalid first line becomes the empty string
    (["x == = 1\n", "y = 2\n"], ["", "y = 2\n"], TREE),
    # any other line: the leading blanks and tabs of the line above, then a line feed
    (["if a:\n", "\t  b = 1\n", "\t  c = = 2\n", "d = 3\n"],
     ["if a:\n", "\t  b = 1\n", "\t  \n", "d = 3\n"], TREE),
    # a header without a body before an unindented line: the header is blanked
    (["def f():\n", "    return 1\n", "if x:\n", "y = 2\n"],
     ["def f():\n", "    return 1\n", "    \n", "y = 2\n"], TREE),
    (["if x:\n", "\n", "\n", "y = 1\n"], ["", "\n", "\n", "y = 1\n"], TREE),
    # the error names the header's line: a comment line between them stays
    (["if x:\n", "# note\n", "y = 1\n"], ["", "# note\n", "y = 1\n"], TREE),
    # a header at the end of the file: the header itself, never the sound line above
    (["x = 1\n", "if x:\n"], ["x = 1\n", "\n"], TREE),
    (["x = 1\n", "for i in x:"], ["x = 1\n", "\n"], TREE),
    (["class A:\n", "    x = 1\n", "    def f(self):\n"],
     ["class A:\n", "    x = 1\n", "    \n"], TREE),
    (["class A:\n", "    def f(self):\n"], ["", "\n"], TREE),
    (["x = 1\n", "def f():\n", "\n", "\n"], ["x = 1\n", "\n", "\n", "\n"], TREE),
    # exactly five bad lines: all blanked, the sixth parse succeeds
    (["a = = 1\n", "b = 1\n", "c = = 1\n", "d = = 1\n", "e = = 1\n", "f = = 1\n", "g = 1\n"],
     ["", "b = 1\n", "\n", "\n", "\n", "\n", "g = 1\n"], TREE),
    # six: five blanked, the text cut above the sixth, sound lines below it dropped
    (["a = = 1\n", "b = = 1\n", "c = = 1\n", "d = = 1\n", "e = = 1\n", "x = 1\n", "f = = 1\n",
      "y = 2\n"],
     ["", "\n", "\n", "\n", "\n", "x = 1\n"], TREE),
    # no location in the error (a NUL character)
    (["x = 1\0\n"], None, NONE),
]


@pytest.mark.parametrize("source, expected, tree", REPAIRS)
def test_exclude_error_line(ostrel, source, expected, tree):
    visitor = ostrel.ChangeVisitor()
    original = list(source)
    lines, result = visitor.exclude_error_line(source)
    assert source == original  # the caller's list is left alone
    assert lines == expected
    assert isinstance(result, ast.Module) is tree
    if tree:
        assert lines is not source


def test_repaired_file_keeps_disk_line_numbers(ostrel, tmp_path):
    path = tmp_path / "broken.py"
    path.write_text("x = 1\nx = = 2\nif x:\ny = 3\nx.append(y)\nwhile x:\n", encoding="utf-8")
    v = ostrel.ChangeVisitor(path, None, ["x", "y"], None, {})
    assert v.changes == [
        (1, "x", "=", "1"), (4, "y", "=", "3"), (5, "x", "append", "y", "     Method Call"),
    ]


@pytest.fixture
def fake_parse(monkeypatch):
    """Replaces ast.parse by one that raises the given errors on its first calls and
    parses for real afterwards; returns the list of texts it was called with."""
    real = ast.parse

    def install(*errors):
        pending = list(errors)
        calls = []

        def parse(text, *args, **kwargs):
            if args or kwargs:  # not ours (the test runner's own source lookups)
                return real(text, *args, **kwargs)
            calls.append(text)
            if pending:
                raise pending.pop(0)
            return real(text)

        monkeypatch.setattr(ast, "parse", parse)
        return calls

    return install


def indent_error(line):
    return IndentationError("expected an indented block", ("<unknown>", line, 1, "", line, 1))


def syntax_error(line):
    return SyntaxError("invalid syntax", ("<unknown>", line, 1, "", line, 2))


def test_header_search_finding_nothing_blanks_the_error_line(ostrel, fake_parse):
    # The search above the error line meets only blank lines: the error line is
    # blanked, and the file's last line is left as it is.
    fake_parse(indent_error(2))
    lines, tree = ostrel.ChangeVisitor().exclude_error_line(["\n", "  y = 1\n", "z = 2\n"])
    assert lines == ["\n", "\n", "z = 2\n"] and isinstance(tree, ast.Module)


def test_header_search_from_line_one_blanks_line_one(ostrel, fake_parse):
    fake_parse(indent_error(1))
    lines, tree = ostrel.ChangeVisitor().exclude_error_line(["  y = 1\n", "z = 2\n"])
    assert lines == ["", "z = 2\n"] and tree is not None


def test_sixth_error_without_header_cuts_above_the_error_line(ostrel, fake_parse):
    fake_parse(*[indent_error(3)] * 6)
    lines, tree = ostrel.ChangeVisitor().exclude_error_line(["\n", "\n", "x = 1\n", "y = 2\n"])
    assert lines == ["\n", "\n"] and tree is not None


@pytest.mark.parametrize(
    "error",
    [syntax_error(0), indent_error(0), syntax_error(-1), syntax_error(9), indent_error(9),
     SyntaxError("no location"), SyntaxError("bad", ("f", None, 1, "", 1, 1)),
     ValueError("not a syntax error")],
)
def test_no_repair_applies(ostrel, fake_parse, error):
    fake_parse(error)
    lines = ["a = 1\n", "b = 2\n", "c = 3\n"]
    assert ostrel.ChangeVisitor().exclude_error_line(lines) == (None, None)
    assert lines == ["a = 1\n", "b = 2\n", "c = 3\n"]


def test_at_most_five_repairs_and_seven_parses(ostrel, fake_parse):
    calls = fake_parse(*[syntax_error(1)] * 7)
    assert ostrel.ChangeVisitor().exclude_error_line(["a\n", "b\n"]) == (None, None)
    assert len(calls) == 7
    assert calls[-1] == ""  # the sixth error cut everything above line 1


def test_header_search_without_a_named_line(ostrel, fake_parse):
    # The search stops at the comment line first; the error comes back, counts again,
    # and the second search reaches the header.
    calls = fake_parse(*[indent_error(3)] * 2)
    lines, tree = ostrel.ChangeVisitor().exclude_error_line(["if x:\n", "# c\n", "y = 1\n"])
    assert lines == ["", "\n", "y = 1\n"] and tree is not None
    assert len(calls) == 3


def test_a_warning_while_parsing_is_not_shown_nor_an_error(ostrel, recwarn):
    import warnings

    warnings.simplefilter("error")
    try:
        lines, tree = ostrel.ChangeVisitor().exclude_error_line(["x = '\\d'\n"])
        v = ostrel.ChangeVisitor(None, ["x = '\\d'\n"], ["x"], None, {})
    finally:
        warnings.resetwarnings()
    assert lines == ["x = '\\d'\n"] and tree is not None
    assert v.changes == [(1, "x", "=", "'\\\\d'")]
    assert len(recwarn) == 0


def test_combine_code(ostrel):
    v = ostrel.ChangeVisitor()
    assert v.combine_code(["a = 1\n", "", "b = 2"]) == "a = 1\n\nb = 2"
    assert v.combine_code([]) == ""


@pytest.mark.parametrize(
    "lines, start, expected",
    [(["x = 1\n", "  \n", "\t\n"], 2, 0), (["x = 1\n", "  \n", "\t\n"], -1, -1),
     (["\n", " \n"], 1, -1), (["a\n", "b\n"], 1, 1), (["# c\n", "\n"], 1, 0)],
)
def test_first_non_blank_line_above(ostrel, lines, start, expected):
    v = ostrel.ChangeVisitor()
    assert v.get_index_of_the_first_up_no_empty_line(lines, start) == expected


def test_overridden_repair_is_used(ostrel, tmp_path):
    path = tmp_path / "m.py"
    path.write_text("x = 1\n", encoding="utf-8")

    class Custom(ostrel.ChangeVisitor):
        def exclude_error_line(self, code_lines):
            self.given = code_lines
            return code_lines, ast.parse("x = 2\n")

    v = Custom(path, None, ["x"], None, {})
    assert v.given == ["x = 1\n"] and v.changes == [(1, "x", "=", "2")]


@pytest.mark.parametrize(
    "text, parses, records",
    [("y = 1\n", 1, [(1, "y", "=", "1")]),
     ("x = = 1\ny = 2\n", 2, [(2, "y", "=", "2")]),
     ("".join(f"v{i} = = 1\n" for i in range(5)) + "y = 2\n", 6, [(6, "y", "=", "2")]),
     ("".join(f"v{i} = = 1\n" for i in range(6)) + "y = 2\n", 7, [])],
)
def test_a_file_is_parsed_once_per_attempt(ostrel, tmp_path, fake_parse, text, parses, records):
    # Reading a file and repairing it parses each version of its text once: the
    # first failed parse is where the repair starts, not a parse of its own.
    path = tmp_path / "m.py"
    path.write_text(text, encoding="utf-8")
    calls = fake_parse()
    v = ostrel.ChangeVisitor(path, None, ["y"], None, {})
    assert len(calls) == parses and calls[0] == text
    assert v.changes == records
