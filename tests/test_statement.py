"""Building statements with Statement, and what running them does."""

import functools
import gc
import weakref

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal
ident = Expr.ident
let = Statement.let

COND_FAULT = "Expected deduced condition to be a bool, got other type"


def marker(name):
    return let(name, lit(True))


class Caller:
    def __call__(self, x):
        return x

    def method(self, x):
        return x


def plain(x):
    return x


def test_let_binds_string_and_integer_identifiers():
    vell = Vell()
    vell.run([let("x", lit(1))])
    assert repr(vell) == 'Machine { vars: {S("x"): Number(Int(1))} }'
    vell = Vell()
    vell.run([let(0, lit(1))])
    assert repr(vell) == "Machine { vars: {U(0): Number(Int(1))} }"


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: let("x", 1), "argument 'pxpr': 'int' object cannot be converted to 'Expr'"),
        (
            lambda: let("x", marker("y")),
            "argument 'pxpr': 'Statement' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Statement.if_(5, [], []),
            "argument 'pxpr': 'int' object cannot be converted to 'Expr'",
        ),
        # Parameters convert in order: only the condition is reported.
        (
            lambda: Statement.if_(5, "x", 7),
            "argument 'pxpr': 'int' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Statement.if_(lit(True), "ab", []),
            "argument 'then': Can't extract `str` to `Vec`",
        ),
        (
            lambda: Statement.if_(lit(True), [], "ab"),
            "argument 'otherwise': Can't extract `str` to `Vec`",
        ),
        (
            lambda: Statement.if_(lit(True), [marker("a")], marker("a")),
            "argument 'otherwise': 'Statement' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: Statement.if_(lit(True), [lit(1)], []),
            "argument 'then': 'Expr' object cannot be converted to 'Statement'",
        ),
        (
            lambda: Statement.if_(lit(True), [], [marker("a"), None]),
            "argument 'otherwise': 'NoneType' object cannot be converted to 'Statement'",
        ),
        (
            lambda: Statement.if_(lit(True), iter([]), []),
            "argument 'then': 'list_iterator' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: Statement.if_(lit(True), {}, []),
            "argument 'then': 'dict' object cannot be converted to 'Sequence'",
        ),
        (
            lambda: Statement.fn("f", len),
            "argument 'item': 'builtin_function_or_method' object cannot be converted to 'PyFunction'",
        ),
        (
            lambda: Statement.fn("f", Caller().method),
            "argument 'item': 'method' object cannot be converted to 'PyFunction'",
        ),
        (
            lambda: Statement.fn("f", Caller),
            "argument 'item': 'type' object cannot be converted to 'PyFunction'",
        ),
        (
            lambda: Statement.fn("f", Caller()),
            "argument 'item': 'Caller' object cannot be converted to 'PyFunction'",
        ),
        (
            lambda: Statement.fn("f", functools.partial(plain)),
            "argument 'item': 'partial' object cannot be converted to 'PyFunction'",
        ),
        (
            lambda: Statement.fn("f", "plain"),
            "argument 'item': 'str' object cannot be converted to 'PyFunction'",
        ),
    ],
)
def test_builder_argument_errors(build, message):
    with pytest.raises(TypeError) as info:
        build()
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_identifier_is_converted_before_the_function():
    for build in (lambda: Statement.fn(-1, len), lambda: let(-1, 5)):
        with pytest.raises(TypeError) as info:
            build()
        assert str(info.value).startswith("argument 'ident': failed to extract enum PyIdentifier")


@pytest.mark.parametrize("function", [plain, lambda x: x], ids=["def", "lambda"])
def test_fn_accepts_def_and_lambda(run_program, function):
    (r,) = run_program([Statement.fn("f", function), let("r", Expr.call("f", lit(4)))], "r")
    assert r == 4


@pytest.mark.parametrize("then, otherwise", [([], []), ((), ()), (range(0), [])])
def test_if_with_empty_branches(then, otherwise):
    vell = Vell()
    vell.run([Statement.if_(lit(True), then, otherwise)])
    assert repr(vell) == "Machine { vars: {} }"


@pytest.mark.parametrize("condition, taken", [(True, "then"), (False, "otherwise")])
def test_if_runs_one_branch_and_its_bindings_stay(condition, taken):
    vell = Vell()
    vell.run(
        [
            Statement.if_(
                lit(condition),
                (let("branch", lit("then")), let("n", lit(1))),
                [let("branch", lit("otherwise")), let("n", lit(2))],
            )
        ]
    )
    assert vell.get("branch") == taken
    assert vell.get("n") == (1 if condition else 2)


def test_branch_not_taken_is_never_run(run_program):
    (x,) = run_program(
        [Statement.if_(lit(True), [], [let("x", ident("missing"))]), let("x", lit(1))], "x"
    )
    assert x == 1


@pytest.mark.parametrize("condition", [1, "", None, 0.0, [True]])
def test_condition_must_be_a_boolean(raises_fault, condition):
    vell = Vell()
    with raises_fault(COND_FAULT):
        vell.run([Statement.if_(lit(condition), [marker("then")], [marker("otherwise")])])
    assert repr(vell) == "Machine { vars: {} }"


def test_nested_if_and_a_fault_deep_inside(raises_fault):
    vell = Vell()
    inner = Statement.if_(
        Expr.less_than(ident("x"), lit(10)),
        [marker("inner"), let("bad", op_fault()), marker("after_inner")],
        [],
    )
    program = [
        let("x", lit(3)),
        Statement.if_(
            Expr.greater_than(ident("x"), lit(0)), [marker("outer"), inner, marker("after")], []
        ),
        marker("last"),
    ]
    with raises_fault("attempt to divide by zero"):
        vell.run(program)
    assert vell.get("outer") is True and vell.get("inner") is True
    for never in ("bad", "after_inner", "after", "last"):
        with raises_fault('Value cannot be found: S("%s")' % never):
            vell.get(never)


def op_fault():
    return Expr.binary_op(lit(1), "/", lit(0))


def test_three_lets_whose_second_faults(raises_fault):
    vell = Vell()
    with raises_fault('Value cannot be found: S("nope")'):
        vell.run([let("a", lit(1)), let("b", ident("nope")), let("c", lit(3))])
    assert vell.get("a") == 1
    with raises_fault('Value cannot be found: S("c")'):
        vell.get("c")


def test_let_sees_the_previous_binding_of_its_identifier(run_program, raises_fault):
    (x,) = run_program([let("x", lit(1)), let("x", Expr.binary_op(ident("x"), "+", lit(1)))], "x")
    assert x == 2
    vell = Vell()
    with raises_fault('Value cannot be found: S("y")'):
        vell.run([let("y", ident("y"))])
    assert repr(vell) == "Machine { vars: {} }"


def test_failed_let_keeps_the_old_binding(raises_fault):
    vell = Vell()
    vell.run([let("x", lit("old"))])
    with raises_fault("attempt to divide by zero"):
        vell.run([let("x", op_fault())])
    assert vell.get("x") == "old"


def test_let_after_fn_rebinds(run_program):
    (f,) = run_program([Statement.fn("f", plain), let("f", lit(9))], "f")
    assert f == 9


def test_one_list_for_both_branches_gives_independent_copies(run_program):
    branch = [let("n", lit(1))]
    statement = Statement.if_(lit(False), branch, branch)
    branch.clear()
    branch.append(let("n", ident("missing")))
    (n,) = run_program([statement], "n")
    assert n == 1


def test_statements_are_reusable_and_built_through_instances(run_program):
    s = let("x", lit(1))
    other = s.let("y", lit(2))
    assert other is not s
    assert run_program([s, other, s], "x", "y") == [1, 2]
    assert run_program([s.if_(lit(True), [s], [])], "x") == [1]


def test_fn_statement_keeps_the_function_alive():
    def function(x):
        return x

    gone = []
    ref = weakref.ref(function, lambda _: gone.append(True))
    statement = Statement.fn("f", function)
    del function
    gc.collect()
    assert ref() is not None
    copy = Statement.if_(lit(True), [statement], [])
    vell = Vell()
    vell.run([copy])
    del statement, copy
    gc.collect()
    # The machine's binding still holds it.
    assert ref() is not None
    vell.run([let("r", Expr.call("f", lit(3)))])
    assert vell.get("r") == 3
    del vell
    gc.collect()
    assert ref() is None and gone == [True]
