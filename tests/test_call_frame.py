"""Argument binding, conversion error reporting and faults at the Python boundary."""

import re

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal
E = lit(1)


class Outer:
    class Inner:
        pass


class NotEvenIterable:
    """A sequence whose iteration fails with a chained TypeError."""

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise TypeError("element refused") from ValueError("the reason")


class TypeErrorSubclass(TypeError):
    pass


class FailingWith:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise RuntimeError("length is only a hint")

    def __getitem__(self, index):
        raise self.error


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Expr.not_(E, E), "Expr.not_() takes 1 positional arguments but 2 were given"),
        # The positional count is checked before any keyword.
        (
            lambda: Expr.not_(E, E, item=E),
            "Expr.not_() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda: Expr.binary_op(E, "+", E, E),
            "Expr.binary_op() takes 3 positional arguments but 4 were given",
        ),
        (lambda: Vell(1), "Vell.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: Vell().get(1, 2), "Vell.get() takes 1 positional arguments but 2 were given"),
        (lambda: Expr.equals(E, a=E), "Expr.equals() got multiple values for argument 'a'"),
        (lambda: Expr.equals(E, E, b=E), "Expr.equals() got multiple values for argument 'b'"),
        (
            lambda: Expr.literal(value=1, x=2),
            "Expr.literal() got an unexpected keyword argument 'x'",
        ),
        (lambda: Vell(x=1), "Vell.__new__() got an unexpected keyword argument 'x'"),
        # Keywords are examined in the order given: the first bad one is reported.
        (
            lambda: Expr.binary_op(E, o="+", zz=1, a=E),
            "Expr.binary_op() got an unexpected keyword argument 'zz'",
        ),
        (
            lambda: Expr.binary_op(E, a=E, zz=1),
            "Expr.binary_op() got multiple values for argument 'a'",
        ),
        (lambda: Expr.not_(), "Expr.not_() missing 1 required positional argument: 'item'"),
        (lambda: Vell().run(), "Vell.run() missing 1 required positional argument: 'stmts'"),
        (
            lambda: Expr.binary_op(E),
            "Expr.binary_op() missing 2 required positional arguments: 'o' and 'b'",
        ),
        (
            lambda: Expr.binary_op(o="+"),
            "Expr.binary_op() missing 2 required positional arguments: 'a' and 'b'",
        ),
        (
            lambda: Statement.if_(),
            "Statement.if_() missing 3 required positional arguments: 'pxpr', 'then', and 'otherwise'",
        ),
        # Binding comes before conversion: the wrong type of `a` is not reported.
        (
            lambda: Expr.binary_op(1, "+"),
            "Expr.binary_op() missing 1 required positional argument: 'b'",
        ),
        (
            lambda: Statement.fn(ident="f"),
            "Statement.fn() missing 1 required positional argument: 'item'",
        ),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_keywords_bind_by_name_not_by_order(evaluate):
    assert evaluate(Expr.binary_op(b=lit(2), o="-", a=lit(5))) == 3
    assert evaluate(Expr.binary_op(lit(5), b=lit(2), o="-")) == 3
    assert evaluate(Expr.less_than(b=lit(2), a=lit(1))) is True
    vell = Vell()
    vell.run(stmts=[Statement.let(pxpr=lit(7), ident="x")])
    assert vell.get(ident="x") == 7


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Expr.not_(5), "argument 'item': 'int' object cannot be converted to 'Expr'"),
        # The type's qualified name is used, not its bare name.
        (
            lambda: Expr.not_(Outer.Inner()),
            "argument 'item': 'Outer.Inner' object cannot be converted to 'Expr'",
        ),
        # The first parameter that fails is the one reported.
        (lambda: Expr.equals(1, 2), "argument 'a': 'int' object cannot be converted to 'Expr'"),
        (
            lambda: Expr.equals(E, None),
            "argument 'b': 'NoneType' object cannot be converted to 'Expr'",
        ),
        (
            lambda: Vell().run([Statement.let("x", E), E]),
            "argument 'stmts': 'Expr' object cannot be converted to 'Statement'",
        ),
    ],
)
def test_conversion_errors_carry_the_parameter_prefix(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_prefixed_error_keeps_the_cause_of_the_original():
    with pytest.raises(TypeError) as info:
        Expr.vector(NotEvenIterable())
    assert str(info.value) == "argument 'items': element refused"
    cause = info.value.__cause__
    assert type(cause) is ValueError and str(cause) == "the reason"


@pytest.mark.parametrize(
    "error",
    [TypeErrorSubclass("subclass"), ValueError("value"), KeyError("key")],
    ids=lambda error: type(error).__name__,
)
def test_errors_other_than_exact_typeerror_pass_unchanged(error):
    with pytest.raises(BaseException) as info:
        Expr.vector(FailingWith(error))
    assert info.value is error


def test_self_of_an_instance_method_is_checked():
    # The interpreter's own descriptor check comes first; whatever the text,
    # it is not reported as an argument of the method.
    with pytest.raises(TypeError) as info:
        Vell.run(5, [])
    assert not str(info.value).startswith("argument")


def test_objects_stay_usable_after_errors(raises_fault):
    vell = Vell()
    vell.run([Statement.let("x", lit(1))])
    with pytest.raises(TypeError):
        vell.run([Statement.let("y", lit(2)), 3])
    with raises_fault('Value cannot be found: S("z")'):
        vell.run([Statement.let("y", lit(2)), Statement.let("w", Expr.ident("z"))])
    vell.run([Statement.let("x", Expr.binary_op(Expr.ident("x"), "+", Expr.ident("y")))])
    assert vell.get("x") == 3


def test_fault_exception_class(fault_type):
    assert fault_type.__module__ == "fault_runtime"
    assert fault_type.__name__ == "FaultException"
    assert fault_type.__bases__ == (BaseException,)
    assert not issubclass(fault_type, Exception)
    doc = fault_type.__doc__
    assert doc and "BaseException" in doc and "SystemExit" in doc


def test_fault_is_not_caught_as_an_exception(fault_type):
    vell = Vell()
    caught = None
    try:
        try:
            vell.run([Statement.let("x", Expr.ident("missing"))])
        except Exception:  # must not catch the fault
            pytest.fail("except Exception caught the fault")
    except BaseException as error:
        caught = error
    assert type(caught) is fault_type
    assert caught.args == ('Value cannot be found: S("missing")',)
    assert str(caught) == 'Value cannot be found: S("missing")'


def test_every_fault_uses_the_same_class(fault_type):
    kinds = []
    for program in [
        [Statement.let("x", Expr.binary_op(lit(1), "/", lit(0)))],
        [Statement.if_(lit(1), [], [])],
    ]:
        try:
            Vell().run(program)
        except BaseException as error:
            kinds.append(type(error))
    assert kinds == [fault_type, fault_type]


REPORT = r"\nthread '{thread}' faulted at [^\n:]+:\d+:\d+:\n{message}\n"
HINT = "note: run with `VELL_BACKTRACE=1` environment variable to display a backtrace\n"

TWO_FAULTS = """
    from tarvo import Vell
    vell = Vell()
    for name in ["a", 7]:
        try:
            vell.get(name)
        except BaseException as error:
            print(type(error).__name__, error.args, flush=True)
"""


def test_fault_report_on_stderr_with_hint_only_for_the_first_fault(child_python):
    result = child_python(TWO_FAULTS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "FaultException ('Value cannot be found: S(\"a\")',)",
        "FaultException ('Value cannot be found: U(7)',)",
    ]
    expected = (
        REPORT.format(thread="main", message=re.escape('Value cannot be found: S("a")'))
        + re.escape(HINT)
        + REPORT.format(thread="main", message=re.escape("Value cannot be found: U(7)"))
    )
    assert re.fullmatch(expected, result.stderr), result.stderr


def test_fault_report_names_an_unnamed_thread(child_python):
    result = child_python(
        """
        import threading
        from tarvo import Vell
        def work():
            try:
                Vell().get("t")
            except BaseException as error:
                print(type(error).__name__)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "FaultException\n"
    expected = REPORT.format(
        thread="<unnamed>", message=re.escape('Value cannot be found: S("t")')
    ) + re.escape(HINT)
    assert re.fullmatch(expected, result.stderr), result.stderr


def test_backtrace_variable_replaces_the_hint(child_python):
    result = child_python(TWO_FAULTS, VELL_BACKTRACE="1")
    assert result.returncode == 0, result.stderr
    assert "note: run with" not in result.stderr
    first = REPORT.format(thread="main", message=re.escape('Value cannot be found: S("a")'))
    match = re.match(first, result.stderr)
    assert match, result.stderr
    # Something (the backtrace) follows the message before the next report.
    rest = result.stderr[match.end() :]
    assert not rest.startswith("\nthread"), result.stderr
    assert re.search(
        REPORT.format(thread="main", message=re.escape("Value cannot be found: U(7)")), rest
    )


def test_faults_in_normal_tests_do_not_leak_output(capfd, raises_fault):
    # The report goes to file descriptor 2 and only there.
    with raises_fault('Value cannot be found: S("quiet")'):
        Vell().get("quiet")
    out, err = capfd.readouterr()
    assert out == ""
    assert 'Value cannot be found: S("quiet")\n' in err
