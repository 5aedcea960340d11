"""The interpreter ending while daemon threads are inside a run.

At exit CPython ends a daemon thread that wants the interpreter lock back
with a forced unwind of its stack, from wherever it waits: inside a bound
function called by a program, inside a program run from such a function,
inside the conversion of its result. The unwind passes through the module's
frames, which must let it through and must not touch Python objects on the
way, since the thread holds no lock by then. Each case runs in a child
interpreter, several times: the exit races the threads, and a wrong step
aborts or crashes the process.
"""

import os
import textwrap

import pytest

RUNS = 4

# Each program keeps its threads busy in a different place when the main
# thread ends; `f` is bound in `vell` as "f".
WORKLOADS = [
    pytest.param(
        """
        def f(x):
            return x + 1
        program = [let("x", call("f", ident("x")))]
        """,
        id="bound function",
    ),
    pytest.param(
        """
        def f(x):
            vell.run([let("inner", call("g", lit([x, "s", [1.5]])))])
            return x + 1
        def g(x):
            return [x, {"k": 1}.get("k"), "text"]
        vell.run([Statement.fn("g", g)])
        program = [let("x", call("f", ident("x")))]
        """,
        id="program run from a bound function",
    ),
    pytest.param(
        """
        class Slow:
            def __len__(self):
                return 2
            def __getitem__(self, i):
                if i >= 2:
                    raise IndexError
                sum(range(200))
                return [i, "e"]
        def f(x):
            return Slow()
        program = [let("y", call("f", ident("x")))]
        """,
        id="result being converted",
    ),
    pytest.param(
        """
        def f(x):
            time.sleep(0)
            raise ValueError("boom")
        def quiet():
            try:
                vell.run(program)
            except BaseException:
                pass
        program = [let("y", call("f", ident("x")))]
        """,
        id="function that raises",
    ),
    pytest.param(
        """
        import gc
        vell.run([let("v", lit([[i, [str(i), 1.5]] for i in range(30)]))])
        gc.callbacks.append(lambda phase, info: sum(range(100)))
        gc.set_threshold(3)
        def f(x):
            return x
        def quiet():
            vell.get("v")
        program = []
        """,
        id="get of a nested vector with collections running",
    ),
]


@pytest.mark.parametrize("workload", WORKLOADS)
def test_exit_while_daemon_threads_run(child_python, workload):
    code = (
        """
import sys, threading, time
from tarvo import Expr, Statement, Vell
lit, ident, call, let = Expr.literal, Expr.ident, Expr.call, Statement.let
vell = Vell()
vell.run([let("x", lit(0))])
"""
        + textwrap.dedent(workload)
        + """
vell.run([Statement.fn("f", f)])
body = globals().get("quiet") or (lambda: vell.run(program))
def loop():
    while True:
        body()
sys.setswitchinterval(1e-5)
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
print("main ends")
"""
    )
    # Whatever an ended thread held, its frames included, is never given
    # back: the interpreter leaks it by design, so under the sanitized module
    # the child's exit is not searched for leaks.
    env = {}
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"
    for attempt in range(RUNS):
        result = child_python(code, **env)
        assert result.returncode == 0 and "FATAL" not in result.stderr, (
            attempt,
            result.returncode,
            result.stderr[-2000:],
        )
        assert result.stdout == "main ends\n"
