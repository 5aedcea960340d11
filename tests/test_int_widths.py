"""Ints of every width cross the boundary unchanged, whichever way they go:
as a literal, as the argument of a Python function, as its result, and back
through get. The interpreter stores small ints in one 30-bit digit and larger
ones in several, and both kinds must read the same."""

import pytest

from tarvo import Expr, Statement, Vell

DIGIT = 2**30

WIDTHS = [
    0,
    1,
    -1,
    255,
    -256,
    DIGIT - 1,
    DIGIT,
    DIGIT + 1,
    -(DIGIT - 1),
    -DIGIT,
    -(DIGIT + 1),
    2**60,
    2**63 - 1,
    -(2**63),
]


@pytest.mark.parametrize("number", WIDTHS)
def test_an_int_is_the_same_int_on_every_path(number):
    received = []

    def echo(x):
        received.append(x)
        return x

    # Made at run time, so it is a new int object, not a cached constant.
    made = int(str(number))
    vell = Vell()
    vell.run(
        [
            Statement.fn("echo", echo),
            Statement.let("literal", Expr.literal(made)),
            Statement.let("returned", Expr.call("echo", Expr.literal(made))),
            Statement.let("passed", Expr.call("echo", Expr.ident("literal"))),
        ]
    )
    for name in ("literal", "returned", "passed"):
        got = vell.get(name)
        assert type(got) is int and got == number, name
    assert received == [number, number]
    assert repr(vell).count("Number(Int(%d))" % number) == 3


@pytest.mark.parametrize("number", [2**63, -(2**63) - 1, 2**64 + 5])
def test_an_int_past_the_signed_range_becomes_a_float(number):
    vell = Vell()
    vell.run(
        [
            Statement.fn("give", lambda x: number),
            Statement.let("literal", Expr.literal(number)),
            Statement.let("returned", Expr.call("give", Expr.literal(None))),
        ]
    )
    assert vell.get("literal") == vell.get("returned") == float(number)
    assert type(vell.get("returned")) is float
