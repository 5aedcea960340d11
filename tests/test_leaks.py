"""Repeating every public operation many times leaks neither objects nor memory.

Each entry of OPERATIONS builds its own objects and returns one operation to
repeat, together with the objects whose reference counts must not change. The
`repeated` fixture runs an operation through a warm-up (caches, free lists and
the first-fault hint settle there), then TARVO_LEAK_ITERATIONS more times, and
reports what grew: the Python memory traced by tracemalloc and the process's
resident memory (both over the second half of the run), the number of
objects the collector tracks and the reference counts of the watched
objects. The bounds stay fixed however many calls are made, so raising
TARVO_LEAK_ITERATIONS for a long run by hand makes every check finer.

Native memory lost by the core shows here only through resident memory, a
coarse measure: free space the heap already has absorbs a small leak, so only
some hundred bytes a call or more show at the default count. The sanitized
run (tools/test_sanitized_module) and memcheck (tools/valgrind_module) repeat
the same table and see every lost block.
"""

import contextlib
import gc
import itertools
import mmap
import os
import sys
import sysconfig
import tracemalloc

import pytest

from tarvo import Expr, Statement, Vell

# The free-threaded build takes longer to reach its working size: there the
# exception path of a Python function called from a program grew the traced
# size by 28 KiB over calls 300 to 1,300, by 4.6 KiB over the next thousand
# and by nothing over the four thousand after (longer still under the
# sanitizers), so it warms up longer and measures over more calls. The bound
# stays the same, so a leak per call shows all the more.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
ITERATIONS = int(os.environ.get("TARVO_LEAK_ITERATIONS", "8000" if FREE_THREADED else "2000"))
WARMUP = 1600 if FREE_THREADED else 200

# Growth allowed. A leak of one small Python object per call (16 bytes or
# more) over the 1000 calls of the second half is 16 KiB at least; one
# reference or one collected object per call over the run is 2000. The bounds stay above
# the noise of the interpreter's own caches, which reaches some 200 KiB of
# resident memory now and then.
TRACED_BOUND = 12 * 1024
RSS_BOUND = 256 * 1024
GC_OBJECTS_BOUND = 8

# Under AddressSanitizer freed blocks wait in a quarantine instead of being
# reused, so resident memory grows without any leak; the sanitizer's own leak
# check covers native memory in that run.
SANITIZED = os.environ.get("TARVO_SANITIZED") == "1"
# With the system allocator (PYTHONMALLOC=malloc, as the sanitized run sets
# it), the interpreter's own traceback printing (PyTraceBack_Print, which
# describing a Python function's exception uses) grows the traced size by
# some 50 bytes and drops a reference to None every other call, also with no
# tarvo code involved. There only the watched objects other than the
# singletons and the collected objects are counted.
PYMALLOC = os.environ.get("PYTHONMALLOC", "pymalloc") in ("pymalloc", "")

lit = Expr.literal
ident = Expr.ident
let = Statement.let
call = Expr.call


def raising(error_type, function, *args, **kwargs):
    """Calls function and checks that it raises exactly error_type."""
    try:
        function(*args, **kwargs)
    except BaseException as error:  # FaultException derives from BaseException
        if type(error) is not error_type:
            raise
        return
    raise AssertionError("%s did not raise %s" % (function, error_type.__name__))


def text(prefix):
    """A str made at run time, so that its reference count is its own."""
    return "".join([prefix, "-", str(id(prefix))])


def fewer(share):
    """Marks an operation costly enough to repeat only 1/share as often."""

    def mark(make):
        make.share = share
        return make

    return mark


def machine_with(*stmts):
    vell = Vell()
    vell.run(list(stmts))
    return vell


# --- builders ------------------------------------------------------------------------------------


def build_literals(fault):
    name = text("s\u00e9")
    nested = [1, (2.5, None), [name, [True, [2**70]]], b"ab", range(3)]
    values = [None, True, -(2**63), 2**64, 1.5, name, nested, (), bytearray(b"x")]

    def operation():
        for value in values:
            lit(value)

    return operation, (name, nested) + tuple(values)


def build_identifiers(fault):
    name = text("x")
    big = 2**64 - 1

    def operation():
        ident(name)
        ident(0)
        ident(big)
        ident(True)

    return operation, (name, big)


def build_operators(fault):
    a, b = lit(6), lit(3.5)
    ops = [text(o)[:1] for o in "+-*/"]

    def operation():
        for o in ops:
            Expr.binary_op(a, o, b)
        Expr.equals(a, b)
        Expr.not_(a)
        Expr.greater_than(a, b)
        Expr.less_than(a, b)

    return operation, (a, b) + tuple(ops)


def build_call_and_vector(fault):
    name = text("f")
    a = lit([1, 2])
    items = [a, ident(name), Expr.vector([a])]

    def operation():
        call(name, a)
        call(7, Expr.vector(items))
        Expr.vector(items)
        Expr.vector(tuple(items))

    return operation, (name, a, items)


def build_by_keyword(fault):
    a, b = lit(1), lit(2)
    o = text("+")[:1]

    def operation():
        Expr.binary_op(b=b, o=o, a=a)
        Statement.let(pxpr=a, ident="k")
        # An Expr is not a value: refused after the keyword is bound.
        raising(TypeError, Expr.literal, value=a)

    return operation, (a, b, o)


def build_statements(fault):
    name = text("v")
    cond, value = lit(True), lit("value")
    body = [let(name, value), let("w", value)]

    def function(x):
        return x

    def operation():
        let(name, value)
        let(3, value)
        Statement.if_(cond, body, body)
        Statement.if_(cond, tuple(body), [])
        Statement.fn(name, function)
        Statement.fn(4, lambda x: x)

    return operation, (name, cond, value, body, function)


def build_copies_through_instances(fault):
    e = lit(1)
    s = let("x", e)

    def operation():
        e.not_(e)
        s.let("y", e)

    return operation, (e, s)


@fewer(10)
def build_on_short_lived_threads(fault):
    # Each thread builds and drops a few hundred nodes, which the builders'
    # allocator keeps on the thread's own lists for the next nodes; a thread
    # that ends must give them all back.
    import threading

    def build():
        for _ in range(3):
            body = [let(i, Expr.binary_op(lit(i), "+", ident("x"))) for i in range(100)]
            Statement.if_(lit(True), body, [let("v", Expr.vector([lit(1), ident("y")]))])

    def operation():
        thread = threading.Thread(target=build)
        thread.start()
        thread.join()

    return operation, ()


# --- run and get ---------------------------------------------------------------------------------


def run_every_statement_kind(fault):
    name = text("n")

    def double(x):
        return [x, x]

    vell = Vell()
    program = [
        let(name, lit(0)),
        let(name, Expr.binary_op(ident(name), "+", lit(1))),
        let("s", Expr.binary_op(lit("ab"), "+", lit("cd"))),
        let("f", Expr.binary_op(ident(name), "*", lit(0.5))),
        let("q", Expr.binary_op(lit(7), "/", lit(-2))),
        let("d", Expr.binary_op(lit(7), "-", lit(2.0))),
        let("e", Expr.equals(Expr.vector([ident("s")]), lit(["abcd"]))),
        let("g", Expr.greater_than(ident("f"), lit(-0.0))),
        let("l", Expr.less_than(ident(name), lit(10))),
        Statement.if_(
            Expr.not_(ident("e")),
            [let("branch", lit("then"))],
            [let("branch", lit([None, "otherwise"]))],
        ),
        Statement.if_(ident("e"), [Statement.fn("double", double)], []),
        let("r", call("double", Expr.vector([ident("s"), ident("branch")]))),
        Statement.fn("double", double),
        let("alias", ident("double")),
        let("held", Expr.vector([ident("alias")])),
    ]

    def operation():
        vell.run(program)

    operation()
    pair = ["abcd", [None, "otherwise"]]
    assert [vell.get(n) for n in (name, "q", "e", "g", "l", "r")] == [
        1,
        -3,
        True,
        True,
        True,
        [pair, pair],
    ]
    return operation, (name, double, vell, program) + tuple(program)


def run_nested_from_a_function(fault):
    vell = Vell()
    inner = [let("y", lit([1, 2])), let("y", ident("y"))]

    def reenter(x):
        vell.run(inner)
        repr(vell)
        return vell.get("y")

    program = [Statement.fn("reenter", reenter), let("r", call("reenter", lit(None)))]

    def operation():
        vell.run(program)

    operation()
    assert vell.get("r") == [1, 2]
    return operation, (vell, inner, reenter, program)


def run_rebinding_functions(fault):
    vell = Vell()
    functions = [lambda x: x, lambda x: None]
    programs = [[Statement.fn("f", f), let("r", call("f", lit(1)))] for f in functions]

    def operation():
        for program in programs:
            vell.run(program)

    return operation, (vell,) + tuple(functions) + tuple(programs)


def new_machines(fault):
    def function(x):
        return x

    program = [Statement.fn("f", function), let("v", Expr.vector([ident("f"), lit("s")]))]

    def operation():
        vell = Vell()
        vell.run(program)
        repr(vell)

    return operation, (function, program)


def machines_in_cycles(fault):
    # The documented re-entrant pattern: a bound function that reads its own
    # interpreter, which the collector must free with everything it holds.
    def operation():
        vell = Vell()

        def read(x):
            return vell.get("y")

        vell.run(
            [
                Statement.fn("read", read),
                let("y", lit([1, "two"])),
                let("pair", Expr.vector([ident("read"), ident("read")])),
                let("r", call("read", lit(None))),
            ]
        )

    return operation, ()


def statements_in_cycles(fault):
    # Functions that hold their own statement, alone and reused in branches.
    def operation():
        holder = []

        def f(x):
            return holder

        holder.append(Statement.fn("f", f))
        inner = Statement.fn("g", f)
        holder.append(Statement.if_(lit(True), [inner, inner], [inner]))
        holder.append(inner)

    return operation, ()


def get_every_value_kind(fault):
    name = text("name")
    values = [None, False, 2**63 - 1, -0.5, name, [1, [2.5, [name, None]]], []]
    vell = machine_with(*[let(i, lit(value)) for i, value in enumerate(values)])
    keys = list(range(len(values)))

    def operation():
        for key in keys:
            vell.get(key)
        vell.get(ident=0)

    return operation, (name, vell) + tuple(values)


def set_every_value_kind(fault):
    def function(x):
        return x

    name = text("name")
    values = [None, True, 2**63 - 1, 2**64, -0.5, name, [1, [2.5, (name, None)]], [], range(2)]
    vell = machine_with(Statement.fn("f", function))
    keys = list(range(len(values)))

    def operation():
        for key, value in zip(keys, values):
            vell.set(key, value)
        vell.set(name, 1)
        vell.set(value=name, ident="f")
        vell.run([Statement.fn("f", function)])

    return operation, (name, vell, function) + tuple(values)


def get_functions(fault):
    def function(x):
        return x

    vell = machine_with(
        Statement.fn("f", function), let("held", Expr.vector([lit(1), Expr.vector([ident("f")])]))
    )

    def operation():
        raising(TypeError, vell.get, "f")
        raising(fault, vell.get, "held")
        repr(vell)

    return operation, (function, vell)


def functions_met_midway_through_a_vector(fault):
    # The objects made for the elements before the function, nested ones
    # included, are released when the conversion faults.
    name = text("name")

    def function(x):
        return x

    vell = machine_with(
        Statement.fn("f", function),
        let("v", lit([name, 2**40, [1.5, name, None]])),
        let(
            "held",
            Expr.vector([ident("v"), lit(name), Expr.vector([lit(name), ident("v"), ident("f")])]),
        ),
        Statement.fn("echo", function),
    )
    program = [let("x", call("echo", ident("held")))]

    def operation():
        raising(fault, vell.get, "held")
        raising(fault, vell.run, program)

    return operation, (name, function, vell, program)


def call_python_functions(fault):
    result = [1.5, ("t", None), True]

    def give(x):
        return result

    def echo(x):
        return x

    vell = machine_with(Statement.fn("give", give), Statement.fn("echo", echo))
    program = [
        let("a", call("give", lit(None))),
        let("b", call("echo", Expr.vector([ident("a"), lit("text"), lit(2**40)]))),
    ]

    def operation():
        vell.run(program)

    operation()
    assert vell.get("b") == [[1.5, ["t", None], True], "text", 2**40]
    return operation, (result, give, echo, vell, program)


# --- faults --------------------------------------------------------------------------------------


@fewer(2)
def evaluation_faults(fault):
    vell = machine_with(let("x", lit(1)))
    missing = text("missing")
    programs = [
        [let("a", ident(missing))],
        [let("a", Expr.binary_op(lit("a"), "+", lit(1)))],
        [let("a", Expr.binary_op(lit("a"), "-", lit("b")))],
        [let("a", Expr.binary_op(lit(1), "/", lit(0)))],
        [let("a", Expr.binary_op(lit(-(2**63)), "/", lit(-1)))],
        [let("a", Expr.equals(lit(True), lit(1)))],
        [let("a", Expr.greater_than(lit("a"), lit(1)))],
        [let("a", Expr.not_(lit(1)))],
        [Statement.if_(lit(0), [], [])],
        [let("x", lit([1, 2])), let("a", call(missing, ident("x")))],
        [let("a", call("x", lit(1)))],
    ]

    def operation():
        for program in programs:
            raising(fault, vell.run, program)
        raising(fault, vell.get, missing)

    return operation, (vell, missing) + tuple(programs)


@fewer(4)
def function_faults(fault):
    vell = Vell()
    returned = {"not": "convertible"}

    def boom(x):
        raise ValueError("boom", x)

    def gives_dict(x):
        return returned

    def two(x, y):
        return x

    functions = [boom, gives_dict, two]
    vell.run([Statement.fn(f.__name__, f) for f in functions])
    programs = [[let("r", call(f.__name__, lit([1, "a"])))] for f in functions]
    # A function value as the argument: refused before the call.
    programs.append([let("r", call("boom", ident("boom")))])

    def operation():
        for program in programs:
            raising(fault, vell.run, program)

    return operation, (vell, returned) + tuple(functions) + tuple(programs)


@fewer(8)
def faults_resumed_from_python(fault):
    vell = Vell()

    def by_hand(x):
        raise fault("raised by hand")

    def inner_run(x):
        vell.run([let("z", ident("missing"))])

    def inner_get(x):
        return vell.get("missing")

    def caught(x):
        try:
            vell.run([let("z", ident("missing"))])
        except fault:
            return "caught"

    functions = [by_hand, inner_run, inner_get]
    vell.run([Statement.fn(f.__name__, f) for f in functions + [caught]])
    programs = [[let("r", call(f.__name__, lit(None)))] for f in functions]
    passes = [let("r", call("caught", lit(None)))]

    def operation():
        for program in programs:
            raising(fault, vell.run, program)
        vell.run(passes)

    return operation, (vell, caught, passes) + tuple(functions) + tuple(programs)


def nesting_limit_faults(fault):
    vell = Vell()
    wrap = [let("v", Expr.vector([ident("v")]))]
    vell.run([let("v", lit(0))] + wrap * 10000)

    def operation():
        raising(fault, vell.run, wrap)

    return operation, (vell, wrap)


# --- argument errors -----------------------------------------------------------------------------


class Refusing:
    """A sequence whose element cannot be taken: a TypeError with a cause."""

    def __len__(self):
        raise RuntimeError("the length is only a hint")

    def __getitem__(self, index):
        raise TypeError("element refused") from ValueError("the reason")


class BadIndex:
    def __index__(self):
        raise OverflowError("no index")


@fewer(8)
def builder_argument_errors(fault):
    e = lit(1)
    s = let("x", e)
    name = text("x")
    calls = [
        (TypeError, Expr.not_, (5,), {}),
        (TypeError, Expr.not_, (e, e), {}),
        (TypeError, Expr.not_, (), {}),
        (TypeError, Expr.equals, (e,), {"a": e}),
        (TypeError, Expr.literal, (), {"value": 1, "x": 2}),
        (TypeError, Expr.literal, ({name: 1},), {}),
        (TypeError, Expr.literal, ([1, [2, {3}]],), {}),
        (TypeError, Expr.literal, ("\ud800",), {}),
        (TypeError, Expr.literal, (object(),), {}),
        (TypeError, Expr.ident, (-1,), {}),
        (TypeError, Expr.ident, (2**64,), {}),
        (TypeError, Expr.ident, (1.5,), {}),
        (TypeError, Expr.ident, (BadIndex(),), {}),
        (ValueError, Expr.binary_op, (e, "%", e), {}),
        (TypeError, Expr.binary_op, (e, 1, e), {}),
        (UnicodeEncodeError, Expr.binary_op, (e, "\ud800", e), {}),
        (TypeError, Expr.binary_op, (e, "+"), {}),
        (TypeError, Expr.call, (name, [e]), {}),
        (TypeError, Expr.vector, ("ab",), {}),
        (TypeError, Expr.vector, ([e, s],), {}),
        (TypeError, Expr.vector, (Refusing(),), {}),
        (TypeError, Expr.vector, (iter([e]),), {}),
        (TypeError, Statement.let, (name, 5), {}),
        (TypeError, Statement.let, (-1, e), {}),
        (TypeError, Statement.if_, (e, [s], s), {}),
        (TypeError, Statement.if_, (e, [e], []), {}),
        (TypeError, Statement.if_, (e, "ab", []), {}),
        (TypeError, Statement.fn, (name, len), {}),
        (TypeError, Statement.fn, (name, name.upper), {}),
        (TypeError, Statement.fn, (), {"ident": name}),
    ]

    def operation():
        for error, function, args, kwargs in calls:
            raising(error, function, *args, **kwargs)

    return operation, (e, s, name, calls)


@fewer(2)
def interpreter_argument_errors(fault):
    vell = machine_with(let("x", lit(1)))
    s = let("y", lit(2))
    calls = [
        (TypeError, vell.run, ("ab",), {}),
        (TypeError, vell.run, ({1: s},), {}),
        (TypeError, vell.run, ([s, 5],), {}),
        (TypeError, vell.run, (Refusing(),), {}),
        (TypeError, vell.run, (), {}),
        (TypeError, vell.run, ([s],), {"stmts": [s]}),
        (TypeError, vell.get, (1.5,), {}),
        (TypeError, vell.get, (None,), {}),
        (TypeError, vell.get, (), {"key": 1}),
        (TypeError, vell.set, ("x", {}), {}),
        (TypeError, vell.set, ("x", [1, Refusing()]), {}),
        (TypeError, vell.set, (BadIndex(), 1), {}),
        (TypeError, vell.set, (None, {}), {}),
        (TypeError, vell.set, ("x",), {}),
        (TypeError, vell.set, ("x", 1), {"value": 1}),
        (TypeError, Vell.set, (5, "x", 1), {}),
        (TypeError, Vell.run, (5, [s]), {}),
        (TypeError, Vell, (1,), {}),
        (TypeError, Vell, (), {"x": 1}),
    ]

    def operation():
        for error, function, args, kwargs in calls:
            raising(error, function, *args, **kwargs)

    return operation, (vell, s, calls)


OPERATIONS = [
    build_literals,
    build_identifiers,
    build_operators,
    build_call_and_vector,
    build_by_keyword,
    build_statements,
    build_copies_through_instances,
    build_on_short_lived_threads,
    run_every_statement_kind,
    run_nested_from_a_function,
    run_rebinding_functions,
    new_machines,
    machines_in_cycles,
    statements_in_cycles,
    get_every_value_kind,
    set_every_value_kind,
    get_functions,
    functions_met_midway_through_a_vector,
    call_python_functions,
    evaluation_faults,
    function_faults,
    faults_resumed_from_python,
    nesting_limit_faults,
    builder_argument_errors,
    interpreter_argument_errors,
]

WATCHED_ALWAYS = (Expr, Statement, Vell, TypeError, ValueError)

# The interpreter itself takes and drops references to these now and then
# (caches, frames), so their counts drift by a few; a reference taken or
# dropped on every call moves them by the number of calls.
SINGLETONS = (None, True, False)


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _snapshot(watched):
    gc.collect()
    return (
        tracemalloc.get_traced_memory()[0],
        len(gc.get_objects()),
        _resident_bytes(),
        [sys.getrefcount(item) for item in watched],
    )


@contextlib.contextmanager
def _quiet():
    """Sends fault reports (file descriptor 2) and printed tracebacks away."""
    sys.stderr.flush()
    saved_fd = os.dup(2)
    saved_stream = sys.stderr
    # Line buffered: a text stream's pending output would otherwise count in
    # the traced memory until its buffer fills.
    with open(os.devnull, "w", buffering=1) as sink:
        os.dup2(sink.fileno(), 2)
        sys.stderr = sink
        try:
            yield
        finally:
            sys.stderr = saved_stream
            os.dup2(saved_fd, 2)
            os.close(saved_fd)


class Growth:
    """What grew from the end of the warm-up to the end of the run; the traced
    size and resident memory only over the second half of the run, by which
    time the interpreter's free lists and caches have filled up and the heap
    has grown back to its working size, should an earlier test have let it
    shrink (a leak grows in both halves).

    The interpreter grows structures of its own now and then, at moments of
    its choosing (a table reaching its next size, a cache filled on first
    use), and one such step can fall in the second half: a run in CI once
    measured 14 KB there where the same operation grows under 1 KB; the
    resident set, likewise, grows by whole pages and arenas when the
    allocator chooses. When the second half went over either
    bound, repeat() runs a third of the same length, and the traced size and
    the resident growth are each the smaller of the two: a leak grows in
    both."""

    def __init__(self, before, middle, after, watched, iterations, again=None):
        self.iterations = iterations
        self.traced = after[0] - middle[0]
        self.resident = after[2] - middle[2]
        if again is not None:
            self.traced = min(self.traced, again[0] - after[0])
            self.resident = min(self.resident, again[2] - after[2])
        self.gc_objects = after[1] - before[1]
        self.references = {}
        for item, a, b in zip(watched, before[3], after[3]):
            singleton = any(item is each for each in SINGLETONS)
            if singleton and not PYMALLOC:
                continue
            slack = iterations // 10 if singleton else 0
            if abs(b - a) > slack:
                self.references[repr(item)[:60]] = b - a

    def __repr__(self):
        return "%d calls: traced %+d B, resident %+d B (second half), gc objects %+d, " % (
            self.iterations,
            self.traced,
            self.resident,
            self.gc_objects,
        ) + "references %r" % (self.references,)


def repeat(make, fault_type, iterations=None, warmup=None):
    """Runs make(fault_type)'s operation warmup times, then iterations times
    (by default WARMUP and ITERATIONS divided by the operation's share), and
    returns the Growth."""
    share = getattr(make, "share", 1)
    if iterations is None:
        iterations = ITERATIONS // share
    if warmup is None:
        warmup = max(WARMUP // share, WARMUP // 2)
    operation, watched = make(fault_type)
    watched = tuple(watched) + WATCHED_ALWAYS + SINGLETONS + (operation,)
    was_tracing = tracemalloc.is_tracing()
    if not was_tracing:
        tracemalloc.start()
    try:
        with _quiet():
            for _ in range(warmup):
                operation()
            before = _snapshot(watched)
            for _ in range(iterations // 2):
                operation()
            middle = _snapshot(watched)
            for _ in range(iterations - iterations // 2):
                operation()
            after = _snapshot(watched)
            again = None
            if after[0] - middle[0] >= TRACED_BOUND or after[2] - middle[2] >= RSS_BOUND:
                for _ in range(iterations - iterations // 2):
                    operation()
                again = _snapshot(watched)
    finally:
        if not was_tracing:
            tracemalloc.stop()
    return Growth(before, middle, after, watched, iterations, again)


@pytest.fixture
def repeated(fault_type):
    """repeat() with the FaultException class."""
    return lambda make: repeat(make, fault_type)


@pytest.mark.parametrize("make", OPERATIONS, ids=lambda make: make.__name__)
def test_repeating_an_operation_leaks_nothing(repeated, make):
    growth = repeated(make)
    assert growth.references == {}, growth
    if PYMALLOC:
        assert growth.traced < TRACED_BOUND, growth
    assert growth.gc_objects <= GC_OBJECTS_BOUND, growth
    if not SANITIZED:
        assert growth.resident < RSS_BOUND, growth


def test_the_measure_sees_a_leak(repeated):
    # The fixture itself must notice a leak of one small object and one
    # reference per call, or the table above proves nothing.
    kept = []
    shared = text("shared")

    def leaking(fault):
        def operation():
            kept.append([shared, bytes(64)])

        return operation, (shared,)

    growth = repeated(leaking)
    assert growth.references == {repr(shared): ITERATIONS}
    assert growth.traced >= TRACED_BOUND
    assert growth.gc_objects >= ITERATIONS
    kept.clear()


def _touched_pages(size):
    pages = mmap.mmap(-1, size)
    for offset in range(0, size, mmap.PAGESIZE):
        pages[offset] = 1
    return pages


# What a cache filled once keeps: traced blocks, or resident pages the tracer
# does not see.
_FILLED_ONCE = {
    "traced": lambda: bytes(2 * TRACED_BOUND),
    "resident": lambda: _touched_pages(2 * RSS_BOUND),
}


@pytest.mark.parametrize("kept_kind", sorted(_FILLED_ONCE))
def test_the_measure_forgives_a_cache_filled_once(repeated, kept_kind):
    # A cache the interpreter fills once, late in the run, is no leak: one
    # block of twice the bound kept on one call of the second half.
    if kept_kind == "resident" and SANITIZED:
        pytest.skip("the resident set is not measured under the sanitizers")
    kept = []
    calls = itertools.count()
    late = WARMUP + ITERATIONS - ITERATIONS // 4
    make_kept = _FILLED_ONCE[kept_kind]

    def filling_once(fault):
        def operation():
            if next(calls) == late:
                kept.append(make_kept())

        return operation, ()

    growth = repeated(filling_once)
    assert len(kept) == 1
    assert growth.traced < TRACED_BOUND, growth
    if not SANITIZED:
        assert growth.resident < RSS_BOUND, growth
