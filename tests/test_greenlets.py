"""Programs run from greenlets: coroutines that share one OS thread and one
C stack, and switch between each other in the middle of a call.

A greenlet may be suspended anywhere Python code runs, inside a bound
function or inside a destructor the language's release of a value set off,
and it may never be resumed. Nothing another greenlet of the thread does may
depend on it coming back.
"""

import gc
import weakref

import greenlet
import pytest

from tarvo import Expr, Statement, Vell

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
