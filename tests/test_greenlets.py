"""Programs run from greenlets: coroutines that share one OS thread and one
C stack, and switch between each other in the middle of a call.

A greenlet may be suspended anywhere Python code runs, inside a bound
function or inside a destructor the language's release of a value set off,
and it may never be resumed. Nothing another greenlet of the thread does may
depend on it coming back.
"""

import gc
import os
import sysconfig
import weakref

import pytest

# On a free-threaded build, importing greenlet turns the interpreter lock back
# on for the whole process: there these tests run in a pytest process of their
# own (test_free_threading.py starts it), and the suite's never imports it.
if sysconfig.get_config_var("Py_GIL_DISABLED") and os.environ.get("TARVO_GREENLETS_CHILD") != "1":
    pytest.skip("run in a process of their own on a free-threaded build", allow_module_level=True)

import greenlet  # noqa: E402

from tarvo import Expr, Statement, Vell  # noqa: E402

# A greenlet switch copies stack slices in and out with memcpy, while
# AddressSanitizer's shadow of the stack stays as the last frames there left
# it: under the sanitized module every switch gives false reports, in the
# greenlet's own copying and in instrumented frames alike.
pytestmark = pytest.mark.skipif(
    os.environ.get("TARVO_SANITIZED") == "1",
    reason="greenlet stack switching is not visible to AddressSanitizer",
)

lit = Expr.literal
ident = Expr.ident
let = Statement.let
call = Expr.call


class _SwitchesAwayOnce:
    """Its __del__ runs in the greenlet that frees it and leaves for the
    parent, which never resumes it."""

    def __init__(self, parked):
        self.parked = parked

    def __del__(self):
        self.parked.append(greenlet.getcurrent())
        greenlet.getcurrent().parent.switch()


def _function_holding(obj):
    def f(x):
        return obj is None

    return f


# How the value whose release switches away is dropped: rebinding its name,
# or with the vector that holds it next to values that still have to go.
DROPS = [
    pytest.param(lambda name: [let("v", ident(name))], id="rebound"),
    pytest.param(
        lambda name: [let("v", Expr.vector([ident(name), ident("plain"), lit("text"), lit([1])]))],
        id="inside a vector",
    ),
]


@pytest.mark.parametrize("holder", DROPS)
def test_release_continues_after_a_destructor_switched_away(holder):
    # The first value's release runs a __del__ that leaves its greenlet for
    # good. Every later release on the thread must still free what it drops:
    # the functions bound after it die when their names are rebound.
    vell = Vell()
    parked = []
    vell.run([Statement.fn("plain", _function_holding(None))])
    vell.run([Statement.fn("g0", _function_holding(_SwitchesAwayOnce(parked)))])
    vell.run(holder("g0") + [Statement.fn("g0", _function_holding(None))])

    def drop():
        vell.run([let("v", lit(None))])

    greenlet.greenlet(drop).switch()
    assert len(parked) == 1
    watched = []
    for i in range(50):
        f = _function_holding(None)
        watched.append(weakref.ref(f))
        vell.run([Statement.fn("g", f)] + holder("g"))
        del f
    vell.run([Statement.fn("g", _function_holding(None)), let("v", lit(None))])
    gc.collect()
    assert [ref for ref in watched if ref() is not None] == []
    # Once resumed, the parked release ends, and the thread still frees.
    parked.pop().switch()
    last = _function_holding(None)
    watch_last = weakref.ref(last)
    vell.run([Statement.fn("g", last)] + holder("g"))
    del last
    vell.run([Statement.fn("g", _function_holding(None)), let("v", lit(None))])
    assert watch_last() is None


NESTING_FAULT = "Nesting exceeds the limit of 10000 levels"


def _nested_tree(levels):
    expr = lit(1)
    for _ in range(levels - 1):
        expr = Expr.vector([expr])
    return expr


def test_suspended_greenlets_use_no_nesting_budget_of_others():
    # 9,999 greenlets each wait inside a bound function, one or more levels
    # into a program; a new interpreter's program, in the main greenlet and
    # in a fresh one, still runs a tree up to the limit.
    vell = Vell()
    hub = greenlet.getcurrent()
    vell.run([Statement.fn("wait", lambda x: hub.switch())])
    waiting = [greenlet.greenlet(vell.run) for _ in range(9999)]
    for waiter in waiting:
        waiter.switch([let("w", Expr.vector([call("wait", lit(None))]))])
    deepest = [let("y", _nested_tree(10000))]
    other = Vell()
    other.run([let("two", Expr.vector([lit(2)]))] + deepest)
    assert other.get("two") == [2]
    greenlet.greenlet(other.run).switch(deepest)
    # Resumed, the waiting programs finish where they stood.
    for waiter in waiting:
        waiter.switch(5)
    assert all(waiter.dead for waiter in waiting)
    assert vell.get("w") == [5]


def test_a_chain_that_nests_inside_a_greenlet_still_counts(raises_fault):
    # The levels a program holds while its function runs another program
    # count for that program, also when the function switched greenlets in
    # between and came back.
    vell = Vell()
    hub = greenlet.getcurrent()
    inner = {"levels": 0}

    def nest(x):
        hub.switch()
        vell.run([let("inner", _nested_tree(inner["levels"]))])
        return x

    vell.run([Statement.fn("nest", nest)])
    program = [let("r", Expr.vector([Expr.vector([call("nest", lit(0))])]))]
    for levels, faults in [(9997, False), (9998, True)]:
        inner["levels"] = levels
        worker = greenlet.greenlet(vell.run)
        worker.switch(program)
        # Another greenlet's program runs while the worker waits.
        Vell().run([let("x", _nested_tree(10000))])
        if faults:
            with raises_fault(NESTING_FAULT):
                worker.switch()
        else:
            worker.switch()
            assert vell.get("r") == [[0]]
