"""tarvo on an interpreter without the interpreter lock, and the paths that
lock used to protect: lists another thread changes while they are read, the
exception type made on the first fault, repr() while others write.

The races run on every build (with a tiny switch interval where the lock
exists), each in a child interpreter: a reference taken too late shows as a
crash or a corrupted object there, not as a broken test process.
"""

import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

free_threaded_only = pytest.mark.skipif(
    not FREE_THREADED, reason="needs a free-threaded (--disable-gil) CPython"
)


@free_threaded_only
def test_import_leaves_the_interpreter_lock_off():
    # No PYTHON_GIL in the environment: the module itself must declare it.
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    code = textwrap.dedent(
        """
        import sys, warnings
        warnings.simplefilter("error")
        assert not sys._is_gil_enabled()
        import tarvo
        vell = tarvo.Vell()
        vell.run([tarvo.Statement.let("x", tarvo.Expr.literal(1))])
        print(sys._is_gil_enabled(), vell.get("x"))
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "1"]
    assert "GIL" not in result.stderr


# Each consumer reads the shared list `items` many times while the mutator
# changes it; it checks what it read and prints "ok" at the end. The items are
# fresh objects, so one replaced while it is read is freed at once.
_LIST_RACE = """
import sys, threading
from tarvo import Expr, Statement, Vell

sys.setswitchinterval(1e-6)
ROUNDS = 2000
WIDTH = 16
vell = Vell()

def fresh(k):
    return {kind}

class Items(list):
    pass

items = {container}([fresh(k) for k in range(WIDTH)])
stop = threading.Event()
errors = []
# An exception that ends any thread fails the run.
threading.excepthook = lambda hook: errors.append(hook.exc_value)
mutations = [0, 0]

def mutate(m):
    k = WIDTH
    while not stop.is_set():
        k += 1
        mutations[m] += 1
        step = k % 4
        if step == 0:
            try:
                items[k % WIDTH] = fresh(k)
            except IndexError:
                pass  # the other mutator shrank the list just then
        elif step == 1:
            items.append(fresh(k))
        elif step == 2:
            del items[WIDTH // 2 :]
        else:
            items[:] = [fresh(k + j) for j in range(WIDTH)]

def consume():
    try:
        for _ in range(ROUNDS):
            {consume}
    except BaseException as error:
        errors.append(error)

mutators = [threading.Thread(target=mutate, args=(m,)) for m in range(2)]
consumers = [threading.Thread(target=consume) for _ in range(4)]
for thread in mutators + consumers:
    thread.start()
for thread in consumers:
    thread.join()
stop.set()
for thread in mutators:
    thread.join()
assert errors == [], errors
# Both mutators kept changing the list while it was read.
assert min(mutations) > 100, mutations
print("ok")
"""

# kind: how a fresh item is made; consume: one read of the list and its check;
# container: list, or Items, a subclass, which is read through its iterator.
_LIST_CONSUMERS = {
    "literal": (
        "1000003 * k",
        "vell.run([Statement.let('v', Expr.literal(items))]); "
        "got = vell.get('v'); "
        "assert all(type(x) is int and x % 1000003 == 0 for x in got), got",
    ),
    "literal_of_a_subclass": (
        "1000003 * k",
        "vell.run([Statement.let('v', Expr.literal(items))]); "
        "got = vell.get('v'); "
        "assert all(type(x) is int and x % 1000003 == 0 for x in got), got",
        "Items",
    ),
    "nested_literal": (
        "[1000003 * k, [str(k)]]",
        "vell.run([Statement.let('v', Expr.literal(items))]); "
        "got = vell.get('v'); "
        "assert all(a == 1000003 * int(b[0]) for a, b in got), got",
    ),
    "vector": (
        "Expr.literal(1000003 * k)",
        "vell.run([Statement.let('v', Expr.vector(items))]); "
        "got = vell.get('v'); "
        "assert all(type(x) is int and x % 1000003 == 0 for x in got), got",
    ),
    "run": (
        "Statement.let('r', Expr.literal(1000003 * k))",
        "vell.run(items); r = vell.get('r'); assert r % 1000003 == 0, r",
    ),
    "if_": (
        "Statement.let('r', Expr.literal(1000003 * k))",
        "vell.run([Statement.if_(Expr.literal(True), items, items)]); "
        "r = vell.get('r'); assert r % 1000003 == 0, r",
    ),
}


@pytest.mark.parametrize("consumer", sorted(_LIST_CONSUMERS))
def test_a_list_changed_while_it_is_read(child_python, consumer):
    kind, consume, *container = _LIST_CONSUMERS[consumer]
    source = _LIST_RACE.format(kind=kind, consume=consume, container=(container or ["list"])[0])
    result = child_python(source)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["ok"]


def test_threads_faulting_first_all_raise_one_class(child_python):
    # A fresh process: the exception type does not exist yet, and eight
    # threads come to make it at the same moment.
    result = child_python(
        """
        import threading
        from tarvo import Vell

        THREADS = 8
        start = threading.Barrier(THREADS)
        caught = [None] * THREADS

        def fault(i):
            vell = Vell()
            start.wait()
            try:
                vell.get("unbound")
            except BaseException as error:
                caught[i] = error

        threads = [threading.Thread(target=fault, args=(i,)) for i in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        classes = {type(error) for error in caught}
        assert len(classes) == 1, classes
        (cls,) = classes
        assert cls.__name__ == "FaultException" and not issubclass(cls, Exception)
        # A later fault raises the same class again.
        try:
            Vell().get("unbound")
        except BaseException as error:
            assert type(error) is cls
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["ok"]


def test_repr_while_other_threads_bind(child_python):
    # Writers add names as fast as they can, so shards grow while repr() walks
    # them; every entry repr() shows is whole and holds the value its name
    # says, and a reader never sees a name vanish.
    result = child_python(
        r"""
        import re, sys, threading
        from tarvo import Expr, Statement, Vell

        sys.setswitchinterval(1e-6)
        WRITERS, NAMES = 4, 3000
        vell = Vell()
        entry = re.compile(r'S\("w(\d+)_(\d+)"\): Number\(Int\((-?\d+)\)\)')
        errors = []
        done = threading.Event()

        def write(i):
            for k in range(NAMES):
                vell.run([Statement.let("w%d_%d" % (i, k), Expr.literal(i * NAMES + k))])

        def read():
            try:
                seen = 0
                while not done.is_set():
                    text = repr(vell)
                    assert text.startswith("Machine { vars: {") and text.endswith("} }"), text[-80:]
                    found = entry.findall(text)
                    assert text.count("Number(") == len(found)
                    for i, k, value in found:
                        assert int(value) == int(i) * NAMES + int(k), (i, k, value)
                    assert len(found) >= seen
                    seen = len(found)
            except BaseException as error:
                errors.append(error)

        writers = [threading.Thread(target=write, args=(i,)) for i in range(WRITERS)]
        readers = [threading.Thread(target=read) for _ in range(2)]
        for thread in readers + writers:
            thread.start()
        for thread in writers:
            thread.join()
        done.set()
        for thread in readers:
            thread.join()
        assert errors == [], errors
        assert len(entry.findall(repr(vell))) == WRITERS * NAMES
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["ok"]


# Writers rebind one name again and again to values that take many words
# (a long vector of one number, a long string of one letter), each writer its
# own; readers take the binding by `get` or copy it inside a program. A read
# that saw half of one binding and half of another would mix two writers'
# numbers or letters, or have the wrong length.
_WHOLE_BINDINGS = r"""
import sys, threading
from tarvo import Expr, Statement, Vell

sys.setswitchinterval(1e-6)
WRITERS, READERS, ROUNDS, LENGTH = 4, 4, 1500, 64
vell = Vell()
vell.set("v", [0] * LENGTH)
vell.set("s", "a" * LENGTH)
errors = []
done = threading.Event()
# Set by a reader that saw a writer's value: halfway through, every writer
# waits for it, so the reads overlap the writes even where the scheduler
# would let the writers finish before any reader ran (two processors).
met = threading.Event()

def write(i):
    try:
        for k in range(ROUNDS):
            if k == ROUNDS // 2:
                assert met.wait(60), "no reader ran while the writers wrote"
            n = 1 + i * ROUNDS + k
            letter = "bcde"[i]
            {write}
    except BaseException as error:
        errors.append(error)

def read(r):
    copy = [Statement.let("v%d" % r, Expr.ident("v")), Statement.let("s%d" % r, Expr.ident("s"))]
    try:
        while not done.is_set():
            {read}
            assert len(vector) == LENGTH and len(set(vector)) == 1, vector
            assert len(text) == LENGTH and len(set(text)) == 1, text
            if vector[0] != 0:
                met.set()
    except BaseException as error:
        errors.append(error)

writers = [threading.Thread(target=write, args=(i,)) for i in range(WRITERS)]
readers = [threading.Thread(target=read, args=(r,)) for r in range(READERS)]
for thread in readers + writers:
    thread.start()
for thread in writers:
    thread.join()
done.set()
for thread in readers:
    thread.join()
assert errors == [], errors[:3]
assert met.is_set()
print("ok")
"""

_WRITES = {
    "set": 'vell.set("v", [n] * LENGTH); vell.set("s", letter * LENGTH)',
    "run": 'vell.run([Statement.let("v", Expr.literal([n] * LENGTH)), '
    'Statement.let("s", Expr.literal(letter * LENGTH))])',
}
_READS = {
    "get": 'vector, text = vell.get("v"), vell.get("s")',
    "run": 'vell.run(copy); vector, text = vell.get("v%d" % r), vell.get("s%d" % r)',
}


@pytest.mark.parametrize("read", sorted(_READS))
@pytest.mark.parametrize("write", sorted(_WRITES))
def test_each_binding_is_read_whole(child_python, write, read):
    result = child_python(_WHOLE_BINDINGS.format(write=_WRITES[write], read=_READS[read]))
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["ok"]


def test_other_threads_run_while_a_called_function_waits(child_python):
    # One thread's run stops inside a called function halfway through its
    # statement list, until the main thread has used the same Vell every way
    # it can: so the bindings before the call are visible to others and those
    # after it are not (the list as a whole is not atomic), and nothing the
    # main thread does waits for the run under way (a lock held across the
    # call would hang here; the watchdog then ends the child).
    result = child_python(
        """
        import faulthandler, threading
        from tarvo import Expr, Statement, Vell

        faulthandler.dump_traceback_later(60, exit=True)
        vell = Vell()
        entered, resume = threading.Event(), threading.Event()

        def pause(x):
            entered.set()
            assert resume.wait(60), "never resumed"
            return x + 100

        vell.run([Statement.fn("pause", pause)])
        program = [
            Statement.let("a", Expr.literal(1)),
            Statement.let("r", Expr.call("pause", Expr.ident("a"))),
            Statement.let("b", Expr.ident("r")),
        ]
        worker = threading.Thread(target=vell.run, args=(program,))
        worker.start()
        assert entered.wait(60)

        seen = [vell.get("a")]
        try:
            vell.get("b")
        except BaseException as error:
            seen.append(str(error))
        # The name the waiting let is about to bind, and the function it is
        # inside, rebound while it waits; a run that calls a function too.
        vell.set("r", -1)
        vell.run([Statement.fn("pause", lambda x: x * 2),
                  Statement.let("c", Expr.call("pause", Expr.literal(21)))])
        seen += [vell.get("r"), vell.get("c"), "S(\\"a\\"): Number(Int(1))" in repr(vell)]
        resume.set()
        worker.join(60)
        assert not worker.is_alive()
        # The call under way finished with the function it had looked up.
        seen += [vell.get("r"), vell.get("b")]
        print(seen)
        """
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == (
        "[1, 'Value cannot be found: S(\"b\")', -1, 42, True, 101, 101]"
    )


# Counters stepped by `c = c + 1`, each by a thread of its own, while readers
# bind a counter's value to a name of theirs (sharing it with the counter) and
# read that copy twice. A step may write over a number only while its
# binding holds it alone: a copy that changed between its two reads, or a
# counter that went backwards or ended short, is a number written over while
# someone else could see it.
_STEPPED_COUNTERS = r"""
import sys, threading
from tarvo import Expr, Statement, Vell

sys.setswitchinterval(1e-6)
COUNTERS, READERS, RUNS, STEPS = 4, 4, 200, 100
vell = Vell()
for i in range(COUNTERS):
    vell.set("c%d" % i, 0)
errors = []
done = threading.Event()

def step(i):
    name = "c%d" % i
    body = [Statement.let(name, Expr.binary_op(Expr.ident(name), "+", Expr.literal(1)))
            for _ in range(STEPS)]
    try:
        for _ in range(RUNS):
            vell.run(body)
    except BaseException as error:
        errors.append(error)

def read(r):
    copies = [[Statement.let("copy%d" % r, Expr.ident("c%d" % i))] for i in range(COUNTERS)]
    last = [0] * COUNTERS
    try:
        while not done.is_set():
            for i in range(COUNTERS):
                vell.run(copies[i])
                first = vell.get("copy%d" % r)
                for _ in range(20):
                    pass
                again = vell.get("copy%d" % r)
                assert first == again, (i, first, again)
                assert first >= last[i], (i, first, last[i])
                last[i] = first
    except BaseException as error:
        errors.append(error)

steppers = [threading.Thread(target=step, args=(i,)) for i in range(COUNTERS)]
readers = [threading.Thread(target=read, args=(r,)) for r in range(READERS)]
for thread in readers + steppers:
    thread.start()
for thread in steppers:
    thread.join()
done.set()
for thread in readers:
    thread.join()
assert errors == [], errors[:3]
assert [vell.get("c%d" % i) for i in range(COUNTERS)] == [RUNS * STEPS] * COUNTERS
print("ok")
"""


def test_counters_stepped_while_others_share_their_values(child_python):
    result = child_python(_STEPPED_COUNTERS)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["ok"]


@free_threaded_only
def test_greenlets_in_a_process_of_their_own():
    # greenlet turns the interpreter lock back on when imported, so its tests
    # run apart, and the lock stays off in this process.
    env = dict(os.environ, TARVO_GREENLETS_CHILD="1")
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_greenlets.py"],
        cwd=os.path.dirname(os.path.abspath(__file__)),
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    summary = result.stdout.strip().splitlines()[-1]
    assert "failed" not in summary and "error" not in summary, summary
    assert not sys._is_gil_enabled()
