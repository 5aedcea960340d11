"""How a Python function bound with Statement.fn is called: what it receives,
and the references held on each side of the call once the run is over."""

import sys

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal
let = Statement.let
call = Expr.call


def run_calling(function, argument):
    vell = Vell()
    vell.run([Statement.fn("f", function), let("r", call("f", argument))])
    return vell


@pytest.mark.parametrize(
    "argument, expected",
    [
        (lit(7), 7),
        (lit(None), None),
        (lit("text"), "text"),
        (Expr.vector([lit(1), lit(2.5)]), [1, 2.5]),
    ],
)
def test_the_function_gets_one_positional_argument_and_no_keywords(
    assert_same, argument, expected
):
    seen = []

    def record(*args, **kwargs):
        seen.append((args, kwargs))
        return len(args)

    vell = run_calling(record, argument)
    assert vell.get("r") == 1
    ((args, kwargs),) = seen
    assert len(args) == 1 and kwargs == {}
    assert_same(args[0], expected)


def test_parameters_with_defaults_keep_them():
    vell = run_calling(lambda x, y="default", *, z="keyword": [x, y, z], lit(3))
    assert vell.get("r") == [3, "default", "keyword"]


@pytest.mark.parametrize(
    "argument",
    [lit(2.5), lit(2**40), lit("a name"), lit([1, [2]]), Expr.vector([lit(1.5)])],
    ids=["float", "large int", "str", "nested list", "vector"],
)
def test_a_kept_argument_is_owned_by_its_keeper_alone(argument):
    # Each of these arguments is a new object made for the call. Once the run
    # is over the keeper's list holds the only reference: one more would be a
    # leak, one fewer a reference released twice.
    kept = []
    vell = run_calling(lambda x: kept.append(x), argument)
    del vell
    assert len(kept) == 1
    # Counted outside the assert, whose rewriting holds values of its own.
    references = sys.getrefcount(kept[0])
    assert references == 2


@pytest.mark.parametrize(
    "result",
    [3.25, 2**40, "a result", [1, "two"], (None, 2.5)],
    ids=["float", "large int", "str", "list", "tuple"],
)
def test_a_result_the_function_also_keeps_is_released_once(result):
    def give(x):
        return result

    before = sys.getrefcount(result)
    vell = Vell()
    program = [Statement.fn("give", give), let("r", call("give", lit(None)))]
    for _ in range(20):
        vell.run(program)
    assert sys.getrefcount(result) == before
    got = vell.get("r")
    assert got == (list(result) if isinstance(result, tuple) else result)
    assert got is not result

