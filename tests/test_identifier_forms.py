"""Every form a name can take at the boundary reaches the same variable: a
plain str or int, a subclass of either, an object with __index__, and strs
stored one byte, two bytes or four bytes per character."""

import pytest

from tarvo import Expr, Statement, Vell


class MyStr(str):
    pass


class MyInt(int):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "name",
    [
        "x",
        "",
        "a\x00b",
        "fifteen bytes..",
        "a name well past the length kept inside a string object",
        "\u00e9t\u00e9",
        "\u540d\u524d",
        "\U0001f600 face",
    ],
    ids=["ascii", "empty", "NUL inside", "15 bytes", "long", "latin-1", "2 bytes", "4 bytes"],
)
def test_str_names_in_every_form_are_one_variable(name):
    vell = Vell()
    vell.run([Statement.let(name, Expr.literal(1))])
    vell.run([Statement.let(MyStr(name), Expr.binary_op(Expr.ident(name), "+", Expr.literal(1)))])
    assert repr(vell) == "Machine { vars: {S(%s): Number(Int(2))} }" % _quoted(name)
    assert vell.get(name) == 2
    assert vell.get(MyStr(name)) == 2
    # A str made at run time, not the literal's own object.
    assert vell.get("".join(list(name))) == 2


@pytest.mark.parametrize(
    "number, forms",
    [
        (0, [False, MyInt(0), Index(0)]),
        (1, [True, MyInt(1), Index(1)]),
        (2**64 - 1, [MyInt(2**64 - 1), Index(2**64 - 1)]),
    ],
)
def test_integer_names_in_every_form_are_one_variable(number, forms):
    vell = Vell()
    vell.run([Statement.let(number, Expr.literal("value"))])
    for form in forms:
        assert vell.get(form) == "value"
    vell.run([Statement.let(form, Expr.literal("again")) for form in forms])
    assert repr(vell) == 'Machine { vars: {U(%d): String("again")} }' % number


def test_a_number_and_its_digits_stay_two_names():
    vell = Vell()
    vell.run([Statement.let(7, Expr.literal("int")), Statement.let("7", Expr.literal("str"))])
    assert (vell.get(7), vell.get("7"), vell.get(MyStr("7")), vell.get(MyInt(7))) == (
        "int",
        "str",
        "str",
        "int",
    )


def _quoted(name):
    # The text form of an S identifier: the name in double quotes, with the
    # characters a string literal escapes escaped.
    vell = Vell()
    vell.run([Statement.let("probe", Expr.literal(name))])
    text = repr(vell)
    prefix = 'Machine { vars: {S("probe"): String('
    assert text.startswith(prefix), text
    return text[len(prefix) : -len(")} }")]
