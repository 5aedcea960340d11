"""Nesting deeper than the thread's C stack holds.

The nesting limit counts levels, but what a level costs in stack differs: a
trip through a Python function that runs another program costs far more than
a tree level, and a thread may have a stack much smaller than the main
thread's. Whatever the recursion limit and the stack size, going too deep
ends in the nesting fault or a RecursionError, never in a crash, and the
interpreter object stays usable. Each case runs in a child interpreter, since
a failure is a crash.
"""

import textwrap

import pytest

NESTING_FAULT = "Nesting exceeds the limit of 10000 levels"

# Where the program runs: the main thread, or a thread with a stack of the
# given size.
PLACES = [
    pytest.param(None, id="main thread"),
    pytest.param(512 * 1024, id="512 KiB thread"),
    pytest.param(4 * 1024 * 1024, id="4 MiB thread"),
]

# What nests, and the outcomes allowed: a bound function running a program
# that calls it again without end, at recursion limits above what the stack
# holds; or one tree 9,999 levels deep, which the main thread must evaluate.
REENTRY = """
    sys.setrecursionlimit({limit})
    def f(n):
        vell.run([Statement.let("y", Expr.call("f", Expr.literal(n + 1)))])
        return n
    vell.run([Statement.fn("f", f)])
    def work():
        vell.run([Statement.let("y", Expr.call("f", Expr.literal(0)))])
    """
DEEP_TREE = """
    expr = Expr.literal(1)
    for _ in range(9998):
        expr = Expr.vector([expr])
    def work():
        vell.run([Statement.let("y", expr)])
        print("evaluated")
    """
STOPPED = {"nesting fault", "recursion error"}
WORKLOADS = [
    pytest.param(REENTRY.format(limit=20000), STOPPED, id="re-entry, limit 20000"),
    pytest.param(REENTRY.format(limit=1000000), STOPPED, id="re-entry, limit 1000000"),
    pytest.param(DEEP_TREE, STOPPED | {"evaluated"}, id="deep tree"),
]


@pytest.mark.parametrize("stack_size", PLACES)
@pytest.mark.parametrize("workload, allowed", WORKLOADS)
def test_too_deep_for_the_stack_ends_in_an_error(child_python, workload, allowed, stack_size):
    code = (
        """
import sys, threading
from tarvo import Expr, Statement, Vell
vell = Vell()
"""
        + textwrap.dedent(workload)
        + f"""
def outcome():
    try:
        work()
    except BaseException as error:
        message = str(error)
        if type(error).__name__ == "FaultException" and message == {NESTING_FAULT!r}:
            print("nesting fault")
        elif "RecursionError" in type(error).__name__ + message:
            print("recursion error")
        else:
            print("unexpected", type(error).__name__, message[:300])
    vell.run([Statement.let("after", Expr.literal(1))])
    print("after", vell.get("after"))
STACK_SIZE = {stack_size!r}
if STACK_SIZE is None:
    outcome()
else:
    threading.stack_size(STACK_SIZE)
    thread = threading.Thread(target=outcome)
    thread.start()
    thread.join()
"""
    )
    result = child_python(code)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    assert lines[-1:] == ["after 1"], result.stdout[-2000:]
    assert lines[-2] in allowed, lines[-2]
    if stack_size is None and workload is DEEP_TREE:
        assert lines[-2] == "evaluated"
