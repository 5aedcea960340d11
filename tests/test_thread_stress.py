"""Many threads on one Vell, with bound functions that give up the
interpreter lock and re-enter the interpreter that is calling them.

Every worker thread owns a counter name that only it writes, so its final
value is exact; names that every thread writes must end holding one of the
values some thread wrote. All threads also run one statement list that they
replace, add and remove statements of at the same time. On a free-threaded
build the threads run truly in parallel. A hang prints every thread's stack
and ends the process instead of blocking the suite.

TARVO_STRESS_ITERATIONS raises the number of programs each thread runs (the
default keeps the test to a few seconds on two cores); TARVO_STRESS_THREADS
raises the number of threads.
"""

import faulthandler
import gc
import os
import re
import sys
import sysconfig
import threading
import time
import weakref

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal
ident = Expr.ident
let = Statement.let
call = Expr.call

THREADS = max(8, int(os.environ.get("TARVO_STRESS_THREADS", "8")))
ITERATIONS = int(os.environ.get("TARVO_STRESS_ITERATIONS", "1000"))
# Generous: the whole run takes seconds, a deadlock takes forever.
JOIN_TIMEOUT = 120 + ITERATIONS * THREADS * 0.01
# How often (in iterations) a thread rebinds the shared function names.
REBIND_EVERY = 7
# The statements of the program every thread runs and changes, and the names
# they bind.
NOISE_LENGTH = 12
NOISE_NAMES = 4

# The entry of one bound function in repr() of a Vell.
FUNCTION_ENTRY = re.compile(r'S\("([^"]+)"\): Function\(PyVellFn \{ f: Py\(0x([0-9a-f]+)\) \}\)')


@pytest.fixture
def interleaving():
    """A tiny switch interval, so threads change at almost every bytecode,
    and a watchdog that dumps every stack and ends the process on a hang."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    faulthandler.dump_traceback_later(JOIN_TIMEOUT + 60, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
        sys.setswitchinterval(previous)


class Shared:
    """What all threads share: the interpreter, the functions bound in it,
    and a record of every value written to a shared name."""

    def __init__(self):
        self.vell = Vell()
        self.errors = []
        self.errors_lock = threading.Lock()
        # Per thread, so no lock is needed: [i, k] lists written to "shared".
        self.written = [[] for _ in range(THREADS)]
        # Ids of every function object ever bound under "enter" and "leaf",
        # and weak references to every function object bound at all.
        self.bound_ids = {"enter": set(), "leaf": set()}
        self.bound_refs = []
        self.bound_lock = threading.Lock()
        # One statement list that every thread runs while the others replace,
        # add and remove its statements; each binds a noise name to [i, k],
        # and noise_written[i] records what thread i put in.
        self.noise = [noise_statement(0, 0, j) for j in range(NOISE_LENGTH)]
        self.noise_written = [[] for _ in range(THREADS)]
        # calls[i]: how often thread i's programs called "enter".
        self.calls = [0] * THREADS
        # How many threads are inside "enter" now, and the most there were at
        # once: the test means nothing unless calls really overlapped.
        self.inside = 0
        self.most_inside = 0

    def fail(self, error):
        with self.errors_lock:
            self.errors.append(error)

    def make_leaf(self):
        def leaf(x):
            time.sleep(0)
            return x + 1

        return leaf

    def make_enter(self):
        def enter(argument):
            # [thread, value of that thread's counter when the call was made]
            i, seen = argument
            # Read at call time: a function holding the interpreter itself
            # would form a cycle the collector cannot see through.
            vell = self.vell
            with self.bound_lock:
                self.inside += 1
                self.most_inside = max(self.most_inside, self.inside)
            time.sleep(0)
            # Only thread i writes c_i, and it is inside this call: the
            # counter cannot have moved since the program read it.
            assert vell.get("c_%d" % i) == seen, (i, seen)
            assert ('S("c_%d"): Number(Int(%d))' % (i, seen)) in repr(vell)
            shared = vell.get("shared") if i % 2 else None
            if shared is not None:
                t, k = shared
                assert 0 <= t < THREADS and 0 <= k < ITERATIONS, shared
            time.sleep(0)
            # A nested program calling another bound function, which also
            # releases the lock.
            vell.run([let("inner_%d" % i, call("leaf", lit(seen)))])
            assert vell.get("inner_%d" % i) == seen + 1
            self.calls[i] += 1
            with self.bound_lock:
                self.inside -= 1
            return seen * 2

        return enter

    def record_ref(self, function):
        with self.bound_lock:
            self.bound_refs.append(weakref.ref(function))

    def record_bound(self, name, function):
        with self.bound_lock:
            self.bound_ids[name].add(id(function))
        self.record_ref(function)

    def bind_functions(self):
        """Fresh function objects under the shared names: the ones they
        replace are released while other threads may still be calling them."""
        enter, leaf = self.make_enter(), self.make_leaf()
        self.record_bound("enter", enter)
        self.record_bound("leaf", leaf)
        self.vell.run([Statement.fn("enter", enter), Statement.fn("leaf", leaf)])


def noise_statement(i, k, j):
    return let("noise_%d" % (j % NOISE_NAMES), lit([i, k]))


def change_noise(shared, i, k):
    """Replaces one statement of the shared list, and grows or shrinks it."""
    noise = shared.noise
    shared.noise_written[i].append((i, k))
    statement = noise_statement(i, k, k)
    step = (i + k) % 3
    try:
        if step == 0:
            noise[k % NOISE_LENGTH] = statement
        elif step == 1:
            noise.append(statement)
        else:
            del noise[NOISE_LENGTH:]
    except IndexError:
        pass  # another thread shrank the list just then


def worker(shared, i, start):
    vell = shared.vell
    counter = "c_%d" % i
    step = [
        let(counter, Expr.binary_op(ident(counter), "+", lit(1))),
        let("r_%d" % i, call("enter", Expr.vector([lit(i), ident(counter)]))),
    ]
    try:
        vell.run([let(counter, lit(0))])
        start.wait()
        for k in range(ITERATIONS):
            vell.run(step)
            if vell.get("r_%d" % i) != 2 * (k + 1):
                raise AssertionError((i, k, vell.get("r_%d" % i)))
            # A name of its own, rebound with a fresh function each time.
            own = shared.make_leaf()
            shared.record_ref(own)
            vell.run([Statement.fn("own_%d" % i, own), let("o_%d" % i, call("own_%d" % i, lit(k)))])
            if vell.get("o_%d" % i) != k + 1:
                raise AssertionError((i, k, vell.get("o_%d" % i)))
            value = [i, k]
            shared.written[i].append(value)
            vell.run([let("shared", lit(value))])
            vell.run(shared.noise)
            change_noise(shared, i, k)
            if k % REBIND_EVERY == i % REBIND_EVERY:
                shared.bind_functions()
            if k % 16 == 0:
                repr(vell)
    except BaseException as error:  # FaultException derives from BaseException
        shared.fail(error)


def test_threads_share_one_interpreter_and_its_functions(interleaving):
    # On a free-threaded build the threads must really run side by side:
    # nothing imported so far may have turned the interpreter lock back on.
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        assert not sys._is_gil_enabled()
    shared = Shared()
    shared.bind_functions()
    # Thread 0 writes this value too, in its first iteration.
    shared.vell.run([let("shared", lit([0, 0]))])
    start = threading.Barrier(THREADS)
    # Daemons: a thread stuck in a deadlock must not keep the process alive
    # once the test has failed.
    threads = [
        threading.Thread(target=worker, args=(shared, i, start), name="stress-%d" % i, daemon=True)
        for i in range(THREADS)
    ]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + JOIN_TIMEOUT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    alive = [thread.name for thread in threads if thread.is_alive()]
    assert not alive, "threads still running: %s" % alive
    assert shared.errors == []

    vell = shared.vell
    assert [vell.get("c_%d" % i) for i in range(THREADS)] == [ITERATIONS] * THREADS
    assert shared.calls == [ITERATIONS] * THREADS
    assert shared.most_inside > 1
    assert [vell.get("inner_%d" % i) for i in range(THREADS)] == [ITERATIONS + 1] * THREADS
    written = {tuple(value) for values in shared.written for value in values}
    assert tuple(vell.get("shared")) in written
    # Each noise name holds a value some thread put in the shared list (or
    # the first one, [0, 0]).
    noise_written = {value for values in shared.noise_written for value in values} | {(0, 0)}
    for j in range(NOISE_NAMES):
        assert tuple(vell.get("noise_%d" % j)) in noise_written, j

    # The shared function names hold one of the function objects some thread
    # bound there, shown by its address.
    entries = dict(FUNCTION_ENTRY.findall(repr(vell)))
    for name in ("enter", "leaf"):
        assert int(entries[name], 16) in shared.bound_ids[name], name

    # Every replaced function was released, and the rest go with the
    # interpreter: no reference leaked on any path. The bound functions refer
    # to `shared`, so it must let go of the interpreter first.
    refs = shared.bound_refs
    assert len(refs) >= THREADS * ITERATIONS
    shared.vell = None
    del vell, shared, entries
    gc.collect()
    assert [ref for ref in refs if ref() is not None] == []
