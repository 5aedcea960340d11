"""Python functions bound with Statement.fn and called from the language."""

import gc
import re
import sys
import sysconfig
import weakref

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal
ident = Expr.ident
let = Statement.let
call = Expr.call

CALL_FAILED = "Failed while executing Python function with Vell: "
RESULT_FAILED = "Failed to run the Python function while holding the interpreter lock: "
ARGUMENT_FAILED = "Expected a result that is not an error, got: "


@pytest.fixture
def calling(fault_type):
    """Binds `function` as "f", evaluates `expr` and returns (result, fault message)."""

    def run(function, expr):
        vell = Vell()
        vell.run([Statement.fn("f", function)])
        try:
            vell.run([let("r", expr)])
        except fault_type as error:
            return None, error.args[0]
        return vell.get("r"), None

    return run


def in_order(text, *parts):
    """True when every part occurs in text, each after the one before."""
    at = 0
    for part in parts:
        found = text.find(part, at)
        if found < 0:
            return False
        at = found + len(part)
    return True


@pytest.mark.parametrize(
    "argument, expected",
    [
        (lit(5), 5),
        (lit(None), None),
        (lit(True), True),
        (lit(2.5), 2.5),
        (lit("s"), "s"),
        # One vector is one argument: a list, not two arguments.
        (Expr.vector([lit(1), lit("two")]), [1, "two"]),
        (lit([]), []),
    ],
)
def test_the_argument_arrives_as_one_python_object(calling, assert_same, argument, expected):
    log = []
    assert calling(lambda x: log.append(x), call("f", argument)) == (None, None)
    assert len(log) == 1
    assert_same(log[0], expected)


@pytest.mark.parametrize(
    "returned, text",
    [
        (None, "Null"),
        (True, "Boolean(true)"),
        (3, "Number(Int(3))"),
        (3.5, "Number(Float(3.5))"),
        ("x", 'String("x")'),
        ((1, (None,)), "Vector([Number(Int(1)), Vector([Null])])"),
        (range(2), "Vector([Number(Int(0)), Number(Int(1))])"),
    ],
)
def test_the_result_becomes_a_value(returned, text):
    def function(_):
        return returned

    vell = Vell()
    vell.run([Statement.fn("f", function), let("r", call("f", lit(0)))])
    f_entry = 'S("f"): Function(PyVellFn { f: Py(%s) })' % hex(id(function))
    r_entry = 'S("r"): ' + text
    assert repr(vell) in {
        "Machine { vars: {%s, %s} }" % (f_entry, r_entry),
        "Machine { vars: {%s, %s} }" % (r_entry, f_entry),
    }


@pytest.mark.parametrize(
    "returned",
    [{}, {1}, object(), lambda: 1, 2**1024],
    ids=["dict", "set", "object", "function", "huge-int"],
)
def test_unconvertible_result_faults(calling, returned):
    result, fault = calling(lambda _: returned, call("f", lit(0)))
    assert fault is not None and fault.startswith(RESULT_FAILED)
    assert in_order(
        fault, RESULT_FAILED, "<class 'TypeError'>", "TypeError(", "failed to extract enum PyValue"
    )


def boom(x):
    raise ValueError("boom")


def test_exception_in_the_function_faults_with_its_description(calling):
    result, fault = calling(boom, call("f", lit(0)))
    assert fault is not None
    assert in_order(
        fault,
        CALL_FAILED,
        "<class 'ValueError'>",
        "ValueError('boom')",
        "Traceback (most recent call last)",
        "in boom",
    ), fault
    assert fault.startswith(CALL_FAILED)


def test_function_with_the_wrong_arity_faults(calling):
    result, fault = calling(lambda a, b: a, call("f", lit(0)))
    assert fault is not None and fault.startswith(CALL_FAILED)
    assert in_order(fault, "<class 'TypeError'>", "missing 1 required positional argument")


def test_fault_inside_the_function_comes_out_unchanged(fault_type):
    vell = Vell()

    def reads_missing(x):
        vell.run([let("before", lit(x))])
        return vell.get("missing")

    vell.run([Statement.fn("f", reads_missing)])
    with pytest.raises(fault_type) as info:
        vell.run([let("r", call("f", lit(1)))])
    assert info.value.args == ('Value cannot be found: S("missing")',)
    # What the function bound before the fault stays.
    assert vell.get("before") == 1


def test_fault_exception_raised_by_hand_resumes_with_its_message(calling, fault_type):
    def raises(x):
        raise fault_type("made in Python")

    assert calling(raises, call("f", lit(0))) == (None, "made in Python")


def test_subclass_of_fault_exception_is_an_ordinary_error(calling, fault_type):
    class Derived(fault_type):
        pass

    def raises(x):
        raise Derived("derived")

    result, fault = calling(raises, call("f", lit(0)))
    assert fault is not None and fault.startswith(CALL_FAILED)
    assert "Derived('derived')" in fault


def test_caught_fault_inside_the_function_does_not_escape(calling, fault_type):
    vell = Vell()

    def tolerant(x):
        try:
            vell.get("missing")
        except fault_type:
            return "handled"

    vell.run([Statement.fn("f", tolerant), let("r", call("f", lit(0)))])
    assert vell.get("r") == "handled"


@pytest.mark.parametrize(
    "argument",
    [ident("f"), Expr.vector([lit(1), Expr.vector([ident("f")])])],
    ids=["function", "function-in-vector"],
)
def test_function_argument_faults_before_the_call(calling, argument):
    log = []
    result, fault = calling(lambda x: log.append(x), call("f", argument))
    assert log == []
    assert fault is not None and fault.startswith(ARGUMENT_FAILED)
    assert in_order(
        fault,
        "<class 'TypeError'>",
        "TypeError('Value::Function cannot be converted to a Python object')",
    )


def test_resumed_fault_is_reported_on_stderr(child_python):
    result = child_python(
        """
        import sys
        from tarvo import Expr, Statement, Vell
        vell = Vell()

        def inner(x):
            return vell.get("missing")

        vell.run([Statement.fn("f", inner)])
        try:
            vell.run([Statement.let("r", Expr.call("f", Expr.literal(1)))])
        except BaseException as error:
            print(type(error).__name__, error.args)
        print([hasattr(sys, name) for name in ("last_type", "last_value", "last_exc")])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "FaultException ('Value cannot be found: S(\"missing\")',)",
        "[False, False, False]",
    ]
    message = re.escape('Value cannot be found: S("missing")')
    report = r"\nthread 'main' faulted at [^\n:]+:\d+:\d+:\n" + message + r"\n"
    hint = re.escape(
        "note: run with `VELL_BACKTRACE=1` environment variable to display a backtrace\n"
    )
    expected = (
        report
        + hint
        + r"[^\n]+\n"  # the notice that a fault fetched from Python is resumed
        + r"Python stack trace below:\n"
        + r"Traceback \(most recent call last\):\n"
        + r".*, in inner\n"
        + r".*fault_runtime\.FaultException: "
        + message
        + r"\n"
        + report
    )
    assert re.fullmatch(expected, result.stderr, re.DOTALL), result.stderr


@pytest.mark.parametrize(
    "hook",
    [
        pytest.param("os._exit(3)", id="exits at once"),
        pytest.param("raise SystemExit(4)", id="raises SystemExit"),
    ],
)
def test_resumed_fault_is_printed_without_the_excepthook(child_python, hook):
    # Crash reporters and some frameworks install a sys.excepthook that ends
    # the process. The trace of a resumed fault is not an uncaught exception:
    # the hook is never called, the report still reaches standard error, and
    # the caller catches the fault.
    result = child_python(
        """
        import os, sys
        from tarvo import Expr, Statement, Vell

        def hook(*args):
            print("hook called", flush=True)
            %s

        sys.excepthook = hook
        vell = Vell()

        def inner(x):
            return vell.get("missing")

        vell.run([Statement.fn("f", inner)])
        try:
            vell.run([Statement.let("r", Expr.call("f", Expr.literal(1)))])
        except BaseException as error:
            print(type(error).__name__, error.args)
        """
        % hook
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "FaultException ('Value cannot be found: S(\"missing\")',)\n"
    trace = re.escape("Python stack trace below:\nTraceback (most recent call last):\n")
    trace += r".*, in inner\n.*fault_runtime\.FaultException: "
    trace += re.escape('Value cannot be found: S("missing")\n')
    assert re.search(trace, result.stderr, re.DOTALL), result.stderr


def test_one_function_under_two_names_is_one_python_object():
    calls = []

    def function(x):
        calls.append(x)
        return x

    vell = Vell()
    vell.run(
        [
            Statement.fn("a", function),
            Statement.fn("b", function),
            let("ra", call("a", lit(1))),
            let("rb", call("b", lit(2))),
        ]
    )
    assert calls == [1, 2]
    address = "Function(PyVellFn { f: Py(%s) })" % hex(id(function))
    assert repr(vell).count(address) == 2


def test_each_call_gets_new_argument_objects():
    received = []
    vell = Vell()
    vell.run(
        [
            Statement.fn("keep", lambda x: received.append(x)),
            let("v", lit([1, [2]])),
            let("r1", call("keep", ident("v"))),
            let("r2", call("keep", ident("v"))),
        ]
    )
    first, second = received
    assert first == second == [1, [2]] and first is not second
    first[1].append("changed")
    assert vell.get("v") == [1, [2]]


def test_function_may_rebind_its_own_name_during_the_call():
    vell = Vell()

    def once(x):
        vell.run([let("f", lit("gone"))])
        gc.collect()
        return x * 2

    vell.run([Statement.fn("f", once), let("r", call("f", lit(21)))])
    del once
    assert vell.get("r") == 42
    assert vell.get("f") == "gone"


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


class Counted(int):
    pass


@pytest.mark.parametrize(
    "make",
    [Counted, bool, lambda n: n if n > 1 else Counted(n)],
    ids=["int subclass", "bool", "int subclass after exact ints"],
)
def test_only_an_exact_int_result_comes_back_as_an_argument(assert_same, make):
    # `x = f(x)` may hand f back the object it returned, as CPython's own code
    # does; for any type but int that object would not be what the value is.
    received = []

    def f(x):
        received.append(x)
        return make(x - 1)

    vell = Vell()
    vell.run([Statement.fn("f", f), let("x", lit(3))] + [let("x", call("f", ident("x")))] * 3)
    assert len(received) == 3
    expected = [3, 2, make(1)] if make is not bool else [3, True, False]
    for got, want in zip(received, expected):
        assert_same(got, want if isinstance(want, bool) else int(want))
    assert_same(vell.get("x"), True if make is bool else 0)


def reentering(vell):
    """An f that runs a call of itself, with an even number, for every odd x."""

    def f(x):
        if x % 2:
            vell.run([let("inner", call("f", lit(x + 1001)))])
        return x + 1

    return f


@pytest.mark.parametrize("reenter", [False, True], ids=["plain", "re-entrant"])
def test_results_handed_back_as_arguments_are_counted_exactly(reenter):
    kept, returned = [], []
    vell = Vell()
    inner = reentering(vell) if reenter else (lambda x: x + 1)

    def f(x):
        kept.append(x)
        result = inner(x)
        returned.append(result)
        return result

    start = 10**6  # one digit, and far from the interpreter's shared small ints
    vell.run([Statement.fn("f", f), let("x", lit(start))] + [let("x", call("f", ident("x")))] * 6)
    assert vell.get("x") == start + 6
    if not FREE_THREADED and not reenter:
        # Each call's argument is the object the call before returned.
        assert all(k is r for k, r in zip(kept[1:], returned))
    del vell, f, inner
    gc.collect()
    # With the function gone, the lists hold the only references: one more
    # would be a leak, one fewer a reference released twice.
    objects = {id(o): o for o in kept + returned}
    for key in list(objects):
        holders = sum(o is objects[key] for o in kept + returned)
        # Counted outside the assert, whose rewriting holds values of its own;
        # besides the lists, the dict and the call's argument hold it.
        references = sys.getrefcount(objects[key])
        assert references == holders + 2


def test_references_are_released():
    def function(x):
        return result

    result = ["a result object"]
    base_function = sys.getrefcount(function)
    base_result = sys.getrefcount(result)

    statement = Statement.fn("f", function)
    assert sys.getrefcount(function) == base_function + 1
    vell = Vell()
    program = [statement, let("r", call("f", lit([1, 2])))]
    for _ in range(50):
        vell.run(program)
    # One reference for the statement and one for the machine's binding.
    assert sys.getrefcount(function) == base_function + 2
    assert sys.getrefcount(result) == base_result
    del vell
    assert sys.getrefcount(function) == base_function + 1
    del statement, program
    assert sys.getrefcount(function) == base_function


def test_function_is_freed_with_its_last_holder():
    def function(x):
        return x

    ref = weakref.ref(function)
    vell = Vell()
    vell.run(
        [Statement.fn("f", function), let("copy", ident("f")), let("v", Expr.vector([ident("f")]))]
    )
    del function
    gc.collect()
    assert ref() is not None
    vell.run([let("f", lit(0)), let("copy", lit(0))])
    gc.collect()
    # The vector still holds the function value.
    assert ref() is not None
    vell.run([let("v", lit(0))])
    gc.collect()
    assert ref() is None
