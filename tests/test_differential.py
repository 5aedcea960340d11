"""tarvo against the pure-Python reference interpreter on random programs.

Each program is built through the builders of both modules with the same
arguments and run on a fresh interpreter of each; both must then agree on the
outcome of the run (nothing, the same fault message, or the same exception
type and message), on what `get` gives for every name a program can bind, and
on the entries of the store's text form.

TARVO_DIFFERENTIAL_EXAMPLES raises the number of programs for a long run by hand:

    TARVO_DIFFERENTIAL_EXAMPLES=20000 python -m pytest tests/test_differential.py
"""

import os
import re
import struct

import pytest
from hypothesis import HealthCheck, given, settings

import tarvo

from program_strategies import (
    INT_MAX,
    INT_MIN,
    NAMES,
    NAN,
    ODD_VALUES,
    build_statements,
    programs,
)
import reference


DIFFERENTIAL = settings(
    max_examples=int(os.environ.get("TARVO_DIFFERENTIAL_EXAMPLES", "100")),
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


def canon(value):
    """A result with its types kept apart and floats by their bits (NaN signs, -0.0)."""
    if isinstance(value, list):
        return ["list"] + [canon(item) for item in value]
    if isinstance(value, float):
        return ("float", struct.pack("<d", value).hex())
    return (type(value).__name__, value)


def caught(error):
    """An exception as data: a fault on either side is one outcome."""
    if type(error).__name__ in ("Fault", "FaultException"):
        return ("fault", error.args)
    if isinstance(error, Exception):
        return ("error", type(error).__name__, str(error))
    raise error


def store_entries(text):
    """The entries of a store's text form, sorted (their order is the store's
    own) and with the addresses of Python functions left out."""
    prefix, suffix = "Machine { vars: {", "} }"
    assert text.startswith(prefix) and text.endswith(suffix), text
    body = text[len(prefix) : -len(suffix)]
    entries, start, depth, quoted, escaped = [], 0, 0, False, False
    for i, ch in enumerate(body):
        if escaped:
            escaped = False
        elif quoted:
            escaped = ch == "\\"
            quoted = ch != '"'
        elif ch == '"':
            quoted = True
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif depth == 0 and body.startswith(", ", i):
            entries.append(body[start:i])
            start = i + 2
    if body:
        entries.append(body[start:])
    return sorted(re.sub(r"Py\(0x[0-9a-f]+\)", "Py(...)", entry) for entry in entries)


def outcome(m, runs):
    """What module m shows for statement lists run one after another on one
    interpreter: the build, each run, every name, then the store's text."""
    vm = m.Vell()
    try:
        built = [build_statements(m, vm, nodes) for nodes in runs]
    except Exception as error:
        return [("build",) + caught(error)]
    result = []
    for statements in built:
        try:
            vm.run(statements)
            result.append(("ran",))
        except BaseException as error:
            result.append(caught(error))
    for name in NAMES:
        try:
            result.append(canon(vm.get(name)))
        except BaseException as error:
            result.append(caught(error))
    result.append(store_entries(repr(vm)))
    return result


def assert_agree(*runs):
    assert outcome(tarvo, runs) == outcome(reference, runs), runs


def let(expr, name="a"):
    return ("let", name, expr)


def lit(value):
    return ("lit", value)


# Programs on which the two once disagreed, and the corners the generator
# has to reach; each is checked on every run.
REGRESSIONS = {
    # 0 / 0.0 is the processor's NaN, whose sign bit totalOrder sees.
    "zero by zero": [let(("gt", ("bin", lit(0), "/", lit(0.0)), lit(1.0)))],
    "nan by zero keeps the nan": [let(("bin", lit(-NAN), "/", lit(0.0)))],
    "the negated nan against infinity": [let(("gt", lit(-NAN), lit(float("inf"))))],
    "a raising function's traceback": [("fn", "f", "raises"), let(("call", "f", lit(1)))],
    "a result with lone surrogates": [("fn", "f", "returns_surrogate"), let(("call", "f", lit(1)))],
    "a result nesting a dict": [("fn", "f", "returns_nested_dict"), let(("call", "f", lit(1)))],
    "a result beyond every number": [("fn", "f", "returns_huge"), let(("call", "f", lit(1)))],
    "two parameters": [("fn", "f", "two_parameters"), let(("call", "f", lit(None)))],
    "get of a function inside a function": [
        ("fn", "b", "identity"),
        ("fn", "f", "reads_b"),
        let(("call", "f", lit(0))),
    ],
    "a function as the argument": [("fn", "f", "identity"), let(("call", "f", ("id", "f")))],
    "a nested run faults and is caught": [
        ("fn", "f", "runs_faulting"),
        let(("call", "f", lit(2.5))),
    ],
    "rebinding the function being called": [
        ("fn", "f", "rebinds_f"),
        let(("call", "f", lit(1)), "b"),
        let(("call", "f", lit(2))),
    ],
    "division faults": [
        let(("bin", lit(INT_MIN), "/", lit(-1))),
        let(("bin", lit(1), "/", lit(0)), "b"),
    ],
    "wrapping": [
        let(("bin", lit(INT_MAX), "+", lit(1))),
        let(("bin", lit(INT_MIN), "*", lit(-1)), 1),
    ],
    "store text of escaped strings": [let(lit('q"\\\n'), "\u00e9"), ("fn", 1, "identity")],
    "condition not a boolean": [("if", lit(""), [let(lit(1))], [let(lit(2))])],
    "vector equality stops at a difference": [
        let(("eq", lit([1, [2, "x"]]), lit((1, [3, 4])))),
        let(("eq", lit([1, [2, "x"]]), lit((1, [2, 4]))), "b"),
    ],
}


@pytest.mark.parametrize("program", list(REGRESSIONS.values()), ids=list(REGRESSIONS))
def test_fixed_programs_agree(program):
    assert_agree(program)


@pytest.mark.parametrize("index", range(len(ODD_VALUES)))
def test_odd_objects_agree(index):
    # Each as a literal, and as a function's result (returns_odd picks the
    # object by the length of its argument).
    assert_agree(
        [
            ("let", "a", lit(ODD_VALUES[index]())),
            ("fn", "f", "returns_odd"),
            ("let", "b", ("call", "f", lit([0] * index))),
        ]
    )


@DIFFERENTIAL
@given(programs)
def test_random_programs_agree(program):
    assert_agree(*program)


# Arguments the builders refuse: both must raise the same exception type with
# the same message, the aggregated conversion errors included.
BAD_ARGUMENTS = (
    [("literal", v) for v in [{}, {1}, [1, {}], (2.5, [None, object]), "\ud800", 2**1024]]
    + [("ident", v) for v in [-1, 2**64, 1.5, None, "\udfff", [1]]]
    + [("binary_op", v) for v in ["%", "", "++", 1, None]]
    + [("vector", v) for v in ["ab", 5, {1: 2}, [5], (None,)]]
    + [("fn", v) for v in [len, ODD_VALUES[0]().__index__, ODD_VALUES[2], None]]
    + [("let", v) for v in [5, None, [1]]]
    + [("if_", v) for v in ["ab", 5, [None], iter([])]]
    + [("run", v) for v in ["ab", 5, [1], {1}]]
)


def refusal(m, builder, argument):
    E, S = m.Expr, m.Statement
    one = E.literal(1)
    try:
        if builder == "literal":
            E.literal(argument)
        elif builder == "ident":
            E.ident(argument)
        elif builder == "binary_op":
            E.binary_op(one, argument, one)
        elif builder == "vector":
            E.vector(argument)
        elif builder == "fn":
            S.fn("f", argument)
        elif builder == "let":
            S.let("x", argument)
        elif builder == "if_":
            S.if_(one, [], argument)
        else:
            m.Vell().run(argument)
    except Exception as error:
        return type(error).__name__, str(error)
    return None


@pytest.mark.parametrize("builder, argument", BAD_ARGUMENTS, ids=repr)
def test_builders_refuse_alike(builder, argument):
    refused = refusal(tarvo, builder, argument)
    assert refused is not None
    assert refused == refusal(reference, builder, argument)
