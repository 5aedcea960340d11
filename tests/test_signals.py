"""Signals stop long runs.

A program that shares its subtrees, or compares values that share their
parts, runs for hours; a signal handler that raises, or Ctrl-C, ends it with
the handler's exception as it is (not a FaultException), and the bindings
made before stay. Each case runs in a child interpreter with a time limit: a
run the signal cannot stop would hold the child for hours.
"""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

LIMIT = 60  # seconds: a child the signal stopped ends in milliseconds

PREAMBLE = """
import signal, sys
from tarvo import Expr, Statement, Vell
L, I = Expr.literal, Expr.ident

def shared_sum():
    e = L(1)
    for _ in range(50):
        e = Expr.binary_op(e, "+", e)
    return e

def shared_vectors(v):
    # x and y: the same shape, 50 levels of [v, v], built apart.
    program = [Statement.let("x", L([0.5])), Statement.let("y", L([0.5]))]
    for _ in range(50):
        program.append(Statement.let("x", Expr.vector([I("x"), I("x")])))
        program.append(Statement.let("y", Expr.vector([I("y"), I("y")])))
    v.run(program)
    return Expr.equals(I("x"), I("y"))

def long_run(v, kind, ready=None):
    long = shared_sum() if kind == "shared subtrees" else shared_vectors(v)
    program = [Statement.let("before", L(7))]
    if ready is not None:
        program += [Statement.fn("ready", ready), Statement.let("r", Expr.call("ready", L(0)))]
    program += [Statement.let("long", long), Statement.let("after", L(8))]
    try:
        v.run(program)
        print("finished")
    except BaseException as error:
        print(type(error).__name__, error.args)
    print("before", v.get("before"))
    for name in ("long", "after"):
        try:
            v.get(name)
            print(name, "bound")
        except BaseException as error:
            print(name, type(error).__name__)
"""

ALARM = """
class Alarm(Exception):
    pass

def on_alarm(signum, frame):
    raise Alarm("from the handler")

signal.signal(signal.SIGALRM, on_alarm)
def ready(x):
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    return x

long_run(Vell(), sys.argv[1], ready=ready)
"""

INTERRUPT = """
# Python installs its Ctrl-C handler only where SIGINT was not ignored when it
# started, and a test run started in the background inherits it ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

def ready(x):
    print("ready", flush=True)
    return x

long_run(Vell(), sys.argv[1], ready=ready)
"""

KINDS = ["shared subtrees", "shared parts"]


def expected(exception):
    return [exception, "before 7", "long FaultException", "after FaultException"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_raising_alarm_handler_ends_a_long_run_with_its_exception(kind):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PREAMBLE + ALARM), kind],
        capture_output=True,
        text=True,
        timeout=LIMIT,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected("Alarm ('from the handler',)")


@pytest.mark.parametrize("kind", KINDS)
def test_sigint_ends_a_long_run_with_keyboard_interrupt(kind):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(PREAMBLE + INTERRUPT), kind],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        # By then the called function has long returned: a SIGINT while it
        # still ran would be raised inside it, and become a fault.
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=LIMIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.splitlines() == expected("KeyboardInterrupt ()"), out
