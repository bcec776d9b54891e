"""The text rules of the collectors: names and line numbers from a field's text."""

import pytest


@pytest.mark.parametrize(
    "text, names",
    [
        ("", []),
        ("hp", ["hp"]),
        ("a\uff0cb c", ["a", "b", "c"]),
        ("x,,  y", ["x", "y"]),
        (" a , b ", ["a", "b"]),
        ("a\tb", ["a\tb"]),  # a tab inside a part does not separate
        ("\ta\t,b\u3000", ["a", "b"]),  # at the ends it is stripped
        ("a.b.c d", ["a.b.c", "d"]),
        ("a a", ["a", "a"]),  # nothing is merged
    ],
)
def test_split_names(ostrel, text, names):
    assert ostrel.split_names(text) == names


@pytest.mark.parametrize(
    "text, numbers",
    [
        ("12, 40\uff0c7 x -3 4.5 007", [12, 40, 7, 7]),
        ("", []),
        ("\uff11\uff12", [12]),  # full-width digits spell their number
        ("3,\u00b2,\u2460,5", [3, 5]),  # digits that int() cannot read are dropped
        ("12,12", [12, 12]),
    ],
)
def test_split_line_numbers(ostrel, text, numbers):
    assert ostrel.split_line_numbers(text) == numbers
