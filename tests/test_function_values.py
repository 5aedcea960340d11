"""Values crossing a call of a bound Python function, in both directions.

Scalars take a direct route between Python objects and language values; these
tests hold that route to the result of the general conversion: what a function
receives is what Vell.get gives for the same value, and what a function returns
becomes what Expr.literal makes of the same object.
"""

import enum

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal

RESULT_FAILED = "Failed to run the Python function while holding the interpreter lock: "


class Small(enum.IntEnum):
    TWO = 2


class Text(str):
    pass


class Real(float):
    pass


# Exact builtin scalars, the values at the edges of their checks (-1 is also
# the C API's error return), and objects of subclasses, which must not be
# mistaken for the exact types.
OBJECTS = [
    None,
    True,
    False,
    0,
    -1,
    2**63 - 1,
    -(2**63),
    2**63,
    -(2**63) - 1,
    1.5,
    -0.0,
    float("nan"),
    float("-inf"),
    "",
    "a\0b",
    "h\u00e9llo \U0001d11e",
    Small.TWO,
    Text("sub"),
    Real(0.25),
    (1, ["x", None]),
]


@pytest.fixture
def through_function():
    """The value `returned` becomes when a bound function returns it, read back with get."""

    def run(returned):
        vell = Vell()
        vell.run([Statement.fn("f", lambda _: returned)])
        vell.run([Statement.let("r", Expr.call("f", lit(0)))])
        return vell.get("r")

    return run


@pytest.mark.parametrize("returned", OBJECTS, ids=repr)
def test_a_result_becomes_what_a_literal_becomes(through_function, evaluate, assert_same, returned):
    assert_same(through_function(returned), evaluate(lit(returned)))


@pytest.mark.parametrize("value", OBJECTS, ids=repr)
def test_an_argument_arrives_as_get_reads_it(assert_same, value):
    received = []
    vell = Vell()
    vell.run([Statement.fn("f", lambda x: received.append(x)), Statement.let("v", lit(value))])
    vell.run([Statement.let("r", Expr.call("f", Expr.ident("v")))])
    assert len(received) == 1
    assert_same(received[0], vell.get("v"))


# The direct route declines these; the general conversion then reports the
# interpreter's own error for the variant that came closest.
@pytest.mark.parametrize(
    "returned, line",
    [
        (
            "\ud800",
            "- variant String (String): TypeError: failed to extract field PyValue::String.0, "
            "caused by UnicodeEncodeError: ",
        ),
        (
            -(2**1024),
            "- variant F64 (F64): TypeError: failed to extract field PyValue::F64.0, "
            "caused by OverflowError: int too large to convert to float",
        ),
    ],
    ids=["lone-surrogate", "past-float-range"],
)
def test_declined_result_faults_with_the_interpreters_error(
    through_function, fault_type, returned, line
):
    with pytest.raises(fault_type) as info:
        through_function(returned)
    (message,) = info.value.args
    assert message.startswith(RESULT_FAILED + "<class 'TypeError'>: TypeError(")
    assert line in message
