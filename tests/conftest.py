"""Shared pieces of the tarvo test suite.

Faults write a report to standard error. pytest captures file descriptor 2 by
default, so those reports stay out of the way and appear only for a failing
test; tests that check the report itself run a child interpreter.
"""

import contextlib
import math
import os
import subprocess
import sys
import textwrap

import pytest

from tarvo import Expr, Statement, Vell


def _caught_fault_type():
    # FaultException is not a module attribute: the only way to reach the
    # class is through a caught instance.
    try:
        Vell().get("an identifier nobody binds")
    except BaseException as error:
        return type(error)
    raise AssertionError("reading an unbound identifier did not fault")


@pytest.fixture(scope="session")
def fault_type():
    """The FaultException class."""
    return _caught_fault_type()


@pytest.fixture(scope="session")
def raises_fault(fault_type):
    """Context manager: the block must raise FaultException.

    With a message, the exception's args must be exactly that message;
    without one, the caller inspects the yielded ExceptionInfo itself.
    """

    @contextlib.contextmanager
    def check(message=None):
        with pytest.raises(fault_type) as info:
            yield info
        if message is not None:
            assert info.value.args == (message,)

    return check


@pytest.fixture(scope="session")
def run_program():
    """Runs statements on a new interpreter and returns get() of each name."""

    def run(stmts, *names):
        vell = Vell()
        vell.run(stmts)
        return [vell.get(name) for name in names]

    return run


@pytest.fixture(scope="session")
def evaluate():
    """Evaluates one expression and returns its value as a Python object."""

    def evaluate(expr):
        vell = Vell()
        vell.run([Statement.let("result", expr)])
        return vell.get("result")

    return evaluate


@pytest.fixture(scope="session")
def fault_of(fault_type):
    """Evaluates one expression that must fault and returns the fault's message."""

    def fault_of(expr):
        vell = Vell()
        with pytest.raises(fault_type) as info:
            vell.run([Statement.let("result", expr)])
        (message,) = info.value.args
        return message

    return fault_of


@pytest.fixture(scope="session")
def text_form():
    """The language's text form of a Python value taken in by Expr.literal."""

    def text_form(value):
        vell = Vell()
        vell.run([Statement.let("x", Expr.literal(value))])
        text = repr(vell)
        prefix, suffix = 'Machine { vars: {S("x"): ', "} }"
        assert text.startswith(prefix) and text.endswith(suffix), text
        return text[len(prefix) : -len(suffix)]

    return text_form


@pytest.fixture(scope="session")
def child_python():
    """Runs Python code in a fresh interpreter; returns the CompletedProcess."""

    def run(code, **env_changes):
        env = {k: v for k, v in os.environ.items() if k != "VELL_BACKTRACE"}
        env.update(env_changes)
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )

    return run


def same_value(left, right):
    """Strict equality of converted values: types must match exactly (True is
    not 1, 1 is not 1.0), floats compare by value with NaN equal to NaN and the
    sign of zero significant."""
    if type(left) is not type(right):
        return False
    if isinstance(left, list):
        return len(left) == len(right) and all(map(same_value, left, right))
    if isinstance(left, float):
        if math.isnan(left) or math.isnan(right):
            return math.isnan(left) and math.isnan(right)
        return left == right and math.copysign(1.0, left) == math.copysign(1.0, right)
    return left == right


@pytest.fixture(scope="session")
def assert_same():
    def check(actual, expected):
        assert same_value(actual, expected), (actual, expected)

    return check
