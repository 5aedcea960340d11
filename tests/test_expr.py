"""Building expressions with Expr, and what they evaluate to."""

import math

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal
ident = Expr.ident
NAN = float("nan")
NEG_NAN = math.copysign(NAN, -1.0)
INF = float("inf")
MIN = -(2**63)
MAX = 2**63 - 1


def op(a, o, b):
    return Expr.binary_op(lit(a), o, lit(b))


@pytest.mark.parametrize(
    "expr, expected",
    [
        (op(7, "+", 2), 9),
        (op(7, "-", 2), 5),
        (op(7, "*", 2), 14),
        (op(7, "/", 2), 3),
        (op(-7, "/", 2), -3),
        (op(7, "/", -2), -3),
        (op(-7, "/", -2), 3),
        (op(MIN, "/", 1), MIN),
        (op(MAX, "+", 1), MIN),
        (op(MIN, "-", 1), MAX),
        (op(2**62, "*", 4), 0),
        (op(2**32 + 1, "*", 2**32 + 1), 2**33 + 1),
        (op("ab", "+", "cd"), "abcd"),
        (op("", "+", ""), ""),
        (op(1, "+", 0.5), 1.5),
        (op(2.5, "-", 1), 1.5),
        (op(3, "*", 0.5), 1.5),
        (op(1, "/", 2.0), 0.5),
        (op(1, "/", 0.0), INF),
        (op(-1, "/", 0.0), -INF),
        (op(1e308, "*", 10.0), INF),
        # The integer becomes the nearest double first (2**53 + 1 rounds to even).
        (op(2**53 + 1, "+", 0.0), float(2**53)),
    ],
)
def test_arithmetic(evaluate, assert_same, expr, expected):
    assert_same(evaluate(expr), expected)


@pytest.mark.parametrize("expr", [op(0, "/", 0.0), op(0.0, "/", 0), op(INF, "-", INF)])
def test_arithmetic_giving_nan(evaluate, expr):
    assert math.isnan(evaluate(expr))


@pytest.mark.parametrize(
    "expr, message",
    [
        (op("ab", "-", "cd"), "Unknown binary operation for Value::String"),
        (op("ab", "*", "cd"), "Unknown binary operation for Value::String"),
        (op("ab", "/", "cd"), "Unknown binary operation for Value::String"),
        (op("a", "+", 1), "Binary operator for unknown type"),
        (op(1, "+", "a"), "Binary operator for unknown type"),
        # The operator is not examined for mismatched kinds.
        (op("a", "-", 1), "Binary operator for unknown type"),
        (op(None, "+", None), "Binary operator for unknown type"),
        (op(True, "+", True), "Binary operator for unknown type"),
        (op([1], "+", [1]), "Binary operator for unknown type"),
        (op(1, "/", 0), "attempt to divide by zero"),
        (op(MIN, "/", -1), "attempt to divide with overflow"),
    ],
)
def test_arithmetic_faults(fault_of, expr, message):
    assert fault_of(expr) == message


def eq(a, b):
    return Expr.equals(lit(a), lit(b))


def gt(a, b):
    return Expr.greater_than(lit(a), lit(b))


def lt(a, b):
    return Expr.less_than(lit(a), lit(b))


@pytest.mark.parametrize(
    "expr, expected",
    [
        (eq(1, 1), True),
        (eq(1, 1.0), False),
        (eq(1.0, 1), False),
        (eq(None, None), True),
        (eq(None, 1), False),
        (eq(None, False), False),
        (eq(True, True), True),
        (eq(True, False), False),
        (eq(NAN, NAN), False),
        (eq(0.0, -0.0), True),
        (eq("ab", "ab"), True),
        # Byte for byte: no Unicode normalisation.
        (eq("\u00e9", "e\u0301"), False),
        (eq([], []), True),
        (eq([1, [2]], [1, [2]]), True),
        (eq([1, "a"], [2, 3]), False),
        # Different lengths compare false before any element is looked at.
        (eq(["a"], [1, 2]), False),
        (gt(0.0, -0.0), True),
        (lt(-0.0, 0.0), True),
        (lt(3, 3.5), True),
        (lt(3, 3), False),
        (gt(3, 3), False),
        (lt(MIN, MAX), True),
        (gt(-1, 1), False),
        (gt(NAN, INF), True),
        (lt(NEG_NAN, -INF), True),
        (lt(1, NAN), True),
        (gt(NAN, NAN), False),
        (gt(2**53 + 1, float(2**53)), False),
        (Expr.not_(lit(True)), False),
        (Expr.not_(lit(False)), True),
        (Expr.vector([]), []),
        (Expr.vector([lit(1), Expr.vector([lit("a")]), op(1, "+", 1)]), [1, ["a"], 2]),
    ],
)
def test_comparisons_negation_and_vectors(evaluate, assert_same, expr, expected):
    assert_same(evaluate(expr), expected)


@pytest.mark.parametrize(
    "expr, message",
    [
        (eq(1, None), "Expected other item to be Value::Number"),
        (eq(1, "1"), "Expected other item to be Value::Number"),
        (eq(False, None), "Expected other item to be Value::Boolean"),
        (eq("a", 1), "Expected other item to be Value::String"),
        (eq([1], 1), "Expected other item to be Value::Vector"),
        (eq([1, "a"], [1, 3]), "Expected other item to be Value::String"),
        (gt("b", "a"), "Both left-hand and right-hand side values must be a number"),
        (lt(1, None), "Both left-hand and right-hand side values must be a number"),
        (gt(True, 1), "Both left-hand and right-hand side values must be a number"),
        (Expr.not_(lit(0)), "The not expression must be used on a boolean value"),
        (Expr.not_(lit(None)), "The not expression must be used on a boolean value"),
        (ident("nope"), 'Value cannot be found: S("nope")'),
        (ident(7), "Value cannot be found: U(7)"),
        (Expr.call("nope", lit(1)), 'Value cannot be found: S("nope")'),
        # The argument is evaluated first, so its fault wins.
        (Expr.call("nope", ident("arg")), 'Value cannot be found: S("arg")'),
    ],
)
def test_evaluation_faults(fault_of, expr, message):
    assert fault_of(expr) == message


@pytest.fixture
def with_function(raises_fault):
    """Runs an expression where `f` is a function and `n` a number, `s` a string."""

    def run(expr, message):
        vell = Vell()
        vell.run(
            [
                Statement.fn("f", lambda x: x),
                Statement.let("n", lit(5)),
                Statement.let(3, lit("three")),
            ]
        )
        with raises_fault(message):
            vell.run([Statement.let("r", expr)])

    return run


@pytest.mark.parametrize(
    "expr, message",
    [
        (Expr.equals(ident("f"), lit(1)), "Equality cannot be performed for Value::Fn"),
        (Expr.equals(ident("f"), ident("f")), "Equality cannot be performed for Value::Fn"),
        (
            Expr.equals(Expr.vector([ident("f")]), Expr.vector([ident("f")])),
            "Equality cannot be performed for Value::Fn",
        ),
        (Expr.equals(lit(1), ident("f")), "Expected other item to be Value::Number"),
        (Expr.call("n", lit(1)), 'Expected S("n") to be Value::Function, got Value::Number'),
        (Expr.call(3, lit(1)), "Expected U(3) to be Value::Function, got Value::String"),
        (Expr.binary_op(ident("f"), "+", lit(1)), "Binary operator for unknown type"),
        (Expr.not_(ident("f")), "The not expression must be used on a boolean value"),
    ],
)
def test_function_values_in_expressions(with_function, expr, message):
    with_function(expr, message)


@pytest.fixture
def traced(fault_type):
    """Runs an expression with `rec`, a function that logs its argument and
    returns it; gives back the log and the fault message (None without fault)."""

    def run(expr):
        log = []

        def rec(value):
            log.append(value)
            return value

        vell = Vell()
        vell.run([Statement.fn("rec", rec), Statement.let("n", lit(5))])
        try:
            vell.run([Statement.let("r", expr)])
        except fault_type as error:
            return log, error.args[0]
        return log, None

    return run


def rec(value):
    return Expr.call("rec", lit(value))


@pytest.mark.parametrize(
    "expr, log, message",
    [
        (Expr.binary_op(rec("L"), "+", rec("R")), ["L", "R"], None),
        # Both operands run before the node finds their kinds wrong.
        (Expr.binary_op(rec(1), "-", rec("x")), [1, "x"], "Binary operator for unknown type"),
        (
            Expr.greater_than(rec("a"), rec("b")),
            ["a", "b"],
            "Both left-hand and right-hand side values must be a number",
        ),
        (Expr.equals(rec(1), rec(None)), [1, None], "Expected other item to be Value::Number"),
        (Expr.not_(rec(2)), [2], "The not expression must be used on a boolean value"),
        # A vector stops at its first faulting item.
        (
            Expr.vector([rec(1), ident("missing"), rec(3)]),
            [1],
            'Value cannot be found: S("missing")',
        ),
        # A call evaluates its argument before it looks up the function.
        (Expr.call("missing", rec(5)), [5], 'Value cannot be found: S("missing")'),
        (
            Expr.call("n", rec(1)),
            [1],
            'Expected S("n") to be Value::Function, got Value::Number',
        ),
    ],
)
def test_evaluation_order(traced, expr, log, message):
    assert traced(expr) == (log, message)


@pytest.mark.parametrize("o, expected", [("+", 9), ("-", 5), ("*", 14), ("/", 3)])
def test_operator_texts_keep_the_left_operand_left(evaluate, o, expected):
    assert evaluate(Expr.binary_op(lit(7), o, lit(2))) == expected
    assert evaluate(Expr.binary_op(a=lit(7), o=o, b=lit(2))) == expected


class Plus(str):
    pass


def test_operator_may_be_a_str_subclass(evaluate):
    assert evaluate(Expr.binary_op(lit(1), Plus("+"), lit(2))) == 3


@pytest.mark.parametrize("o", ["++", "", " +", "+ ", "x", "%", "add", "\uff0b", "+\0"])
def test_unknown_operator_texts(o):
    with pytest.raises(ValueError) as info:
        Expr.binary_op(lit(1), o, lit(2))
    assert str(info.value) == "Expected one of: +, -, *, /"


@pytest.mark.parametrize(
    "args, message",
    [
        ((lit(1), 1, lit(2)), "argument 'o': 'int' object cannot be converted to 'PyString'"),
        ((lit(1), b"+", lit(2)), "argument 'o': 'bytes' object cannot be converted to 'PyString'"),
        ((1, "+", lit(2)), "argument 'a': 'int' object cannot be converted to 'Expr'"),
        # The operator text is tested after every argument has been converted.
        ((lit(1), "%", 5), "argument 'b': 'int' object cannot be converted to 'Expr'"),
        ((lit(1), "+", [lit(2)]), "argument 'b': 'list' object cannot be converted to 'Expr'"),
    ],
)
def test_binary_op_argument_errors(args, message):
    with pytest.raises(TypeError) as info:
        Expr.binary_op(*args)
    assert str(info.value) == message


def test_operator_that_is_not_utf8_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError) as info:
        Expr.binary_op(lit(1), "\ud800", lit(2))
    assert type(info.value) is UnicodeEncodeError


@pytest.mark.parametrize(
    "build, message",
    [
        (
            lambda: Expr.not_(Statement.let("x", lit(1))),
            "argument 'item': 'Statement' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Expr.equals(lit(1), 2),
            "argument 'b': 'int' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Expr.greater_than("a", lit(1)),
            "argument 'a': 'str' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Expr.less_than(lit(1), None),
            "argument 'b': 'NoneType' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Expr.call("f", [lit(1), lit(2)]),
            "argument 'args': 'list' object cannot be converted to 'Expr'",
        ),
        (lambda: Expr.call("f", 1), "argument 'args': 'int' object cannot be converted to 'Expr'"),
        (lambda: Expr.vector("ab"), "argument 'items': Can't extract `str` to `Vec`"),
        (lambda: Expr.vector(Plus("ab")), "argument 'items': Can't extract `str` to `Vec`"),
        (
            lambda: Expr.vector(iter([lit(1)])),
            "argument 'items': 'list_iterator' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: Expr.vector({lit(1)}),
            "argument 'items': 'set' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: Expr.vector({0: lit(1)}),
            "argument 'items': 'dict' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: Expr.vector(None),
            "argument 'items': 'NoneType' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: Expr.vector([lit(1), 1]),
            "argument 'items': 'int' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Expr.vector(b"ab"),
            "argument 'items': 'int' object cannot be converted to 'Expr'",
        ),
    ],
)
def test_builder_argument_errors(build, message):
    with pytest.raises(TypeError) as info:
        build()
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize("items", [[], (), range(0)], ids=["list", "tuple", "range"])
def test_empty_vectors(evaluate, items):
    assert evaluate(Expr.vector(items)) == []


def test_vector_takes_any_sequence_in_order(evaluate):
    assert evaluate(Expr.vector((lit(1), lit("b")))) == [1, "b"]


def test_identifiers_of_ident_and_call(run_program):
    got = run_program(
        [
            Statement.let(0, lit("zero")),
            Statement.let(1, lit("one")),
            Statement.fn("f", lambda x: [x, x]),
            Statement.fn(5, lambda x: -x),
            Statement.let("a", ident(0)),
            Statement.let("b", ident(True)),
            Statement.let("c", Expr.call("f", lit(2))),
            Statement.let("d", Expr.call(5, lit(2))),
            Statement.let("e", Expr.call("f", Expr.vector([lit(1), lit(2)]))),
        ],
        "a",
        "b",
        "c",
        "d",
        "e",
    )
    assert got == ["zero", "one", [2, 2], -2, [[1, 2], [1, 2]]]


def test_ident_error_carries_the_id_prefix():
    with pytest.raises(TypeError) as info:
        Expr.ident(-1)
    assert str(info.value).startswith("argument 'id': failed to extract enum PyIdentifier")


def test_not_of_a_number_builds_and_faults_only_when_run(fault_of):
    expr = Expr.not_(lit(5))
    assert type(expr) is Expr
    assert fault_of(expr) == "The not expression must be used on a boolean value"


def test_arguments_are_copied_not_consumed(evaluate):
    one = lit(1)
    two = Expr.binary_op(one, "+", one)
    four = Expr.binary_op(two, "*", two)
    assert evaluate(Expr.equals(one, one)) is True
    assert evaluate(four) == 4
    assert evaluate(four) == 4
    assert evaluate(two) == 2
    assert evaluate(one) == 1


def test_builders_called_through_an_instance(evaluate):
    e = lit(1)
    other = e.literal(2)
    assert other is not e
    assert evaluate(other) == 2
    assert evaluate(e) == 1
    assert evaluate(e.binary_op(e, "+", other)) == 3


def test_vector_of_one_variable_twice(run_program):
    (v,) = run_program(
        [
            Statement.let("x", lit([1, "a"])),
            Statement.let("v", Expr.vector([ident("x"), ident("x")])),
        ],
        "v",
    )
    assert v == [[1, "a"], [1, "a"]] and v[0] is not v[1]


def test_trees_deeper_than_the_nesting_limit_are_refused(evaluate, raises_fault):
    expr = lit(True)
    for _ in range(9999):
        expr = Expr.not_(expr)
    # 10000 levels: the literal and 9999 negations.
    assert evaluate(expr) is False
    with raises_fault("Nesting exceeds the limit of 10000 levels"):
        Expr.not_(expr)
    with raises_fault("Nesting exceeds the limit of 10000 levels"):
        Expr.vector([lit(1), expr])
