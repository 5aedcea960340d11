#!/usr/bin/env python3
"""The one-name counter loop with its threads taking turns through a lock.

Every thread runs 1,000 `c = c + 1` lets a run on the one name `c` of a shared
`Vell`, as scaling.py's `shared` workload does, but holds a `threading.Lock`
for a turn of so many runs: one thread works at a time and the others sleep,
released from the interpreter, until the lock is given back. Without turns
(`0`), the threads run at once and only the store's own lock orders them.

What it shows is how fast the loop can go at all when its threads take turns:
one thread's speed less what each change of turn costs (a wake-up, and the
shard's lines and the next thread's trees brought to its processor). Each
case runs in a fresh process per sample; prints millions of lets per second
over all threads, from the first thread's start to the last one's end, as
min / median / max. One thread with no turns is the reference.

    taskset -c 0-7 build/venv-3.13t/bin/python bench/one_name_turns.py
    taskset -c 0-7 build/venv-3.13t/bin/python bench/one_name_turns.py \\
        --samples 5 --turns 0 1 10 60
"""

import argparse
import sys
import sysconfig
import threading

from scaling import COUNTER_LEN, counter_lets, sampled, spread, timed


def child(threads, runs, turn):
    import tarvo

    vell = tarvo.Vell()
    vell.run([tarvo.Statement.let("c", tarvo.Expr.literal(0))])
    lock = threading.Lock()

    def setup():
        lets = counter_lets(tarvo, "c")
        run = vell.run
        # The first run, before the clock starts, takes its turn too: lets
        # of threads that run at once may undo each other's steps.
        with lock:
            run(lets)
        if turn == 0:
            return lambda: run(lets)

        def take_turn():
            with lock:
                for _ in range(turn):
                    run(lets)

        return take_turn

    units = runs if turn == 0 else runs // turn
    seconds = timed([setup] * threads, units)
    done = units * max(turn, 1)
    # With turns no let is lost: each thread's steps are its own.
    if turn != 0:
        want = threads * (1 + done) * COUNTER_LEN
        assert vell.get("c") == want, (vell.get("c"), want)
    print(threads * done * COUNTER_LEN / seconds / 1e6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=480,
                        help="runs of 1,000 lets a thread (one thread runs as many as all)")
    parser.add_argument("--turns", type=int, nargs="+", default=[0, 1, 10, 60],
                        help="runs a turn; 0: no turns")
    parser.add_argument("--samples", type=int, default=5, help="processes a case")
    parser.add_argument("--child", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    if any(t < 0 for t in args.turns):
        parser.error("a turn is 0 or more runs")
    cases = [(1, args.threads * args.runs, 0)] + [(args.threads, args.runs, t) for t in args.turns]
    samples = sampled(__file__, cases, args.samples)
    build = " free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
    print("CPython %s%s, one name, %d lets a run, M lets/s over all threads"
          % (sys.version.split()[0], build, COUNTER_LEN))
    for threads, runs, turn in cases:
        label = "%d thread%s, %s" % (threads, "" if threads == 1 else "s",
                                     "no turns" if turn == 0 else "turns of %d runs" % turn)
        print("  %-28s %s" % (label, spread(samples[(threads, runs, turn)])))


if __name__ == "__main__":
    main()
