"""Cycles through Vell and Statement objects and the cyclic garbage collector.

A Python function bound in a Vell's store, or held by a Fn statement, may
refer back to the object that holds it: the documented re-entrant pattern
(a bound function that reads the interpreter) is such a cycle. Both classes
show the collector the functions they alone hold, so such a cycle is freed
once nothing else reaches it. Values and statement nodes are shared and
counted, so a function can be reachable many times over; it must then be
shown exactly as often as it is held, or the collector frees a function that
is still in use. Both directions are tested here: every shape of cycle is
freed, and every shape of sharing keeps the function alive and working.
"""

import gc
import json
import os
import sys
import textwrap
import weakref

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal
ident = Expr.ident
call = Expr.call
let = Statement.let
fn = Statement.fn


class Marker:
    """Held by a function's closure; its weak reference dies with the closure."""


# Each builder makes a cycle through a Vell or a Statement and returns a
# weak reference to an object that lives exactly as long as the cycle. Every
# local name is gone when it returns.


def machine_read_by_its_function():
    vell = Vell()
    marker = Marker()

    def f(x):
        marker
        return vell.get("y")

    vell.run([fn("f", f), let("y", lit(5)), let("r", call("f", lit(0)))])
    assert vell.get("r") == 5
    return weakref.ref(marker)


def function_under_two_names():
    vell = Vell()
    marker = Marker()

    def f(x):
        marker
        return vell.get("y")

    vell.run([fn("f", f), let("g", ident("f")), let("y", lit(1))])
    return weakref.ref(marker)


def function_twice_in_a_vector():
    vell = Vell()
    marker = Marker()

    def f(x):
        marker
        return vell

    vell.run([fn("f", f), let("pair", Expr.vector([ident("f"), ident("f")]))])
    return weakref.ref(marker)


def function_in_a_vector_only():
    vell = Vell()
    marker = Marker()

    def f(x):
        marker
        return vell

    vell.run([fn("f", f), let("v", Expr.vector([ident("f"), lit(1)])), let("f", lit(None))])
    return weakref.ref(marker)


def shared_inner_vector():
    vell = Vell()
    marker = Marker()

    def f(x):
        marker
        return vell

    vell.run(
        [
            fn("f", f),
            let("inner", Expr.vector([ident("f"), lit("s")])),
            let("outer", Expr.vector([ident("inner"), ident("inner")])),
        ]
    )
    return weakref.ref(marker)


def two_functions_referring_to_each_other():
    vell = Vell()
    marker = Marker()

    def f(x):
        return g

    def g(x):
        marker
        return f

    vell.run([fn("f", f), fn("g", g)])
    return weakref.ref(marker)


def statement_holding_its_own_function():
    marker = Marker()
    holder = []

    def f(x):
        marker
        return holder

    holder.append(fn("f", f))
    return weakref.ref(marker)


def fn_node_reused_in_branches():
    marker = Marker()
    holder = []

    def f(x):
        marker
        return holder

    reused = fn("f", f)
    holder.append(Statement.if_(lit(True), [reused, reused], [reused]))
    return weakref.ref(marker)


def fn_statement_kept_beside_the_if_that_reuses_it():
    marker = Marker()
    holder = []

    def f(x):
        marker
        return holder

    reused = fn("f", f)
    inner = Statement.if_(lit(True), [reused], [let("x", lit(1))])
    holder.extend([reused, inner, Statement.if_(lit(False), [inner, reused], [reused])])
    return weakref.ref(marker)


def statement_and_machine_of_one_function():
    vell = Vell()
    marker = Marker()

    def f(x):
        marker, vell, statement
        return 1

    statement = fn("f", f)
    vell.run([statement, let("r", call("f", lit(1))), let("y", lit(2))])
    return weakref.ref(marker)


def machine_refilled_by_the_function_when_cleared():
    # The function's closure binds again into the machine while the collector
    # empties it: the new binding must not keep anything alive forever.
    vell = Vell()
    marker = Marker()

    class Rebinder:
        def __del__(self):
            vell.run([let("late", lit(1))])

    rebinder = Rebinder()

    def f(x):
        marker, rebinder
        return vell

    vell.run([fn("f", f)])
    return weakref.ref(marker)


CYCLES = [
    machine_read_by_its_function,
    function_under_two_names,
    function_twice_in_a_vector,
    function_in_a_vector_only,
    shared_inner_vector,
    two_functions_referring_to_each_other,
    statement_holding_its_own_function,
    fn_node_reused_in_branches,
    fn_statement_kept_beside_the_if_that_reuses_it,
    statement_and_machine_of_one_function,
    machine_refilled_by_the_function_when_cleared,
]


@pytest.mark.parametrize("build", CYCLES, ids=lambda build: build.__name__)
def test_cycle_is_freed_once_unreachable(build):
    gc.collect()
    alive = build()
    assert alive() is not None
    gc.collect()
    assert alive() is None


# Each case keeps a holder (or several) of a function that the collector
# could wrongly credit to a garbage object, drops everything else, collects,
# and then calls the function through what is left. A function freed while
# held would be a crash or a use after free, so each case runs in a child.
SHARED = {
    "bound under two names": """
        vell = Vell()
        def f(x):
            return [x, vell.get("y")]
        vell.run([fn("f", f), let("g", ident("f")), let("y", lit(7))])
        del f
        collect()
        vell.run([let("r", call("f", lit(1))), let("s", call("g", lit(2)))])
        out = [vell.get("r"), vell.get("s")]
    """,
    "twice in a vector, names rebound": """
        vell = Vell()
        def f(x):
            return [x, vell.get("y")]
        vell.run([fn("f", f), let("pair", Expr.vector([ident("f"), ident("f")])),
                  let("f", lit(None)), let("y", lit(3))])
        del f
        collect()
        vell.run([fn("h", lambda x: x), let("r", ident("pair"))])
        out = [vell.get("y")]
    """,
    "the only statement node of a reused fn, kept through the if_": """
        def f(x):
            return x * 2
        reused = fn("f", f)
        program = Statement.if_(lit(True), [reused, reused], [reused])
        del f, reused
        collect()
        vell = Vell()
        vell.run([program, let("r", call("f", lit(21)))])
        out = [vell.get("r")]
    """,
    "a fn node in two statements, one of them garbage": """
        keep = []
        def f(x):
            return [x, len(keep)]
        reused = fn("f", f)
        keep.append(Statement.if_(lit(True), [reused], []))
        garbage = [Statement.if_(lit(False), [], [reused])]
        garbage.append(garbage)
        del garbage, f
        collect()
        vell = Vell()
        vell.run([reused, let("r", call("f", lit(1)))])
        out = [vell.get("r")]
    """,
    "one function in two machines, one reached only through it": """
        keep = Vell()
        def build():
            other = Vell()
            def f(x):
                return [x, other.get("y")]
            other.run([fn("f", f), let("y", lit(4))])
            return f
        keep.run([fn("f", build())])
        collect()
        keep.run([let("r", call("f", lit(0)))])
        out = [keep.get("r")]
    """,
    "a fn node held by an if_ still reading its list": """
        def garbage_statement():
            def f(x):
                return [x, len(holder)]
            holder = [fn("f", f)]
            return holder[0]
        def items():
            statement = garbage_statement()
            yield statement
            # The builder alone holds the node beside the statement, which is
            # now garbage: the node is not the statement's own.
            del statement
            collect()
            yield let("z", lit(0))
        class Items(list):
            def __iter__(self):
                return items()
        program = Statement.if_(lit(True), Items(), [])
        collect()
        vell = Vell()
        vell.run([program, let("r", call("f", lit(1)))])
        out = [vell.get("r")]
    """,
    "a value held by a run in progress": """
        holder = [Vell()]
        def f(x):
            holder.clear()
            collect()
            return x + 1
        holder[0].run([fn("f", f), let("pair", Expr.vector([ident("f"), ident("f")])),
                       let("r", call("f", lit(1))), let("s", call("f", ident("r")))])
        out = ["ran"]
    """,
    "the run's own statement and machine dropped inside the call": """
        box = {}
        def f(x):
            box.clear()
            collect()
            return x + 1
        box["vell"] = Vell()
        box["program"] = [fn("f", f), let("r", call("f", lit(1))), let("s", call("f", ident("r")))]
        vell = box["vell"]
        vell.run(box["program"])
        out = [vell.get("s")]
    """,
}

SHARED_EXPECTED = {
    "bound under two names": [[1, 7], [2, 7]],
    "twice in a vector, names rebound": [3],
    "the only statement node of a reused fn, kept through the if_": [42],
    "a fn node in two statements, one of them garbage": [[1, 1]],
    "one function in two machines, one reached only through it": [[0, 4]],
    "a fn node held by an if_ still reading its list": [[1, 1]],
    "a value held by a run in progress": ["ran"],
    "the run's own statement and machine dropped inside the call": [3],
}

SHARED_CHILD = """
import gc, json
from tarvo import Expr, Statement, Vell
lit, ident, call, let, fn = Expr.literal, Expr.ident, Expr.call, Statement.let, Statement.fn
def collect():
    for generation in range(3):
        gc.collect(generation)
{body}
collect()
print(json.dumps(out))
"""


@pytest.mark.parametrize("name", list(SHARED))
def test_shared_function_survives_collection_while_held(child_python, name):
    body = textwrap.dedent(SHARED[name])
    result = child_python(SHARED_CHILD.format(body=body))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == SHARED_EXPECTED[name]


def test_collector_sees_each_owned_function_once():
    def f(x):
        return x

    vell = Vell()
    vell.run(
        [
            fn("f", f),
            let("g", ident("f")),
            let("pair", Expr.vector([ident("f"), ident("g")])),
            fn("h", f),
        ]
    )
    # Two function objects (f's box and h's clone), each holding f once.
    assert gc.get_referents(vell).count(f) == 2
    # The class is shown from 3.9 on, as those versions expect.
    assert gc.get_referents(vell).count(Vell) == (sys.version_info >= (3, 9))
    # A Fn statement shows its function; an if_ built from it shows the
    # Statement object instead, once for every place it holds it.
    reused = fn("f", f)
    program = Statement.if_(lit(True), [reused, reused], [let("x", lit(1))])
    assert gc.get_referents(reused).count(f) == 1
    assert gc.get_referents(program).count(f) == 0
    assert gc.get_referents(program).count(reused) == 2
    outer = Statement.if_(lit(True), [program], [])
    assert gc.get_referents(outer).count(program) == 1
    # An if_ of statements that reach no function holds no Statement object.
    plain = Statement.if_(lit(True), [let("x", lit(1))], [])
    assert [r for r in gc.get_referents(plain) if type(r) is Statement] == []


def _plain_if():
    return Statement.if_(lit(True), [let("x", lit(1))], [let("y", ident("x"))])


def _if_reaching_a_function(depth):
    statement = fn("f", lambda x: x)
    for _ in range(depth):
        statement = Statement.if_(lit(True), [let("x", lit(1))], [statement])
    return statement


# Only a statement whose tree reaches a function can be part of a cycle, and
# only those are tracked; the others would cost every collection a visit.
TRACKING = {
    "let": (lambda: let("x", Expr.binary_op(lit(1), "+", ident("y"))), False),
    "if_ of plain statements": (_plain_if, False),
    "if_ of if_s of plain statements": (
        lambda: Statement.if_(lit(False), [_plain_if()], [_plain_if()]),
        False,
    ),
    "fn": (lambda: fn("f", lambda x: x), True),
    "if_ holding a fn": (lambda: _if_reaching_a_function(1), True),
    "if_ three levels above a fn": (lambda: _if_reaching_a_function(3), True),
}


@pytest.mark.parametrize("name", list(TRACKING))
def test_only_statements_that_reach_a_function_are_tracked(name):
    build, tracked = TRACKING[name]
    statement = build()
    assert gc.is_tracked(statement) is tracked
    # Tracked or not, it runs as it did, and runs again.
    vell = Vell()
    for _ in range(2):
        vell.run([let("y", lit(2)), statement])
    assert [vell.get("y"), gc.is_tracked(statement)] == [2, tracked]


DEEP_CHAIN = """
import threading
from tarvo import Expr, Statement, Vell
# The chain runs on the main thread, whose stack it fits; only the drop happens
# on the small thread (a run there would rightly fault as its stack ran low).
statement = Statement.fn("f", lambda x: x + 1)
for _ in range(9998):
    statement = Statement.if_(Expr.literal(True), [statement], [])
vell = Vell()
vell.run([statement, Statement.let("r", Expr.call("f", Expr.literal(1)))])
assert vell.get("r") == 2
held = [statement]
del statement
def drop():
    held.pop()
    print("dropped")
threading.stack_size({stack_kib} * 1024)
thread = threading.Thread(target=drop)
thread.start()
thread.join()
"""


def test_dropping_a_deep_chain_of_statements_that_hold_a_function(child_python):
    # Each if_ holds the Statement object below it: dropping the top drops the
    # whole chain, which must not take a chain of frames as deep. The sanitized
    # build's frames are several times larger, and the core's own destruction
    # of the deepest tree then needs more than the 1 MiB that suffices here.
    stack_kib = 8192 if os.environ.get("TARVO_SANITIZED") == "1" else 1024
    result = child_python(DEEP_CHAIN.format(stack_kib=stack_kib))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "dropped\n"
