"""Properties checked against Python's own arithmetic and float formatting."""

import math
import re
import struct

from hypothesis import given, settings
from hypothesis import strategies as st

from tarvo import Expr, Statement, Vell

from conftest import same_value

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
int64 = st.integers(INT64_MIN, INT64_MAX)
# Operands near the edges of the range as well as ordinary ones.
operand = st.one_of(
    int64,
    st.integers(-1000, 1000),
    st.sampled_from([INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1, INT64_MAX]),
)


def wrap(n):
    """n as a signed 64-bit two's-complement integer."""
    return (n + 2**63) % 2**64 - 2**63


def truncated_quotient(a, b):
    quotient = abs(a) // abs(b)
    return quotient if (a < 0) == (b < 0) else -quotient


def run_expr(expr):
    """(value, None) or (None, fault message)."""
    vell = Vell()
    try:
        vell.run([Statement.let("r", expr)])
    except BaseException as error:
        assert type(error).__name__ == "FaultException"
        return None, error.args[0]
    return vell.get("r"), None


@settings(max_examples=300)
@given(operand, st.sampled_from("+-*/"), operand)
def test_integer_arithmetic_wraps_to_64_bits(a, o, b):
    result = run_expr(Expr.binary_op(Expr.literal(a), o, Expr.literal(b)))
    if o == "/" and b == 0:
        assert result == (None, "attempt to divide by zero")
    elif o == "/" and a == INT64_MIN and b == -1:
        assert result == (None, "attempt to divide with overflow")
    else:
        exact = {"+": a + b, "-": a - b, "*": a * b}.get(o)
        expected = wrap(exact) if o != "/" else truncated_quotient(a, b)
        value, fault = result
        assert fault is None and type(value) is int
        assert value == expected


def bits(x):
    return struct.pack("<d", x)


FLOAT_TEXT = re.compile(r'Machine \{ vars: \{S\("x"\): Number\(Float\((.*)\)\)\} \}')


def expected_text(x):
    """The text form derived from Python's shortest repr: the same digits and the
    same switch to scientific form, with the exponent written without '+' or
    leading zeros."""
    if math.isnan(x):
        return "NaN"
    text = repr(x)
    mantissa, e, exponent = text.partition("e")
    if not e:
        return text
    return "%se%d" % (mantissa, int(exponent))


@settings(max_examples=500)
@given(st.floats(allow_nan=True, allow_infinity=True))
def test_float_text_forms_read_back_exactly(x):
    vell = Vell()
    vell.run([Statement.let("x", Expr.literal(x))])
    match = FLOAT_TEXT.fullmatch(repr(vell))
    assert match, repr(vell)
    text = match.group(1)
    if math.isnan(x):
        assert text == "NaN"
    else:
        assert bits(float(text)) == bits(x)
    assert text == expected_text(x)


scalars = st.one_of(
    st.none(),
    st.booleans(),
    int64,
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(),
)
nested = st.recursive(
    scalars,
    lambda children: st.one_of(st.lists(children, max_size=5), st.tuples(children, children)),
    max_leaves=30,
)


def plain(value):
    """What a value comes back as: sequences as lists, everything else itself."""
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    return value


@settings(max_examples=200)
@given(nested)
def test_nested_values_round_trip(value):
    received = []

    def echo(argument):
        received.append(argument)
        return argument

    vell = Vell()
    vell.run(
        [
            Statement.fn("echo", echo),
            Statement.let("direct", Expr.literal(value)),
            Statement.let("echoed", Expr.call("echo", Expr.literal(value))),
        ]
    )
    expected = plain(value)
    assert same_value(vell.get("direct"), expected)
    assert same_value(vell.get("echoed"), expected)
    assert len(received) == 1 and same_value(received[0], expected)


@given(st.integers(min_value=2**63, max_value=2**1000) | st.integers(-(2**1000), -(2**63) - 1))
def test_integers_outside_64_bits_become_the_nearest_float(n):
    vell = Vell()
    vell.run([Statement.let("x", Expr.literal(n))])
    assert same_value(vell.get("x"), float(n))
